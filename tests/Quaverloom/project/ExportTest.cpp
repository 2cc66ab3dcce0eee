// Export of a track and of the mix: what reaches the export service, the refusals, and the names.

#include <gmock/gmock.h>

#include "AudioFixtures.h"
#include "SoundDoubles.h"

#include <sys/stat.h>

namespace qv::test {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// Stands in for the export service. Instead of writing audio, it records the arguments of each
// call, so a test can see what the project passed on, or that a refusal never reached the service.
class FakeExporter : public AudioExporting {
public:
    // Keeps only whether a plugin list was passed at all (`plugins.has_value()`), not what is in
    // it.
    struct TrackCall {
        std::vector<ExportFragment> fragments;
        std::filesystem::path folder;
        double volume;
        bool hasPlugins;
    };
    struct MixCall {
        std::vector<ExportMixTrack> tracks;
        bool applyPlugins;
        std::vector<ExportPluginConfig> master;
        double masterVolume;
    };
    std::vector<TrackCall> trackCalls;
    std::vector<MixCall> mixCalls;

    // The destination path and the progress handler are ignored; only the call's contents are
    // kept, in call order.
    void exportTrack(const std::vector<ExportFragment>& fragments, const std::filesystem::path& folder,
                     const std::filesystem::path&, double volume,
                     const std::optional<std::vector<ExportPluginConfig>>& plugins, const ExportProgressHandler&) override {
        trackCalls.push_back({fragments, folder, volume, plugins.has_value()});
    }
    void exportMix(const std::vector<ExportMixTrack>& tracks, const std::filesystem::path&,
                   const std::filesystem::path&, bool applyPlugins, const std::vector<ExportPluginConfig>& master,
                   double masterVolume, const ExportProgressHandler&) override {
        mixCalls.push_back({tracks, applyPlugins, master, masterVolume});
    }
};

// Reduces fragments to (file name, start time) pairs in the order the exporter got them, so
// `ElementsAre` checks both where each fragment lands and the order.
std::vector<std::pair<std::string, double>> starts(const std::vector<ExportFragment>& fragments) {
    std::vector<std::pair<std::string, double>> out;
    for (const auto& f : fragments)
        out.emplace_back(f.fileName, f.startTime);
    return out;
}

// The shared sound doubles with the exporter swapped for `Exporter`. `owned` is declared before
// `exporter`, so the reference binds to an object that already exists; both name the same
// instance.
template <class Exporter> struct ExportDoublesOf : SoundDoubles {
    std::shared_ptr<Exporter> owned = std::make_shared<Exporter>();
    Exporter& exporter = *owned;
    // Copies the base services and installs the shared exporter, so the project and the test look
    // at one object.
    SongProjectServices services() {
        auto s = SoundDoubles::services();
        s.exporter = owned;
        return s;
    }
};
using ExportDoubles = ExportDoublesOf<FakeExporter>;
using RealExportDoubles = ExportDoublesOf<AudioExportService>;

// Vocals (fixture) plus "Bass" with a clip at 4 s whose fragments come out of offset order.
std::unique_ptr<SongProject> twoTrackSong(ExportDoubles& d) {
    // Bass is added at volume 0.5. Its fragment at offset 10 is added before the one at offset 0,
    // so a test can check that export sorts fragments by offset rather than by when they were
    // added.
    auto p = fixtureSong(d);
    seed(*p, {DAWEvent::trackAdded{uuid(30), p->id(), "Bass", 3, 0.5, Date{1.0}, TrackColor::orange},
              DAWEvent::takeAdded{uuid(31), uuid(30), "Take 1", 0.0},
              DAWEvent::clipAdded{uuid(32), uuid(31), 4.0, 20.0},
              DAWEvent::fragmentAdded{uuid(34), uuid(32), "bass_1.wav", 10.0, 10.0},
              DAWEvent::fragmentAdded{uuid(33), uuid(32), "bass_0.wav", 0.0, 10.0}});
    return p;
}

// Passes only if `run` throws an `ExportError` of kind `noAudioToExport`. A normal return records
// a failure tagged with `why`. Any other exception type is not caught here and fails the test.
void expectNoAudio(const std::function<void()>& run, const std::string& why) {
    try {
        run();
        ADD_FAILURE() << why << ": no error";
    } catch (const ExportError& e) {
        EXPECT_EQ(e.kind(), ExportError::Kind::noAudioToExport) << why;
    }
}

// Bass is muted and the vocals soloed, yet the track export still goes through, so mute and solo
// are ignored for a single track. Starts are clip start plus fragment offset: 4 + 0 = 4 and 4 + 10
// = 14.
TEST(ExportTrack, TheSelectedTakeAtTheTrackVolumeWhateverMuteOrSolo) {
    ExportDoubles d;
    auto p = twoTrackSong(d);
    p->toggleTrackMute(uuid(30));
    p->toggleTrackSolo(ids::audioTrack);
    p->exportTrack(uuid(30), "/tmp/out.wav");
    ASSERT_EQ(d.exporter.trackCalls.size(), 1u);
    const auto& call = d.exporter.trackCalls[0];
    EXPECT_THAT(starts(call.fragments), ElementsAre(std::pair{"bass_0.wav", 4.0}, std::pair{"bass_1.wav", 14.0}));
    EXPECT_EQ(call.volume, 0.5);
    EXPECT_FALSE(call.hasPlugins);
    EXPECT_EQ(call.folder, p->storageFolder() / "audio");

    // Each refusal must happen before the service is called, which the unchanged count of 1 below
    // confirms.
    expectNoAudio([&] { p->exportTrack(ids::deletedTrack, "/tmp/x.wav"); }, "deleted track");
    expectNoAudio([&] { p->exportTrack(ids::emptyTrack, "/tmp/x.wav"); }, "no take");
    expectNoAudio([&] { p->exportTrack(ids::missing, "/tmp/x.wav"); }, "unknown track");
    EXPECT_EQ(d.exporter.trackCalls.size(), 1u);
}

TEST(ExportMix, WhichTracksEnter) {
    struct Case {
        const char* name;
        std::vector<DAWEvent> events;
        std::vector<Uuid> tracks; // empty: refused before the service
    };
    // Mutes both audio tracks; the cases below reuse it.
    const DAWEvent muteAudio[] = {DAWEvent::trackMuted{uuid(30), true}, DAWEvent::trackMuted{ids::audioTrack, true}};
    const std::vector<Case> cases{
        {"all", {}, {ids::audioTrack, uuid(30), ids::midiTrack}},
        {"muted left out", {DAWEvent::trackMuted{uuid(30), true}}, {ids::audioTrack, ids::midiTrack}},
        {"solo", {DAWEvent::trackSoloed{uuid(30), true}}, {uuid(30)}},
        {"midi solo", {DAWEvent::trackSoloed{ids::midiTrack, true}}, {ids::midiTrack}},
        {"muted solo", {DAWEvent::trackSoloed{uuid(30), true}, DAWEvent::trackMuted{uuid(30), true}}, {}},
        {"audio muted: MIDI alone", {muteAudio[0], muteAudio[1]}, {ids::midiTrack}},
        {"all muted", {muteAudio[0], muteAudio[1], DAWEvent::trackMuted{ids::midiTrack, true}}, {}},
        {"muted clips", {DAWEvent::clipMuted{ids::clip, true}, DAWEvent::clipMuted{uuid(32), true}}, {ids::midiTrack}},
    };
    // Fresh doubles and a fresh song for each case, so recorded calls and seeded events never
    // carry over between cases.
    for (const auto& c : cases) {
        ExportDoubles d;
        auto p = twoTrackSong(d);
        seed(*p, c.events);
        // An empty expected list means the project must refuse, and the exporter must see no call
        // at all.
        if (c.tracks.empty()) {
            expectNoAudio([&] { p->exportMix("/tmp/mix.wav", true); }, c.name);
            EXPECT_TRUE(d.exporter.mixCalls.empty()) << c.name;
            continue;
        }
        p->exportMix("/tmp/mix.wav", true);
        ASSERT_EQ(d.exporter.mixCalls.size(), 1u) << c.name;
        std::vector<Uuid> got;
        for (const auto& t : d.exporter.mixCalls[0].tracks)
            got.push_back(t.trackID);
        // Only which tracks enter is checked, not their order.
        EXPECT_THAT(got, ::testing::UnorderedElementsAreArray(c.tracks)) << c.name;
    }
}

// The trim leaves the second Bass fragment partly outside the clip. The exporter must get it
// shortened to the 2 s still inside, not its full 10 s.
TEST(ExportMix, SoundsAsPlaybackDoesWithMasterChainAndVolume) {
    ExportDoubles d;
    auto p = twoTrackSong(d);
    // A split keeps the whole fragment on the left clip: it must not sound past that clip's end.
    seed(*p, {DAWEvent::clipTrimmed{uuid(32), 4.0, 12.0}});
    p->addPlugin(uuid(30), 1, 2, 3, "Comp");
    p->addMasterPlugin(7, 8, 9, "Limiter");
    p->setMasterVolume(0.7);
    // The commit count is sampled before the export, so the check at the end shows that exporting
    // adds nothing to history.
    const auto before = commitCount(*p);
    p->exportMix("/tmp/mix.wav", true);
    const auto& call = d.exporter.mixCalls.at(0);
    EXPECT_EQ(call.masterVolume, 0.7);
    ASSERT_EQ(call.master.size(), 1u);
    // The second argument of `addMasterPlugin` arrives as `componentSubType` (8).
    EXPECT_EQ(call.master[0].componentSubType, 8u);
    for (const auto& t : call.tracks) {
        // Only Bass is checked: it has the trimmed clip and the one added plugin.
        if (t.trackID != uuid(30)) continue;
        ASSERT_EQ(t.fragments.size(), 2u);
        EXPECT_EQ(t.fragments[1].duration, 2.0) << "cut at the clip's end (12 s)";
        EXPECT_EQ(t.plugins.size(), 1u);
        EXPECT_EQ(t.pan, 0.0);
    }
    EXPECT_EQ(commitCount(*p), before) << "an export writes no history";
}

// Each character unfit for a file name is replaced by '-'. For example, "Lead: Vox/2" becomes
// "Lead- Vox-2", where ':' and '/' each turn into '-' and the space is kept. Leading dots,
// backslashes and newlines are replaced the same way, so ".." cannot climb out of the folder.
// Names follow "<song> - <track>.wav".
TEST(ExportNames, OneSafeFileNameComponent) {
    struct Case {
        std::string song, track, trackName, mixName;
    };
    for (const auto& c : std::vector<Case>{
             {"Demo", "Lead: Vox/2", "Demo - Lead- Vox-2.wav", "Demo - Mix.wav"},
             {"A/B:C", "Bass", "A-B-C - Bass.wav", "A-B-C - Mix.wav"},
             {"..hidden", "..\\up\n", "--hidden - ---up-.wav", "--hidden - Mix.wav"},
         }) {
        ExportDoubles d;
        auto p = twoTrackSong(d);
        p->renameSong(c.song);
        p->renameTrack(uuid(30), c.track);
        EXPECT_EQ(p->suggestedTrackExportFilename(uuid(30)), c.trackName);
        EXPECT_EQ(p->suggestedMixExportFilename(), c.mixName);
        // Takes the song part from the expected mix name: "Demo - Mix.wav" less "Mix.wav" gives
        // "Demo - ". An unknown track then falls back to "Track".
        const std::string songPart = c.mixName.substr(0, c.mixName.size() - std::string("Mix.wav").size());
        EXPECT_EQ(p->suggestedTrackExportFilename(ids::missing), songPart + "Track.wav");
    }
}

// Uses the real export service. MIDI is muted, so only the fixture's audio clip sounds: a 4 s, 440
// Hz sine placed at 2 s, which gives 6 s of stereo output.
TEST(ExportMix, TheRealServiceWritesTheMixFromSongStart) {
    TempDir dir;
    RealExportDoubles d;
    auto p = fixtureSong(d);
    p->toggleTrackMute(ids::midiTrack); // the audio alone here; MIDI in the mix below
    p->setOverrideStorageFolder(dir.path());
    std::filesystem::create_directories(dir.path() / "audio");
    const int rate = 48000;
    writeSndfile(dir.path() / "audio" / "frag.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24, rate, 1,
                 sine(rate, 1, 4 * rate, 440.0));
    p->exportMix(dir.path() / "mix.wav", true);
    const auto mix = readSndfile(dir.path() / "mix.wav");
    EXPECT_EQ(mix.info.channels, 2);
    EXPECT_EQ(mix.info.frames, 6 * rate) << "from song time 0 to the clip's end at 6 s";
    float early = 0.0f;
    // Samples are interleaved stereo, so index `2 * n` is the left channel of frame n. The first
    // 96,000 frames (2 s) must be exactly zero.
    for (std::int64_t n = 0; n < 2 * rate; ++n)
        early = std::max(early, std::abs(mix.samples[static_cast<std::size_t>(2 * n)]));
    EXPECT_EQ(early, 0.0f) << "silence before the clip at 2 s";
    // A 440 Hz sine crosses zero twice per cycle, hence 880. The window is pulled 100 frames in
    // from the clip's edges to avoid counting the onset and cutoff.
    EXPECT_NEAR(crossingsPerSecond(mix, 0, 2 * rate + 100, 6 * rate - 100), 880.0, 5.0);
}

// Fault caught: a fragment's length read back by truncating seconds × rate, so a long import cut into
// pieces (their places written from frame counts) exports a frame short of its source.
TEST(ExportTrack, ALongImportCutIntoPiecesExportsItsSourceFrameForFrame) {
    // 60 s at 48,000 Hz is 2,880,000 frames.
    constexpr int rate = 48000;
    constexpr std::int64_t frames = 60 * rate;
    TempDir dir;
    RealExportDoubles d;
    auto services = d.services();
    // Twelve pieces of 240,030 frames and a last of 239,670: the last one's length, read back as
    // the clip's end less its offset, comes to a hair under its frame count.
    services.importFileBytes = 2 * 240030 + 4096; // the room a piece keeps for its header
    // `services` is passed here rather than `d.services()`, so the reduced import size takes
    // effect.
    auto p = SongProject::initNewSong("Long", kUser, 120.0, services);
    p->setOverrideStorageFolder(dir.path() / "song");
    p->addTrack("Long", 1.0);
    const Uuid track = p->currentState().tracks.begin()->first;
    // Samples that count, so a frame lost, doubled or moved anywhere shows.
    std::vector<float> source(static_cast<std::size_t>(frames));
    for (std::int64_t n = 0; n < frames; ++n)
        source[static_cast<std::size_t>(n)] = static_cast<float>(static_cast<std::int16_t>(n * 7)) / 32768.0f;
    writeSndfile(dir.path() / "long.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, rate, 1, source);
    ASSERT_TRUE(p->importAudio(dir.path() / "long.wav", track, 0.0));
    ASSERT_EQ(p->currentState().fragments.size(), 12u);

    p->exportTrack(track, dir.path() / "track.wav");
    // Re-read from the file, so the comparison uses the values as stored, after 16-bit
    // quantisation.
    source = readSndfile(dir.path() / "long.wav").samples; // as the file holds them
    const auto exported = readSndfile(dir.path() / "track.wav");
    EXPECT_EQ(exported.info.frames, frames);
    std::int64_t differing = 0, first = -1;
    // Compares the left channel only. `first` keeps the index of the first mismatch, set when
    // `differing` goes from 0 to 1.
    for (std::int64_t n = 0; n < std::min<std::int64_t>(frames, exported.info.frames); ++n)
        if (exported.samples[static_cast<std::size_t>(2 * n)] != source[static_cast<std::size_t>(n)] &&
            differing++ == 0)
            first = n;
    EXPECT_EQ(differing, 0) << "from frame " << first;
}

// Assumes two interleaved channels and takes every second sample, starting at `channel`.
std::vector<float> channelOf(const SoundFile& s, int channel) {
    std::vector<float> out;
    for (std::size_t i = static_cast<std::size_t>(channel); i < s.samples.size(); i += 2) out.push_back(s.samples[i]);
    return out;
}

// Root mean square over [from, to). Callers always pass non-empty ranges, since `to - from` is the
// divisor.
double rmsOf(const std::vector<float>& x, std::int64_t from, std::int64_t to) {
    double sum = 0;
    for (auto i = from; i < to; ++i) sum += double(x[static_cast<std::size_t>(i)]) * x[static_cast<std::size_t>(i)];
    return std::sqrt(sum / static_cast<double>(to - from));
}

// Faults caught: MIDI left out of the mix ("No audio to export" for a song of notes), a note placed
// off its song time, MIDI missing the master volume, or the audio lost when MIDI joins.
TEST(ExportMix, MIDITracksSoundInTheMixAtTheirNotesThroughTheMasterVolume) {
    const int rate = 48000;
    TempDir dir;
    {
        RealExportDoubles d;
        auto p = SongProject::initNewSong("Keys", kUser, 120.0, d.services());
        p->setOverrideStorageFolder(dir.path());
        seed(*p, {DAWEvent::midiTrackAdded{ids::midiTrack, p->id(), "Keys", 0, 1.0, 0, 0, Date{1.0}, TrackColor::teal},
                  DAWEvent::takeAdded{ids::midiTake, ids::midiTrack, "Take 1", 0.0},
                  DAWEvent::midiClipAdded{ids::midiClip, ids::midiTake, 0.0, 8.0},
                  DAWEvent::midiNoteAdded{ids::note, ids::midiClip, 69, 110, 2.0, 1.0, 0}}); // 1.0-1.5 s
        // The same song is exported at master volume 1.0 and then 0.5, so the RMS ratio of 0.5
        // shows the master fader scaling MIDI linearly.
        p->exportMix(dir.path() / "keys.wav", true);
        p->setMasterVolume(0.5);
        p->exportMix(dir.path() / "half.wav", true);
        const auto full = channelOf(readSndfile(dir.path() / "keys.wav"), 0);
        const auto half = channelOf(readSndfile(dir.path() / "half.wav"), 0);
        ASSERT_GE(full.size(), std::size_t(rate * 3 / 2));
        EXPECT_EQ(rmsOf(full, 0, rate - 1), 0.0) << "silence before the note at 1.0 s";
        const double note = rmsOf(full, rate, rate + rate / 10);
        EXPECT_GT(note, 0.01) << "the note sounds from 1.0 s";
        EXPECT_NEAR(rmsOf(half, rate, rate + rate / 10) / note, 0.5, 0.01) << "MIDI passes the master fader";
    }
    {
        // The second song is exported with and without MIDI. Subtracting the two left channels
        // isolates what MIDI adds; before 2.5 s that difference must be exactly zero.
        RealExportDoubles d;
        auto p = fixtureSong(d); // audio 2-6 s; MIDI notes from 2.5 s
        p->setOverrideStorageFolder(dir.path());
        std::filesystem::create_directories(dir.path() / "audio");
        writeSndfile(dir.path() / "audio" / "frag.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24, rate, 1,
                     sine(rate, 1, 4 * rate, 440.0));
        p->exportMix(dir.path() / "mix.wav", true);
        p->toggleTrackMute(ids::midiTrack);
        p->exportMix(dir.path() / "audio.wav", true);
        const auto mix = channelOf(readSndfile(dir.path() / "mix.wav"), 0);
        const auto audio = channelOf(readSndfile(dir.path() / "audio.wav"), 0);
        ASSERT_GE(mix.size(), std::size_t(6 * rate));
        // The audio-only export ends exactly at 6 s. The mix is only required to be at least that
        // long, since MIDI may extend it.
        ASSERT_EQ(audio.size(), std::size_t(6 * rate));
        EXPECT_GT(rmsOf(audio, 2 * rate, 5 * rate / 2), 0.1);
        std::vector<float> midi(audio.size());
        for (std::size_t i = 0; i < audio.size(); ++i) midi[i] = mix[i] - audio[i];
        EXPECT_EQ(rmsOf(midi, 0, 5 * rate / 2 - 1), 0.0) << "up to the first note the mix is the audio, sample for sample";
        EXPECT_GT(rmsOf(midi, 5 * rate / 2, 5 * rate / 2 + rate / 10), 0.01) << "the MIDI note from 2.5 s";
    }
}

// Catches: the exported file left 0600 as mkstemp made its temporary, unreadable to the other
// programs and people the user means to hand it to.
TEST(ExportMix, TheFileIsAsReadableAsTheUmaskAllows) {
    TempDir dir;
    RealExportDoubles d;
    auto p = fixtureSong(d);
    p->toggleTrackMute(ids::midiTrack);
    p->setOverrideStorageFolder(dir.path());
    std::filesystem::create_directories(dir.path() / "audio");
    writeSndfile(dir.path() / "audio" / "frag.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 8000, 1,
                 sine(8000, 1, 8000, 440.0));
    // The expected modes are 0666 with the umask's bits cleared: 022 gives 0644, 027 gives 0640
    // and 002 gives 0664.
    for (const auto& [mask, mode] : std::vector<std::pair<mode_t, mode_t>>{{022, 0644}, {027, 0640}, {002, 0664}}) {
        // The umask is process-wide, so it is restored right after the export, before the `stat`
        // assertion can end the test.
        const mode_t old = ::umask(mask);
        const auto file = dir.path() / ("mix-" + std::to_string(mask) + ".wav");
        p->exportMix(file, true);
        ::umask(old);
        struct stat info {};
        ASSERT_EQ(::stat(file.c_str(), &info), 0);
        // `& 0777` drops the file-type bits, leaving the permissions.
        EXPECT_EQ(info.st_mode & 0777, mode) << "umask 0" << std::oct << mask;
    }
}

// Catches: "No audio to export" with no word of why, when every audible track is muted or empty.
TEST(ExportMix, NoAudioSaysWhy) {
    ExportDoubles d;
    auto p = twoTrackSong(d);
    // All three tracks are muted, so nothing audible is left. The check below is on the exact
    // message text, not just the error kind.
    seed(*p, {DAWEvent::trackMuted{uuid(30), true}, DAWEvent::trackMuted{ids::audioTrack, true},
              DAWEvent::trackMuted{ids::midiTrack, true}});
    try {
        p->exportMix("/tmp/mix.wav", true);
        ADD_FAILURE() << "no error";
    } catch (const ExportError& e) {
        EXPECT_STREQ(e.what(), "No audio to export: every audible track is muted or empty");
    }
}

} // namespace
} // namespace qv::test
