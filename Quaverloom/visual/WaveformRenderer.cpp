/*
 * Draws many clips' waveforms with OpenGL instanced draws. Free functions derive each clip's
 * uniform record, its instance count and the quads its bars are cut from. WaveformRenderer keeps a
 * per-clip cache keyed by data id, holding peaks, their reduction to columns, and the bar quads
 * built from those columns. draw() packs the columns of several clips into one buffer texture and
 * sorts one instance record per quad or line segment into four batches (opaque or blended, cut or
 * solid); submit() uploads them and issues one draw per non-empty batch. Call initialize once with
 * the context current, then draw for each frame (the last call with lastOfFrame), and release
 * before the context goes.
 */
#include "visual/WaveformRenderer.h"

#include "log/Logger.h"
#include "visual/GlSupport.h"

#include <QOpenGLContext>
#include <QOpenGLExtraFunctions>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace qv {

namespace {

const Logger logger("Waveform");

} // namespace

// An invalid colour falls back to white at 0.8 alpha, the same result as an opaque white; opaque
// red gives {1, 0, 0, 0.8}.
std::array<float, 4> colorComponents(const QColor& color) {
    const QColor rgb = color.toRgb();
    if (!rgb.isValid()) return {1, 1, 1, 0.8f};
    return {static_cast<float>(rgb.redF()), static_cast<float>(rgb.greenF()), static_cast<float>(rgb.blueF()),
            static_cast<float>(rgb.alphaF()) * 0.8f};
}

WaveformUniforms waveformUniforms(QSize drawable, float scale, const std::array<float, 4>& color,
                                  std::uint32_t peakCount, bool peaksAreSamples) {
    WaveformUniforms u;
    u.viewportSize[0] = static_cast<float>(drawable.width());
    u.viewportSize[1] = static_cast<float>(drawable.height());
    u.scale = scale;
    std::copy(color.begin(), color.end(), u.color);
    u.peakCount = peakCount;
    // One column per point of width: a width of 1000 pixels at scale 2 gives 500 columns.
    const float columns = static_cast<float>(drawable.width()) / scale;
    // Fewer than one column (a zero width, or a comparison that fails) becomes 1; the cap keeps
    // the cast inside the uint32 range.
    const auto truncated = columns >= 1.0f ? static_cast<std::uint32_t>(std::min(columns, 4294967295.0f)) : 1u;
    // Capped by the peaks and kept at least 1: 500 columns over 300 peaks draw 300, and 0 peaks
    // still draw 1.
    u.visibleCount = std::max<std::uint32_t>(1, std::min(truncated, std::max<std::uint32_t>(peakCount, 1)));
    u.fourPointsInPixels = 4 * scale;
    u.onePointInPixels = scale;
    // A line joins single samples spread wider than a point each; anything that stands for more
    // than one sample draws its whole reach, whatever the zoom.
    u.lineMode = peaksAreSamples && peakCount < truncated ? 1 : 0;
    return u;
}

// Line mode draws one segment between each pair of neighbouring columns, and at least one (1
// column gives max(1, 2) - 1 = 1). Bars draw one run per 16 columns, rounded up: 300 columns give
// 19.
std::uint32_t waveformInstanceCount(const WaveformUniforms& u) {
    if (u.lineMode) return std::max<std::uint32_t>(u.visibleCount, 2) - 1;
    return (u.visibleCount + waveformBarsPerQuad - 1) / waveformBarsPerQuad;
}

