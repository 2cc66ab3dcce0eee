/*
 * Builds merges between branches of a CommitDAG. makeMergePreview finds the source branch by name
 * and captures the states at both heads and at their common ancestor. planSelectiveMerge feeds
 * that preview, the user's selection and the conflict resolutions into a Planner, which turns the
 * selected entries into DAWEvents. It works in fixed phases that share sets of the ids it has
 * already brought in, so no entity is added twice. applySelectiveMerge turns the plan into one
 * commit on the dag. mergeBranch and completeMerge hand off to the dag's own merge and report
 * whether the caller must rebuild its state.
 */
#include "project/merge/Merge.h"

#include <map>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "model/Text.h"
#include "project/merge/MergeCompare.h"
#include "vcs/CommitDAG.h"

namespace qv {

namespace {

using namespace mergediff;
using S = ProjectState;
using E = DAWEvent;
using P = ConflictProperty;
using Resolution = Conflict::ConflictResolution;

// The index of the default-constructed case inside ConflictProperty's variant is the first half of
// each resolutions_ key. This way a resolution on one property of an entity never decides another
// property of the same entity.
template <class Case> std::size_t caseIndex() {
    return ConflictProperty(Case{}).value().index();
}

template <class T> using ByParent = std::unordered_map<Uuid, std::vector<const T*>>;

// Iterating in id order makes each child list UUID-ordered, so the events brought in for a parent
// come out the same on every run.
template <class T, class Key> ByParent<T> groupBy(const UuidMap<T>& table, Key key) {
    ByParent<T> out;
    for (const T* entity : inIdOrder(table))
        out[key(*entity)].push_back(entity);
    return out;
}

template <class T> const std::vector<const T*>& childrenOf(const ByParent<T>& groups, const Uuid& parent) {
    // The static empty vector lets callers range over a reference for parents that have no
    // children, without allocating a vector each time.
    static const std::vector<const T*> none;
    const auto it = groups.find(parent);
    return it == groups.end() ? none : it->second;
}

// Turns the selected entries of a preview into edit events against the current state. Entities are
// brought in once each, nested under what they belong to, and never when the current branch
// removed them since the ancestor or the source deleted them.
class Planner {
public:
    // All five by-parent indexes are built once from the source state. base_ is null when the
    // preview has no ancestor state.
    Planner(const S& current, const MergePreview& preview, const MergeSelection& selection,
            const Uuid& songID, Date mergeTime)
        : cur_(current)
        , preview_(preview)
        , src_(preview.sourceState)
        , base_(preview.baseState ? &*preview.baseState : nullptr)
        , sel_(selection)
        , songID_(songID)
        , now_(mergeTime)
        , takesByTrack_(groupBy(src_.takes, [](const S::Take& t) { return t.trackID; }))
        , clipsByTake_(groupBy(src_.clips, [](const S::Clip& c) { return c.takeID; }))
        , fragmentsByClip_(groupBy(src_.fragments, [](const S::Fragment& f) { return f.clipID; }))
        , midiClipsByTake_(groupBy(src_.midiClips, [](const MIDIClip& c) { return c.takeID; }))
        , notesByClip_(groupBy(src_.midiNotes, [](const MIDINote& n) { return n.clipID; })) {}

    // If two conflicts share both the property case and the entity id, the later one overwrites
    // the earlier.
    void resolve(const std::vector<Conflict>& conflicts) {
        for (const Conflict& conflict : conflicts)
            resolutions_[{conflict.property.value().index(), conflict.property.entityID()}] =
                conflict.resolution;
    }

    // The phase order matters. addedTracks fills tracks_, which trackAvailable needs for takes on
    // new tracks, and it fills midiClips_, which remaining checks before adding notes. addedClips
    // runs last and relies on clips_ to skip clips already brought in. events_ is moved out, so
    // run is meant to be called once.
    std::vector<DAWEvent> run() {
        addedTracks();
        modifiedTracks();
        movedClips();
        movedMidiClips();
        remaining();
        newTakesOnSharedTracks();
        addedClips();
        return std::move(events_);
    }

private:
    const S& cur_;
    const MergePreview& preview_;
    const S& src_;
    const S* base_;
    const MergeSelection& sel_;
    Uuid songID_;
    Date now_;
    ByParent<S::Take> takesByTrack_;
    ByParent<S::Clip> clipsByTake_;
    ByParent<S::Fragment> fragmentsByClip_;
    ByParent<MIDIClip> midiClipsByTake_;
    ByParent<MIDINote> notesByClip_;
    std::map<std::pair<std::size_t, Uuid>, Resolution> resolutions_;
    std::vector<DAWEvent> events_;
    std::unordered_set<Uuid> tracks_, takes_, clips_, midiClips_, notes_; // brought in by this merge

