#pragma once

#include <QAbstractScrollArea>
#include <QMenu>
#include <QRegion>

#include <filesystem>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "CanvasIndex.h"
#include "TimelineContext.h"
#include "TimelineGeometry.h"
#include "TimelineGestures.h"
#include "log/Logger.h"

class QMimeData;
class QOpenGLWidget;

namespace qv {

class CanvasState;
class ClipWaveforms;
class WaveformGlWidget;

// The lanes of the timeline: one custom-painted surface with virtual content as wide as the song,
// which paints the grid, the clips, the note previews, the recording placeholders and the playhead of
// the rectangle being repainted only. A position update repaints the old and new playhead strips.
// Where OpenGL 3.3 is at hand the surface is a GL widget on which QPainter paints everything but
// the audio clips' waveforms: one renderer pass draws those over the clip bodies.
class TimelineCanvas : public QAbstractScrollArea {
    Q_OBJECT
public:
    TimelineCanvas(CanvasState& state, const TimelineContext* context, QWidget* parent = nullptr);
    ~TimelineCanvas() override;

    void setIndex(std::shared_ptr<const timeline::CanvasIndex> index);
    const timeline::CanvasIndex& index() const { return *index_; }
    void setDuration(double seconds);
    double duration() const { return duration_; }
    // The played position and the output latency it is shown behind.
    void setPlayback(double position, double latency);
    void setRecording(bool isRecording, double startPosition, std::unordered_set<Uuid> armedTracks);

    double pixelsPerSecond() const;
    double trackHeight() const;
    // Paints the lanes' content under `dirty` (viewport coordinates).
    void paintContent(QPainter& painter, const QRect& dirty);
    // Tests: clips drawn each time rather than from their kept pictures, the truth those must equal.
    void setCachesClipImages(bool caches);
    // Tests: how many clips were laid from kept pictures, so a comparison knows it compared some.
    std::size_t clipsFromPictures() const { return clipsFromPictures_; }
    // Tests: how often a clip was drawn stroke by stroke (onto the lanes or into its kept picture),
    // so a test can tell what an update repainted.
    std::size_t drawingsOf(const Uuid& clipID) const {
        const auto it = drawings_.find(clipID);
        return it == drawings_.end() ? 0 : it->second;
    }
    int playheadX() const; // viewport coordinates
    // The GL surface over the viewport that paints the lanes; none on the raster path.
    QOpenGLWidget* glSurface() const;

    // What lies under a viewport point.
    enum class HitKind { none, lane, audioClip, midiClip, midiResizeHandle };
    struct Hit {
        HitKind kind = HitKind::none;
        int lane = -1;
        Uuid clipID;
    };
    Hit hitAt(QPointF viewportPos) const;
    // The context menu a right click there opens; none while read-only or over nothing.
    std::unique_ptr<QMenu> contextMenuAt(QPointF viewportPos);
    QRectF clipRect(const Uuid& clipID) const; // viewport coordinates; empty when not shown