// The first pass bounds each run of 16 columns by the rows any of its bars may light, widened by
// the margin. The second pass finds the rows every column of a quad surely lights, and splits that
// band off as solid when it is large enough.
std::vector<BarQuad> barQuads(const std::vector<std::pair<float, float>>& bars, float height) {
    // Row r (centre r + 0.5) of a column is lit when top <= r + 0.5 <= bottom. The margin keeps a
    // row the shader might light on a rounding difference out of the solid part, inside the cut one.
    constexpr float margin = 1.0f / 64;
    // Rows are clamped to the drawable, so bars that reach past it cost no extra pixels.
    const auto row = [&](float r) { return std::clamp(r, 0.0f, height); };
    const auto area = [](const BarQuad& q) { return static_cast<float>(q.end - q.first) * (q.bottom - q.top); };
    const auto count = static_cast<std::uint32_t>(bars.size());
    std::vector<BarQuad> merged;
    for (std::uint32_t first = 0; first < count; first += waveformBarsPerQuad) {
        // The run starts inverted (top at height, bottom at 0), so the column loop below can only
        // widen it.
        BarQuad run{first, std::min(count, first + waveformBarsPerQuad), height, 0};
        for (std::uint32_t c = run.first; c < run.end; ++c) {
            // The first row r with r + 0.5 >= top, moved one margin outward; the bottom is an
            // exclusive end, found the same way.
            run.top = std::min(run.top, row(std::ceil(bars[c].first - 0.5f - margin)));
            run.bottom = std::max(run.bottom, row(std::floor(bars[c].second - 0.5f + margin) + 1));
        }
        // Every bar of the run clamped away, so the run is left out; the next run then cannot join
        // the one before, because their ends no longer meet.
        if (run.bottom <= run.top) continue; // nothing lit
        if (!merged.empty() && merged.back().end == run.first) {
            BarQuad joined = merged.back();
            joined.end = run.end;
            joined.top = std::min(joined.top, run.top);
            joined.bottom = std::max(joined.bottom, run.bottom);
            // Runs of 16 columns over rows 10–90 and 12–90 cost 1280 + 1248 + 256 = 2784 pixels,
            // at least their joined 32 × 80 = 2560, so they merge. Rows 10–90 and 20–80 cost 1280
            // + 960 + 256 = 2496, less than 2560, so they stay apart.
            if (area(joined) <= area(merged.back()) + area(run) + waveformQuadCost) {
                merged.back() = joined;
                continue;
            }
        }
        merged.push_back(run);
    }
    std::vector<BarQuad> quads;
    for (const BarQuad& quad : merged) {
        float inner = 0, innerEnd = height;
        for (std::uint32_t c = quad.first; c < quad.end; ++c) {
            // Here the margin points inward, so `inner` and `innerEnd` bound only rows that every
            // column lights for sure.
            inner = std::max(inner, row(std::ceil(bars[c].first - 0.5f + margin)));
            innerEnd = std::min(innerEnd, row(std::floor(bars[c].second - 0.5f - margin) + 1));
        }
        // Two more quads pay off only for a large solid part.
        if ((innerEnd - inner) * static_cast<float>(quad.end - quad.first) < 8 * waveformQuadCost) {
            quads.push_back(quad);
            continue;
        }
        // The bands above and below the solid part are still cut per column; each is left out when
        // the solid band reaches that edge.
        if (quad.top < inner) quads.push_back({quad.first, quad.end, quad.top, inner, false});
        quads.push_back({quad.first, quad.end, inner, innerEnd, true});
        if (innerEnd < quad.bottom) quads.push_back({quad.first, quad.end, innerEnd, quad.bottom, false});
    }
    return quads;
}

// A failure of either program leaves program_ at 0, so draw() returns at once and release() does
// nothing.
bool WaveformRenderer::initialize(QOpenGLContext& context) {
    context_ = &context;
    program_ = sharedProgram(context, {"waveformVertex", "waveformFragment", "waveform"}, logger);
    if (!program_) return false;
    QOpenGLExtraFunctions& gl = *context.extraFunctions();
    // Solid quads need no look at the columns; a software rasterizer runs every branch of a shader.
    solidProgram_ = sharedProgram(context, {"waveformVertex", "waveformSolidFragment", "waveform"}, logger);
    if (!solidProgram_) {
        program_ = 0;
        return false;
    }
    GLint maxTexels = 0;
    gl.glGetIntegerv(GL_MAX_TEXTURE_BUFFER_SIZE, &maxTexels);
    // Never below 65536, even when the query reports less or leaves the value at 0.
    maxTexels_ = std::max<std::int64_t>(maxTexels, 65536);
    gl.glGenBuffers(1, &columnBuffer_);
    gl.glGenTextures(1, &columnTexture_);
    gl.glGenBuffers(1, &instanceBuffer_);
    gl.glGenVertexArrays(1, &vertexArray_);
    gl.glBindVertexArray(vertexArray_);
    pointAttributes(0);
    // Attributes 0 to 5 match the six Instance fields that pointAttributes sets; with a divisor of
    // 1 each advances once per instance, not once per vertex.
    for (GLuint i = 0; i < 6; ++i) {
        gl.glEnableVertexAttribArray(i);
        gl.glVertexAttribDivisor(i, 1);
    }
    gl.glBindVertexArray(0);
    // Emptied, so the first submit after an initialize uploads everything.
    uploadedLayout_.clear();
    uploadedInstances_.clear();
    return true;
}

