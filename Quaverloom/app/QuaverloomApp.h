#pragma once

#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

class QMenuBar;
#include <QWidget>

namespace qv {

class AudioExportService;
class AuthRepository;
class CheckForUpdatesViewModel;
class ContentViewModel;
class MainWindow;
class ProbedPluginAvailability;
class SyncOrchestrator;
class TrackInputSettingsStore;
class SongMixSettings;
class Updater;
class UpdaterController;
class Uuid;

// Answers the end of launching: registers the crash-on-exceptions default and starts the local crash
// reporter with collection on.
class AppDelegate {
public:
    virtual ~AppDelegate() = default;
    virtual void applicationDidFinishLaunching();
};

// Start-up could not go on; what() is the message the user is given.
class StartupError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The application object: the program's services, its two windows and its one menu command.
class QuaverloomApp : public QObject {
    Q_OBJECT
public:
    // How each service comes into being; production defaults for any left empty (tests record the
    // order and make steps fail).
    struct Factories {
        std::function<std::unique_ptr<AppDelegate>()> delegate;
        std::function<AuthRepository&()> authRepository;
        std::function<std::unique_ptr<TrackInputSettingsStore>()> settingsStore;
        std::function<std::unique_ptr<SongMixSettings>()> mixSettings;
        std::function<std::unique_ptr<Updater>()> updater;
        std::function<void(Updater&)> startUpdater;
        std::function<ContentViewModel*()> contentViewModel;
        // The program's sync, installed as the shared one for the application's lifetime. Given a
        // function that tells the library a song changed on disk.
        std::function<std::unique_ptr<SyncOrchestrator>(std::function<void(const Uuid& songID)>)>
            syncOrchestrator;
    };

    // Throws StartupError("Could not create ModelContainer: ...") when the settings store fails.
    explicit QuaverloomApp(Factories factories = {});
    ~QuaverloomApp() override;

    AppDelegate& delegate() const { return *delegate_; }
    AuthRepository& authRepository() const { return authRepository_; }
    SyncOrchestrator& syncOrchestrator() const { return *syncOrchestrator_; }
    TrackInputSettingsStore& sharedModelContainer() const { return *sharedModelContainer_; }
    UpdaterController& updaterController() const { return *updaterController_; }
    // Made from the updater the first time the menu command is built, then kept.
    CheckForUpdatesViewModel& checkForUpdatesViewModel();
    bool hasCheckForUpdatesViewModel() const { return checkForUpdatesViewModel_ != nullptr; }

    // The main window, with its menu bar; made on first call.
    MainWindow& mainWindow();
    // Opens the window with that identifier ("spectrum-analyzer"), or brings the open one forward.
    QWidget* openWindow(const QString& identifier);
    QWidget* spectrumAnalyzerWindow() const { return spectrumWindow_; }

    // Shows the main window and runs the launch steps once the loop runs; returns the loop's status.
    // Until the loop ends, SIGTERM, SIGINT and SIGHUP and the main window destroyed by another
    // program quit as the menu's Quit does.
    int run();
    // The menu's Quit: the windows are asked to close, and the loop ends whatever they answer; the
    // takes are saved as it does.
    void quit();

private:
    void buildMenus(QMenuBar& bar);
    // Quit, for a reason from outside the program, logged.
    void quitFromOutside(const std::string& why);
    // The library of the main window, over the program's services.
    ContentViewModel* makeContentViewModel();

    Factories factories_;
    std::unique_ptr<AppDelegate> delegate_;
    AuthRepository& authRepository_;
    std::unique_ptr<TrackInputSettingsStore> sharedModelContainer_;
    std::unique_ptr<SongMixSettings> mixSettings_;
    std::unique_ptr<UpdaterController> updaterController_;
    std::unique_ptr<CheckForUpdatesViewModel> checkForUpdatesViewModel_;
    // Before the window, whose songs ask it.
    std::unique_ptr<ProbedPluginAvailability> pluginAvailability_;
    std::shared_ptr<AudioExportService> exporter_; // every song's export, through the installed plug-ins
    // The sync: before the library, which configures it; the library it tells of pulled songs.
    std::unique_ptr<SyncOrchestrator> syncOrchestrator_;
    QPointer<ContentViewModel> contentModel_;
    std::unique_ptr<MainWindow> mainWindow_;
    QPointer<QWidget> spectrumWindow_;
    bool quittingFromOutside_ = false;
};

// The entry point's body: makes the application (using a QApplication already running, else its
// own), reports a start-up failure on standard error and returns 1 without opening a window.
int runQuaverloom(int argc, char** argv, QuaverloomApp::Factories factories = {}, bool enterLoop = true);

} // namespace qv
