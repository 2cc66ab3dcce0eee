#include "visual/WaveformRenderer.h"

#include "app/Logger.h"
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

std::array<float, 4> colorComponents(const QColor& color) {
    const QColor rgb = color.toRgb();
    if (!rgb.isValid()) return {1, 1, 1, 0.8f};
    return {static_cast<float>(rgb.redF()), static_cast<float>(rgb.greenF()), static_cast<float>(rgb.blueF()),
            static_cast<float>(rgb.alphaF()) * 0.8f};
}

WaveformUniforms waveformUniforms(QSize drawable, float scale, const std::array<float, 4>& color,
                                  std::uint32_t peakCount, double horizontalZoom) {
    WaveformUniforms u;
    u.viewportSize[0] = static_cast<float>(drawable.width());
    u.viewportSize[1] = static_cast<float>(drawable.height());
    u.scale = scale;
    std::copy(color.begin(), color.end(), u.color);
    u.peakCount = peakCount;
    const float columns = static_cast<float>(drawable.width()) / scale;
    const auto truncated = columns >= 1.0f ? static_cast<std::uint32_t>(std::min(columns, 4294967295.0f)) : 1u;
    u.visibleCount = std::max<std::uint32_t>(1, std::min(truncated, std::max<std::uint32_t>(peakCount, 1)));
    u.fourPointsInPixels = 4 * scale;
    u.onePointInPixels = scale;
    u.lineMode = static_cast<float>(horizontalZoom) > 2.0f ? 1 : 0;
    return u;
}

std::uint32_t waveformInstanceCount(const WaveformUniforms& u) {
    if (u.lineMode) return std::max<std::uint32_t>(u.visibleCount, 2) - 1;
    return (u.visibleCount + waveformBarsPerQuad - 1) / waveformBarsPerQuad;
}

bool WaveformRenderer::initialize(QOpenGLContext& context) {
    context_ = &context;
    program_ = sharedProgram(context, {"waveformVertex", "waveformFragment", "waveform"}, logger);
    if (!program_) return false;
    QOpenGLExtraFunctions& gl = *context.extraFunctions();
    gl.glGenVertexArrays(1, &vertexArray_);

    gl.glUniformBlockBinding(program_, gl.glGetUniformBlockIndex(program_, "WaveformUniforms"), 0);
    samplerLocation_ = gl.glGetUniformLocation(program_, "columns");
    return true;
}

WaveformRenderer::ClipPeaks& WaveformRenderer::peaksFor(const WaveformData& data) {
    ClipPeaks& clip = clips_[data.id];
    clip.used = true;
    std::string key = data.id + "#" + std::to_string(data.revision);
    if (clip.dataKey == key) return clip;
    clip.peaks = data.peaks;
    clip.peakCount = static_cast<std::uint32_t>(data.peaks.size());
    clip.dataKey = std::move(key);
    clip.columnCount = 0; // the columns follow the new peaks
    ++uploads_;
    return clip;
}

void WaveformRenderer::columnsFor(ClipPeaks& clip, std::uint32_t columns) {
    if (clip.columnCount == columns) return;
    QOpenGLExtraFunctions& gl = *context_->extraFunctions();
    if (!clip.buffer) {
        gl.glGenBuffers(1, &clip.buffer);
        gl.glGenTextures(1, &clip.texture);
    }
    const std::vector<Peak> reduced = columnPeaks(clip.peaks, columns);
    gl.glBindBuffer(GL_TEXTURE_BUFFER, clip.buffer);
    gl.glBufferData(GL_TEXTURE_BUFFER, static_cast<GLsizeiptr>(reduced.size() * sizeof(Peak)), reduced.data(),
                    GL_STATIC_DRAW);
    gl.glBindTexture(GL_TEXTURE_BUFFER, clip.texture);
    gl.glTexBuffer(GL_TEXTURE_BUFFER, GL_RG32F, clip.buffer);
    gl.glBindBuffer(GL_TEXTURE_BUFFER, 0);
    clip.columnCount = columns;
}

