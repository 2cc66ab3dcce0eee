// What the lanes answer: hit tests, pointer gestures, menus, the wheel, and files dropped on them.
#include "TimelineCanvas.h"
#include "TimelineCanvasParts.h"

namespace qv {

using namespace timeline;
using namespace canvasparts;

namespace {

// The comparison is on the lowercased suffix, so "WAV" and "Wav" pass too. QFileInfo::suffix gives
// the text after the last dot without the dot. The list is a function-local static, so it is built
// once.
bool acceptedSuffix(const QString& suffix) {
    static const QStringList suffixes{"wav", "wave", "aif", "aiff", "aifc", "mp3", "m4a", "caf", "flac", "ogg"};
    return suffixes.contains(suffix.toLower());
}

} // namespace

// ---- hit tests and lookups ----

namespace {
// The clip with `id` in the lanes' lists named by `list`, and its lane.
template <class Clip>
const Clip* findInLanes(const CanvasIndex& index, std::vector<Clip> CanvasLane::*list, const Uuid& id, int* laneOut) {
    // Lanes are scanned in order and the first clip with the id wins. The member pointer lets one
    // loop serve both the audio and the MIDI lists. The result points into the held index, so it
    // stays valid only while that index is held. When nothing matches, laneOut is left untouched.
    for (std::size_t i = 0; i < index.lanes.size(); ++i)
        for (const auto& clip : index.lanes[i].*list)
            if (clip.id == id) {
                if (laneOut) *laneOut = static_cast<int>(i);
                return &clip;
            }
    return nullptr;
}
} // namespace

const ProjectState::Clip* TimelineCanvas::findClip(const Uuid& id, int* laneOut) const {
    return findInLanes(*index_, &CanvasLane::clips, id, laneOut);
}

const MIDIClip* TimelineCanvas::findMIDIClip(const Uuid& id, int* laneOut) const {
    return findInLanes(*index_, &CanvasLane::midiClips, id, laneOut);
}

// Audio clips are tried first, then MIDI clips, whose beats become seconds at the index's tempo. A
// start before zero is placed at x 0. Example: an audio clip at 2 s lasting 4 s at 100 px/s gives
// content x 200 and width 400, before laneClipBox subtracts the scroll.
QRectF TimelineCanvas::clipRect(const Uuid& clipID) const {
    const double pps = pixelsPerSecond();
    int lane = -1;
    if (const auto* clip = findClip(clipID, &lane))
        return laneClipBox(lane, std::max(0.0, clip->startTime * pps), clip->duration * pps);
    if (const auto* clip = findMIDIClip(clipID, &lane))
        return laneClipBox(lane, std::max(0.0, secondsOfBeats(clip->startBeat, index_->tempo) * pps),
                           secondsOfBeats(clip->durationBeats, index_->tempo) * pps);
    // The id is in neither list, so the result is an empty rectangle.
    return {};
}

TimelineCanvas::Hit TimelineCanvas::hitAt(QPointF pos) const {
    Hit hit;
    const double pitch = rowPitch(trackHeight());
    const double y = pos.y() + verticalScrollBar()->value();
    if (y < 0) return hit;
    // Rows repeat every pitch, but only the first trackHeight pixels of a row belong to the lane.
    // Example: pitch 60, height 56: y 130 gives lane 2 at offset 10, which hits it; y 117 gives
    // lane 1 at offset 57, which falls in the gap and returns none.
    const int lane = static_cast<int>(y / pitch);
    if (lane >= static_cast<int>(index_->lanes.size()) || y - lane * pitch >= trackHeight()) return hit;
    hit.kind = HitKind::lane;
    hit.lane = lane;
    // The time under the pointer, in seconds, narrows the search to the clips that span it.
    const double t = (pos.x() + horizontalScrollBar()->value()) / pixelsPerSecond();
    const auto& l = index_->lanes[static_cast<std::size_t>(lane)];
    // Later clips draw over earlier ones, so they are hit first.
    if (l.track.isMIDI()) {
        const auto [first, last] = index_->visibleMIDIClips(l, t, t);
        for (auto c = last; c-- > first;) {
            const QRectF box = clipRect(l.midiClips[c].id);
            if (!box.contains(pos)) continue;
            hit.clipID = l.midiClips[c].id;
            // The rightmost 8 pixels of a MIDI clip resize it, but only when a context exists and
            // is not read-only. Otherwise the whole box counts as the clip.
            hit.kind = !context_ || context_->isReadOnly || pos.x() < box.right() - 8 ? HitKind::midiClip
                                                                                      : HitKind::midiResizeHandle;
            return hit;
        }
    } else {
        const auto [first, last] = index_->visibleClips(l, t, t);
        for (auto c = last; c-- > first;)
            if (clipRect(l.clips[c].id).contains(pos)) {
                hit.clipID = l.clips[c].id;
                hit.kind = HitKind::audioClip;
                return hit;
            }
    }
    return hit;
}

// ---- pointer gestures ----

void TimelineCanvas::mousePressEvent(QMouseEvent* event) {
    // Only a left press on an editable canvas starts anything. The press point, lane and clip are
    // kept as the reference for the moves and the release that follow.
    if (event->button() != Qt::LeftButton || !editable()) return;
    const auto hit = hitAt(event->position());
    pressPos_ = event->position();
    pressedLane_ = hit.lane;
    pressedClip_ = hit.clipID;
    if (hit.kind == HitKind::audioClip)
        audioDrag_.emplace(AudioClipDrag::Lanes{hit.lane, index_->laneIsMIDI(), trackHeight(), pixelsPerSecond()});
    else if (hit.kind == HitKind::midiClip || hit.kind == HitKind::midiResizeHandle)
        midiDrag_.emplace(hit.kind == HitKind::midiClip ? MIDIClipDrag::Mode::move : MIDIClipDrag::Mode::resize,
                          pixelsPerSecond(), index_->tempo);
}

void TimelineCanvas::mouseMoveEvent(QMouseEvent* event) {
    // Offsets are measured from the press point, not from the last move, so each drag sees the
    // total movement.
    const QPointF d = event->position() - pressPos_;
    // A full repaint happens only when the drag reports a change.
    if (audioDrag_ && audioDrag_->change(d.x(), d.y())) repaintAll();
    if (midiDrag_ && midiDrag_->change(d.x())) repaintAll();
    // With no drag in progress, the cursor shows whether a MIDI resize handle is under the
    // pointer.
    if (!audioDrag_ && !midiDrag_ && editable()) {
        const auto hit = hitAt(event->position());
        viewport()->setCursor(hit.kind == HitKind::midiResizeHandle ? Qt::SizeHorCursor : Qt::ArrowCursor);
    }
}

void TimelineCanvas::mouseReleaseEvent(QMouseEvent* event) {
    const QPointF d = event->position() - pressPos_;
    auto* project = context_ ? context_->project : nullptr;
    if (audioDrag_) {
        // The drag is taken out and cleared before the project is changed, so any repaint from
        // here on draws no drag preview.
        auto drag = std::move(*audioDrag_);
        audioDrag_.reset();
        // The clip is looked up again by id in the current index. If it has vanished since the
        // press, the release commits nothing.
        const auto* clip = findClip(pressedClip_);
        if (clip && project) {
            const auto result = drag.end(clip->startTime, d.x(), d.y());
            // The id is copied first because `clip` points into the index, which a project change
            // can replace.
            const Uuid clipID = clip->id;
            if (result.outcome == AudioClipDrag::Outcome::moveInTime) {
                project->moveClip(clipID, result.newStart);
                save();
            } else if (result.outcome == AudioClipDrag::Outcome::moveToTrack) {
                // The drag's target index is a lane position in the same index it was built from.
                project->moveClipToTrack(clipID, index_->lanes[static_cast<std::size_t>(result.targetIndex)].track.id,
                                         result.newStart);
                save();
            }
        }
    }
    if (midiDrag_) {
        auto drag = std::move(*midiDrag_);
        midiDrag_.reset();
        if (const auto* clip = findMIDIClip(pressedClip_); clip && project) {
            const Uuid clipID = clip->id;
            // Without a value, the project is left untouched and nothing is saved. With a value,
            // the drag's mode decides whether it is the new start beat or the new length.
            if (const auto value = drag.end(clip->startBeat, clip->durationBeats, d.x())) {
                if (drag.mode() == MIDIClipDrag::Mode::move)
                    project->moveMIDIClip(clipID, *value);
                else
                    project->resizeMIDIClip(clipID, *value);
                save();
            }
        }
    }
    // Only the pressed clip is cleared. pressPos_ and pressedLane_ keep their old values until the
    // next press.
    pressedClip_ = Uuid{};
    repaintAll();
}

void TimelineCanvas::openMIDIEditor(const Uuid& clipID) {
    // context_ is dereferenced without a check; every caller reaches this only after editable()
    // held.
    if (context_->hooks.openMIDIEditor) return context_->hooks.openMIDIEditor(this, clipID);
    // Stand-in until the piano roll is plugged in: a sheet that names the clip and its notes.
    auto* sheet = new QDialog(this);
    // The dialog deletes itself when closed, and open() returns at once, leaving it window-modal
    // over the canvas.
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->setObjectName("midiEditorStandIn");
    sheet->setWindowTitle("Edit Notes");
    auto* layout = new QVBoxLayout(sheet);
    auto* text = new QLabel(QString::fromStdString(noteCountText(index_->notes(clipID).size())), sheet);
    // Plain text, so the count text is never read as markup.
    text->setTextFormat(Qt::PlainText);
    layout->addWidget(text);
    auto* done = new QPushButton("Done", sheet);
    connect(done, &QPushButton::clicked, sheet, &QDialog::accept);
    layout->addWidget(done);
    sheet->open();
}

void TimelineCanvas::addMIDIClip(int lane, double startBeat) {
    auto* project = context_->project;
    // Every new clip is 4 beats long on the lane's track. Without an id, nothing is saved and no
    // editor opens.
    const auto id = project->createMIDIClip(index_->lanes[static_cast<std::size_t>(lane)].track.id, startBeat, 4.0);
    if (!id) return;
    save();
    openMIDIEditor(*id);
}

void TimelineCanvas::mouseDoubleClickEvent(QMouseEvent* event) {
    if (!editable() || event->button() != Qt::LeftButton) return;
    const auto hit = hitAt(event->position());
    // A double click on a MIDI clip edits it. A double click on the empty part of a MIDI lane
    // creates a clip at the beat under the pointer (viewport x plus scroll). Audio lanes and gaps
    // do nothing.
    if (hit.kind == HitKind::midiClip || hit.kind == HitKind::midiResizeHandle) {
        openMIDIEditor(hit.clipID);
    } else if (hit.kind == HitKind::lane && index_->lanes[static_cast<std::size_t>(hit.lane)].track.isMIDI()) {
        addMIDIClip(hit.lane, beatAtX(event->position().x() + horizontalScrollBar()->value(), pixelsPerSecond(),
                                      index_->tempo));
    }
}

// The caller owns the returned menu. Each action captures the clip id or lane by value, not a clip
// pointer, because the index can be replaced before the action fires.
std::unique_ptr<QMenu> TimelineCanvas::contextMenuAt(QPointF pos) {
    if (!editable()) return nullptr;
    const auto hit = hitAt(pos);
    auto* project = context_->project;
    auto menu = std::make_unique<QMenu>(this);
    // The playhead is read once, when the menu is built, so the enabled states and "Add MIDI Clip
    // at Playhead" use this position.
    const double position = project->playbackPosition();
    if (hit.kind == HitKind::audioClip) {
        const auto* clip = findClip(hit.clipID);
        const Uuid id = hit.clipID;
        auto* split = menu->addAction("Split at playhead", this, [this, project, id] {
            project->splitClip(id);
            save(); // a split is a commit like any other
        });
        // Split is enabled only strictly inside the clip. Example: for a clip from 2 s to 6 s, a
        // playhead at 2 s or at 6 s disables it, and 3 s enables it.
        split->setEnabled(clip->startTime < position && position < clip->startTime + clip->duration);
        menu->addSeparator();
        menu->addAction(clip->isMuted ? "Unmute" : "Mute", this, [this, project, id] {
            project->toggleClipMute(id);
            save();
        });
        menu->addSeparator();
        auto* isolate = menu->addAction(
            QString::fromStdString(isolationLabel(project->isIsolatingVocals(), project->vocalIsolationProgress())));
        // While an isolation runs, this entry is disabled and the cancel entry below is offered
        // instead.
        isolate->setEnabled(!project->isIsolatingVocals());
        connect(isolate, &QAction::triggered, this, [this, project, id] {
            const auto& hooks = context_->hooks;
            // The project is handed the service factories only when both hooks are set. Otherwise
            // its own overload is used.
            auto future = hooks.makeSeparationService && hooks.makeModelDownloadService
                              ? project->isolateVocals(id, hooks.makeSeparationService(), hooks.makeModelDownloadService())
                              : project->isolateVocals(id);
            // A failed or cancelled isolation commits nothing and reports through the project.
            settle(future, this, [this] { save(); }, [](std::exception_ptr) {});
        });
        if (project->isIsolatingVocals())
            menu->addAction("Cancel vocal isolation", this, [project] { project->cancelVocalIsolation(); });
        menu->addSeparator();
        menu->addAction("Delete", this, [this, project, id] {
            project->deleteClip(id);
            save();
        });
    } else if (hit.kind == HitKind::midiClip || hit.kind == HitKind::midiResizeHandle) {
        const auto* clip = findMIDIClip(hit.clipID);
        const Uuid id = hit.clipID;
        menu->addAction("Edit Notes", this, [this, id] { openMIDIEditor(id); });
        // The MIDI split compares in beats, so the playhead is converted at the index's tempo.
        const double beat = beatAtTime(position, index_->tempo);
        auto* split = menu->addAction("Split at Playhead", this, [this, project, id] {
            project->splitMIDIClip(id);
            save();
        });
        split->setEnabled(clip->startBeat < beat && beat < clip->startBeat + clip->durationBeats);
        menu->addSeparator();
        menu->addAction("Delete", this, [this, project, id] {
            project->deleteMIDIClip(id);
            save();
        });
    } else if (hit.kind == HitKind::lane && index_->lanes[static_cast<std::size_t>(hit.lane)].track.isMIDI()) {
        const int lane = hit.lane;
        menu->addAction("Add MIDI Clip at Playhead", this,
                        [this, lane, position] { addMIDIClip(lane, beatAtTime(position, index_->tempo)); });
        menu->addAction("Add MIDI Clip at Start", this, [this, lane] { addMIDIClip(lane, 0.0); });
    } else {
        // Audio lanes without a clip under the point, and the gaps between lanes, get no menu.
        return nullptr;
    }
    return menu;
}

void TimelineCanvas::contextMenuEvent(QContextMenuEvent* event) {
    // exec blocks until the menu closes, and the unique_ptr then destroys it.
    if (auto menu = contextMenuAt(viewport()->mapFrom(this, QPointF(event->pos())))) menu->exec(event->globalPos());
}

void TimelineCanvas::wheelEvent(QWheelEvent* event) {
    const auto mods = event->modifiers();
    if (mods & Qt::ControlModifier) {
        const QPoint delta = event->angleDelta();
        const int steps = delta.y() != 0 ? delta.y() : delta.x();
        // Each angle unit scales the zoom by 1.0015. One standard notch of 120 gives about 1.197,
        // and a notch the other way divides by the same amount. When the vertical delta is zero,
        // the horizontal delta is used.
        const double factor = std::pow(1.0015, steps);
        // Ctrl with Shift zooms vertically. Ctrl alone zooms horizontally around the pointer.
        // Without Ctrl, the base class scrolls.
        if (mods & Qt::ShiftModifier)
            state_.setVerticalZoom(clampVerticalZoom(state_.verticalZoom() * factor));
        else
            setHorizontalZoomAt(clampHorizontalZoom(state_.horizontalZoom() * factor), event->globalPosition());
        event->accept();
        return;
    }
    QAbstractScrollArea::wheelEvent(event);
}

bool TimelineCanvas::viewportEvent(QEvent* event) {
    if (glViewport_) {
        // The GL surface covers the viewport and paints the frame (through paintContent).
        if (event->type() == QEvent::Paint) return true;
        // Shown again (the song screen's rebuilds hide and show the section), a GL surface is
        // composed from its kept frame without a paint, and an update asked before the hide went
        // with it: the frame is asked for again, whole. So it is after a change of look.
        if (event->type() == QEvent::PaletteChange || event->type() == QEvent::StyleChange ||
            event->type() == QEvent::FontChange || event->type() == QEvent::Show)
            repaintAll();
        // This keeps the GL child the viewport's size. The event still goes on to the base class
        // below, which resizes and lays out.
        if (event->type() == QEvent::Resize) glViewport_->setGeometry(viewport()->rect());
    }
    if (event->type() == QEvent::NativeGesture) {
        auto* gesture = static_cast<QNativeGestureEvent*>(event);
        if (gesture->gestureType() == Qt::ZoomNativeGesture) {
            // Pinch steps multiply into a running total. Example: two steps of 0.1 give 1.21.
            pinchTotal_ *= 1.0 + gesture->value();
            double h = state_.horizontalZoom(), v = state_.verticalZoom();
            const bool modifier = QGuiApplication::queryKeyboardModifiers() & Qt::ControlModifier;
            // The damper rewrites h and v from the total and the Ctrl state, and only when it
            // returns true are they applied.
            if (pinch_.change(pinchTotal_, modifier, h, v)) {
                setHorizontalZoomAt(h, gesture->globalPosition());
                state_.setVerticalZoom(v);
            }
            return true;
        }
        if (gesture->gestureType() == Qt::EndNativeGesture || gesture->gestureType() == Qt::BeginNativeGesture) {
            // A gesture's begin and end both reset the damper and the total, so one pinch never
            // carries into the next.
            pinch_.end();
            pinchTotal_ = 1.0;
            return true;
        }
    }
    return QAbstractScrollArea::viewportEvent(event);
}

// ---- file drops ----

std::optional<std::vector<std::filesystem::path>> TimelineCanvas::droppableAudioFiles(const QMimeData& data) {
    // This is all or nothing: any remote URL or any non-audio file rejects the whole drag. Files
    // count as audio by their extension only, through the suffix list or an "audio/" MIME type
    // matched by extension, so readability is checked later in dropFiles.
    if (!data.hasUrls() || data.urls().isEmpty()) return std::nullopt;
    static const QMimeDatabase mimes;
    std::vector<std::filesystem::path> files;
    for (const auto& url : data.urls()) {
        if (!url.isLocalFile()) return std::nullopt;
        const QString path = url.toLocalFile();
        const QFileInfo info(path);
        const bool audio = acceptedSuffix(info.suffix()) ||
                           mimes.mimeTypeForFile(info, QMimeDatabase::MatchExtension).name().startsWith("audio/");
        if (!audio) return std::nullopt;
        files.emplace_back(path.toStdString());
    }
    return files;
}

std::optional<int> TimelineCanvas::dropLaneAt(QPointF pos, const QMimeData* data) const {
    // Null when the canvas is read-only, when the data is not droppable, or when the point is over
    // a MIDI lane or a gap between lanes.
    if (!editable() || !data || !droppableAudioFiles(*data)) return std::nullopt;
    const auto hit = hitAt(pos);
    if (hit.lane < 0 || index_->lanes[static_cast<std::size_t>(hit.lane)].track.isMIDI()) return std::nullopt;
    return hit.lane;
}

void TimelineCanvas::dragEnterEvent(QDragEnterEvent* event) {
    // Taken wherever it enters: an enter refused here (over a MIDI lane) would leave the canvas
    // without the moves that bring the files to an audio lane. Each move says yes or no.
    if (!editable() || !event->mimeData() || !droppableAudioFiles(*event->mimeData())) return event->ignore();
    // After the enter is accepted, dropLane_ may still be none, which means no lane is shown as
    // the target.
    dropLane_ = dropLaneAt(event->position(), event->mimeData());
    event->acceptProposedAction();
    repaintAll();
}

void TimelineCanvas::dragMoveEvent(QDragMoveEvent* event) {
    // Every move re-checks the lane and repaints so the highlighted lane follows the pointer.
    dropLane_ = dropLaneAt(event->position(), event->mimeData());
    if (dropLane_) event->acceptProposedAction(); else event->ignore();
    repaintAll();
}

void TimelineCanvas::dragLeaveEvent(QDragLeaveEvent*) {
    dropLane_.reset();
    repaintAll();
}

void TimelineCanvas::dropEvent(QDropEvent* event) {
    // The highlight is cleared before anything else, so it goes whether the drop is taken or
    // refused.
    dropLane_.reset();
    repaintAll();
    // The files and the lane are checked again here rather than taken from the last move.
    const auto files = event->mimeData() ? droppableAudioFiles(*event->mimeData()) : std::nullopt;
    if (files && dropFiles(*files, event->position()))
        event->acceptProposedAction();
    else
        event->ignore();
}

bool TimelineCanvas::dropFiles(const std::vector<std::filesystem::path>& files, QPointF pos) {
    // True means the point lay on an audio lane, not that any file imported. Unreadable files are
    // reported one by one, and the drop still counts as taken.
    if (!editable()) return false;
    const auto hit = hitAt(pos);
    if (hit.lane < 0) return false;
    const auto& track = index_->lanes[static_cast<std::size_t>(hit.lane)].track;
    if (track.isMIDI()) return false;
    // Example: viewport x 250 plus scroll 750 at 100 px/s gives 10 s. A NaN result becomes 0, and
    // times before zero are clamped to 0.
    double dropTime = (pos.x() + horizontalScrollBar()->value()) / pixelsPerSecond();
    dropTime = std::isnan(dropTime) ? 0.0 : std::max(0.0, dropTime);
    auto* project = context_->project;
    // The id is copied because `track` refers into the index. Every file in the drop goes to this
    // track at the same time.
    const Uuid trackID = track.id;
    // The files are read where they lie: nothing is staged, so two drops of equal names never meet.
    for (const auto& file : files) {
        std::ifstream probe(file, std::ios::binary);
        if (!probe) {
            // The file is logged and reported, and the loop moves on, so one bad file does not
            // stop the rest.
            logger_.error([&] { return "Failed to load file representation: cannot read " + file.string(); });
            emit importFailed(QStringLiteral("Could not import \u201c") + QString::fromStdString(file.filename().string()) +
                              QStringLiteral("\u201d: the file cannot be read"));
            continue;
        }
        probe.close();
        // Converted on a worker, one file after the other; the window stays live meanwhile.
        // The canvas may be rebuilt before it ends: the screen's save callback outlives it.
        project->importAudioInBackground(file, trackID, dropTime)
            .then(QCoreApplication::instance(),
                  [onSave = context_->onSave, song = QPointer<SongProject>(project)](bool committed) {
                      // The continuation runs in the application object's context. It saves only
                      // when the import committed, the project still exists (checked through the
                      // QPointer) and a save callback was set.
                      if (committed && song && onSave) onSave(*song);
                  });
    }
    return true;
}

} // namespace qv
