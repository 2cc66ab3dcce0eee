#pragma once

// An in-memory sequencer for tests: sources with their properties, scripted statuses, a record of
// the calls, and events or notices delivered on demand (from any thread the test chooses).

#include "MidiBackend.h"

#include <mutex>

namespace qv {

class FakeMidiBackend final : public MidiBackend {
public:
    struct Source {
        std::uint32_t id = 0;
        MidiSourceProperties properties;
    };

    // Scripted outcomes of the next calls.
    int clientStatus = 0;
    int portStatus = 0;
    int connectStatus = 0;
    int disconnectStatus = 0;
    std::vector<Source> sourceList;

    // What was asked, in order: "client <name>", "port <name>", "connect <id>", "disconnect <id>",
    // "dispose".
    std::vector<std::string> calls;

    int createClient(std::string_view name, MidiNotifyBlock notify) override;
    int createInputPort(std::string_view name, MidiReceiveBlock receive) override;
    std::vector<std::uint32_t> sources() override;
    MidiSourceProperties properties(std::uint32_t source) override;
    int connectSource(std::uint32_t source) override;
    int disconnectSource(std::uint32_t source) override;
    void disposeClient() override;

    // Hands a list to the receive block as the receive thread would; false without a port.
    bool deliver(const MidiEventList& list);
    // Sends a notice with the given identifier; false without a client.
    bool announce(std::uint32_t messageID = kMidiSetupChanged);

private:
    std::mutex mutex_; // delivery may come from another thread than set-up
    MidiNotifyBlock notify_;
    MidiReceiveBlock receive_;
};

} // namespace qv
