/*
 * Builds the analyzer window's content: a canvas area holding either the GL spectrum view or a
 * QPainter fallback, with dB labels and a placeholder placed over it by hand, and a row of
 * frequency labels beneath. Resizes of the canvas area and of the row reach eventFilter, which
 * re-places the overlays and records the canvas size. Showing the widget starts a FrameTicker
 * whose callback is tick, and hiding or destroying it stops that ticker. Each tick pulls the
 * provider's levels into the particle system, passes the result to whichever canvas exists and
 * shows or hides the placeholder.
 */
#include "visual/SpectrumAnalyzerView.h"

#include "log/Logger.h"
#include "visual/FrameTicker.h"
#include "visual/GlSupport.h"
#include "visual/SpectrumFrame.h"
#include "visual/SpectrumView.h"

#include <QEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace qv {

namespace {

// A dB label and its height as a fraction of the canvas from the top, matching the horizontal grid
// lines SpectrumFrame draws at 0, 0.2, 0.4, 0.6 and 0.8; layoutOverlays reads this table by the
// same index as levelLabels_.
struct LevelLabel {
    double fraction;
    const char* text;
};
constexpr LevelLabel levelTable[] = {{0.0, "+20 dB"}, {0.2, "0 dB"}, {0.4, "-20 dB"}, {0.6, "-40 dB"}, {0.8, "-60 dB"}};

struct FrequencyLabel {
    double hz;
    const char* text;
};
constexpr FrequencyLabel frequencyTable[] = {
    {20, "20 Hz"}, {200, "200 Hz"}, {1000, "1 kHz"}, {5000, "5 kHz"}, {20000, "20 kHz"}};

QColor labelColor() {
    return QColor::fromRgbF(1, 1, 1, 0.75);
}

// Plain text so the label is never read as rich text, transparent to the mouse so clicks reach the
// canvas below, and sized at once so layoutOverlays can centre it by its width and height before
// any layout pass.
QLabel* makeLabel(const QString& text, int pixelSize, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    QFont font = label->font();
    font.setPixelSize(pixelSize);
    label->setFont(font);
    QPalette p = label->palette();
    p.setColor(QPalette::WindowText, labelColor());
    label->setPalette(p);
    label->setAttribute(Qt::WA_TransparentForMouseEvents);
    label->adjustSize();
    return label;
}

// The placeholder's symbol: a few bars of a waveform.
class WaveformGlyph : public QWidget {
public:
    explicit WaveformGlyph(QWidget* parent)
        : QWidget(parent) {
        setFixedSize(44, 40);
    }

protected:
    // Eight rounded bars 3 px wide on a 5.5 px pitch, each centred vertically; at the fixed 40 px
    // height the third bar (1.0) fills the widget and starts at x = 12. The colour comes from the
    // placeholder's half-white palette, which the glyph inherits.
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(palette().color(QPalette::WindowText));
        constexpr double heights[] = {0.3, 0.6, 1.0, 0.7, 0.45, 0.85, 0.5, 0.25};
        for (int i = 0; i < 8; ++i) {
            const double h = heights[i] * height();
            painter.drawRoundedRect(QRectF(i * 5.5 + 1, (height() - h) / 2, 3, h), 1.5, 1.5);
        }
    }
};

// The canvas where GL widgets cannot be made (one there would end the program): the same frame
// records, painted with QPainter.
class RasterSpectrum : public QWidget {
public:
    // paintEvent fills the whole rect with black first, so Qt may skip clearing the background.
    explicit RasterSpectrum(QWidget* parent) : QWidget(parent) {
        setAttribute(Qt::WA_OpaquePaintEvent);
    }
    // Scale 1.0 because QPainter already works in logical points.
    void show(const ParticleSystem& system, double width, double height) {
        frame_.update(system, width, height, 1.0);
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.fillRect(rect(), Qt::black);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(QColor::fromRgbF(1, 1, 1, 0.12f), 1));
        for (const auto& g : frame_.grid())
            p.drawLine(QPointF(g.start[0], g.start[1]), QPointF(g.end[0], g.end[1]));
        p.setPen(Qt::NoPen);
        for (std::size_t i = 0; i < frame_.particleCount(); ++i) {
            const auto& v = frame_.particleBuffer()[i];
            // The hue is wrapped into [0, 1) and the opacity clamped, as fromHsvF expects
            // components in that range; the diameter never drops below 1 px.
            p.setBrush(QColor::fromHsvF(std::fmod(std::max(v.hue, 0.0f), 1.0f), 0.85f, 1.0f, std::clamp(v.opacity, 0.0f, 1.0f)));
            const double r = std::max(v.size, 1.0f) / 2;
            p.drawEllipse(QPointF(v.position[0], v.position[1]), r, r);
        }
        const auto& line = frame_.lineBuffer();
        // Segments between neighbouring band points, shaded from warm at the left edge to blue at
        // the right by x over width; a point halfway across gets red 0.725. With fewer than two
        // points nothing is drawn.
        for (std::size_t i = 0; i + 1 < frame_.linePointCount(); ++i) {
            const double along = width() > 0 ? line[i].x / width() : 0;
            const auto mix = [along](double a, double b) { return static_cast<float>(a + (b - a) * std::clamp(along, 0.0, 1.0)); };
            p.setPen(QPen(QColor::fromRgbF(mix(1.0, 0.45), mix(0.55, 0.75), mix(0.35, 1.0), 0.95f), 2));
            p.drawLine(QPointF(line[i].x, line[i].y), QPointF(line[i + 1].x, line[i + 1].y));
        }
    }

