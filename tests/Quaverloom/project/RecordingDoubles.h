#pragma once

// A recorder, a microphone, a MIDI input and a MIDI monitor that record what the song project asks
// of them, for the recording tests.

#include <fstream>
#include <stdexcept>
#include <thread>

#include "SoundDoubles.h"

namespace qv::test {

// Writes, on stop, `fragmentsPerClip` small files per input ("<CLIP>_<i>.wav") of `fragmentSeconds`
// each, reports them clip by clip as the real recorder does, then the total.
class FakeRecorder : public AudioRecordingServiceProtocol {
public:
    // Set by setDelegate; while null, stopRecording still writes its files but reports nothing.
    AudioRecordingDelegate* delegate = nullptr;
    bool recording = false, engine = false;
    // Prepare and start bump their counters before throwing, so a failed call still counts;
    // failOnStop reports the failure before the finish, not instead of it.
    bool throwOnPrepare = false, throwOnStart = false, failOnStop = false;
    std::vector<RecordingInput> inputs;
    std::filesystem::path folder;
    // stops counts only stops made while recording; cleanups also counts the cleanup that
    // stopRecording runs itself.
    int prepares = 0, starts = 0, stops = 0, cleanups = 0, engineStops = 0;
    int fragmentsPerClip = 2;
    // With the defaults and two inputs, a stop writes four files, each reported as 10 s long at
    // offset 0 or 10, and then reports a total of 12.34 whatever the fragments add up to.
    double fragmentSeconds = 10.0, total = 12.34;
    // Empty until alignCaptureTo is called; then it holds the last heard time given.
    std::optional<double> alignedTo;

