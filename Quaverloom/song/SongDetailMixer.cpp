/*
 * Builds the song detail screen's Qt widgets from the project's current state: the transport row,
 * the track area or timeline, the timeline pane and the mixer, and later pushes new values into
 * them without a rebuild. The clock, MIDI source picker and timeline are made once and moved into
 * each freshly built container, so their state carries across rebuilds. The mixer files every
 * strip's fader, mute and solo buttons and level meter in maps keyed by track id;
 * setValuesInPlace, refreshMeters and refreshClocks walk those maps and pointers to update the
 * screen. User edits go to the project through fader callbacks and button clicks, each followed by
 * the onSave_ callback when one is set.
 */
#include "SongDetailView.h"

#include <algorithm>

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>
#include <QVBoxLayout>

#include "SongControls.h"
#include "SongSheets.h"
#include "history/BottomToolbar.h"
#include "history/CommitsModalView.h"
#include "history/DAGViewer.h"
#include "history/merge/BranchCompareViews.h"
#include "history/merge/ConflictResolutionView.h"
#include "midi/MIDIInputService.h"
#include "midi/editor/MIDISourcePicker.h"
#include "project/SongProject.h"
#include "timeline/ClockView.h"
#include "timeline/TimelineCanvas.h"
#include "timeline/TimelineGeometry.h"
#include "timeline/TimelineHeader.h"
#include "timeline/TimelineSection.h"
#include "ui/Symbols.h"
#include "ui/UserText.h"
#include "SongDetailParts.h"

