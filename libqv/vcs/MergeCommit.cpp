/*
 * Merges another line of commits into the current branch of the commit graph. merge and
 * mergeRemote compare the two heads: when one contains the other they report up to date or
 * fast-forward the branch; otherwise they find a common ancestor and either return the detected
 * conflicts or write a merge commit. completeMerge and acceptAllRemote take a conflict set back,
 * reject it if the branch head has moved, turn the decisions into events and call
 * createMergeCommit. That method replays the source side over our state, adds events for
 * source-only changes, reconciles with a three-way merged state, stores the commit and primes the
 * derived-state cache.
 */
#include <iostream>
#include <sstream>
#include <unordered_set>

#include "model/Text.h"
#include "vcs/CommitDAG.h"
#include "vcs/GraphWalk.h"
#include "vcs/MergeSupport.h"
#include "vcs/MergeCommitParts.h"

namespace qv {

using namespace mergecommit;

namespace {

// True when any event is a T whose id equals trackID, which means a caller's resolution already
// sets that track property and the source-only restatement must not override it.
template <class T> bool resolves(const std::vector<DAWEvent>& events, const Uuid& trackID) {
    return std::any_of(events.begin(), events.end(), [&](const DAWEvent& e) {
        const T* p = e.get<T>();
        return p && p->id == trackID;
    });
}

} // namespace

// Returns alreadyUpToDate when the heads match or the source head is an ancestor of ours, and
// fast-forwards when ours is an ancestor of the source; only diverged heads reach the ancestor
// search.
MergeResult CommitDAG::merge(const std::string& sourceBranch, const std::string& authorID) {
    const auto source = branches_.find(sourceBranch);
    if (source == branches_.end()) return MergeResult::failure{MergeError::branchNotFound};
    const auto target = branches_.find(currentBranchName_);
    if (target == branches_.end()) return MergeResult::failure{MergeError::noCurrentBranch};
    const CommitID sourceHead = source->second.headCommitID;
    const CommitID targetHead = target->second.headCommitID;
    if (sourceHead == targetHead || isAncestor(sourceHead, targetHead)) return MergeResult::alreadyUpToDate{};
    if (isAncestor(targetHead, sourceHead)) {
        // A fast-forward writes no commit: the branch takes the source head and heads_ swaps the
        // old target head for it.
        target->second.headCommitID = sourceHead;
        heads_.erase(targetHead);
        heads_.insert(sourceHead);
        return MergeResult::fastForward{sourceHead};
    }
    const std::optional<CommitID> base = findCommonAncestor(sourceHead, targetHead);
    if (!base) return MergeResult::failure{MergeError::noCommonAncestor};
    std::vector<Conflict> conflicts = detectConflicts(*base, targetHead, sourceHead);
    // The set records the base and both heads; checkCurrent later compares targetHead with the
    // branch head to spot a stale set.
    if (!conflicts.empty())
        return MergeResult::conflicts{MergeConflictSet{Uuid::random(), sourceBranch, currentBranchName_,
                                                       *base, sourceHead, targetHead, std::move(conflicts)}};
    // Passing the base turns on the source-only track property events in createMergeCommit.
    return createMergeCommit(sourceBranch, sourceHead, targetHead, authorID, {}, base);
}

// Works like merge with the source labelled "remote", but equal heads return first and the
// fast-forward test runs before the remote-behind-local test.
MergeResult CommitDAG::mergeRemote(const CommitID& remoteHead, const std::string& authorID) {
    const auto target = branches_.find(currentBranchName_);
    if (target == branches_.end()) return MergeResult::failure{MergeError::noCurrentBranch};
    const CommitID localHead = target->second.headCommitID;
    if (localHead == remoteHead) return MergeResult::alreadyUpToDate{};
    if (isAncestor(localHead, remoteHead)) {
        target->second.headCommitID = remoteHead;
        heads_.erase(localHead);
        heads_.insert(remoteHead);
        return MergeResult::fastForward{remoteHead};
    }
    if (isAncestor(remoteHead, localHead)) return MergeResult::alreadyUpToDate{};
    const std::optional<CommitID> base = findCommonAncestor(localHead, remoteHead);
    if (!base) return MergeResult::failure{MergeError::noCommonAncestor};
    std::vector<Conflict> conflicts = detectConflicts(*base, localHead, remoteHead);
    if (!conflicts.empty())
        return MergeResult::conflicts{MergeConflictSet{Uuid::random(), "remote", currentBranchName_, *base,
                                                       remoteHead, localHead, std::move(conflicts)}};
    // No ancestor is passed, so createMergeCommit looks one up itself and skips the source-only
    // track property block.
    return createMergeCommit("remote", remoteHead, localHead, authorID, {}, std::nullopt);
}

// Nullopt only when the current branch exists, is the set's target branch and still has the head
// the set was built against; any change there makes the set stale.
std::optional<MergeError> CommitDAG::checkCurrent(const MergeConflictSet& conflictSet) const {
    const auto current = branches_.find(currentBranchName_);
    if (current == branches_.end() || currentBranchName_ != conflictSet.targetBranch ||
        current->second.headCommitID != conflictSet.targetHead)
        return MergeError::staleConflictSet;
    return std::nullopt;
}

MergeResult CommitDAG::completeMerge(const MergeConflictSet& conflictSet, const std::string& authorID) {
    if (!conflictSet.allResolved()) return MergeResult::failure{MergeError::unresolvedConflicts};
    if (const auto stale = checkCurrent(conflictSet)) return MergeResult::failure{*stale};
    const S ours = stateAt(conflictSet.targetHead);
    const S theirs = stateAt(conflictSet.sourceHead);
    const Date now = Date::now();
    // keepLocal selects the target head's state; any other resolution selects the source head's.
    const auto chosen = [&](const Conflict& c) -> const S& {
        return c.resolution == Resolution::keepLocal ? ours : theirs;
    };
    // Built in a separate first pass so a clip's duration conflict sees the side chosen for its
    // position even when it is listed first. Example: position keepLocal and duration taking
    // theirs give a trim with theirs' length at ours' start.
    PositionSides positionSide;
    for (const Conflict& conflict : conflictSet.conflicts)
        if (const auto* p = conflict.property.get<P::clipPosition>())
            positionSide[p->clipID] = &chosen(conflict);
    std::vector<DAWEvent> events;
    for (const Conflict& conflict : conflictSet.conflicts)
        resolutionFor(conflict, chosen(conflict), now, events, positionSide);
    // The set's ancestor is passed, so source-only track property changes are restated as well.
    return createMergeCommit(conflictSet.sourceBranch, conflictSet.sourceHead, conflictSet.targetHead,
                             authorID, events, conflictSet.commonAncestor);
}

// Every conflict is resolved to the source side whatever its recorded resolution; with no position
// sides, trims keep theirs' start.
std::vector<DAWEvent> CommitDAG::resolutionEvents(const MergeConflictSet& conflictSet) const {
    const S theirs = stateAt(conflictSet.sourceHead);
    const Date now = Date::now();
    std::vector<DAWEvent> events;
    for (const Conflict& conflict : conflictSet.conflicts)
        resolutionFor(conflict, theirs, now, events);
    return events;
}

MergeResult CommitDAG::acceptAllRemote(const MergeConflictSet& conflictSet, const std::string& authorID) {
    // Checks staleness but not allResolved, since recorded resolutions are ignored; no ancestor is
    // passed, so the source-only track property block is skipped.
    if (const auto stale = checkCurrent(conflictSet)) return MergeResult::failure{*stale};
    return createMergeCommit(conflictSet.sourceBranch, conflictSet.sourceHead, conflictSet.targetHead,
                             authorID, resolutionEvents(conflictSet), std::nullopt);
}

MergeResult CommitDAG::createMergeCommit(const std::string& sourceBranch, const CommitID& sourceHead,
                                         const CommitID& targetHead, const std::string& authorID,
                                         const std::vector<DAWEvent>& resolutionEvents,
                                         const std::optional<CommitID>& commonAncestor) {
    const S ours = stateAt(targetHead);
    const S theirs = stateAt(sourceHead);
    // Without a given ancestor the graph's own decides what each side added or removed; the track
    // property events below stay reserved for merges that name theirs.
    const std::optional<CommitID> ancestor =
        commonAncestor ? commonAncestor : findCommonAncestor(sourceHead, targetHead);
    // With no common ancestor at all, `base` is empty and the source-only entity checks below drop
    // their base test.
    const std::optional<S> base = ancestor ? std::optional<S>(stateAt(*ancestor)) : std::nullopt;

    {
        std::ostringstream lines;
        // Diagnostics for both sides go to standard output before any event is chosen.
        writeDiagnostics(lines, "oursState", ours);
        writeDiagnostics(lines, "theirsState", theirs);
        writeMIDITracks(lines, "oursState", ours);
        writeMIDITracks(lines, "theirsState", theirs);
        std::cout << lines.str() << std::flush;
    }

    // The new commit's replay runs the target's ancestry, then the source-side commits the target
    // lacks, then its own events. `result` follows that replay, so the events below are chosen
    // against what the merged state will really be.
    std::unordered_set<std::string_view> targetAncestry;
    // Collects the hash of every commit reachable from the target head; returning true keeps the
    // walk going. The walk below skips these, leaving only source-side commits.
    walk::breadthFirst(commits_, targetHead, [&](const CommitID& id) {
        targetAncestry.insert(id.hash);
        return true;
    });
    S result = ours;
    for (const Commit* commit : walk::postOrder(commits_, sourceHead, &targetAncestry))
        for (const DAWEvent& event : commit->events)
            result.apply(event);
    for (const DAWEvent& event : resolutionEvents)
        result.apply(event);
    // Resolution events open the commit; Emitter applies each later event to `result`, so every
    // later check against `result` sees earlier emissions.
    std::vector<DAWEvent> events = resolutionEvents;
    Emitter out{events, result};

    // Track property changes made on the source side only.
    if (commonAncestor) {
        // Here `base` is always set, because a given ancestor is always passed to stateAt above.
        // Only tracks both sides have are checked; a track absent from the base is compared with a
        // fallback of volume 0.8 and pan 0.0.
        for (const S::Track* t : merge::tracksByCreation(theirs)) {
            const S::Track* o = find(ours.tracks, t->id);
            if (!o) continue;
            S::Track fallback;
            fallback.volume = 0.8;
            fallback.pan = 0.0;
            const S::Track* b = find(base->tracks, t->id);
            if (!b) b = &fallback;
            // A property is restated when theirs changed it from the base, ours did not, and no
            // resolution names it. Example: base volume 0.5, theirs 0.7, ours 0.5 gives
            // trackVolumeChanged 0.7; ours at 0.6 gives nothing here.
            if (!resolves<E::trackVolumeChanged>(resolutionEvents, t->id) && differs(t->volume, b->volume) &&
                !differs(o->volume, b->volume))
                out.emit(E::trackVolumeChanged{t->id, t->volume});
            if (!resolves<E::trackMuted>(resolutionEvents, t->id) && t->isMuted != b->isMuted &&
                o->isMuted == b->isMuted)
                out.emit(E::trackMuted{t->id, t->isMuted});
            if (!resolves<E::trackSoloed>(resolutionEvents, t->id) && t->isSolo != b->isSolo &&
                o->isSolo == b->isSolo)
                out.emit(E::trackSoloed{t->id, t->isSolo});
            if (!resolves<E::trackPanChanged>(resolutionEvents, t->id) && differs(t->pan, b->pan) &&
                !differs(o->pan, b->pan))
                out.emit(E::trackPanChanged{t->id, t->pan});
            if (!resolves<E::trackRenamed>(resolutionEvents, t->id) && !textEquals(t->name, b->name) &&
                textEquals(o->name, b->name))
                out.emit(E::trackRenamed{t->id, t->name});
        }
    }

    // The merged track set: ours, plus tracks only the source side has. A track the base had and
    // ours no longer has was removed on our side and stays removed.
    std::vector<const S::Track*> mergedTracks;
    std::vector<const S::Track*> addedTracks;
    for (const auto& [id, track] : ours.tracks)
        mergedTracks.push_back(&track);
    for (const S::Track* t : merge::tracksByCreation(theirs)) {
        // Tracks ours has are already listed; a track the base had but ours lacks was removed on
        // our side.
        if (ours.tracks.contains(t->id) || (base && base->tracks.contains(t->id))) continue;
        mergedTracks.push_back(t);
        addedTracks.push_back(t);
    }
    std::sort(mergedTracks.begin(), mergedTracks.end(),
              [](const S::Track* a, const S::Track* b) { return merge::earlierTrack(*a, *b); });

    for (const S::Track* t : addedTracks) {
        const char* kind = t->isMIDI() ? "midiTrackAdded" : "trackAdded";
        std::cout << "[Merge] Adding new track '" << t->name << "' of type " << toString(t->trackType) << "\n"
                  << "[Merge] -> Using " << kind << " event\n"
                  << std::flush;
        // The source-side commits already added it with every field; adding it again would reset
        // what the added event does not carry (pan, mute, solo, instrument, deletion).
        if (result.tracks.contains(t->id)) continue;
        std::vector<DAWEvent> more;
        // Reached only when the replay lacks the track; recreateTrack restates each set field from
        // theirs.
        recreateTrack(theirs, *t, more);
        out.emit(std::move(more));
    }

    // Each track whose stored order differs from its sorted rank gets a trackOrderChanged.
    // Example: orders 0, 2, 5 after sorting give events moving the second track to 1 and the third
    // to 2.
    for (std::size_t rank = 0; rank < mergedTracks.size(); ++rank)
        if (mergedTracks[rank]->order != static_cast<std::int64_t>(rank))
            out.emit(E::trackOrderChanged{mergedTracks[rank]->id, static_cast<std::int64_t>(rank)});

    // Entities only the source side has. One the base had was removed on our side and stays
    // removed (re-adding it would, for instance, double a split clip's audio); one the replay
    // already holds is not added again, nor one whose take or clip the merge leaves out.
    const auto addedOnTheirSide = [&](const auto& theirsMap, const auto& oursMap, const auto& baseMap,
                                      const auto& resultMap, auto&& hasParent, auto&& recreate) {
        // Sorted keys give a stable event order. hasParent reads `result`, which emit updates, so
        // a take emitted in one pass counts for clips in the next; the calls below run parents
        // before children for that reason.
        for (const Uuid& id : merge::sortedKeys(theirsMap)) {
            if (oursMap.contains(id) || (base && baseMap.contains(id)) || resultMap.contains(id)) continue;
            if (!hasParent(theirsMap.at(id))) continue;
            std::vector<DAWEvent> more;
            recreate(theirsMap.at(id), more);
            out.emit(std::move(more));
        }
    };
    // When `base` is empty `b` aliases ours, but the skip test checks `base` first, so `b` is not
    // consulted then.
    const S& b = base ? *base : ours; // only read when `base` is set
    const auto any = [](const auto&) { return true; };
    // Takes get only takeAdded here; their clips and fragments come from the next passes.
    addedOnTheirSide(theirs.takes, ours.takes, b.takes, result.takes, any,
                     [&](const S::Take& take, auto& more) {
                         more.emplace_back(E::takeAdded{take.id, take.trackID, take.name, take.startTime});
                     });
    addedOnTheirSide(
        theirs.clips, ours.clips, b.clips, result.clips,
        [&](const S::Clip& c) { return result.takes.contains(c.takeID); }, recreateClip);
    addedOnTheirSide(
        theirs.fragments, ours.fragments, b.fragments, result.fragments,
        [&](const S::Fragment& f) { return result.clips.contains(f.clipID); }, recreateFragment);
    addedOnTheirSide(theirs.midiClips, ours.midiClips, b.midiClips, result.midiClips, any, recreateMIDIClip);
    addedOnTheirSide(
        theirs.midiNotes, ours.midiNotes, b.midiNotes, result.midiNotes,
        [&](const MIDINote& n) { return result.midiClips.contains(n.clipID); }, recreateNote);

    // The replay of the source side runs over our state and can undo our work (a revert there
    // restores a state that predates it). Whatever still differs from the three-way merge of the
    // three states, with the caller's decisions on top, is restated.
    S target = mergedState(base, ours, theirs, result, resolutionEvents);
    decide(target, resolutionEvents);
    reconcile(out, target);
    Commit commit = Commit::make({targetHead, sourceHead}, authorID, std::move(events),
                                 "Merge branch '" + sourceBranch + "' into " + currentBranchName_);
    storeCommits({&commit}, false);
    // Both merged heads stop being heads; the new commit replaces them, and the current branch, if
    // it still exists, moves to it.
    heads_.erase(targetHead);
    heads_.erase(sourceHead);
    heads_.insert(commit.id);
    if (const auto current = branches_.find(currentBranchName_); current != branches_.end())
        current->second.headCommitID = commit.id;
    // `result` is exactly the replay of the new commit's ancestry.
    Derived& d = derived();
    // The cache now holds the state this commit replays to, so the next lookup of this commit need
    // not replay it.
    d.cachedID = commit.id;
    d.cachedState = std::move(result);

    // The ancestor is looked up again for the result; when none exists the target head is
    // reported.
    const std::optional<CommitID> lowest = findCommonAncestor(sourceHead, targetHead);
    return MergeResult::merged{std::move(commit), lowest.value_or(targetHead)};
}

} // namespace qv
