// What the application wires in at start-up for plug-ins: the catalogue editor windows open from,
// and their closing when the song they edit is no longer shown.

#include "../plugins/RecordingSong.h"
#include "../project/AudioFixtures.h"
#include "AppTestSupport.h"
#include "app/ContentView.h"
#include "app/MainWindow.h"
#include "app/QuaverloomApp.h"
#include "app/SongScreenWiring.h"
#include "app/Updater.h"
#include "plugins/PluginAvailability.h"
#include "plugins/PluginCatalogue.h"
#include "plugins/PluginInstance.h"
#include "plugins/PluginParameterView.h"
#include "plugins/PluginWindowManager.h"
#include "storage/TrackInputSettings.h"
#include "TempDir.h"
#include "audio/engine/AudioOutput.h"

#include <QPointer>

#include <cstdlib>
#include <fstream>

#include <sndfile.h>
#include <QThread>
#include <QTest>

#include <gtest/gtest.h>

namespace qv {
namespace {
using namespace test;

// The program's catalogue also lists the test bundle (it is built once, from the environment).
const bool testBundleListed = [] {
    ::setenv("LV2_PATH", QV_TEST_LV2_DIR ":/usr/lib/lv2", 1);
    return true;
}();

PluginComponentDescription installed(const std::string& uri) {
    for (const auto& entry : programPluginCatalogue().components())
        if (entry.uris.front() == uri) return entry.description;
    ADD_FAILURE() << uri << " is not installed";
    return {};
}

// The program's own wiring over a signed-out account, temporary settings and no update checks.
QuaverloomApp::Factories quietApp(TestAuthRepository& auth) {
    QuaverloomApp::Factories f;
    f.authRepository = [&auth]() -> AuthRepository& { return auth; };
    f.settingsStore = [] { return TrackInputSettingsStore::temporary(); };
    f.updater = [] { return std::make_unique<SilentUpdater>(); };
    f.startUpdater = [](Updater&) {};
    return f;
}

// The program's own wiring with one new song in its library.
struct ProgramWithNewSong {
    TestAuthRepository auth;
    QuaverloomApp app{quietApp(auth)};
    SongProjectPtr song;

