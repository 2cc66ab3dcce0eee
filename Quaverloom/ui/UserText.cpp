#include "UserText.h"

#include <QPainter>
#include <QTextDocument>
#include <QStyle>
#include <QTextLayout>

#include <algorithm>
#include <cmath>

namespace qv {

namespace {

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

} // namespace

QString plainToolTip(const QString& text) {
    return text.isEmpty() ? QString() : Qt::convertFromPlainText(text, Qt::WhiteSpaceNormal);
}

ElidedLabel::ElidedLabel(const QString& text, QWidget* parent)
    : QLabel(parent) {
    setTextFormat(Qt::PlainText);
    setWordWrap(false);
    setText(text);
}

void ElidedLabel::setText(const QString& text) {
    QLabel::setText(text);
    setToolTip(plainToolTip(text));
}

QString ElidedLabel::shownText() const {
    return fontMetrics().elidedText(text(), Qt::ElideRight, textRect(*this).width());
}

bool ElidedLabel::isElided() const {
    return shownText() != text();
}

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
    style()->drawItemText(&painter, textRect(*this), QStyle::visualAlignment(layoutDirection(), alignment()),
                          palette(), isEnabled(), shownText(), foregroundRole());
}

WrappingLabel::WrappingLabel(const QString& text, QWidget* parent)
    : QLabel(text, parent) {
    setTextFormat(Qt::PlainText);
    setWordWrap(true);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

QSize WrappingLabel::layOut(int width, QPainter* painter, QPoint origin, int* lines) const {
    // A text layout breaks lines only at the Unicode line separator, not at "\n".
    QString shown = text();
    shown.replace(QLatin1Char('\n'), QChar::LineSeparator);
    QTextLayout layout(shown, font());
    QTextOption option(QStyle::visualAlignment(layoutDirection(), alignment()));
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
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
    return {static_cast<int>(std::ceil(widest)), static_cast<int>(std::ceil(height))};
}

int WrappingLabel::lineCount() const {
    int lines = 0;
    layOut(textRect(*this).width(), nullptr, {}, &lines);
    return lines;
}

int WrappingLabel::heightForWidth(int width) const {
    if (text().isEmpty()) return 0;
    return layOut(width - horizontalMargins(*this)).height() + verticalMargins(*this);
}

QSize WrappingLabel::minimumSizeHint() const {
    const QFontMetrics fm = fontMetrics();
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
