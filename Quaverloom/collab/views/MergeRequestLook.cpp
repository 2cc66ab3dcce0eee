/*
 * Gives the merge-request views their shared look. `statusLook` maps a status to the colour and
 * word that the status icon and the row badge both use. There are chips drawn with a style sheet,
 * text sizes derived from a widget's own font, and a painted rounded panel. `PictureAvatar`
 * fetches a picture through `SafePictureLoader` only after `isPictureAddress` accepts it.
 * `BusyButton` swaps its label for an indeterminate spinner while a request runs.
 */
#include "collab/views/MergeRequestLook.h"

#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QUrl>

#include <algorithm>

#include "collab/views/CollabWidgets.h"
#include "ui/SafePictureLoader.h"
#include "ui/Symbols.h"

namespace qv {

StatusLook statusLook(MergeRequestStatus status) {
    switch (status) {
    case MergeRequestStatus::open: return {QColor(0, 122, 255), QStringLiteral("Open")};
    case MergeRequestStatus::merged: return {QColor(52, 199, 89), QStringLiteral("Merged")};
    case MergeRequestStatus::rejected: return {QColor(255, 59, 48), QStringLiteral("Rejected")};
    }
    // A value outside the three cases falls back to the Open look.
    return {QColor(0, 122, 255), QStringLiteral("Open")};
}

QPixmap statusIcon(MergeRequestStatus status, int size) {
    const QColor colour = statusLook(status).colour;
    if (status == MergeRequestStatus::merged) return symbolPixmap(Symbol::checkmarkCircleFill, size, colour);
    if (status == MergeRequestStatus::rejected) return symbolPixmap(Symbol::xmarkCircleFill, size, colour);
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    // The ring's stroke is 8% of the size but at least 1.5; for size 22 that is 1.76. The ellipse
    // is inset by the stroke width so the ring stays inside the pixmap.
    const double pen = std::max(1.5, size * 0.08);
    p.setPen(QPen(colour, pen));
    p.drawEllipse(QRectF(0, 0, size, size).adjusted(pen, pen, -pen, -pen));
    return pixmap;
}

QLabel* colourChip(const QString& text, const QColor& colour, int radius, QWidget* parent) {
    auto* label = plainLabel(text, parent);
    // The background is the same RGB at alpha 38 of 255, roughly 15%, so the chip is a faint tint
    // of its text colour.
    label->setStyleSheet(QStringLiteral("QLabel { color: %1; background: rgba(%2,%3,%4,38); border-radius: %5px;"
                                        " padding: 2px 6px; }")
                             .arg(colour.name())
                             .arg(colour.red())
                             .arg(colour.green())
                             .arg(colour.blue())
                             .arg(radius));
    return label;
}

void applyTextStyle(QWidget* widget, TextStyle style, QFont::Weight weight) {
    QFont font = widget->font();
    // A font set in pixels reports a point size of −1, so 10 points is the base then.
    const int base = font.pointSize() > 0 ? font.pointSize() : 10;
    // Whole points: fractional sizes measure and draw a little differently, which cuts short texts.
    int size = base;
    switch (style) {
    case TextStyle::caption: size = base - 1; break;
    case TextStyle::subheadline:
    case TextStyle::body: break;
    case TextStyle::headline: weight = std::max(weight, QFont::DemiBold); break;
    // Integer arithmetic keeps whole points. With base 10: caption 9, title2 14, title 17. With
    // base 13: title2 18 (91/5) and title 22 (221/10).
    case TextStyle::title2: size = base * 7 / 5; break;
    case TextStyle::title: size = base * 17 / 10; break;
    }
    // No style goes below 6 points, whatever the base.
    font.setPointSize(std::max(size, 6));
    font.setWeight(weight);
    widget->setFont(font);
}

RoundedPanel::RoundedPanel(QColor fill, int radius, QWidget* parent)
    : QWidget(parent)
    , fill_(fill)
    , radius_(radius) {}

void RoundedPanel::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(fill_);
    p.drawRoundedRect(QRectF(rect()), radius_, radius_);
}

bool isPictureAddress(const std::optional<std::string>& picture) {
    if (!picture) return false;
    const QUrl url(QString::fromStdString(*picture), QUrl::StrictMode);
    // Strict parsing rejects loosely formed text, and relative paths such as "me.png" are refused,
    // so only full URLs are fetched.
    return url.isValid() && !url.isRelative();
}

PictureAvatar::PictureAvatar(const std::optional<std::string>& picture, int size, QWidget* parent)
    : QWidget(parent) {
    setObjectName(QStringLiteral("pictureAvatar"));
    setFixedSize(size, size);
    // With no usable address no loader is made, so `startedLoad` stays false and the gray circle
    // stays.
    if (!isPictureAddress(picture)) return;
    loader_ = new SafePictureLoader(this);
    connect(loader_, &SafePictureLoader::loaded, this, [this](const QImage& image) {
        image_ = image;
        update();
    });
    loader_->load(QUrl(QString::fromStdString(*picture), QUrl::StrictMode));
}

void PictureAvatar::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    const QRectF r(rect());
    if (image_.isNull()) {
        p.setPen(Qt::NoPen);
        // Placeholder: a gray circle at alpha 77, drawn both before a picture arrives and when
        // none ever does.
        p.setBrush(QColor(128, 128, 128, 77));
        p.drawEllipse(r);
        return;
    }
    QPainterPath circle;
    circle.addEllipse(r);
    p.setClipPath(circle);
    // Filled: the picture covers the whole circle, cut to it, whatever its shape.
    const QSize scaled = image_.size().scaled(size(), Qt::KeepAspectRatioByExpanding);
    p.drawImage(QRectF((width() - scaled.width()) / 2.0, (height() - scaled.height()) / 2.0, scaled.width(),
                       scaled.height()),
                image_);
}

BusyButton::BusyButton(const QString& text, QWidget* parent)
    : QPushButton(text, parent)
    , text_(text)
    , spinner_(new QProgressBar(this)) {
    // A range of 0 to 0 makes the progress bar indeterminate, which is the spinner.
    spinner_->setRange(0, 0);
    spinner_->setTextVisible(false);
    spinner_->setFixedSize(28, 8);
    spinner_->setObjectName(QStringLiteral("busySpinner"));
    spinner_->hide();
}

void BusyButton::setBusy(bool busy) {
    // Repeating the current state does nothing. Going busy twice would otherwise save the already
    // emptied text and icon.
    if (busy == busy_) return;
    busy_ = busy;
    if (busy) {
        // The label and icon are captured at the moment the button goes busy, so changes made
        // before that are what comes back afterwards.
        text_ = text();
        icon_ = icon();
        // Keep the width, so the row does not jump.
        setMinimumWidth(width());
        setText(QString());
        setIcon(QIcon());
    } else {
        setText(text_);
        setIcon(icon_);
        setMinimumWidth(0);
    }
    setEnabled(!busy);
    spinner_->setVisible(busy);
    spinner_->move((width() - spinner_->width()) / 2, (height() - spinner_->height()) / 2);
}

void BusyButton::resizeEvent(QResizeEvent* event) {
    QPushButton::resizeEvent(event);
    // Re-centres the spinner whenever the button's size changes.
    spinner_->move((width() - spinner_->width()) / 2, (height() - spinner_->height()) / 2);
}

} // namespace qv
