// A recording started while the song is paused (Play, Space, Record), through the real engines on
// manual devices: the backing sounds as for a recording started from stop, its first frame whole,
// and the take lines up with it the same; Space after a pause still fades in.

#include "EchoRig.h"
#include "RecordingDoubles.h"
#include "audio/AudioFile.h"

#include <gtest/gtest.h>

#include <optional>

namespace qv::test {
namespace {

const Uuid kBacking = uuid(1), kBackingTake = uuid(2), kBackingClip = uuid(3), kOverdub = uuid(4);
const Uuid kKeys = uuid(6), kKeysTake = uuid(7), kKeysClip = uuid(8), kLead = uuid(9);
constexpr std::size_t kHeardFrames = 3 * kRate / 5; // the MIDI backing's next note falls inside
constexpr int kPlayedBlocks = 131;                  // before the pause: to 0.69 s, between two notes

enum class Start { record, countIn };
enum class Armed { audio, midi };

struct Heard {
    double from = 0;         // the song position the run started at
    std::vector<float> run;  // what sounded from the run's first frame on
    std::vector<float> take; // the audio take's first frames; none for a MIDI take
};

// A song of an audio backing (noise) and a MIDI backing (a note a beat), with an audio track and a
// MIDI track to record on, through a unity master gain; the real recorder captures what is heard.
struct Song {
    SongFolder folder;
    EchoRig rig{240, 96};
    AudioPlaybackService engine{rig.output, testEffects()};
    MIDIPlaybackService midi{rig.output, testEffects(), kNoBank};
    RecordingDoubles d;
    std::unique_ptr<SongProject> p;

