// The song project over the real playback engine, rendered offline on a manual device.

#include "../audio/AudioTestSupport.h"
#include "SoundDoubles.h"
#include "midi/MIDIPlaybackService.h"

#include <gtest/gtest.h>

#include <cmath>

namespace qv::test {
namespace {

// A song whose two tracks hold the same noise, the second inverted: when they line up they cancel.
TEST(SoundEngine, ALatencyPluginTrackPlaysAlignedFromThreeSeconds) {
    SongFolder folder;
    auto device = std::make_unique<ManualAudioDevice>(0);
    ManualAudioDevice* manual = device.get();
    AudioOutput output(std::move(device), {48000, 256, 2, 0});
    AudioPlaybackService engine(output, testEffects());
    SoundDoubles d;
    auto services = d.services();
    services.playback = &engine;
    auto p = SongProject::initNewSong("Aligned", kUser, 120.0, services);
    p->setOverrideStorageFolder(folder.dir.path());
    p->setIsLoaded(true);

    const std::int64_t frames = 5 * 48000;
    writeSignal(folder.file("dry.wav"), 48000, frames, [](std::int64_t n) { return noise(n); });
    writeSignal(folder.file("inv.wav"), 48000, frames, [](std::int64_t n) { return -noise(n); });
    const Uuid dry = uuid(1), inv = uuid(2);
    std::vector<DAWEvent> events;
    for (const auto& [track, file] : {std::pair{dry, "dry.wav"}, std::pair{inv, "inv.wav"}}) {
        const Uuid take = uuid(10 + track.bytes()[15]), clip = uuid(20 + track.bytes()[15]);
        events.push_back(DAWEvent::trackAdded{track, p->id(), file, 0, 1.0, Date{1.0}, TrackColor::cyan});
        events.push_back(DAWEvent::takeAdded{take, track, "Take 1", 0.0});
        events.push_back(DAWEvent::clipAdded{clip, take, 0.0, 5.0});
        events.push_back(DAWEvent::fragmentAdded{uuid(30 + track.bytes()[15]), clip, file, 0.0, 5.0});
    }
    seed(*p, std::move(events));
    p->addPlugin(dry, 0, 1, 960, "Delay 20 ms"); // the test effect: 960 frames of delay, reported

    p->setPlaybackPosition(3.0);
    const std::int64_t start = output.frameTime() + 480;
    p->startPlayback();
    ASSERT_TRUE(p->isPlaying()) << p->playbackError().value_or("");
    EXPECT_NEAR(p->trackLatencyInfo().at(inv).compensation, 0.02, 1e-9);
    auto render = [&](std::int64_t n) {
        std::vector<float> left;
        for (std::int64_t t = 0; t < n; t += 256) {
            const auto& out = manual->render(static_cast<std::uint32_t>(std::min<std::int64_t>(256, n - t)));
            left.insert(left.end(), out[0].begin(), out[0].end());
        }
        return left;
    };
    const auto together = render(start + 48000);
    // The effect's first 960 frames are its empty delay line; from there both play frame 3.0 s - 20 ms on.
    EXPECT_EQ(peakOf(together, 0, static_cast<std::size_t>(start)), 0.0);
    EXPECT_EQ(peakOf(together, static_cast<std::size_t>(start) + 960), 0.0)
        << "the delayed track and its inverse line up exactly";
    EXPECT_FLOAT_EQ(together[static_cast<std::size_t>(start)], -noise(3 * 48000 - 960))
        << "the undelayed track starts at once, 20 ms early, where the delayed one will be";

    p->toggleTrackMute(inv); // the dry track alone: the silence above was not an empty run
    const auto alone = render(48000);
    EXPECT_GT(peakOf(alone, 1024), 0.3);
    p->stopPlayback();
}

const std::vector<std::filesystem::path> kNoBank{"/nonexistent/none.sf2"};

// Both engines of one song on one manual device, rendered by the test.
struct TwoEngines {
    ManualAudioDevice* manual = new ManualAudioDevice(0);
    AudioOutput output{std::unique_ptr<AudioDevice>(manual), {48000, 256, 2, 0}};
    AudioPlaybackService audio{output, testEffects()};
    MIDIPlaybackService midi{output, testEffects(), kNoBank}; // the built-in voice
    std::vector<float> left, right;                            // everything rendered, from device frame 0

