/*
 * Supplies recording fakes for each service a SongProject takes. Doubles bundles them, and its
 * services() hands out pointers to its own members. Tests write fixture events straight into a
 * project's history with seed, which commits on the current branch head and then refreshes the
 * state. fixtureSong uses seed to lay down a known song whose ids come from uuid. waitFor and
 * drainEvents pump the Qt event loop so queued work lands before assertions, and LogCapture wraps
 * gtest's stdout capture.
 */
#pragma once

// Doubles of the neighbouring services, a fixture song and small helpers for the song project tests.

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFuture>
#include <QThread>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "project/SongProject.h"

#include "TempDir.h"

namespace qv::test {

// Records every track volume, pan and master volume call in arrival order, so tests can check
// exactly what reached the audio engine; isPaused just reports the settable paused flag.
class FakePlayback : public AudioPlaybackServiceProtocol {
public:
    bool paused = false;
    std::vector<std::pair<Uuid, double>> volumes, pans;
    std::vector<float> masterVolumes;
    bool isPaused() const override { return paused; }
    void setTrackVolume(const Uuid& id, double v) override { volumes.emplace_back(id, v); }
    void setTrackPan(const Uuid& id, double p) override { pans.emplace_back(id, p); }
    void setMasterVolume(float v) override { masterVolumes.push_back(v); }
    double outputPresentationLatency() const override { return 0.0; }
};

class FakeMIDIPlayback : public MIDIPlaybackServiceProtocol {
public:
    std::unordered_set<Uuid> loaded; // tracks whose nodes the engine holds
    std::vector<std::pair<Uuid, float>> volumes, pans;
    std::vector<std::pair<Uuid, std::uint8_t>> programs;
    // Returns false and records nothing when the id is not in loaded, acting like an engine that
    // holds no node for that track; tests fill loaded to make the call succeed.
    bool setTrackNodeVolume(const Uuid& id, float v) override {
        if (!loaded.contains(id)) return false;
        volumes.emplace_back(id, v);
        return true;
    }
    bool setTrackNodePan(const Uuid& id, float p) override {
        if (!loaded.contains(id)) return false;
        pans.emplace_back(id, p);
        return true;
    }
    void setProgram(const Uuid& id, std::uint8_t p) override { programs.emplace_back(id, p); }
};

class FakeWaveforms : public WaveformCacheProtocol {
public:
    std::vector<Uuid> invalidated;
    void invalidate(const Uuid& id) override { invalidated.push_back(id); }
};

class FakePreparation : public PlaybackPreparing {
public:
    int calls = 0;
    void preparePlayback(const ProjectState&) override { ++calls; }
};

class FakePlugins : public PluginAvailabilityChecking {
public:
    std::unordered_set<Uuid> unavailable;
    std::uint64_t catalogue = 0;
    std::vector<std::size_t> asked; // plug-ins per question
    // Answers with only those ids in unavailable that are also keys of the given map, and logs the
    // map's size on every call, so tests can count both the questions and how many plug-ins each
    // one covered.
    std::unordered_set<Uuid> unavailablePlugins(const UuidMap<Plugin>& plugins) override {
        asked.push_back(plugins.size());
        std::unordered_set<Uuid> out;
        for (const auto& id : unavailable)
            if (plugins.contains(id)) out.insert(id);
        return out;
    }
    // Returns the settable catalogue counter, so a test changes the reported catalogue version by
    // assigning it.
    std::uint64_t catalogueVersion() const override { return catalogue; }
};

class FakeStorage : public SongStorageAccess {
public:
    std::filesystem::path root = "/nonexistent-root";
    std::optional<VersionControlData> data;
    bool fail = false;
    std::filesystem::path songFolder(std::string_view userID, const Uuid& songID) const override {
        // Builds root/userID/songID, for example "/nonexistent-root/user-1/" followed by the id's
        // string; the default root names a folder that does not exist.
        return root / std::string(userID) / songID.toString();
    }
    std::optional<VersionControlData> loadVersionControlData(const std::filesystem::path&) override {
        // With fail set, loading throws instead of returning, to drive the project's error path;
        // otherwise it returns data as set, which may be empty.
        if (fail) throw Error("database is locked");
        return data;
    }
};

struct Doubles {
    FakePlayback playback;
    FakeMIDIPlayback midi;
    FakeWaveforms waveforms;
    FakePreparation preparation;
    FakePlugins plugins;
    FakeStorage storage;
    // The pointers address this struct's own members, so the Doubles must outlive every project
    // built with these services and stay where it is while they are used.
    SongProjectServices services() {
        return {&playback, &midi, &plugins, &preparation, &waveforms, &storage};
    }
};

// The names in a folder, sorted; none when it does not exist.
inline std::vector<std::filesystem::path> filesIn(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> out;
    if (!std::filesystem::exists(folder)) return out;
    for (const auto& e : std::filesystem::directory_iterator(folder))
        out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
}

// Makes a repeatable id from n: its low two bytes go big-endian into bytes 14 and 15 and byte 0 is
// fixed, so uuid(1) and uuid(257) differ, while values above 65535 wrap onto smaller ones.
inline Uuid uuid(int n) {
    std::array<std::uint8_t, 16> b{};
    b[15] = static_cast<std::uint8_t>(n);
    b[14] = static_cast<std::uint8_t>(n >> 8);
    b[0] = 0xA0;
    return Uuid(b);
}

inline const UserProfile kUser{"user-1", std::nullopt, std::nullopt, std::nullopt};

inline Commit head(const SongProject& p) {
    // Dereferences without checks, so the project needs a current branch whose head commit exists.
    return *p.dag().getCommit(p.dag().currentBranch()->headCommitID);
}
inline std::size_t commitCount(const SongProject& p) {
    return p.dag().commits().size();
}

inline std::vector<std::string> kinds(const Commit& c) {
    std::vector<std::string> out;
    for (const auto& e : c.events)
        out.emplace_back(e.kindName());
    return out;
}

// Commits fixture events straight into the history, as a stored song would hold them.
inline void seed(SongProject& p, std::vector<DAWEvent> events, const std::string& message = "seed") {
    const auto branch = p.dag().currentBranch();
    // The new commit's only parent is the current head; updateCurrentState must follow so that
    // currentState reflects the seeded events.
    p.dag().addCommit(Commit::make({branch->headCommitID}, kUser.id, std::move(events), message));
    p.updateCurrentState();
}

// Ids of the fixture song.
namespace ids {
inline const Uuid audioTrack = uuid(1), audioTake = uuid(2), clip = uuid(3), fragment = uuid(4);
inline const Uuid midiTrack = uuid(11), midiTake = uuid(12), midiClip = uuid(13), note = uuid(14),
                  lateNote = uuid(15);
inline const Uuid deletedTrack = uuid(21), deletedClip = uuid(22), emptyTrack = uuid(23);
inline const Uuid missing = uuid(99);
} // namespace ids

// A song with an audio track "Vocals" (panned -0.25; its selected take with a clip 2-6 s holding one
// fragment), a MIDI track "Keys" (take,
// MIDI clip from beat 4 of 8 beats with a note at clip beat 1 and one at clip beat 2), a deleted
// track, a deleted clip on Vocals' take and an empty audio track "Empty".
template <class D>
std::unique_ptr<SongProject> fixtureSong(D& d, const std::string& fragmentFile = "frag.wav") {
    auto p = SongProject::initNewSong("Demo", kUser, 120.0, d.services());
    const Date t0{1000.0};
    // Events apply in order, so the deleted clip and track are added before their delete events;
    // the note at clip beat 1 lasting 4 beats ends at beat 5, inside the 8-beat clip.
    seed(*p,
         {DAWEvent::trackAdded{ids::audioTrack, p->id(), "Vocals", 0, 0.8, t0, TrackColor::cyan},
          DAWEvent::trackPanChanged{ids::audioTrack, -0.25},
          DAWEvent::takeAdded{ids::audioTake, ids::audioTrack, "Take 1", 0.0},
          DAWEvent::takeSelected{ids::audioTrack, ids::audioTake},
          DAWEvent::clipAdded{ids::clip, ids::audioTake, 2.0, 4.0},
          DAWEvent::fragmentAdded{ids::fragment, ids::clip, fragmentFile, 0.0, 4.0},
          DAWEvent::clipAdded{ids::deletedClip, ids::audioTake, 10.0, 1.0},
          DAWEvent::clipDeleted{ids::deletedClip, t0},
          DAWEvent::midiTrackAdded{ids::midiTrack, p->id(), "Keys", 1, 1.0, 2, 5, t0, TrackColor::teal},
          DAWEvent::takeAdded{ids::midiTake, ids::midiTrack, "Take 1", 0.0},
          DAWEvent::midiClipAdded{ids::midiClip, ids::midiTake, 4.0, 8.0},
          DAWEvent::midiNoteAdded{ids::note, ids::midiClip, 60, 100, 1.0, 4.0, 0},
          DAWEvent::midiNoteAdded{ids::lateNote, ids::midiClip, 64, 90, 2.0, 1.0, 0},
          DAWEvent::trackAdded{ids::deletedTrack, p->id(), "Old", 2, 1.0, t0, TrackColor::pink},
          DAWEvent::trackDeleted{ids::deletedTrack, t0},
          DAWEvent::trackAdded{ids::emptyTrack, p->id(), "Empty", 2, 1.0, t0, TrackColor::green}},
         "fixture");
    return p;
}

// Runs the event loop until the future has finished and queued work has been delivered.
template <class T> void waitFor(QFuture<T> future) {
    // Gives up after 60 s, so a future that never finishes fails the assertion below instead of
    // hanging the run.
    const QDeadlineTimer deadline(60000);
    while (!future.isFinished() && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(1);
    }
    // A failed ASSERT returns only from waitFor, so the calling test keeps running unless it
    // checks for a fatal failure.
    ASSERT_TRUE(future.isFinished());
    // Two passes: work posted by handlers that ran in the first pass is delivered by the second.
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
}

inline void drainEvents() {
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
}

// Captures what the loggers print while it lives.
class LogCapture {
public:
    LogCapture() { ::testing::internal::CaptureStdout(); }
    // Ends an unread capture so stdout is restored and a later capture can begin.
    ~LogCapture() {
        if (!taken_) ::testing::internal::GetCapturedStdout();
    }
    std::string text() {
        taken_ = true;
        // Ends the capture, so text should be called at most once on each LogCapture.
        return ::testing::internal::GetCapturedStdout();
    }

private:
    bool taken_ = false;
};

} // namespace qv::test