namespace qv {

using namespace songparts;

namespace {

// A strip's mute or solo toggle as its state shows it. An edit sets it again on every strip: the
// style sheet is set only when it changes, as each setting restyles the button.
void showToggle(QToolButton* button, bool on, const QColor& onColour, const QColor& onText, const QString& tipOn,
                const QString& tipOff) {
    // The tooltip names the action a click takes, so a muted strip reads "Unmute".
    button->setToolTip(on ? tipOn : tipOff);
    const QString style =
        on ? QStringLiteral("QToolButton { background: %1; color: %2; border-radius: 4px; font-weight: bold; }")
                 .arg(onColour.name(), onText.name())
           : QStringLiteral("QToolButton { background: rgba(128,128,128,0.2); border-radius: 4px; font-weight: bold; }");
    if (button->styleSheet() != style) button->setStyleSheet(style);
}

void showMute(QToolButton* button, bool on) {
    // Mute shows orange with white text when on; solo below shows yellow with black text.
    showToggle(button, on, orange, Qt::white, QStringLiteral("Unmute"), QStringLiteral("Mute"));
}

void showSolo(QToolButton* button, bool on) {
    showToggle(button, on, QColor(255, 204, 0), Qt::black, QStringLiteral("Unsolo"), QStringLiteral("Solo"));
}

} // namespace

// Builds the full transport when compact is false, or the compact one used above the timeline
// pane; compact changes the margins, which clock slot is used, and swaps the arm hint and errors
// for a branch badge.
QWidget* SongDetailView::buildTransport(QWidget* parent, bool compact) {
    auto& vm = *viewModel_;
    const auto in = vm.transportInputs();
    // Which buttons show and which are enabled come from the view model's transport inputs, by
    // separate rules for each layout.
    const auto buttons = compact ? compactTransportButtons(in) : transportButtons(in);
    auto* box = new QWidget(parent);
    box->setObjectName(compact ? QStringLiteral("compactTransport") : QStringLiteral("transport"));
    auto* v = new QVBoxLayout(box);
    // Compact gets 12 px side and 8 px vertical margins; the full row gets none at the sides and 4
    // px above and below.
    v->setContentsMargins(compact ? 12 : 0, compact ? 8 : 4, compact ? 12 : 0, compact ? 8 : 4);
    auto* row = new QHBoxLayout();
    row->setSpacing(12);
    auto* stop = new TransportButton(TransportButton::Kind::stop, compact, box);
    stop->setObjectName(QStringLiteral("stopButton"));
    stop->setState(buttons.stopEnabled, false, false, !compact);
    connect(stop, &TransportButton::clicked, this, [this] { project_->stopPlayback(); });
    row->addWidget(stop);
    auto* play = new TransportButton(TransportButton::Kind::playPause, compact, box);
    play->setObjectName(QStringLiteral("playButton"));
    play->setState(buttons.playEnabled, in.isPlaying, false, !compact);
    connect(play, &TransportButton::clicked, this, &SongDetailView::playOrPause);
    row->addWidget(play);
    if (buttons.recordShown) {
        auto* record = new TransportButton(TransportButton::Kind::record, compact, box);
        record->setObjectName(QStringLiteral("recordButton"));
        // The second flag is on while counting in as well as recording; the third is on only while
        // actually recording.
        record->setState(buttons.recordEnabled, in.isRecording || in.isCountingIn, in.isRecording, !compact);
        connect(record, &TransportButton::clicked, this, [this] { viewModel_->handleRecordTap(); });
        row->addWidget(record);
    }
    // The clock: position, bar and beat, the count-in and the one place the tempo is changed. It
    // outlives rebuilds like the timeline does, so a tempo being typed survives a state change.
    auto& clock = clocks_[compact ? 1 : 0];
    if (!clock) {
        clock = new ClockView(box);
        clock->setObjectName(compact ? QStringLiteral("compactClock") : QStringLiteral("clock"));
        clock->onTempoChange = [this](double tempo) { viewModel_->changeTempo(tempo); };
    }
    // Reparenting hides a widget in Qt, which is why it is shown again below.
    clock->setParent(box);
    clock->setTempo(project_->tempo());
    clock->setPlaybackPosition(project_->playbackPosition());
    clock->setTransport(in.isPlaying, in.isRecording, in.isCountingIn, vm.countInBeat());
    // A restricted song shows the tempo but does not let it be edited.
    clock->setEditable(!vm.isEditingRestricted());
    clock->show();
    row->addWidget(clock);
    // The picker is made once and, like the clock, moved into each new transport box.
    if (!in.isEditingRestricted) {
        // The MIDI input that recording listens to, chosen where the user records.
        if (!midiPicker_) {
            midiPicker_ = new MIDISourcePickerButton(MIDIInputService::shared(), box);
            midiPicker_->setObjectName(QStringLiteral("midiSourcePicker"));
        }
        midiPicker_->setParent(box);
        midiPicker_->show();
        row->addSpacing(12);
        row->addWidget(midiPicker_);
    }
    row->addStretch(1);
    // Made on call so only the branch that shows the error creates a label; it yields nullptr when
    // editing is restricted or the recording service reports no error.
    const auto recordingError = [&] {
        const auto error = in.isEditingRestricted ? std::nullopt : viewModel_->recording().recordingError();
        return error ? coloured(plain(QStringLiteral("Recording error: ") + QString::fromStdString(*error), box,
                                      "recordingError"),
                                red)
                     : nullptr;
    };
    if (compact) {
        // The compact row shows the current branch name in place of the arm hint and the inline
        // error.
        auto* badge = secondary(plain(QString::fromStdString(project_->currentBranchName()), box, "branchBadge"));
        badge->setStyleSheet(QStringLiteral("QLabel { background: rgba(128,128,128,0.1); border-radius: 4px; "
                                            "padding: 4px 8px; }"));
        row->addWidget(badge);
    } else if (!in.isEditingRestricted) {
        if (buttons.showArmHint)
            row->addWidget(secondary(plain(QStringLiteral("Arm a track to enable recording"), box, "armHint")));
        if (auto* error = recordingError()) row->addWidget(error, 1);
    }
    v->addLayout(row);
    // The compact row has no room left for it: the line goes below.
    if (compact)
        if (auto* error = recordingError()) {
            error->setAlignment(Qt::AlignCenter);
            error->setWordWrap(true);
            v->addWidget(error);
        }
    // silentOutputCheck may be empty; the notice shows only when it is set and reports true.
    if (const auto& silent = silentOutputCheck(); silent && silent()) {
        auto* notice = secondary(plain(QStringLiteral("No audio output device: playback is silent"), box,
                                       "silentOutputNotice"));
        notice->setAlignment(Qt::AlignCenter);
        v->addWidget(notice);
    }
    // Playback errors appear only in the full transport; the compact one never shows them.
    if (!compact && project_->playbackError()) {
        auto* error = coloured(plain(QStringLiteral("Playback error: ") + QString::fromStdString(*project_->playbackError()),
                                     box, "playbackError"),
                               red);
        error->setAlignment(Qt::AlignCenter);
        v->addWidget(error);
    }
    return box;
}

// Returns a placeholder label when there are no tracks, the timeline when a timeline factory is
// set, and otherwise a plain list of track rows.
QWidget* SongDetailView::buildTrackArea(QWidget* parent, bool readOnly, bool inColumn) {
    const auto tracks = mixerOrder(project_->currentState());
    if (tracks.empty()) {
        // A later first track starts a fresh timeline at zoom 1 and scroll 0.
        if (timeline_) {
            timeline_->hide();
            // Hidden first so it vanishes at once, then deleted once control returns to the event
            // loop.
            timeline_->deleteLater();
            timeline_ = nullptr;
        }
        auto* empty = secondary(plain(QStringLiteral("No tracks yet. Add a track to start recording."), parent,
                                      "noTracksText"));
        empty->setAlignment(Qt::AlignCenter);
        empty->setContentsMargins(0, 40, 0, 40);
        return empty;
    }
    auto* slot = new QWidget(parent);
    slot->setObjectName(QStringLiteral("timelineSlot"));
    auto* v = new QVBoxLayout(slot);
    v->setContentsMargins(0, 0, 0, 0);
    // timelineFactory is callable and empty by default in effect: when it is empty the plain rows
    // below are built instead.
    if (timelineFactory()) {
        v->addWidget(placeTimeline(slot, readOnly, inColumn), 1);
        return slot;
    }
    // Without a timeline canvas: one row per track with its kind and name.
    for (const auto& t : tracks) {
        auto* row = new QFrame(slot);
        row->setObjectName(QStringLiteral("trackRow"));
        row->setStyleSheet(QStringLiteral("QFrame#trackRow { background: rgba(128,128,128,0.08); border-radius: 6px; }"));
        auto* h = new QHBoxLayout(row);
        auto* icon = new QLabel(row);
        icon->setPixmap(symbolPixmap(t.isMIDI() ? Symbol::pianokeys : Symbol::waveform, 18, QColor(120, 120, 120)));
        h->addWidget(icon);
        h->addWidget(new ElidedLabel(QString::fromStdString(t.name), row), 1);
        // The "armed" tag appears only on tracks the project reports as armed for recording.
        if (project_->isTrackArmed(t.id)) h->addWidget(coloured(plain(QStringLiteral("armed"), row), red));
        // The stored volume is a gain; it is turned into decibels for the readout text.
        h->addWidget(secondary(plain(QString::fromStdString(faderReadout(gainToDB(t.volume))), row)));
        v->addWidget(row);
    }
    v->addStretch(1);
    return slot;
}

// Reuses the existing timeline when it can, moving it into the new slot; a TimelineSection is told
// the new read-only rule, any other kind is made again when that rule changed.
QWidget* SongDetailView::placeTimeline(QWidget* slot, bool readOnly, bool inColumn) {
    auto* section = qobject_cast<TimelineSection*>(timeline_.data());
    // Another kind of timeline cannot be told the read-only rule changed: it is made again.
    if (timeline_ && !section && timelineReadOnly_ != readOnly) {
        timeline_->hide();
        timeline_->deleteLater();
        timeline_ = nullptr;
    }
    if (timeline_) {
        // Moving it out of the old area before that area goes keeps the widget and its state.
        timeline_->setParent(slot);
        if (section) section->setReadOnly(readOnly);
    } else {
        // The factory gets the project, the read-only rule and the save callback, and builds the
        // timeline under the new slot.
        timeline_ = timelineFactory()(project_, readOnly, onSave_, slot);
        // A failed import on the canvas is passed to the view model as its import error, to be
        // shown elsewhere.
        if (auto* canvas = timeline_->findChild<TimelineCanvas*>())
            connect(canvas, &TimelineCanvas::importFailed, this,
                    [this](const QString& reason) { viewModel_->setImportError(reason.toStdString()); });
        section = qobject_cast<TimelineSection*>(timeline_.data());
        // A vertical zoom change alters the lane height, so the timeline is fitted again.
        if (section)
            connect(&section->canvasState(), &CanvasState::verticalZoomChanged, this, &SongDetailView::fitTimeline);
    }
    // Remembered so the next placement can tell whether the read-only rule changed and fitTimeline
    // knows which layout it is in.
    timelineReadOnly_ = readOnly;
    timelineInColumn_ = inColumn;
    fitTimeline();
    timeline_->show();
    return timeline_;
}

// Sizes the timeline: free in the timeline pane or for non-section timelines, and in the song
// column a fixed height of the chrome (header, 2 px, frame on both sides, scroll bar) plus every
// lane plus 1. For example, 3 tracks at a 60 px row pitch give 180 px of lanes; with a 24 px
// header, 1 px frame and 12 px scroll bar the chrome is 40, so the height is 221. A 200 px
// viewport gives room 168, so the height becomes 168 provided that is above chrome plus one zoom-1
// track.
void SongDetailView::fitTimeline() {
    if (!timeline_) return;
    auto* section = qobject_cast<TimelineSection*>(timeline_.data());
    if (!timelineInColumn_ || !section) {
        // The mixer's timeline pane: the timeline fills it and scrolls its tracks itself.
        timeline_->setMinimumHeight(0);
        timeline_->setMaximumHeight(QWIDGETSIZE_MAX);
        return;
    }
    // In the song column every track shows at full height; the column scrolls, not the timeline.
    auto* canvas = section->canvas();
    const double lanes = timeline::rowPitch(timeline::trackHeight(section->canvasState().verticalZoom())) *
                         static_cast<double>(section->trackHeaders().size());
    const int chrome = section->header()->sizeHint().height() + 2 + 2 * canvas->frameWidth() +
                       canvas->horizontalScrollBar()->sizeHint().height();
    int height = chrome + static_cast<int>(std::ceil(lanes)) + 1;
    // Never taller than the column's view: the ruler and time scroll bar stay in sight with many
    // tracks, whose lanes then scroll inside the timeline.
    QWidget* up = timeline_->parentWidget();
    // Walks up the ancestors to the song column's scroll area; with none found the full height
    // stands uncapped.
    while (up && up->objectName() != QStringLiteral("songColumnScroll"))
        up = up->parentWidget();
    if (auto* scroll = qobject_cast<QScrollArea*>(up)) {
        // The view then receives the viewport's events, which its event filter can use when the
        // viewport resizes.
        scroll->viewport()->installEventFilter(this);
        const int room = scroll->viewport()->height() - 32; // the column's margins
        // The floor keeps at least the chrome and one zoom-1 track in sight even when the viewport
        // is tiny.
        height = std::min(height, std::max(room, chrome + static_cast<int>(timeline::trackHeight(1.0))));
    }
    timeline_->setFixedHeight(height);
}

// Stacks the compact transport over the track area; only when there is no timeline factory is the
// track area wrapped in a scroll area.
QWidget* SongDetailView::buildTimelinePane(QWidget* parent, bool readOnly) {
    auto* pane = new QWidget(parent);
    pane->setObjectName(QStringLiteral("timelinePane"));
    auto* v = new QVBoxLayout(pane);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(0);
    v->addWidget(buildTransport(pane, true));
    if (timelineFactory()) {
        // The timeline scrolls its own tracks; it takes all of the pane below the transport.
        v->addWidget(buildTrackArea(pane, readOnly, false), 1);
        return pane;
    }
    auto* scroll = new QScrollArea(pane);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidget(buildTrackArea(scroll, readOnly, false));
    v->addWidget(scroll, 1);
    return pane;
}

// Lays out the Master strip on the left, a vertical line, then a horizontally scrolling row of one
// channel strip per track in mixer order, and records the widgets for later in-place updates.
QWidget* SongDetailView::buildMixer(QWidget* parent, bool readOnly) {
    auto* pane = new QWidget(parent);
    pane->setObjectName(QStringLiteral("mixerPane"));
    auto* v = new QVBoxLayout(pane);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(0);
    auto* header = plain(QStringLiteral("Mixer"), pane);
    header->setFont(scaled(header->font(), 1.0, true));
    header->setContentsMargins(12, 6, 12, 6);
    v->addWidget(header);
    auto* row = new QHBoxLayout();
    row->setSpacing(0);
    // Each strip is an 80 px wide frame styled through its own object name, with a grey background
    // of the given alpha, returned with its vertical layout.
    auto strip = [&](QWidget* owner, const char* name, double alpha) {
        auto* s = new QFrame(owner);
        s->setObjectName(QString::fromLatin1(name));
        s->setFixedWidth(80);
        s->setStyleSheet(QStringLiteral("QFrame#%1 { background: rgba(128,128,128,%2); border-radius: 6px; }")
                             .arg(QString::fromLatin1(name))
                             .arg(alpha));
        auto* layout = new QVBoxLayout(s);
        layout->setContentsMargins(6, 8, 6, 8);
        layout->setSpacing(8);
        layout->setAlignment(Qt::AlignHCenter);
        return std::pair{s, layout};
    };
    auto iconLabel = [](Symbol symbol, QWidget* owner) {
        auto* icon = new QLabel(owner);
        icon->setPixmap(symbolPixmap(symbol, 18, QColor(120, 120, 120)));
        icon->setAlignment(Qt::AlignCenter);
        return icon;
    };
    // Master: read-only songs freeze it, and a change is followed by the save, so it survives a quit.
    {
        // The master strip gets a slightly stronger background (0.15) than the channel strips
        // (0.1).
        auto [s, layout] = strip(pane, "masterStrip", 0.15);
        layout->addWidget(iconLabel(Symbol::speakerWave, s));
        auto* title = plain(QStringLiteral("Master"), s);
        title->setAlignment(Qt::AlignCenter);
        title->setFixedHeight(32);
        layout->addWidget(title);
        // The button's text is built from the master plugin chain as it stands at build time.
        const auto chain = project_->currentState().masterPlugins();
        auto* fx = new QToolButton(s);
        fx->setObjectName(QStringLiteral("masterEffectsButton"));
        fx->setText(QString::fromStdString(effectsLabel(chain)));
        fx->setToolTip(QStringLiteral("Master effects"));
        fx->setAutoRaise(true);
        // Opens on a read-only song too, to be looked at: the chain then offers no edit.
        connect(fx, &QToolButton::clicked, fx, [this, fx, readOnly] {
            // masterChainOpener may be empty, in which case the click does nothing.
            if (const auto& open = masterChainOpener()) open(project_, readOnly, onSave_, fx);
        });
        layout->addWidget(fx);
        auto* faders = new QHBoxLayout();
        faders->setSpacing(4);
        auto* fader = new VolumeFader(s);
        fader->setObjectName(QStringLiteral("masterFader"));
        // A click takes the keyboard from the song list, so arrow keys no longer change the song.
        fader->setFocusPolicy(Qt::ClickFocus);
        fader->setFixedSize(30, 120);
        fader->setValue(project_->masterVolume());
        fader->setDisabledLook(readOnly);
        // Each write goes straight to the project; saving waits for the fader's commit. Unlike
        // track faders, the master has no preview hook.
        fader->onWrite = [this](double g) { project_->setMasterVolume(g); };
        fader->onCommit = [this] {
            if (onSave_) onSave_(project_);
        };
        faders->addWidget(fader);
        // Kept so setValuesInPlace and refreshMeters can reach the master fader and meter without
        // a rebuild.
        masterFader_ = fader;
        masterMeter_ = new LevelMeter(true, 120, s);
        masterMeter_->setObjectName(QStringLiteral("masterMeter"));
        faders->addWidget(masterMeter_);
        layout->addLayout(faders);
        layout->addSpacing(24);
        auto* wrap = new QVBoxLayout();
        wrap->setContentsMargins(8, 8, 8, 8);
        // The 8 px margins match the channel strip row's, so the master strip lines up with the
        // channel strips.
        wrap->addWidget(s, 0, Qt::AlignTop);
        row->addLayout(wrap);
    }
    auto* line = new QFrame(pane);
    line->setFrameShape(QFrame::VLine);
    row->addWidget(line);
    auto* scroll = new QScrollArea(pane);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    auto* strips = new QWidget(scroll);
    auto* stripsLayout = new QHBoxLayout(strips);
    stripsLayout->setContentsMargins(8, 8, 8, 8);
    stripsLayout->setSpacing(1);
    stripsLayout->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    for (const auto& t : mixerOrder(project_->currentState())) {
        auto [s, layout] = strip(strips, "channelStrip", 0.1);
        // The track id is stored on the frame as a string property, so a strip can be matched back
        // to its track.
        s->setProperty("trackID", QString::fromStdString(t.id.toString()));
        layout->addWidget(iconLabel(t.isMIDI() ? Symbol::pianokeys : Symbol::waveform, s));
        auto* name = new WrappingLabel(QString::fromStdString(t.name), s);
        name->setObjectName(QStringLiteral("stripName"));
        name->setFixedHeight(32);
        name->setAlignment(Qt::AlignCenter);
        layout->addWidget(name);
        auto* faders = new QHBoxLayout();
        faders->setSpacing(4);
        auto* fader = new VolumeFader(s);
        fader->setObjectName(QStringLiteral("trackFader"));
        fader->setFocusPolicy(Qt::ClickFocus);
        fader->setFixedSize(30, 120);
        fader->setValue(t.volume);
        fader->setDisabledLook(readOnly);
        // Each fader captures its track's id by value, so the hooks keep addressing that track
        // whatever the rebuild order.
        fader->onPreview = [this, id = t.id](double g) { project_->previewTrackVolume(id, g); };
        fader->onWrite = [this, id = t.id](double g) { project_->setTrackVolume(id, g); };
        fader->onCommit = [this] {
            if (onSave_) onSave_(project_);
        };
        faders->addWidget(fader);
        auto* meter = new LevelMeter(false, 120, s);
        meter->setObjectName(QStringLiteral("trackMeter"));
        // Assigning by id replaces any meter kept from an earlier build of the mixer.
        trackMeters_[t.id] = meter;
        faders->addWidget(meter);
        layout->addLayout(faders);
        auto toggle = [&](const QString& text, const char* name) {
            auto* b = new QToolButton(s);
            b->setObjectName(QString::fromLatin1(name));
            b->setText(text);
            b->setFixedSize(24, 24);
            // Mute and solo are disabled on read-only songs, while faders only get a disabled
            // look.
            b->setEnabled(!readOnly);
            layout->addWidget(b, 0, Qt::AlignHCenter);
            return b;
        };
        auto* mute = toggle(QStringLiteral("M"), "muteButton");
        showMute(mute, t.isMuted);
        // The click changes the project and saves; the button's look is updated afterward by
        // setValuesInPlace or a rebuild, not here.
        connect(mute, &QToolButton::clicked, this, [this, id = t.id] {
            project_->toggleTrackMute(id);
            if (onSave_) onSave_(project_);
        });
        auto* solo = toggle(QStringLiteral("S"), "soloButton");
        showSolo(solo, t.isSolo);
        connect(solo, &QToolButton::clicked, this, [this, id = t.id] {
            project_->toggleTrackSolo(id);
            if (onSave_) onSave_(project_);
        });
        // Fader, mute and solo are filed by track id for setValuesInPlace.
        strips_[t.id] = {fader, mute, solo};
        stripsLayout->addWidget(s);
    }
    scroll->setWidget(strips);
    row->addWidget(scroll, 1);
    v->addLayout(row, 1);
    return pane;
}

// Pushes the current volumes, mute and solo states and master volume into the existing widgets,
// clearing the pending-rebuild flag; a track with no filed strip is skipped and waits for a
// rebuild.
void SongDetailView::setValuesInPlace() {
    rebuildPending_ = false;
    for (const auto& t : mixerOrder(project_->currentState())) {
        const auto it = strips_.find(t.id);
        if (it == strips_.end()) continue;
        it->second.fader->setValue(t.volume);
        showMute(it->second.mute, t.isMuted);
        showSolo(it->second.solo, t.isSolo);
    }
    if (masterFader_) masterFader_->setValue(project_->masterVolume());
    syncSheets();
}

// A track with no level entry gets nullopt, so its meter shows no signal rather than a stale
// value.
void SongDetailView::refreshMeters() {
    const auto& levels = project_->trackAudioLevels();
    for (const auto& [id, meter] : trackMeters_) {
        const auto it = levels.find(id);
        meter->setTrackLevel(it == levels.end() ? std::nullopt : std::optional<TrackAudioLevel>(it->second));
    }
    if (masterMeter_) masterMeter_->setStereoLevel(project_->masterAudioLevel());
}

// Only the position is updated here; tempo and transport state change only when the transport is
// built.
void SongDetailView::refreshClocks() {
    for (const auto& clock : clocks_)
        if (clock) clock->setPlaybackPosition(project_->playbackPosition());
}

} // namespace qv
