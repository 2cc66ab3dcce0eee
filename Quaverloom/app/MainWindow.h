#pragma once

#include <QMainWindow>
#include <QPointer>
#include <QToolButton>
#include <QWidget>

#include <functional>

class QNetworkAccessManager;
class QScreen;
class QStackedWidget;
class QToolBar;

namespace qv {

class AuthRepository;
class ContentView;
class ContentViewModel;
class TrackInputSettingsStore;
class WindowFrameKeeper;

// The toolbar's account control: the avatar (opens the profile) or "Sign In".
class AccountControl : public QToolButton {
    Q_OBJECT
public:
    AccountControl(AuthRepository& auth, QWidget* parent = nullptr);
    void refresh();
    // True while the avatar is the loaded picture (framed in a 24-point circle); false for a symbol.
    bool showsLoadedPicture() const { return showsPicture_; }
    bool isFramedAvatar() const { return framed_; }

private:
    void loadPicture(const QUrl& url);

    AuthRepository& auth_;
    QNetworkAccessManager* network_ = nullptr;
    QString requested_;
    bool showsPicture_ = false;
    bool framed_ = false;
};

// The root of the main window: "Loading..." while the session is restored, then the song library
// with the account control in the window's toolbar.
class MainContentView : public QWidget {
    Q_OBJECT
public:
    // `makeModel` builds the library's model the first time the library is shown (tests hand in theirs).
    MainContentView(AuthRepository& auth, QToolBar* toolbar,
                    std::function<ContentViewModel*()> makeModel = {}, QWidget* parent = nullptr);

    bool showingProfile() const { return showingProfile_; }
    bool showingSignIn() const { return showingSignIn_; }
    void setShowingProfile(bool value);
    void setShowingSignIn(bool value);
    ContentView* contentView() const { return content_; }
    AccountControl* accountControl() const { return account_; }

private:
    void refresh();

    AuthRepository& auth_;
    QToolBar* toolbar_;
    std::function<ContentViewModel*()> makeModel_;
    QStackedWidget* pages_;
    ContentView* content_ = nullptr;
    AccountControl* account_;
    QAction* accountAction_ = nullptr;
    bool showingProfile_ = false;
    bool showingSignIn_ = false;
    QPointer<QWidget> profilePopover_;
    QPointer<QWidget> signInSheet_;
};

// The main window: menu bar, toolbar and MainContentView.
class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    MainWindow(AuthRepository& auth, std::function<ContentViewModel*()> makeModel = {},
               QWidget* parent = nullptr);
    MainContentView* mainContent() const { return main_; }
    QToolBar* toolbar() const { return toolbar_; }
    // The settings store every view inside this window reaches (see trackInputSettingsStore).
    void setSettingsStore(TrackInputSettingsStore* store) { settingsStore_ = store; }
    TrackInputSettingsStore* settingsStore() const { return settingsStore_; }
    // The size the window opens at on `screen`: room for the song screen's widest row beside the
    // sidebar, within the screen.
    static QSize firstSize(const QScreen* screen);
    // Opens the window where it was left last time (firstSize the first time) and keeps its frame.
    WindowFrameKeeper& frameKeeper() const { return *frameKeeper_; }

protected:
    void showEvent(QShowEvent* event) override;
    // The library's takes end, saved, with the window: the program may run on without it.
    void closeEvent(QCloseEvent* event) override;
    // A key that reaches the window before it is active passed no shortcut: the menus answer it here.
    void keyPressEvent(QKeyEvent* event) override;

private:
    QToolBar* toolbar_;
    WindowFrameKeeper* frameKeeper_ = nullptr;
    bool shownBefore_ = false;
    MainContentView* main_;
    TrackInputSettingsStore* settingsStore_ = nullptr;
};

// The settings store attached to the main window that holds `view`; none outside a main window.
TrackInputSettingsStore* trackInputSettingsStore(const QWidget* view);

} // namespace qv
