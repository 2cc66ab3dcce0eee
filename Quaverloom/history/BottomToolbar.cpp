/*
 * Builds the bar along the bottom of the song screen with three tool buttons drawn from history
 * symbols, and passes clicks to the Actions callbacks. The mixer button flips its own mode first
 * and then reports the new value; its text and tooltip follow the mode. The file also keeps one
 * program-wide window opener in a function-local static, which setWindowOpener replaces and
 * openWindow calls. Calls made before an opener is set do nothing.
 */
#include "BottomToolbar.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QToolButton>

#include "HistoryPaint.h"

namespace qv {

namespace {
// Draws the symbol into a 26-pixel square inset by 3 pixels in a transparent 32-pixel pixmap.
QIcon glyph(std::string_view name, const QColor& color) {
    QPixmap pixmap(32, 32);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    drawHistorySymbol(p, name, QRectF(3, 3, 26, 26), color);
    return QIcon(pixmap);
}
// A function-local static is created on first use, so the opener exists however early
// setWindowOpener is called.
std::function<void(const QString&)>& windowOpener() {
    static std::function<void(const QString&)> opener;
    return opener;
}
} // namespace

void BottomToolbar::setWindowOpener(std::function<void(const QString&)> opener) { windowOpener() = std::move(opener); }

void BottomToolbar::openWindow(const QString& identifier) {
    if (windowOpener()) windowOpener()(identifier);
}

BottomToolbar::BottomToolbar(bool isMixerMode, Actions actions, QWidget* parent)
    : QWidget(parent), actions_(std::move(actions)), isMixerMode_(isMixerMode) {
    setObjectName(QStringLiteral("bottomToolbar"));
    setAutoFillBackground(true);
    QPalette bar = palette();
    // darker(104) divides the colour's value by 1.04, so a window value of 240 becomes about 231.
    bar.setColor(QPalette::Window, bar.color(QPalette::Window).darker(104));
    setPalette(bar);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(16, 8, 16, 8);
    const QColor accent = palette().color(QPalette::Highlight);
    const auto button = [&](const char* name, const QString& text, std::string_view symbol, const QString& tip) {
        auto* b = new QToolButton(this);
        b->setIcon(glyph(symbol, palette().color(QPalette::ButtonText)));
        b->setText(text);
        b->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
        b->setObjectName(QString::fromLatin1(name));
        b->setToolTip(tip);
        b->setCursor(Qt::PointingHandCursor);
        // The pressed background is the accent colour at alpha 40 of 255, written as a #AARRGGBB
        // name.
        b->setStyleSheet(QStringLiteral("QToolButton { border: 1px solid %1; border-radius: 6px; padding: 6px 12px; }"
                                        "QToolButton:pressed { background: %2; }")
                             .arg(accent.name(), QColor(accent.red(), accent.green(), accent.blue(), 40).name(QColor::HexArgb)));
        return b;
    };
    feedback_ = button("sendFeedbackButton", QStringLiteral("Send Feedback"), "envelope", QStringLiteral("Send feedback"));
    spectrum_ = button("spectrumButton", QStringLiteral("Spectrum"), "waveform", QStringLiteral("Open spectrum analyzer"));
    // The mixer button's text and tooltip come from updateMixerButton.
    mixer_ = button("mixerToggle", QString(), "slider.vertical.3", QString());
    row->addWidget(feedback_);
    row->addStretch(1);
    row->addWidget(spectrum_);
    row->addWidget(mixer_);
    connect(feedback_, &QToolButton::clicked, this, [this] {
        if (actions_.sendFeedback) actions_.sendFeedback();
    });
    connect(spectrum_, &QToolButton::clicked, this, [this] {
        if (actions_.openSpectrum) actions_.openSpectrum();
    });
    connect(mixer_, &QToolButton::clicked, this, [this] {
        // The own state changes before the action runs. When the song screen then calls
        // setMixerMode with the same value, the early return makes that call do nothing.
        const bool next = !isMixerMode_;
        setMixerMode(next);
        if (actions_.setMixerMode) actions_.setMixerMode(next);
    });
    updateMixerButton();
}

void BottomToolbar::setMixerMode(bool on) {
    // An unchanged value returns early and leaves the button as it is.
    if (isMixerMode_ == on) return;
    isMixerMode_ = on;
    updateMixerButton();
}

void BottomToolbar::updateMixerButton() {
    mixer_->setText(isMixerMode_ ? QStringLiteral("Hide Mixer") : QStringLiteral("Mixer"));
    mixer_->setToolTip(isMixerMode_ ? QStringLiteral("Hide mixer") : QStringLiteral("Show mixer"));
}

} // namespace qv
