#pragma once

#include <QObject>

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace qv {

// The band levels of what is playing and the open song's play/pause action; main thread only.
class SpectrumDataProvider : public QObject {
    Q_OBJECT
public:
    static SpectrumDataProvider& shared();

    // 0...1 per band, lowest first (64 log-spaced bands from 20 Hz while playing); empty after a pause.
    const std::vector<float>& spectrumData() const { return spectrumData_; }
    // Notifies only when the list differs element by element (a NaN never equals, so it always does).
    void setSpectrumData(std::vector<float> data);

    const std::function<void()>& onTogglePlayback() const { return onTogglePlayback_; }
    // Always notifies.
    void setOnTogglePlayback(std::function<void()> action);
    // Runs the action when one is set.
    void togglePlayback() const;

signals:
    void spectrumDataChanged();
    void onTogglePlaybackChanged();

private:
    std::vector<float> spectrumData_;
    std::function<void()> onTogglePlayback_;
};

struct Particle {
    std::int64_t id = 0;
    double x = 0;         // points from the left edge
    double y = 0;         // points from the top edge, growing downwards
    double size = 0;      // points
    double opacity = 0;   // dies at 0
    double velocityY = 0; // points per 1/60 s, downwards
    double hue = 0;       // 0 (lowest band) ... 0.65 (highest)
};

// Smooths the analyzer's levels and moves the particles shed from its line; main thread only.
// The clock (monotonic seconds) and the random source are injectable, so a run can be replayed.
class ParticleSystem {
public:
    using Clock = std::function<double()>;
    // A uniform double in the closed interval [lo, hi].
    using Random = std::function<double(double lo, double hi)>;

    static constexpr std::int64_t maxParticles = 10000;

    explicit ParticleSystem(Clock clock = {}, Random random = {});

    // One display frame: `spectrum` from the provider, the canvas size in points.
    void update(std::span<const float> spectrum, double width, double height);

    const std::vector<Particle>& particles() const { return particles_; }
    const std::vector<float>& smoothedSpectrum() const { return smoothedSpectrum_; }
    bool disableParticles() const { return disableParticles_; }
    void setDisableParticles(bool disabled) { disableParticles_ = disabled; }
    std::int64_t nextID() const { return nextID_; }
    double lastUpdateTime() const { return lastUpdateTime_; }

private:
    // The default source: xoshiro256+, drawn inline (10,000 draws a frame).
    struct FastRandom {
        std::uint64_t s[4];
        double operator()(double lo, double hi);
    };
    double draw(double lo, double hi) { return random_ ? random_(lo, hi) : fast_(lo, hi); }

    Clock clock_;
    Random random_;
    FastRandom fast_{};
    std::vector<Particle> particles_;
    std::vector<float> smoothedSpectrum_;
    bool disableParticles_ = false;
    std::int64_t nextID_ = 0;
    double lastUpdateTime_ = 0;
};

// Monotonic seconds since an arbitrary start.
double mediaClockSeconds();

} // namespace qv