void WaveformRenderer::draw(const std::vector<Item>& items, QSize framebuffer) {
    if (!program_) return;
    QOpenGLExtraFunctions& gl = *context_->extraFunctions();
    for (auto& [id, clip] : clips_)
        clip.used = false;
    gl.glUseProgram(program_);
    gl.glBindVertexArray(vertexArray_);
    gl.glEnable(GL_BLEND);
    gl.glBlendFuncSeparate(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    gl.glDisable(GL_DEPTH_TEST);
    gl.glDisable(GL_SCISSOR_TEST);
    gl.glActiveTexture(GL_TEXTURE0);
    gl.glUniform1i(samplerLocation_, 0);

    // Each clip keeps its own record buffer, written only when the record changes: rewriting a
    // buffer that an earlier draw still reads would make a software rasterizer finish that draw.
    for (const Item& item : items) {
        if (!item.data || item.data->peaks.empty() || item.viewport.isEmpty()) continue;
        const QSize drawable = targetDrawableSize(QSizeF(item.viewport.size()), 1.0);
        if (drawable.isEmpty()) continue;
        ClipPeaks& clip = peaksFor(*item.data);
        auto color = colorComponents(item.color);
        color[3] *= static_cast<float>(std::clamp(item.opacity, 0.0, 1.0));
        const WaveformUniforms u = waveformUniforms(drawable, item.scale, color, clip.peakCount, item.horizontalZoom);
        columnsFor(clip, u.visibleCount);
        if (!clip.uniforms) {
            gl.glGenBuffers(1, &clip.uniforms);
            gl.glBindBuffer(GL_UNIFORM_BUFFER, clip.uniforms);
            gl.glBufferData(GL_UNIFORM_BUFFER, sizeof u, &u, GL_DYNAMIC_DRAW);
            clip.record = u;
        } else if (std::memcmp(&clip.record, &u, sizeof u) != 0) {
            gl.glBindBuffer(GL_UNIFORM_BUFFER, clip.uniforms);
            gl.glBufferData(GL_UNIFORM_BUFFER, sizeof u, &u, GL_DYNAMIC_DRAW);
            clip.record = u;
        }
        gl.glBindBufferBase(GL_UNIFORM_BUFFER, 0, clip.uniforms);
        gl.glBindTexture(GL_TEXTURE_BUFFER, clip.texture);
        gl.glViewport(item.viewport.x(), framebuffer.height() - item.viewport.y() - drawable.height(),
                      drawable.width(), drawable.height());
        gl.glDrawArraysInstanced(GL_TRIANGLES, 0, 6, static_cast<GLsizei>(waveformInstanceCount(u)));
    }
    gl.glBindTexture(GL_TEXTURE_BUFFER, 0);
    gl.glBindBuffer(GL_UNIFORM_BUFFER, 0);
    gl.glBindVertexArray(0);
    gl.glUseProgram(0);
    gl.glViewport(0, 0, framebuffer.width(), framebuffer.height());
    for (auto it = clips_.begin(); it != clips_.end();) {
        if (it->second.used) {
            ++it;
            continue;
        }
        gl.glDeleteTextures(1, &it->second.texture);
        gl.glDeleteBuffers(1, &it->second.buffer);
        gl.glDeleteBuffers(1, &it->second.uniforms);
        it = clips_.erase(it);
    }
}

void WaveformRenderer::release() {
    if (!context_ || !program_) return;
    QOpenGLExtraFunctions& gl = *context_->extraFunctions();
    for (auto& [id, clip] : clips_) {
        gl.glDeleteTextures(1, &clip.texture);
        gl.glDeleteBuffers(1, &clip.buffer);
        gl.glDeleteBuffers(1, &clip.uniforms);
    }
    clips_.clear();
    gl.glDeleteVertexArrays(1, &vertexArray_);
    program_ = 0;
}

} // namespace qv