    ProgramWithNewSong() {
        captureStdout([&] { app.mainWindow(); });
        auto& vm = app.mainWindow().mainContent()->contentView()->viewModel();
        captureStdout([&] { vm.createSong(); });
        if (!vm.localSongProjects().empty()) song = vm.localSongProjects().at(0);
    }
};

// Faults caught: the application never gives the window manager a catalogue, so opening an editor
// dereferences nothing, nor the output's session, so editors run at a block size of their own; a
// song's editor windows stay open, saving into it, once another song shows.
TEST(PluginWiring, EditorsOpenFromTheProgramCatalogueAndCloseWhenTheirSongIsNoLongerShown) {
    InMemoryUserDefaults defaults;
    setUserDefaults(&defaults);
    TestAuthRepository auth;
    const auto f = quietApp(auth);
    {
        QuaverloomApp app(f);
        captureStdout([&] { app.mainWindow(); });
        auto& model = app.mainWindow().mainContent()->contentView()->viewModel();

        const std::string uri = "http://drobilla.net/plugins/mda/Delay";
        Plugin plugin;
        plugin.id = Uuid::random();
        plugin.trackID = Uuid::random();
        plugin.displayName = "MDA Delay";
        for (const auto& entry : programPluginCatalogue().components())
            if (entry.uris.front() == uri) plugin.componentDescription = entry.description;
        ASSERT_NE(plugin.componentDescription.componentSubType, 0u) << uri << " is not installed";

        test::RecordingSong song;
        model.setSelectedSongID(song.song);
        QPointer<PluginWindow> window = PluginWindowManager::shared().openWindow(plugin, song, {});
        ASSERT_TRUE(window && window->isVisible());
        ASSERT_TRUE(QTest::qWaitFor([&] { return !window->editor()->isLoading(); }, 10000));
        EXPECT_FALSE(window->editor()->error()) << *window->editor()->error();
        // The editor runs at the block size the program's output runs at, not one of its own.
        ASSERT_TRUE(window->editor()->instance());
        EXPECT_EQ(window->editor()->instance()->maxBlockFrames(), outputSession(AudioOutput::shared())()->blockFrames);

        model.setSelectedSongID(Uuid::random());
        drainEvents();
        EXPECT_TRUE(!window || !window->isVisible());
        EXPECT_EQ(PluginWindowManager::shared().window(song.song, plugin.id), nullptr);
    }
    setUserDefaults(nullptr);
}

// Faults caught: the probes' news handed to the songs on the probe thread (the library is main-thread
// only) or never handed on, so a song keeps the answers it had before the probe finished.
TEST(PluginWiring, ProbeNewsReachesTheMainThread) {
    const std::string uri = "http://drobilla.net/plugins/mda/Delay";
    Plugin plugin;
    plugin.id = Uuid::random();
    for (const auto& entry : programPluginCatalogue().components())
        if (entry.uris.front() == uri) plugin.componentDescription = entry.description;
    ASSERT_NE(plugin.componentDescription.componentSubType, 0u) << uri << " is not installed";

    ProbedPluginAvailability availability(programPluginCatalogue(), QV_PLUGIN_PROBE);
    int changes = 0;
    bool onMainThread = true;
    availability.setChangeHandler([&] {
        ++changes;
        onMainThread = onMainThread && QThread::currentThread() == qApp->thread();
    });
    EXPECT_TRUE(availability.unavailablePlugins({{plugin.id, plugin}}).empty()) << "answered before the probe";
    ASSERT_TRUE(QTest::qWaitFor([&] { return changes > 0; }, 20000));
    EXPECT_TRUE(onMainThread);
    EXPECT_TRUE(availability.unavailablePlugins({{plugin.id, plugin}}).empty());
    EXPECT_EQ(availability.probes().probes().cached(uri), true);
    EXPECT_EQ(availability.catalogueVersion(), programPluginCatalogue().generation());
}

// Catches: the probes left at a fixed 48 kHz / 512 frames whatever the output's device runs at.
TEST(PluginWiring, ProbesRunAtTheOutputsRateAndBlockSize) {
    TempDir folder;
    // A helper that notes how it was started and ends: its probes count as failed.
    const auto helper = folder / "helper";
    const auto started = folder / "started";
    std::ofstream(helper) << "#!/bin/sh\necho \"$@\" >> '" << started.string() << "'\n";
    std::filesystem::permissions(helper, std::filesystem::perms::owner_all);
    AudioOutput output(std::make_unique<ManualAudioDevice>(), DeviceConfig{.sampleRate = 44100, .blockFrames = 256});
    ASSERT_TRUE(output.ensureOpen().empty());
    ProbedPluginAvailability availability(programPluginCatalogue(), helper, output);
    int changes = 0;
    availability.setChangeHandler([&] { ++changes; });
    Plugin plugin;
    plugin.id = Uuid::random();
    plugin.componentDescription = installed("http://drobilla.net/plugins/mda/Delay");
    availability.unavailablePlugins({{plugin.id, plugin}});
    ASSERT_TRUE(QTest::qWaitFor([&] { return changes > 0; }, 20000));
    std::ifstream in(started);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "--serve --rate 44100 --block 256 --spares 5");
}

// Catches: a rescan of the plug-in folders that the songs never hear of, so a plug-in installed
// while the program runs stays missing until the window is next activated.
TEST(PluginWiring, ARescanOfThePluginFoldersReachesTheSongsOnTheMainThread) {
    TempDir folder;
    PluginCatalogue catalogue(folder.path().string());
    ProbedPluginAvailability availability(catalogue, QV_PLUGIN_PROBE);
    int changes = 0;
    bool onMainThread = true;
    availability.setChangeHandler([&] {
        ++changes;
        onMainThread = onMainThread && QThread::currentThread() == qApp->thread();
    });
    const auto before = availability.catalogueVersion();
    std::filesystem::copy(QV_TEST_LV2_DIR "/quaverloom-test.lv2", folder / "quaverloom-test.lv2",
                          std::filesystem::copy_options::recursive);
    availability.catalogueVersion(); // notices the change, as a song's check does
    ASSERT_TRUE(QTest::qWaitFor([&] { return changes > 0; }, 20000));
    EXPECT_TRUE(onMainThread);
    EXPECT_GT(availability.catalogueVersion(), before);
}

// Fault caught: the application leaves each song on the silent stand-in engine, so play does nothing
// and the playhead never leaves zero.
TEST_F(LibraryTest, EachSongPlaysThroughItsOwnEngineOnTheProgramOutput) {
    {
        ProgramWithNewSong program;
        ASSERT_TRUE(program.song);
        const auto& first = program.song;
        const auto source = root / "take.wav";
        writeSndfile(source, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, 2, test::sine(48000, 2, 48000 * 3, 440.0));
        first->addTrack("Guitar", 1.0);
        ASSERT_TRUE(first->importAudio(source, first->currentState().tracks.begin()->first, 0.0));

        first->setIsLoaded(true); // as its screen does when it appears
        first->startPlayback();
        EXPECT_TRUE(QTest::qWaitFor([&] { return first->playbackPosition() > 0.2; }, 5000))
            << "the playhead stays at " << first->playbackPosition();
        first->stopPlayback();
    }
}

// Faults caught: the songs' MIDI engines made without the host plug-ins (an instrument falls back to
// the General MIDI sampler, effects drop out of the chain) or not told their song's folder (a preset
// naming a file the song keeps restores without it).
TEST_F(LibraryTest, MIDITracksPlayThroughTheHostPluginsWithTheirSongsFiles) {
    ASSERT_TRUE(testBundleListed);
    {
        ProgramWithNewSong program;
        ASSERT_TRUE(program.song);
        const auto& song = program.song;
        drainEvents(); // its screen opens first, as it does before the user can press play
        const auto piano = installed("http://drobilla.net/plugins/mda/Piano");
        const auto filestate = installed("http://quaverloom.test/plugins/filestate");
        ASSERT_NE(piano.componentSubType, 0u);
        ASSERT_NE(filestate.componentSubType, 0u);

        // Two identical piano tracks through the file-state effect; the quiet one's preset names a
        // file in the song's folder that sets the effect's level 60 dB down.
        std::filesystem::create_directories(song->storageFolder());
        std::ofstream(song->storageFolder() / "quiet.txt") << "0.001";
        const Uuid loud = Uuid::random(), quiet = Uuid::random();
        std::vector<DAWEvent> events;
        for (const auto& track : {loud, quiet}) {
            const Uuid take = Uuid::random(), clip = Uuid::random();
            events.push_back(DAWEvent::midiTrackAdded{track, song->id(), "Keys", 0, 1.0, 0, 0, Date{1.0}, TrackColor::teal});
            events.push_back(DAWEvent::takeAdded{take, track, "Take 1", 0.0});
            events.push_back(DAWEvent::midiClipAdded{clip, take, 0.0, 64.0});
            for (int beat = 0; beat < 64; ++beat)
                events.push_back(DAWEvent::midiNoteAdded{Uuid::random(), clip, 60, 110, double(beat), 1.0, 0});
        }
        song->dag().addCommit(Commit::make({song->dag().currentBranch()->headCommitID}, song->user().id,
                                           std::move(events), "Keys"));
        song->updateCurrentState();
        for (const auto& track : {loud, quiet}) {
            song->setInstrumentPlugin(track, piano.componentType, piano.componentSubType, piano.componentManufacturer,
                                      "Piano");
            song->addPlugin(track, filestate.componentType, filestate.componentSubType,
                            filestate.componentManufacturer, "File State");
        }
        const std::string preset =
            R"({"format":"lv2-state","ports":{},"state":"<urn:quaverloom:plugin-state> a <http://lv2plug.in/ns/ext/state#State> ; <http://quaverloom.test/plugins/filestate#sample> \"quiet.txt\"^^<http://lv2plug.in/ns/ext/atom#Path> .","uri":"http://quaverloom.test/plugins/filestate","version":1})";
        song->savePluginPreset(song->currentState().effectPlugins(quiet).back().id, Bytes(preset.begin(), preset.end()));

        song->setIsLoaded(true);
        song->startPlayback();
        ASSERT_TRUE(song->isPlaying()) << song->playbackError().value_or("");
        // The plug-ins join once their probes pass; from then the loud track sounds and the quiet one
        // stays far below it.
        const auto level = [&](const Uuid& track) {
            const auto& levels = song->trackAudioLevels();
            const auto found = levels.find(track);
            return found == levels.end() ? TrackAudioLevel::silent.peak : found->second.peak;
        };
        EXPECT_TRUE(QTest::qWaitFor([&] { return level(loud) > -40.0f && level(quiet) < level(loud) - 40.0f; }, 20000))
            << "loud " << level(loud) << " dB, quiet " << level(quiet) << " dB";
        song->stopPlayback();
    }
}

} // namespace
} // namespace qv
