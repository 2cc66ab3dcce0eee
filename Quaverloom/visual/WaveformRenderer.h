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

// The record for one clip: `drawable` pixels at `scale`, `peakCount` peaks. Columns: one per point
// of width, at least 1, at most one per peak, each drawn as its min–max bar; a line through them
// only where the peaks are single samples and fewer than the points.
WaveformUniforms waveformUniforms(QSize drawable, float scale, const std::array<float, 4>& color,
                                  std::uint32_t peakCount, bool peaksAreSamples);
// Bars are cut out of quads spanning runs of this many columns: a software rasterizer pays per
// triangle, and a column is one pixel wide.
inline constexpr std::uint32_t waveformBarsPerQuad = 16;
// Bars: the runs of waveformBarsPerQuad columns their quads are built from (see barQuads). Line:
// the quads drawn, one per segment between neighbouring columns (at least one).
std::uint32_t waveformInstanceCount(const WaveformUniforms& uniforms);

// A quad of bars: columns [first, end), rows [top, bottom) from the drawable's top. A solid quad
// lies inside every one of its columns' bars, so it is filled without looking at them.
struct BarQuad {
    std::uint32_t first = 0, end = 0;
    float top = 0, bottom = 0;
    bool solid = false;
    bool operator==(const BarQuad&) const = default;
};
// Pixels a quad costs a software rasterizer beyond those it covers (set-up, binning, the blocks
// its diagonal cuts twice): llvmpipe drew 1600 quads about 3 ms slower than 200 over the same
// pixels, a few hundred pixels' worth each.
inline constexpr float waveformQuadCost = 256;
// The quads that draw bars whose extents (top and bottom, pixels from the top of a drawable
// `height` tall) are given column by column. Runs of waveformBarsPerQuad columns span the rows
// their bars may light; neighbouring runs share one quad wherever that shades fewer pixels
// (counting waveformQuadCost for each), so loud passages become one quad and quiet ones keep
// tight quads; a large enough part that every column lights is drawn solid.
std::vector<BarQuad> barQuads(const std::vector<std::pair<float, float>>& bars, float height);

// Draws many clips' waveforms in a few instanced draws into the current GL context (OpenGL 3.3 core):
// quads the fragment shader cuts bars out of, and line segments; then solid bars, with a shader
// that only fills (a software rasterizer runs every branch of a shader, and pays dearly for each
// draw call and state change). Clips whose background is known are written opaque, the rest blended.
// Each clip's peaks are reduced to its columns when its data id, revision or column count changes;
// the columns of all clips share one buffer texture, uploaded again only when one of them changes.
// Main thread; call the GL members with the context current.
class WaveformRenderer {
public:
    struct Item {
        QRect viewport;              // pixels, top-left origin within the framebuffer
        const WaveformData* data = nullptr;
        QColor color = Qt::white;
        double opacity = 1.0;        // the clip view's opacity (muted 0.5)
        double horizontalZoom = 1.0; // the view's; the peaks' own density decides bars or line
        float scale = 1.0f;
        // The opaque colour under the drawable, where it is one colour: the waveform is then written
        // as that colour seen through it, with no blending (a software rasterizer reads and mixes
        // every blended pixel, a third of the frame). Invalid: blended over what the framebuffer holds.
        QColor background;
    };

    WaveformRenderer() = default;
    WaveformRenderer(const WaveformRenderer&) = delete;
    WaveformRenderer& operator=(const WaveformRenderer&) = delete;

    // False when waveforms cannot be drawn here (logged once per process).
    bool initialize(QOpenGLContext& context);
    // Draws into a framebuffer of `framebuffer` pixels, only inside `clip` (pixels, top-left origin)
    // when it is given; at the frame's last call the peaks of clips not drawn in it are freed. A
    // frame may take more than one call where something is painted between its waveforms (a clip
    // being dragged over the others); frames that repaint a part of a kept picture never say they
    // are the last, so the clips outside that part keep their peaks.
    void draw(const std::vector<Item>& items, QSize framebuffer, bool lastOfFrame = true, QRect clip = {});
    // Frees the GL objects; the context must be current.
    void release();

    // Peak sets taken so far (each new data id or revision of a clip).
    std::size_t uploads() const { return uploads_; }

    // One quad of one clip, as the vertex shader reads it.
    struct Instance {
        float rect[4];           // drawable origin and size, pixels
        float color[4];
        std::uint32_t run[4];    // first texel, columns, first column or segment, end column
        float scale[2];          // amplitude, one point in pixels
        float extent[2];         // bars: the quad's top and bottom, pixels from the drawable's top
        std::uint32_t kind;      // 0 bars cut per column, 1 solid bars, 2 a line segment
    };
    static_assert(sizeof(Instance) == 68);

private:
    // A clip's peaks as last given and their reduction to the clip's columns.
    struct ClipPeaks {
        bool taken = false;         // peaks of the data id are held
        std::uint64_t revision = 0; // of the peaks held
        std::vector<Peak> peaks;
        std::vector<Peak> columns;
        std::uint32_t columnCount = 0;
        std::uint32_t peakCount = 0;
        std::uint64_t version = 0; // of the columns
        std::uint32_t texel = 0;   // where the columns start in the shared buffer
        bool used = false;
        // The bar quads of the columns at the last height and point size drawn.
        std::vector<BarQuad> quads;
        std::uint64_t quadsVersion = 0;
        float quadsHeight = -1, quadsPoint = -1;
    };
    // Instances by the draw they go to: opaque or blended, cut per column (and line) or solid.
    enum Batch { opaqueCut, opaqueSolid, blendedCut, blendedSolid, batchCount };
    using Batches = std::array<std::vector<Instance>, batchCount>;
    ClipPeaks& peaksFor(const WaveformData& data);
    void columnsFor(ClipPeaks& clip, std::uint32_t columns);
    const std::vector<BarQuad>& quadsFor(ClipPeaks& clip, const WaveformUniforms& u);
    // The vertex array reads instances from `firstInstance` on (the vertex array bound).
    void pointAttributes(std::size_t firstInstance);
    // Draws the batches from one buffer, each with its program and blending.
    void submit(const std::vector<std::pair<ClipPeaks*, std::uint64_t>>& layout, const Batches& batches,
                bool onlyBatch);

    QOpenGLContext* context_ = nullptr;
    unsigned program_ = 0, solidProgram_ = 0;
    unsigned vertexArray_ = 0;
    unsigned columnBuffer_ = 0, columnTexture_ = 0, instanceBuffer_ = 0;
    std::int64_t maxTexels_ = 65536;
    std::unordered_map<std::string, ClipPeaks> clips_;
    std::uint64_t versions_ = 0;
    // What the buffers hold, so an unchanged frame uploads nothing.
    std::vector<std::pair<ClipPeaks*, std::uint64_t>> uploadedLayout_;
    std::vector<Instance> uploadedInstances_;
    std::size_t uploads_ = 0;
    bool frameOpen_ = false;
};

} // namespace qv
