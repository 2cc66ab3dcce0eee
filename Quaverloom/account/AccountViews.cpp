/*
 * Builds the account widgets: a sign-in sheet, a profile panel with log-out, and the drawing
 * helpers they share. LoginView and ProfileView read state from an AuthRepository and refresh
 * whenever it emits changed. Their buttons start the repository's futures and react to their end
 * through net::settle. ProfileViewModel wraps log-out with an in-progress flag of its own.
 * loadAvatar fetches and checks the picture the profile panel shows in a circle. Icons are painted
 * in code at twice their size with a device pixel ratio of 2, so they stay sharp on high-density
 * screens.
 */
#include "AccountViews.h"

#include <QBuffer>
#include <QFrame>
#include <QHBoxLayout>
#include <QHostAddress>
#include <QImageReader>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QProgressBar>
#include <QPromise>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

#include "account/AuthRepository.h"
#include "async/Async.h"
#include "net/Http.h"

namespace qv {

namespace {

// The icons glyph can paint.
enum class Glyph { waveformCircle, personCircle, person, personPlus, signOut };

// Paints `kind` into a transparent square pixmap, using coordinates that are fractions of size, so
// one drawing serves any size. Example: at size 16 the pixmap holds 32 by 32 pixels, and the plain
// person's head sits at (8, 4.8) with radius 2.88.
QPixmap glyph(Glyph kind, int size, const QColor& color) {
    const qreal ratio = 2.0;
    QPixmap pixmap(QSize(size, size) * ratio);
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal w = size;
    const auto head = [&](QPointF centre, qreal radius) { p.drawEllipse(centre, radius, radius); };
    // A filled hump that rises from the box's bottom corners toward its top and closes along the
    // bottom; it forms the person's shoulders.
    const auto shoulders = [&](QRectF box) {
        QPainterPath path;
        path.moveTo(box.left(), box.bottom());
        path.cubicTo(box.left(), box.top(), box.right(), box.top(), box.right(), box.bottom());
        path.closeSubpath();
        p.drawPath(path);
    };
    switch (kind) {
    case Glyph::waveformCircle: {
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        p.drawEllipse(QRectF(1, 1, w - 2, w - 2));
        p.setPen(QPen(Qt::white, w * 0.06, Qt::SolidLine, Qt::RoundCap));
        // Bar heights as fractions of the size, each bar centred on the middle line.
        const qreal heights[] = {0.12, 0.26, 0.4, 0.2, 0.32, 0.14};
        for (int i = 0; i < 6; ++i) {
            // Bars sit 0.092 apart starting at 0.27; the last lands at 0.27 + 5 × 0.092 = 0.73, so
            // the row is centred.
            const qreal x = w * (0.27 + i * 0.092);
            p.drawLine(QPointF(x, w * (0.5 - heights[i] / 2)), QPointF(x, w * (0.5 + heights[i] / 2)));
        }
        break;
    }
    case Glyph::personCircle: {
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        p.drawEllipse(QRectF(1, 1, w - 2, w - 2));
        p.setBrush(Qt::white);
        head(QPointF(w / 2, w * 0.38), w * 0.16);
        // Clips to an ellipse just inside the disc, so the shoulders end at its edge instead of
        // spilling past it.
        p.setClipRegion(QRegion(QRect(2, 2, size - 4, size - 4), QRegion::Ellipse));
        shoulders(QRectF(w * 0.2, w * 0.58, w * 0.6, w * 0.36));
        break;
    }
    case Glyph::person:
    case Glyph::personPlus: {
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        // The plus variant shifts the person left by a tenth of the size to make room for the plus
        // on the right.
        const qreal shift = kind == Glyph::personPlus ? -w * 0.1 : 0;
        head(QPointF(w / 2 + shift, w * 0.3), w * 0.18);
        shoulders(QRectF(w * 0.18 + shift, w * 0.55, w * 0.64, w * 0.4));
        if (kind == Glyph::personPlus) {
            p.setPen(QPen(color, w * 0.1, Qt::SolidLine, Qt::RoundCap));
            p.drawLine(QPointF(w * 0.84, w * 0.22), QPointF(w * 0.84, w * 0.5));
            p.drawLine(QPointF(w * 0.7, w * 0.36), QPointF(w * 0.98, w * 0.36));
        }
        break;
    }
    case Glyph::signOut: {
        // A bracket open to the right, with an arrow leaving through the opening.
        p.setPen(QPen(color, w * 0.09, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.drawPolyline(QPolygonF({QPointF(w * 0.5, w * 0.15), QPointF(w * 0.15, w * 0.15), QPointF(w * 0.15, w * 0.85),
                                  QPointF(w * 0.5, w * 0.85)}));
        p.drawLine(QPointF(w * 0.4, w * 0.5), QPointF(w * 0.9, w * 0.5));
        p.drawPolyline(QPolygonF({QPointF(w * 0.72, w * 0.32), QPointF(w * 0.9, w * 0.5), QPointF(w * 0.72, w * 0.68)}));
        break;
    }
    }
    return pixmap;
}

QLabel* plainLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    // Plain text format keeps names, emails and messages from being read as rich text.
    label->setTextFormat(Qt::PlainText);
    return label;
}

void scaleFont(QWidget* widget, qreal factor, QFont::Weight weight = QFont::Normal) {
    QFont font = widget->font();
    font.setPointSizeF(font.pointSizeF() * factor);
    font.setWeight(weight);
    widget->setFont(font);
}

// The window text colour at 55% opacity, used for secondary text and icons.
QColor secondary(const QWidget* widget) {
    QColor c = widget->palette().color(QPalette::WindowText);
    c.setAlphaF(0.55);
    return c;
}

void setSecondary(QLabel* label) {
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, secondary(label));
    label->setPalette(palette);
}

// A flat button whose label is its whole look: an icon and a text on a rounded background.
QPushButton* filledButton(const QString& objectName, const QPixmap& icon, const QString& text, const QString& background,
                          const QString& foreground, QWidget* parent) {
    auto* button = new QPushButton(QIcon(icon), text, parent);
    // The object name scopes the style sheet below to this one button, leaving other buttons
    // unaffected.
    button->setObjectName(objectName);
    button->setFlat(true);
    button->setCursor(Qt::PointingHandCursor);
    button->setMinimumHeight(40);
    // When disabled, every such button turns a translucent grey with faded white text, whatever
    // its own colours.
    button->setStyleSheet(QStringLiteral("QPushButton#%1 { background: %2; color: %3; border: none; border-radius: 10px;"
                                         " padding: 8px; }"
                                         "QPushButton#%1:disabled { background: %4; color: %5; }")
                              .arg(objectName, background, foreground, QStringLiteral("rgba(128,128,128,0.25)"),
                                   QStringLiteral("rgba(255,255,255,0.8)")));
    return button;
}

// A column that asks for at least `floor` and grows past it for what it holds: the sheet keeps its
// size when idle and makes room for an error row rather than squeezing its logo.
class FlooredColumn : public QVBoxLayout {
public:
    FlooredColumn(QWidget* parent, QSize floor) : QVBoxLayout(parent), floor_(floor) {}
    QSize minimumSize() const override { return QVBoxLayout::minimumSize().expandedTo(floor_); }
    QSize sizeHint() const override { return QVBoxLayout::sizeHint().expandedTo(floor_); }
    // Layouts with wrapped labels ask for height by width, so the floor must hold here too, or the
    // sheet could shrink below it.
    int heightForWidth(int width) const override {
        return std::max(QVBoxLayout::heightForWidth(width), floor_.height());
    }
    int minimumHeightForWidth(int width) const override {
        return std::max(QVBoxLayout::minimumHeightForWidth(width), floor_.height());
    }

private:
    QSize floor_;
};

} // namespace

// Builds the sheet from top to bottom: logo and title, the two buttons, a progress bar, the
// browser wait row, the error, the keychain notice and a note on local use. The skip button and
// the note appear only when an onDismiss callback is given.
LoginView::LoginView(AuthRepository& auth, std::function<void()> onDismiss, QWidget* parent)
    : QWidget(parent), auth_(auth), onDismiss_(std::move(onDismiss)) {
    setObjectName(QStringLiteral("loginView"));
    // Example: the sheet never asks for less than 400 by 500, but grows taller when a long error
    // wraps over several lines.
    auto* layout = new FlooredColumn(this, QSize(400, 500));
    layout->setContentsMargins(40, 40, 40, 40);
    layout->setSpacing(32);

    auto* header = new QVBoxLayout;
    header->setSpacing(16);
    auto* symbol = new QLabel(this);
    symbol->setObjectName(QStringLiteral("signInLogo"));
    symbol->setPixmap(glyph(Glyph::waveformCircle, 80, QColor(0, 122, 255)));
    header->addWidget(symbol, 0, Qt::AlignHCenter);
    auto* title = plainLabel(QStringLiteral("Quaverloom"), this);
    scaleFont(title, 2.2, QFont::Bold);
    header->addWidget(title, 0, Qt::AlignHCenter);
    auto* subtitle = plainLabel(QStringLiteral("Sign in to sync your projects and collaborate"), this);
    subtitle->setAlignment(Qt::AlignCenter);
    subtitle->setWordWrap(true);
    setSecondary(subtitle);
    header->addWidget(subtitle);
    layout->addLayout(header);
    layout->addStretch();

    auto* column = new QWidget(this);
    column->setMaximumWidth(300);
    auto* buttons = new QVBoxLayout(column);
    buttons->setContentsMargins(0, 0, 0, 0);
    buttons->setSpacing(16);
    logIn_ = filledButton(QStringLiteral("logIn"), glyph(Glyph::person, 16, Qt::white), QStringLiteral("Log In"),
                          QStringLiteral("#007aff"), QStringLiteral("white"), column);
    // Sign Up takes the palette's text colour for its icon and label, so it follows the current
    // palette on its grey background.
    signUp_ = filledButton(QStringLiteral("signUp"), glyph(Glyph::personPlus, 16, palette().color(QPalette::WindowText)),
                           QStringLiteral("Sign Up"), QStringLiteral("rgba(128,128,128,0.2)"),
                           palette().color(QPalette::WindowText).name(), column);
    buttons->addWidget(logIn_);
    buttons->addWidget(signUp_);
    connect(logIn_, &QPushButton::clicked, this, [this] { start(false); });
    connect(signUp_, &QPushButton::clicked, this, [this] { start(true); });
    if (onDismiss_) {
        auto* skip = new QPushButton(QStringLiteral("Continue without signing in"), column);
        skip->setObjectName(QStringLiteral("continueWithoutSignIn"));
        skip->setFlat(true);
        skip->setCursor(Qt::PointingHandCursor);
        skip->setStyleSheet(QStringLiteral("QPushButton { border: none; color: %1; margin-top: 8px; }")
                                .arg(secondary(this).name(QColor::HexArgb)));
        connect(skip, &QPushButton::clicked, this, [dismiss = onDismiss_] { dismiss(); });
        buttons->addWidget(skip);
    }
    layout->addWidget(column, 0, Qt::AlignHCenter);

    progress_ = new QProgressBar(this);
    progress_->setObjectName(QStringLiteral("signInProgress"));
    // A range of 0 to 0 makes the bar a busy indicator instead of a percentage.
    progress_->setRange(0, 0);
    progress_->setTextVisible(false);
    progress_->setMaximumWidth(300);
    layout->addWidget(progress_, 0, Qt::AlignHCenter);

    // There is no sign-in window of ours to close while the browser works: Cancel ends the wait.
    waiting_ = new QWidget(this);
    waiting_->setObjectName(QStringLiteral("browserWait"));
    auto* waitingRow = new QHBoxLayout(waiting_);
    waitingRow->setContentsMargins(0, 0, 0, 0);
    auto* waitingText = plainLabel(QStringLiteral("Continue in your browser to sign in."), waiting_);
    setSecondary(waitingText);
    waitingRow->addWidget(waitingText);
    auto* cancel = new QPushButton(QStringLiteral("Cancel"), waiting_);
    cancel->setObjectName(QStringLiteral("cancelSignIn"));
    connect(cancel, &QPushButton::clicked, this, [this] { auth_.cancelSignIn(); });
    waitingRow->addWidget(cancel);
    layout->addWidget(waiting_, 0, Qt::AlignHCenter);

    error_ = plainLabel(QString(), this);
    error_->setObjectName(QStringLiteral("signInError"));
    error_->setWordWrap(true);
    error_->setAlignment(Qt::AlignCenter);
    error_->setStyleSheet(QStringLiteral("color: #d70015;"));
    scaleFont(error_, 0.85);
    layout->addWidget(error_);

    notice_ = plainLabel(QString(), this);
    notice_->setObjectName(QStringLiteral("keychainNotice"));
    notice_->setWordWrap(true);
    notice_->setAlignment(Qt::AlignCenter);
    scaleFont(notice_, 0.85);
    // With AccountStore, takeNotice answers only once, so later sheets leave this label empty and
    // hidden.
    if (auto notice = auth_.takeNotice()) notice_->setText(QString::fromStdString(*notice));
    notice_->setVisible(!notice_->text().isEmpty());
    layout->addWidget(notice_);

    layout->addStretch();
    if (onDismiss_) {
        auto* note = plainLabel(QStringLiteral("You can create and edit projects locally without signing in. "
                                               "Sign in later to sync across devices."),
                                this);
        note->setObjectName(QStringLiteral("localUseNote"));
        note->setWordWrap(true);
        note->setAlignment(Qt::AlignCenter);
        scaleFont(note, 0.85);
        setSecondary(note);
        layout->addWidget(note);
    }
    // Recorded before connecting, so the first refresh does not take an existing session for a new
    // sign-in.
    wasAuthenticated_ = auth_.isAuthenticated();
    connect(&auth_, &AuthRepository::changed, this, &LoginView::refresh);
    refresh();
}

// Runs once at construction and on every changed signal. Both buttons are disabled while an
// account operation is loading.
void LoginView::refresh() {
    const bool loading = auth_.isLoading();
    logIn_->setEnabled(!loading);
    signUp_->setEnabled(!loading);
    progress_->setVisible(loading);
    waiting_->setVisible(auth_.isWaitingForBrowser());
    const auto error = auth_.error();
    error_->setText(error ? QString::fromUtf8(error->what()) : QString());
    error_->setVisible(error.has_value());
    // Signed in by other means while the sheet is open (a restore, another window): nothing is
    // left to do here. The sheet's own sign-ins dismiss once they have ended.
    const bool authenticated = auth_.isAuthenticated();
    // ownSignIns_ counts this sheet's sign-ins still running, and their outcome is left to start's
    // callback. Example: a restore ends with no button pressed, authenticated flips from false to
    // true with the count at 0, and the sheet dismisses.
    const bool signedInElsewhere = authenticated && !wasAuthenticated_ && ownSignIns_ == 0;
    wasAuthenticated_ = authenticated;
    if (signedInElsewhere && onDismiss_) onDismiss_();
}

void LoginView::start(bool signUp) {
    // Not tied to the sheet: a sign-in finishes, and may close the sheet, even if it was closed.
    AuthRepository* auth = &auth_;
    // Counted before the call, so any changed it emits already sees this sign-in as the sheet's
    // own.
    ++ownSignIns_;
    auto operation = signUp ? auth->signUp() : auth->login();
    QPointer<LoginView> self(this);
    // self guards the counter in case the sheet was already deleted. dismiss is copied so it can
    // still run after that.
    const auto ended = [auth, self, dismiss = onDismiss_] {
        if (self) --self->ownSignIns_;
        // Success and failure both end here. Only an authenticated session dismisses, so a failed
        // or cancelled sign-in leaves the sheet showing its error.
        if (auth->isAuthenticated() && dismiss) dismiss();
    };
    net::settle(operation, auth, ended, [ended](std::exception_ptr) { ended(); });
}

ProfileViewModel::ProfileViewModel(AuthRepository& auth, QObject* parent)
    : QObject(parent), auth_(auth) {}

// Emits only on a real change.
void ProfileViewModel::setLoggingOut(bool value) {
    if (isLoggingOut_ == value) return;
    isLoggingOut_ = value;
    emit changed();
}

std::optional<UserProfile> ProfileViewModel::user() const {
    return auth_.user();
}

// Returns a future of its own that finishes after the repository's logout ends, failed or not. The
// flag is cleared first if the model still exists.
QFuture<void> ProfileViewModel::logout() {
    setLoggingOut(true);
    auto promise = std::make_shared<QPromise<void>>();
    promise->start();
    QPointer<ProfileViewModel> self(this);
    const auto done = [self, promise] {
        if (self) self->setLoggingOut(false);
        promise->finish();
    };
    net::settle(auth_.logout(), &auth_, done, [done](std::exception_ptr) { done(); });
    return promise->future();
}

// Fetches only from https, or from http on a loopback IP address. Anything else, or an invalid
// URL, gives a null image at once. Every later failure also gives a null image instead of an
// exception: a non-OK status, an oversized or unreadable image.
QFuture<QImage> loadAvatar(net::HttpClient& http, const QString& address) {
    const QUrl url(address, QUrl::StrictMode);
    QHostAddress host;
    // setAddress accepts only a literal IP address, so a host name, even one that points at this
    // machine, does not count as loopback.
    const bool loopback = url.scheme() == "http" && host.setAddress(url.host()) && host.isLoopback();
    if (!url.isValid() || !(url.scheme() == "https" || loopback)) return QtFuture::makeReadyFuture(QImage());
    net::HttpRequest request;
    request.url = url;
    // Caps the download at 2 MiB and stops waiting after 15 seconds without progress.
    request.maxResponseBytes = 2 * 1024 * 1024;
    request.inactivityTimeout = std::chrono::seconds(15);
    auto promise = std::make_shared<QPromise<QImage>>();
    promise->start();
    const auto give = [promise](QImage image) {
        promise->addResult(std::move(image));
        promise->finish();
    };
    net::settle(
        http.send(request), &http,
        [give](const net::HttpResponse& response) {
            if (!response.ok()) return give(QImage());
            QBuffer buffer;
            buffer.setData(response.body);
            buffer.open(QIODevice::ReadOnly);
            QImageReader reader(&buffer);
            // Only the image's dimensions are read before decoding, so oversized images are
            // refused early. Example: a 5000 by 300 image is refused, while a 4096 by 4096 one is
            // decoded.
            const QSize size = reader.size();
            if (!size.isValid() || size.width() > 4096 || size.height() > 4096) return give(QImage());
            give(reader.read());
        },
        [give](std::exception_ptr) { give(QImage()); });
    return promise->future();
}

// Owns its model, and uses its own HttpClient to fetch avatars.
ProfileView::ProfileView(AuthRepository& auth, std::function<void()> dismiss, QWidget* parent)
    : QWidget(parent), viewModel_(new ProfileViewModel(auth, this)), dismiss_(std::move(dismiss)),
      http_(std::make_unique<net::HttpClient>()) {
    build(auth);
}

// Takes over the given model by reparenting it. With no dismiss callback, log-out closes the
// window instead.
ProfileView::ProfileView(ProfileViewModel* model, QWidget* parent)
    : QWidget(parent), viewModel_(model), http_(std::make_unique<net::HttpClient>()) {
    viewModel_->setParent(this);
    build(viewModel_->authRepository());
}

void ProfileView::build(AuthRepository& auth) {
    setObjectName(QStringLiteral("profileView"));
    setFixedSize(300, 450);
    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(24);
    header_ = new QWidget(this);
    header_->setObjectName(QStringLiteral("profileHeader"));
    // The header's layout is reached later through header_->layout(), so no pointer to it is kept.
    new QVBoxLayout(header_);
    header_->layout()->setContentsMargins(0, 0, 0, 0);
    header_->layout()->setSpacing(12);
    layout->addWidget(header_);
    auto* divider = new QFrame(this);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Sunken);
    layout->addWidget(divider);
    logOut_ = filledButton(QStringLiteral("logOut"), glyph(Glyph::signOut, 16, QColor(215, 0, 21)),
                           QStringLiteral("Log Out"), QStringLiteral("rgba(255,59,48,0.1)"),
                           QStringLiteral("#d70015"), this);
    layout->addWidget(logOut_);
    layout->addStretch();
    // Once log-out ends, successful or not, the dismiss callback runs; without one, the view's
    // window closes if the view still exists.
    connect(logOut_, &QPushButton::clicked, this, [this] {
        QPointer<ProfileView> self(this);
        auto close = dismiss_ ? dismiss_ : std::function<void()>([self] {
            if (self) self->window()->close();
        });
        net::settle(viewModel_->logout(), &viewModel_->authRepository(), close, [close](std::exception_ptr) { close(); });
    });
    // Every change updates the button and asks for a header rebuild, which rebuildHeader skips
    // when the same user is shown.
    connect(&auth, &AuthRepository::changed, this, [this] {
        logOut_->setEnabled(!viewModel_->authRepository().isLoading());
        rebuildHeader();
    });
    logOut_->setEnabled(!auth.isLoading());
    rebuildHeader();
}