    // A property in conflict takes the source's value only when the user said so.
    template <class Case> bool takesSource(const Uuid& id) const {
        const auto it = resolutions_.find({caseIndex<Case>(), id});
        // No recorded resolution means there was no conflict, so the source wins. A resolution of
        // keepLocal or one still pending makes this return false.
        return it == resolutions_.end() || it->second == Resolution::acceptRemote;
    }

    template <class T> const T* baseCopy(UuidMap<T> S::*table, const Uuid& id) const {
        // Without an ancestor every lookup gives null, so absentHere then only checks the current
        // state.
        return base_ ? find(base_->*table, id) : nullptr;
    }

    // Neither the current state has it nor did the ancestor (where the current branch removed it).
    template <class T> bool absentHere(UuidMap<T> S::*table, const Uuid& id) const {
        // An entity the ancestor had but the current state lacks was removed on this branch, so it
        // is not re-added.
        return !(cur_.*table).contains(id) && !baseCopy(table, id);
    }

    bool trackAvailable(const Uuid& trackID) const {
        const S::Track* track = find(cur_.tracks, trackID);
        // A track this merge has already added counts as available even though cur_ does not
        // contain it yet.
        return (track && track->isActive()) || tracks_.contains(trackID);
    }

    void bringTake(const S::Take& take) {
        events_.push_back(E::takeAdded{take.id, take.trackID, take.name, take.startTime});
        takes_.insert(take.id);
    }

    // The take a clip needs, brought in alone when the source made it; false when it cannot be had.
    bool ensureTake(const Uuid& takeID) {
        if (cur_.takes.contains(takeID) || takes_.contains(takeID)) return true;
        const S::Take* take = find(src_.takes, takeID);
        // A take is refused if the source lacks it, if the ancestor had it (meaning this branch
        // removed it), or if its track is neither active here nor brought in.
        if (!take || baseCopy(&S::takes, takeID) || !trackAvailable(take->trackID)) return false;
        bringTake(*take);
        return true;
    }

    void bringClip(const S::Clip& clip) {
        // Inactive source clips are skipped, and each fragment is skipped on its own if the
        // current state already has it.
        if (!clip.isActive() || !absentHere(&S::clips, clip.id) || clips_.contains(clip.id)) return;
        events_.push_back(E::clipAdded{clip.id, clip.takeID, clip.startTime, clip.duration});
        clips_.insert(clip.id);
        for (const S::Fragment* f : childrenOf(fragmentsByClip_, clip.id))
            if (!cur_.fragments.contains(f->id))
                events_.push_back(
                    E::fragmentAdded{f->id, f->clipID, f->audioFileURL, f->offsetInClip, f->duration});
    }

    void bringNote(const MIDINote& n) {
        if (!absentHere(&S::midiNotes, n.id) || notes_.contains(n.id)) return;
        events_.push_back(
            E::midiNoteAdded{n.id, n.clipID, n.pitch, n.velocity, n.startBeat, n.durationBeats, n.channel});
        notes_.insert(n.id);
    }

    void bringMidiClip(const MIDIClip& clip) {
        if (!clip.isActive() || !absentHere(&S::midiClips, clip.id) || midiClips_.contains(clip.id)) return;
        events_.push_back(E::midiClipAdded{clip.id, clip.takeID, clip.startBeat, clip.durationBeats});
        midiClips_.insert(clip.id);
        // Notes go through bringNote, so a note skips the same way whether it arrives with its
        // clip or from the added-notes list.
        for (const MIDINote* n : childrenOf(notesByClip_, clip.id))
            bringNote(*n);
    }

