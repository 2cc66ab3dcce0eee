#include <cstdio>
#include <iostream>
#include <sstream>

#include "model/Text.h"
#include "vcs/CommitDAG.h"
#include "vcs/GraphWalk.h"
#include "vcs/MergeSupport.h"

namespace qv {

namespace {

using merge::differs;
using merge::find;
using S = ProjectState;
using E = DAWEvent;
using P = ConflictProperty;
using Resolution = Conflict::ConflictResolution;

// ---- events that bring an entity into a state exactly as another state has it ----

void recreateTrack(const S& from, const S::Track& t, std::vector<DAWEvent>& out) {
    if (t.isMIDI())
        out.emplace_back(E::midiTrackAdded{t.id, t.songID, t.name, t.order, t.volume, t.midiChannel,
                                           t.midiProgram, t.createdAt, t.color});
    else
        out.emplace_back(E::trackAdded{t.id, t.songID, t.name, t.order, t.volume, t.createdAt, t.color});
    if (t.pan != 0.0) out.emplace_back(E::trackPanChanged{t.id, t.pan});
    if (t.isMuted) out.emplace_back(E::trackMuted{t.id, true});
    if (t.isSolo) out.emplace_back(E::trackSoloed{t.id, true});
    if (!t.isMIDI() && t.midiChannel != 0) out.emplace_back(E::midiChannelChanged{t.id, t.midiChannel});
    if (!t.isMIDI() && t.midiProgram != 0) out.emplace_back(E::midiProgramChanged{t.id, t.midiProgram});
    if (t.instrumentPluginID) {
        if (const Plugin* p = find(from.plugins, *t.instrumentPluginID)) {
            const auto& c = p->componentDescription;
            out.emplace_back(E::instrumentPluginSet{t.id, p->id, c.componentType, c.componentSubType,
                                                    c.componentManufacturer, p->displayName});
            if (p->isBypassed) out.emplace_back(E::pluginBypassed{p->id, true});
            if (p->presetData)
                out.emplace_back(E::instrumentPluginPresetChanged{t.id, p->id, *p->presetData});
        }
    }
    if (t.deletedAt) out.emplace_back(E::trackDeleted{t.id, *t.deletedAt});
}

void recreatePlugin(const Plugin& p, std::vector<DAWEvent>& out) {
    const auto& c = p.componentDescription;
    if (p.isMaster()) {
        out.emplace_back(E::masterPluginAdded{p.id, c.componentType, c.componentSubType,
                                              c.componentManufacturer, p.order, p.displayName});
        if (p.isBypassed) out.emplace_back(E::masterPluginBypassed{p.id, true});
        if (p.presetData) out.emplace_back(E::masterPluginPresetChanged{p.id, *p.presetData});
    } else {
        out.emplace_back(E::pluginAdded{p.id, p.trackID, c.componentType, c.componentSubType,
                                        c.componentManufacturer, p.order, p.displayName});
        if (p.isBypassed) out.emplace_back(E::pluginBypassed{p.id, true});
        if (p.presetData) out.emplace_back(E::pluginPresetChanged{p.id, *p.presetData});
    }
}

void recreateClip(const S::Clip& c, std::vector<DAWEvent>& out) {
    out.emplace_back(E::clipAdded{c.id, c.takeID, c.startTime, c.duration});
    if (c.isMuted) out.emplace_back(E::clipMuted{c.id, true});
    if (c.deletedAt) out.emplace_back(E::clipDeleted{c.id, *c.deletedAt});
}

void recreateFragment(const S::Fragment& f, std::vector<DAWEvent>& out) {
    out.emplace_back(E::fragmentAdded{f.id, f.clipID, f.audioFileURL, f.offsetInClip, f.duration});
}

void recreateMIDIClip(const MIDIClip& c, std::vector<DAWEvent>& out) {
    out.emplace_back(E::midiClipAdded{c.id, c.takeID, c.startBeat, c.durationBeats});
    if (c.deletedAt) out.emplace_back(E::midiClipDeleted{c.id, *c.deletedAt});
}

void recreateNote(const MIDINote& n, std::vector<DAWEvent>& out) {
    out.emplace_back(
        E::midiNoteAdded{n.id, n.clipID, n.pitch, n.velocity, n.startBeat, n.durationBeats, n.channel});
}

// A take with everything the take's removal takes with it: its clips and their fragments.
void recreateTake(const S& from, const S::Take& take, std::vector<DAWEvent>& out) {
    out.emplace_back(E::takeAdded{take.id, take.trackID, take.name, take.startTime});
    for (const Uuid& clipID : merge::sortedKeys(from.clips)) {
        const S::Clip& clip = from.clips.at(clipID);
        if (clip.takeID != take.id) continue;
        recreateClip(clip, out);
        for (const Uuid& fragmentID : merge::sortedKeys(from.fragments)) {
            const S::Fragment& fragment = from.fragments.at(fragmentID);
            if (fragment.clipID == clip.id) recreateFragment(fragment, out);
        }
    }
}

// The events that restate the chosen side's value of one conflict's property.
void resolutionFor(const Conflict& conflict, const S& chosen, Date now, std::vector<DAWEvent>& out) {
    std::visit(
        [&](const auto& c) {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, P::trackVolume>) {
                const S::Track* t = find(chosen.tracks, c.trackID);
                out.emplace_back(E::trackVolumeChanged{c.trackID, t ? t->volume : 0.8});
            } else if constexpr (std::is_same_v<T, P::trackPan>) {
                const S::Track* t = find(chosen.tracks, c.trackID);
                out.emplace_back(E::trackPanChanged{c.trackID, t ? t->pan : 0.0});
            } else if constexpr (std::is_same_v<T, P::trackMute>) {
                const S::Track* t = find(chosen.tracks, c.trackID);
                out.emplace_back(E::trackMuted{c.trackID, t ? t->isMuted : false});
            } else if constexpr (std::is_same_v<T, P::trackSolo>) {
                const S::Track* t = find(chosen.tracks, c.trackID);
                out.emplace_back(E::trackSoloed{c.trackID, t ? t->isSolo : false});
            } else if constexpr (std::is_same_v<T, P::trackName>) {
                const S::Track* t = find(chosen.tracks, c.trackID);
                out.emplace_back(E::trackRenamed{c.trackID, t ? t->name : std::string()});
            } else if constexpr (std::is_same_v<T, P::trackOrder>) {
                const S::Track* t = find(chosen.tracks, c.trackID);
                out.emplace_back(E::trackOrderChanged{c.trackID, t ? t->order : 0});
            } else if constexpr (std::is_same_v<T, P::trackDeleted> || std::is_same_v<T, P::trackRestored>) {
                const S::Track* t = find(chosen.tracks, c.trackID);
                if (t && t->deletedAt)
                    out.emplace_back(E::trackDeleted{c.trackID, now});
                else
                    out.emplace_back(E::trackRestored{c.trackID});
            } else if constexpr (std::is_same_v<T, P::takeName>) {
                const S::Take* t = find(chosen.takes, c.takeID);
                out.emplace_back(E::takeRenamed{c.takeID, t ? t->name : std::string()});
            } else if constexpr (std::is_same_v<T, P::takeDeleted>) {
                // The chosen side's take comes back whole, since the other side's removal of it was
                // replayed before the merge commit.
                if (const S::Take* t = find(chosen.takes, c.takeID))
                    recreateTake(chosen, *t, out);
                else
                    out.emplace_back(E::takeDeleted{c.takeID});
            } else if constexpr (std::is_same_v<T, P::takeSelected>) {
                if (const Uuid* take = find(chosen.selectedTakes, c.trackID))
                    out.emplace_back(E::takeSelected{c.trackID, *take});
            } else if constexpr (std::is_same_v<T, P::clipPosition>) {
                if (const S::Clip* clip = find(chosen.clips, c.clipID))
                    out.emplace_back(E::clipMoved{c.clipID, clip->startTime});
            } else if constexpr (std::is_same_v<T, P::clipDuration>) {
                if (const S::Clip* clip = find(chosen.clips, c.clipID))
                    out.emplace_back(E::clipTrimmed{c.clipID, clip->startTime, clip->duration});
            } else if constexpr (std::is_same_v<T, P::clipMuted>) {
                const S::Clip* clip = find(chosen.clips, c.clipID);
                out.emplace_back(E::clipMuted{c.clipID, clip ? clip->isMuted : false});
            } else if constexpr (std::is_same_v<T, P::clipDeleted> || std::is_same_v<T, P::clipRestored>) {
                const S::Clip* clip = find(chosen.clips, c.clipID);
                if (clip && clip->deletedAt)
                    out.emplace_back(E::clipDeleted{c.clipID, now});
                else
                    out.emplace_back(E::clipRestored{c.clipID});
            } else if constexpr (std::is_same_v<T, P::midiClipPosition>) {
                if (const MIDIClip* clip = find(chosen.midiClips, c.clipID))
                    out.emplace_back(E::midiClipMoved{c.clipID, clip->startBeat});
            } else if constexpr (std::is_same_v<T, P::midiClipDuration>) {
                if (const MIDIClip* clip = find(chosen.midiClips, c.clipID))
                    out.emplace_back(E::midiClipResized{c.clipID, clip->durationBeats});
            } else if constexpr (std::is_same_v<T, P::midiClipDeleted> ||
                                 std::is_same_v<T, P::midiClipRestored>) {
                const MIDIClip* clip = find(chosen.midiClips, c.clipID);
                if (clip && clip->deletedAt)
                    out.emplace_back(E::midiClipDeleted{c.clipID, now});
                else
                    out.emplace_back(E::midiClipRestored{c.clipID});
            } else if constexpr (std::is_same_v<T, P::midiNoteModified>) {
                if (const MIDINote* n = find(chosen.midiNotes, c.noteID))
                    out.emplace_back(
                        E::midiNoteModified{c.noteID, n->pitch, n->velocity, n->startBeat, n->durationBeats});
            } else if constexpr (std::is_same_v<T, P::midiNoteDeleted>) {
                // As for takes: the chosen side's note comes back as that side has it.
                if (const MIDINote* n = find(chosen.midiNotes, c.noteID))
                    recreateNote(*n, out);
                else
                    out.emplace_back(E::midiNoteDeleted{c.noteID});
            } else if constexpr (std::is_same_v<T, P::songTempo>) {
                if (chosen.song) out.emplace_back(E::tempoChanged{chosen.song->tempo});
            } else if constexpr (std::is_same_v<T, P::songName>) {
                if (chosen.song) out.emplace_back(E::songRenamed{chosen.song->name});
            }
        },
        conflict.property.value());
}

// A name inside the diagnostic lists: quoted, with quotes, backslashes and control characters escaped.
std::string quoted(const std::string& name) {
    std::string out = "\"";
    for (const char ch : name) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c < 0x20 || c == 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += ch;
        }
    }
    return out + "\"";
}