// Marks the clip drawn in this frame. The peaks are copied only for a new data id or revision.
WaveformRenderer::ClipPeaks& WaveformRenderer::peaksFor(const WaveformData& data) {
    ClipPeaks& clip = clips_[data.id];
    clip.used = true;
    if (clip.taken && clip.revision == data.revision) return clip;
    clip.peaks = data.peaks;
    clip.peakCount = static_cast<std::uint32_t>(data.peaks.size());
    clip.taken = true;
    clip.revision = data.revision;
    // columnsFor never asks for 0 columns (visibleCount is at least 1), so it always reduces the
    // new peaks again.
    clip.columnCount = 0; // the columns follow the new peaks
    ++uploads_;
    return clip;
}

// Versions come from one counter shared by all clips, so they are at least 1 and differ between
// clips. A ClipPeaks fresh at version 0 and quadsVersion 0 is reduced here before quadsFor
// compares the two.
void WaveformRenderer::columnsFor(ClipPeaks& clip, std::uint32_t columns) {
    if (clip.columnCount == columns) return;
    clip.columns = columnPeaks(clip.peaks, columns);
    clip.columnCount = columns;
    clip.version = ++versions_;
}

// Offsets are byte positions in the instance buffer: firstInstance 10 starts every attribute 680
// bytes in (10 × 68).
void WaveformRenderer::pointAttributes(std::size_t firstInstance) {
    QOpenGLExtraFunctions& gl = *context_->extraFunctions();
    gl.glBindBuffer(GL_ARRAY_BUFFER, instanceBuffer_);
    const auto at = [&](std::size_t offset) {
        return reinterpret_cast<const void*>(firstInstance * sizeof(Instance) + offset);
    };
    constexpr GLsizei stride = sizeof(Instance);
    gl.glVertexAttribPointer(0, 4, GL_FLOAT, GL_FALSE, stride, at(offsetof(Instance, rect)));
    gl.glVertexAttribPointer(1, 4, GL_FLOAT, GL_FALSE, stride, at(offsetof(Instance, color)));
    gl.glVertexAttribIPointer(2, 4, GL_UNSIGNED_INT, stride, at(offsetof(Instance, run)));
    gl.glVertexAttribPointer(3, 2, GL_FLOAT, GL_FALSE, stride, at(offsetof(Instance, scale)));
    gl.glVertexAttribPointer(4, 2, GL_FLOAT, GL_FALSE, stride, at(offsetof(Instance, extent)));
    gl.glVertexAttribIPointer(5, 1, GL_UNSIGNED_INT, stride, at(offsetof(Instance, kind)));
    // Unbinding is harmless: the bound vertex array keeps the buffer recorded by each pointer
    // call.
    gl.glBindBuffer(GL_ARRAY_BUFFER, 0);
}