    void addedTracks() {
        // New tracks are numbered after the current active tracks. With 3 active tracks, the first
        // new track gets order 3 and the next gets 4. A restored track uses up no number.
        std::int64_t nextOrder = static_cast<std::int64_t>(cur_.activeTracks().size());
        for (const S::Track& t : preview_.addedTracks()) {
            if (!sel_.selectedTrackIDs.contains(t.id)) continue;
            if (const S::Track* existing = find(cur_.tracks, t.id)) {
                // Deleted here: bring it back with its own settings rather than a default copy.
                if (!existing->isActive()) events_.push_back(E::trackRestored{t.id});
            } else if (t.isMIDI()) {
                events_.push_back(E::midiTrackAdded{t.id, songID_, t.name, nextOrder++, t.volume,
                                                    t.midiChannel, t.midiProgram, t.createdAt, t.color});
            } else {
                events_.push_back(
                    E::trackAdded{t.id, songID_, t.name, nextOrder++, t.volume, t.createdAt, t.color});
            }
            // This runs even when the track already exists and is active. The track is then
            // recorded as available, and any of its takes missing here are still brought in.
            tracks_.insert(t.id);
            for (const S::Take* take : childrenOf(takesByTrack_, t.id)) {
                // A take is skipped if the current state has it, if the ancestor had it, or if it
                // was already brought.
                if (!absentHere(&S::takes, take->id) || takes_.contains(take->id)) continue;
                bringTake(*take);
                for (const S::Clip* clip : childrenOf(clipsByTake_, take->id))
                    bringClip(*clip);
                for (const MIDIClip* clip : childrenOf(midiClipsByTake_, take->id))
                    bringMidiClip(*clip);
            }
        }
    }

    void modifiedTracks() {
        for (const TrackPair& pair : preview_.modifiedTracks()) {
            if (!sel_.selectedModifiedTrackIDs.contains(pair.id())) continue;
            const S::Track* b = baseCopy(&S::tracks, pair.id());
            // Each property is passed on only if the source changed it since the ancestor, the
            // current copy differs from it, and no keepLocal or pending resolution covers it.
            if (offered(b, pair.target, pair.source, TrackName{}) && takesSource<P::trackName>(pair.id()))
                events_.push_back(E::trackRenamed{pair.id(), pair.source.name});
            if (offered(b, pair.target, pair.source, TrackVolume{}) && takesSource<P::trackVolume>(pair.id()))
                events_.push_back(E::trackVolumeChanged{pair.id(), pair.source.volume});
        }
    }

    // The current state's copy, or the preview's when the entity has gone since.
    template <class T> const T& currentCopy(UuidMap<T> S::*table, const T& previewTarget) const {
        const T* c = find(cur_.*table, previewTarget.id);
        return c ? *c : previewTarget;
    }

    void movedClips() {
        for (const ClipPair& pair : preview_.modifiedClips()) {
            // The clipPosition resolution decides both a move to another take and a change of
            // start time.
            if (!sel_.selectedModifiedClipIDs.contains(pair.id()) || !takesSource<P::clipPosition>(pair.id()))
                continue;
            const S::Clip* b = baseCopy(&S::clips, pair.id());
            const S::Clip &t = pair.target, &s = pair.source;
            const bool startMoved = offered(b, t, s, ClipStart{});
            if (offered(b, t, s, ClipTake{})) {
                // If the target take cannot be had, the whole move is dropped, including any start
                // change that came with it.
                if (!ensureTake(s.takeID)) continue;
                // When only the take changed, the clip keeps its current start. If the clip is
                // gone from the current state, the start comes from the preview's target copy.
                const double start = startMoved ? s.startTime : currentCopy(&S::clips, t).startTime;
                events_.push_back(E::clipMovedToTake{s.id, s.takeID, start});
            } else if (startMoved) {
                events_.push_back(E::clipMoved{s.id, s.startTime});
            }
        }
    }

    void movedMidiClips() {
        for (const MIDIClipPair& pair : preview_.modifiedMidiClips())
            if (sel_.selectedModifiedMidiClipIDs.contains(pair.id()) &&
                offered(baseCopy(&S::midiClips, pair.id()), pair.target, pair.source, MIDIClipStart{}) &&
                takesSource<P::midiClipPosition>(pair.id()))
                events_.push_back(E::midiClipMoved{pair.id(), pair.source.startBeat});
    }

