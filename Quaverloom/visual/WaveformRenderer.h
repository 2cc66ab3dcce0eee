#pragma once

#include "visual/WaveformData.h"

#include <QColor>
#include <QRect>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

class QOpenGLContext;

namespace qv {

// The uniform record of the waveform shaders (std140).
struct WaveformUniforms {
    float viewportSize[2] = {0, 0}; // the clip's drawable, pixels
    float scale = 1;
    float reserved0 = 0;
    float color[4] = {1, 1, 1, 0.8f};
    std::uint32_t peakCount = 0;
    std::uint32_t visibleCount = 0; // columns drawn
    float amplitude = 0.9f;
    float fourPointsInPixels = 4;
    float onePointInPixels = 1;
    std::uint32_t lineMode = 0;
    std::uint32_t reserved1[2] = {0, 0};
};
static_assert(sizeof(WaveformUniforms) == 64);
static_assert(offsetof(WaveformUniforms, color) == 16 && offsetof(WaveformUniforms, peakCount) == 32 &&
              offsetof(WaveformUniforms, lineMode) == 52);

// The colour as sRGB components with alpha x 0.8.
std::array<float, 4> colorComponents(const QColor& color);

// The record for one clip: `drawable` pixels at `scale`, `peakCount` peaks, the timeline's zoom.
// Columns: one per point of width, at least 1, at most one per peak; a line past zoom 2.
WaveformUniforms waveformUniforms(QSize drawable, float scale, const std::array<float, 4>& color,
                                  std::uint32_t peakCount, double horizontalZoom);
// Bars are cut out of quads of this many columns (the shaders hold the same number): a software
// rasterizer pays per triangle, and a column is one pixel wide.
inline constexpr std::uint32_t waveformBarsPerQuad = 16;
// Quads drawn: one per run of waveformBarsPerQuad bars, or a segment between neighbouring columns
// (at least one).
std::uint32_t waveformInstanceCount(const WaveformUniforms& uniforms);

// Draws many clips' waveforms in one pass into the current GL context (OpenGL 3.3 core). Each
// clip's peaks, reduced to its columns, live in a buffer texture, rebuilt only when the clip's data
// id or revision, or its column count, changes. Main thread; call the GL members with the context
// current.
class WaveformRenderer {
public:
    struct Item {
        QRect viewport;              // pixels, top-left origin within the framebuffer
        const WaveformData* data = nullptr;
        QColor color = Qt::white;
        double opacity = 1.0;        // the clip view's opacity (muted 0.5)
        double horizontalZoom = 1.0;
        float scale = 1.0f;
    };

    WaveformRenderer() = default;
    WaveformRenderer(const WaveformRenderer&) = delete;
    WaveformRenderer& operator=(const WaveformRenderer&) = delete;

    // False when waveforms cannot be drawn here (logged once per process).
    bool initialize(QOpenGLContext& context);
    // Draws into a framebuffer of `framebuffer` pixels; peaks of clips not drawn are freed.
    void draw(const std::vector<Item>& items, QSize framebuffer);
    // Frees the GL objects; the context must be current.
    void release();

    // Peak sets taken so far (each new data id or revision of a clip).
    std::size_t uploads() const { return uploads_; }

private:
    // A clip's peaks as last given, and on the GPU their reduction to the clip's columns, rebuilt
    // when the peaks or the column count change.
    struct ClipPeaks {
        std::string dataKey;
        std::vector<Peak> peaks;
        unsigned buffer = 0;  // the column buffer
        unsigned texture = 0; // over it
        std::uint32_t columnCount = 0;
        std::uint32_t peakCount = 0;
        unsigned uniforms = 0;   // this clip's record
        WaveformUniforms record; // as last written
        bool used = false;
    };
    ClipPeaks& peaksFor(const WaveformData& data);
    void columnsFor(ClipPeaks& clip, std::uint32_t columns);

    QOpenGLContext* context_ = nullptr;
    unsigned program_ = 0;
    unsigned vertexArray_ = 0;
    int samplerLocation_ = -1;
    std::unordered_map<std::string, ClipPeaks> clips_;
    std::size_t uploads_ = 0;
};

} // namespace qv