// The cache key is the column version, the drawable height and the point size; any change to one
// of them rebuilds the quads.
const std::vector<BarQuad>& WaveformRenderer::quadsFor(ClipPeaks& clip, const WaveformUniforms& u) {
    if (clip.quadsVersion == clip.version && clip.quadsHeight == u.viewportSize[1] &&
        clip.quadsPoint == u.onePointInPixels)
        return clip.quads;
    // Each column's bar as the fragment shader cuts it: from the highest value (or the middle) down
    // to the lowest (or the middle), at least a point tall.
    const float middle = u.viewportSize[1] * 0.5f, reach = middle * u.amplitude;
    std::vector<std::pair<float, float>> bars(u.visibleCount);
    for (std::uint32_t c = 0; c < u.visibleCount; ++c) {
        const Peak& p = clip.columns[c];
        // Each bar always reaches the middle. At height 100 (middle 50, reach 45), max 0.5 and min
        // -0.2 give rows 27.5 to 59.
        float t = middle - std::max(p.max, 0.0f) * reach, b = middle - std::min(p.min, 0.0f) * reach;
        // A silent column (t = b = 50) at 1 pixel per point grows to 49.5–50.5.
        if (b - t < u.onePointInPixels) {
            const float grow = (u.onePointInPixels - (b - t)) * 0.5f;
            t -= grow;
            b += grow;
        }
        bars[c] = {t, b};
    }
    clip.quads = barQuads(bars, u.viewportSize[1]);
    clip.quadsVersion = clip.version;
    clip.quadsHeight = u.viewportSize[1];
    clip.quadsPoint = u.onePointInPixels;
    return clip.quads;
}

void WaveformRenderer::submit(const std::vector<std::pair<ClipPeaks*, std::uint64_t>>& layout,
                              const Batches& batches, bool onlyBatch) {
    // The batches are laid end to end in enum order, and starts[b] records where each one begins.
    std::vector<Instance> instances;
    std::array<std::size_t, batchCount + 1> starts{};
    for (int b = 0; b < batchCount; ++b) {
        starts[b] = instances.size();
        instances.insert(instances.end(), batches[b].begin(), batches[b].end());
    }
    starts[batchCount] = instances.size();
    // Nothing to draw: no upload, and the record of what the buffers hold stays as it was.
    if (instances.empty()) return;
    QOpenGLExtraFunctions& gl = *context_->extraFunctions();
    // A frame like the last one draws from the buffers as they are.
    const bool same = onlyBatch && layout == uploadedLayout_ && instances.size() == uploadedInstances_.size() &&
                      std::memcmp(instances.data(), uploadedInstances_.data(), instances.size() * sizeof(Instance)) == 0;
    if (!same) {
        // The column texture is uploaded again only when the clips or their column versions
        // differ, or when the frame needs more than one batch.
        if (!onlyBatch || layout != uploadedLayout_) {
            std::size_t texels = 0;
            for (const auto& [clip, version] : layout)
                texels += clip->columns.size();
            std::vector<Peak> packed;
            packed.reserve(texels);
            for (const auto& [clip, version] : layout)
                packed.insert(packed.end(), clip->columns.begin(), clip->columns.end());
            gl.glBindBuffer(GL_TEXTURE_BUFFER, columnBuffer_);
            gl.glBufferData(GL_TEXTURE_BUFFER, static_cast<GLsizeiptr>(packed.size() * sizeof(Peak)), packed.data(),
                            GL_STATIC_DRAW);
            gl.glBindTexture(GL_TEXTURE_BUFFER, columnTexture_);
            // Each texel is read as two 32-bit floats from the packed columns; clip.texel indexes
            // into this buffer.
            gl.glTexBuffer(GL_TEXTURE_BUFFER, GL_RG32F, columnBuffer_);
            gl.glBindBuffer(GL_TEXTURE_BUFFER, 0);
        }
        gl.glBindBuffer(GL_ARRAY_BUFFER, instanceBuffer_);
        gl.glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(instances.size() * sizeof(Instance)),
                        instances.data(), GL_DYNAMIC_DRAW);
        gl.glBindBuffer(GL_ARRAY_BUFFER, 0);
        // The record is kept only for a single-batch frame; otherwise it is cleared, so the next
        // frame uploads again.
        uploadedLayout_ = onlyBatch ? layout : decltype(uploadedLayout_){};
        uploadedInstances_ = onlyBatch ? std::move(instances) : std::vector<Instance>{};
    }
    gl.glBindTexture(GL_TEXTURE_BUFFER, columnTexture_);
    // OpenGL 3.3 has no first instance to draw from: each batch's records are pointed at instead.
    bool moved = false;
    for (int b = 0; b < batchCount; ++b) {
        const std::size_t count = starts[b + 1] - starts[b];
        if (count == 0) continue;
        // Opaque batches draw first and without blending; blended ones draw after them, over the
        // result.
        if (b == blendedCut || b == blendedSolid)
            gl.glEnable(GL_BLEND);
        else
            gl.glDisable(GL_BLEND);
        // Cut bars and line segments share program_; solid quads use the program that only fills.
        gl.glUseProgram(b == opaqueCut || b == blendedCut ? program_ : solidProgram_);
        if (starts[b] > 0) {
            pointAttributes(starts[b]);
            moved = true;
        }
        gl.glDrawArraysInstanced(GL_TRIANGLES, 0, 6, static_cast<GLsizei>(count));
    }
    // The pointers go back to instance 0, which the next batch and the next frame assume.
    if (moved) pointAttributes(0);
}

