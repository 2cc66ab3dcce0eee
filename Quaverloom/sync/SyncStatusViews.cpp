/*
 * Turns the presenters' models into pixels and widgets. Each view passes its inputs and
 * translateSyncText to presentIndicator or presentPanel, keeps the returned model, and draws from
 * it. Every state colour goes through syncColor, which composites it over the indicator's box and
 * pushes it toward black or white until it reaches 4.5:1 contrast, so badges and panel text get
 * the same adjustment. Symbols are painted into square pixmaps at the size asked for. The panel
 * rebuilds its whole widget tree on each setInputs, while a one-second clock only rewrites the
 * last-fetched label.
 */
#include "sync/SyncStatusViews.h"

#include <QCoreApplication>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "ui/Symbols.h"
#include "ui/UserText.h"

namespace qv {

namespace {

// Pixel side of the symbols drawn beside caption text; the spinner takes 16 instead, so widths add
// one or the other.
constexpr int captionSymbol = 12;

// Draws the shaft, then two barbs back from the tip along the unit direction d, spread by its
// normal n; from and to must differ, since their distance divides. With w = 12 each barb reaches
// 2.64 px back and 2.64 px sideways.
void arrow(QPainter& p, QPointF from, QPointF to, double w) {
    p.drawLine(from, to);
    const QPointF d = (to - from) / std::hypot(to.x() - from.x(), to.y() - from.y());
    const QPointF n(-d.y(), d.x());
    const double head = w * 0.22;
    p.drawPolyline(QPolygonF({to - d * head + n * head, to, to - d * head - n * head}));
}

QPen strokeOf(const QColor& color, double w, double weight = 0.09) {
    return QPen(color, std::max(1.2, w * weight), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
}

// A diagonal from near the top-left to near the bottom-right, struck through the cloud and wifi
// shapes.
void slash(QPainter& p, double w, const QColor& color) {
    p.setPen(strokeOf(color, w));
    p.drawLine(QPointF(w * 0.15, w * 0.12), QPointF(w * 0.85, w * 0.88));
}

QLabel* plainLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText); // names and errors come from data
    return label;
}

// Style sheets take alpha as a fraction from 0 to 1, so alphaF is used rather than the 0–255
// alpha.
QString colorCss(const QColor& c) {
    return QStringLiteral("rgba(%1,%2,%3,%4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alphaF());
}

// 85% of the widget's font, floored at 8 pt; a font sized in pixels reports -1 points and so also
// gets 8. For example, 13 pt becomes 11.05 pt.
QFont captionFont(const QWidget* w, bool medium = false) {
    QFont f = w->font();
    f.setPointSizeF(std::max(8.0, f.pointSizeF() * 0.85));
    if (medium) f.setWeight(QFont::Medium);
    return f;
}

} // namespace

// The Translate callback handed to the presenters; keys are looked up in the "SyncStatus" context.
std::string translateSyncText(const std::string& key) {
    return QCoreApplication::translate("SyncStatus", key.c_str()).toStdString();
}

namespace {

// sRGB relative luminance: each channel is linearised, then weighted. Alpha is ignored, so callers
// pass colours already composited.
double luminance(const QColor& c) {
    const auto linear = [](double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * linear(c.redF()) + 0.7152 * linear(c.greenF()) + 0.0722 * linear(c.blueF());
}

// Symmetric ratio between 1 and 21; the 0.05 keeps black from dividing by zero.
double contrast(const QColor& a, const QColor& b) {
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// Linear interpolation of the sRGB components; t = 0 gives from and t = 1 gives to. The result is
// opaque, which drops any alpha.
QColor mixed(const QColor& from, const QColor& to, double t) {
    return QColor::fromRgbF(float(from.redF() + (to.redF() - from.redF()) * t),
                            float(from.greenF() + (to.greenF() - from.greenF()) * t),
                            float(from.blueF() + (to.blueF() - from.blueF()) * t));
}

// `color` as seen over `background`, darkened (or lightened, on a dark background) until it reads
// against it: 4.5:1, so that a pressed box or an antialiased stroke keeps well over 3:1.
QColor legibleOn(const QColor& color, const QColor& background, double minimum = 4.5) {
    // Composites first, so contrast is measured on the colour actually seen: a 0.55-alpha text
    // colour becomes 55% text and 45% box.
    QColor shown = mixed(background, color, color.alphaF());
    // Backgrounds above 0.18 luminance count as light, so the colour darkens; on darker ones it
    // lightens.
    const QColor toward = luminance(background) > 0.18 ? QColor(Qt::black) : QColor(Qt::white);
    // Each step closes 10% of the remaining gap, and at most 20 steps run, so the loop ends even
    // where 4.5:1 is out of reach; after 20 steps about 12% of the original gap remains.
    for (int step = 0; step < 20 && contrast(shown, background) < minimum; ++step)
        shown = mixed(shown, toward, 0.1);
    return shown;
}

// The indicator's box over the palette's window.
QColor indicatorBackground(const QPalette& palette) {
    // Tints the window with 10% of the grey that paintEvent fills the unpressed box with at 0.1
    // alpha, approximating what the text is drawn over.
    return mixed(palette.color(QPalette::Active, QPalette::Window), QColor(142, 142, 147), 0.1);
}

} // namespace

// Picks the base colour for the state, then returns it made legible on the indicator's box,
// opaque, whichever view draws it.
QColor syncColor(SyncColor color, const QPalette& palette) {
    QColor base;
    switch (color) {
    case SyncColor::secondaryStyle:
        // The active group's text, dimmed once: a disabled indicator is still read, not greyed again.
        base = palette.color(QPalette::Active, QPalette::WindowText);
        // The dimmed level: 55% of the window text, composited in legibleOn.
        base.setAlphaF(0.55f);
        break;
    case SyncColor::secondarySystem: base = QColor(142, 142, 147); break;
    case SyncColor::red: base = QColor(255, 59, 48); break;
    case SyncColor::orange: base = QColor(255, 149, 0); break;
    case SyncColor::green: base = QColor(52, 199, 89); break;
    case SyncColor::blue: base = QColor(0, 122, 255); break;
    }
    return legibleOn(base, indicatorBackground(palette));
}

// Returns a size-by-size pixmap. The cloud forms start from the shell's symbols and are drawn
// over; every other form is stroked here in color on a transparent square.
QPixmap syncSymbolPixmap(SyncSymbol symbol, int size, const QColor& color) {
    // The cloud shapes are the shell's own.
    switch (symbol) {
    case SyncSymbol::cloudFill: return symbolPixmap(Symbol::cloudFill, size, color);
    case SyncSymbol::icloudSlash: {
        QPixmap pixmap = symbolPixmap(Symbol::cloud, size, color);
        QPainter p(&pixmap);
        p.setRenderHint(QPainter::Antialiasing);
        slash(p, size, color);
        return pixmap;
    }
    case SyncSymbol::arrowClockwiseIcloudFill: {
        QPixmap pixmap = symbolPixmap(Symbol::cloudFill, size, color);
        QPainter p(&pixmap);
        p.setRenderHint(QPainter::Antialiasing);
        const double w = size;
        // White ring and chevron knocked over the filled cloud; Qt angles are in sixteenths of a
        // degree and a negative span runs clockwise, so the arc turns 270° clockwise from the top.
        p.setPen(strokeOf(Qt::white, w, 0.07));
        const QRectF ring(w * 0.42, w * 0.44, w * 0.24, w * 0.24);
        p.drawArc(ring, 90 * 16, -270 * 16);
        p.drawPolyline(QPolygonF({QPointF(w * 0.5, w * 0.4), QPointF(w * 0.55, w * 0.44), QPointF(w * 0.5, w * 0.49)}));
        return pixmap;
    }
    // Non-cloud symbols fall through to the shared painter below.
    default: break;
    }
    QPixmap pixmap(size, size);
    // A new QPixmap's contents are undefined, so it is cleared before drawing.
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    const double w = size;
    p.setPen(strokeOf(color, w));
    p.setBrush(Qt::NoBrush);
    switch (symbol) {
    case SyncSymbol::wifiSlash: {
        // Three arcs, radii 0.18, 0.32 and 0.46 of w, about one point near the bottom, each
        // spanning 45° to 135°.
        for (int i = 0; i < 3; ++i) {
            const double r = w * (0.18 + 0.14 * i);
            p.drawArc(QRectF(w * 0.5 - r, w * 0.78 - r, 2 * r, 2 * r), 45 * 16, 90 * 16);
        }
        p.setBrush(color);
        p.drawEllipse(QPointF(w * 0.5, w * 0.76), w * 0.05, w * 0.05);
        slash(p, w, color);
        break;
    }
    case SyncSymbol::arrowTriangle2Circlepath: {
        // Two 140° arcs leave 40° gaps at the right and the left, where the filled triangles sit
        // as arrowheads.
        const QRectF ring(w * 0.18, w * 0.18, w * 0.64, w * 0.64);
        p.drawArc(ring, 30 * 16, 140 * 16);
        p.drawArc(ring, 210 * 16, 140 * 16);
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        p.drawPolygon(QPolygonF({QPointF(w * 0.86, w * 0.28), QPointF(w * 0.9, w * 0.52), QPointF(w * 0.68, w * 0.42)}));
        p.drawPolygon(QPolygonF({QPointF(w * 0.14, w * 0.72), QPointF(w * 0.1, w * 0.48), QPointF(w * 0.32, w * 0.58)}));
        break;
    }
    case SyncSymbol::exclamationmarkTriangleFill: {
        QPainterPath triangle;
        triangle.moveTo(w * 0.5, w * 0.08);
        triangle.lineTo(w * 0.95, w * 0.9);
        triangle.lineTo(w * 0.05, w * 0.9);
        triangle.closeSubpath();
        // The thin outline rounds the filled triangle's corners; the white mark is drawn
        // afterwards so it lies on top.
        p.setPen(strokeOf(color, w, 0.06));
        p.setBrush(color);
        p.drawPath(triangle);
        p.setPen(strokeOf(Qt::white, w, 0.1));
        p.drawLine(QPointF(w * 0.5, w * 0.36), QPointF(w * 0.5, w * 0.62));
        p.drawPoint(QPointF(w * 0.5, w * 0.77));
        break;
    }
    case SyncSymbol::arrowDownCircle:
    case SyncSymbol::arrowUpCircle:
    case SyncSymbol::arrowDownCircleFill: {
        // The filled form paints the disk with no outline; the pen is restored afterwards so the
        // outline form gets its ring and either form's arrow gets a stroke.
        const bool filled = symbol == SyncSymbol::arrowDownCircleFill;
        if (filled) {
            p.setPen(Qt::NoPen);
            p.setBrush(color);
        }
        p.drawEllipse(QRectF(w * 0.08, w * 0.08, w * 0.84, w * 0.84));
        p.setPen(strokeOf(color, w));
        p.setBrush(Qt::NoBrush);
        // The filled form cuts its arrow out, so it reads on any background.
        if (filled) p.setCompositionMode(QPainter::CompositionMode_Clear);
        if (symbol == SyncSymbol::arrowUpCircle) arrow(p, {w * 0.5, w * 0.72}, {w * 0.5, w * 0.28}, w);
        else arrow(p, {w * 0.5, w * 0.28}, {w * 0.5, w * 0.72}, w);
        break;
    }
    case SyncSymbol::arrowTriangleBranch: {
        p.drawLine(QPointF(w * 0.3, w * 0.15), QPointF(w * 0.3, w * 0.85));
        QPainterPath fork;
        fork.moveTo(w * 0.3, w * 0.65);
        fork.cubicTo(w * 0.3, w * 0.45, w * 0.7, w * 0.5, w * 0.7, w * 0.3);
        // Drawn before the brush is set, so the curve stays an open stroke and only the dot at its
        // end is filled.
        p.drawPath(fork);
        p.setBrush(color);
        p.drawEllipse(QPointF(w * 0.7, w * 0.25), w * 0.08, w * 0.08);
        break;
    }
    // Single arrows span 0.15 to 0.85 of the height; the paired ones sit at 0.32 and 0.68 across.
    case SyncSymbol::arrowUp: arrow(p, {w * 0.5, w * 0.85}, {w * 0.5, w * 0.15}, w); break;
    case SyncSymbol::arrowDown: arrow(p, {w * 0.5, w * 0.15}, {w * 0.5, w * 0.85}, w); break;
    case SyncSymbol::arrowUpArrowDown:
        arrow(p, {w * 0.32, w * 0.85}, {w * 0.32, w * 0.15}, w);
        arrow(p, {w * 0.68, w * 0.15}, {w * 0.68, w * 0.85}, w);
        break;
    case SyncSymbol::checkmark:
        p.drawPolyline(QPolygonF({QPointF(w * 0.18, w * 0.52), QPointF(w * 0.4, w * 0.75), QPointF(w * 0.82, w * 0.25)}));
        break;
    case SyncSymbol::questionmark: {
        QFont font;
        font.setPixelSize(static_cast<int>(w * 0.9));
        font.setBold(true);
        p.setFont(font);
        // Text is painted with the pen's colour, so a plain pen replaces the scaled stroke.
        p.setPen(color);
        p.drawText(QRectF(0, 0, w, w), Qt::AlignCenter, QStringLiteral("?"));
        break;
    }
    // The cloud cases have already returned; nothing reaches here for them.
    default: break;
    }
    return pixmap;
}

SyncSpinner::SyncSpinner(QWidget* parent)
    : QWidget(parent)
    , timer_(new QTimer(this)) {
    // Each 80 ms tick turns the arc 30°, so a full turn takes 12 ticks, 960 ms; the timer runs
    // from construction on.
    setFixedSize(16, 16);
    timer_->setInterval(80);
    connect(timer_, &QTimer::timeout, this, [this] {
        angle_ = (angle_ + 30) % 360;
        update();
    });
    timer_->start();
}

void SyncSpinner::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The standard indicator scaled to 0.7 about its centre.
    const double side = 16 * 0.7;
    // The 11.2 px side is inset by 1 px on every edge so the 2 px pen stays inside: on 16×16 the
    // ring is at (3.4, 3.4), 9.2 px across.
    const QRectF r((width() - side) / 2 + 1, (height() - side) / 2 + 1, side - 2, side - 2);
    // The indicator's dimmed colour, legible on its box while the indicator is disabled.
    const QColor arc = syncColor(SyncColor::secondaryStyle, palette());
    QColor track = arc;
    // The full ring is drawn faintly as a track beneath the moving arc.
    track.setAlphaF(0.2f);
    p.setPen(QPen(track, 2));
    p.drawEllipse(r);
    p.setPen(QPen(arc, 2, Qt::SolidLine, Qt::RoundCap));
    // The start angle is negated because Qt's angles grow counter-clockwise, so a growing angle_
    // turns the 100° arc clockwise.
    p.drawArc(r, -angle_ * 16, 100 * 16);
}

SyncStatusIndicator::SyncStatusIndicator(QWidget* parent)
    : QAbstractButton(parent)
    , spinner_(new SyncSpinner(this)) {
    // Drawn here rather than by child labels, so that a disabled indicator keeps its colours.
    setFont(captionFont(this));
    // Clicks on the spinner pass through to the button beneath.
    spinner_->setAttribute(Qt::WA_TransparentForMouseEvents);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    setCursor(Qt::PointingHandCursor);
    connect(this, &QAbstractButton::clicked, this, [this] {
        if (model_.enabled) emit refreshRequested();
    });
    // Presents the default, unconfigured inputs, so the model, tooltip and size exist before the
    // host gives any.
    setInputs({});
}

void SyncStatusIndicator::setInputs(const IndicatorInputs& inputs) {
    model_ = presentIndicator(inputs, translateSyncText);
    const QString whole = model_.text ? QString::fromStdString(*model_.text) : QString();
    QString text = whole;
    // Cut to a width that fits the narrowest sidebar the indicator sits in; the model keeps it whole.
    if (model_.singleLine) text = QFontMetrics(font()).elidedText(text.simplified(), Qt::ElideRight, 150);
    shownText_ = text;
    spinner_->setVisible(model_.showsProgress);
    setEnabled(model_.enabled);
    // Must follow the assignment of shownText_, which the tooltip compares against the model's
    // text.
    updateToolTip();
    setObjectName(QString::fromStdString(model_.identifier));
    setAccessibleName(QString::fromStdString(model_.identifier));
    setAccessibleDescription(shownText_);
    // sizeHint depends on the text, so the layout is told to ask again.
    updateGeometry();
    update();
}

void SyncStatusIndicator::updateToolTip() {
    QString tip = QString::fromStdString(model_.helpText);
    // A text cut short (a song's name in a sync's phase, a narrowed sidebar) is read whole above
    // what the state means; an error's help begins with it already.
    const QString whole = model_.text ? QString::fromStdString(*model_.text) : QString();
    // The text counts as cut if the single-line rule shortened it, or if the current width elides
    // it further.
    const bool cut = shownText_ != whole || drawnText() != lineText();
    // Prepends the whole text unless the help already begins with it; if there is no help, the
    // whole text alone is the tooltip.
    if (cut && !tip.startsWith(whole)) tip = tip.isEmpty() ? whole : whole + QLatin1Char('\n') + tip;
    // Plain text: the reasons name songs and files, and an error is read whole, as written.
    setToolTip(plainToolTip(tip));
}

// A new width can start or stop the ellipsis, which decides whether the tooltip repeats the text.
void SyncStatusIndicator::resizeEvent(QResizeEvent* event) {
    QAbstractButton::resizeEvent(event);
    updateToolTip();
}

QString SyncStatusIndicator::lineText() const {
    QString line = shownText_;
    line.replace(QLatin1Char('\n'), QLatin1Char(' ')); // drawn on one line
    return line;
}

namespace {

// 8 px of padding on each side around the 16 px spinner or 12 px symbol, plus a 6 px gap and the
// text. Example: a symbol and 80.3 px of text give 8+12+8+6+81 = 115.
int indicatorWidth(const IndicatorModel& model, const QString& line, const QFont& font) {
    int width = 8 + (model.showsProgress ? 16 : captionSymbol) + 8;
    // Rounded up: the text is cut wherever its fractional width exceeds the room it is given.
    if (model.text) width += 6 + static_cast<int>(std::ceil(QFontMetricsF(font).horizontalAdvance(line)));
    return width;
}

} // namespace

QSize SyncStatusIndicator::sizeHint() const {
    // Height is the taller of the spinner and a text line, plus 4 px above and below.
    return {indicatorWidth(model_, lineText(), font()), std::max(16, QFontMetrics(font()).height()) + 8};
}

int SyncStatusIndicator::widestFixedWidth() const {
    IndicatorInputs online;
    online.isConfigured = online.isOnline = online.isServerReachable = true;
    // Ten copies of a configured, online, reachable state; the ones left unchanged present the
    // plain synced look.
    std::vector<IndicatorInputs> states(10, online); // the last one synced
    // Resets the first to all defaults: the unconfigured state.
    states[0] = {};
    states[1].isOnline = false;
    states[2].isSyncing = true;
    states[3].isServerReachable = false;
    states[4].pendingOps = 99;
    states[5].unstoredOps = 99;
    // The steps a sync of all songs names: only a song's name in one may be cut.
    states[6].isSyncing = states[7].isSyncing = true;
    states[6].syncPhase = std::string(kDiscoveringSongsPhase);
    states[7].syncPhase = std::string(kSyncingFragmentsPhase);
    // Conflicts in several songs are counted; one song's is named, and may be cut.
    states[8].conflicts.assign(99, std::string());
    int widest = 0;
    for (const auto& state : states) {
        const IndicatorModel model = presentIndicator(state, translateSyncText);
        // Each state is measured on its full model text, not on the one-line cut.
        widest = std::max(widest, indicatorWidth(model, QString::fromStdString(model.text.value_or("")), font()));
    }
    return widest;
}

int SyncStatusIndicator::textLeft() const {
    // Matches where paintEvent starts the text after the spinner (30) or the symbol (26).
    return 8 + (model_.showsProgress ? 16 : captionSymbol) + 6;
}

QString SyncStatusIndicator::drawnText() const {
    // A sidebar squeezed below the indicator's own width cuts the text with an ellipsis, never
    // mid-letter; the tooltip says the whole.
    return QFontMetrics(font()).elidedText(lineText(), Qt::ElideRight, width() - textLeft() - 8);
}

QSize SyncStatusIndicator::minimumSizeHint() const {
    const QSize whole = sizeHint();
    // The narrowest is room for the spinner with padding, 8+16+8 = 32, or the full hint if that is
    // smaller.
    return {std::min(whole.width(), 8 + std::max(captionSymbol, 16) + 8), whole.height()};
}

void SyncStatusIndicator::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QColor background(142, 142, 147);
    // Pressing deepens the box's grey from 10% to 20%.
    background.setAlphaF(isDown() ? 0.2f : 0.1f);
    p.setPen(Qt::NoPen);
    p.setBrush(background);
    p.drawRoundedRect(QRectF(rect()), 6, 6);

