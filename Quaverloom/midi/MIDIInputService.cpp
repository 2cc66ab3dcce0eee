/*
 * Keeps the sequencer's source list, connects the input port to the source the user selects, and
 * turns incoming channel-voice words into note and control callbacks on the object's thread. The
 * backend calls two callbacks from its own thread: the setup-changed notification and the port's
 * packet handler. Both only queue work through QMetaObject::invokeMethod, guarded by a QPointer,
 * so the service's state is changed in the queued steps rather than on the receive thread. Sources
 * are read at once but published one event-loop turn later by publishSources, which also drops the
 * selection when its device has gone. Between startRecording and stopRecording, note events are
 * also collected into two vectors.
 */
#include "MIDIInputService.h"

#include "MIDIEventDecoding.h"

#include <QMetaObject>
#include <QPointer>

namespace qv {

namespace {
// Reads the backend's nanosecond count as time since the steady clock's epoch, so recorded stamps
// compare directly with recordingStartTime_, which comes from steady_clock::now().
MIDITimestamp stampOf(std::int64_t steadyNanos) {
    return MIDITimestamp(std::chrono::duration_cast<MIDITimestamp::duration>(std::chrono::nanoseconds(steadyNanos)));
}
} // namespace

MIDIInputService::MIDIInputService(std::unique_ptr<MidiBackend> backend, QObject* parent)
    : QObject(parent)
    , backend_(std::move(backend)) {
    setupMIDI();
    // Runs even when setup failed, so the source list is still filled while lastError_ keeps the
    // setup failure.
    refreshSources();
}

MIDIInputService::~MIDIInputService() {
    // Disconnects the selected source while the client still exists; it does nothing when nothing
    // is being listened to.
    stopListening();
    // Joins the receive thread: no step is queued after this, and Qt drops those still queued.
    if (backend_) backend_->disposeClient();
}

namespace {
// Set by setShared; while it is non-null, shared() returns it instead of the process instance.
MIDIInputService* sharedOverride = nullptr;
}

MIDIInputService& MIDIInputService::shared() {
    if (sharedOverride) return *sharedOverride;
    // Created on the first call made without an override and kept for the rest of the process, so
    // setShared(nullptr) brings this same instance back.
    static MIDIInputService* instance = new MIDIInputService(makeAlsaMidiBackend());
    return *instance;
}

void MIDIInputService::setShared(MIDIInputService* service) {
    sharedOverride = service;
}

void MIDIInputService::setupMIDI() {
    QPointer<MIDIInputService> self(this);
    // The QPointer is checked both here and again when the queued step runs, because the object
    // may be destroyed between the notification and the event loop reaching it.
    const int clientStatus = backend_->createClient("Quaverloom", [self](std::uint32_t messageID) {
        if (messageID != kMidiSetupChanged || !self) return;
        QMetaObject::invokeMethod(self.data(), [self] { if (self) self->midiSetupChanged(); }, Qt::QueuedConnection);
    });
    // A nonzero status is a failure: no port is created, so portCreated_ stays false and
    // startListening refuses with its own error.
    if (clientStatus != 0) {
        lastError_ = "Failed to create MIDI client: " + std::to_string(clientStatus);
        logger_.error(*lastError_);
        return;
    }
    clientCreated_ = true;
    // Called on the receive thread; the destructor's disposeClient joins that thread before this
    // object goes away.
    const int portStatus = backend_->createInputPort("Input", [this](const MidiEventList& list) { handleEventList(list); });
    if (portStatus != 0) {
        lastError_ = "Failed to create MIDI input port: " + std::to_string(portStatus);
        logger_.error(*lastError_);
        return;
    }
    portCreated_ = true;
}

void MIDIInputService::midiSetupChanged() { refreshSources(); }

void MIDIInputService::refreshSources() {
    std::vector<MIDISource> sources;
    for (const auto id : backend_->sources()) {
        if (id == 0) continue;
        const auto props = backend_->properties(id);
        // A missing name shows as "Unknown" and a missing manufacturer as empty, so displayName
        // then shows only the name.
        sources.push_back({id, props.name.value_or("Unknown"), props.manufacturer.value_or("")});
    }
    QPointer<MIDIInputService> self(this);
    // Queued even on the main thread, so availableSources_ changes only between event-loop steps;
    // right after construction availableSources() is still empty.
    QMetaObject::invokeMethod(this, [self, sources = std::move(sources)]() mutable {
        if (self) self->publishSources(std::move(sources));
    }, Qt::QueuedConnection);
}

void MIDIInputService::publishSources(std::vector<MIDISource> sources) {
    availableSources_ = std::move(sources);
    if (selectedSource_) {
        const auto id = selectedSource_->id;
        const bool listed = std::any_of(availableSources_.begin(), availableSources_.end(),
                                        [id](const MIDISource& s) { return s.id == id; });
        // Disconnecting is attempted only while listening with a port, and it is logged only on
        // success; the selection and the listening flag are cleared either way.
        if (!listed) {
            // The device is gone: listening ends whatever the sequencer says of the disconnect.
            if (isListening_ && portCreated_ && backend_->disconnectSource(id) == 0)
                logger_.info("Stopped listening to MIDI source: " + selectedSource_->displayName());
            isListening_ = false;
            selectedSource_.reset();
        }
    }
    // Emitted on every publish, even when the list did not change.
    emit changed();
}

void MIDIInputService::selectSource(const MIDISource& source) {
    // Keeps at most one source connected; the new selection is stored even if connecting then
    // fails, and lastError_ says why.
    if (isListening_) stopListening();
    selectedSource_ = source;
    emit changed();
    startListening();
}

void MIDIInputService::startListening() {
    if (!selectedSource_) {
        lastError_ = "No MIDI source selected";
        emit changed();
        return;
    }
    if (!portCreated_) {
        lastError_ = "MIDI input port not initialized";
        emit changed();
        return;
    }
    // A zero status means connected, which also clears any earlier error.
    const int status = backend_->connectSource(selectedSource_->id);
    if (status == 0) {
        isListening_ = true;
        lastError_.reset();
        logger_.info("Started listening to MIDI source: " + selectedSource_->displayName());
    } else {
        lastError_ = "Failed to connect to MIDI source: " + std::to_string(status);
        logger_.error(*lastError_);
    }
    emit changed();
}

void MIDIInputService::stopListening() {
    if (!selectedSource_ || !isListening_) return;
    // A failed disconnect leaves the service marked as listening, with no signal and no error
    // recorded.
    if (backend_->disconnectSource(selectedSource_->id) != 0) return;
    isListening_ = false;
    logger_.info("Stopped listening to MIDI source: " + selectedSource_->displayName());
    emit changed();
}

void MIDIInputService::startRecording() {
    // Events from an earlier recording that was never stopped are dropped here.
    recordedNoteOns_.clear();
    recordedNoteOffs_.clear();
    recordingStartTime_ = std::chrono::steady_clock::now();
    isRecording_ = true;
    emit changed();
}

std::pair<std::vector<MIDINoteOnEvent>, std::vector<MIDINoteOffEvent>> MIDIInputService::stopRecording() {
    isRecording_ = false;
    // std::exchange leaves both vectors empty, so a second stopRecording returns nothing; events
    // handled after isRecording_ goes false are not recorded.
    auto result = std::make_pair(std::exchange(recordedNoteOns_, {}), std::exchange(recordedNoteOffs_, {}));
    recordingStartTime_.reset();
    emit changed();
    return result;
}

void MIDIInputService::handleEventList(const MidiEventList& list) {
    const auto sender = list.sender;
    // Each word of the list becomes its own queued step, in word order, and all of them share this
    // one receive stamp; a packet holding a note-on and a note-off queues two steps with the same
    // time.
    const auto received = stampOf(list.receivedNanos);
    QPointer<MIDIInputService> self(this);
    // Capturing by reference is fine because decodeEventList calls the sink before it returns; the
    // queued lambda copies everything it needs.
    decodeEventList(list, [&](const MIDIChannelVoiceMessage& m) {
        QMetaObject::invokeMethod(this, [self, sender, m, received] {
            if (self) self->handleMessage(sender, m.status, m.channel, m.data1, m.data2, received);
        }, Qt::QueuedConnection);
    });
}

void MIDIInputService::handleMessage(std::uint32_t sender, std::uint8_t status, std::uint8_t channel,
                                     std::uint8_t data1, std::uint8_t data2, MIDITimestamp received) {
    // Anyone may write to the port directly; only the chosen source is heard.
    if (!selectedSource_ || selectedSource_->id != sender) return;
    if (data1 > 127 || data2 > 127) return; // not MIDI 1.0 data bytes
    // The status already has its channel nibble removed, so one case covers all 16 channels.
    switch (status) {
    case 0x90:
        // A note-on with velocity 0 counts as a note-off, so recorded note-ons never carry
        // velocity 0.
        if (data2 != 0) handleNoteOn(data1, data2, channel, received);
        else handleNoteOff(data1, channel, received);
        break;
    case 0x80:
        handleNoteOff(data1, channel, received);
        break;
    case 0xB0:
        // Control changes go only to the callback and are never recorded.
        if (onControlChange_) onControlChange_(data1, data2, channel);
        break;
    // Pitch bend, aftertouch and program change fall here and are dropped.
    default:
        break;
    }
}

void MIDIInputService::handleNoteOn(std::uint8_t pitch, std::uint8_t velocity, std::uint8_t channel, MIDITimestamp received) {
    // The stored event keeps its receive stamp rather than the handling time; the callbacks get no
    // time at all.
    if (isRecording_) recordedNoteOns_.push_back({pitch, velocity, channel, received});
    if (onNoteOn_) onNoteOn_(pitch, velocity, channel);
}

void MIDIInputService::handleNoteOff(std::uint8_t pitch, std::uint8_t channel, MIDITimestamp received) {
    if (isRecording_) recordedNoteOffs_.push_back({pitch, channel, received});
    if (onNoteOff_) onNoteOff_(pitch, channel);
}

} // namespace qv
