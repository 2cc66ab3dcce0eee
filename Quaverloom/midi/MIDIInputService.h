#pragma once

// The program's one connection to MIDI input hardware: the system's sources, the one the user
// chose, listening to it, and note and control events handed to callbacks on the main thread,
// recorded while a recording runs.

#include "MIDINoteRecording.h"
#include "log/Logger.h"
#include "midi/MidiBackend.h"

#include <QObject>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qv {

struct MIDISource {
    std::uint32_t id = 0; // client × 256 + port: stable while the device stays plugged
    std::string name;     // "Unknown" when it cannot be read
    std::string manufacturer;
    std::string displayName() const { return manufacturer.empty() ? name : manufacturer + " - " + name; }
    friend bool operator==(const MIDISource&, const MIDISource&) = default;
};

// What the song uses of the input service.
class MIDIInputServiceProtocol {
public:
    using NoteOn = std::function<void(std::uint8_t pitch, std::uint8_t velocity, std::uint8_t channel)>;
    using NoteOff = std::function<void(std::uint8_t pitch, std::uint8_t channel)>;
    virtual ~MIDIInputServiceProtocol() = default;
    virtual bool isListening() const = 0;
    virtual void setOnNoteOn(NoteOn callback) = 0;
    virtual void setOnNoteOff(NoteOff callback) = 0;
    virtual void startRecording() = 0;
    virtual std::pair<std::vector<MIDINoteOnEvent>, std::vector<MIDINoteOffEvent>> stopRecording() = 0;
    virtual std::optional<MIDITimestamp> recordingStartTime() const = 0;
    // Calls `observer` on the main thread whenever listening may have started or stopped, for as
    // long as `context` lives.
    virtual void observeListening(QObject* /*context*/, std::function<void()> /*observer*/) {}
};

class MIDIInputService : public QObject, public MIDIInputServiceProtocol {
    Q_OBJECT
public:
    using ControlChange = std::function<void(std::uint8_t controller, std::uint8_t value, std::uint8_t channel)>;

    // Sets up the client and port, then refreshes the sources (published one main-loop turn later).
    explicit MIDIInputService(std::unique_ptr<MidiBackend> backend, QObject* parent = nullptr);
    ~MIDIInputService() override;

    // The process's instance over the system sequencer, made on first use (main thread).
    static MIDIInputService& shared();
    // Puts another instance in its place (tests: a fake sequencer behind the real screens); none
    // restores the system's.
    static void setShared(MIDIInputService* service);

    const std::vector<MIDISource>& availableSources() const { return availableSources_; }
    const std::optional<MIDISource>& selectedSource() const { return selectedSource_; }
    bool isListening() const override { return isListening_; }
    const std::optional<std::string>& lastError() const { return lastError_; }
    bool isRecording() const { return isRecording_; }
    std::optional<MIDITimestamp> recordingStartTime() const override { return recordingStartTime_; }
    void observeListening(QObject* context, std::function<void()> observer) override {
        connect(this, &MIDIInputService::changed, context, std::move(observer));
    }

    void setOnNoteOn(NoteOn callback) override { onNoteOn_ = std::move(callback); }
    void setOnNoteOff(NoteOff callback) override { onNoteOff_ = std::move(callback); }
    void setOnControlChange(ControlChange callback) { onControlChange_ = std::move(callback); }

    void refreshSources();
    void selectSource(const MIDISource& source);
    void startListening();
    void stopListening();
    void startRecording() override;
    std::pair<std::vector<MIDINoteOnEvent>, std::vector<MIDINoteOffEvent>> stopRecording() override;

    // Receive thread: decodes a packet list and queues one main-thread step per channel-voice word.
    void handleEventList(const MidiEventList& list);
    // Main thread: one note event, stamped when it was received.
    void handleNoteOn(std::uint8_t pitch, std::uint8_t velocity, std::uint8_t channel, MIDITimestamp received);
    void handleNoteOff(std::uint8_t pitch, std::uint8_t channel, MIDITimestamp received);

signals:
    void changed();

private:
    void setupMIDI();
    void midiSetupChanged();
    void publishSources(std::vector<MIDISource> sources);
    void handleMessage(std::uint32_t sender, std::uint8_t status, std::uint8_t channel, std::uint8_t data1,
                       std::uint8_t data2, MIDITimestamp received);

    Logger logger_{"MIDI"};
    std::unique_ptr<MidiBackend> backend_;
    std::vector<MIDISource> availableSources_;
    std::optional<MIDISource> selectedSource_;
    bool isListening_ = false;
    std::optional<std::string> lastError_;
    NoteOn onNoteOn_;
    NoteOff onNoteOff_;
    ControlChange onControlChange_;
    bool isRecording_ = false;
    std::vector<MIDINoteOnEvent> recordedNoteOns_;
    std::vector<MIDINoteOffEvent> recordedNoteOffs_;
    std::optional<MIDITimestamp> recordingStartTime_;
    bool clientCreated_ = false;
    bool portCreated_ = false;
};

} // namespace qv
