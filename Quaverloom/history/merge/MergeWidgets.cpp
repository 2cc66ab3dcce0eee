/*
 * Provides the shared building blocks for the merge screens: fixed colours, symbol images drawn
 * with QPainter from a symbol name, label and button styling helpers, a checkbox row, and a
 * two-line option button. The free functions build on each other. `symbolPixmap` draws every
 * symbol, `symbolIcon`, `heading` and `makeProminent` reuse it, and `secondaryColor` supplies the
 * muted colour for captions and unselected outlines. `OptionButton` keeps its own selected flag
 * apart from Qt's checked state, so its owner decides what is selected and calls `setSelected`.
 */
#include "history/merge/MergeWidgets.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>

#include <string>

#include "ui/UserText.h"

namespace qv::merge {

QColor tintColor(Tint tint) {
    switch (tint) {
    case Tint::green: return QColor(52, 199, 89);
    case Tint::orange: return QColor(255, 149, 0);
    case Tint::blue: return QColor(0, 122, 255);
    case Tint::red: return QColor(255, 59, 48);
    case Tint::purple: return QColor(175, 82, 222);
    case Tint::gray: return QColor(142, 142, 147);
    case Tint::yellow: return QColor(230, 180, 0);
    case Tint::cyan: return QColor(50, 173, 230);
    case Tint::indigo: return QColor(88, 86, 214);
    case Tint::pink: return QColor(255, 45, 85);
    }
    // Reached only for a value outside the named cases; it falls back to the same colour as
    // `Tint::gray`.
    return QColor(142, 142, 147);
}

QColor secondaryColor() {
    return QColor(110, 110, 115);
}

namespace {

// The glyph drawn for a symbol name; unknown names get a dot.
QString glyphOf(std::string_view name) {
    // Matching is by substring and the first hit wins. Longer names must be tested before their
    // prefixes, so "arrow.left.arrow.right" comes before "arrow.left" and "speaker.slash" before
    // "speaker".
    const auto has = [name](std::string_view part) { return name.find(part) != std::string_view::npos; };
    if (has("exclamationmark")) return QStringLiteral("!");
    if (has("checkmark")) return QString(QChar(0x2713));
    if (has("plus")) return QStringLiteral("+");
    if (has("pencil")) return QString(QChar(0x270E));
    if (has("arrow.left.arrow.right")) return QString(QChar(0x21C4));
    if (has("arrow.left.and.right")) return QString(QChar(0x2194));
    if (has("arrow.up.arrow.down")) return QString(QChar(0x21C5));
    if (has("arrow.left")) return QString(QChar(0x2190));
    if (has("arrow.right")) return QString(QChar(0x2192));
    // A name containing either word gets the same glyph.
    if (has("trash") || has("xmark")) return QString(QChar(0x2715));
    if (has("scissors")) return QString(QChar(0x2702));
    if (has("speaker.slash")) return QString(QChar(0x2298));
    if (has("speaker")) return QString(QChar(0x266A));
    if (has("star")) return QString(QChar(0x2605));
    if (has("slider")) return QString(QChar(0x2261));
    if (has("textformat")) return QStringLiteral("Aa");
    if (has("metronome")) return QString(QChar(0x25B3));
    if (has("s.circle")) return QStringLiteral("S");
    if (has("list.number")) return QStringLiteral("1.");
    if (has("ruler")) return QString(QChar(0x21A6));
    if (has("pianokeys")) return QString(QChar(0x2669));
    if (has("music.note")) return QString(QChar(0x266B));
    // Any name that matched nothing above gets this default glyph.
    return QString(QChar(0x2022));
}

} // namespace

QPixmap symbolPixmap(std::string_view name, int size, const QColor& color) {
    // The pixmap has twice the logical pixels and declares a ratio of 2, so all drawing uses
    // logical coordinates 0..size. For example, size 16 gives a 32×32 image that shows at 16×16.
    const qreal ratio = 2.0;
    QPixmap pixmap(QSize(size, size) * ratio);
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    const QRectF r(0, 0, size, size);
    // A disc needs both ".fill" at the end and "circle" somewhere, e.g. "arrow.left.circle.fill".
    // A name with "circle" but no ".fill", such as "checkmark.circle", is a ring instead.
    const bool disc = name.ends_with(".fill") && name.find("circle") != std::string_view::npos;
    const bool ring = !disc && name.find("circle") != std::string_view::npos;
    const bool cloud = name.find("cloud") != std::string_view::npos;
    const bool laptop = name.find("laptop") != std::string_view::npos;
    // The cloud, merge-arrow and laptop shapes are drawn as lines and return early, so the disc
    // and ring flags are ignored for them.
    if (cloud) {
        QPainterPath path;
        path.addEllipse(QPointF(size * 0.33, size * 0.6), size * 0.2, size * 0.18);
        path.addEllipse(QPointF(size * 0.55, size * 0.47), size * 0.25, size * 0.24);
        path.addEllipse(QPointF(size * 0.74, size * 0.62), size * 0.17, size * 0.16);
        // The rectangle fills the gap under the three ellipses. `simplified()` merges the
        // overlapping parts into one outline, so only the cloud's outer edge is stroked.
        path.addRect(QRectF(size * 0.33, size * 0.57, size * 0.41, size * 0.21));
        // The pen width grows with size but never drops below 1. At size 16 it is 1.28.
        p.setPen(QPen(color, std::max(1.0, size * 0.08)));
        p.drawPath(path.simplified());
        return pixmap;
    }
    // This is an exact match, unlike the substring tests around it, so a name that only contains
    // "arrow.triangle.merge" falls through to the glyph path.
    if (name == "arrow.triangle.merge") {
        p.setPen(QPen(color, std::max(1.5, size * 0.11), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        QPainterPath path;
        path.moveTo(size * 0.25, size * 0.9);
        path.lineTo(size * 0.25, size * 0.55);
        path.lineTo(size * 0.5, size * 0.3);
        path.lineTo(size * 0.5, size * 0.1);
        path.moveTo(size * 0.75, size * 0.9);
        path.lineTo(size * 0.75, size * 0.55);
        path.lineTo(size * 0.5, size * 0.3);
        path.moveTo(size * 0.36, size * 0.22);
        path.lineTo(size * 0.5, size * 0.08);
        path.lineTo(size * 0.64, size * 0.22);
        p.drawPath(path);
        return pixmap;
    }
    if (laptop) {
        p.setPen(QPen(color, std::max(1.0, size * 0.08)));
        p.drawRoundedRect(QRectF(size * 0.2, size * 0.25, size * 0.6, size * 0.4), 1.5, 1.5);
        p.drawLine(QPointF(size * 0.08, size * 0.78), QPointF(size * 0.92, size * 0.78));
        return pixmap;
    }
    QFont font;
    // A smaller glyph fits inside a circle. At size 16 the font is 9 px inside a disc or ring and
    // 13 px otherwise, because the cast truncates 9.92 and 13.6.
    font.setPixelSize(static_cast<int>(size * (disc || ring ? 0.62 : 0.85)));
    font.setBold(true);
    p.setFont(font);
    if (disc) {
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        // The half-pixel inset keeps the antialiased edge inside the pixmap.
        p.drawEllipse(r.adjusted(0.5, 0.5, -0.5, -0.5));
        // The glyph on a filled disc is white so it shows against the fill colour.
        p.setPen(Qt::white);
    } else {
        if (ring) {
            p.setPen(QPen(color, std::max(1.0, size * 0.08)));
            p.drawEllipse(r.adjusted(1, 1, -1, -1));
        }
        p.setPen(color);
    }
    p.drawText(r, Qt::AlignCenter, glyphOf(name));
    return pixmap;
}

QIcon symbolIcon(std::string_view name, const QColor& color) {
    // Always 16 logical pixels, drawn at double resolution by `symbolPixmap`.
    return QIcon(symbolPixmap(name, 16, color));
}

QLabel* styled(QLabel* label, double scale, bool secondary, QFont::Weight weight) {
    QFont font = label->font();
    // The label's current size is multiplied, so calling this twice on one label compounds the
    // scale.
    font.setPointSizeF(font.pointSizeF() * scale);
    font.setWeight(weight);
    label->setFont(font);
    if (secondary) {
        QPalette palette = label->palette();
        // Only `WindowText` changes, so the label keeps the rest of its palette.
        palette.setColor(QPalette::WindowText, secondaryColor());
        label->setPalette(palette);
    }
    return label;
}

QLabel* keepWhole(QLabel* label, int cap) {
    // Polishing first applies any style sheet or font changes before the text is measured, so the
    // width matches what is drawn.
    label->ensurePolished();
    const QMargins m = label->contentsMargins();
    // Adds the text advance, both contents margins, the label's own margin on each side, and 2 px
    // of slack. For text 100 px wide with no margins, this is 102.
    const int width = label->fontMetrics().horizontalAdvance(label->text()) + m.left() + m.right() + 2 * label->margin() + 2;
    // `cap` bounds the minimum. With cap 240, a 102 px label gets 102 and a 300 px label gets 240,
    // so long texts can still shrink.
    label->setMinimumWidth(std::min(width, cap));
    return label;
}

QFrame* divider(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    // A partly transparent grey line, visible on both light and dark backgrounds.
    line->setStyleSheet(QStringLiteral("color: rgba(128,128,128,0.35);"));
    line->setFixedHeight(1);
    return line;
}

QFrame* tintedPanel(const char* objectName, const QColor& tint, double opacity, int radius, QWidget* parent) {
    auto* panel = new QFrame(parent);
    panel->setObjectName(QString::fromLatin1(objectName));
    // The selector is limited to this object name, so child frames such as dividers do not pick up
    // the tinted background. The object name must therefore be set before the sheet.
    panel->setStyleSheet(QStringLiteral("QFrame#%1 { background: rgba(%2,%3,%4,%5); border-radius: %6px; }")
                             .arg(panel->objectName())
                             .arg(tint.red())
                             .arg(tint.green())
                             .arg(tint.blue())
                             .arg(opacity)
                             .arg(radius));
    return panel;
}

QWidget* heading(std::string_view symbol, const QString& title, const QColor& color, QWidget* parent,
                 double pointScale, bool bold) {
    auto* row = new QWidget(parent);
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(0, 0, 0, 0);
    h->setSpacing(6);
    auto* icon = new QLabel(row);
    // The icon is sized from the row's font height times `pointScale`, so it scales together with
    // the title font set below.
    const int size = static_cast<int>(row->fontMetrics().height() * pointScale);
    icon->setPixmap(symbolPixmap(symbol, size, color));
    h->addWidget(icon);
    auto* text = new ElidedLabel(title, row);
    QFont font = text->font();
    font.setPointSizeF(font.pointSizeF() * pointScale);
    font.setBold(bold);
    text->setFont(font);
    QPalette palette = text->palette();
    palette.setColor(QPalette::WindowText, color);
    text->setPalette(palette);
    // Stretch 1 gives the title all spare width and leaves the icon at its pixmap size.
    h->addWidget(text, 1);
    return row;
}

QPushButton* pushButton(const QString& title, std::string_view symbol, const QColor& iconColor, const char* objectName,
                        QWidget* parent) {
    auto* button = new QPushButton(title, parent);
    button->setObjectName(QString::fromLatin1(objectName));
    // Keeps the button from becoming a dialog's default when it gets focus, so Enter does not
    // press it by accident.
    button->setAutoDefault(false);
    // An empty symbol name means a button with text only.
    if (!symbol.empty()) button->setIcon(symbolIcon(symbol, iconColor));
    return button;
}

void makeProminent(QPushButton* button, const QColor& tint) {
    // Replaces any existing icon with a white ring-and-check, so it shows on the tinted fill.
    button->setIcon(QIcon(symbolPixmap("checkmark.circle", 16, Qt::white)));
    // `tint.name()` gives the tint as an opaque colour for the enabled state. The disabled state
    // rebuilds the same tint with 0.35 alpha from its components.
    button->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: white; border-radius: 6px; "
                                         "padding: 5px 12px; }"
                                         "QPushButton:disabled { background: rgba(%2,%3,%4,0.35); color: "
                                         "rgba(255,255,255,0.8); }")
                              .arg(tint.name())
                              .arg(tint.red())
                              .arg(tint.green())
                              .arg(tint.blue()));
}

// ---- CheckRow ----

CheckRow::CheckRow(QWidget* label, int indent, QWidget* parent, Qt::Alignment boxAlignment)
    : QWidget(parent)
    , box_(new QCheckBox(this)) {
    // `indent` becomes the left margin, which shifts the whole row, checkbox included.
    auto* h = new QHBoxLayout(this);
    h->setContentsMargins(indent, 0, 0, 0);
    h->addWidget(box_, 0, boxAlignment);
    // The row takes ownership of the label widget it was given.
    label->setParent(this);
    h->addWidget(label, 1);
    // Lets keyboard users tab to the checkbox, since the label itself takes no input.
    box_->setFocusPolicy(Qt::StrongFocus);
}

void CheckRow::mouseReleaseEvent(QMouseEvent* event) {
    // Toggles only for a left-button release still inside the row, so dragging off the row cancels
    // the click. A disabled box is left alone. `click()` sends the same signals as a real click.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && box_->isEnabled())
        box_->click();
    QWidget::mouseReleaseEvent(event);
}

// ---- OptionButton ----

OptionButton::OptionButton(const QString& label, const QString& value, const QColor& color, Look look,
                           QWidget* parent)
    : QAbstractButton(parent)
    , label_(label)
    , value_(value)
    , color_(color)
    , look_(look) {
    setCursor(Qt::PointingHandCursor);
    // The value, not the label, is the tooltip, because the value is the part that may be elided
    // when painted.
    setToolTip(plainToolTip(value));
    setAccessibleName(label);
    setAccessibleDescription(value);
    // Grows horizontally to share its row; its height stays at the size hint.
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void OptionButton::setSelected(bool selected) {
    // Skips the repaint when nothing changed.
    if (selected_ == selected) return;
    selected_ = selected;
    update();
}

QSize OptionButton::sizeHint() const {
    const QFontMetrics fm(font());
    const int pad = look_ == Look::filled ? 12 : 8;
    // Height is two text lines, the 6 px gap between them, and padding above and below. With a 16
    // px font height this is 54 for outlined and 62 for filled. Width follows the value text but
    // never exceeds 240.
    return {std::min(240, fm.horizontalAdvance(value_) + 2 * pad), fm.height() * 2 + 6 + 2 * pad};
}

QSize OptionButton::minimumSizeHint() const {
    const QFontMetrics fm(font());
    const int pad = look_ == Look::filled ? 12 : 8;
    // Width may drop to 60; the painted texts then elide.
    return {60, fm.height() * 2 + 6 + 2 * pad};
}

void OptionButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The half-pixel inset puts the 1 px outline on pixel centres, so it draws crisply.
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QColor fill = color_;
    QColor textColor = palette().color(QPalette::WindowText);
    QColor labelColor = secondaryColor();
    if (look_ == Look::filled) {
        if (selected_) {
            textColor = labelColor = Qt::white;
        } else {
            // The unselected filled look is the colour at 10 % alpha, with normal text on top.
            fill.setAlphaF(0.1);
        }
        p.setPen(Qt::NoPen);
        p.setBrush(fill);
        p.drawRoundedRect(r, 8, 8);
    } else {
        // Outlined buttons draw the caption in the main text colour rather than the muted one.
        labelColor = textColor;
        fill.setAlphaF(selected_ ? 0.2 : 0.0);
        QColor outline = selected_ ? color_ : secondaryColor();
        // The 30 % alpha applies only to the grey outline of an unselected button.
        if (!selected_) outline.setAlphaF(0.3);
        p.setPen(QPen(outline, 1));
        p.setBrush(fill);
        p.drawRoundedRect(r, 6, 6);
    }
    if (hasFocus()) {
        p.setPen(QPen(color_, 1, Qt::DotLine));
        p.setBrush(Qt::NoBrush);
        // The focus ring is a dotted line inset 2 px inside the border, in the button's colour.
        p.drawRoundedRect(r.adjusted(2, 2, -2, -2), 5, 5);
    }
    QFont small = font();
    small.setPointSizeF(font().pointSizeF() * 0.85);
    QFont valueFont = font();
    valueFont.setWeight(QFont::Medium);
    // Filled buttons show the value in a monospace family.
    if (look_ == Look::filled) valueFont.setFamily(QStringLiteral("monospace"));
    const QFontMetrics smallMetrics(small), valueMetrics(valueFont);
    // Centres the block of caption, 6 px gap and value vertically. Both rows leave 4 px on each
    // side.
    const int top = (height() - smallMetrics.height() - valueMetrics.height() - 6) / 2;
    const QRect labelRect(4, top, width() - 8, smallMetrics.height());
    const QRect valueRect(4, top + smallMetrics.height() + 6, width() - 8, valueMetrics.height());
    p.setFont(small);
    p.setPen(labelColor);
    p.drawText(labelRect, Qt::AlignCenter, smallMetrics.elidedText(label_, Qt::ElideRight, labelRect.width()));
    p.setFont(valueFont);
    p.setPen(textColor);
    // The value is elided in the middle so both its start and its end stay visible. The caption is
    // elided at the right.
    p.drawText(valueRect, Qt::AlignCenter, valueMetrics.elidedText(value_, Qt::ElideMiddle, valueRect.width()));
}

} // namespace qv::merge
