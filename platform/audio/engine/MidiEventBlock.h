#pragma once

// MIDI into the engine graph: each instrument track holds the events of the block being rendered,
// filled by the plan's event source just before the tracks render. Real-time side: no allocation.

#include "audio/Processor.h"

#include <array>
#include <cstdint>
#include <span>

namespace qv {

class AudioGraph;
struct GraphPlan;

struct MidiEventBlock {
    static constexpr std::size_t kCapacity = 1024;
    std::array<MidiEvent, kCapacity> events{};
    std::uint32_t count = 0;

    void clear() noexcept { count = 0; }
    // False when the block is full; the event is then dropped.
    bool push(std::uint32_t frame, std::uint8_t status, std::uint8_t data1, std::uint8_t data2) noexcept {
        if (count == kCapacity) return false;
        events[count++] = MidiEvent{frame, 3, {status, data1, data2}};
        return true;
    }
    std::span<const MidiEvent> view() const noexcept { return {events.data(), count}; }
};

class BlockEventSource {
public:
    virtual ~BlockEventSource() = default;
    // Real-time thread, once per rendered block of `frames` frames at device frame `frameTime` of
    // `graph` (whose runs it may ask about): fills the event blocks of the plan's instrument tracks,
    // each in frame order.
    virtual void prepareBlock(GraphPlan& plan, const AudioGraph& graph, std::int64_t frameTime,
                              std::uint32_t frames) noexcept = 0;
};

} // namespace qv
