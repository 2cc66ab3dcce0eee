/*
 * Provides a label and a push button that cut over-long plain text to their width, and a label
 * that wraps plain text. The two eliding widgets measure with exact floating-point advances and
 * keep the whole text in a tool tip while it is cut. The button removes and restores the doubled
 * ampersands around measuring, so a cut text cannot turn into a keyboard shortcut. `WrappingLabel`
 * lays its text out with `QTextLayout` in a single routine that serves measuring, counting lines
 * and painting. A file-local helper gives each widget the same drawable rectangle and margins.
 */
#include "UserText.h"

#include <QPainter>
#include <QStyleOptionButton>
#include <QStylePainter>
#include <QTextDocument>
#include <QStyle>
#include <QTextLayout>

#include <algorithm>
#include <cmath>

namespace qv {

namespace {

// These margins count the contents margins plus the label's own `margin` on each side, matching
// the rectangle that `textRect` yields.
int horizontalMargins(const QLabel& label) {
    const QMargins m = label.contentsMargins();
    return m.left() + m.right() + 2 * label.margin();
}

int verticalMargins(const QLabel& label) {
    const QMargins m = label.contentsMargins();
    return m.top() + m.bottom() + 2 * label.margin();
}

QRect textRect(const QLabel& label) {
    return label.contentsRect().adjusted(label.margin(), label.margin(), -label.margin(), -label.margin());
}

// A button's text as read, and back: the ampersand that is not a shortcut is written twice.
QString withoutShortcuts(QString text) {
    // "R&&B" reads as "R&B"; a lone '&' used as a shortcut marker is left in place.
    return text.replace(QStringLiteral("&&"), QStringLiteral("&"));
}
QString withShortcutsEscaped(QString text) {
    return text.replace(QStringLiteral("&"), QStringLiteral("&&"));
}

} // namespace

QString plainToolTip(const QString& text) {
    // An empty text gives a null string, which leaves the widget without a tool tip; any other
    // text is converted to rich text, so characters such as '<' show as typed.
    return text.isEmpty() ? QString() : Qt::convertFromPlainText(text, Qt::WhiteSpaceNormal);
}

ElidedLabel::ElidedLabel(const QString& text, QWidget* parent)
    : QLabel(parent) {
    // Plain text format shows names literally, never as markup.
    setTextFormat(Qt::PlainText);
    setWordWrap(false);
    setText(text);
}

void ElidedLabel::setText(const QString& text) {
    QLabel::setText(text);
    // The tool tip always holds the whole text, whether or not it is currently cut.
    setToolTip(plainToolTip(text));
}

QString ElidedLabel::shownText() const {
    return fontMetrics().elidedText(text(), Qt::ElideRight, textRect(*this).width());
}

bool ElidedLabel::isElided() const {
    return shownText() != text();
}

// The label may shrink until only one letter and an ellipsis fit.
QSize ElidedLabel::minimumSizeHint() const {
    const QFontMetrics fm = fontMetrics();
    return {fm.horizontalAdvance(QStringLiteral("W\u2026")) + horizontalMargins(*this),
            fm.height() + verticalMargins(*this)};
}

QSize ElidedLabel::sizeHint() const {
    const QFontMetrics fm = fontMetrics();
    // Rounded up from the exact advance: the rounded integer one can fall short, and the text is then cut.
    const int width = static_cast<int>(std::ceil(QFontMetricsF(font()).horizontalAdvance(text())));
    return {width + horizontalMargins(*this), fm.height() + verticalMargins(*this)};
}

void ElidedLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // The cut text is drawn here, in place of the label's own painting, so the label never shows
    // more than fits.
    style()->drawItemText(&painter, textRect(*this), QStyle::visualAlignment(layoutDirection(), alignment()),
                          palette(), isEnabled(), shownText(), foregroundRole());
}

ElidedButton::ElidedButton(QWidget* parent)
    : QPushButton(parent) {
    // A plain push button never gets less than its whole text.
    setSizePolicy(QSizePolicy::Preferred, sizePolicy().verticalPolicy());
}

void ElidedButton::setText(const QString& text) {
    QPushButton::setText(text);
    updateToolTip();
}

void ElidedButton::setWholeTextToolTip(const QString& toolTip) {
    wholeTextToolTip_ = toolTip;
    updateToolTip();
}

// The width the style leaves for text: the content rectangle, minus the icon's width and 4 pixels
// when an icon is set, never below zero.
int ElidedButton::textWidth() const {
    QStyleOptionButton option;
    initStyleOption(&option);
    int width = style()->subElementRect(QStyle::SE_PushButtonContents, &option, this).width();
    if (!icon().isNull()) width -= iconSize().width() + 4;
    return std::max(0, width);
}

QString ElidedButton::shownText() const {
    const QString whole = withoutShortcuts(text());
    // Measured as the style draws it: the exact advance, never the rounded integer one.
    const QFontMetricsF metrics(font());
    // A text that fits is returned as set, so its shortcut marker survives; a cut text is
    // re-escaped, so its ampersands display rather than act as shortcuts.
    if (metrics.horizontalAdvance(whole) <= textWidth()) return text();
    return withShortcutsEscaped(metrics.elidedText(whole, elideMode_, textWidth()));
}

