#include "MainWindow.h"

#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QMenuBar>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QScreen>
#include <QShowEvent>
#include <QStackedWidget>
#include <QToolBar>
#include <QVBoxLayout>

#include "account/AccountViews.h"
#include "plugins/X11Keys.h"
#include "account/AuthRepository.h"
#include "ContentView.h"
#include "ContentViewModel.h"
#include "WindowFrames.h"
#include "ui/Symbols.h"
#include "visual/GlSupport.h"

#include <utility>

namespace qv {

namespace {

QPixmap circleClipped(const QPixmap& source, int size) {
    QPixmap out(size, size);
    out.fill(Qt::transparent);
    QPainter p(&out);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath circle;
    circle.addEllipse(0, 0, size, size);
    p.setClipPath(circle);
    // Fill the frame, keeping the aspect ratio.
    const QPixmap scaled =
        source.scaled(size, size, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
    p.drawPixmap((size - scaled.width()) / 2, (size - scaled.height()) / 2, scaled);
    return out;
}

// Hears the end of the window's first show, by then mapped, and goes.
class KeyboardAtMap : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::ShowToParent || watched != parent()) return false;
        takeKeyboardIfMapped(*static_cast<QWidget*>(watched));
        watched->removeEventFilter(this);
        deleteLater();
        return false;
    }
};

} // namespace

AccountControl::AccountControl(AuthRepository& auth, QWidget* parent)
    : QToolButton(parent)
    , auth_(auth) {
    setObjectName(QStringLiteral("accountControl"));
    setAutoRaise(true);
    refresh();
}

void AccountControl::refresh() {
    if (!auth_.isAuthenticated()) {
        requested_.clear();
        showsPicture_ = framed_ = false;
        setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
        setIcon(symbolIcon(Symbol::personCircle));
        QFont caption = font();
        caption.setPointSizeF(QFont().pointSizeF() * 0.85);
        setFont(caption);
        setText(QStringLiteral("Sign In"));
        return;
    }
    setToolButtonStyle(Qt::ToolButtonIconOnly);
    setText({});
    const auto user = auth_.user();
    const QUrl url =
        user && user->picture ? QUrl(QString::fromStdString(*user->picture), QUrl::StrictMode) : QUrl();
    if (!url.isValid() || url.scheme().isEmpty()) {
        // No usable picture: the plain symbol at its natural size.
        requested_.clear();
        showsPicture_ = framed_ = false;
        setIconSize(QSize(16, 16));
        setIcon(symbolIcon(Symbol::personCircleFill));
        return;
    }
    framed_ = true;
    setIconSize(QSize(24, 24));
    if (requested_ == url.toString()) return;
    showsPicture_ = false;
    setIcon(QIcon(circleClipped(symbolPixmap(Symbol::personCircleFill, 48, QColor(90, 90, 90)), 24)));
    loadPicture(url);
}

void AccountControl::loadPicture(const QUrl& url) {
    requested_ = url.toString();
    if (!network_) network_ = new QNetworkAccessManager(this);
    QNetworkReply* reply = network_->get(QNetworkRequest(url));
    const QString wanted = requested_;
    connect(reply, &QNetworkReply::finished, this, [this, reply, wanted] {
        reply->deleteLater();
        if (wanted != requested_ || reply->error() != QNetworkReply::NoError) return; // the placeholder stays
        QPixmap picture;
        if (!picture.loadFromData(reply->readAll())) return;
        setIcon(QIcon(circleClipped(picture, 24)));
        showsPicture_ = true;
    });
}