    void remaining() {
        for (const S::Track& t : preview_.deletedTracks())
            if (sel_.selectedDeletedTrackIDs.contains(t.id)) events_.push_back(E::trackDeleted{t.id, now_});
        for (const S::Clip& c : preview_.deletedClips())
            if (sel_.selectedDeletedClipIDs.contains(c.id)) events_.push_back(E::clipDeleted{c.id, now_});
        for (const MIDIClip& c : preview_.deletedMidiClips())
            if (sel_.selectedDeletedMidiClipIDs.contains(c.id))
                events_.push_back(E::midiClipDeleted{c.id, now_});
        for (const ClipPair& pair : preview_.trimmedClips()) {
            if (!sel_.selectedTrimmedClipIDs.contains(pair.id()) || !takesSource<P::clipDuration>(pair.id()))
                continue;
            // A trim at the start moved the clip too; a start only this branch changed stays.
            const bool startTaken =
                offered(baseCopy(&S::clips, pair.id()), pair.target, pair.source, ClipStart{}) &&
                takesSource<P::clipPosition>(pair.id());
            // Example: the source moved the start from 2 to 3 and the duration from 4 to 3. If
            // that start is offered and accepted, the event is clipTrimmed(3, 3). Otherwise it
            // carries the current start with duration 3.
            const double start =
                startTaken ? pair.source.startTime : currentCopy(&S::clips, pair.target).startTime;
            events_.push_back(E::clipTrimmed{pair.id(), start, pair.source.duration});
        }
        for (const ClipPair& pair : preview_.mutedClips())
            if (sel_.selectedMutedClipIDs.contains(pair.id()))
                events_.push_back(E::clipMuted{pair.id(), pair.source.isMuted});
        for (const TrackPair& pair : preview_.mutedTracks())
            if (sel_.selectedMutedTrackIDs.contains(pair.id()))
                events_.push_back(E::trackMuted{pair.id(), pair.source.isMuted});
        for (const TrackPair& pair : preview_.soloChangedTracks())
            if (sel_.selectedSoloChangedTrackIDs.contains(pair.id()))
                events_.push_back(E::trackSoloed{pair.id(), pair.source.isSolo});
        for (const TrackPair& pair : preview_.panChangedTracks())
            if (sel_.selectedPanChangedTrackIDs.contains(pair.id()) && takesSource<P::trackPan>(pair.id()))
                events_.push_back(E::trackPanChanged{pair.id(), pair.source.pan});
        for (const TrackPair& pair : preview_.orderChangedTracks())
            if (sel_.selectedOrderChangedTrackIDs.contains(pair.id()) &&
                takesSource<P::trackOrder>(pair.id()))
                events_.push_back(E::trackOrderChanged{pair.id(), pair.source.order});
        for (const MIDIClipPair& pair : preview_.resizedMidiClips())
            if (sel_.selectedResizedMidiClipIDs.contains(pair.id()) &&
                takesSource<P::midiClipDuration>(pair.id()))
                events_.push_back(E::midiClipResized{pair.id(), pair.source.durationBeats});
        if (sel_.selectedAddedMidiNotes)
            for (const MIDINote& n : preview_.addedMidiNotes())
                if (cur_.midiClips.contains(n.clipID) || midiClips_.contains(n.clipID)) bringNote(n);
        if (sel_.selectedModifiedMidiNotes)
            for (const MIDINotePair& pair : preview_.modifiedMidiNotes()) {
                // One resolution per note covers all four of its fields.
                if (!takesSource<P::midiNoteModified>(pair.id())) continue;
                // Every field present; those the source left alone keep the current branch's value.
                const MIDINote* b = baseCopy(&S::midiNotes, pair.id());
                const MIDINote &t = pair.target, &s = pair.source, &c = currentCopy(&S::midiNotes, t);
                events_.push_back(
                    E::midiNoteModified{pair.id(), offered(b, t, s, NotePitch{}) ? s.pitch : c.pitch,
                                        offered(b, t, s, NoteVelocity{}) ? s.velocity : c.velocity,
                                        offered(b, t, s, NoteStart{}) ? s.startBeat : c.startBeat,
                                        offered(b, t, s, NoteLength{}) ? s.durationBeats : c.durationBeats});
            }
        if (sel_.selectedDeletedMidiNotes)
            for (const MIDINote& n : preview_.deletedMidiNotes())
                events_.push_back(E::midiNoteDeleted{n.id});
        for (const TakePair& pair : preview_.renamedTakes())
            if (sel_.selectedRenamedTakeIDs.contains(pair.id()) && takesSource<P::takeName>(pair.id()))
                events_.push_back(E::takeRenamed{pair.id(), pair.source.name});
        // The tempo conflict is keyed by a default-constructed Uuid, since it belongs to the song
        // rather than to an entity.
        if (sel_.selectedTempoChange && takesSource<P::songTempo>(Uuid{}))
            if (const auto change = preview_.tempoChange())
                events_.push_back(E::tempoChanged{change->source});
    }

    // A take recorded on the source on a track both sides have comes whatever the selection, with
    // its audio clips; which take the track shows stays as it is here.
    void newTakesOnSharedTracks() {
        // The tracks are visited in id order so the takes come out in a reproducible sequence.
        for (const S::Track* track : inIdOrder(src_.tracks)) {
            const S::Track* here = find(cur_.tracks, track->id);
            if (!track->isActive() || !here || !here->isActive()) continue;
            for (const S::Take* take : childrenOf(takesByTrack_, track->id)) {
                // A take the current state has, or one the ancestor had, is left out here.
                if (!absentHere(&S::takes, take->id)) continue;
                // A moved clip may have brought the take alone: its recording comes all the same.
                if (!takes_.contains(take->id)) bringTake(*take);
                // bringClip skips any clip already brought in by addedTracks or movedClips, as
                // well as inactive clips.
                for (const S::Clip* clip : childrenOf(clipsByTake_, take->id))
                    bringClip(*clip);
            }
        }
    }

