#pragma once

#include "visual/SpectrumData.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qv {

// Records shared with the spectrum shaders; positions in canvas pixels, top-left origin.
struct SpectrumParticleVertex {
    float position[2];
    float size;
    float opacity;
    float hue;
    float reserved;
};
struct SpectrumLinePoint {
    float x;
    float y;
};
struct GridLineData {
    float start[2];
    float end[2];
};
struct SpectrumUniforms { // std140
    float viewportSize[2];
    std::uint32_t particleCount;
    std::uint32_t linePointCount;
    std::uint32_t gridLineCount;
    std::uint32_t reserved;
};
static_assert(sizeof(SpectrumParticleVertex) == 24 && sizeof(SpectrumLinePoint) == 8 && sizeof(GridLineData) == 16 &&
              sizeof(SpectrumUniforms) == 24);

// What one analyzer frame hands the GPU: particle records (room for 10,000, made once), one line
// point per band at the band centres, and the 8 grid lines, rebuilt only when the pixel size
// changes. No GL here.
class SpectrumFrame {
public:
    static constexpr std::size_t maxParticleCapacity = 10000;

    SpectrumFrame();

    // The canvas is `width` x `height` points at `scale` pixels per point.
    void update(const ParticleSystem& system, double width, double height, double scale);

    const std::vector<SpectrumParticleVertex>& particleBuffer() const { return particles_; }
    std::size_t particleCount() const { return particleCount_; }
    const std::vector<SpectrumLinePoint>& lineBuffer() const { return line_; }
    std::size_t linePointCount() const { return linePointCount_; }
    const std::vector<GridLineData>& grid() const { return grid_; }
    // Grows by one at every grid rebuild.
    std::uint64_t gridVersion() const { return gridVersion_; }

    SpectrumUniforms uniforms(float drawableWidth, float drawableHeight) const;

private:
    std::vector<SpectrumParticleVertex> particles_;
    std::size_t particleCount_ = 0;
    std::vector<SpectrumLinePoint> line_;
    std::size_t linePointCount_ = 0;
    std::vector<GridLineData> grid_;
    double lastGridWidth_ = 0, lastGridHeight_ = 0;
    std::uint64_t gridVersion_ = 0;
};

} // namespace qv