    Song() {
        auto services = d.services();
        services.playback = &engine;
        services.midiPlayback = &midi;
        services.recorder = &rig.recorder;
        p = SongProject::initNewSong("Overdub", kUser, 120.0, services);
        p->setOverrideStorageFolder(folder.dir.path());
        p->setIsLoaded(true);
        writeSignal(folder.file("backing.wav"), kRate, 6 * kRate, [](std::int64_t n) { return noise(n); });
        std::vector<DAWEvent> events{
            DAWEvent::trackAdded{kBacking, p->id(), "Backing", 0, 1.0, Date{1.0}, TrackColor::cyan},
            DAWEvent::takeAdded{kBackingTake, kBacking, "Take 1", 0.0},
            DAWEvent::clipAdded{kBackingClip, kBackingTake, 0.0, 6.0},
            DAWEvent::fragmentAdded{uuid(5), kBackingClip, "backing.wav", 0.0, 6.0},
            DAWEvent::midiTrackAdded{kKeys, p->id(), "Keys", 1, 1.0, 0, 0, Date{1.0}, TrackColor::teal},
            DAWEvent::takeAdded{kKeysTake, kKeys, "Take 1", 0.0},
            DAWEvent::midiClipAdded{kKeysClip, kKeysTake, 0.0, 12.0},
            DAWEvent::trackAdded{kOverdub, p->id(), "Overdub", 2, 1.0, Date{1.0}, TrackColor::pink},
            DAWEvent::midiTrackAdded{kLead, p->id(), "Lead", 3, 1.0, 0, 0, Date{1.0}, TrackColor::orange}};
        for (int beat = 0; beat < 12; ++beat)
            events.emplace_back(DAWEvent::midiNoteAdded{
                Uuid::random(), kKeysClip, static_cast<std::uint8_t>(60 + beat), 100, double(beat), 0.4, 0});
        seed(*p, std::move(events));
        p->addMasterPlugin(1, 2, 100, "Unity");
        rig.run(4);
    }
    // Play from 0:00 and pause; the playhead where the sound stopped.
    double playAndPause() {
        p->startPlayback();
        EXPECT_TRUE(engine.isPlaying()) << p->playbackError().value_or("");
        rig.run(kPlayedBlocks);
        p->togglePlayback();
        EXPECT_TRUE(engine.isPaused());
        rig.run(kRate / 10 / kBlock); // the pause's fade-out, and silence
        return p->playbackPosition();
    }
    // What the audio engine's run sounds from its first frame, once rendered on that far.
    std::vector<float> heardFromRunStart() {
        const auto start = engine.runStartFrame();
        EXPECT_TRUE(start);
        if (!start) return {};
        while (rig.output.frameTime() < *start + static_cast<std::int64_t>(kHeardFrames))
            rig.run(1);
        const auto first = rig.heardLeft.begin() + static_cast<std::ptrdiff_t>(*start);
        return {first, first + static_cast<std::ptrdiff_t>(kHeardFrames)};
    }
    // Records on the armed track from the playhead, started as `start` starts it.
    Heard record(Start start, Armed armed) {
        Heard heard{p->playbackPosition(), {}, {}};
        p->armTrack(armed == Armed::audio ? kOverdub : kLead);
        if (start == Start::record) {
            p->startRecording();
        } else {
            p->startCountIn();
            EXPECT_TRUE(p->isCountingIn());
            d.clock.advance(2.0); // four beats at 120 BPM
        }
        EXPECT_TRUE(p->isRecording()) << p->recordingError().value_or("");
        rig.run(37); // the backing is still loading: the recorder already captures
        d.clock.advance(0);
        EXPECT_TRUE(engine.isPlaying() && midi.isPlaying()) << "both backings play";
        heard.run = heardFromRunStart();
        p->stopRecording();
        EXPECT_FALSE(p->recordingError()) << *p->recordingError();
        if (armed == Armed::midi) return heard;
        const auto clips = p->clipsForTrack(kOverdub);
        EXPECT_EQ(clips.size(), 1u);
        if (clips.empty()) return heard;
        EXPECT_EQ(clips[0].startTime, heard.from);
        const std::string file = firstFileOf(*p, clips[0].id);
        EXPECT_FALSE(file.empty()) << "the take has its file";
        if (file.empty()) return heard;
        heard.take.resize(kRate / 2);
        AudioFile::open(folder.file(file)).read(0, heard.take);
        return heard;
    }
};

// Where a and b first differ by more than float rounding; none when they agree throughout.
std::optional<std::size_t> firstDifference(const std::vector<float>& a, const std::vector<float>& b) {
    for (std::size_t k = 0; k < std::min(a.size(), b.size()); ++k)
        if (std::abs(a[k] - b[k]) > 1e-6f) return k;
    if (a.size() != b.size()) return std::min(a.size(), b.size());
    return std::nullopt;
}

// Faults caught: a recording started while paused playing its backing with the resume's fade-in
// (its first 240 frames rising from 0.0041 to 0.9959), on either road into a recording and with
// either kind of take; a take from a pause lined up otherwise than one from stop.
TEST(RecordFromPause, TheBackingAndTheTakeAreThoseOfARecordingStartedFromStop) {
    for (const Start start : {Start::record, Start::countIn})
        for (const Armed armed : {Armed::audio, Armed::midi}) {
            SCOPED_TRACE(std::string(start == Start::record ? "recorded at once" : "after a count-in") +
                         (armed == Armed::audio ? ", audio take" : ", MIDI take"));
            Heard paused, stopped;
            {
                Song song;
                song.playAndPause();
                paused = song.record(start, armed);
            }
            ASSERT_GT(paused.from, 0.4);
            {
                Song song;
                song.p->setPlaybackPosition(paused.from);
                stopped = song.record(start, armed);
            }
            ASSERT_EQ(paused.run.size(), kHeardFrames);
            ASSERT_EQ(stopped.run.size(), kHeardFrames);
            ASSERT_GT(std::abs(stopped.run[0]), 1e-3f) << "not silence that agrees with silence";
            const auto differs = firstDifference(paused.run, stopped.run);
            EXPECT_FALSE(differs) << "the backing differs at frame " << *differs << ": "
                                  << paused.run[*differs] << " from a pause, " << stopped.run[*differs]
                                  << " from stop";
            if (armed == Armed::midi) continue;
            ASSERT_EQ(stopped.take.size(), static_cast<std::size_t>(kRate / 2));
            // The take from stop is the backing heard from its clip's start (the performer echoes it).
            EXPECT_LT(
                fit(stopped.take, std::vector<float>(stopped.run.begin(), stopped.run.begin() + kRate / 2))
                    .second,
                1e-5);
            const auto takeDiffers = firstDifference(paused.take, stopped.take);
            EXPECT_FALSE(takeDiffers)
                << "the take differs at frame " << *takeDiffers << ": " << paused.take[*takeDiffers]
                << " from a pause, " << stopped.take[*takeDiffers] << " from stop";
        }
}

// Faults caught: a recording's unfaded start leaking into a resume, on its own or after an edit
// whose preparation ended the pause: Space cuts back in at full level, a click.
TEST(RecordFromPause, SpaceAfterAPauseStillFadesIn) {
    for (const bool edited : {false, true}) {
        SCOPED_TRACE(edited ? "an edit since the pause" : "no edit");
        Song song;
        const double at = song.playAndPause();
        if (edited) {
            // The master gain stays 1: the engine is prepared again, and sounds the same.
            const auto master =
                std::find_if(song.p->currentState().plugins.begin(), song.p->currentState().plugins.end(),
                             [](const auto& kv) { return kv.second.isMaster(); });
            ASSERT_NE(master, song.p->currentState().plugins.end());
            song.p->saveMasterPluginPreset(master->first, {1, 2, 3});
        }
        const std::string log = captureStdout([&] { song.p->togglePlayback(); });
        EXPECT_EQ(log.find("loadTracks complete") != std::string::npos, edited)
            << "Space loads the song again";
        ASSERT_TRUE(song.p->isPlaying()) << song.p->playbackError().value_or("");
        const auto resumed = song.heardFromRunStart();
        song.p->stopPlayback();

        Song fresh; // the same song played from that position after a stop: unfaded
        fresh.p->setPlaybackPosition(at);
        fresh.p->startPlayback();
        ASSERT_TRUE(fresh.p->isPlaying()) << fresh.p->playbackError().value_or("");
        const auto whole = fresh.heardFromRunStart();
        ASSERT_EQ(resumed.size(), whole.size());
        ASSERT_GT(std::abs(whole[0]), 1e-3f);
        const std::uint32_t fade = song.engine.graph()->fadeFrames();
        for (std::size_t k = 0; k < whole.size(); ++k)
            ASSERT_NEAR(resumed[k],
                        whole[k] * (k < fade ? fadeInGain(static_cast<std::int64_t>(k), fade) : 1.0f), 1e-6)
                << "frame " << k << " of the resume";
    }
}

} // namespace
} // namespace qv::test
