#pragma once

// The song screen's timeline: the zoom row and ruler above the track headers and lanes, sharing one
// CanvasState. Built for one open song; it follows the song's observable state by itself.
//
//   TimelineSection section(project, {.onSave = save, .isReadOnly = readOnly,
//                                     .inputSettings = &store, .hooks = {...}});
//   section.setReadOnly(true); // the screen's rule changed

#include <QWidget>

#include <map>
#include <memory>
#include <vector>

#include "CanvasState.h"
#include "TimelineContext.h"

namespace qv {

class AudioCanvasHeaderView;
class TimelineCanvas;
class TrackHeaderView;
class TrackInputSettingsStore;
class WaveformCache;

class TimelineSection : public QWidget {
    Q_OBJECT
public:
    struct Options {
        std::function<void(SongProject&)> onSave; // the screen's save callback, after each commit
        bool isReadOnly = false;
        TrackInputSettingsStore* inputSettings = nullptr; // none: a store private to this section
        AudioInputService* inputs = nullptr;              // none: AudioInputService::shared()
        WaveformCache* waveforms = nullptr;               // clip peaks; none: WaveformCache::shared()
        TimelineHooks hooks;
    };

    TimelineSection(SongProject& project, Options options, QWidget* parent = nullptr);
    // The same, keeping a shared song alive for as long as the section shows it.
    TimelineSection(std::shared_ptr<SongProject> project, Options options, QWidget* parent = nullptr);
    ~TimelineSection() override;

    void setReadOnly(bool readOnly);
    bool isReadOnly() const { return context_.isReadOnly; }
    CanvasState& canvasState() { return canvasState_; }
    AudioCanvasHeaderView* header() const { return header_; }
    TimelineCanvas* canvas() const { return canvas_; }
    QWidget* headerColumn() const { return headerColumn_; }
    std::vector<TrackHeaderView*> trackHeaders() const; // display order

private:
    void refreshState();
    void refreshTransport();
    void layoutHeaders();
    double currentDuration() const;

    std::shared_ptr<SongProject> keepAlive_;
    SongProject& project_;
    TimelineContext context_;
    std::unique_ptr<TrackInputSettingsStore> ownStore_;
    CanvasState canvasState_;
    AudioCanvasHeaderView* header_;
    TimelineCanvas* canvas_;
    QWidget* headerColumn_;
    QWidget* headerInner_;
    std::vector<TrackHeaderView*> headers_;
    double recordingStart_ = 0.0;
};

} // namespace qv
