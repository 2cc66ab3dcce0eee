#pragma once

// The system's MIDI sequencer as the input service sees it: a client with set-up notices, one
// input port, the list of sources and connections to them. Statuses are 0 or a negative errno.
// Events reach the receive block on the backend's own thread as lists of 32-bit packet words.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

// Identifier of the set-up-changed notice (a source or device came or went).
inline constexpr std::uint32_t kMidiSetupChanged = 1;

// One source's id: its client times 256 plus its port, stable while the device stays plugged.
inline constexpr std::uint32_t midiSourceID(int client, int port) {
    return static_cast<std::uint32_t>(client) * 256u + static_cast<std::uint32_t>(port);
}

// A list of packets from one sender. Each packet in `words` is a 64-bit time stamp (low word
// first), a word count and that many words; `numPackets` says how many packets the list claims.
struct MidiEventList {
    std::uint32_t sender = 0;
    std::int64_t receivedNanos = 0; // steady clock, taken on the receive thread
    std::uint32_t numPackets = 0;
    std::span<const std::uint32_t> words;
};

// Builds single-word packet lists, as the receive thread hands them over.
struct MidiPacketListBuilder {
    std::vector<std::uint32_t> words;
    std::uint32_t numPackets = 0;
    void add(std::uint64_t timeStamp, std::span<const std::uint32_t> packet);
    MidiEventList list(std::uint32_t sender, std::int64_t receivedNanos) const {
        return {sender, receivedNanos, numPackets, words};
    }
};

struct MidiSourceProperties {
    std::optional<std::string> name;         // none when it cannot be read
    std::optional<std::string> manufacturer; // none when it cannot be read
};

using MidiNotifyBlock = std::function<void(std::uint32_t messageID)>;
using MidiReceiveBlock = std::function<void(const MidiEventList&)>;

class MidiBackend {
public:
    virtual ~MidiBackend() = default;
    // Opens the client under `name`; notices arrive on a backend thread.
    virtual int createClient(std::string_view name, MidiNotifyBlock notify) = 0;
    // Creates the input port; others cannot subscribe to it. Events arrive on the receive thread.
    virtual int createInputPort(std::string_view name, MidiReceiveBlock receive) = 0;
    // The sources in the system's order (a 0 entry is not a source).
    virtual std::vector<std::uint32_t> sources() = 0;
    virtual MidiSourceProperties properties(std::uint32_t source) = 0;
    virtual int connectSource(std::uint32_t source) = 0;
    virtual int disconnectSource(std::uint32_t source) = 0;
    // Closes the client and its port; no block runs after it returns.
    virtual void disposeClient() = 0;
};

// The ALSA sequencer.
std::unique_ptr<MidiBackend> makeAlsaMidiBackend();

// Turns one channel-voice message (status byte with channel, two data bytes) into a type-2 word.
constexpr std::uint32_t umpChannelVoiceWord(std::uint8_t status, std::uint8_t data1, std::uint8_t data2) {
    return (0x2u << 28) | (std::uint32_t{status} << 16) | (std::uint32_t{data1 & 0x7Fu} << 8) | (data2 & 0x7Fu);
}

} // namespace qv