void writeDiagnostics(std::ostream& os, const char* side, const S& state) {
    os << "[Merge] " << side << " - tracks: " << state.tracks.size() << ", takes: " << state.takes.size()
       << ", clips: " << state.clips.size() << ", fragments: " << state.fragments.size()
       << ", midiClips: " << state.midiClips.size() << ", midiNotes: " << state.midiNotes.size() << "\n";
}

void writeMIDITracks(std::ostream& os, const char* side, const S& state) {
    std::vector<std::string> names;
    for (const S::Track* t : merge::tracksByCreation(state))
        if (t->isMIDI()) names.push_back(quoted(t->name));
    os << "[Merge] " << side << " MIDI tracks: " << names.size() << " - [";
    for (std::size_t i = 0; i < names.size(); ++i)
        os << (i ? ", " : "") << names[i];
    os << "]\n";
}

// Appends events and keeps the state they lead to, so that later decisions see earlier events.
struct Emitter {
    std::vector<DAWEvent>& events;
    S& result;
    void emit(std::vector<DAWEvent> more) {
        for (DAWEvent& e : more) {
            result.apply(e);
            events.push_back(std::move(e));
        }
    }
    void emit(DAWEvent e) {
        result.apply(e);
        events.push_back(std::move(e));
    }
};

template <class T> bool resolves(const std::vector<DAWEvent>& events, const Uuid& trackID) {
    return std::any_of(events.begin(), events.end(), [&](const DAWEvent& e) {
        const T* p = e.get<T>();
        return p && p->id == trackID;
    });
}

} // namespace

