/*
 * Draws one analyzer frame in three instanced OpenGL passes (grid, particles, line), each record
 * drawn as one six-vertex quad. initializeGL builds the programs, vertex arrays and buffers once
 * per context and ties releaseGL to that context's destruction. update copies the particle system
 * into frame_ and schedules a repaint, and paintGL uploads only what changed, fills the uniform
 * block and draws. glReady_ gates every GL call, while lineCapacity_ and uploadedGrid_ record what
 * the GPU buffers already hold, so releaseGL resets them for the next context.
 */
#include "visual/SpectrumView.h"

#include "log/Logger.h"
#include "visual/GlSupport.h"

#include <QOpenGLContext>
#include <QOpenGLExtraFunctions>

namespace qv {

namespace {

const Logger logger("Spectrum");

// These values index both programs_ and arrays_, so their order must match the grid, particles,
// line layout of those arrays.
enum Pass { grid, particles, line };

} // namespace

SpectrumView::SpectrumView(QWidget* parent)
    : QOpenGLWidget(parent) {}

// Disconnecting first keeps the context-destruction lambda from running on a widget that is being
// torn down; GL objects are freed here only while a context still exists.
SpectrumView::~SpectrumView() {
    disconnect(contextGone_);
    if (glReady_ && context()) {
        makeCurrent();
        releaseGL();
        doneCurrent();
    }
}

void SpectrumView::update(const ParticleSystem& system, double width, double height) {
    // The device pixel ratio is passed as the scale, so the frame's records come out in drawable
    // pixels rather than points.
    frame_.update(system, width, height, devicePixelRatioF());
    QOpenGLWidget::update();
}

void SpectrumView::initializeGL() {
    QOpenGLContext& context = *this->context();
    // initializeGL can run again for a new context; dropping the old connection leaves exactly one
    // release hook, bound to the current context.
    disconnect(contextGone_);
    contextGone_ = connect(&context, &QOpenGLContext::aboutToBeDestroyed, this, [this] {
        makeCurrent();
        releaseGL();
        doneCurrent();
    });
    // Without OpenGL 3.3, glReady_ stays false and paintGL only clears to black.
    if (!hasOpenGL33(context, "spectrum", logger)) return;
    programs_[grid] = sharedProgram(context, {"spectrumGridVertex", "spectrumGridFragment", "spectrum"}, logger);
    programs_[particles] =
        sharedProgram(context, {"spectrumParticleVertex", "spectrumParticleFragment", "spectrum"}, logger);
    programs_[line] = sharedProgram(context, {"spectrumLineVertex", "spectrumLineFragment", "spectrum"}, logger);

    QOpenGLExtraFunctions& gl = *context.extraFunctions();
    gl.glGenVertexArrays(3, arrays_);
    gl.glGenBuffers(1, &particleBuffer_);
    gl.glGenBuffers(1, &lineBuffer_);
    gl.glGenBuffers(1, &gridBuffer_);
    gl.glGenBuffers(1, &uniformBuffer_);
    gl.glBindBuffer(GL_UNIFORM_BUFFER, uniformBuffer_);
    gl.glBufferData(GL_UNIFORM_BUFFER, 32, nullptr, GL_DYNAMIC_DRAW); // std140 rounds the block to 32
    gl.glBindBuffer(GL_UNIFORM_BUFFER, 0);
    // Every program's SpectrumUniforms block is tied to binding point 0, where paintGL binds
    // uniformBuffer_; a program that came back as 0 is skipped here and its pass is skipped in
    // paintGL.
    for (unsigned program : programs_)
        if (program) gl.glUniformBlockBinding(program, gl.glGetUniformBlockIndex(program, "SpectrumUniforms"), 0);

    // Every record is one instance: attributes advance once per quad.
    auto attribute = [&](GLuint index, int components, GLsizei stride, std::size_t offset) {
        gl.glEnableVertexAttribArray(index);
        gl.glVertexAttribPointer(index, components, GL_FLOAT, GL_FALSE, stride, reinterpret_cast<const void*>(offset));
        gl.glVertexAttribDivisor(index, 1);
    };
    gl.glBindVertexArray(arrays_[particles]);
    gl.glBindBuffer(GL_ARRAY_BUFFER, particleBuffer_);
    // Allocated once at full capacity, so paintGL can refill up to maxParticleCapacity records
    // with glBufferSubData and never reallocates.
    gl.glBufferData(GL_ARRAY_BUFFER, SpectrumFrame::maxParticleCapacity * sizeof(SpectrumParticleVertex), nullptr,
                    GL_STREAM_DRAW);
    // The reserved field gets no attribute; the 24-byte stride steps over it.
    attribute(0, 2, sizeof(SpectrumParticleVertex), offsetof(SpectrumParticleVertex, position));
    attribute(1, 1, sizeof(SpectrumParticleVertex), offsetof(SpectrumParticleVertex, size));
    attribute(2, 1, sizeof(SpectrumParticleVertex), offsetof(SpectrumParticleVertex, opacity));
    attribute(3, 1, sizeof(SpectrumParticleVertex), offsetof(SpectrumParticleVertex, hue));
    gl.glBindVertexArray(arrays_[line]);
    gl.glBindBuffer(GL_ARRAY_BUFFER, lineBuffer_);
    // Attribute 1 reads the same buffer one record further on, so instance i sees points i and
    // i+1; this is why paintGL draws pointCount - 1 line instances.
    attribute(0, 2, sizeof(SpectrumLinePoint), 0);
    attribute(1, 2, sizeof(SpectrumLinePoint), sizeof(SpectrumLinePoint)); // the next point
    gl.glBindVertexArray(arrays_[grid]);
    gl.glBindBuffer(GL_ARRAY_BUFFER, gridBuffer_);
    // One vec4 per grid line: start x, start y, end x, end y.
    attribute(0, 4, sizeof(GridLineData), 0);
    gl.glBindVertexArray(0);
    gl.glBindBuffer(GL_ARRAY_BUFFER, 0);
    glReady_ = true;
}

void SpectrumView::releaseGL() {
    if (!glReady_) return;
    QOpenGLExtraFunctions& gl = *context()->extraFunctions();
    gl.glDeleteVertexArrays(3, arrays_);
    for (unsigned* b : {&particleBuffer_, &lineBuffer_, &gridBuffer_, &uniformBuffer_})
        gl.glDeleteBuffers(1, b);
    // Zeroing these makes the next context allocate its line buffer anew and upload the grid
    // again, because any rebuilt grid has a version above 0.
    lineCapacity_ = 0;
    uploadedGrid_ = 0;
    glReady_ = false;
}

void SpectrumView::paintGL() {
    QOpenGLExtraFunctions& gl = *context()->extraFunctions();
    // The clear comes before the glReady_ check, so a widget without usable GL still shows black.
    gl.glClearColor(0, 0, 0, 1);
    gl.glClear(GL_COLOR_BUFFER_BIT);
    if (!glReady_) return;
    const double scale = devicePixelRatioF();
    const QSize drawable = targetDrawableSize(QSizeF(size()), scale);
    gl.glViewport(0, 0, drawable.width(), drawable.height());

    const std::size_t particleCount = frame_.particleCount(), pointCount = frame_.linePointCount();
    if (particleCount > 0) {
        gl.glBindBuffer(GL_ARRAY_BUFFER, particleBuffer_);
        gl.glBufferSubData(GL_ARRAY_BUFFER, 0, static_cast<GLsizeiptr>(particleCount * sizeof(SpectrumParticleVertex)),
                           frame_.particleBuffer().data());
    }
    if (pointCount > 0) {
        gl.glBindBuffer(GL_ARRAY_BUFFER, lineBuffer_);
        const std::size_t bytes = pointCount * sizeof(SpectrumLinePoint);
        // For example, 64 points need 512 bytes; a later frame with 32 points reuses that 512-byte
        // store and only rewrites its first 256 bytes.
        if (bytes > lineCapacity_) { // grows only
            gl.glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(bytes), nullptr, GL_STREAM_DRAW);
            lineCapacity_ = bytes;
        }
        gl.glBufferSubData(GL_ARRAY_BUFFER, 0, static_cast<GLsizeiptr>(bytes), frame_.lineBuffer().data());
    }
    // The frame bumps gridVersion only when it rebuilds the grid, so most frames skip this upload.
    if (uploadedGrid_ != frame_.gridVersion()) {
        gl.glBindBuffer(GL_ARRAY_BUFFER, gridBuffer_);
        gl.glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(frame_.grid().size() * sizeof(GridLineData)),
                        frame_.grid().data(), GL_STATIC_DRAW);
        uploadedGrid_ = frame_.gridVersion();
    }
    gl.glBindBuffer(GL_ARRAY_BUFFER, 0);
    const SpectrumUniforms u = frame_.uniforms(static_cast<float>(drawable.width()), static_cast<float>(drawable.height()));
    gl.glBindBuffer(GL_UNIFORM_BUFFER, uniformBuffer_);
    gl.glBufferSubData(GL_UNIFORM_BUFFER, 0, sizeof u, &u);
    gl.glBindBufferBase(GL_UNIFORM_BUFFER, 0, uniformBuffer_);

    gl.glEnable(GL_BLEND);
    // Alpha as premultiplied "over" keeps the cleared frame opaque: Qt composes it as premultiplied,
    // and a lower alpha under the translucent grid, particles and line shows them in wrong colours.
    gl.glBlendFuncSeparate(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
    auto pass = [&](Pass which, std::size_t instances) {
        if (!programs_[which] || instances == 0) return;
        gl.glUseProgram(programs_[which]);
        gl.glBindVertexArray(arrays_[which]);
        gl.glDrawArraysInstanced(GL_TRIANGLES, 0, 6, static_cast<GLsizei>(instances));
    };
    // The line over the particles, both over the grid.
    if (uploadedGrid_ > 0) pass(grid, u.gridLineCount);
    pass(particles, particleCount);
    // n points give n - 1 segments, so a single point draws nothing.
    if (pointCount > 1) pass(line, pointCount - 1);
    gl.glBindVertexArray(0);
    gl.glUseProgram(0);
    gl.glBindBuffer(GL_UNIFORM_BUFFER, 0);
}

} // namespace qv