ProfileView::~ProfileView() = default;

// Replaces the header's widgets with the current user's avatar, name and email, or hides the
// header when there is no user.
void ProfileView::rebuildHeader() {
    const auto user = viewModel_->authRepository().user();
    const QString picture = user && user->picture ? QString::fromStdString(*user->picture) : QString();
    // Only a change of who is shown rebuilds, so a loaded picture is not fetched again.
    const QString shown = user ? QString::fromStdString(user->id + "\n" + user->name.value_or("") + "\n" +
                                                        user->email.value_or("")) + "\n" + picture
                               : QString();
    // The built flag forces the first call through. Otherwise the empty key of a missing user
    // would match the unset property, and nothing would be built.
    if (header_->property("shown").toString() == shown && header_->property("built").toBool()) return;
    header_->setProperty("shown", shown);
    header_->setProperty("built", true);
    // Deleting each item's widget also deletes a pending avatar label, whose QPointer in the load
    // callback then turns null.
    while (QLayoutItem* item = header_->layout()->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    header_->setVisible(user.has_value());
    if (!user) return;
    auto* column = static_cast<QVBoxLayout*>(header_->layout());
    auto* avatar = new QLabel(header_);
    avatar->setObjectName(QStringLiteral("avatar"));
    const QUrl pictureUrl(picture, QUrl::StrictMode);
    // Only a valid address with a scheme is fetched. Meanwhile a grey person glyph stands in, and
    // the placeholder property tells whether the real picture has arrived.
    if (!picture.isEmpty() && pictureUrl.isValid() && !pictureUrl.scheme().isEmpty()) {
        avatar->setFixedSize(80, 80);
        avatar->setAlignment(Qt::AlignCenter);
        avatar->setPixmap(glyph(Glyph::personCircle, 60, QColor(142, 142, 147)));
        avatar->setProperty("placeholder", true);
        QPointer<QLabel> target(avatar);
        net::settle(
            loadAvatar(*http_, picture), this,
            [target](const QImage& image) {
                // The label may have been rebuilt away, or the load gave no image; either way the
                // label is left as it is.
                if (!target || image.isNull()) return;
                // Fill the circle with the picture, keeping its aspect ratio.
                const qreal ratio = 2.0;
                QPixmap round(QSize(80, 80) * ratio);
                round.setDevicePixelRatio(ratio);
                round.fill(Qt::transparent);
                QPainter p(&round);
                p.setRenderHint(QPainter::Antialiasing);
                QPainterPath clip;
                clip.addEllipse(QRectF(0, 0, 80, 80));
                p.setClipPath(clip);
                // Scaled so the shorter side is 160 pixels, then the centre 160 by 160 square is
                // cut out. Example: a 400 by 200 picture becomes 320 by 160 and is cut from x =
                // 80.
                const QImage scaled =
                    image.scaled(QSize(80, 80) * ratio, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
                p.drawImage(QRectF(0, 0, 80, 80),
                            scaled.copy((scaled.width() - 160) / 2, (scaled.height() - 160) / 2, 160, 160));
                p.end();
                target->setPixmap(round);
                target->setProperty("placeholder", false);
            },
            [](std::exception_ptr) {});
    } else {
        // Without a usable address, the glyph takes the secondary text colour instead of the grey
        // shown while loading.
        avatar->setPixmap(glyph(Glyph::personCircle, 60, secondary(this)));
        avatar->setProperty("placeholder", true);
    }
    column->addWidget(avatar, 0, Qt::AlignHCenter);
    if (user->name) {
        auto* name = plainLabel(QString::fromStdString(*user->name), header_);
        name->setObjectName(QStringLiteral("profileName"));
        scaleFont(name, 1.5, QFont::DemiBold);
        column->addWidget(name, 0, Qt::AlignHCenter);
    }
    if (user->email) {
        auto* email = plainLabel(QString::fromStdString(*user->email), header_);
        email->setObjectName(QStringLiteral("profileEmail"));
        setSecondary(email);
        column->addWidget(email, 0, Qt::AlignHCenter);
    }
}

} // namespace qv