    const QColor color = syncColor(model_.color, palette());
    int x = 8;
    if (model_.showsProgress) {
        // The spinner is a child widget, so it is positioned here rather than painted.
        spinner_->move(x, (height() - spinner_->height()) / 2);
        x += spinner_->width();
    } else if (model_.symbol) {
        p.drawPixmap(x, (height() - captionSymbol) / 2, syncSymbolPixmap(*model_.symbol, captionSymbol, color));
        x += captionSymbol;
    }
    if (!model_.text) return;
    x += 6;
    p.setPen(color);
    p.setFont(font());
    // Drawn on one line in whatever width remains, with the ellipsis drawnText applies.
    p.drawText(QRect(x, 0, width() - x - 8, height()), Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine,
               drawnText());
}

BranchStateBadge::BranchStateBadge(const BadgeModel& badge, QWidget* parent)
    : QWidget(parent)
    , badge_(badge) {
    // The colour is resolved once, from the palette the badge has at construction, and tints both
    // the symbol and the label.
    const QColor color = syncColor(badge.color, palette());
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(8, 2, 8, 2);
    row->setSpacing(4);
    auto* icon = new QLabel(this);
    icon->setPixmap(syncSymbolPixmap(badge.symbol, captionSymbol, color));
    auto* text = plainLabel(QString::fromStdString(badge.text), this);
    text->setFont(captionFont(this, true));
    QPalette pal = text->palette();
    pal.setColor(QPalette::WindowText, color);
    text->setPalette(pal);
    row->addWidget(icon, 0, Qt::AlignVCenter);
    row->addWidget(text, 0, Qt::AlignVCenter);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void BranchStateBadge::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QColor background = syncColor(badge_.color, palette());
    // The capsule is the state's own colour at 15% alpha behind the full-strength text.
    background.setAlphaF(0.15);
    p.setPen(Qt::NoPen);
    p.setBrush(background);
    p.drawRoundedRect(QRectF(rect()), 4, 4);
}

SyncStatusView::SyncStatusView(QWidget* parent)
    : QWidget(parent)
    , layout_(new QVBoxLayout(this))
    , clock_(new QTimer(this)) {
    layout_->setSpacing(16);
    const int margin = style()->pixelMetric(QStyle::PM_LayoutLeftMargin);
    layout_->setContentsMargins(margin, margin, margin, margin);
    clock_->setInterval(1000);
    // Each tick re-presents the stored inputs with the current time and rewrites only the label's
    // text; with no label, nothing is done.
    connect(clock_, &QTimer::timeout, this, [this] {
        if (!lastFetched_) return;
        model_ = presentPanel(inputs_, Date::now(), translateSyncText);
        if (model_.lastFetched) lastFetched_->setText(QString::fromStdString(*model_.lastFetched));
    });
    clock_->start();
    rebuild();
}

void SyncStatusView::setInputs(const PanelInputs& inputs) {
    inputs_ = inputs;
    // Any change of inputs rebuilds the panel from scratch.
    rebuild();
}

void SyncStatusView::rebuild() {
    model_ = presentPanel(inputs_, Date::now(), translateSyncText);
    // Cleared before the old widgets go, so a tick never writes to a label being discarded; the
    // QPointer also reads null once the label is deleted.
    lastFetched_ = nullptr;
    while (QLayoutItem* item = layout_->takeAt(0)) {
        // Detached at once, freed later: a button may be rebuilding the panel from its own click.
        if (QWidget* w = item->widget()) {
            w->hide();
            w->setParent(nullptr);
            w->deleteLater();
        }
        // Deleting the item also frees the stretch spacers, which have no widget.
        delete item;
    }
    const QColor secondary = syncColor(SyncColor::secondaryStyle, palette());
    const auto tinted = [](QLabel* label, const QColor& color) {
        QPalette pal = label->palette();
        pal.setColor(QPalette::WindowText, color);
        label->setPalette(pal);
        return label;
    };

    auto* header = new QWidget(this);
    auto* headerRow = new QHBoxLayout(header);
    headerRow->setContentsMargins(0, 0, 0, 0);
    auto* titles = new QVBoxLayout;
    titles->setSpacing(2);
    auto* title = plainLabel(QString::fromStdString(model_.title), header);
    QFont headline = font();
    headline.setBold(true);
    title->setFont(headline);
    auto* status = tinted(plainLabel(QString::fromStdString(model_.statusText), header), secondary);
    status->setFont(captionFont(this));
    status->setObjectName("syncStatusText");
    titles->addWidget(title);
    titles->addWidget(status);
    headerRow->addLayout(titles);
    headerRow->addStretch(1);
    // The header spinner appears only while the model shows progress, at the far right past the
    // stretch.
    if (model_.showsProgress) headerRow->addWidget(new SyncSpinner(header));
    layout_->addWidget(header);

    if (!model_.rows.empty()) {
        auto* rows = new QWidget(this);
        auto* list = new QVBoxLayout(rows);
        list->setContentsMargins(0, 0, 0, 0);
        list->setSpacing(8);
        for (const auto& row : model_.rows) {
            auto* line = new QWidget(rows);
            // Each row's object name carries its branch name after "branchRow_".
            line->setObjectName(QString::fromStdString("branchRow_" + row.branch));
            auto* h = new QHBoxLayout(line);
            h->setContentsMargins(0, 4, 0, 4);
            auto* icon = new QLabel(line);
            icon->setPixmap(syncSymbolPixmap(SyncSymbol::arrowTriangleBranch, captionSymbol, secondary));
            auto* name = plainLabel(QString::fromStdString(row.branch), line);
            h->addWidget(icon);
            h->addWidget(name);
            h->addStretch(1);
            h->addWidget(new BranchStateBadge(row.badge, line));
            list->addWidget(line);
        }
        layout_->addWidget(rows);
    }

    if (model_.lastFetched) {
        auto* fetched = tinted(plainLabel(QString::fromStdString(*model_.lastFetched), this), secondary);
        fetched->setFont(captionFont(this));
        fetched->setObjectName("lastFetched");
        lastFetched_ = fetched;
        layout_->addWidget(fetched);
    }

    auto* buttons = new QWidget(this);
    auto* buttonRow = new QHBoxLayout(buttons);
    buttonRow->setContentsMargins(0, 0, 0, 0);
    buttonRow->setSpacing(12);
    // Stretches on both sides centre the buttons.
    buttonRow->addStretch(1);
    for (const auto& b : model_.buttons) {
        auto* button = new QPushButton(QString::fromStdString(b.title), buttons);
        // A prominent button's icon is white to match its white text on the highlight colour.
        const QColor iconColor = b.prominent ? QColor(Qt::white) : palette().color(QPalette::ButtonText);
        button->setIcon(QIcon(syncSymbolPixmap(b.symbol, 16, iconColor)));
        button->setEnabled(b.enabled);
        if (b.prominent)
            button->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: white; border-radius: 5px;"
                                                 " padding: 4px 10px; } QPushButton:disabled { background: %2; }")
                                      .arg(colorCss(palette().color(QPalette::Highlight)),
                                           colorCss(syncColor(SyncColor::secondarySystem, palette()))));
        // Copied out because b refers into model_, which the next rebuild or clock tick replaces
        // before any click.
        const auto action = b.action;
        connect(button, &QPushButton::clicked, this, [this, action] {
            switch (action) {
            case PanelModel::Action::fetch: emit fetchRequested(); break;
            case PanelModel::Action::push: emit pushRequested(); break;
            case PanelModel::Action::pull: emit pullRequested(); break;
            }
        });
        buttonRow->addWidget(button);
    }
    buttonRow->addStretch(1);
    layout_->addWidget(buttons);

    if (model_.error) {
        auto* error = new QWidget(this);
        auto* h = new QHBoxLayout(error);
        h->setContentsMargins(0, 0, 0, 0);
        auto* icon = new QLabel(error);
        // The warning symbol is orange while the text is red; the symbol is aligned to the top so
        // it stays beside the first wrapped line.
        icon->setPixmap(syncSymbolPixmap(SyncSymbol::exclamationmarkTriangleFill, captionSymbol,
                                         syncColor(SyncColor::orange, palette())));
        auto* text = tinted(plainLabel(QString::fromStdString(*model_.error), error), syncColor(SyncColor::red, palette()));
        text->setFont(captionFont(this));
        text->setWordWrap(true); // the panel shows the whole text
        h->addWidget(icon, 0, Qt::AlignTop);
        h->addWidget(text, 1);
        layout_->addWidget(error);
    }
    // The final stretch keeps the sections packed at the top of the panel.
    layout_->addStretch(1);
}

} // namespace qv