void WaveformRenderer::draw(const std::vector<Item>& items, QSize framebuffer, bool lastOfFrame, QRect clip) {
    if (!program_) return;
    QOpenGLExtraFunctions& gl = *context_->extraFunctions();
    // Used flags are cleared only at a frame's first call, so clips drawn by any of its calls
    // survive.
    if (!frameOpen_)
        for (auto& [id, clip] : clips_)
            clip.used = false;
    frameOpen_ = !lastOfFrame;
    gl.glBindVertexArray(vertexArray_);
    // Alpha as premultiplied "over" leaves it (opaque over opaque): Qt takes the frame as
    // premultiplied, and a straight colour under a lower alpha composes wrong, overflowing, wherever
    // the frame is drawn over something (a grab, a translucent window).
    gl.glBlendFuncSeparate(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
    gl.glDisable(GL_DEPTH_TEST);
    if (clip.isValid()) {
        gl.glEnable(GL_SCISSOR_TEST);
        // GL's scissor origin is at the bottom-left: in a 600-pixel-high framebuffer, a clip at y
        // 100 with height 50 starts at 450.
        gl.glScissor(clip.x(), framebuffer.height() - clip.y() - clip.height(), clip.width(), clip.height());
    } else {
        gl.glDisable(GL_SCISSOR_TEST);
    }
    gl.glViewport(0, 0, framebuffer.width(), framebuffer.height());
    gl.glActiveTexture(GL_TEXTURE0);
    // Both programs read columns from texture unit 0 and get the framebuffer size.
    for (const unsigned program : {program_, solidProgram_}) {
        gl.glUseProgram(program);
        gl.glUniform1i(gl.glGetUniformLocation(program, "columns"), 0);
        gl.glUniform2f(gl.glGetUniformLocation(program, "framebufferSize"), static_cast<float>(framebuffer.width()),
                       static_cast<float>(framebuffer.height()));
    }

    // Clips in batches whose columns fit one buffer texture: one batch, one draw each, almost always.
    std::vector<std::pair<ClipPeaks*, std::uint64_t>> layout;
    Batches batches;
    std::int64_t texels = 0;
    bool firstBatch = true;
    const auto flush = [&](bool last) {
        // onlyBatch holds only when this whole call fits one batch, which is the only case the
        // upload record is kept for.
        submit(layout, batches, firstBatch && last);
        firstBatch = false;
        layout.clear();
        for (auto& batch : batches)
            batch.clear();
        texels = 0;
    };
    for (const Item& item : items) {
        if (!item.data || item.data->peaks.empty() || item.viewport.isEmpty()) continue;
        const QSize drawable = targetDrawableSize(QSizeF(item.viewport.size()), 1.0);
        if (drawable.isEmpty()) continue;
        ClipPeaks& clip = peaksFor(*item.data);
        auto color = colorComponents(item.color);
        // The opacity, clamped to 0–1, scales the alpha that already holds the 0.8 factor.
        color[3] *= static_cast<float>(std::clamp(item.opacity, 0.0, 1.0));
        const WaveformUniforms u = waveformUniforms(drawable, item.scale, color, clip.peakCount, item.data->samplesPerPeak == 1);
        columnsFor(clip, u.visibleCount);
        // Several items showing one clip in a batch share its columns in the texture.
        const bool placed = std::any_of(layout.begin(), layout.end(), [&](const auto& l) { return l.first == &clip; });
        if (!placed) {
            // A batch is flushed before it passes maxTexels_, but a clip alone is placed even when
            // it is larger.
            if (texels + clip.columnCount > maxTexels_ && !layout.empty()) flush(false);
            clip.texel = static_cast<std::uint32_t>(texels);
            texels += clip.columnCount;
            layout.emplace_back(&clip, clip.version);
        }
        Instance record{};
        record.rect[0] = static_cast<float>(item.viewport.x());
        record.rect[1] = static_cast<float>(item.viewport.y());
        record.rect[2] = u.viewportSize[0];
        record.rect[3] = u.viewportSize[1];
        std::copy(std::begin(u.color), std::end(u.color), record.color);
        const QColor under = item.background.toRgb();
        const bool opaque = under.isValid() && under.alpha() == 255;
        if (opaque) {
            // The colour blending would leave over `under`; opaque, as `under` is.
            const float a = record.color[3];
            const float below[3] = {static_cast<float>(under.redF()), static_cast<float>(under.greenF()),
                                    static_cast<float>(under.blueF())};
            for (int i = 0; i < 3; ++i)
                record.color[i] = record.color[i] * a + below[i] * (1 - a);
            record.color[3] = 1.0f;
        }
        record.run[0] = clip.texel;
        record.run[1] = u.visibleCount;
        record.scale[0] = u.amplitude;
        record.scale[1] = u.onePointInPixels;
        auto& cut = batches[opaque ? opaqueCut : blendedCut];
        auto& solid = batches[opaque ? opaqueSolid : blendedSolid];
        // Each line segment is one instance, with run[2] as its index; extent and run[3] stay at
        // 0, and all segments go to the cut batch.
        if (u.lineMode) {
            record.kind = 2;
            for (std::uint32_t i = 0, n = waveformInstanceCount(u); i < n; ++i) {
                record.run[2] = i;
                cut.push_back(record);
            }
            continue;
        }
        for (const BarQuad& quad : quadsFor(clip, u)) {
            record.run[2] = quad.first;
            record.run[3] = quad.end;
            record.extent[0] = quad.top;
            record.extent[1] = quad.bottom;
            record.kind = quad.solid ? 1 : 0;
            (quad.solid ? solid : cut).push_back(record);
        }
    }
    // Runs even with nothing queued; submit then returns without drawing.
    flush(true);
    gl.glDisable(GL_BLEND);
    gl.glDisable(GL_SCISSOR_TEST);
    gl.glBindTexture(GL_TEXTURE_BUFFER, 0);
    gl.glBindVertexArray(0);
    gl.glUseProgram(0);
    if (!lastOfFrame) return;
    // Only at a frame's last call: clips that no call of the frame drew are freed.
    for (auto it = clips_.begin(); it != clips_.end();)
        it = it->second.used ? std::next(it) : clips_.erase(it);
}

void WaveformRenderer::release() {
    // Does nothing unless initialize succeeded; afterwards draw() returns early until initialize
    // runs again.
    if (!context_ || !program_) return;
    QOpenGLExtraFunctions& gl = *context_->extraFunctions();
    gl.glDeleteTextures(1, &columnTexture_);
    gl.glDeleteBuffers(1, &columnBuffer_);
    gl.glDeleteBuffers(1, &instanceBuffer_);
    gl.glDeleteVertexArrays(1, &vertexArray_);
    columnTexture_ = columnBuffer_ = instanceBuffer_ = vertexArray_ = 0;
    clips_.clear();
    uploadedLayout_.clear();
    uploadedInstances_.clear();
    frameOpen_ = false;
    program_ = solidProgram_ = 0;
}

} // namespace qv
