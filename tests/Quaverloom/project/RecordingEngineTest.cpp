// A recording through the real engines, offline: the backing plays through a latency-reporting
// plug-in on one manual device, the performer's echo of it is captured on another, and the take
// must line up with the backing in the files on disk and when the song plays again.

#include "EchoRig.h"
#include "RecordingDoubles.h"
#include "audio/AudioFile.h"
#include "midi/FakeMidiBackend.h"
#include "midi/MIDIInputService.h"
#include "midi/MIDIPlaybackService.h"

#include <gtest/gtest.h>

#include <QThread>

#include <functional>

namespace qv::test {
namespace {

// Fault: a take starts where the recorder started rather than where the performer heard the
// recording's start, so every overdub lands late by the loading time and the device latencies.
TEST(RecordingEngine, ACapturedTakeReplaysAlignedWithTheBacking) {
    SongFolder folder;
    EchoRig rig(240, 96);
    auto& output = rig.output;
    auto& recorder = rig.recorder;
    auto& heardLeft = rig.heardLeft;
    const auto run = [&](int blocks) { rig.run(blocks); };
    AudioPlaybackService engine(output, testEffects());
    RecordingDoubles d;
    auto services = d.services();
    services.playback = &engine;
    services.recorder = &recorder;
    auto p = SongProject::initNewSong("Overdub", kUser, 120.0, services);
    p->setOverrideStorageFolder(folder.dir.path());
    p->setIsLoaded(true);

    const Uuid backing = uuid(1), take = uuid(2), clip = uuid(3), overdub = uuid(4);
    writeSignal(folder.file("backing.wav"), kRate, 6 * kRate, [](std::int64_t n) { return noise(n); });
    seed(*p, {DAWEvent::trackAdded{backing, p->id(), "Backing", 0, 1.0, Date{1.0}, TrackColor::cyan},
              DAWEvent::takeAdded{take, backing, "Take 1", 0.0}, DAWEvent::clipAdded{clip, take, 0.0, 6.0},
              DAWEvent::fragmentAdded{uuid(5), clip, "backing.wav", 0.0, 6.0},
              DAWEvent::trackAdded{overdub, p->id(), "Overdub", 1, 1.0, Date{1.0}, TrackColor::pink}});
    p->addPlugin(backing, 0, 1, 960, "Delay 20 ms");

    run(4);
    p->armTrack(overdub);
    p->setPlaybackPosition(1.0);
    p->startRecording();
    ASSERT_TRUE(p->isRecording()) << p->recordingError().value_or("");
    run(37); // the monitoring is still loading: the recorder already captures
    d.clock.advance(0);
    ASSERT_TRUE(engine.isPlaying());
    run(3 * kRate / kBlock);
    p->stopRecording();
    ASSERT_FALSE(p->recordingError()) << *p->recordingError();

    // On disk: the take's first file starts with the backing's frame at 1.0 s.
    const auto clips = p->clipsForTrack(overdub);
    ASSERT_EQ(clips.size(), 1u);
    EXPECT_EQ(clips[0].startTime, 1.0);
    const std::string first = firstFileOf(*p, clips[0].id);
    ASSERT_FALSE(first.empty());
    AudioFile file = AudioFile::open(folder.file(first));
    std::vector<float> recorded(static_cast<std::size_t>(kRate));
    file.read(0, recorded);
    std::vector<float> expected(recorded.size());
    for (std::size_t k = 0; k < expected.size(); ++k) expected[k] = noise(kRate + static_cast<std::int64_t>(k));
    const auto [gain, residue] = fit(recorded, expected);
    EXPECT_GT(gain, 0.3);
    EXPECT_LT(residue, 1e-5) << "the take is the backing from 1.0 s, sample for sample";

    // Played again from 1.0 s, each track alone: the take sounds exactly where the backing does.
    auto renderAlone = [&](const Uuid& track) {
        p->toggleTrackSolo(track);
        p->setPlaybackPosition(1.0);
        const std::int64_t start = output.frameTime() + 480;
        p->startPlayback();
        heardLeft.clear();
        rig.in = nullptr;
        run(2 * kRate / kBlock);
        p->stopPlayback();
        p->toggleTrackSolo(track);
        return std::vector<float>(heardLeft.begin() + static_cast<std::ptrdiff_t>(start - (output.frameTime() - static_cast<std::int64_t>(heardLeft.size()))),
                                  heardLeft.begin() + static_cast<std::ptrdiff_t>(start - (output.frameTime() - static_cast<std::int64_t>(heardLeft.size()))) + kRate);
    };
    const auto backingAlone = renderAlone(backing);
    const auto takeAlone = renderAlone(overdub);
    const auto [replayGain, replayResidue] = fit(takeAlone, backingAlone);
    EXPECT_GT(replayGain, 0.1);
    EXPECT_LT(replayResidue, 1e-5);
}

// Fault caught: the monitoring run starts from the backing's end when the take starts past it, and
// the alignment counts the gap up to the take's position as latency: the take loses its head or all
// of it (a 0 s clip and no file), silently. Wherever a take starts, its first kept frame is the
// one the performer heard at the clip's start, here the run's first frame through the backing's
// 20 ms chain, and nothing after it is lost.
TEST(RecordingEngine, ATakeAnywhereOnTheTimelineKeepsEveryFrameHeardFromItsStart) {
    const std::uint32_t outputLatency = 240, inputLatency = 96;
    const std::int64_t chainDelay = 960;
    // A signal the performer echoes along with what they hear, keyed by the output frame heard:
    // past the backing's end it still names the moment.
    const auto marker = [](std::int64_t frame) { return 0.25f * noise(frame + 7919); };
    for (const double from : {1.0, 6.0, 8.0, 30.0}) {
        SCOPED_TRACE(from);
        SongFolder folder;
        EchoRig rig(outputLatency, inputLatency, marker);
        auto& output = rig.output;
        auto& recorder = rig.recorder;
        auto& heardLeft = rig.heardLeft;
        AudioPlaybackService engine(output, testEffects());
        RecordingDoubles d;
        auto services = d.services();
        services.playback = &engine;
        services.recorder = &recorder;
        auto p = SongProject::initNewSong("Overdub", kUser, 120.0, services);
        p->setOverrideStorageFolder(folder.dir.path());
        p->setIsLoaded(true);
        const Uuid backing = uuid(1), take = uuid(2), clip = uuid(3), overdub = uuid(4);
        writeSignal(folder.file("backing.wav"), kRate, 6 * kRate, [](std::int64_t n) { return noise(n); });
        seed(*p, {DAWEvent::trackAdded{backing, p->id(), "Backing", 0, 1.0, Date{1.0}, TrackColor::cyan},
                  DAWEvent::takeAdded{take, backing, "Take 1", 0.0}, DAWEvent::clipAdded{clip, take, 0.0, 6.0},
                  DAWEvent::fragmentAdded{uuid(5), clip, "backing.wav", 0.0, 6.0},
                  DAWEvent::trackAdded{overdub, p->id(), "Overdub", 1, 1.0, Date{1.0}, TrackColor::pink}});
        p->addPlugin(backing, 0, 1, static_cast<std::uint32_t>(chainDelay), "Delay 20 ms");

        const auto run = [&](int blocks) { rig.run(blocks); };
        run(4);
        ASSERT_EQ(output.frameTime(), static_cast<std::int64_t>(heardLeft.size()));
        p->armTrack(overdub);
        p->setPlaybackPosition(from);
        p->startRecording();
        ASSERT_TRUE(p->isRecording()) << p->recordingError().value_or("");
        run(37); // the monitoring is still loading: the recorder already captures
        d.clock.advance(0);
        const auto runStart = engine.runStartFrame();
        ASSERT_TRUE(runStart.has_value());
        const std::int64_t heardAtStart = *runStart + chainDelay;
        run(3 * kRate / kBlock);
        p->stopRecording();
        ASSERT_FALSE(p->recordingError()) << *p->recordingError();

        const auto clips = p->clipsForTrack(overdub);
        ASSERT_EQ(clips.size(), 1u);
        EXPECT_EQ(clips[0].startTime, from);
        // Everything captured from the heard start on: about three seconds, not a frame fewer than
        // the capture after that moment holds.
        const std::int64_t capturedAfter =
            static_cast<std::int64_t>(heardLeft.size()) - (heardAtStart + outputLatency + inputLatency);
        EXPECT_NEAR(clips[0].duration * kRate, static_cast<double>(capturedAfter), 1.0);
        const std::string first = firstFileOf(*p, clips[0].id);
        ASSERT_FALSE(first.empty()) << "the take has its file";
        AudioFile file = AudioFile::open(folder.file(first));
        std::vector<float> recorded(static_cast<std::size_t>(kRate / 2));
        file.read(0, recorded);
        EXPECT_LT(rig.worstAgainstHeard(recorded, heardAtStart), 1e-6) << "the take starts with the frame heard at its clip's start";
    }
}

// Catches: the monitoring run that plays MIDI tracks only never telling when its start was heard,
// so the take keeps everything from the recorder's start: late by the loading time, the chain and
// the device latencies. Its first kept frame is the one heard at the clip's start, here the run's
// first frame through the MIDI track's 20 ms chain, also when the take starts past the last note.
TEST(RecordingEngine, ATakeOverMIDIOnlyBackingStartsWithTheFrameHeardAtItsStart) {
    const std::uint32_t outputLatency = 240, inputLatency = 96;
    const std::int64_t chainDelay = 960;
    const auto marker = [](std::int64_t frame) { return 0.25f * noise(frame + 7919); };
    for (const double from : {1.0, 30.0}) {
        SCOPED_TRACE(from);
        SongFolder folder;
        EchoRig rig(outputLatency, inputLatency, marker);
        auto& output = rig.output;
        auto& recorder = rig.recorder;
        auto& heardLeft = rig.heardLeft;
        AudioPlaybackService engine(output, testEffects());
        MIDIPlaybackService midi(output, testEffects(), {"/nonexistent/none.sf2"});
        RecordingDoubles d;
        auto services = d.services();
        services.playback = &engine;
        services.midiPlayback = &midi;
        services.recorder = &recorder;
        auto p = SongProject::initNewSong("Over keys", kUser, 120.0, services);
        p->setOverrideStorageFolder(folder.dir.path());
        p->setIsLoaded(true);
        const Uuid keys = uuid(1), take = uuid(2), clip = uuid(3), overdub = uuid(4);
        std::vector<DAWEvent> song{
            DAWEvent::midiTrackAdded{keys, p->id(), "Keys", 0, 1.0, 0, 0, Date{1.0}, TrackColor::teal},
            DAWEvent::takeAdded{take, keys, "Take 1", 0.0}, DAWEvent::midiClipAdded{clip, take, 0.0, 24.0},
            DAWEvent::trackAdded{overdub, p->id(), "Overdub", 1, 1.0, Date{1.0}, TrackColor::pink}};
        for (int beat = 0; beat < 20; ++beat)
            song.emplace_back(DAWEvent::midiNoteAdded{Uuid::random(), clip, static_cast<std::uint8_t>(60 + beat % 12), 100,
                                                      double(beat), 0.8, 0});
        seed(*p, song);
        p->addPlugin(keys, 0, 1, static_cast<std::uint32_t>(chainDelay), "Delay 20 ms");

        const auto run = [&](int blocks) { rig.run(blocks); };
        run(4);
        p->armTrack(overdub);
        p->setPlaybackPosition(from);
        p->startRecording();
        ASSERT_TRUE(p->isRecording()) << p->recordingError().value_or("");
        run(37); // the monitoring is still loading: the recorder already captures
        d.clock.advance(0);
        ASSERT_TRUE(midi.isHosted());
        const auto runStart = midi.runStartFrame();
        ASSERT_TRUE(runStart.has_value());
        ASSERT_FALSE(engine.isPlaying()) << "the MIDI engine plays alone";
        const std::int64_t heardAtStart = *runStart + chainDelay;
        run(3 * kRate / kBlock);
        p->stopRecording();
        ASSERT_FALSE(p->recordingError()) << *p->recordingError();

        const auto clips = p->clipsForTrack(overdub);
        ASSERT_EQ(clips.size(), 1u);
        EXPECT_EQ(clips[0].startTime, from);
        const std::int64_t capturedAfter =
            static_cast<std::int64_t>(heardLeft.size()) - (heardAtStart + outputLatency + inputLatency);
        EXPECT_NEAR(clips[0].duration * kRate, static_cast<double>(capturedAfter), 1.0);
        const std::string first = firstFileOf(*p, clips[0].id);
        ASSERT_FALSE(first.empty()) << "the take has its file";
        AudioFile file = AudioFile::open(folder.file(first));
        std::vector<float> recorded(static_cast<std::size_t>(kRate / 2));
        file.read(0, recorded);
        double backing = 0;
        for (std::size_t k = 0; k < recorded.size(); ++k)
            backing = std::max(backing, static_cast<double>(std::abs(heardLeft[static_cast<std::size_t>(heardAtStart) + k])));
        EXPECT_LT(rig.worstAgainstHeard(recorded, heardAtStart), 1e-6) << "the take starts with the frame heard at its clip's start";
        if (from < 10.0) { EXPECT_GT(backing, 0.05) << "the keys were heard"; }
    }
}

// Fault caught: recorded notes timed from when the input started listening while the backing,
// still loading, sounds later: a note played exactly on a beat the performer heard lands late.
TEST(RecordingEngine, ARecordedNoteLandsOnTheHeardBeatOfTheBacking) {
    const std::uint32_t outputLatency = 240;
    auto outDevice = std::make_unique<ManualAudioDevice>(outputLatency, 0);
    ManualAudioDevice* out = outDevice.get();
    out->setClockOrigin(100.0); // where the fake input's clock starts its recording
    AudioOutput output(std::move(outDevice), {kRate, kBlock, 2, 0});
    output.ensureOpen();
    AudioPlaybackService engine(output, testEffects());
    SongFolder folder;
    RecordingDoubles d;
    auto services = d.services();
    services.playback = &engine;
    auto p = SongProject::initNewSong("Keys over a loop", kUser, 120.0, services);
    p->setOverrideStorageFolder(folder.dir.path());
    p->setIsLoaded(true);
    const Uuid backing = uuid(1), take = uuid(2), clip = uuid(3);
    writeSignal(folder.file("backing.wav"), kRate, 4 * kRate, [](std::int64_t n) { return noise(n); });
    seed(*p, {DAWEvent::trackAdded{backing, p->id(), "Loop", 0, 1.0, Date{1.0}, TrackColor::cyan},
              DAWEvent::takeAdded{take, backing, "Take 1", 0.0}, DAWEvent::clipAdded{clip, take, 0.0, 4.0},
              DAWEvent::fragmentAdded{uuid(5), clip, "backing.wav", 0.0, 4.0},
              DAWEvent::midiTrackAdded{ids::midiTrack, p->id(), "Keys", 1, 1.0, 0, 0, Date{1.0}, TrackColor::teal}});
    p->addPlugin(backing, 0, 1, 960, "Delay 20 ms");
    auto run = [&](int blocks) {
        for (int b = 0; b < blocks; ++b) out->render(kBlock);
    };
    run(4);
    p->armTrack(ids::midiTrack);
    p->setPlaybackPosition(1.0);
    p->startRecording();
    ASSERT_TRUE(p->isRecording()) << p->recordingError().value_or("");
    run(37); // the backing is still loading while the input listens
    d.clock.advance(0);
    ASSERT_TRUE(engine.isPlaying());
    // Beat 4 of the song (2.0 s) as the performer hears it, and a note struck right then.
    const auto beat = engine.heardTimeOfPosition(2.0);
    ASSERT_TRUE(beat.has_value());
    d.midiInput.ons.push_back({60, 100, 0, MIDITimestamp(std::chrono::duration_cast<MIDITimestamp::duration>(
                                               std::chrono::duration<double>(*beat)))});
    run(2 * kRate / kBlock);
    p->stopRecording();

    const auto clips = p->midiClipsForTrack(ids::midiTrack);
    ASSERT_EQ(clips.size(), 1u);
    EXPECT_DOUBLE_EQ(clips[0].startBeat, 2.0);
    const auto notes = p->midiNotesForClip(clips[0].id);
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_NEAR(notes[0].startBeat, 2.0, 1e-6) << "on the clip's second beat, the song's fourth";
}

// Fault caught: a song that records MIDI monitoring through the silent stand-in, so the performer
// hears nothing of what they play, or a note left sounding after its note-off.
TEST(RecordingEngine, NotesPlayedWhileRecordingMIDISoundAtOnceThroughTheSongsEngine) {
    auto outDevice = std::make_unique<ManualAudioDevice>(0);
    ManualAudioDevice* out = outDevice.get();
    AudioOutput output(std::move(outDevice), {kRate, kBlock, 2, 0});
    MIDIPlaybackService engine(output, testEffects(), {"/nonexistent/none.sf2"});
    auto backend = std::make_unique<FakeMidiBackend>();
    FakeMidiBackend* keys = backend.get();
    keys->sourceList = {{midiSourceID(20, 0), {"Keys", "Maker"}}};
    std::unique_ptr<MIDIInputService> input;
    captureStdout([&] { input = std::make_unique<MIDIInputService>(std::move(backend)); });
    QCoreApplication::processEvents();
    ASSERT_EQ(input->availableSources().size(), 1u);
    captureStdout([&] { input->selectSource(input->availableSources()[0]); });
    ASSERT_TRUE(input->isListening());

    RecordingDoubles d;
    auto services = d.services();
    services.midiPlayback = &engine;
    services.midiInput = input.get();
    services.midiMonitor = nullptr; // the song's own choice
    TempDir folder;
    auto p = SongProject::initNewSong("Keys", kUser, 120.0, services);
    p->setOverrideStorageFolder(folder.path());
    p->setIsLoaded(true);
    seed(*p, {DAWEvent::midiTrackAdded{ids::midiTrack, p->id(), "Keys", 0, 1.0, 0, 0, Date{1.0}, TrackColor::teal}});
    p->armTrack(ids::midiTrack);
    p->startRecording();
    ASSERT_TRUE(p->isRecording()) << p->recordingError().value_or("");

    auto play = [&](std::uint32_t word) {
        MidiPacketListBuilder builder;
        const std::uint32_t words[] = {word};
        builder.add(0, words);
        keys->deliver(builder.list(midiSourceID(20, 0), 0));
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    };
    auto level = [&](std::int64_t frames) {
        std::vector<float> left;
        for (std::int64_t t = 0; t < frames; t += kBlock) {
            const auto& block = out->render(kBlock);
            left.insert(left.end(), block[0].begin(), block[0].end());
        }
        return peakOf(left, left.size() / 2);
    };
    EXPECT_EQ(level(kRate / 10), 0.0);
    play(0x20904564); // note-on 69
    EXPECT_GT(level(kRate / 10), 0.05) << "heard while it is held";
    play(0x20804500); // note-off 69
    level(kRate / 2);
    EXPECT_LT(level(kRate / 10), 1e-4) << "silent after its release";
    p->stopRecording();
}

} // namespace
} // namespace qv::test
