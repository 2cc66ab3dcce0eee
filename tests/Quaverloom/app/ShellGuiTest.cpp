#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QToolBar>
#include <QToolButton>

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <thread>

#include "AppTestSupport.h"
#include "app/ContentView.h"
#include "app/DetailViews.h"
#include "app/FeedbackView.h"
#include "app/MainWindow.h"
#include "app/QuaverloomApp.h"
#include "app/Updater.h"
#include "storage/TrackInputSettings.h"

namespace qv::test {
namespace {

// Screenshots land in the build folder for a person to look at.
void screenshot(QWidget& widget, const std::string& name) {
    drainEvents();
    const auto dir = fs::path(QV_TEST_BINARY_DIR) / "screenshots";
    fs::create_directories(dir);
    EXPECT_TRUE(widget.grab().save(QString::fromStdString((dir / (name + ".png")).string())));
}

QStringList sidebarObjectNames(ContentView& view) {
    QStringList names;
    for (int i = 0; i < view.sidebar()->count(); ++i)
        if (QWidget* w = view.sidebar()->itemWidget(view.sidebar()->item(i))) names << w->objectName();
    return names;
}

class ShellGui : public LibraryTest {
protected:
    // The main window over the test's services, shown.
    MainWindow& showWindow() {
        window = std::make_unique<MainWindow>(auth, [this] { return &makeModelForWindow(); });
        window->resize(900, 560);
        window->show();
        drainEvents();
        return *window;
    }
    ContentViewModel& makeModelForWindow() {
        makeModel();
        return *model.release(); // the view owns it
    }
    ContentView& content() { return *window->mainContent()->contentView(); }
    ContentViewModel& vm() { return content().viewModel(); }
    void TearDown() override {
        window.reset();
        LibraryTest::TearDown();
    }
    std::unique_ptr<MainWindow> window;
};

TEST_F(ShellGui, SignedOutEmptyLibraryThenCreateSelectAndDelete) {
    captureStdout([&] { showWindow(); });
    EXPECT_EQ(sidebarObjectNames(content()), QStringList{"localSongsSection"});
    auto* empty = content().findChild<QLabel*>("emptyStateText");
    ASSERT_TRUE(empty);
    EXPECT_EQ(content().detailWidget(), empty);
    EXPECT_EQ(empty->text(), "Select or create a song");
    auto* account = window->mainContent()->accountControl();
    EXPECT_EQ(account->text(), "Sign In");
    screenshot(*window, "main-window-empty-signed-out");

    auto* add = content().findChild<QToolButton*>("addSongButton");
    ASSERT_TRUE(add);
    captureStdout([&] {
        add->click();
        drainEvents();
    });
    ASSERT_EQ(vm().localSongProjects().size(), 1u);
    const auto song = vm().localSongProjects()[0];
    const QString rowName = "localSongRow_" + QString::fromStdString(song->id().toString());
    auto* row = content().sidebar()->findChild<QWidget*>(rowName);
    ASSERT_TRUE(row) << sidebarObjectNames(content()).join(",").toStdString();
    EXPECT_EQ(row->findChild<QLabel*>("songName")->text(), "Song 1");
    EXPECT_EQ(row->findChild<QLabel*>("songTempo")->text(), "120 BPM");
    EXPECT_EQ(row->findChild<QLabel*>("songName")->textFormat(), Qt::PlainText);
    auto* detail = qobject_cast<SongDetailView*>(content().detailWidget());
    ASSERT_TRUE(detail) << "the new song is selected and shown";
    EXPECT_EQ(detail->objectName(), "songDetailView");
    EXPECT_EQ(detail->project(), song);
    screenshot(*window, "main-window-new-song");

    // A second song, then select the first through the sidebar.
    captureStdout([&] {
        add->click();
        drainEvents();
    });
    ASSERT_EQ(vm().localSongProjects().size(), 2u);
    EXPECT_EQ(vm().selectedSongID(), vm().localSongProjects()[1]->id());
    content().sidebar()->setCurrentItem(content().rowFor(rowName));
    drainEvents();
    EXPECT_EQ(vm().selectedSongID(), song->id());
    EXPECT_EQ(qobject_cast<SongDetailView*>(content().detailWidget())->project(), song);
    EXPECT_TRUE(content().contextMenuEntries(song->id()).isEmpty()) << "no Move to Cloud while signed out";

    // Delete through the song screen.
    detail = qobject_cast<SongDetailView*>(content().detailWidget());
    detail->confirmDelete = [](QWidget*) { return true; };
    const auto folder = vm().songFolderOf(*song);
    captureStdout([&] {
        detail->findChild<QPushButton*>("deleteSongButton")->click();
        drainEvents();
    });
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_EQ(vm().localSongProjects().size(), 1u);
    EXPECT_FALSE(vm().selectedSongID());
    EXPECT_EQ(content().detailWidget(), empty);
}

TEST_F(ShellGui, SectionsSignedInWithSharedSongsAndWhileTheyLoad) {
    const auto local = storeSong(deviceProfile(), "Sketch <b>bold</b>", 1000, 128.4);
    auth.signIn("user-1");
    const auto account = storeSong(*auth.profile, "Older Song", 500, 90.6);
    // Loading the list takes until the test answers; meanwhile the section shows "Loading...".
    shared.serverFails = false;
    shared.server = {
        SharedSongInfo{Uuid::random(), "Band Demo", "owner-1", "Alex", std::nullopt, std::nullopt,
                       AccessLevel::readWrite, Date{10}},
        SharedSongInfo{Uuid::random(), "Read Me", "owner-2", std::nullopt, std::nullopt, std::nullopt,
                       AccessLevel::read, Date{20}},
    };
    defaults.setString(lastOpenedSongIDKey, account.toString());
    captureStdout([&] {
        showWindow();
        // Stop the moves so the local section stays for the picture: move is tested elsewhere.
    });
    EXPECT_TRUE(sidebarObjectNames(content()).contains("mySongsSection"));
    captureStdout([&] { waitFor([&] { return !vm().isLoadingSharedSongs(); }); });
    const QStringList names = sidebarObjectNames(content());
    EXPECT_TRUE(names.contains("sharedSongsSection")) << names.join(",").toStdString();
    EXPECT_EQ(names.filter("sharedSongRow_").size(), 2);
    EXPECT_FALSE(names.contains("localSongsSection")) << "local songs moved into the account";
    EXPECT_TRUE(names.contains("songRow_" + QString::fromStdString(local.toString())));
    // Rows newest-created first, with the tempo rounded.
    const int localIndex = names.indexOf("songRow_" + QString::fromStdString(local.toString()));
    const int accountIndex = names.indexOf("songRow_" + QString::fromStdString(account.toString()));
    EXPECT_LT(localIndex, accountIndex);
    auto* localRow = content().sidebar()->findChild<QWidget*>(names[localIndex]);
    EXPECT_EQ(localRow->findChild<QLabel*>("songTempo")->text(), "128 BPM");
    EXPECT_EQ(localRow->findChild<QLabel*>("songName")->text(), "Sketch <b>bold</b>") << "shown as typed";
    EXPECT_EQ(content()
                  .sidebar()
                  ->findChild<QWidget*>(names[accountIndex])
                  ->findChild<QLabel*>("songTempo")
                  ->text(),
              "91 BPM");
    auto badges = content().sidebar()->findChildren<QLabel*>("accessBadge");
    ASSERT_EQ(badges.size(), 2);
    EXPECT_EQ(badges[0]->text(), "Can Edit");
    EXPECT_EQ(badges[1]->text(), "Read Only");
    EXPECT_EQ(vm().selectedSongID(), account);
    screenshot(*window, "main-window-signed-in-shared");

    // Choosing a shared song shows its screen and leaves the selection alone.
    content().sidebar()->setCurrentItem(content().rowFor(names.filter("sharedSongRow_")[0]));
    drainEvents();
    EXPECT_EQ(content().detailWidget()->objectName(), "sharedSongDetailView");
    EXPECT_EQ(vm().selectedSongID(), account);

    // While a fetch runs with nothing listed, the section shows "Loading...".
    shared.server.clear();
    captureStdout([&] { vm().loadSharedSongs(); });
    // The fetch answered with nothing yet: still flagged until its task runs.
    EXPECT_TRUE(vm().isLoadingSharedSongs());
    captureStdout([&] { waitFor([&] { return !vm().isLoadingSharedSongs(); }); });
    EXPECT_FALSE(sidebarObjectNames(content()).contains("sharedSongsSection"));
}

TEST_F(ShellGui, SharedSongsLoadingRowAndSignedOutSections) {
    auth.signIn("user-1");
    captureStdout([&] { showWindow(); });
    // The fetch is held, so the section shows its progress row.
    shared.server.clear();
    shared.hold = true;
    vm().loadSharedSongs();
    drainEvents();
    EXPECT_TRUE(sidebarObjectNames(content()).contains("sharedSongsLoading"));
    EXPECT_TRUE(sidebarObjectNames(content()).contains("mySongsSection"));
    EXPECT_FALSE(sidebarObjectNames(content()).contains("localSongsSection")) << "no local songs signed in";
    screenshot(*window, "main-window-shared-loading");
    shared.release();
    ASSERT_TRUE(waitFor([&] { return !vm().isLoadingSharedSongs(); }));
    EXPECT_FALSE(sidebarObjectNames(content()).contains("sharedSongsSection")) << "loading ended with none";
    auth.signOut();
    drainEvents();
    EXPECT_EQ(sidebarObjectNames(content()), QStringList{"localSongsSection"});
}

TEST_F(ShellGui, LoadingViewWhileTheSessionIsRestored) {
    auth.loading = true;
    auth.signIn("user-1");
    showWindow();
    EXPECT_TRUE(window->mainContent()->isShowingLoading());
    EXPECT_FALSE(window->mainContent()->contentView()) << "no library yet";
    EXPECT_FALSE(window->toolbar()->isVisible()) << "no account control while loading";
    screenshot(*window, "main-window-loading");
    captureStdout([&] {
        auth.setLoading(false);
        drainEvents();
    });
    EXPECT_FALSE(window->mainContent()->isShowingLoading());
    EXPECT_TRUE(window->toolbar()->isVisible());
    // Signed in without a picture: the plain symbol, not the framed avatar.
    EXPECT_FALSE(window->mainContent()->accountControl()->isFramedAvatar());
    window->mainContent()->accountControl()->click();
    EXPECT_TRUE(window->mainContent()->showingProfile());
}

// ---- feedback form against a server on 127.0.0.1 ----

class FeedbackServer {
public:
    std::function<void(const httplib::Request&, httplib::Response&)> answer;
    std::string lastBody;
    int port = 0;