private:
    SpectrumFrame frame_;
};

const Logger spectrumLogger("Spectrum");

} // namespace

// Log position between 20 Hz and topHz; the negated tests also reject NaN, and topHz must exceed
// 20 or the divisor would be zero or negative. At width 600 with the default top, 200 Hz gives
// log2(10) / log2(1000) = 1/3, so x = 200.
double frequencyLabelPosition(double hz, double width, double topHz) {
    if (!(hz > 0) || !(topHz > 20.0)) return 0;
    return width * std::clamp(std::log2(hz / 20.0) / std::log2(topHz / 20.0), 0.0, 1.0);
}

// Empty clock and random source let ParticleSystem fall back to mediaClockSeconds and its own
// generator.
SpectrumAnalyzerView::SpectrumAnalyzerView(QWidget* parent)
    : SpectrumAnalyzerView(SpectrumDataProvider::shared(), {}, {}, parent) {}

SpectrumAnalyzerView::SpectrumAnalyzerView(SpectrumDataProvider& provider, ParticleSystem::Clock clock,
                                           ParticleSystem::Random random, QWidget* parent)
    : QWidget(parent)
    , provider_(provider)
    , particleSystem_(std::move(clock), std::move(random)) {
    setObjectName(QStringLiteral("spectrumAnalyzerView"));
    setMinimumSize(400, 250);
    setFocusPolicy(Qt::StrongFocus);
    setAutoFillBackground(true);
    QPalette p = palette();
    p.setColor(QPalette::Window, Qt::black);
    setPalette(p);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    // canvasArea_ has no layout: its children are positioned in layoutOverlays, run from the event
    // filter on each resize.
    canvasArea_ = new QWidget(this);
    canvasArea_->installEventFilter(this);
    // Exactly one of canvas_ and rasterCanvas_ is set here; surface() and tick depend on that.
    if (openGLWidgetsAvailable("spectrum", spectrumLogger))
        canvas_ = new SpectrumView(canvasArea_);
    else
        rasterCanvas_ = new RasterSpectrum(canvasArea_);
    // The drawing surface never takes focus, so Space and P reach this view's keyPressEvent.
    surface()->setFocusPolicy(Qt::NoFocus);
    for (const auto& entry : levelTable)
        levelLabels_.push_back(makeLabel(QString::fromLatin1(entry.text), 8, canvasArea_));

    // Visible from the start because hasActiveAudio_ begins false; tick hides it once there is
    // activity.
    placeholder_ = new QWidget(canvasArea_);
    placeholder_->setAttribute(Qt::WA_TransparentForMouseEvents);
    QPalette secondary = placeholder_->palette();
    secondary.setColor(QPalette::WindowText, QColor::fromRgbF(1, 1, 1, 0.5));
    placeholder_->setPalette(secondary);
    auto* stack = new QVBoxLayout(placeholder_);
    stack->setSpacing(12);
    stack->addStretch();
    auto* glyph = new WaveformGlyph(placeholder_);
    stack->addWidget(glyph, 0, Qt::AlignHCenter);
    auto* hint = new QLabel(tr("Play audio to see the spectrum"), placeholder_);
    hint->setTextFormat(Qt::PlainText);
    stack->addWidget(hint, 0, Qt::AlignHCenter);
    stack->addStretch();
    column->addWidget(canvasArea_, 1);

    frequencyRow_ = new QWidget(this);
    for (const auto& entry : frequencyTable)
        frequencyLabels_.push_back(makeLabel(tr(entry.text), 9, frequencyRow_));
    // The row is one label tall plus 8 px; front() relies on frequencyTable not being empty.
    const int rowHeight = frequencyLabels_.front()->sizeHint().height() + 8;
    frequencyRow_->setFixedHeight(rowHeight);
    frequencyRow_->installEventFilter(this);
    column->addWidget(frequencyRow_);
}

SpectrumAnalyzerView::~SpectrumAnalyzerView() {
    stopTicker();
}

