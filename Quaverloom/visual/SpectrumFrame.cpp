/*
 * Converts a ParticleSystem's state into flat float records for drawing: one record per particle,
 * one line point per smoothed band and a fixed background grid, each scaled by the device scale.
 * Buffers are kept between calls and written over, so update can run every frame.
 */
#include "visual/SpectrumFrame.h"

#include <algorithm>
#include <cmath>

namespace qv {

SpectrumFrame::SpectrumFrame()
    : particles_(maxParticleCapacity) {}

void SpectrumFrame::update(const ParticleSystem& system, double width, double height, double scale) {
    const auto s = static_cast<float>(scale);
    const auto& particles = system.particles();
    particleCount_ = std::min(particles.size(), maxParticleCapacity);
    for (std::size_t i = 0; i < particleCount_; ++i) {
        const Particle& p = particles[i];
        particles_[i] = {{static_cast<float>(p.x) * s, static_cast<float>(p.y) * s},
                         static_cast<float>(p.size) * s,
                         static_cast<float>(p.opacity),
                         static_cast<float>(p.hue),
                         0.0f};
    }

    const auto& levels = system.smoothedSpectrum();
    linePointCount_ = levels.size();
    if (line_.size() < levels.size()) line_.resize(levels.size()); // only ever grows
    const auto n = static_cast<float>(levels.size());
    const auto w = static_cast<float>(width), h = static_cast<float>(height);
    for (std::size_t i = 0; i < levels.size(); ++i)
        line_[i] = {(static_cast<float>(i) + 0.5f) * (w / n) * s, (1.0f - 0.8f * levels[i]) * h * s};

    const double pw = width * scale, ph = height * scale;
    // The grid is rebuilt only when the scaled size changes, and gridVersion_ tells a consumer to
    // upload it again.
    if (pw != lastGridWidth_ || ph != lastGridHeight_ || std::isnan(pw) || std::isnan(ph)) {
        lastGridWidth_ = pw;
        lastGridHeight_ = ph;
        const auto gw = static_cast<float>(pw), gh = static_cast<float>(ph);
        grid_ = {{{0, 0}, {gw, 0}},
                 {{0, 0.2f * gh}, {gw, 0.2f * gh}},
                 {{0, 0.4f * gh}, {gw, 0.4f * gh}},
                 {{0, 0.6f * gh}, {gw, 0.6f * gh}},
                 {{0, 0.8f * gh}, {gw, 0.8f * gh}},
                 {{0.25f * gw, 0}, {0.25f * gw, gh}},
                 {{0.5f * gw, 0}, {0.5f * gw, gh}},
                 {{0.75f * gw, 0}, {0.75f * gw, gh}}};
        ++gridVersion_;
    }
}

// Counts are narrowed to 32 bits; the particle count never exceeds maxParticleCapacity.
SpectrumUniforms SpectrumFrame::uniforms(float drawableWidth, float drawableHeight) const {
    return {{drawableWidth, drawableHeight},
            static_cast<std::uint32_t>(particleCount_),
            static_cast<std::uint32_t>(linePointCount_),
            static_cast<std::uint32_t>(grid_.size()),
            0};
}

} // namespace qv
