/*
 * Painted widgets for the song screen: level meters, a volume fader, round transport buttons and a
 * count-in overlay. LevelMeter turns levels into Bar ratios through meterRatio, renders them into
 * an image only when they change, and copies that image out on every paint. VolumeFader gives
 * pointer and key input to its FaderDrag, keeps the written gain in value_, and passes the drag's
 * preview, write and commit on to its own callbacks; keyDrag_ records whether keys or the pointer
 * own the current drag. TransportButton repaints only when setState changes something, and
 * CountInOverlay follows its parent's size through an event filter.
 */
#include "SongControls.h"

#include <QEvent>
#include <array>
#include <cmath>
#include <utility>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

namespace qv {

namespace {
// Shared by the meter fill and peak marks, the fader fill and the transport button faces.
const QColor green(52, 199, 89), yellow(255, 204, 0), red(255, 59, 48), accent(10, 132, 255);

// The palette's placeholder-text colour is the muted tone used for the fader readout and the
// grooves.
QColor secondary(const QWidget* w) {
    return w->palette().color(QPalette::PlaceholderText);
}
} // namespace

// ---- meters ----

LevelMeter::LevelMeter(bool stereo, int height, QWidget* parent)
    : QWidget(parent)
    , stereo_(stereo)
    , bars_(stereo ? 2 : 1) {
    // Widths match the 8-pixel bar columns renderFace writes: stereo bars start at x 1 and 11 and
    // end by x 18 inside 20 pixels, and a mono bar covers x 2 to 9 inside 12.
    setFixedSize(stereo ? 20 : 12, height);
    // Rendering here means a paint before any level arrives shows empty grooves; bars_ starts as
    // one or two zeroed bars.
    renderFace();
}

QSize LevelMeter::sizeHint() const {
    return size();
}

void LevelMeter::setBars(std::vector<Bar> bars) {
    // Unchanged bars skip the per-pixel render, which matters because levels arrive at the meter
    // rate; a null face is still rendered.
    if (bars == bars_ && !face_.isNull()) return;
    bars_ = std::move(bars);
    renderFace();
    update();
}

void LevelMeter::setTrackLevel(const std::optional<TrackAudioLevel>& level) {
    // No level shows one empty bar.
    if (!level) return setBars({Bar{}});
    setBars({Bar{meterRatio(level->rms), meterRatio(level->peak)}});
}

void LevelMeter::setStereoLevel(const std::optional<StereoAudioLevel>& level) {
    // No level empties both channels.
    if (!level) return setBars({Bar{}, Bar{}});
    setBars({Bar{meterRatio(level->leftRMS), meterRatio(level->leftPeak)},
             Bar{meterRatio(level->rightRMS), meterRatio(level->rightPeak)}});
}

namespace {
// Blends each channel linearly and rounds it: t 0 gives a, t 1 gives b, and t 0.3 gives a colour
// 30% of the way from a to b.
QRgb mix(QRgb a, QRgb b, double t) {
    const auto lerp = [t](int x, int y) { return static_cast<int>(std::lround(x + (y - x) * t)); };
    return qRgb(lerp(qRed(a), qRed(b)), lerp(qGreen(a), qGreen(b)), lerp(qBlue(a), qBlue(b)));
}

// Green at the bottom of the fill, yellow half way, red at its top; 256 steps.
const std::array<QRgb, 256>& fillColours() {
    // The static local is built once, on the first call, and shared by every meter.
    static const std::array<QRgb, 256> table = [] {
        std::array<QRgb, 256> t{};
        for (int i = 0; i < 256; ++i) {
            const double x = i / 255.0;
            // Entry 0 is pure green, entries near 128 are yellow, and entry 255 is mix(yellow,
            // red, 1), pure red.
            t[i] = x < 0.5 ? mix(green.rgb(), yellow.rgb(), x * 2) : mix(yellow.rgb(), red.rgb(), (x - 0.5) * 2);
        }
        return t;
    }();
    return table;
}
} // namespace

// The face is drawn pixel by pixel into an opaque image when the levels change, and blitted on
// paint: a meter repaints at the level rate, and blended or gradient fills through the painter
// cost far more than the few rows they cover.
void LevelMeter::renderFace() {
    const int w = width(), h = height();
    const QRgb base = palette().color(QPalette::Window).rgb();
    // The empty groove is the window colour moved 30% of the way toward black.
    const QRgb groove = mix(base, qRgb(0, 0, 0), 0.3);
    // A new image is allocated only when the size changes; filling it with the window colour then
    // paints the gaps between bars once, since the loop below rewrites only the bar columns.
    if (face_.size() != QSize(w, h)) {
        face_ = QImage(w, h, QImage::Format_RGB32);
        face_.fill(base); // the bars overwrite their own columns on every change
    }
    const auto& colours = fillColours();
    for (std::size_t i = 0; i < bars_.size(); ++i) {
        const int x0 = stereo_ ? 1 + static_cast<int>(i) * 10 : 2;
        // Fill height in pixels: an rms ratio of 0.5 on a 100-pixel meter fills 50 rows.
        const double fill = bars_[i].rms * h;
        const auto colour = peakColor(bars_[i].peak);
        // Peak position measured from the top: a peak of 0.75 on a 100-pixel meter centres at row
        // 25.
        const double peakCentre = h - bars_[i].peak * h;
        const QRgb peakRgb = colour == PeakColor::red ? red.rgb() : colour == PeakColor::yellow ? yellow.rgb() : green.rgb();
        for (int y = 0; y < h; ++y) {
            const double fromBottom = h - y - 0.5;
            QRgb c = groove;
            // The gradient index runs over the fill, not the whole meter, so the top of any fill
            // reaches red. With a 50-row fill the bottom row (0.5) takes index 2 and the top row
            // (49.5) takes 252. A fill of 0 never passes the test, so there is no division by
            // zero.
            if (fromBottom < fill) c = colours[static_cast<int>(fromBottom / fill * 255.0)];
            // The peak mark is the rows whose centres lie within one pixel of peakCentre. For
            // peakCentre 25 that is rows 24 and 25. It is drawn over both fill and groove.
            if (colour != PeakColor::none && y + 0.5 >= peakCentre - 1 && y + 0.5 < peakCentre + 1) c = peakRgb;
            // Writes straight into the RGB32 scan line. x0 plus 8 must stay inside the widths
            // fixed in the constructor.
            auto* row = reinterpret_cast<QRgb*>(face_.scanLine(y)) + x0;
            for (int x = 0; x < 8; ++x)
                row[x] = c;
        }
    }
}

void LevelMeter::paintInto(QPainter& p, QPointF origin) const {
    // The same cached face the paint event draws, so an outside painter gets an identical meter.
    p.drawImage(origin, face_);
}

void LevelMeter::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.drawImage(0, 0, face_);
}