    void setDelegate(AudioRecordingDelegate* d) override { delegate = d; }
    bool isRecording() const override { return recording; }
    void prepareRecording(const std::filesystem::path& songFolder, const Uuid&, std::vector<RecordingInput> in) override {
        ++prepares;
        if (throwOnPrepare) throw RecordingError(RecordingError::Kind::inputNodeUnavailable);
        folder = songFolder;
        inputs = std::move(in);
        engine = true;
    }
    void startRecording() override {
        ++starts;
        if (throwOnStart) throw RecordingError(RecordingError::Kind::engineSetupFailed);
        recording = true;
    }
    void stopRecording() override {
        // A second stop, or a stop without a start, writes nothing and leaves stops unchanged.
        if (!recording) return;
        ++stops;
        recording = false;
        std::filesystem::create_directories(folder / "audio");
        // The fragment index is the outer loop, so fragment 0 of every input is reported before
        // any fragment 1, at offset i * fragmentSeconds.
        for (int i = 0; i < fragmentsPerClip; ++i)
            for (const auto& input : inputs) {
                const auto path = folder / "audio" / (input.clipID.toString() + "_" + std::to_string(i) + ".wav");
                // The file holds only text naming the input's channel, which lets a test tell
                // which input wrote it.
                std::ofstream(path) << "ch" << input.channel;
                if (delegate) delegate->recordingDidWriteFragment(input.clipID, path, fragmentSeconds, i * fragmentSeconds);
            }
        if (failOnStop && delegate) delegate->recordingDidFail(Error("Disk full"));
        if (delegate) delegate->recordingDidFinish(total);
        // Resets engine and recording, so hasEngine is false after a stop.
        cleanup();
    }
    bool hasEngine() const override { return engine; }
    // Only counts: the engine flag stays set.
    void stopEngine() override { ++engineStops; }
    void cleanup() override {
        ++cleanups;
        engine = recording = false;
    }
    void alignCaptureTo(double heardTime) override { alignedTo = heardTime; }
};

// The answer to a request comes from another thread, as the system's does.
class FakeMicrophone : public MicrophoneAccess {
public:
    MicrophoneAuthorization status = MicrophoneAuthorization::authorized;
    // Only the latest callback is kept; a second request replaces the first.
    std::function<void(bool)> pending;
    int requests = 0;
    MicrophoneAuthorization authorizationStatus() const override { return status; }
    void requestAccess(std::function<void(bool)> answer) override {
        ++requests;
        pending = std::move(answer);
    }
    void answerFromAnotherThread(bool granted) {
        // The callback runs on a new thread that is joined, so it has returned before status
        // changes; drainEvents then delivers whatever it posted.
        std::thread([answer = pending, granted] { answer(granted); }).join();
        status = granted ? MicrophoneAuthorization::authorized : MicrophoneAuthorization::denied;
        drainEvents();
    }
};

class FakeMIDIInput : public MIDIInputServiceProtocol {
public:
    bool listening = true, recording = false;
    NoteOn noteOn;
    NoteOff noteOff;
    std::optional<MIDITimestamp> start;
    std::vector<MIDINoteOnEvent> ons;
    std::vector<MIDINoteOffEvent> offs;
    bool isListening() const override { return listening; }
    void setOnNoteOn(NoteOn c) override { noteOn = std::move(c); }
    void setOnNoteOff(NoteOff c) override { noteOff = std::move(c); }
    void startRecording() override {
        recording = true;
        // The same 100 s origin that play() stamps its notes from.
        start = MIDITimestamp{} + std::chrono::seconds(100);
    }
    std::pair<std::vector<MIDINoteOnEvent>, std::vector<MIDINoteOffEvent>> stopRecording() override {
        recording = false;
        start.reset();
        // The buffers are emptied, so the next take starts with no notes.
        return {std::exchange(ons, {}), std::exchange(offs, {})};
    }
    std::optional<MIDITimestamp> recordingStartTime() const override { return start; }
    std::function<void()> listeningObserver;
    // The QObject is ignored and only the last observer is kept.
    void observeListening(QObject*, std::function<void()> observer) override { listeningObserver = std::move(observer); }
    // A source chosen or lost, as the input tells it.
    void setListening(bool value) {
        listening = value;
        if (listeningObserver) listeningObserver();
    }
    // A note played `at` seconds after the recording started, released after `length` (none: held).
    void play(std::uint8_t pitch, double at, std::optional<double> length) {
        // For example, play(60, 0.5, 0.25) stamps the note-on at 100.5 s and the note-off at
        // 100.75 s.
        const auto t = [&](double s) {
            return MIDITimestamp{} + std::chrono::seconds(100) +
                   std::chrono::duration_cast<MIDITimestamp::duration>(std::chrono::duration<double>(s));
        };
        ons.push_back({pitch, 100, 0, t(at)});
        if (length) offs.push_back({pitch, 0, t(at + *length)});
    }
};

class FakeMonitor : public MIDIRecordingMonitor {
public:
    bool throwOnStart = false;
    // Entries are kept in call order, for example "on <id> 69".
    std::vector<std::string> calls;
    void prepareTrackForMonitoring(const Uuid& id, std::uint8_t program) override {
        calls.push_back("prepare " + id.toString() + " " + std::to_string(program));
    }
    void startEngineIfNeeded() override {
        // Throws before logging, so a failed start leaves no "start" entry.
        if (throwOnStart) throw Error("Audio engine is not initialized");
        calls.push_back("start");
    }
    void playLiveNoteOn(const Uuid& id, std::uint8_t pitch, std::uint8_t) override {
        calls.push_back("on " + id.toString() + " " + std::to_string(pitch));
    }
    void playLiveNoteOff(const Uuid& id, std::uint8_t pitch) override {
        calls.push_back("off " + id.toString() + " " + std::to_string(pitch));
    }
    void silenceTrack(const Uuid& id) override { calls.push_back("silence " + id.toString()); }
};

struct RecordingDoubles : SoundDoubles {
    FakeRecorder recorder;
    FakeMicrophone microphone;
    FakeMIDIInput midiInput;
    FakeMonitor monitor;
    VirtualClock clock;
    // A track missing from this map reads as channel 0 through inputChannel.
    std::unordered_map<Uuid, std::int64_t> channels;
    SongProjectServices services() {
        auto s = SoundDoubles::services();
        s.recorder = &recorder;
        s.microphone = &microphone;
        s.midiInput = &midiInput;
        s.midiMonitor = &monitor;
        s.scheduler = &clock;
        // The lambda captures this, so the services must not outlive these doubles, and later
        // edits to channels are seen.
        s.inputChannel = [this](const Uuid& id) -> std::int64_t {
            const auto it = channels.find(id);
            return it == channels.end() ? 0 : it->second;
        };
        return s;
    }
};

} // namespace qv::test
