/*
 * Lays out the timeline screen: the header with zoom controls and ruler on top, then a column of
 * track headers beside the lane canvas. The section owns the CanvasState and the context that its
 * child views hold by reference. Song signals drive two refreshes: refreshState rebuilds the
 * canvas index and reconciles the track headers, and refreshTransport pushes duration, playhead
 * and latency to both canvas and ruler. The header column does not scroll by itself; its inner
 * widget is moved by the canvas's vertical offset, and wheel and pinch events over it are sent to
 * the lanes.
 */
#include "TimelineSection.h"

#include <QHBoxLayout>
#include <QScrollBar>
#include <QVBoxLayout>
#include <QCoreApplication>

#include <unordered_map>

#include "TimelineCanvas.h"
#include "TimelineGeometry.h"
#include "TimelineHeader.h"
#include "TrackHeaderView.h"
#include "project/SongProject.h"
#include "storage/TrackInputSettings.h"

namespace qv {

using namespace timeline;

namespace {

// The header column scrolls and zooms with the lanes: wheels and pinches over it go to the lanes.
class LaneForwarder : public QObject {
public:
    LaneForwarder(QWidget* lanes, QObject* parent) : QObject(parent), lanes_(lanes) {}
    bool eventFilter(QObject*, QEvent* event) override {
        // sendEvent delivers synchronously to the lanes' viewport. Returning true keeps the header
        // column from also handling the event.
        if (event->type() != QEvent::Wheel && event->type() != QEvent::NativeGesture) return false;
        QCoreApplication::sendEvent(lanes_, event);
        return true;
    }

private:
    QWidget* lanes_;
};

} // namespace

TimelineSection::TimelineSection(SongProject& project, Options options, QWidget* parent)
    : QWidget(parent), project_(project) {
    context_.project = &project;
    context_.onSave = std::move(options.onSave);
    context_.isReadOnly = options.isReadOnly;
    context_.inputs = options.inputs;
    context_.waveforms = options.waveforms;
    context_.hooks = std::move(options.hooks);
    // The context points either to the caller's store or to one the section owns for its own
    // lifetime.
    if (!options.inputSettings) ownStore_ = TrackInputSettingsStore::temporary();
    context_.inputSettings = options.inputSettings ? options.inputSettings : ownStore_.get();

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    header_ = new AudioCanvasHeaderView(&project, canvasState_, this);
    column->addWidget(header_);
    auto* line = new QFrame(this);
    line->setFrameShape(QFrame::HLine);
    column->addWidget(line);

    auto* content = new QHBoxLayout;
    content->setSpacing(0);
    headerColumn_ = new QWidget(this);
    headerColumn_->setFixedWidth(static_cast<int>(kHeaderWidth));
    headerColumn_->setAutoFillBackground(true);
    // headerInner_ is a child of the fixed-width column and can be taller than it. Moving it up by
    // the lane scroll makes the headers appear to scroll.
    headerInner_ = new QWidget(headerColumn_);
    headerInner_->setFixedWidth(static_cast<int>(kHeaderWidth));
    content->addWidget(headerColumn_);
    canvas_ = new TimelineCanvas(canvasState_, &context_, this);
    content->addWidget(canvas_, 1);
    column->addLayout(content, 1);
    // The filter is parented to the column, so it is deleted along with it.
    headerColumn_->installEventFilter(new LaneForwarder(canvas_->viewport(), headerColumn_));

    // For example, an offset of 90 places the inner widget at y=-90.
    connect(canvas_, &TimelineCanvas::verticalOffsetChanged, this, [this](int offset) { headerInner_->move(0, -offset); });
    connect(&canvasState_, &CanvasState::verticalZoomChanged, this, &TimelineSection::layoutHeaders);
    connect(&project, &SongProject::currentStateChanged, this, &TimelineSection::refreshState);
    connect(&project, &SongProject::armedTracksChanged, this, &TimelineSection::refreshState);
    connect(&project, &SongProject::unavailablePluginIDsChanged, this, &TimelineSection::refreshState);
    connect(&project, &SongProject::contentDurationChanged, this, &TimelineSection::refreshTransport);
    connect(&project, &SongProject::playbackPositionChanged, this, &TimelineSection::refreshTransport);
    connect(&project, &SongProject::isRecordingChanged, this, [this] {
        // The recording starts where the playhead stands when it begins.
        if (project_.isRecording()) recordingStart_ = project_.playbackPosition();
        refreshState();
    });
    refreshState();
}

TimelineSection::TimelineSection(std::shared_ptr<SongProject> project, Options options, QWidget* parent)
    : TimelineSection(*project, std::move(options), parent) {
    // The shared_ptr parameter keeps the song alive while the delegated constructor runs. It is
    // kept here for the section's lifetime.
    keepAlive_ = std::move(project);
}

TimelineSection::~TimelineSection() {
    // The views go while the song and the context they hold references to are still alive.
    disconnect(&project_, nullptr, this, nullptr);
    // Deleting the direct children here, rather than in QWidget's destructor, removes them before
    // members such as context_ and ownStore_ are destroyed.
    qDeleteAll(findChildren<QWidget*>(Qt::FindDirectChildrenOnly));
}

std::vector<TrackHeaderView*> TimelineSection::trackHeaders() const { return headers_; }

double TimelineSection::currentDuration() const {
    return canvasDuration(project_.contentDuration(), project_.isRecording(), project_.playbackPosition(),
                          project_.tempo());
}

void TimelineSection::setReadOnly(bool readOnly) {
    // Toggling read-only rebuilds the headers and canvas through refreshState.
    if (context_.isReadOnly == readOnly) return;
    context_.isReadOnly = readOnly;
    refreshState();
}

void TimelineSection::refreshTransport() {
    const double duration = currentDuration();
    const double latency = project_.outputPresentationLatency();
    // The canvas and ruler always receive the same duration, position and latency.
    canvas_->setDuration(duration);
    header_->ruler()->setDuration(duration);
    canvas_->setPlayback(project_.playbackPosition(), latency);
    header_->ruler()->setPlayback(project_.playbackPosition(), latency);
}

void TimelineSection::refreshState() {
    auto index = std::make_shared<CanvasIndex>(CanvasIndex::build(project_.currentState()));
    // Headers keep their local state (sliders, name editing) while their track stays displayed.
    std::unordered_map<Uuid, TrackHeaderView*> byID;
    for (auto* header : headers_)
        byID.emplace(header->trackID(), header);
    std::vector<TrackHeaderView*> next;
    for (const auto& lane : index->lanes) {
        const bool armed = project_.isTrackArmed(lane.track.id);
        const auto it = byID.find(lane.track.id);
        // A header is reused only when both its track id and its MIDI kind match. A track that
        // changed kind gets a fresh header.
        if (it != byID.end() && it->second->property("midi").toBool() == lane.track.isMIDI()) {
            it->second->update(lane, armed);
            next.push_back(it->second);
            // Erasing matched headers leaves byID holding only headers whose tracks are no longer
            // displayed.
            byID.erase(it);
        } else {
            auto* header = new TrackHeaderView(context_, lane, armed, headerInner_);
            header->setProperty("midi", lane.track.isMIDI());
            // The parent is already visible, so a newly created child must be shown explicitly.
            header->show();
            next.push_back(header);
        }
    }
    // A header may be the one whose button started this refresh: it goes once its slot has returned.
    for (auto& [id, header] : byID) {
        header->hide();
        header->deleteLater();
    }
    headers_ = std::move(next);
    canvas_->setIndex(std::move(index));
    canvas_->setRecording(project_.isRecording(), recordingStart_, project_.armedTracks());
    layoutHeaders();
    refreshTransport();
}

void TimelineSection::layoutHeaders() {
    const double th = trackHeight(canvasState_.verticalZoom());
    const double pitch = rowPitch(th);
    // The height is pitch × count + 1. For example, a pitch of 130 with three headers gives 391.
    headerInner_->setFixedHeight(static_cast<int>(pitch * static_cast<double>(headers_.size())) + 1);
    for (std::size_t i = 0; i < headers_.size(); ++i)
        headers_[i]->setGeometry(0, static_cast<int>(static_cast<double>(i) * pitch), static_cast<int>(kHeaderWidth),
                                 static_cast<int>(th));
    // Re-syncs with the scroll bar, whose value may have changed along with the content height.
    headerInner_->move(0, -canvas_->verticalScrollBar()->value());
}

} // namespace qv
