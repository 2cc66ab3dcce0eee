#pragma once

#include "visual/WaveformCache.h"
#include "visual/WaveformRenderer.h"

#include <QColor>
#include <QObject>
#include <QOpenGLWidget>
#include <QPointer>

#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

namespace qv {

// The waveform of one audio clip: asks the cache for the clip's display peaks whenever its load key
// changes and keeps them while that key is current. Draws nothing itself: a WaveformSurface draws
// every clip it is given in one pass. (The timeline canvas keeps its clips' peaks in ClipWaveforms
// and draws them on its own WaveformGlWidget.)
class AsyncWaveformView : public QObject {
    Q_OBJECT
public:
    using Fragments = std::vector<ProjectState::Fragment>;

    AsyncWaveformView(Uuid clipID, Fragments fragments, std::filesystem::path audioFolder, QColor color,
                      bool isMuted, double horizontalZoom, WaveformCache& cache = WaveformCache::shared(),
                      QObject* parent = nullptr);

    // Starts the first load (the clip view appearing).
    void appear();
    // New inputs from the timeline; a changed load key loads again, keeping the shown peaks meanwhile.
    void setFragments(Fragments fragments);
    void setColor(QColor color);
    void setMuted(bool muted);
    void setHorizontalZoom(double zoom);

    const Uuid& clipID() const { return clipID_; }
    const QColor& color() const { return color_; }
    bool isMuted() const { return isMuted_; }
    double horizontalZoom() const { return horizontalZoom_; }
    const std::optional<WaveformData>& waveformData() const { return waveformData_; }
    bool isLoading() const { return isLoading_; }
    const std::string& loadKey() const { return loadKey_; }

    // What the clip shows: its waveform at 1.0 (0.5 muted), or the placeholder bars at 0.5 while
    // loading and 0.3 without audio.
    enum class Content { waveform, placeholder };
    Content content() const;
    double opacity() const;

signals:
    void changed();

private:
    void load();

    Uuid clipID_;
    Fragments fragments_;
    std::filesystem::path audioFolder_;
    QColor color_;
    bool isMuted_ = false;
    double horizontalZoom_ = 1.0;
    WaveformCache* cache_;
    std::optional<WaveformData> waveformData_;
    bool isLoading_ = true;
    std::string loadKey_;
    bool appeared_ = false;
};

// The placeholder's faint bars in a clip of `size` points: one every 3 points, 2 wide, heights
// from one table of 200 random fractions (0.1 ... 0.4) per process, at least 4 points, centred.
std::vector<QRectF> placeholderBars(QSizeF size);

// A GL widget (OpenGL 3.3 core) painted with QPainter, which draws waveforms with one renderer
// wherever its painting calls drawWaveforms: what lies under the waveforms is painted first, what
// lies over them after. Make one only where openGLWidgetsAvailable says so.
class WaveformGlWidget : public QOpenGLWidget {
    Q_OBJECT
public:
    using Paint = std::function<void(QPainter&)>;
    // `paint` paints the whole widget at each frame (none: the subclass's paintGL does).
    explicit WaveformGlWidget(QWidget* parent = nullptr, Paint paint = {});
    ~WaveformGlWidget() override;

    // Draws the items (framebuffer pixels) at this point of the painting, inside `clip` (points) when
    // given. More than one call per frame is allowed where something is painted between waveforms;
    // the last one says so.
    void drawWaveforms(QPainter& painter, const std::vector<WaveformRenderer::Item>& items, bool lastOfFrame = true,
                       const QRect& clip = {});
    // True while the frame being painted starts from a new framebuffer (the first, after a resize
    // or with a new context): with partial updates, nothing of an earlier frame is there to keep.
    bool framebufferIsNew() const { return framebufferIsNew_; }
    // False when this context cannot draw waveforms (logged once per process): nothing is drawn.
    bool canDrawWaveforms() const { return glReady_; }
    const WaveformRenderer& renderer() const { return renderer_; }

protected:
    void initializeGL() override;
    void resizeGL(int width, int height) override;
    void paintGL() override;

private:
    void releaseGL();

    Paint paint_;
    bool framebufferIsNew_ = true;
    WaveformRenderer renderer_;
    bool glReady_ = false;
    QMetaObject::Connection contextGone_;
};

// One GL surface for a set of clip views: paints its background and the placeholders with QPainter
// and every visible clip's waveform with one renderer pass; subclasses paint their own content in
// paintBackground and paintOverlay.
class WaveformSurface : public WaveformGlWidget {
    Q_OBJECT
public:
    struct Clip {
        QRectF rect; // widget points
        QPointer<AsyncWaveformView> view;
        // The opaque colour paintBackground leaves under the waveform, if one: drawn without blending.
        QColor background = QColor();
    };

    explicit WaveformSurface(QWidget* parent = nullptr);

    void setClips(std::vector<Clip> clips);
    const std::vector<Clip>& clips() const { return clips_; }

protected:
    void paintGL() override;
    // Under the waveforms; clears to the palette's base colour by default.
    virtual void paintBackground(QPainter& painter);
    // Over the waveforms.
    virtual void paintOverlay(QPainter& painter);

private:
    std::vector<Clip> clips_;
};

} // namespace qv
