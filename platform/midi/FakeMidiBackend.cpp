/*
 * Records calls and returns scripted statuses in place of a sequencer. The notify and receive
 * blocks are kept under a mutex, so deliver and announce from a test thread see consistent blocks.
 * A block is stored only when its scripted status is 0.
 */
#include "FakeMidiBackend.h"

namespace qv {

int FakeMidiBackend::createClient(std::string_view name, MidiNotifyBlock notify) {
    calls.push_back("client " + std::string(name));
    // A nonzero status returns before the block is stored, leaving any earlier block in place.
    if (clientStatus != 0) return clientStatus;
    std::lock_guard lock(mutex_);
    notify_ = std::move(notify);
    return 0;
}

int FakeMidiBackend::createInputPort(std::string_view name, MidiReceiveBlock receive) {
    calls.push_back("port " + std::string(name));
    if (portStatus != 0) return portStatus;
    std::lock_guard lock(mutex_);
    receive_ = std::move(receive);
    return 0;
}

std::vector<std::uint32_t> FakeMidiBackend::sources() {
    std::vector<std::uint32_t> ids;
    // Ids come in sourceList order; sources and properties are not recorded in calls.
    for (const auto& s : sourceList) ids.push_back(s.id);
    return ids;
}

MidiSourceProperties FakeMidiBackend::properties(std::uint32_t source) {
    for (const auto& s : sourceList)
        if (s.id == source) return s.properties;
    return {};
}

int FakeMidiBackend::connectSource(std::uint32_t source) {
    calls.push_back("connect " + std::to_string(source));
    return connectStatus;
}

int FakeMidiBackend::disconnectSource(std::uint32_t source) {
    calls.push_back("disconnect " + std::to_string(source));
    return disconnectStatus;
}

void FakeMidiBackend::disposeClient() {
    calls.push_back("dispose");
    // After dispose returns, deliver and announce find no block and return false, as the rule that
    // no block runs after dispose requires.
    std::lock_guard lock(mutex_);
    notify_ = nullptr;
    receive_ = nullptr;
}

bool FakeMidiBackend::deliver(const MidiEventList& list) {
    std::lock_guard lock(mutex_);
    if (!receive_) return false;
    // The block runs with the mutex held, so a disposeClient on another thread waits until it
    // returns.
    receive_(list);
    return true;
}

bool FakeMidiBackend::announce(std::uint32_t messageID) {
    std::lock_guard lock(mutex_);
    if (!notify_) return false;
    notify_(messageID);
    return true;
}

} // namespace qv