// ---- fader ----

VolumeFader::VolumeFader(QWidget* parent)
    : QWidget(parent) {
    setMinimumSize(30, 80);
    setCursor(Qt::PointingHandCursor);
    // The drag reports through these three hooks; each passes on to the public callback only when
    // one is set.
    drag_.onPreview = [this](double g) {
        if (onPreview) onPreview(g);
    };
    drag_.write = [this](double g) {
        // value_ takes the written gain before onWrite runs, so a handler reading value() sees the
        // new gain.
        value_ = g;
        if (onWrite) onWrite(g);
    };
    drag_.onCommit = [this] {
        if (onCommit) onCommit();
    };
}

void VolumeFader::setValue(double gain) {
    // While a drag is under way the stored gain changes without a repaint; the drag's own input
    // events repaint.
    if (gain == value_) return;
    value_ = gain;
    if (!drag_.isDragging()) update();
}

void VolumeFader::setDisabledLook(bool disabled) {
    drag_.isDisabled = disabled;
    update();
}

QString VolumeFader::readout() const {
    // The readout shows the decibels drag_ reports for value_, so it follows a drag as well as a
    // set value.
    return QString::fromStdString(faderReadout(drag_.currentDB(value_)));
}

QRectF VolumeFader::trackArea() const {
    // The top 14 pixels hold the readout, drawn in a 12-pixel band, and the track is the rest.
    return QRectF(0, 14, width(), height() - 14);
}

