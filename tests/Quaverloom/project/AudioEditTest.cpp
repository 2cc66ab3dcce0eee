// Audio import of every readable format and clip splitting, on files the tests synthesise.

#include <gmock/gmock.h>

#include <algorithm>
#include <fstream>

#include "AudioFixtures.h"
#include "OutsideAudioFolder.h"
#include "ProjectTestSupport.h"
#include "audio/AudioFile.h"

namespace qv::test {
namespace {

// Every entry under `folder` (recursively) with its size, to see that nothing changed.
std::vector<std::string> treeOf(const std::filesystem::path& folder) {
    std::vector<std::string> out;
    // A missing folder gives a marker entry, so it compares unequal to a folder that exists but is
    // empty.
    if (!std::filesystem::exists(folder)) return {"(no folder)"};
    // Directories end in "/" and files carry their byte size, so a file that was added, removed or
    // rewritten to another length shows up.
    for (const auto& e : std::filesystem::recursive_directory_iterator(folder))
        out.push_back(std::filesystem::relative(e.path(), folder).string() +
                      (e.is_regular_file() ? " " + std::to_string(e.file_size()) : "/"));
    // Directory iteration order is unspecified, so the list is sorted before trees are compared.
    std::sort(out.begin(), out.end());
    return out;
}

// Each test gets a new temporary directory with the storage root under it, and a fixture song
// stored there. `audio` is only the path of the song's audio folder, which does not exist until
// something is written into it.
class SongOnDisk : public ::testing::Test {
protected:
    TempDir dir;
    Doubles d;
    std::unique_ptr<SongProject> p;
    std::filesystem::path audio;