    void render(std::int64_t frames) {
        for (std::int64_t t = 0; t < frames; t += 256) {
            const auto& out = manual->render(static_cast<std::uint32_t>(std::min<std::int64_t>(256, frames - t)));
            left.insert(left.end(), out[0].begin(), out[0].end());
            right.insert(right.end(), out[1].begin(), out[1].end());
        }
    }
};

std::vector<DAWEvent> keysTrack(const Uuid& songID, double noteBeat, double noteBeats) {
    return {DAWEvent::midiTrackAdded{ids::midiTrack, songID, "Keys", 0, 1.0, 0, 0, Date{1.0}, TrackColor::teal},
            DAWEvent::takeAdded{ids::midiTake, ids::midiTrack, "Take 1", 0.0},
            DAWEvent::midiClipAdded{ids::midiClip, ids::midiTake, 0.0, 16.0},
            DAWEvent::midiNoteAdded{ids::note, ids::midiClip, 69, 100, noteBeat, noteBeats, 0}};
}

double rmsOf(const std::vector<float>& x, std::size_t from, std::size_t count) {
    double sum = 0;
    for (std::size_t i = from; i < from + count; ++i) sum += double(x[i]) * x[i];
    return std::sqrt(sum / static_cast<double>(count));
}

// Faults caught: MIDI summed beside the master chain (a master effect leaves it unchanged), or
// turned down by the master fader twice (on its own bus and on the song's).
TEST(SoundEngine, MIDIPassesTheMasterChainAndTheMasterFaderOnce) {
    SongFolder folder;
    TwoEngines e;
    SoundDoubles d;
    auto services = d.services();
    services.playback = &e.audio;
    services.midiPlayback = &e.midi;
    auto p = SongProject::initNewSong("Keys", kUser, 120.0, services);
    p->setOverrideStorageFolder(folder.dir.path());
    p->setIsLoaded(true);
    seed(*p, keysTrack(p->id(), 0.0, 8.0));
    auto level = [&] {
        const std::size_t start = e.left.size();
        p->startPlayback();
        EXPECT_TRUE(p->isPlaying()) << p->playbackError().value_or("");
        e.render(24000);
        p->stopPlayback();
        e.render(24000); // the release dies away before the next run
        return rmsOf(e.left, start + 4800, 9600);
    };
    const double dry = level();
    ASSERT_GT(dry, 0.01);
    EXPECT_TRUE(e.midi.isHosted());
    p->addMasterPlugin(0, 2, 50, "Half"); // a master gain of 0.5
    EXPECT_NEAR(level() / dry, 0.5, 0.01);
    p->setMasterVolume(0.5);
    EXPECT_NEAR(level() / dry, 0.25, 0.01);
}

// Hands everything to the real engine, and lets the device run a block inside `play`, as a real
// device thread may between the two engines' starts.
class BlockInsidePlay final : public MIDIPlaybackServiceProtocol {
public:
    BlockInsidePlay(TwoEngines& e)
        : e_(e) {}
    bool setTrackNodeVolume(const Uuid& id, float v) override { return e_.midi.setTrackNodeVolume(id, v); }
    bool setTrackNodePan(const Uuid& id, float v) override { return e_.midi.setTrackNodePan(id, v); }
    void setProgram(const Uuid& id, std::uint8_t program) override { e_.midi.setProgram(id, program); }
    void loadTracks(const std::unordered_map<Uuid, MIDITrackPlaybackConfig>& t) override { e_.midi.loadTracks(t); }
    void loadTracksWithPlugins(const std::unordered_map<Uuid, MIDITrackPlaybackConfig>& t) override {
        e_.midi.loadTracksWithPlugins(t);
    }
    void play(const std::unordered_map<Uuid, MIDITrackPlaybackConfig>& t, double position) override {
        playAt(t, position, std::nullopt);
    }
    void playAt(const std::unordered_map<Uuid, MIDITrackPlaybackConfig>& t, double position,
                std::optional<std::int64_t> startFrame) override {
        e_.midi.playAt(t, position, startFrame);
        e_.render(256);
    }
    void stop() override { e_.midi.stop(); }
    bool isPlaying() const override { return e_.midi.isPlaying(); }
    std::unordered_map<Uuid, double> trackLatencies() const override { return e_.midi.trackLatencies(); }
    void setCompensationOffsets(std::unordered_map<Uuid, double> o) override { e_.midi.setCompensationOffsets(o); }
    void setReports(Reports r) override { e_.midi.setReports(std::move(r)); }
    void setMasterVolume(float v) override { e_.midi.setMasterVolume(v); }
    void setHostBus(AudioPlaybackServiceProtocol* host) override { e_.midi.setHostBus(host); }

private:
    TwoEngines& e_;
};

// Fault caught: each engine reading the device clock for itself, so that a block rendered between
// the two starts puts MIDI and audio one block apart.
TEST(SoundEngine, AudioAndMIDIStartOnTheSameDeviceFrame) {
    SongFolder folder;
    TwoEngines e;
    BlockInsidePlay midi(e);
    SoundDoubles d;
    auto services = d.services();
    services.playback = &e.audio;
    services.midiPlayback = &midi;
    auto p = SongProject::initNewSong("Both", kUser, 120.0, services);
    p->setOverrideStorageFolder(folder.dir.path());
    p->setIsLoaded(true);
    writeSignal(folder.file("dc.wav"), 48000, 48000, [](std::int64_t) { return 0.5f; });
    auto events = keysTrack(p->id(), 0.0, 2.0);
    events.push_back(DAWEvent::trackAdded{ids::audioTrack, p->id(), "DC", 1, 1.0, Date{1.0}, TrackColor::cyan});
    events.push_back(DAWEvent::takeAdded{ids::audioTake, ids::audioTrack, "Take 1", 0.0});
    events.push_back(DAWEvent::clipAdded{ids::clip, ids::audioTake, 0.0, 1.0});
    events.push_back(DAWEvent::fragmentAdded{ids::fragment, ids::clip, "dc.wav", 0.0, 1.0});
    // Audio on the left only, MIDI on the right only: each onset reads off its own side.
    events.push_back(DAWEvent::trackPanChanged{ids::audioTrack, -1.0});
    events.push_back(DAWEvent::trackPanChanged{ids::midiTrack, 1.0});
    seed(*p, std::move(events));
    e.render(1024);
    p->startPlayback();
    ASSERT_TRUE(p->isPlaying()) << p->playbackError().value_or("");
    e.render(4800);
    auto onset = [](const std::vector<float>& x) {
        const auto it = std::find_if(x.begin(), x.end(), [](float v) { return std::abs(v) > 1e-6f; });
        return static_cast<std::int64_t>(it - x.begin());
    };
    const auto audio = onset(e.left), midiOnset = onset(e.right);
    ASSERT_LT(audio, static_cast<std::int64_t>(e.left.size()));
    ASSERT_LT(midiOnset, static_cast<std::int64_t>(e.right.size()));
    EXPECT_NEAR(static_cast<double>(midiOnset), static_cast<double>(audio), 16.0) << "a block apart is 256";
    p->stopPlayback();
}

} // namespace
} // namespace qv::test