bool ElidedButton::isElided() const {
    return shownText() != text();
}

void ElidedButton::setElideMode(Qt::TextElideMode mode) {
    elideMode_ = mode;
    update();
    updateToolTip();
}

void ElidedButton::setMinimumCharacters(int count) {
    // Counts below one are raised to one.
    minimumCharacters_ = std::max(1, count);
    updateGeometry();
}

// The frame is the preferred width minus the text's advance. For example, with an advance of 120,
// a frame of 20 and a kept width of 40, the hint is min(the button's own minimum width, 60).
QSize ElidedButton::minimumSizeHint() const {
    const QSize whole = QPushButton::minimumSizeHint();
    const QFontMetrics metrics(font());
    const int advance = metrics.horizontalAdvance(withoutShortcuts(text()));
    const int frame = std::max(0, sizeHint().width() - advance);
    const int kept = std::max(metrics.horizontalAdvance(QStringLiteral("W\u2026")), metrics.averageCharWidth() * minimumCharacters_);
    return {std::min(whole.width(), frame + std::min(advance, kept)), whole.height()};
}

QSize ElidedButton::sizeHint() const {
    // Rounded up from the exact advance, which is what the text is measured by when it is drawn.
    QSize size = QPushButton::sizeHint();
    const QString whole = withoutShortcuts(text());
    const int exact = static_cast<int>(std::ceil(QFontMetricsF(font()).horizontalAdvance(whole)));
    // Only the rounding difference is added: an exact advance of 80.4 against an integer one of 80
    // widens the hint by 1.
    size.rwidth() += std::max(0, exact - QFontMetrics(font()).horizontalAdvance(whole));
    return size;
}

void ElidedButton::paintEvent(QPaintEvent*) {
    QStylePainter painter(this);
    QStyleOptionButton option;
    initStyleOption(&option);
    option.text = shownText();
    painter.drawControl(QStyle::CE_PushButton, option);
}

void ElidedButton::resizeEvent(QResizeEvent* event) {
    // Whether the text is cut depends on width, font and style, so each of these changes refreshes
    // the tool tip.
    QPushButton::resizeEvent(event);
    updateToolTip();
}

void ElidedButton::changeEvent(QEvent* event) {
    QPushButton::changeEvent(event);
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) updateToolTip();
}

void ElidedButton::updateToolTip() {
    setToolTip(isElided() ? plainToolTip(withoutShortcuts(text())) : wholeTextToolTip_);
}

WrappingLabel::WrappingLabel(const QString& text, QWidget* parent)
    : QLabel(text, parent) {
    setTextFormat(Qt::PlainText);
    setWordWrap(true);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

// Measuring, counting lines and painting share this routine, so the painted lines always match the
// measured height.
QSize WrappingLabel::layOut(int width, QPainter* painter, QPoint origin, int* lines) const {
    // A text layout breaks lines only at the Unicode line separator, not at "\n".
    QString shown = text();
    shown.replace(QLatin1Char('\n'), QChar::LineSeparator);
    QTextLayout layout(shown, font());
    QTextOption option(QStyle::visualAlignment(layoutDirection(), alignment()));
    // Breaking anywhere as a fallback splits a word longer than the line instead of letting it
    // overflow.
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    // A width of zero or less is treated as 1, so the layout still ends, with every character on
    // its own line.
    const int available = std::max(width, 1);
    qreal height = 0;
    qreal widest = 0;
    int count = 0;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(available);
        line.setPosition(QPointF(0, height));
        height += line.height();
        widest = std::max(widest, line.naturalTextWidth());
        ++count;
    }
    layout.endLayout();
    if (painter) {
        painter->setPen(palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, foregroundRole()));
        layout.draw(painter, origin);
    }
    if (lines) *lines = count;
    // The sums are rounded up, so a height of 41.2 reports 42 and the last line is never clipped.
    return {static_cast<int>(std::ceil(widest)), static_cast<int>(std::ceil(height))};
}

int WrappingLabel::lineCount() const {
    int lines = 0;
    layOut(textRect(*this).width(), nullptr, {}, &lines);
    return lines;
}

int WrappingLabel::heightForWidth(int width) const {
    // An empty text takes no height at all.
    if (text().isEmpty()) return 0;
    return layOut(width - horizontalMargins(*this)).height() + verticalMargins(*this);
}

QSize WrappingLabel::minimumSizeHint() const {
    const QFontMetrics fm = fontMetrics();
    // The minimum width is eight average characters, and the height is whatever the text needs at
    // that width.
    const int width = fm.averageCharWidth() * 8 + horizontalMargins(*this);
    return {width, text().isEmpty() ? 0 : heightForWidth(width)};
}

QSize WrappingLabel::sizeHint() const {
    // Prefer lines of about sixty characters; the layout may give less, never forced to give more.
    const int width = std::min(layOut(QWIDGETSIZE_MAX / 2).width(), fontMetrics().averageCharWidth() * 60) +
                      horizontalMargins(*this);
    return {width, heightForWidth(width)};
}

void WrappingLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const QRect area = textRect(*this);
    layOut(area.width(), &painter, area.topLeft());
}

} // namespace qv