    void SetUp() override {
        d.storage.root = dir.path() / "root";
        p = fixtureSong(d);
        audio = p->audioFolder();
    }
    // A fragment file of `seconds` at 48 kHz stereo in the song's audio folder; its frames.
    std::int64_t writeFragment(const std::string& name, double seconds, int rate = 48000, int channels = 2) {
        std::filesystem::create_directories(audio);
        // Truncates toward zero. For example, 4.0 s at 48000 gives 192000 frames, and 4.0 s at
        // 44100 gives 176400; the return value is the count writeSndfile reports.
        const auto frames = static_cast<std::int64_t>(seconds * rate);
        return writeSndfile(audio / name, SF_FORMAT_WAV | SF_FORMAT_FLOAT, rate, channels,
                            sine(rate, channels, frames, 440.0));
    }
};

// ---- import ----

struct ImportCase {
    const char* name;
    const char* file;
    int sfFormat; // 0: M4A through the ffmpeg tool
    int rate;
    int channels;
    bool lossless;
};

// Lossless cases must keep the exact frame count. cafFloat's three channels exercise the
// extensible WAV header.
const ImportCase kImports[] = {
    {"wav16", "in.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 2, true},
    {"wavFloat", "in.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 44100, 2, true},
    {"aiff24", "in.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_24, 96000, 1, true},
    {"flac", "in.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 22050, 2, true},
    {"cafFloat", "in.caf", SF_FORMAT_CAF | SF_FORMAT_FLOAT, 48000, 3, true},
    {"ogg", "in.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 44100, 2, false},
    {"mp3", "in.mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 44100, 2, false},
    {"m4a", "in.m4a", 0, 48000, 2, false},
};

class Import : public SongOnDisk, public ::testing::WithParamInterface<ImportCase> {};

TEST_P(Import, WritesA16BitWavOfEveryFrameAndCommitsItsDuration) {
    const auto& c = GetParam();
    // For example, 44100 Hz gives 66150 + 17 = 66167 frames, so no format's length is a round
    // block.
    const std::int64_t frames = c.rate * 3 / 2 + 17; // 1.5 s and an odd tail
    const auto source = dir.path() / c.file;
    std::int64_t written = 0;
    if (c.sfFormat != 0) {
        written =
            writeSndfile(source, c.sfFormat, c.rate, c.channels, sine(c.rate, c.channels, frames, 330.0));
    } else {
        // M4A goes through a float WAV converted by ffmpeg. `written` is then the WAV's frame
        // count, which the lossy tolerance below absorbs.
        const auto ffmpeg = findFfmpeg();
        if (!ffmpeg) GTEST_SKIP() << "the ffmpeg tool is not installed: no M4A fixture";
        const auto wav = dir.path() / "m4a-source.wav";
        written = writeSndfile(wav, SF_FORMAT_WAV | SF_FORMAT_FLOAT, c.rate, c.channels,
                               sine(c.rate, c.channels, frames, 330.0));
        ASSERT_TRUE(makeM4a(*ffmpeg, wav, source));
    }
    ASSERT_EQ(written, frames);
    // The folder must not exist yet, so a passing import shows that it creates the folder itself.
    EXPECT_FALSE(std::filesystem::exists(audio)) << "the import creates the audio folder";

    ASSERT_TRUE(p->importAudio(source, ids::emptyTrack, 4.0));
    const auto commit = head(*p);
    EXPECT_EQ(commit.message, "Import audio to Empty");
    // The empty track shows no take, so a take is added and selected before the clip and fragment
    // that refer to it.
    EXPECT_EQ(kinds(commit),
              (std::vector<std::string>{"takeAdded", "takeSelected", "clipAdded", "fragmentAdded"}));
    const auto& take = *commit.events[0].get<DAWEvent::takeAdded>();
    EXPECT_EQ(take.name, "Take 1");
    EXPECT_EQ(take.startTime, 4.0);
    const auto& clip = *commit.events[2].get<DAWEvent::clipAdded>();
    const auto& fragment = *commit.events[3].get<DAWEvent::fragmentAdded>();
    EXPECT_EQ(clip.startTime, 4.0);
    EXPECT_EQ(fragment.duration, clip.duration);
    EXPECT_EQ(fragment.offsetInClip, 0.0);
    EXPECT_EQ(p->clipsForTrack(ids::emptyTrack).size(), 1u) << "the new take is shown";

    const auto file = audio / fragment.audioFileURL;
    EXPECT_EQ(fragment.audioFileURL.rfind("imported_", 0), 0u);
    EXPECT_EQ(file.extension(), ".wav");
    const auto out = readSndfile(file);
    // More than two channels name their speakers: WAVE_FORMAT_EXTENSIBLE.
    EXPECT_EQ(out.info.format, (c.channels > 2 ? SF_FORMAT_WAVEX : SF_FORMAT_WAV) | SF_FORMAT_PCM_16);
    EXPECT_EQ(out.info.samplerate, c.rate);
    EXPECT_EQ(out.info.channels, c.channels);
    // The expected length is read back from the source through AudioFile rather than taken from
    // `written`, so codec delay in lossy formats cannot fail the frame check.
    const std::int64_t decoded = AudioFile::open(source).frames();
    EXPECT_EQ(out.info.frames, decoded) << "every frame is converted";
    // For example, wav16 gives 66167 / 44100 ≈ 1.5004 s.
    EXPECT_DOUBLE_EQ(clip.duration, static_cast<double>(decoded) / c.rate);
    if (c.lossless)
        EXPECT_EQ(decoded, written);
    else // codec delay and padding move a lossy file's length by a few dozen milliseconds at most
        EXPECT_NEAR(static_cast<double>(decoded), static_cast<double>(written), 0.06 * c.rate);
}

// Each case's own name becomes the test's suffix, e.g. Formats/Import.…/wav16.
INSTANTIATE_TEST_SUITE_P(Formats, Import, ::testing::ValuesIn(kImports),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SongOnDisk, ImportGoesOntoTheShownTakeOrANewOneNumberedAfterTheTrackTakes) {
    const auto source = dir.path() / "a.wav";
    writeSndfile(source, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 1, sine(44100, 1, 44100, 220.0));
    // A track whose takes exist but whose selected take is gone shows none: the import adds one.
    seed(*p, {DAWEvent::takeAdded{uuid(61), ids::emptyTrack, "Take 1", 0.0},
              DAWEvent::takeSelected{ids::emptyTrack, ids::missing}});
    ASSERT_TRUE(p->importAudio(source, ids::emptyTrack, 1.0));
    EXPECT_EQ(kinds(head(*p)),
              (std::vector<std::string>{"takeAdded", "takeSelected", "clipAdded", "fragmentAdded"}));
    // One take exists but the selected one is gone, so the new take is numbered after the track's
    // existing take: "Take 2".
    EXPECT_EQ(head(*p).events[0].get<DAWEvent::takeAdded>()->name, "Take 2");

    // The audio track already shows ids::audioTake, so only a clip and a fragment are added, both
    // on that take.
    ASSERT_TRUE(p->importAudio(source, ids::audioTrack, -1.0));
    EXPECT_EQ(kinds(head(*p)), (std::vector<std::string>{"clipAdded", "fragmentAdded"}));
    EXPECT_EQ(head(*p).events[0].get<DAWEvent::clipAdded>()->takeID, ids::audioTake);
    EXPECT_EQ(head(*p).events[0].get<DAWEvent::clipAdded>()->startTime, -1.0)
        << "the start time is not clamped";
    ASSERT_TRUE(p->importAudio(source, ids::deletedTrack, 0.0)) << "any existing track, deleted ones too";
    // Each import writes its own file, with no reuse between identical sources.
    EXPECT_EQ(filesIn(audio).size(), 3u) << "three imports, three files";
}

// Catches: the import's file named without storage's link check, so a song whose audio folder
// links outside it has the import written there.
TEST_F(SongOnDisk, AnImportIntoAnAudioFolderLinkedOutsideTheSongIsRefused) {
    const auto source = dir.path() / "a.wav";
    writeSndfile(source, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 1, sine(44100, 1, 44100, 220.0));
    TempDir elsewhere;
    OutsideAudioFolder link(elsewhere.path());
    // The song's storage is pointed at the linked folder, so the audio folder path resolves
    // outside the song.
    p->setOverrideStorageFolder(link.song);
    QStringList reasons;
    QObject::connect(p.get(), &SongProject::importFailed, [&](const QString& r) { reasons << r; });
    link.watch();
    // The synchronous and background paths must log the same refusal, built from the canonical
    // paths of both ends of the link.
    const std::string refusal = "[SongProject] ERROR: importAudio: refused, The path " +
                                std::filesystem::canonical(link.outside).string() + " lies outside " +
                                std::filesystem::canonical(link.song).string() + ".\n";
    {
        LogCapture log;
        EXPECT_FALSE(p->importAudio(source, ids::audioTrack, 0.0));
        EXPECT_EQ(log.text(), refusal);
    }
    {
        LogCapture log;
        auto background = p->importAudioInBackground(source, ids::audioTrack, 0.0);
        // The background result is read only after waitFor, once the work has finished.
        waitFor(background);
        EXPECT_FALSE(background.result());
        EXPECT_EQ(log.text(), refusal);
    }
    // importFailed fires once per refused import, so there are two identical reasons here.
    EXPECT_EQ(reasons, QStringList(2, "Could not import \u201ca.wav\u201d: the song's audio folder leads outside the song"));
    // Two is the fixture's own commit count, so neither refused import added a commit.
    EXPECT_EQ(commitCount(*p), 2u);
    EXPECT_EQ(link.touched(), std::vector<std::string>{});
    // Nothing may appear in the outside folder, not even an empty audio folder.
    EXPECT_TRUE(std::filesystem::is_empty(link.outside));
}

TEST_F(SongOnDisk, RefusedImportsLeaveTheSongFolderAsItWas) {
    const auto emptyWav = dir.path() / "empty.wav";
    // A valid WAV header with zero frames is refused for its duration, not as a conversion
    // failure.
    writeSndfile(emptyWav, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 2, {});
    const auto emptyFile = dir.path() / "nothing.mp3";
    // A zero-byte file with an audio extension.
    std::ofstream(emptyFile).flush();
    const auto text = dir.path() / "notes.wav";
    std::ofstream(text) << "not audio at all";
    const auto before = treeOf(d.storage.root);
    ASSERT_FALSE(std::filesystem::exists(audio)) << "the song has no audio folder yet";

    // Each case is checked separately, so one case's leftovers cannot hide behind another's.
    const struct {
        std::filesystem::path source;
        std::string log; // the whole log, or its beginning when it ends in "..."
    } cases[] = {
        {emptyWav, "[SongProject] WARN: Invalid audio duration: 0.0\n"},
        {emptyFile, "[SongProject] ERROR: Failed to convert audio file: ..."},
        {text, "[SongProject] ERROR: Failed to convert audio file: ..."},
        {dir.path() / "missing.wav", "[SongProject] ERROR: Failed to convert audio file: ..."},
    };
    for (const auto& c : cases) {
        LogCapture log;
        EXPECT_FALSE(p->importAudio(c.source, ids::audioTrack, 0.0)) << c.source;
        if (c.log.ends_with("..."))
            EXPECT_EQ(log.text().rfind(c.log.substr(0, c.log.size() - 3), 0), 0u) << log.text();
        else
            EXPECT_EQ(log.text(), c.log);
        // The tree is compared after every case, so a half-written output or a created audio
        // folder would show up.
        EXPECT_EQ(treeOf(d.storage.root), before) << c.source;
    }
    EXPECT_EQ(commitCount(*p), 2u);
}

// A float source with overs still imports, clipped to 16-bit full scale, and says how much was lost.
TEST_F(SongOnDisk, ImportWarnsOfSamplesClippedToSixteenBits) {
    // Amplitude 0.5 keeps the rest of the signal well below full scale.
    auto samples = sine(44100, 2, 44100, 440.0, 0.5);
    // Indices 1000 to 1299 give 300 overs: odd indices are set to 1.5 and even ones to -1.25.
    for (std::size_t i = 1000; i < 1300; ++i)
        samples[i] = i % 2 ? 1.5f : -1.25f;
    samples[2000] = 1.0f; // full scale itself is no over
    const auto hot = dir.path() / "hot.wav";
    writeSndfile(hot, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 44100, 2, samples);
    const auto clean = dir.path() / "clean.wav";
    writeSndfile(clean, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 44100, 2, sine(44100, 2, 44100, 440.0, 0.5));
    {
        LogCapture log;
        ASSERT_TRUE(p->importAudio(hot, ids::audioTrack, 0.0));
        const std::string name = head(*p).events[1].get<DAWEvent::fragmentAdded>()->audioFileURL;
        // The count is exactly 300, so the 1.0 at index 2000 is not counted.
        EXPECT_EQ(log.text(), "[SongProject] WARN: Clipped 300 samples above full scale to store " + name +
                                  " as 16-bit\n");
        const auto out = readSndfile(audio / name);
        EXPECT_EQ(out.info.frames, 44100);
        // 1.5 clips to the largest 16-bit value, 32767, which reads back as 32767/32768. -1.25
        // clips to -32768, which reads back as exactly -1.0.
        EXPECT_EQ(out.samples[1001], 32767.0f / 32768.0f);
        EXPECT_EQ(out.samples[1000], -1.0f);
    }
    {
        LogCapture log;
        ASSERT_TRUE(p->importAudio(clean, ids::audioTrack, 0.0));
        // A source without overs logs nothing at all.
        EXPECT_EQ(log.text(), "");
    }
}

// ---- split ----

TEST_F(SongOnDisk, SplitCutsTheFragmentFileAtTheFrame) {
    // 4.0 s at 48000 Hz is 192000 frames.
    ASSERT_EQ(writeFragment("frag.wav", 4.0), 192000);
    p->setPlaybackPosition(3.5); // 1.5 s into the clip at 2 s
    p->splitClip(ids::clip);
    const auto commit = head(*p);
    EXPECT_EQ(commit.message, "Split clip at 3.50s");
    // The fragment under the playhead is deleted and replaced by a left and a right part.
    ASSERT_EQ(kinds(commit), (std::vector<std::string>{"clipTrimmed", "clipAdded", "fragmentDeleted",
                                                       "fragmentAdded", "fragmentAdded"}));
    const auto& trimmed = *commit.events[0].get<DAWEvent::clipTrimmed>();
    EXPECT_EQ(trimmed.newStartTime, 2.0);
    // 3.5 - 2.0 = 1.5 s stay on the original clip, and the remaining 2.5 s go to the new clip
    // starting at the playhead.
    EXPECT_EQ(trimmed.newDuration, 1.5);
    const auto& added = *commit.events[1].get<DAWEvent::clipAdded>();
    EXPECT_EQ(added.startTime, 3.5);
    EXPECT_EQ(added.duration, 2.5);
    const auto& left = *commit.events[3].get<DAWEvent::fragmentAdded>();
    const auto& right = *commit.events[4].get<DAWEvent::fragmentAdded>();
    EXPECT_EQ(left.clipID, ids::clip);
    EXPECT_EQ(right.clipID, added.id);
    EXPECT_EQ(right.offsetInClip, 0.0);
    EXPECT_EQ(std::filesystem::path(left.audioFileURL).extension(), ".wav");

    const auto l = readSndfile(audio / left.audioFileURL), r = readSndfile(audio / right.audioFileURL);
    // 1.5 * 48000 = 72000 and 2.5 * 48000 = 120000, which sum to the source's 192000.
    EXPECT_EQ(l.info.frames, 72000);
    EXPECT_EQ(r.info.frames, 120000);
    // Split parts keep the source's float samples, unlike imports, which are stored as 16-bit.
    EXPECT_EQ((l.info.format & SF_FORMAT_SUBMASK), SF_FORMAT_FLOAT);
    EXPECT_DOUBLE_EQ(left.duration, static_cast<double>(l.info.frames) / 48000);
    EXPECT_DOUBLE_EQ(right.duration, static_cast<double>(r.info.frames) / 48000);
    EXPECT_TRUE(std::filesystem::exists(audio / "frag.wav")) << "the source file stays";

    // Waveform invalidation is queued, so it only arrives once pending events are processed.
    EXPECT_TRUE(d.waveforms.invalidated.empty()) << "invalidated after the operation returns";
    drainEvents();
    EXPECT_EQ(d.waveforms.invalidated, std::vector<Uuid>{ids::clip});
}

TEST_F(SongOnDisk, SplitIsRefusedWhenAFragmentFileCannotBeSplit) {
    p->setPlaybackPosition(3.5);
    {
        // No frag.wav exists yet, so the file split fails and the clip split is refused.
        LogCapture log; // no file at all
        p->splitClip(ids::clip);
        const auto out = log.text();
        EXPECT_NE(out.find("[SongProject] ERROR: splitAudioFile failed: "), std::string::npos) << out;
        EXPECT_NE(out.find("[SongProject] ERROR: splitClip: refused"), std::string::npos) << out;
    }
    // 1.0 s is 48000 frames, and the split at 1.5 s is frame 72000, which lies past the end.
    writeFragment("frag.wav", 1.0); // shorter than the fragment claims: 1.5 s lies past its end
    {
        LogCapture log;
        p->splitClip(ids::clip);
        EXPECT_NE(
            log.text().find("[SongProject] WARN: splitAudioFile: split frame 72000 out of range (0..<48000)"),
            std::string::npos);
    }
    // Neither attempt commits, and neither leaves part files beside the source.
    EXPECT_EQ(commitCount(*p), 2u);
    EXPECT_EQ(filesIn(audio), std::vector<std::filesystem::path>{"frag.wav"});
    drainEvents();
    EXPECT_TRUE(d.waveforms.invalidated.empty());
}

TEST_F(SongOnDisk, FragmentsWhollyOnOneSideAreCopiedOrKept) {
    // Fragment A ends exactly at the playhead, B starts exactly there: no file is split.
    seed(*p, {DAWEvent::fragmentDeleted{ids::fragment},
              DAWEvent::fragmentAdded{uuid(31), ids::clip, "a.wav", 0.0, 1.5},
              DAWEvent::fragmentAdded{uuid(32), ids::clip, "b.wav", 1.5, 2.5}});
    p->setPlaybackPosition(3.5);
    p->splitClip(ids::clip);
    const auto commit = head(*p);
    // No fragmentDeleted appears: A stays on the trimmed clip, and B is copied to the new clip by
    // reference to the same file.
    ASSERT_EQ(kinds(commit), (std::vector<std::string>{"clipTrimmed", "clipAdded", "fragmentAdded"}));
    const auto& copy = *commit.events[2].get<DAWEvent::fragmentAdded>();
    EXPECT_EQ(copy.audioFileURL, "b.wav");
    EXPECT_EQ(copy.offsetInClip, 0.0);
    EXPECT_EQ(copy.duration, 2.5);
    EXPECT_EQ(p->currentState().fragments.count(uuid(32)), 1u) << "B also stays on the trimmed clip";
}

TEST_F(SongOnDisk, SplitAtPlayheadCutsEveryShownActiveClipInOneCommit) {
    writeFragment("frag.wav", 4.0);
    // 4.0 s at 44100 Hz mono is 176400 frames.
    writeFragment("other", 4.0, 44100, 1); // no extension: the parts become CAF files
    // The new clip starts at 3.0, so the playhead at 3.5 lies 0.5 s into it.
    seed(*p,
         {DAWEvent::takeAdded{uuid(40), ids::emptyTrack, "Take 1", 0.0},
          DAWEvent::clipAdded{uuid(41), uuid(40), 3.0, 4.0},
          DAWEvent::fragmentAdded{uuid(42), uuid(41), "other", 0.0, 4.0},
          // A deleted clip under the playhead is left alone.
          DAWEvent::clipAdded{uuid(43), ids::audioTake, 3.0, 2.0}, DAWEvent::clipDeleted{uuid(43), Date{5}}});
    p->setPlaybackPosition(3.5);
    p->splitClipsAtPlayhead();
    const auto commit = head(*p);
    EXPECT_EQ(commit.message, "Split clips at 3.50s");
    // Exactly two trims: ids::clip and uuid(41).
    EXPECT_EQ(std::count_if(commit.events.begin(), commit.events.end(),
                            [](const DAWEvent& e) { return e.is<DAWEvent::clipTrimmed>(); }),
              2);
    EXPECT_EQ(std::count_if(commit.events.begin(), commit.events.end(),
                            [](const DAWEvent& e) {
                                const auto* t = e.get<DAWEvent::clipTrimmed>();
                                return t && t->id == uuid(43);
                            }),
              0);
    int caf = 0;
    for (const auto& f : filesIn(audio))
        if (f.extension() == ".caf") {
            ++caf;
            const auto part = readSndfile(audio / f);
            // 0.5 * 44100 = 22050 and 3.5 * 44100 = 154350. The frag.wav parts keep ".wav" and are
            // not counted here.
            EXPECT_TRUE(part.info.frames == 22050 || part.info.frames == 154350) << part.info.frames;
        }
    EXPECT_EQ(caf, 2);
    drainEvents();
    EXPECT_THAT(d.waveforms.invalidated, ::testing::UnorderedElementsAre(ids::clip, uuid(41)));
}

TEST_F(SongOnDisk, SplitAtPlayheadIsAllOrNothing) {
    writeFragment("frag.wav", 4.0);
    // frag.wav can be split, but uuid(41)'s fragment names a file that does not exist, so the
    // whole batch fails.
    seed(*p, {DAWEvent::takeAdded{uuid(40), ids::emptyTrack, "Take 1", 0.0},
              DAWEvent::clipAdded{uuid(41), uuid(40), 3.0, 4.0},
              DAWEvent::fragmentAdded{uuid(42), uuid(41), "missing.wav", 0.0, 4.0}});
    p->setPlaybackPosition(3.5);
    LogCapture log;
    p->splitClipsAtPlayhead();
    EXPECT_NE(log.text().find("splitClipsAtPlayhead: refused"), std::string::npos);
    // The seed added the third commit, and the refused split adds none.
    EXPECT_EQ(commitCount(*p), 3u);
    // Parts of frag.wav that were already cut before the failure must be deleted again.
    EXPECT_EQ(filesIn(audio), std::vector<std::filesystem::path>{"frag.wav"})
        << "parts already cut are removed";
}

TEST_F(SongOnDisk, SplitAudioFileRefusesNamesOutsideTheAudioFolder) {
    writeFragment("frag.wav", 1.0);
    LogCapture log;
    // A name that climbs out of the folder and an empty name are both refused before any file is
    // read.
    EXPECT_FALSE(p->splitAudioFile("../frag.wav", 0.5));
    EXPECT_FALSE(p->splitAudioFile("", 0.5));
    EXPECT_NE(log.text().find("splitAudioFile failed: "), std::string::npos);
    // At 0.25 s of a 1.0 s file at 48000 Hz, the parts are 12000 and 36000 frames.
    const auto parts = p->splitAudioFile("frag.wav", 0.25);
    ASSERT_TRUE(parts);
    EXPECT_EQ(readSndfile(audio / parts->first).info.frames, 12000);
    EXPECT_EQ(readSndfile(audio / parts->second).info.frames, 36000);
}

} // namespace
} // namespace qv::test
