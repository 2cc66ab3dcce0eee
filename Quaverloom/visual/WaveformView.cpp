/*
 * Loads and draws the waveforms of audio clips. AsyncWaveformView keeps one clip's load key and
 * asks the cache for display peaks whenever that key changes. It drops answers for keys that are
 * no longer current and announces every change of state through changed(). WaveformGlWidget owns a
 * renderer tied to its GL context: it builds the renderer in initializeGL, releases it when the
 * context or the widget goes, and lets QPainter code call drawWaveforms partway through a frame.
 * WaveformSurface repaints on each clip view's changed(), clears the background, paints
 * placeholder bars with QPainter and passes every loaded clip to one renderer pass.
 */
#include "visual/WaveformView.h"

#include "visual/ClipWaveforms.h"
#include "visual/GlSupport.h"

#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QOpenGLPaintDevice>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>

namespace qv {

// The load key is computed from the first fragments here, so a later setFragments with equal
// fragments does not reload; an invalid colour falls back to white.
AsyncWaveformView::AsyncWaveformView(Uuid clipID, Fragments fragments, std::filesystem::path audioFolder,
                                     QColor color, bool isMuted, double horizontalZoom, WaveformCache& cache,
                                     QObject* parent)
    : QObject(parent)
    , clipID_(clipID)
    , fragments_(std::move(fragments))
    , audioFolder_(std::move(audioFolder))
    , color_(color.isValid() ? color : QColor(Qt::white))
    , isMuted_(isMuted)
    , horizontalZoom_(horizontalZoom)
    , cache_(&cache)
    , loadKey_(waveformLoadKey(clipID_, fragments_)) {}

void AsyncWaveformView::appear() {
    // Guarded so a view handed to setClips more than once loads only once; later loads come only
    // from setFragments with a new key.
    if (appeared_) return;
    appeared_ = true;
    load();
}

void AsyncWaveformView::setFragments(Fragments fragments) {
    fragments_ = std::move(fragments);
    std::string key = waveformLoadKey(clipID_, fragments_);
    // An equal key means nothing to load: no request and no changed() signal.
    if (key == loadKey_) return;
    loadKey_ = std::move(key);
    // Before appear() only the key is stored; the first load then uses it.
    if (appeared_) load();
}

void AsyncWaveformView::setColor(QColor color) {
    color_ = color.isValid() ? color : QColor(Qt::white);
    emit changed();
}

void AsyncWaveformView::setMuted(bool muted) {
    isMuted_ = muted;
    emit changed();
}

void AsyncWaveformView::setHorizontalZoom(double zoom) {
    // An unchanged zoom emits nothing, so no repaint is scheduled.
    if (zoom == horizontalZoom_) return;
    horizontalZoom_ = zoom;
    emit changed();
}

void AsyncWaveformView::load() {
    // waveformData_ is left as it is, so old peaks stay on screen (content() stays waveform) until
    // the answer replaces them.
    isLoading_ = true;
    emit changed();
    // Captured by value because setFragments may replace loadKey_ before the cache answers.
    const std::string key = loadKey_;
    // An answer for fragments the view no longer shows is dropped; only the current key's counts.
    cache_->displayData(clipID_, fragments_, audioFolder_)
        .then(this,
              [this, key](const WaveformData& data) {
                  if (key != loadKey_) return;
                  waveformData_ = data;
                  isLoading_ = false;
                  emit changed();
              })
        .onFailed(this, [this, key] {
            if (key != loadKey_) return;
            // A failure keeps any earlier peaks and only clears the flag; a view without data then
            // drops from 0.5 to 0.3 opacity.
            isLoading_ = false;
            emit changed();
        });
}

AsyncWaveformView::Content AsyncWaveformView::content() const {
    // Data that loaded with no peaks counts as a placeholder, the same as having no data.
    return waveformData_ && !waveformData_->peaks.empty() ? Content::waveform : Content::placeholder;
}

double AsyncWaveformView::opacity() const {
    if (content() == Content::waveform) return isMuted_ ? 0.5 : 1.0;
    // For example, a placeholder while loading gives 0.5, and one after a failed load gives 0.3.
    return isLoading_ ? 0.5 : 0.3;
}


std::vector<QRectF> placeholderBars(QSizeF size) {
    std::vector<QRectF> bars;
    // Written as !(x > 0) so that NaN sizes also give no bars.
    if (!(size.width() > 0) || !(size.height() > 0)) return bars;
    // Width is capped at 1e6 points to bound the vector; a width of 10 gives 10 / 3 = 3.33, so 3
    // columns at x = 0, 3 and 6.
    const auto columns = static_cast<std::int64_t>(std::min(size.width(), 1e6) / 3.0);
    for (std::int64_t i = 0; i < columns; ++i) {
        // With a fraction of 0.2 and a height of 50, h is 10 and the top is 20; with a height of
        // 10, h is raised from 2 to 4 and the top is 3.
        const double h = std::max(placeholderBarHeight(i) * size.height(), 4.0);
        bars.emplace_back(3.0 * static_cast<double>(i), (size.height() - h) / 2.0, 2.0, h);
    }
    return bars;
}

WaveformGlWidget::WaveformGlWidget(QWidget* parent, Paint paint)
    : QOpenGLWidget(parent), paint_(std::move(paint)) {
    // Set in the constructor, before the widget's context is created, so the context gets this
    // format.
    QSurfaceFormat f = format();
    f.setRenderableType(QSurfaceFormat::OpenGL);
    f.setVersion(3, 3);
    f.setProfile(QSurfaceFormat::CoreProfile);
    setFormat(f);
}

WaveformGlWidget::~WaveformGlWidget() {
    // Dropped first so the context-gone lambda cannot run on a widget being destroyed.
    disconnect(contextGone_);
    // The renderer's objects belong to the context, so it is made current to release them; this is
    // skipped when initialisation failed or no context exists.
    if (glReady_ && context()) {
        makeCurrent();
        releaseGL();
        doneCurrent();
    }
}

void WaveformGlWidget::initializeGL() {
    // A new context starts with a new framebuffer that holds nothing to keep.
    framebufferIsNew_ = true;
    glReady_ = renderer_.initialize(*context());
    // The context can go with the window (re-parenting); the renderer's objects go with it.
    disconnect(contextGone_);
    // The earlier connection is dropped first so only the current context's teardown releases the
    // renderer.
    contextGone_ = connect(context(), &QOpenGLContext::aboutToBeDestroyed, this, [this] {
        makeCurrent();
        releaseGL();
        doneCurrent();
    });
}

void WaveformGlWidget::releaseGL() {
    renderer_.release();
    // With glReady_ false, drawWaveforms does nothing until initializeGL succeeds again.
    glReady_ = false;
}

void WaveformGlWidget::resizeGL(int, int) {
    // The sizes are ignored: drawWaveforms reads width() and height() at each draw.
    framebufferIsNew_ = true;
}

void WaveformGlWidget::paintGL() {
    // Without a paint function a subclass overrides paintGL, as WaveformSurface does.
    if (!paint_) return;
    // Straight into the bound framebuffer: a painter opened on the widget paints the window's
    // backing store instead while a parent's paint event redirects the widget (a scroll area's
    // viewport).
    const qreal scale = devicePixelRatioF();
    // The device is sized in device pixels, and its pixel ratio keeps painter coordinates in
    // points.
    QOpenGLPaintDevice device(size() * scale);
    device.setDevicePixelRatio(scale);
    QPainter painter(&device);
    painter.setFont(font());
    paint_(painter);
    // Cleared after the first full paint, so framebufferIsNew() is true only during that frame.
    framebufferIsNew_ = false;
}

void WaveformGlWidget::drawWaveforms(QPainter& painter, const std::vector<WaveformRenderer::Item>& items,
                                     bool lastOfFrame, const QRect& clip) {
    if (!glReady_) return;
    const double scale = devicePixelRatioF();
    // Points become device pixels, rounded outward; a clip of (10,10,5,5) at scale 1.5 gives
    // (15,15,7.5,7.5), which becomes (15,15,8,8). An invalid clip gives a null rect.
    const QRect pixels = clip.isValid() ? QRectF(QRectF(clip).topLeft() * scale, QRectF(clip).size() * scale).toAlignedRect()
                                        : QRect();
    // The native-painting bracket lets the renderer issue raw GL calls between QPainter
    // operations.
    painter.beginNativePainting();
    renderer_.draw(items, QSize(static_cast<int>(width() * scale), static_cast<int>(height() * scale)), lastOfFrame,
                   pixels);
    painter.endNativePainting();
}

WaveformSurface::WaveformSurface(QWidget* parent)
    : WaveformGlWidget(parent) {}

void WaveformSurface::setClips(std::vector<Clip> clips) {
    // QPointer may already be null for a deleted view, hence the check.
    for (const auto& old : clips_)
        if (old.view) disconnect(old.view, nullptr, this, nullptr);
    clips_ = std::move(clips);
    for (const auto& clip : clips_) {
        if (!clip.view) continue;
        // Each view change schedules a repaint; update() merges several into one frame.
        connect(clip.view, &AsyncWaveformView::changed, this, qOverload<>(&QWidget::update));
        clip.view->appear();
    }
    update();
}

void WaveformSurface::paintBackground(QPainter& painter) {
    // A clear, not a filled rectangle: a software rasterizer clears a frame several times faster.
    const QColor base = palette().base().color().toRgb();
    painter.beginNativePainting();
    QOpenGLFunctions& gl = *context()->functions();
    // glClear is limited by the scissor box while the test is on, so it is turned off to clear the
    // whole framebuffer.
    gl.glDisable(GL_SCISSOR_TEST);
    gl.glClearColor(static_cast<float>(base.redF()), static_cast<float>(base.greenF()),
                    static_cast<float>(base.blueF()), static_cast<float>(base.alphaF()));
    gl.glClear(GL_COLOR_BUFFER_BIT);
    painter.endNativePainting();
}

void WaveformSurface::paintOverlay(QPainter&) {}

void WaveformSurface::paintGL() {
    // This paints on the widget itself; the base paintGL's paint function is empty for a surface.
    QPainter painter(this);
    paintBackground(painter);
    const double scale = devicePixelRatioF();
    std::vector<WaveformRenderer::Item> items;
    painter.setPen(Qt::NoPen);
    for (const auto& clip : clips_) {
        // Clips whose view was deleted or that lie outside the widget are skipped.
        if (!clip.view || !clip.rect.intersects(rect())) continue;
        const AsyncWaveformView& view = *clip.view;
        if (view.content() == AsyncWaveformView::Content::placeholder) {
            // One path for all of a clip's bars: each fill is a draw of its own.
            QPainterPath path;
            for (const QRectF& bar : placeholderBars(clip.rect.size()))
                path.addRoundedRect(bar.translated(clip.rect.topLeft()), 1, 1);
            // The extra 0.3 factor gives 0.15 while loading and 0.09 without audio; opacity is
            // then reset for later painting.
            painter.setOpacity(view.opacity() * 0.3);
            painter.fillPath(path, Qt::white);
            painter.setOpacity(1.0);
            continue;
        }
        // The origin is rounded to the nearest device pixel; the size comes from
        // targetDrawableSize.
        const QRect pixels(QPoint(static_cast<int>(std::lround(clip.rect.x() * scale)),
                                  static_cast<int>(std::lround(clip.rect.y() * scale))),
                           targetDrawableSize(clip.rect.size(), scale));
        // A waveform content implies that waveformData() holds a value, so it can be dereferenced
        // here.
        items.push_back({pixels, &*view.waveformData(), view.color(), view.opacity(), view.horizontalZoom(),
                         static_cast<float>(scale), clip.background});
    }
    // All loaded clips go to the renderer in one call, after the placeholders; the overlay is
    // painted over them.
    drawWaveforms(painter, items);
    paintOverlay(painter);
}

} // namespace qv
