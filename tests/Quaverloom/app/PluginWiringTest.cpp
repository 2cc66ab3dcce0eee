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
#include "plugins/PluginParameterView.h"
#include "plugins/PluginWindowManager.h"
#include "storage/TrackInputSettings.h"

#include <QPointer>

#include <sndfile.h>
#include <QThread>
#include <QTest>

#include <gtest/gtest.h>

namespace qv {
namespace {
using namespace test;

class SilentUpdater : public Updater {
public:
    bool canCheckForUpdates() const override { return false; }
    void checkForUpdates() override {}
};

// The program's own wiring over a signed-out account, temporary settings and no update checks.
QuaverloomApp::Factories quietApp(TestAuthRepository& auth) {
    QuaverloomApp::Factories f;
    f.authRepository = [&auth]() -> AuthRepository& { return auth; };
    f.settingsStore = [] { return TrackInputSettingsStore::temporary(); };
    f.updater = [] { return std::make_unique<SilentUpdater>(); };
    f.startUpdater = [](Updater&) {};
    return f;
}

// Faults caught: the application never gives the window manager a catalogue, so opening an editor
// dereferences nothing; a song's editor windows stay open, saving into it, once another song shows.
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

// Fault caught: the application leaves each song on the silent stand-in engine, so play does nothing
// and the playhead never leaves zero.
TEST_F(LibraryTest, EachSongPlaysThroughItsOwnEngineOnTheProgramOutput) {
    TestAuthRepository auth;
    const auto f = quietApp(auth);
    {
        QuaverloomApp app(f);
        captureStdout([&] { app.mainWindow(); });
        auto& vm = app.mainWindow().mainContent()->contentView()->viewModel();
        captureStdout([&] { vm.createSong(); });
        ASSERT_FALSE(vm.localSongProjects().empty());
        const auto first = vm.localSongProjects().at(0);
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

} // namespace
} // namespace qv
