/*
 * Holds the band levels and play/pause action the analyzer reads, and turns each frame's levels
 * into a smoothed line and a cloud of falling particles. The provider only stores and notifies;
 * ParticleSystem::update does the per-frame work, taking time from the injected clock or
 * mediaClockSeconds and randomness from the injected source or the built-in generator seeded in
 * the constructor.
 */
#include "visual/SpectrumData.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <random>

namespace qv {

SpectrumDataProvider& SpectrumDataProvider::shared() {
    // Created on the first call and shared by every later caller.
    static SpectrumDataProvider provider;
    return provider;
}

void SpectrumDataProvider::setSpectrumData(std::vector<float> data) {
    if (data == spectrumData_) return;
    spectrumData_ = std::move(data);
    emit spectrumDataChanged();
}

void SpectrumDataProvider::setOnTogglePlayback(std::function<void()> action) {
    onTogglePlayback_ = std::move(action);
    emit onTogglePlaybackChanged();
}

void SpectrumDataProvider::togglePlayback() const {
    if (onTogglePlayback_) onTogglePlayback_();
}

double mediaClockSeconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

double ParticleSystem::FastRandom::operator()(double lo, double hi) {
    const std::uint64_t result = s[0] + s[3];
    const std::uint64_t t = s[1] << 17;
    s[2] ^= s[0];
    s[3] ^= s[1];
    s[1] ^= s[2];
    s[0] ^= s[3];
    s[2] ^= t;
    s[3] = (s[3] << 45) | (s[3] >> 19);
    // 53 random bits over [0, 2^53 - 1], so both ends can come up.
    constexpr double top = 9007199254740991.0;
    return lo + (hi - lo) * (static_cast<double>(result >> 11) / top);
}

ParticleSystem::ParticleSystem(Clock clock, Random random)
    : clock_(clock ? std::move(clock) : Clock(mediaClockSeconds))
    , random_(std::move(random)) {
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device(), device(), device(), device(), device()};
    std::uint32_t words[8];
    seed.generate(words, words + 8);
    for (int i = 0; i < 4; ++i)
        fast_.s[i] = (std::uint64_t{words[2 * i]} << 32) | words[2 * i + 1] | 1u;
}

void ParticleSystem::update(std::span<const float> spectrum, double width, double height) {
    const double now = clock_();
    // The first update assumes one 60 Hz frame; later gaps are capped at 1/30 s, so frame lies at
    // most at 2 and a stall cannot fling particles far.
    const double elapsed = lastUpdateTime_ == 0 ? 1.0 / 60.0 : std::min(now - lastUpdateTime_, 1.0 / 30.0);
    lastUpdateTime_ = now;
    const double frame = elapsed * 60.0;

    if (!(width > 0) || !(height > 0)) return;
    if (spectrum.empty()) {
        particles_.clear();
        return;
    }

    if (smoothedSpectrum_.size() != spectrum.size()) {
        smoothedSpectrum_.assign(spectrum.begin(), spectrum.end());
    } else {
        // Levels rise five times faster than they fall; at frame = 2, rise is 1.0 and the level
        // jumps to its target, while fall is 0.2.
        const float rise = std::min(0.5f * static_cast<float>(frame), 1.0f);
        const float fall = std::min(0.1f * static_cast<float>(frame), 1.0f);
        for (std::size_t i = 0; i < spectrum.size(); ++i) {
            float& s = smoothedSpectrum_[i];
            const float t = spectrum[i];
            s += (t - s) * (s < t ? rise : fall);
        }
    }

    if (disableParticles_) {
        particles_.clear();
        return;
    }

    const auto count = static_cast<double>(spectrum.size());
    const double bandWidth = width / count;
    for (std::size_t i = 0; i < spectrum.size(); ++i) {
        // Compared as stored: 0.05f widened to double lies just above 0.05 and would spawn.
        if (!(spectrum[i] > 0.05f)) continue;
        const auto level = static_cast<double>(spectrum[i]);
        // A band spawns with chance 0.8 × level, so level 0.5 gives 40%; its y starts on the line
        // SpectrumFrame draws at (1 − 0.8 level) height.
        if (!(draw(0.0, 1.0) < 0.8 * level)) continue;
        const double r2 = draw(0.0, 1.0);
        const double r3 = draw(-5.0, 5.0);
        const double r4 = draw(-0.3 * bandWidth, 0.3 * bandWidth);
        const auto band = static_cast<double>(i);
        particles_.push_back({nextID_++, (band + r2) * bandWidth + r4, (1.0 - 0.8 * level) * height + r3,
                              1.0 + 3.0 * level, 0.3 + 0.5 * level, 0.0, band / count * 0.65});
    }

    // Oldest particles sit at the front and are dropped first.
    if (particles_.size() > static_cast<std::size_t>(maxParticles))
        particles_.erase(particles_.begin(),
                         particles_.begin() + static_cast<std::ptrdiff_t>(particles_.size() - maxParticles));

    const double decay = std::pow(0.998, frame);
    for (auto& p : particles_) {
        p.velocityY += 0.1 * frame;
        p.y += p.velocityY * frame;
        p.size *= decay;
        p.x += draw(-0.5, 0.5) * frame;
        // Newly spawned particles move in the same frame; at 0.0085 per frame, opacity 0.8 fades
        // out in about 94 frames.
        p.opacity -= 0.0085 * frame;
    }
    std::erase_if(particles_, [height](const Particle& p) { return p.opacity <= 0 || p.y > height; });
}

} // namespace qv
