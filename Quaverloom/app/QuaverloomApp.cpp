#include "QuaverloomApp.h"

#include <QApplication>
#include <QMenuBar>
#include <QMessageBox>
#include <QPointer>
#include <QScopedValueRollback>
#include <QSessionManager>
#include <QStandardPaths>
#include <QTimer>
#include <QVBoxLayout>

#include <cstdio>
#include <filesystem>

#include "Analytics.h"
#include "account/AuthRepository.h"
#include "account/AccountStore.h"
#include "CrashReporter.h"
#include "InstanceLock.h"
#include "log/Logger.h"
#include "MainWindow.h"
#include "RegisteredDefaults.h"
#include "ContentViewModel.h"
#include "collab/CollabServices.h"
#include "plugins/PluginCatalogue.h"
#include "plugins/PluginWindowManager.h"
#include "visual/GlSupport.h"
#include "visual/project/ProgramWaveformCache.h"
#include "visual/SpectrumAnalyzerView.h"
#include "SongScreenWiring.h"
#include "TerminationSignals.h"
#include "audio/AudioPlaybackService.h"
#include "audio/HostEffectFactory.h"
#include "midi/MIDIPlaybackService.h"
#include "history/BottomToolbar.h"
#include "Updater.h"
#include "WindowDestroyedWatch.h"
#include "WindowFrames.h"
#include "storage/SongFolderProvider.h"
#include "storage/TrackInputSettings.h"
#include "storage/UserDefaults.h"
#include "sync/project/ServerSyncOrchestrator.h"

#ifndef QV_APP_VERSION
#define QV_APP_VERSION "0.0.0"
#endif

