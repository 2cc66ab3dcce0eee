#pragma once

#include <cstdint>
#include <span>

namespace qv {

// One MIDI message due at a frame of the current block (instruments and MIDI effects read them).
struct MidiEvent {
    std::uint32_t frame = 0; // offset inside the block
    std::uint8_t size = 0;   // 1..3 bytes used
    std::uint8_t data[3] = {0, 0, 0};
};

// A node of the engine graph that transforms audio in place: plug-in instances and built-in effects.
// Everything here runs on the real-time thread: no allocation, no lock, no exception.
class Processor {
public:
    virtual ~Processor() = default;

    // Channels the node reads and writes: `process` receives exactly this many planes.
    virtual std::uint32_t channelCount() const noexcept = 0;
    // The largest block `process` accepts; the graph splits longer blocks.
    virtual std::uint32_t maxBlockFrames() const noexcept = 0;
    // Processes `frames` (≤ maxBlockFrames) frames in place. Nodes without audio input (instruments,
    // generators) ignore what the planes hold and overwrite them.
    virtual void process(float* const* planes, std::uint32_t frames, std::span<const MidiEvent> events) noexcept = 0;
    // Delay the node adds, in frames, for compensation.
    virtual std::uint32_t latencyFrames() const noexcept = 0;
    // Clears internal state (tails, delay lines) before a new run.
    virtual void reset() noexcept = 0;
};

} // namespace qv