    FeedbackServer() {
        server_.Post("/api/feedback", [this](const httplib::Request& req, httplib::Response& res) {
            lastBody = req.body;
            answer(req, res);
        });
        port = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
    }
    ~FeedbackServer() {
        server_.stop();
        thread_.join();
    }
    QUrl base() const { return QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(port)); }

private:
    httplib::Server server_;
    std::thread thread_;
};

TEST(FeedbackForm, SendsTheMessageAndThanksTheUser) {
    FeedbackServer server;
    server.answer = [](const httplib::Request&, httplib::Response& res) { res.status = 201; };
    FeedbackView view(new FeedbackViewModel(server.base()));
    view.show();
    auto* send = view.findChild<QPushButton*>("feedbackSend");
    EXPECT_FALSE(send->isEnabled());
    view.findChild<QPlainTextEdit*>("feedbackMessage")->setPlainText(" \n  ");
    EXPECT_FALSE(send->isEnabled()) << "white space alone cannot be sent";
    view.findChild<QPlainTextEdit*>("feedbackMessage")->setPlainText("The loop button sticks.");
    EXPECT_TRUE(send->isEnabled());
    screenshot(view, "feedback-form");
    send->click();
    EXPECT_EQ(send->text(), "Sending...");
    EXPECT_FALSE(send->isEnabled());
    ASSERT_TRUE(
        waitFor([&] { return view.model().submitStatus() == FeedbackViewModel::SubmitStatus::success; }));
    EXPECT_EQ(nlohmann::json::parse(server.lastBody),
              nlohmann::json({{"message", "The loop button sticks."}}))
        << "an empty e-mail is left out";
    EXPECT_TRUE(view.model().message().isEmpty());
    EXPECT_TRUE(view.findChild<QPushButton*>("feedbackDone")->isVisible());
    screenshot(view, "feedback-form-sent");
}

TEST(FeedbackForm, AServerErrorShowsABoundedPlainExcerpt) {
    FeedbackServer server;
    const std::string page =
        "<html><body><h1>Internal error</h1>\n\n" + std::string(5000, 'x') + "</body></html>";
    server.answer = [&](const httplib::Request&, httplib::Response& res) {
        res.status = 500;
        res.set_content(page, "text/html");
    };
    FeedbackView view(new FeedbackViewModel(server.base()));
    view.show();
    view.findChild<QLineEdit*>("feedbackEmail")->setText(" ");
    view.findChild<QPlainTextEdit*>("feedbackMessage")->setPlainText("Crash on export");
    view.findChild<QPushButton*>("feedbackSend")->click();
    ASSERT_TRUE(
        waitFor([&] { return view.model().submitStatus() == FeedbackViewModel::SubmitStatus::error; }));
    EXPECT_EQ(nlohmann::json::parse(server.lastBody)["email"], " ") << "sent exactly as typed";
    auto* error = view.findChild<QLabel*>("feedbackError");
    EXPECT_EQ(error->textFormat(), Qt::PlainText);
    const QString text = error->text();
    EXPECT_TRUE(text.startsWith("Failed to send feedback: <html><body><h1>Internal error</h1> xxx"))
        << text.toStdString();
    EXPECT_LE(text.size(),
              QString("Failed to send feedback: ").size() + FeedbackViewModel::maxServerExcerpt + 1);
    EXPECT_FALSE(text.contains('\n'));
    EXPECT_EQ(view.model().message(), "Crash on export") << "typed text stays after a failure";
    screenshot(view, "feedback-form-server-error");

    // Sending again first clears the old error.
    server.answer = [](const httplib::Request&, httplib::Response& res) { res.status = 200; };
    view.findChild<QPushButton*>("feedbackSend")->click();
    EXPECT_FALSE(error->isVisible());
    ASSERT_TRUE(
        waitFor([&] { return view.model().submitStatus() == FeedbackViewModel::SubmitStatus::success; }));
}

TEST(FeedbackForm, ExcerptsOfServerAnswers) {
    struct Case {
        QByteArray body;
        QString expected;
    };
    const std::vector<Case> cases = {
        {"", ""},
        {"Bad request", "Bad request"},
        {"\xff\xfe", "Unknown error"},
        {"line one\r\n\tline two\x07", "line one line two"},
        {QByteArray(300, 'a'), QString(200, 'a') + QChar(0x2026)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FeedbackViewModel::serverExcerpt(c.body), c.expected) << c.body.toStdString();
}

TEST(FeedbackForm, ATimeoutIsReportedAndTheFormCanBeUsedAgain) {
    FeedbackServer server;
    server.answer = [](const httplib::Request&, httplib::Response& res) {
        std::this_thread::sleep_for(std::chrono::milliseconds(800));
        res.status = 200;
    };
    FeedbackViewModel model(server.base(), std::chrono::milliseconds(200));
    model.setMessage("Hello");
    model.submitFeedback();
    ASSERT_TRUE(waitFor([&] { return !model.isSubmitting(); }, 3000));
    EXPECT_EQ(model.submitStatus(), FeedbackViewModel::SubmitStatus::error);
    EXPECT_EQ(model.errorMessage(), "The request timed out.");
    EXPECT_TRUE(model.canSubmit());
}

// ---- start-up and the update command ----

class RecordingUpdater : public Updater {
public:
    bool can = false;
    int checks = 0;
    bool canCheckForUpdates() const override { return can; }
    void checkForUpdates() override { ++checks; }
    void set(bool value) {
        can = value;
        emit canCheckForUpdatesChanged();
    }
};

TEST(Startup, ServicesComeUpInOrderAndTheUpdateViewModelOnFirstMenuBuild) {
    InMemoryUserDefaults defaults;
    setUserDefaults(&defaults);
    std::vector<std::string> order;
    TestAuthRepository auth;
    RecordingUpdater* updater = nullptr;
    QuaverloomApp::Factories f;
    f.delegate = [&] {
        order.push_back("delegate");
        return std::make_unique<AppDelegate>();
    };
    f.authRepository = [&]() -> AuthRepository& {
        order.push_back("auth");
        return auth;
    };
    f.settingsStore = [&] {
        order.push_back("store");
        return TrackInputSettingsStore::temporary();
    };
    f.updater = [&] {
        order.push_back("updater");
        auto u = std::make_unique<RecordingUpdater>();
        updater = u.get();
        return u;
    };
    f.startUpdater = [&](Updater&) { order.push_back("start updater"); };
    {
        QuaverloomApp app(f);
        EXPECT_EQ(order, (std::vector<std::string>{"delegate", "auth", "store", "updater", "start updater"}));
        EXPECT_FALSE(app.hasCheckForUpdatesViewModel());
        captureStdout([&] { app.mainWindow(); });
        ASSERT_TRUE(app.hasCheckForUpdatesViewModel());
        auto& vmodel = app.checkForUpdatesViewModel();
        EXPECT_EQ(&vmodel, &app.checkForUpdatesViewModel());

        // The command follows the updater once the main thread has run the mirrored read.
        QAction* command = nullptr;
        for (QAction* a : app.mainWindow().menuBar()->actions()[0]->menu()->actions())
            if (a->text() == QString::fromUtf8("Check for Updates\u2026")) command = a;
        ASSERT_TRUE(command);
        EXPECT_FALSE(command->isEnabled());
        updater->set(true);
        EXPECT_FALSE(command->isEnabled()) << "not before the main queue ran";
        drainEvents();
        EXPECT_TRUE(command->isEnabled());
        command->trigger();
        EXPECT_EQ(updater->checks, 1);

        // One spectrum window however often it is opened.
        QWidget* first = app.openWindow("spectrum-analyzer");
        EXPECT_EQ(app.openWindow("spectrum-analyzer"), first);
        EXPECT_EQ(first->windowTitle(), "Spectrum Analyzer");
        EXPECT_EQ(first->size(), QSize(600, 400));
        screenshot(*first, "spectrum-analyzer");
    }
    setUserDefaults(nullptr);
}

TEST(Startup, ASettingsStoreThatCannotBeCreatedStopsBeforeAnyWindow) {
    QuaverloomApp::Factories f;
    TestAuthRepository auth;
    f.authRepository = [&]() -> AuthRepository& { return auth; };
    f.settingsStore = []() -> std::unique_ptr<TrackInputSettingsStore> {
        // A store file below a regular file cannot be created.
        return std::make_unique<TrackInputSettingsStore>("/dev/null/TrackInputSettings.sqlite");
    };
    std::fflush(stderr);
    char path[] = "/tmp/qv-app-err-XXXXXX";
    const int fd = mkstemp(path);
    const int saved = dup(STDERR_FILENO);
    dup2(fd, STDERR_FILENO);
    char arg0[] = "quaverloom";
    char* argv[] = {arg0, nullptr};
    const int status = runQuaverloom(1, argv, f, false);
    std::fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);
    close(fd);
    std::ifstream in(path);
    std::string err((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    unlink(path);
    EXPECT_NE(status, 0);
    EXPECT_EQ(err.rfind("Could not create ModelContainer: ", 0), 0u) << err;
    for (QWidget* w : QApplication::topLevelWidgets())
        EXPECT_FALSE(w->isVisible()) << w->objectName().toStdString();
}

TEST(Updates, AFeedTellsWhetherANewerVersionExistsAndNoFeedDisablesTheCommand) {
    FeedUpdater none(QUrl(), "1.0.0", [](const UpdateCheckOutcome&) {});
    none.start();
    EXPECT_FALSE(none.canCheckForUpdates());
    FeedUpdater notWeb(QUrl("file:///etc/passwd"), "1.0.0", [](const UpdateCheckOutcome&) {});
    notWeb.start();
    EXPECT_FALSE(notWeb.canCheckForUpdates());

    httplib::Server server;
    std::string latest = "1.10.0";
    server.Get("/feed.json", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(nlohmann::json{{"version", latest}}.dump(), "application/json");
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread thread([&] { server.listen_after_bind(); });
    std::vector<UpdateCheckOutcome> shown;
    FeedUpdater updater(QUrl(QStringLiteral("http://127.0.0.1:%1/feed.json").arg(port)), "1.9.2",
                        [&](const UpdateCheckOutcome& o) { shown.push_back(o); });
    updater.start();
    EXPECT_TRUE(updater.canCheckForUpdates());
    updater.checkForUpdates();
    EXPECT_FALSE(updater.canCheckForUpdates()) << "one check at a time";
    ASSERT_TRUE(waitFor([&] { return shown.size() == 1; }));
    EXPECT_EQ(shown[0].kind, UpdateCheckOutcome::Kind::newerVersion);
    EXPECT_EQ(shown[0].message, "Quaverloom 1.10.0 is available. You have 1.9.2.");
    latest = "1.9.2";
    updater.checkForUpdates();
    ASSERT_TRUE(waitFor([&] { return shown.size() == 2; }));
    EXPECT_EQ(shown[1].kind, UpdateCheckOutcome::Kind::upToDate);
    server.stop();
    thread.join();
}

} // namespace
} // namespace qv::test