namespace qv {

namespace {

QuaverloomApp::Factories withDefaults(QuaverloomApp::Factories f) {
    if (!f.delegate) f.delegate = [] { return std::make_unique<AppDelegate>(); };
    if (!f.authRepository) f.authRepository = []() -> AuthRepository& { return AccountStore::program(); };
    if (!f.settingsStore)
        f.settingsStore = [] {
            return std::make_unique<TrackInputSettingsStore>(TrackInputSettingsStore::defaultLocation());
        };
    if (!f.mixSettings)
        f.mixSettings = [] {
            return std::unique_ptr<SongMixSettings>(
                std::make_unique<SongMixSettingsFile>(SongMixSettingsFile::defaultLocation()));
        };
    if (!f.updater)
        f.updater = [] {
            const auto feed = userDefaults().stringValue(updateFeedKey).value_or("");
            return std::make_unique<FeedUpdater>(QUrl(QString::fromStdString(feed)), QV_APP_VERSION);
        };
    if (!f.syncOrchestrator)
        f.syncOrchestrator = [](std::function<void(const Uuid&)> songChangedOnDisk) {
            ServerSyncOrchestrator::Options options;
            options.songChangedOnDisk = std::move(songChangedOnDisk);
            return std::unique_ptr<SyncOrchestrator>(std::make_unique<ServerSyncOrchestrator>(std::move(options)));
        };
    if (!f.startUpdater)
        f.startUpdater = [](Updater& updater) {
            if (auto* feed = qobject_cast<FeedUpdater*>(&updater)) feed->start();
        };
    return f;
}

} // namespace

void AppDelegate::applicationDidFinishLaunching() {
    registerDefault(crashOnExceptionsKey, true);
    CrashReporter::configure(applicationDataFolder() / "CrashReports");
    CrashReporter::setCollectionEnabled(true);
}

QuaverloomApp::QuaverloomApp(Factories factories)
    : factories_(withDefaults(std::move(factories)))
    , delegate_(factories_.delegate())
    , authRepository_(factories_.authRepository()) {
    // The library, the sync and the collaboration clients take their token from the program's account.
    AuthRepository::setShared(&authRepository_);
    try {
        sharedModelContainer_ = factories_.settingsStore();
    } catch (const std::exception& e) {
        throw StartupError(std::string("Could not create ModelContainer: ") + e.what());
    }
    mixSettings_ = factories_.mixSettings();
    updaterController_ = std::make_unique<UpdaterController>(factories_.updater(), factories_.startUpdater);
    // The window must not wait for the plug-in scan: the catalogue lists from its cache, or scans, on
    // a thread of its own, and the views that need it show it loading meanwhile.
    startProgramPluginCatalogue(
        std::filesystem::path(QStandardPaths::writableLocation(QStandardPaths::CacheLocation).toStdString()) /
        "plugin-catalogue");
    PluginWindowManager::shared().setCatalogue(&programPluginCatalogue());
    PluginWindowManager::shared().setSessionSource(outputSession(AudioOutput::shared()));
    // The real sync runs the persisted queue once the library configures it for a signed-in user.
    syncOrchestrator_ = factories_.syncOrchestrator([this](const Uuid& songID) {
        if (contentModel_) contentModel_->songChangedOnDisk(songID);
    });
    SyncOrchestrator::setShared(syncOrchestrator_.get());
    // A branch push the server refused is followed by a commit sync of the loaded song.
    if (auto* server = dynamic_cast<ServerSyncOrchestrator*>(syncOrchestrator_.get())) {
        server->setSongLookup([this](const Uuid& id) { return contentModel_ ? contentModel_->findProject(id) : nullptr; });
        QObject::connect(server, &ServerSyncOrchestrator::songDeletedElsewhere, server, [this](const Uuid& id) {
            if (contentModel_) contentModel_->songDeletedElsewhere(id);
        });
    }
    if (!factories_.contentViewModel) factories_.contentViewModel = [this] { return makeContentViewModel(); };
    SongDetailView::setTimelineFactory(songTimelineFactory(sharedModelContainer_.get(), programPluginCatalogue()));
    SongDetailView::setMasterChainOpener(masterChainOpener(programPluginCatalogue()));
    SongDetailView::setCollabSheets(collaborationSheets([this] { return authRepository_.isAuthenticated(); }));
    SongDetailView::setSilentOutputCheck([] { return playsToNullDevice(AudioOutput::shared()); });
    BottomToolbar::setWindowOpener([this](const QString& identifier) { openWindow(identifier); });
}

ContentViewModel* QuaverloomApp::makeContentViewModel() {
    if (!pluginAvailability_)
        pluginAvailability_ =
            std::make_unique<ProbedPluginAvailability>(programPluginCatalogue(), pluginProbeBesideExecutable());
    ContentViewModel::Services services;
    services.authRepository = &authRepository_;
    services.projectServices.waveforms = &programWaveformCache();
    services.projectServices.plugins = pluginAvailability_.get();
    PluginWindowManager::shared().setAvailability(pluginAvailability_->sharedProbes());
    services.projectServices.inputChannel = inputChannelLookup(*sharedModelContainer_);
    services.projectServices.mixSettings = mixSettings_.get();
    // Each song plays and exports through the installed plug-ins, loading only those whose probe passed.
    HostEffectOptions effectOptions;
    effectOptions.availability = pluginAvailability_->sharedProbes();
    const EffectFactory effects = hostEffects(programPluginCatalogue(), effectOptions);
    // Playback starts at once: a plug-in still being probed joins its chain when its probe passes.
    effectOptions.deferUnprobed = true;
    const EffectFactory playbackEffects = hostEffects(programPluginCatalogue(), effectOptions);
    services.projectServices.makePlayback = [playbackEffects] {
        auto playback = std::make_shared<AudioPlaybackService>(AudioOutput::shared(), playbackEffects);
        // A song's instances are kept between its preparations until the installed plug-ins change.
        playback->setEffectVersion(hostEffectsVersion(programPluginCatalogue()));
        return playback;
    };
    services.projectServices.makeMIDIPlayback = [playbackEffects] {
        return std::make_shared<MIDIPlaybackService>(AudioOutput::shared(), playbackEffects);
    };
    if (!exporter_) exporter_ = std::make_shared<AudioExportService>(effects);
    services.projectServices.exporter = exporter_;
    services.syncOrchestrator = syncOrchestrator_.get();
    auto* model = new ContentViewModel(services);
    contentModel_ = model;
    // A probe's news reaches the songs on screen: they ask again, and drop what they cached.
    pluginAvailability_->setChangeHandler(
        [model = QPointer<ContentViewModel>(model)] {
            if (model) model->recheckPluginAvailability();
        });
    // So does the catalogue's first listing, which songs opened before it could not be checked against.
    programPluginCatalogue().whenListed([model = QPointer<ContentViewModel>(model)] {
        QMetaObject::invokeMethod(
            qApp,
            [model] {
                if (model) model->recheckPluginAvailability();
            },
            Qt::QueuedConnection);
    });
    // A song's plug-in windows close with its screen, so no editor saves into a song that is gone.
    QObject::connect(model, &ContentViewModel::selectedSongIDChanged, model,
                     [](std::optional<Uuid> previous, std::optional<Uuid>) {
                         if (previous) PluginWindowManager::shared().closeSongWindows(*previous);
                     });
    return model;
}

QuaverloomApp::~QuaverloomApp() {
    // The timeline factory reaches into this application's settings store.
    SongDetailView::setTimelineFactory({});
    SongDetailView::setMasterChainOpener({});
    SongDetailView::setCollabSheets({});
    PluginWindowManager::shared().setAvailability(nullptr);
    PluginWindowManager::shared().setSessionSource({});
    // The program ends with its windows on screen: they reopen where they are now.
    if (mainWindow_ && mainWindow_->isVisible()) mainWindow_->frameKeeper().remember();
    if (spectrumWindow_ && spectrumWindow_->isVisible())
        if (auto* keeper = spectrumWindow_->findChild<WindowFrameKeeper*>(QString(), Qt::FindDirectChildrenOnly))
            keeper->remember();
    mainWindow_.reset();
    if (spectrumWindow_) delete spectrumWindow_.data();
    if (&SyncOrchestrator::shared() == syncOrchestrator_.get()) SyncOrchestrator::setShared(nullptr);
    if (&AuthRepository::shared() == &authRepository_) AuthRepository::setShared(nullptr);
}

CheckForUpdatesViewModel& QuaverloomApp::checkForUpdatesViewModel() {
    if (!checkForUpdatesViewModel_)
        checkForUpdatesViewModel_ = std::make_unique<CheckForUpdatesViewModel>(updaterController_->updater());
    return *checkForUpdatesViewModel_;
}

MainWindow& QuaverloomApp::mainWindow() {
    if (!mainWindow_) {
        mainWindow_ = std::make_unique<MainWindow>(authRepository_, factories_.contentViewModel);
        mainWindow_->setSettingsStore(sharedModelContainer_.get());
        buildMenus(*mainWindow_->menuBar());
    }
    return *mainWindow_;
}

void QuaverloomApp::buildMenus(QMenuBar& bar) {
    QMenu* app = bar.addMenu(QStringLiteral("Quaverloom"));
    QAction* about = app->addAction(QStringLiteral("About Quaverloom"));
    about->setMenuRole(QAction::AboutRole);
    connect(about, &QAction::triggered, this, [this] {
        QMessageBox::about(mainWindow_.get(), QStringLiteral("About Quaverloom"),
                           QStringLiteral("Quaverloom " QV_APP_VERSION));
    });
    // The update command sits right after the application-information item.
    app->addAction(new CheckForUpdatesView(checkForUpdatesViewModel(), app));
    app->addSeparator();
    QAction* quit = app->addAction(QStringLiteral("Quit Quaverloom"));
    quit->setShortcut(QKeySequence::Quit);
    // From every window of the program: plug-in editors and the spectrum analyzer have no menu bar.
    quit->setShortcutContext(Qt::ApplicationShortcut);
    connect(quit, &QAction::triggered, this, &QuaverloomApp::quit);
    QMenu* window = bar.addMenu(QStringLiteral("Window"));
    connect(window->addAction(QStringLiteral("Spectrum Analyzer")), &QAction::triggered, this,
            [this] { openWindow(QString::fromLatin1(spectrumAnalyzerWindowID)); });
}

QWidget* QuaverloomApp::openWindow(const QString& identifier) {
    if (identifier == QLatin1String(spectrumAnalyzerWindowID)) {
        if (!spectrumWindow_) {
            auto* window = new QWidget(nullptr, Qt::Window);
            window->setObjectName(identifier);
            window->setWindowTitle(QStringLiteral("Spectrum Analyzer"));
            auto* layout = new QVBoxLayout(window);
            layout->setContentsMargins(0, 0, 0, 0);
            layout->addWidget(new SpectrumAnalyzerView(window));
            new WindowFrameKeeper(*window, spectrumAnalyzerWindowID, QSize(600, 400));
            spectrumWindow_ = window;
        }
        spectrumWindow_->show();
        spectrumWindow_->raise();
        spectrumWindow_->activateWindow();
        return spectrumWindow_;
    }
    if (identifier == QLatin1String("main")) {
        mainWindow().show();
        return &mainWindow();
    }
    return nullptr;
}

void QuaverloomApp::quit() {
    // Qt first asks each window to close, and one may refuse (a sheet that only its presenter
    // closes), which would leave the program running, recording. Nothing here asks the user
    // before it ends: the loop ends all the same, and the takes are saved as it does.
    QApplication::quit();
    QApplication::exit(0);
}

void QuaverloomApp::quitFromOutside(const std::string& why) {
    // A quit under way may run the loop (a save waiting on something): a signal handled there
    // would start the same quit again inside it.
    if (quittingFromOutside_) return;
    const QScopedValueRollback guard(quittingFromOutside_, true);
    Logger("App").info([&] { return why + ": quitting"; });
    quit();
}

int QuaverloomApp::run() {
    // A shutdown, a logout or a `kill` ends the program as Quit does, and so does the main window
    // destroyed by another program: the takes are saved and the windows' frames kept.
    TerminationSignals terminations;
    connect(&terminations, &TerminationSignals::received, this, [this](int signal) {
        quitFromOutside(std::string("Received ") + TerminationSignals::name(signal));
    });
    WindowDestroyedWatch watch(mainWindow());
    connect(&watch, &WindowDestroyedWatch::destroyedFromOutside, this,
            [this] { quitFromOutside("The main window was destroyed by another program"); });
    // A session manager asks for the work to be kept before it ends the session (its "die" then
    // quits through the loop): a take cannot be kept while it is still being recorded.
    connect(qApp, &QGuiApplication::commitDataRequest, this, [this](QSessionManager&) {
        if (contentModel_) contentModel_->endAllRecordingsAndSave();
    });
    mainWindow().show();
    QTimer::singleShot(0, this, [this] { delegate_->applicationDidFinishLaunching(); });
    // The takes are saved as the loop ends; from here a signal ends a quit that hangs, as before.
    return QApplication::exec();
}

int runQuaverloom(int argc, char** argv, QuaverloomApp::Factories factories, bool enterLoop) {
    std::unique_ptr<QApplication> owned;
    if (!QApplication::instance()) {
        configureOpenGL(); // before the application object, which makes the shared GL context
        QApplication::setOrganizationName(QStringLiteral("Quaverloom"));
        QApplication::setApplicationName(QStringLiteral("Quaverloom"));
        QApplication::setApplicationVersion(QStringLiteral(QV_APP_VERSION));
        owned = std::make_unique<QApplication>(argc, argv);
    }
    // Before anything reads or writes a song.
    const std::filesystem::path dataRoot = SongFolderProvider::shared().dataRootFolder();
    const InstanceLock instance(dataRoot);
    switch (instance.outcome()) {
    case InstanceLock::Outcome::acquired:
        break;
    case InstanceLock::Outcome::heldByAnother: {
        const QString message = alreadyRunningMessage(dataRoot);
        std::fprintf(stderr, "%s\n", message.toLocal8Bit().constData());
        std::fflush(stderr);
        QMessageBox box(QMessageBox::Warning, alreadyRunningTitle(), message, QMessageBox::Ok);
        box.setObjectName(QStringLiteral("alreadyRunning"));
        box.setTextFormat(Qt::PlainText);
        box.exec();
        return 1;
    }
    case InstanceLock::Outcome::unavailable:
        // The library reports the unusable folder itself.
        Logger("App").warn([&] { return "Could not lock the data folder " + instance.file().string(); });
        break;
    }
    // The program talks to the server about shared songs and merge requests; tests install their own.
    if (enterLoop) installCollaborationServices();

    std::unique_ptr<QuaverloomApp> app;
    try {
        app = std::make_unique<QuaverloomApp>(std::move(factories));
    } catch (const StartupError& e) {
        std::fprintf(stderr, "%s\n", e.what());
        std::fflush(stderr);
        return 1;
    }
    if (!enterLoop) {
        app->mainWindow().show();
        return 0;
    }
    app->run();
    // A first start's plug-in scan may still run: it is stopped and joined here, so no thread of it
    // is left when main returns and the libraries it uses are taken down.
    stopProgramPluginCatalogue();
    return 0;
}

} // namespace qv