    void addedClips() {
        // ensureTake may bring the take in by itself first. bringClip then checks again whether
        // the clip is active and not yet brought.
        for (const S::Clip& c : preview_.addedClips())
            if (sel_.selectedAddedClipIDs.contains(c.id) && absentHere(&S::clips, c.id) &&
                ensureTake(c.takeID))
                bringClip(c);
        for (const MIDIClip& c : preview_.addedMidiClips())
            if (sel_.selectedAddedMidiClipIDs.contains(c.id) && absentHere(&S::midiClips, c.id) &&
                ensureTake(c.takeID))
                bringMidiClip(c);
    }
};

} // namespace

std::optional<MergePreview> makeMergePreview(const CommitDAG& dag, const std::string& sourceBranch) {
    std::optional<Branch> source;
    for (const Branch& branch : dag.allBranches())
        if (textEquals(branch.name, sourceBranch)) {
            source = branch;
            break;
        }
    if (!source) return std::nullopt;
    const std::optional<Branch> current = dag.currentBranch();
    if (!current) return std::nullopt;

    MergePreview preview;
    preview.sourceBranch = sourceBranch;
    preview.sourceState = dag.stateAt(source->headCommitID);
    preview.targetState = dag.stateAt(current->headCommitID);
    // Without a common ancestor baseState stays empty. offered then treats every difference as a
    // change the source made.
    preview.commonAncestor = dag.findCommonAncestor(source->headCommitID, current->headCommitID);
    if (preview.commonAncestor) preview.baseState = dag.stateAt(*preview.commonAncestor);
    preview.targetBranch = dag.currentBranchName();
    preview.sourceHead = source->headCommitID;
    preview.targetHead = current->headCommitID;
    return preview;
}

Commit SelectiveMergePlan::makeCommit(const std::string& authorID) const {
    // The commit's only parent is the head recorded when the plan was made.
    return Commit::make({parent}, authorID, events, message);
}

std::optional<SelectiveMergePlan> planSelectiveMerge(const CommitDAG& dag, const ProjectState& currentState,
                                                     const Uuid& songID, const MergePreview& preview,
                                                     const MergeSelection& selection,
                                                     const std::vector<Conflict>& resolvedConflicts,
                                                     Date mergeTime) {
    const std::optional<Branch> current = dag.currentBranch();
    if (!current) return std::nullopt;
    Planner planner(currentState, preview, selection, songID, mergeTime);
    planner.resolve(resolvedConflicts);
    std::vector<DAWEvent> events = planner.run();
    // A selection that yields no events gives no plan, so nothing is committed.
    if (events.empty()) return std::nullopt;
    return SelectiveMergePlan{current->headCommitID, std::move(events),
                              "Cherry-pick from '" + preview.sourceBranch + "'"};
}

std::optional<Commit> applySelectiveMerge(CommitDAG& dag, const ProjectState& currentState,
                                          const Uuid& songID, const std::string& authorID,
                                          const MergePreview& preview, const MergeSelection& selection,
                                          const std::vector<Conflict>& resolvedConflicts) {
    // mergeTime takes the header's default, the time of this call.
    const auto plan = planSelectiveMerge(dag, currentState, songID, preview, selection, resolvedConflicts);
    if (!plan) return std::nullopt;
    Commit commit = plan->makeCommit(authorID);
    dag.addCommit(commit);
    return commit;
}

bool mergeRefreshesState(const MergeResult& result) {
    // Any other result leaves refreshState false.
    return result.is<MergeResult::fastForward>() || result.is<MergeResult::merged>() ||
           result.is<MergeResult::alreadyUpToDate>();
}

BranchMergeOutcome mergeBranch(CommitDAG& dag, const std::string& sourceBranch, const std::string& authorID) {
    MergeResult result = dag.merge(sourceBranch, authorID);
    const bool refresh = mergeRefreshesState(result);
    return {std::move(result), refresh};
}

BranchMergeOutcome completeMerge(CommitDAG& dag, const MergeConflictSet& conflictSet,
                                 const std::string& authorID) {
    MergeResult result = dag.completeMerge(conflictSet, authorID);
    const bool refresh = mergeRefreshesState(result);
    return {std::move(result), refresh};
}

} // namespace qv