MergeResult CommitDAG::merge(const std::string& sourceBranch, const std::string& authorID) {
    const auto source = branches_.find(sourceBranch);
    if (source == branches_.end()) return MergeResult::failure{MergeError::branchNotFound};
    const auto target = branches_.find(currentBranchName_);
    if (target == branches_.end()) return MergeResult::failure{MergeError::noCurrentBranch};
    const CommitID sourceHead = source->second.headCommitID;
    const CommitID targetHead = target->second.headCommitID;
    if (sourceHead == targetHead || isAncestor(sourceHead, targetHead)) return MergeResult::alreadyUpToDate{};
    if (isAncestor(targetHead, sourceHead)) {
        target->second.headCommitID = sourceHead;
        heads_.erase(targetHead);
        heads_.insert(sourceHead);
        return MergeResult::fastForward{sourceHead};
    }
    const std::optional<CommitID> base = findCommonAncestor(sourceHead, targetHead);
    if (!base) return MergeResult::failure{MergeError::noCommonAncestor};
    std::vector<Conflict> conflicts = detectConflicts(*base, targetHead, sourceHead);
    if (!conflicts.empty())
        return MergeResult::conflicts{MergeConflictSet{Uuid::random(), sourceBranch, currentBranchName_,
                                                       *base, sourceHead, targetHead, std::move(conflicts)}};
    return createMergeCommit(sourceBranch, sourceHead, targetHead, authorID, {}, base);
}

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
    return createMergeCommit("remote", remoteHead, localHead, authorID, {}, std::nullopt);
}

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
    std::vector<DAWEvent> events;
    for (const Conflict& conflict : conflictSet.conflicts)
        resolutionFor(conflict, conflict.resolution == Resolution::keepLocal ? ours : theirs, now, events);
    return createMergeCommit(conflictSet.sourceBranch, conflictSet.sourceHead, conflictSet.targetHead,
                             authorID, events, conflictSet.commonAncestor);
}