    // The local audio files of a drag, or none when anything in it is not one.
    static std::optional<std::vector<std::filesystem::path>> droppableAudioFiles(const QMimeData& data);
    // Imports files dropped at a viewport point; false when the drop is refused.
    bool dropFiles(const std::vector<std::filesystem::path>& files, QPointF viewportPos);

signals:
    void verticalOffsetChanged(int offset);
    // A dropped file that could not even be read; the song reports its own refusals.
    void importFailed(const QString& reason);

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    bool viewportEvent(QEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dragLeaveEvent(QDragLeaveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    void relayout();
    // Lays the lanes out at the new horizontal zoom, keeping the time under `anchorX` (viewport
    // coordinates; the centre when none) where it was.
    void zoomHorizontally(std::optional<double> anchorX);
    void setHorizontalZoomAt(double zoom, QPointF globalPos);
    double rowTop(int lane) const; // viewport coordinates
    QRectF laneClipBox(int lane, double x, double width) const;
    // How a clip's waveform looks: its tint at `opacity` (0.5 muted) over the one colour of its body.
    struct WaveformLook {
        QColor tint;
        double opacity = 1.0;
        QColor body;
    };
    struct WaveformPass;
    struct ClipImages;
    QRectF audioClipBox(int lane, const ProjectState::Clip& clip, double dx) const;
    void paintGrid(QPainter& p, double left, double right, double top, double bottom) const;
    void paintLaneLines(QPainter& p, double top, double left, double right) const;
    // Kept pictures: the frame's look (a change drops them all) and the lanes' row.
    void startPictures(QPainter& p, const QRect& dirty);
    // The lane's clip `index` as a kept picture (made when missing or stale) and where it goes; none
    // when the clip is drawn directly instead. `reach`: the right edge of the clips drawn before it.
    const QImage* clipPicture(QPainter& p, int lane, std::size_t index, double reach, QRect& at);
    // The part of `image`, placed at `at`, under `part`.
    static void blit(QPainter& p, const QImage& image, const QRect& at, const QRect& part);
    void endPictures();
    void paintAudioClip(QPainter& p, int lane, const ProjectState::Clip& clip, double dx, double dy);
    void paintClipLabel(QPainter& p, const QRectF& box, double duration, bool isMuted, const QColor& ink,
                        const QRect& dirty);
    void paintWaveform(QPainter& p, const ProjectState::Clip& clip, const QRectF& area, const WaveformLook& look,
                       const QRect& dirty);
    void queueWaveform(const Uuid& clipID, const QRectF& area, std::uint32_t columns, const WaveformLook& look);
    // The queued waveforms in one renderer pass, then the labels and recordings that go over them.
    void flushWaveforms(QPainter& p, bool lastOfFrame);
    void paintGLFrame(QPainter& p);
    void repaintAll();
    QWidget* surface() const; // what paints the lanes
    void repaintPart(const QRect& rect);
    void paintMIDIClip(QPainter& p, int lane, const MIDIClip& clip, double dx, double resize, const QRect& dirty);
    void paintRecording(QPainter& p, int lane);
    void updatePlayheadStrip(int x);
    void save();
    const ProjectState::Clip* findClip(const Uuid& id, int* lane = nullptr) const;
    const MIDIClip* findMIDIClip(const Uuid& id, int* lane = nullptr) const;
    bool editable() const;
    void addMIDIClip(int lane, double startBeat);
    void openMIDIEditor(const Uuid& clipID);
    std::optional<int> dropLaneAt(QPointF pos, const QMimeData* data) const;

    CanvasState& state_;
    const TimelineContext* context_;
    std::shared_ptr<const timeline::CanvasIndex> index_;
    double duration_ = 256.0;
    double position_ = 0.0, latency_ = 0.0;
    bool isRecording_ = false;
    double recordingStart_ = 0.0;
    std::unordered_set<Uuid> armed_;
    int lastPlayheadX_ = 0;
    double laidPixelsPerSecond_ = 0; // of the last layout
    double exactScroll_ = -1;          // the offset the last zoom asked for, unrounded
    std::optional<double> zoomAnchorX_; // of the zoom being applied

    // Gestures in progress.
    QPointF pressPos_;
    Uuid pressedClip_;
    int pressedLane_ = -1;
    std::optional<timeline::AudioClipDrag> audioDrag_;
    std::optional<timeline::MIDIClipDrag> midiDrag_;
    timeline::PinchDamper pinch_;
    double pinchTotal_ = 1.0;
    std::optional<int> dropLane_;
    // Clip peaks, when the canvas shows a song (or is handed a cache); read while painting.
    std::unique_ptr<ClipWaveforms> waveforms_;
    std::filesystem::path audioFolder_;
    // The viewport when it is a GL widget, and what its frame being painted collects.
    WaveformGlWidget* glViewport_ = nullptr;
    WaveformPass* pass_ = nullptr;
    std::unique_ptr<ClipImages> clipImages_;
    std::vector<std::pair<const QImage*, QRect>> pictureScratch_;
    std::size_t clipsFromPictures_ = 0;
    std::unordered_map<Uuid, std::size_t> drawings_;
    bool glWhole_ = true;
    QRegion glPending_;
    Logger logger_{"Audio"};
};

} // namespace qv
