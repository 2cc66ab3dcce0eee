/*
 * Fake audio and MIDI engines stand in for playback in the song project's tests: each counts the
 * calls it gets and keeps the arguments of the last one, so a test reads back what the project
 * asked for. FakeEngine tells a set delegate when it starts, pauses, resumes or stops, as the
 * project would hear from an engine, and can hold a background preparation until the test runs its
 * callback. SoundDoubles adds both fakes to the Doubles services, and loadedSong hands back the
 * fixture song already marked loaded.
 */
#pragma once

// Engines that record what the song project asks of them, for the playback, chain and export tests.

#include <stdexcept>

#include "ProjectTestSupport.h"

namespace qv::test {

class FakeEngine : public FakePlayback {
public:
    // throwOnPlay makes play throw before any counter or state changes.
    bool prepared = false, playing = false, throwOnPlay = false;
    int prepares = 0, plays = 0, pauses = 0, resumes = 0, stops = 0;
    std::vector<double> seeks;
    std::unordered_map<Uuid, TrackPlaybackData> preparedTracks;
    std::vector<PluginPlaybackConfig> preparedMaster;
    std::unordered_map<Uuid, double> latencies, offsets;
    double master = 0.0, total = 0.0, position = 0.0;
    AudioPlaybackDelegate* delegate = nullptr;
    TrackLevelsHandler levels;
    MasterLevelHandler masterLevel;

    void setDelegate(AudioPlaybackDelegate* d) override { delegate = d; }
    void setLevelHandlers(TrackLevelsHandler t, MasterLevelHandler m) override {
        levels = std::move(t);
        masterLevel = std::move(m);
    }
    bool isPlaying() const override { return playing; }
    bool isPrepared() const override { return prepared; }
    void setPrepared(bool v) override { prepared = v; }
    // Preparing in the foreground is synchronous: it counts, replaces the stored track and
    // master-chain snapshots and marks the engine prepared.
    void prepare(const std::filesystem::path&, const std::unordered_map<Uuid, TrackPlaybackData>& tracks,
                 const std::vector<PluginPlaybackConfig>& masterChain) override {
        ++prepares;
        preparedTracks = tracks;
        preparedMaster = masterChain;
        prepared = true;
    }
    // Set: a background preparation waits in `heldPreparation` for the test to finish it.
    bool holdPreparation = false;
    PreparationDone heldPreparation;
    // When holding, the snapshots are stored but prepared stays as it was and nothing is counted;
    // the project's callback waits in heldPreparation until the test calls it.
    void prepareInBackground(const std::filesystem::path& folder, const std::unordered_map<Uuid, TrackPlaybackData>& tracks,
                             const std::vector<PluginPlaybackConfig>& masterChain, PreparationDone done) override {
        if (!holdPreparation) return FakePlayback::prepareInBackground(folder, tracks, masterChain, std::move(done));
        preparedTracks = tracks;
        preparedMaster = masterChain;
        heldPreparation = std::move(done);
    }
    void play() override {
        if (throwOnPlay) throw std::runtime_error("No audio loaded for playback");
        ++plays;
        playing = true;
        paused = false;
        if (delegate) delegate->playbackDidStart();
    }
    // Every pause is counted, but only a playing engine becomes paused and tells the delegate;
    // resume likewise acts only from the paused state.
    void pause() override {
        ++pauses;
        if (!playing) return;
        playing = false;
        paused = true;
        if (delegate) delegate->playbackDidPause();
    }
    void resume() override {
        ++resumes;
        if (!paused) return;
        paused = false;
        playing = true;
        if (delegate) delegate->playbackDidStart();
    }
    // Stop clears both flags and notifies the delegate even when already stopped.
    void stop() override {
        ++stops;
        playing = paused = false;
        if (delegate) delegate->playbackDidStop();
    }
    // Every seek target is logged in order and becomes the reported position.
    void seek(double to) override {
        seeks.push_back(to);
        position = to;
    }
    double currentPlaybackPosition() const override { return position; }
    double totalDuration() const override { return total; }
    std::unordered_map<Uuid, double> trackLatencies() const override { return latencies; }
    double masterLatency() const override { return master; }
    void setCompensationOffsets(std::unordered_map<Uuid, double> o) override { offsets = std::move(o); }
};

class FakeMIDIEngine : public FakeMIDIPlayback {
public:
    int loads = 0, pluginLoads = 0, plays = 0, stops = 0;
    bool playing = false;
    std::unordered_map<Uuid, MIDITrackPlaybackConfig> lastPlayed;
    // Stays -1 until the first play records its start position.
    double lastPosition = -1;
    std::unordered_map<Uuid, double> latencies, offsets;
    AudioPlaybackServiceProtocol::TrackLevelsHandler levels;
    AudioPlaybackServiceProtocol::MasterLevelHandler masterLevel;

    void setLevelHandlers(AudioPlaybackServiceProtocol::TrackLevelsHandler t,
                          AudioPlaybackServiceProtocol::MasterLevelHandler m) override {
        levels = std::move(t);
        masterLevel = std::move(m);
    }
    void loadTracks(const std::unordered_map<Uuid, MIDITrackPlaybackConfig>&) override { ++loads; }
    void loadTracksWithPlugins(const std::unordered_map<Uuid, MIDITrackPlaybackConfig>&) override { ++pluginLoads; }
    void play(const std::unordered_map<Uuid, MIDITrackPlaybackConfig>& tracks, double position) override {
        ++plays;
        playing = true;
        lastPlayed = tracks;
        lastPosition = position;
    }
    void stop() override {
        ++stops;
        playing = false;
    }
    bool isPlaying() const override { return playing; }
    std::unordered_map<Uuid, double> trackLatencies() const override { return latencies; }
    void setCompensationOffsets(std::unordered_map<Uuid, double> o) override { offsets = std::move(o); }
};

struct SoundDoubles : Doubles {
    FakeEngine engine;
    FakeMIDIEngine midiEngine;
    // Takes the Doubles services and points playback at these two fakes; the pointers refer into
    // this object, so it has to outlive any project built from them.
    SongProjectServices services() {
        auto s = Doubles::services();
        s.playback = &engine;
        s.midiPlayback = &midiEngine;
        return s;
    }
};

// The fixture song, loaded as the song screen leaves it.
template <class D> std::unique_ptr<SongProject> loadedSong(D& d) {
    auto p = fixtureSong(d);
    p->setIsLoaded(true);
    return p;
}

} // namespace qv::test
