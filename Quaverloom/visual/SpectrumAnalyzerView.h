#pragma once

#include "visual/SpectrumData.h"

#include <QWidget>

#include <memory>
#include <vector>

class QLabel;

namespace qv {

class FrameTicker;
class SpectrumView;

inline constexpr const char* spectrumAnalyzerWindowID = "spectrum-analyzer";

// Where a frequency sits on the analyzer's logarithmic axis: 20 Hz at the left edge, the feed's
// top band edge (`topHz`) at the right, as the band levels are spaced.
double frequencyLabelPosition(double hz, double width, double topHz = 20000.0);

// The content of the "Spectrum Analyzer" window: the live spectrum of the playing song with level
// and frequency labels, falling particles, and a placeholder until there is audio. While shown, a
// frame ticker feeds the provider's levels to the particle system and redraws once per frame.
// Space plays or pauses the song; "p" switches the particles off and on.
class SpectrumAnalyzerView : public QWidget {
    Q_OBJECT
public:
    explicit SpectrumAnalyzerView(QWidget* parent = nullptr);
    // With another provider and a replayable clock and random source (tests).
    SpectrumAnalyzerView(SpectrumDataProvider& provider, ParticleSystem::Clock clock, ParticleSystem::Random random,
                         QWidget* parent = nullptr);
    ~SpectrumAnalyzerView() override;

    QSize sizeHint() const override { return {600, 400}; }

    // One frame: levels to the particle system, then to the canvas.
    void tick();
    void togglePlayback();
    void toggleParticles();

    const ParticleSystem& particleSystem() const { return particleSystem_; }
    bool hasActiveAudio() const { return hasActiveAudio_; }
    bool isTicking() const;
    QSizeF canvasSize() const { return canvasSize_; }
    // What draws the spectrum: the GL view, or a painted one where GL widgets cannot be made.
    QWidget* surface() const;

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void startTicker();
    void stopTicker();
    void layoutOverlays();

    SpectrumDataProvider& provider_;
    ParticleSystem particleSystem_;
    QSizeF canvasSize_;
    std::unique_ptr<FrameTicker> ticker_;
    QWidget* canvasArea_ = nullptr;
    SpectrumView* canvas_ = nullptr;
    QWidget* rasterCanvas_ = nullptr;
    QWidget* placeholder_ = nullptr;
    QWidget* frequencyRow_ = nullptr;
    std::vector<QLabel*> levelLabels_;
    std::vector<QLabel*> frequencyLabels_;
    bool hasActiveAudio_ = false;
};

} // namespace qv