void VolumeFader::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (drag_.isDisabled) p.setOpacity(0.5);
    const QColor sec = secondary(this);
    QFont f = font();
    f.setPixelSize(9);
    f.setWeight(QFont::Medium);
    f.setStyleHint(QFont::Monospace);
    p.setFont(f);
    p.setPen(sec);
    // The text box reaches 10 pixels past each side of the narrow widget, so a wide readout is
    // centred on it rather than laid out inside 30 pixels.
    p.drawText(QRectF(-10, 0, width() + 20, 12), Qt::AlignCenter, readout());
    const QRectF area = trackArea();
    const double db = drag_.currentDB(value_);
    // faderGeometry turns the decibels into the filled height and knob centre for a track of this
    // height.
    const auto geo = faderGeometry(db, area.height());
    const double cx = area.center().x();
    p.setPen(Qt::NoPen);
    QColor groove = sec;
    groove.setAlphaF(0.3);
    p.setBrush(groove);
    p.drawRoundedRect(QRectF(cx - 3, area.top(), 6, area.height()), 3, 3);
    p.setBrush(drag_.isDisabled ? sec : accent);
    // The level fill grows up from the track bottom by geo.levelHeight, over the full-height
    // groove.
    p.drawRoundedRect(QRectF(cx - 3, area.bottom() - geo.levelHeight, 6, geo.levelHeight), 3, 3);
    const QPointF knob(cx, area.top() + geo.knobCentreY);
    p.setBrush(QColor(0, 0, 0, 51));
    // A shadow one pixel lower and one pixel wider in radius, at alpha 51 of 255.
    p.drawEllipse(knob + QPointF(0, 1), 9, 9);
    p.setBrush(drag_.isDisabled ? sec : QColor(Qt::white));
    p.drawEllipse(knob, 8, 8);
}

void VolumeFader::mousePressEvent(QMouseEvent* e) {
    // A press moves the fader straight to the pointer, measured from the track top.
    drag_.move(e->position().y() - trackArea().top(), trackArea().height());
    update();
}

void VolumeFader::mouseMoveEvent(QMouseEvent* e) {
    // Only a left-button drag moves it; a hover or other button is ignored.
    if (!(e->buttons() & Qt::LeftButton)) return;
    drag_.move(e->position().y() - trackArea().top(), trackArea().height());
    update();
}

void VolumeFader::mouseReleaseEvent(QMouseEvent*) {
    // The release closes the drag the press opened.
    drag_.end();
    update();
}

namespace {
// Decibels a key moves the fader; 0 for keys the fader leaves to others.
int faderKeySteps(int key) {
    switch (key) {
    case Qt::Key_Up:
    case Qt::Key_Right: return 1;
    case Qt::Key_Down:
    case Qt::Key_Left: return -1;
    case Qt::Key_PageUp: return 6;
    case Qt::Key_PageDown: return -6;
    default: return 0;
    }
}
} // namespace

void VolumeFader::keyPressEvent(QKeyEvent* e) {
    const int steps = faderKeySteps(e->key());
    // Other keys go to QWidget so focus keys and the like keep working.
    if (!steps) return QWidget::keyPressEvent(e);
    // A pointer drag owns the fader: arrow keys are swallowed so they cannot mix into it.
    if (drag_.isDragging() && !keyDrag_) return e->accept(); // the pointer drags it
    drag_.step(steps, value_);
    // keyDrag_ records that keys started or continued this drag, so only a key release or a focus
    // loss ends it.
    keyDrag_ = drag_.isDragging();
    update();
}

void VolumeFader::keyReleaseEvent(QKeyEvent* e) {
    if (!faderKeySteps(e->key())) return QWidget::keyReleaseEvent(e);
    // A held key repeats its press (and, on some servers, its release); the real release ends it.
    if (!e->isAutoRepeat()) endKeys();
}

void VolumeFader::focusOutEvent(QFocusEvent* e) {
    // Losing focus ends a held-key drag, since its release will go to another widget.
    endKeys();
    QWidget::focusOutEvent(e);
}

void VolumeFader::endKeys() {
    // std::exchange clears the flag and returns its old value, so only a key-owned drag is ended
    // and a pointer drag is left alone.
    if (!std::exchange(keyDrag_, false)) return;
    drag_.end();
    update();
}

// ---- transport buttons ----

TransportButton::TransportButton(Kind kind, bool compact, QWidget* parent)
    : QWidget(parent)
    , kind_(kind)
    , compact_(compact) {
    setFixedSize(sizeHint());
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::NoFocus);
}

QSize TransportButton::sizeHint() const {
    // Stop is always 32 pixels; Play/Pause and Record are 36, or 32 when compact.
    const int d = compact_ || kind_ == Kind::stop ? 32 : 36;
    return {d, d};
}

void TransportButton::setState(bool enabled, bool active, bool stopFace, bool dim) {
    // Unchanged state skips the repaint.
    if (enabled == isEnabled() && active == active_ && stopFace == stopFace_ && dim == dim_) return;
    setEnabled(enabled);
    active_ = active;
    stopFace_ = stopFace;
    dim_ = dim;
    update();
}

void TransportButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Disabled buttons are half opaque only when asked to dim.
    if (!isEnabled() && dim_) p.setOpacity(0.5);
    const QRectF r = rect();
    const QPointF c = r.center();
    QColor bg = kind_ == Kind::stop ? QColor(142, 142, 147) : kind_ == Kind::playPause ? green : red;
    // Stop always sits on a 30% grey disc; the others fill solid only while active.
    bg.setAlphaF(kind_ != Kind::stop && active_ ? 1.0 : 0.3);
    p.setPen(Qt::NoPen);
    p.setBrush(bg);
    p.drawEllipse(r);
    switch (kind_) {
    case Kind::stop: {
        const double s = compact_ ? 10 : 12;
        p.setBrush(compact_ ? QColor(Qt::white) : palette().color(QPalette::WindowText));
        p.drawRoundedRect(QRectF(c.x() - s / 2, c.y() - s / 2, s, s), 2, 2);
        break;
    }
    case Kind::playPause:
        p.setBrush(Qt::white);
        // Active Play/Pause shows two pause bars 3 pixels apart about the centre: compact bars
        // span cx-4.5 to cx-1.5 and cx+1.5 to cx+4.5.
        if (active_) {
            const double w = compact_ ? 3 : 4, h = compact_ ? 12 : 14;
            p.drawRoundedRect(QRectF(c.x() - 1.5 - w, c.y() - h / 2, w, h), 1, 1);
            p.drawRoundedRect(QRectF(c.x() + 1.5, c.y() - h / 2, w, h), 1, 1);
        } else {
            const double s = compact_ ? 10 : 12;
            // The triangle is shifted one pixel right: with s 12 it spans x-4.8 to x+6.
            const double x = c.x() + 1;
            p.drawPolygon(QPolygonF({QPointF(x - s * 0.4, c.y() - s / 2), QPointF(x + s * 0.5, c.y()),
                                     QPointF(x - s * 0.4, c.y() + s / 2)}));
        }
        break;
    case Kind::record:
        // A Record button set to its stop face shows a white square instead of the dot.
        if (stopFace_) {
            const double s = compact_ ? 10 : 12;
            p.setBrush(Qt::white);
            p.drawRoundedRect(QRectF(c.x() - s / 2, c.y() - s / 2, s, s), 2, 2);
        } else {
            const double s = compact_ ? 12 : 14;
            // Active Record shows a white dot on solid red, inactive a red dot on faint red.
            p.setBrush(active_ ? QColor(Qt::white) : red);
            p.drawEllipse(c, s / 2, s / 2);
        }
        break;
    }
}

void TransportButton::mouseReleaseEvent(QMouseEvent* e) {
    // Clicked fires only for a release inside the button, so dragging off before letting go
    // cancels.
    if (isEnabled() && rect().contains(e->position().toPoint())) emit clicked();
}

// ---- count-in overlay ----

CountInOverlay::CountInOverlay(QWidget* parent)
    : QWidget(parent) {
    setObjectName(QStringLiteral("countInOverlay"));
    // Mouse events pass to the widgets beneath, so the screen under the count-in stays usable.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
    // The parent must be non-null: it is watched for resizes and its rect sizes the overlay.
    parent->installEventFilter(this);
    hide();
}

void CountInOverlay::setValues(bool countingIn, int beat, double pulse) {
    beat_ = beat;
    pulse_ = pulse;
    setVisible(countingIn);
    if (countingIn) {
        // Each shown update resizes and raises it, keeping it over the whole parent and above
        // siblings added since.
        setGeometry(parentWidget()->rect());
        raise();
        update();
    }
}

bool CountInOverlay::eventFilter(QObject* watched, QEvent* event) {
    // Returning false lets the parent handle its own resize as usual.
    if (watched == parentWidget() && event->type() == QEvent::Resize) setGeometry(parentWidget()->rect());
    return false;
}

void CountInOverlay::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Black at alpha 102 of 255 dims what is beneath.
    p.fillRect(rect(), QColor(0, 0, 0, 102));
    QFont f = font();
    f.setPixelSize(120);
    f.setBold(true);
    p.setFont(f);
    p.setPen(Qt::white);
    p.translate(rect().center());
    // The pulse scales about the centre: pulse 1.2 draws the 120-pixel number at 144 pixels.
    p.scale(pulse_, pulse_);
    p.drawText(QRectF(-150, -100, 300, 200), Qt::AlignCenter, QString::number(beat_));
}

} // namespace qv