std::vector<DAWEvent> CommitDAG::resolutionEvents(const MergeConflictSet& conflictSet) const {
    const S theirs = stateAt(conflictSet.sourceHead);
    const Date now = Date::now();
    std::vector<DAWEvent> events;
    for (const Conflict& conflict : conflictSet.conflicts)
        resolutionFor(conflict, theirs, now, events);
    return events;
}

MergeResult CommitDAG::acceptAllRemote(const MergeConflictSet& conflictSet, const std::string& authorID) {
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
    const std::optional<S> base = commonAncestor ? std::optional<S>(stateAt(*commonAncestor)) : std::nullopt;

    {
        std::ostringstream lines;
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
    std::vector<DAWEvent> events = resolutionEvents;
    Emitter out{events, result};

    // Track property changes made on the source side only.
    if (base) {
        for (const S::Track* t : merge::tracksByCreation(theirs)) {
            const S::Track* o = find(ours.tracks, t->id);
            if (!o) continue;
            S::Track fallback;
            fallback.volume = 0.8;
            fallback.pan = 0.0;
            const S::Track* b = find(base->tracks, t->id);
            if (!b) b = &fallback;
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
        recreateTrack(theirs, *t, more);
        out.emit(std::move(more));
    }

    for (std::size_t rank = 0; rank < mergedTracks.size(); ++rank)
        if (mergedTracks[rank]->order != static_cast<std::int64_t>(rank))
            out.emit(E::trackOrderChanged{mergedTracks[rank]->id, static_cast<std::int64_t>(rank)});

    // Entities only the source side has. One the base had was removed on our side and stays
    // removed (re-adding it would, for instance, double a split clip's audio); one the replay
    // already holds is not added again.
    const auto addedOnTheirSide = [&](const auto& theirsMap, const auto& oursMap, const auto& baseMap,
                                      const auto& resultMap, auto&& recreate) {
        for (const Uuid& id : merge::sortedKeys(theirsMap)) {
            if (oursMap.contains(id) || (base && baseMap.contains(id)) || resultMap.contains(id)) continue;
            std::vector<DAWEvent> more;
            recreate(theirsMap.at(id), more);
            out.emit(std::move(more));
        }
    };
    const S& b = base ? *base : ours; // only read when `base` is set
    addedOnTheirSide(theirs.takes, ours.takes, b.takes, result.takes, [&](const S::Take& take, auto& more) {
        more.emplace_back(E::takeAdded{take.id, take.trackID, take.name, take.startTime});
    });
    addedOnTheirSide(theirs.clips, ours.clips, b.clips, result.clips, recreateClip);
    addedOnTheirSide(theirs.fragments, ours.fragments, b.fragments, result.fragments, recreateFragment);
    addedOnTheirSide(theirs.midiClips, ours.midiClips, b.midiClips, result.midiClips, recreateMIDIClip);
    addedOnTheirSide(theirs.midiNotes, ours.midiNotes, b.midiNotes, result.midiNotes, recreateNote);

    // Work added on our side that the source side's replay wiped (a revert there restores a state
    // that predates it) is kept, parents before children.
    const auto keptFromOurSide = [&](const auto& oursMap, const auto& theirsMap, const auto& baseMap,
                                     const auto& resultMap, auto&& hasParent, auto&& recreate) {
        for (const Uuid& id : merge::sortedKeys(oursMap)) {
            if (theirsMap.contains(id) || (base && baseMap.contains(id)) || resultMap.contains(id)) continue;
            const auto& entity = oursMap.at(id);
            if (!hasParent(entity)) continue;
            std::vector<DAWEvent> more;
            recreate(entity, more);
            out.emit(std::move(more));
        }
    };
    if (ours.song && !result.song) {
        const S::Song& song = *ours.song;
        out.emit(E::songCreated{song.id, song.userID, song.name, song.tempo});
    }
    for (const S::Track* t : merge::tracksByCreation(ours)) {
        if (theirs.tracks.contains(t->id) || (base && base->tracks.contains(t->id)) ||
            result.tracks.contains(t->id))
            continue;
        std::vector<DAWEvent> more;
        recreateTrack(ours, *t, more);
        if (const Uuid* take = find(ours.selectedTakes, t->id))
            more.emplace_back(E::takeSelected{t->id, *take});
        out.emit(std::move(more));
    }
    keptFromOurSide(
        ours.plugins, theirs.plugins, b.plugins, result.plugins,
        [&](const Plugin& p) { return p.isMaster() || result.tracks.contains(p.trackID); },
        [&](const Plugin& p, auto& more) {
            // Instruments come with their track.
            if (p.order >= 0 || p.isMaster()) recreatePlugin(p, more);
        });
    keptFromOurSide(
        ours.takes, theirs.takes, b.takes, result.takes,
        [&](const S::Take& take) { return result.tracks.contains(take.trackID); },
        [&](const S::Take& take, auto& more) {
            more.emplace_back(E::takeAdded{take.id, take.trackID, take.name, take.startTime});
        });
    keptFromOurSide(
        ours.clips, theirs.clips, b.clips, result.clips,
        [&](const S::Clip& c) { return result.takes.contains(c.takeID); }, recreateClip);
    keptFromOurSide(
        ours.fragments, theirs.fragments, b.fragments, result.fragments,
        [&](const S::Fragment& f) { return result.clips.contains(f.clipID); }, recreateFragment);
    keptFromOurSide(
        ours.midiClips, theirs.midiClips, b.midiClips, result.midiClips,
        [&](const MIDIClip& c) { return result.takes.contains(c.takeID); }, recreateMIDIClip);
    keptFromOurSide(
        ours.midiNotes, theirs.midiNotes, b.midiNotes, result.midiNotes,
        [&](const MIDINote& n) { return result.midiClips.contains(n.clipID); }, recreateNote);

    Commit commit = Commit::make({targetHead, sourceHead}, authorID, std::move(events),
                                 "Merge branch '" + sourceBranch + "' into " + currentBranchName_);
    storeCommits({&commit}, false);
    heads_.erase(targetHead);
    heads_.erase(sourceHead);
    heads_.insert(commit.id);
    if (const auto current = branches_.find(currentBranchName_); current != branches_.end())
        current->second.headCommitID = commit.id;
    // `result` is exactly the replay of the new commit's ancestry.
    Derived& d = derived();
    d.cachedID = commit.id;
    d.cachedState = std::move(result);

    const std::optional<CommitID> ancestor = findCommonAncestor(sourceHead, targetHead);
    return MergeResult::merged{std::move(commit), ancestor.value_or(targetHead)};
}

} // namespace qv
