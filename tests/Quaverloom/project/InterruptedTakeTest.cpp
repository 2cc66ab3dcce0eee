// A take cut off by a crash: the capture and its note left in the song's audio folder become, at the
// song's next open, the take the stop would have made; what cannot become one keeps its samples.

#include "../audio/AudioTestSupport.h"
#include "../audio/CaptureFixtures.h"
#include "RealRecorder.h"
#include "RecordingDoubles.h"
#include "audio/InterruptedCapture.h"
#include "model/NumberText.h"
#include "storage/SongMetadataFile.h"

#include <gtest/gtest.h>

#include <QThread>

#include <sys/file.h>
#include <fcntl.h>
#include <unistd.h>

namespace qv::test {
namespace {

namespace fs = std::filesystem;

// The song as it was stored when `history` was saved, opened again on `folder`.
std::unique_ptr<SongProject> reopen(const SongProject& song, const CommitDAG& history, SongProjectServices services,
                                    const fs::path& folder) {
    auto p = SongProject::initLoadedSong(song.id(), song.user(), std::nullopt, song.createdAt(), history.commits(),
                                         history.branches(), history.snapshots(), history.currentBranchName(),
                                         history.tags(), services);
    p->setOverrideStorageFolder(folder);
    return p;
}

std::vector<std::string> namesIn(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<ProjectState::Fragment> fragmentsOf(const SongProject& p, const Uuid& clipID) {
    std::vector<ProjectState::Fragment> out;
    for (const auto& [id, fragment] : p.currentState().fragments)
        if (fragment.clipID == clipID) out.push_back(fragment);
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.offsetInClip < b.offsetInClip; });
    return out;
}

// The messages of the commits made since the song held `commitsBefore`, oldest first: they are
// the head's last ones.
std::vector<std::string> messagesSince(const SongProject& p, std::size_t commitsBefore) {
    std::vector<std::string> out;
    auto at = p.dag().getCommit(p.dag().currentBranch()->headCommitID);
    for (std::size_t n = commitCount(p); n > commitsBefore && at; --n) {
        out.insert(out.begin(), at->message);
        at = at->parentIDs.empty() ? std::nullopt : p.dag().getCommit(at->parentIDs.front());
    }
    return out;
}

// Each fragment of the clip holds the channel's samples from `firstFrame` on, in order, and together
// they hold `frames` of them.
void expectHolds(const SongProject& p, const fs::path& audio, const Uuid& clipID, int channel, std::int64_t firstFrame,
                 std::int64_t frames) {
    std::int64_t frame = firstFrame;
    for (const auto& fragment : fragmentsOf(p, clipID)) {
        EXPECT_DOUBLE_EQ(fragment.offsetInClip, static_cast<double>(frame - firstFrame) / 48000);
        const auto samples = monoSamples(audio / fragment.audioFileURL);
        EXPECT_LE(samples.size(), 480000u) << "fragments are at most ten seconds";
        EXPECT_DOUBLE_EQ(fragment.duration, static_cast<double>(samples.size()) / 48000);
        for (std::size_t k = 0; k < samples.size(); ++k, ++frame)
            ASSERT_EQ(samples[k], captureSample(frame, channel)) << fragment.audioFileURL << " sample " << k;
    }
    EXPECT_EQ(frame - firstFrame, frames);
}

RecordingInput newTake(const Uuid& trackID, std::int64_t channel, const std::string& name = "Take 2", double start = 1.5) {
    return {Uuid::random(), channel, Uuid::random(), trackID, name, start};
}

// Writes a capture as a crash leaves it, with the note naming `inputs`; returns its file.
fs::path leaveCapture(const fs::path& songFolder, int channels, std::int64_t frames, const std::vector<RecordingInput>& inputs,
                      HeaderSizes sizes = HeaderSizes::unfinished, int extraBytes = 0) {
    fs::create_directories(songFolder / "audio");
    const auto file = songFolder / "audio" / ("temp_" + Uuid::random().toString() + ".wav");
    writeCapture(file, channels, frames, sizes, extraBytes);
    CaptureNote note;
    note.sampleRate = 48000;
    note.channels = channels;
    note.inputs = inputs;
    writeCaptureNote(file, note);
    return file;
}

// Faults caught: the take lost because its start commit never reached the disk (only the capture
// and its note did); two armed tracks' channels swapped or read from the wrong place; the head
// the stop would leave out (the performer's alignment) kept, or the pieces cut otherwise than at
// ten seconds; the capture removed before the take was saved, so a second crash loses it.
TEST(InterruptedTake, ACaptureCutOffByACrashBecomesTheTakeItsStopWouldHaveMade) {
    for (const bool startSaved : {false, true}) {
        SCOPED_TRACE(startSaved ? "the start commit was saved" : "only the song before the take was saved");
        WithRealRecorder d(2);
        TempDir recorded, crashed;
        auto p = loadedSong(d);
        p->setOverrideStorageFolder(recorded.path());
        d.channels = {{ids::audioTrack, 1}, {ids::emptyTrack, 0}};
        p->armTrack(ids::audioTrack);
        p->armTrack(ids::emptyTrack);
        p->setPlaybackPosition(1.25);
        const CommitDAG before = p->dag();
        p->startRecording();
        ASSERT_TRUE(p->isRecording()) << p->recordingError().value_or("");
        const auto clips = p->currentRecordingClipIDs();
        const auto takes = p->currentRecordingTakeIDs();
        ASSERT_EQ(clips.size(), 2u);
        const CommitDAG started = p->dag();

        std::int64_t fed = 0;
        const auto feed = [&](std::int64_t frames) {
            for (std::int64_t done = 0; done < frames;) {
                const auto n = static_cast<std::uint32_t>(std::min<std::int64_t>(4800, frames - done));
                std::vector<std::vector<float>> input(2, std::vector<float>(n));
                for (std::uint32_t i = 0; i < n; ++i)
                    for (int c = 0; c < 2; ++c) input[c][i] = captureSample(fed + i, c);
                d.input->render(n, &input);
                fed += n;
                done += n;
                while (d.real.captureBacklogFrames() > 48000) QThread::msleep(1);
            }
        };
        feed(4800);
        // Heard from a quarter second in: the take leaves out the first 12,000 frames.
        d.real.alignCaptureTo(0.25);
        feed(21 * 48000);
        while (d.real.captureBacklogFrames() > 0) QThread::msleep(1);
        // What a kill leaves: the capture as far as it was written, its header unfinished.
        fs::create_directories(crashed.path() / "audio");
        for (const auto& name : namesIn(recorded.path() / "audio"))
            if (name.starts_with("temp_")) fs::copy_file(recorded.path() / "audio" / name, crashed.path() / "audio" / name);
        feed(4800);
        p->stopRecording();
        ASSERT_FALSE(p->recordingError()) << *p->recordingError();

        const auto captures = namesIn(crashed.path() / "audio");
        ASSERT_EQ(captures.size(), 2u);
        const auto capture = crashed.path() / "audio" / captures[1];
        const auto dataStart = static_cast<std::int64_t>(dataSizeField(fileBytes(capture)) + 4);
        const std::int64_t frames = (static_cast<std::int64_t>(fs::file_size(capture)) - dataStart) / 8 - 12000;
        ASSERT_GT(frames, 20 * 48000) << "the copy holds the take's first twenty seconds";

        RecordingDoubles again;
        auto q = reopen(*p, startSaved ? started : before, again.services(), crashed.path());
        const std::size_t commitsBefore = q->dag().commits().size();
        int saves = 0;
        bool savedWithCapture = false;
        EXPECT_EQ(q->recoverInterruptedTakes([&] {
            ++saves;
            savedWithCapture = fs::exists(capture) && fs::exists(captureNotePath(capture));
        }),
                  2);
        EXPECT_EQ(saves, 1);
        EXPECT_TRUE(savedWithCapture) << "the capture went before the take was saved";
        const std::string seconds = fixedText(static_cast<double>(frames) / 48000, 1);
        EXPECT_EQ(q->recordingError(), "Recovered 2 takes cut off when Quaverloom last ended (" + seconds + "s).");
        std::vector<std::string> messages{"Finish recording to 2 tracks (" + seconds + "s)", "Select Take 2", "Select Take 1"};
        if (!startSaved) messages.insert(messages.begin(), "Start recording to 2 tracks");
        EXPECT_EQ(messagesSince(*q, commitsBefore), messages);

        for (std::size_t i = 0; i < 2; ++i) {
            const int channel = i == 0 ? 1 : 0; // the track order: Vocals, then Empty
            SCOPED_TRACE("channel " + std::to_string(channel));
            const auto& clip = q->currentState().clips.at(clips[i]);
            EXPECT_EQ(clip.takeID, takes[i]);
            EXPECT_DOUBLE_EQ(clip.startTime, 1.25);
            EXPECT_DOUBLE_EQ(clip.duration, static_cast<double>(frames) / 48000);
            const auto& take = q->currentState().takes.at(takes[i]);
            EXPECT_EQ(take.name, p->currentState().takes.at(takes[i]).name);
            EXPECT_EQ(q->currentState().selectedTakes.at(take.trackID), takes[i]);
            EXPECT_EQ(fragmentsOf(*q, clips[i]).size(), 3u);
            expectHolds(*q, crashed.path() / "audio", clips[i], channel, 12000, frames);
            // The stop cut the same frames into the same files.
            for (const auto& fragment : fragmentsOf(*q, clips[i])) {
                const auto recovered = monoSamples(crashed.path() / "audio" / fragment.audioFileURL);
                auto stopped = monoSamples(recorded.path() / "audio" / fragment.audioFileURL);
                ASSERT_GE(stopped.size(), recovered.size());
                stopped.resize(recovered.size());
                EXPECT_EQ(stopped, recovered) << fragment.audioFileURL;
            }
        }
        for (const auto& name : namesIn(crashed.path() / "audio")) EXPECT_FALSE(name.starts_with("temp_")) << name;
        EXPECT_EQ(q->recoverInterruptedTakes([&] { ++saves; }), 0);
        EXPECT_EQ(saves, 1);
    }
}

// Faults: a frame count read from the header (0 after a crash, garbage after damage) loses the
// take or reads past the samples; a partial last frame becomes a frame; a take of a few frames is
// dropped.
TEST(InterruptedTake, EveryWholeFrameOnDiskBecomesTheTakeWhateverTheHeaderSays) {
    struct Case {
        const char* name;
        std::int64_t frames;
        HeaderSizes sizes;
        int extraBytes;
    };
    for (const Case& c : {Case{"a few frames", 3, HeaderSizes::unfinished, 0},
                          Case{"a size past the end and a partial frame", 1000, HeaderSizes::pastTheEnd, 5},
                          Case{"a size short of the samples", 1000, HeaderSizes::short_, 0}}) {
        SCOPED_TRACE(c.name);
        RecordingDoubles d;
        TempDir folder;
        auto p = loadedSong(d);
        p->setOverrideStorageFolder(folder.path());
        const auto voice = newTake(ids::audioTrack, 1), other = newTake(ids::emptyTrack, 0, "Take 1");
        const auto capture = leaveCapture(folder.path(), 2, c.frames, {voice, other}, c.sizes, c.extraBytes);
        const std::size_t commitsBefore = commitCount(*p);
        int saves = 0;
        EXPECT_EQ(p->recoverInterruptedTakes([&] { ++saves; }), 2);
        EXPECT_EQ(saves, 1);
        const std::string seconds = fixedText(static_cast<double>(c.frames) / 48000, 1);
        EXPECT_EQ(messagesSince(*p, commitsBefore),
                  (std::vector<std::string>{"Start recording to 2 tracks", "Finish recording to 2 tracks (" + seconds + "s)",
                                            "Select Take 2", "Select Take 1"}));
        for (const auto& [input, channel] : {std::pair{voice, 1}, std::pair{other, 0}}) {
            const auto& take = p->currentState().takes.at(input.takeID);
            EXPECT_EQ(take.trackID, input.trackID);
            EXPECT_EQ(take.name, input.takeName);
            EXPECT_DOUBLE_EQ(p->currentState().clips.at(input.clipID).startTime, 1.5);
            expectHolds(*p, folder.path() / "audio", input.clipID, channel, 0, c.frames);
        }
        EXPECT_FALSE(fs::exists(capture));
        EXPECT_FALSE(fs::exists(captureNotePath(capture)));
    }
}

// Faults: an open that throws or commits on a capture it cannot place; a file holding samples
// removed without being made into anything; a file holding none left for ever; a capture taken
// again into a take that already holds it.
TEST(InterruptedTake, ACaptureThatCannotBecomeATakeKeepsItsSamplesAndOneWithoutAnyGoes) {
    const Uuid goneTake = uuid(40), goneClip = uuid(41);
    struct Case {
        const char* name;
        std::function<fs::path(const fs::path& folder)> leave;
        bool captureStays;
        std::vector<std::string> filesAfter; // beside the capture, when it stays, and its note
        std::optional<std::string> message;
    };
    const std::vector<Case> cases{
        {"no samples",
         [](const fs::path& f) { return leaveCapture(f, 1, 0, {newTake(ids::audioTrack, 0)}); }, false, {}, std::nullopt},
        {"an empty file",
         [](const fs::path& f) {
             const auto file = leaveCapture(f, 1, 10, {newTake(ids::audioTrack, 0)});
             putBytes(file, {});
             return file;
         },
         false, {}, std::nullopt},
        {"no note",
         [](const fs::path& f) {
             const auto file = leaveCapture(f, 1, 10, {newTake(ids::audioTrack, 0)});
             fs::remove(captureNotePath(file));
             return file;
         },
         true, {}, std::nullopt},
        {"a note that cannot be read",
         [](const fs::path& f) {
             const auto file = leaveCapture(f, 1, 10, {newTake(ids::audioTrack, 0)});
             putBytes(captureNotePath(file), {'{', '"'});
             return file;
         },
         true, {}, std::nullopt},
        {"a note of another format",
         [](const fs::path& f) {
             const auto file = leaveCapture(f, 1, 10, {newTake(ids::audioTrack, 0)});
             CaptureNote note = decodeCaptureNote(readWholeFile(captureNotePath(file)));
             note.sampleRate = 44100;
             writeCaptureNote(file, note);
             return file;
         },
         true, {}, std::nullopt},
        {"a take deleted since",
         [&](const fs::path& f) {
             return leaveCapture(f, 1, 10, {{goneClip, 0, goneTake, ids::audioTrack, "Take 2", 0.0}});
         },
         false, {goneClip.toString() + "_0.wav"},
         "A take cut off when Quaverloom last ended is no longer in the song; its recorded files were kept."},
        {"a deleted track",
         [&](const fs::path& f) { return leaveCapture(f, 1, 10, {{goneClip, 0, Uuid::random(), ids::deletedTrack, "Take 1", 0.0}}); },
         false, {goneClip.toString() + "_0.wav"},
         "A take cut off when Quaverloom last ended is no longer in the song; its recorded files were kept."},
        {"a take its stop already made",
         [](const fs::path& f) {
             return leaveCapture(f, 1, 4800, {{ids::clip, 0, ids::audioTake, ids::audioTrack, "Take 1", 2.0}});
         },
         false, {}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingDoubles d;
        TempDir folder;
        auto p = loadedSong(d);
        p->setOverrideStorageFolder(folder.path());
        seed(*p, {DAWEvent::takeAdded{goneTake, ids::audioTrack, "Take 2", 0.0}, DAWEvent::clipAdded{goneClip, goneTake, 0.0, 0.0},
                  DAWEvent::takeDeleted{goneTake}});
        const auto capture = c.leave(folder.path());
        const auto bytes = fileBytes(capture);
        const std::size_t commitsBefore = commitCount(*p);
        int saves = 0;
        LogCapture log;
        EXPECT_EQ(p->recoverInterruptedTakes([&] { ++saves; }), 0);
        const std::string printed = log.text();
        EXPECT_EQ(commitCount(*p), commitsBefore);
        EXPECT_EQ(saves, 0);
        EXPECT_EQ(p->recordingError(), c.message);
        EXPECT_FALSE(printed.empty()) << "nothing was logged";
        auto expected = c.filesAfter;
        if (c.captureStays) {
            expected.push_back(capture.filename().string());
            if (fs::exists(captureNotePath(capture))) expected.push_back(captureNotePath(capture).filename().string());
            EXPECT_EQ(fileBytes(capture), bytes) << "the capture was changed";
        }
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(namesIn(folder.path() / "audio"), expected);
        for (const auto& name : c.filesAfter) EXPECT_EQ(monoSamples(folder.path() / "audio" / name).size(), 10u);
    }

    // A song that cannot be edited keeps the capture for a later open.
    RecordingDoubles d;
    TempDir folder;
    auto p = loadedSong(d);
    p->setOverrideStorageFolder(folder.path());
    p->setHasReadOnlyAccess(true);
    const auto capture = leaveCapture(folder.path(), 1, 10, {newTake(ids::audioTrack, 0)});
    EXPECT_EQ(p->recoverInterruptedTakes([] {}), 0);
    EXPECT_TRUE(fs::exists(capture));
    EXPECT_TRUE(fs::exists(captureNotePath(capture)));
}

// Faults: the capture removed though the save of its take failed, so the take exists nowhere but in
// memory; the next open then failing on the files the first attempt had cut (created exclusively),
// or adding the take twice.
TEST(InterruptedTake, AFailedSaveKeepsTheCaptureAndTheNextOpenMakesTheTakeAgain) {
    RecordingDoubles d;
    TempDir folder;
    auto p = loadedSong(d);
    p->setOverrideStorageFolder(folder.path());
    const CommitDAG stored = p->dag();
    const auto voice = newTake(ids::audioTrack, 0);
    const auto capture = leaveCapture(folder.path(), 1, 500000, {voice});
    EXPECT_EQ(p->recoverInterruptedTakes([] { throw Error("disk I/O error"); }), 1);
    EXPECT_EQ(p->recordingError(), "The take recovered after Quaverloom last ended could not be saved: disk I/O error");
    EXPECT_TRUE(fs::exists(capture));
    EXPECT_TRUE(fs::exists(captureNotePath(capture)));

    auto q = reopen(*p, stored, d.services(), folder.path());
    const std::size_t commitsBefore = commitCount(*q);
    int saves = 0;
    EXPECT_EQ(q->recoverInterruptedTakes([&] { ++saves; }), 1);
    EXPECT_EQ(saves, 1);
    EXPECT_EQ(messagesSince(*q, commitsBefore),
              (std::vector<std::string>{"Start recording", "Finish recording (10.4s)", "Select Take 2"}));
    EXPECT_EQ(q->recordingError(), "Recovered the take cut off when Quaverloom last ended (10.4s).");
    expectHolds(*q, folder.path() / "audio", voice.clipID, 0, 0, 500000);
    EXPECT_EQ(namesIn(folder.path() / "audio"),
              (std::vector<std::string>{voice.clipID.toString() + "_0.wav", voice.clipID.toString() + "_1.wav"}));
}

// Faults: a second open of a song being recorded (a reload of the library) taking the live capture
// for one cut off, cutting it and removing it under the recorder; the recording song itself doing so.
TEST(InterruptedTake, TheCaptureOfASongBeingRecordedIsLeftAlone) {
    WithRealRecorder d(2);
    TempDir folder;
    auto p = loadedSong(d);
    p->setOverrideStorageFolder(folder.path());
    p->armTrack(ids::audioTrack);
    p->startRecording();
    ASSERT_TRUE(p->isRecording());
    const std::vector<std::vector<float>> voice(2, std::vector<float>(4800, 0.25f));
    d.input->render(4800, &voice);
    const Uuid clip = p->currentRecordingClipIDs().at(0);
    const auto live = namesIn(folder.path() / "audio");
    ASSERT_EQ(live.size(), 2u);

    RecordingDoubles other;
    auto q = reopen(*p, p->dag(), other.services(), folder.path());
    int saves = 0;
    EXPECT_EQ(q->recoverInterruptedTakes([&] { ++saves; }), 0);
    EXPECT_EQ(p->recoverInterruptedTakes([&] { ++saves; }), 0);
    EXPECT_EQ(saves, 0);
    EXPECT_EQ(namesIn(folder.path() / "audio"), live);

    d.input->render(4800, &voice);
    p->stopRecording();
    ASSERT_EQ(fragmentsOf(*p, clip).size(), 1u);
    EXPECT_EQ(fragmentsOf(*p, clip)[0].duration, 0.2);
    EXPECT_EQ(namesIn(folder.path() / "audio"), std::vector<std::string>{clip.toString() + "_0.wav"});
}

} // namespace
} // namespace qv::test