MainContentView::MainContentView(AuthRepository& auth, QToolBar* toolbar,
                                 std::function<ContentViewModel*()> makeModel, QWidget* parent)
    : QWidget(parent)
    , auth_(auth)
    , toolbar_(toolbar)
    , makeModel_(std::move(makeModel))
    , pages_(new QStackedWidget(this))
    , account_(new AccountControl(auth, this)) {
    setObjectName(QStringLiteral("mainContentView"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(pages_);

    if (toolbar_) accountAction_ = toolbar_->addWidget(account_);
    connect(account_, &QToolButton::clicked, this, [this] {
        if (auth_.isAuthenticated())
            setShowingProfile(true);
        else
            setShowingSignIn(true);
    });
    connect(&auth_, &AuthRepository::changed, this, &MainContentView::refresh);
    refresh();
}

void MainContentView::refresh() {
    // The library never waits for the account: a keychain may take its time to answer (it may be
    // asking the user for a new keyring's password) or never answer. The account follows.
    if (!content_) {
        content_ = new ContentView(makeModel_ ? makeModel_() : nullptr, this);
        pages_->addWidget(content_);
    }
    pages_->setCurrentWidget(content_);
    account_->refresh();
    const bool loading = auth_.isLoading();
    account_->setEnabled(!loading);
    account_->setToolTip(loading ? QStringLiteral("Checking your account\u2026") : QString());
    // The sign-in sheet stays: it loads with its own sign-in, and shows how that ended.
    if (loading) setShowingProfile(false);
    if (toolbar_) toolbar_->setVisible(true);
    if (accountAction_) accountAction_->setVisible(true);
}

void MainContentView::setShowingProfile(bool value) {
    if (value == showingProfile_) return;
    showingProfile_ = value;
    if (value) {
        auto* popover = new QDialog(this, Qt::Popup);
        popover->setAttribute(Qt::WA_DeleteOnClose);
        auto* layout = new QVBoxLayout(popover);
        layout->addWidget(new ProfileView(new ProfileViewModel(auth_), popover));
        connect(popover, &QDialog::finished, this, [this] { setShowingProfile(false); });
        // Anchored to the content as a whole, not to the toolbar button.
        popover->adjustSize();
        popover->move(mapToGlobal(QPoint((width() - popover->width()) / 2, 8)));
        profilePopover_ = popover;
        popover->show();
    } else if (profilePopover_) {
        profilePopover_->close();
    }
}

void MainContentView::setShowingSignIn(bool value) {
    if (value == showingSignIn_) return;
    showingSignIn_ = value;
    if (value) {
        auto* sheet = new QDialog(this);
        sheet->setObjectName(QStringLiteral("signInSheet"));
        sheet->setWindowTitle(QStringLiteral("Sign In"));
        sheet->setAttribute(Qt::WA_DeleteOnClose);
        sheet->setWindowModality(Qt::WindowModal);
        auto* layout = new QVBoxLayout(sheet);
        layout->addWidget(new LoginView(
            auth_, [this] { setShowingSignIn(false); }, sheet));
        connect(sheet, &QDialog::finished, this, [this] { setShowingSignIn(false); });
        signInSheet_ = sheet;
        sheet->resize(360, 220);
        sheet->open();
    } else if (signInSheet_) {
        signInSheet_->close();
    }
}

TrackInputSettingsStore* trackInputSettingsStore(const QWidget* view) {
    for (const QWidget* w = view; w; w = w->parentWidget())
        if (const auto* window = qobject_cast<const MainWindow*>(w)) return window->settingsStore();
    return nullptr;
}

MainWindow::MainWindow(AuthRepository& auth, std::function<ContentViewModel*()> makeModel, QWidget* parent)
    : QMainWindow(parent)
    , toolbar_(new QToolBar(this))
    , main_(nullptr) {
    setObjectName(QStringLiteral("mainWindow"));
    setWindowTitle(QString());
    toolbar_->setObjectName(QStringLiteral("mainToolbar"));
    toolbar_->setMovable(false);
    auto* spacer = new QWidget(toolbar_);
    spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    toolbar_->addWidget(spacer);
    addToolBar(toolbar_);
    main_ = new MainContentView(auth, toolbar_, std::move(makeModel), this);
    setCentralWidget(main_);
    // The song screen's timeline draws with GL: the window is made ready for it before it is first
    // shown, so the window the user sees is the one kept.
    prepareWindowForGLWidgets(*this);
    frameKeeper_ = new WindowFrameKeeper(*this, "main", firstSize(screen()));
}

void MainWindow::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    if (std::exchange(shownBefore_, true)) return;
    // The window the user just started takes the keyboard as it first appears: without a window
    // manager to give it, keys would go to whatever lies under the pointer, or nowhere. Qt gives it
    // only once the program has heard of the map, which a busy start delays; the X server is asked
    // right after the map instead (the show event comes before it).
    installEventFilter(new KeyboardAtMap(this));
    activateWindow();
}

void MainWindow::keyPressEvent(QKeyEvent* event) {
    // Without a window manager the window becomes active only once the program hears it was mapped;
    // a key pressed in between reaches it, but Qt matches shortcuts only for an active window.
    if (!QApplication::activeWindow()) {
        const QKeySequence pressed(event->keyCombination());
        for (QAction* action : menuBar()->findChildren<QAction*>())
            if (action->isEnabled() && action->shortcuts().contains(pressed)) {
                event->accept();
                action->trigger();
                return;
            }
    }
    QMainWindow::keyPressEvent(event);
}

void MainWindow::closeEvent(QCloseEvent* event) {
    if (ContentView* content = main_->contentView()) content->viewModel().endAllRecordingsAndSave();
    QMainWindow::closeEvent(event);
}

QSize MainWindow::firstSize(const QScreen* screen) {
    const QSize wanted(1280, 800);
    return screen ? wanted.boundedTo(screen->availableGeometry().size() * 0.9) : wanted;
}

} // namespace qv