QWidget* SpectrumAnalyzerView::surface() const {
    return canvas_ ? static_cast<QWidget*>(canvas_) : rasterCanvas_;
}

bool SpectrumAnalyzerView::isTicking() const {
    return ticker_ && ticker_->isRunning();
}

bool SpectrumAnalyzerView::eventFilter(QObject* watched, QEvent* event) {
    // Only resizes of the two watched widgets re-place the overlays; the event is never consumed.
    if (event->type() == QEvent::Resize && (watched == canvasArea_ || watched == frequencyRow_)) layoutOverlays();
    return QWidget::eventFilter(watched, event);
}

void SpectrumAnalyzerView::layoutOverlays() {
    const QSize area = canvasArea_->size();
    surface()->setGeometry(0, 0, area.width(), area.height());
    placeholder_->setGeometry(0, 0, area.width(), area.height());
    canvasSize_ = QSizeF(area);
    for (std::size_t i = 0; i < levelLabels_.size(); ++i) {
        QLabel* label = levelLabels_[i];
        const double fraction = levelTable[i].fraction;
        // The top label (fraction 0) is pushed 8 px down so it stays inside the canvas, the others
        // sit 4 px above their grid line; at height 250, "0 dB" is centred on y = 46, and every
        // label is centred on x = 24.
        const double y = area.height() * fraction + (fraction == 0 ? 8 : -4);
        label->move(static_cast<int>(std::lround(24 - label->width() / 2.0)),
                    static_cast<int>(std::lround(y - label->height() / 2.0)));
        label->raise();
    }
    // Raised after the labels so the placeholder stays above them and the surface.
    placeholder_->raise();
    // The frequency labels at their places on the canvas's log axis, kept inside the row.
    const int width = frequencyRow_->width();
    for (std::size_t i = 0; i < frequencyLabels_.size(); ++i) {
        QLabel* label = frequencyLabels_[i];
        // Clamped to keep each label 2 px inside both edges; the max keeps the range valid when a
        // label is wider than the row. At width 600, a 40 px "20 kHz" label at x = 600 is moved to
        // left = 558.
        const double x = frequencyLabelPosition(frequencyTable[i].hz, width);
        const int left = std::clamp(static_cast<int>(std::lround(x - label->width() / 2.0)), 2,
                                    std::max(2, width - 2 - label->width()));
        label->move(left, 0);
    }
}

// Stopping first keeps a repeated show from leaving two tickers running; the callback captures
// this, which the destructor covers by stopping the ticker.
void SpectrumAnalyzerView::startTicker() {
    stopTicker();
    ticker_ = std::make_unique<FrameTicker>([this] { tick(); });
    ticker_->start();
}

void SpectrumAnalyzerView::stopTicker() {
    if (ticker_) ticker_->stop();
    ticker_.reset();
}

void SpectrumAnalyzerView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    startTicker();
}

void SpectrumAnalyzerView::hideEvent(QHideEvent* event) {
    stopTicker();
    QWidget::hideEvent(event);
}

void SpectrumAnalyzerView::tick() {
    const std::vector<float>& levels = provider_.spectrumData();
    particleSystem_.update(levels, canvasSize_.width(), canvasSize_.height());
    if (canvas_)
        canvas_->update(particleSystem_, canvasSize_.width(), canvasSize_.height());
    else
        static_cast<RasterSpectrum*>(rasterCanvas_)->show(particleSystem_, canvasSize_.width(), canvasSize_.height());
    // The placeholder is touched only when activity changes, so it is not re-shown on every frame.
    const bool active =
        !levels.empty() || !particleSystem_.particles().empty() || !particleSystem_.smoothedSpectrum().empty();
    if (active != hasActiveAudio_) {
        hasActiveAudio_ = active;
        placeholder_->setVisible(!active);
    }
}

void SpectrumAnalyzerView::togglePlayback() {
    provider_.togglePlayback();
}

void SpectrumAnalyzerView::toggleParticles() {
    particleSystem_.setDisableParticles(!particleSystem_.disableParticles());
    std::fputs(particleSystem_.disableParticles() ? "[Spectrum] Particles DISABLED\n" : "[Spectrum] Particles ENABLED\n",
               stdout);
    std::fflush(stdout);
}

void SpectrumAnalyzerView::keyPressEvent(QKeyEvent* event) {
    // The keypad modifier is ignored so keypad keys count; any other modifier passes the key on to
    // QWidget, and only handled keys are accepted.
    const bool plain = (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
    if (plain && event->key() == Qt::Key_Space) {
        togglePlayback();
    } else if (plain && event->key() == Qt::Key_P) {
        toggleParticles();
    } else {
        QWidget::keyPressEvent(event);
        return;
    }
    event->accept();
}

} // namespace qv
