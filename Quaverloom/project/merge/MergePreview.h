#pragma once

// The differences between the head of a source branch and the current branch, by category.
//
// Every list is three-way: an entry names something the source branch changed since the common
// ancestor and whose value the current branch does not already have. A change made only on the
// current branch is never listed, so taking a listed change cannot undo the current branch's own
// work. Without a common ancestor nothing is known about who changed what, and every difference
// between the two heads is listed.

#include <optional>
#include <string>
#include <vector>

#include "model/HistoryRecords.h"
#include "model/ProjectState.h"
#include "vcs/MergeTypes.h"

namespace qv {

struct MergeSelection;

// One entity as the current branch (`target`) and the source branch (`source`) hold it.
template <class T> struct MergePair {
    T target;
    T source;
    const Uuid& id() const { return target.id; }
};

using TrackPair = MergePair<ProjectState::Track>;
using TakePair = MergePair<ProjectState::Take>;
using ClipPair = MergePair<ProjectState::Clip>;
using MIDIClipPair = MergePair<MIDIClip>;
using MIDINotePair = MergePair<MIDINote>;

struct TempoChange {
    double target = 0.0;
    double source = 0.0;
};

// A plain value: the lists are computed from the stored states on every call and never cached.
// Lists sorted by the tracks' createdAt say so; the others come in UUID order.
struct MergePreview {
    std::string sourceBranch;
    std::string targetBranch;
    ProjectState sourceState;
    ProjectState targetState;
    std::optional<ProjectState> baseState;
    std::optional<CommitID> sourceHead;
    std::optional<CommitID> targetHead;
    std::optional<CommitID> commonAncestor;

    // Active source tracks the target lacks (createdAt order). A track the target deleted is listed
    // only when the source restored it since the ancestor (or there is no ancestor).
    std::vector<ProjectState::Track> addedTracks() const;
    std::vector<TrackPair> modifiedTracks() const; // name or volume; createdAt of `target`
    std::vector<ClipPair> modifiedClips() const;   // start time or take
    std::vector<MIDIClipPair> modifiedMidiClips() const;
    std::vector<ProjectState::Track> deletedTracks() const; // the target's copies, createdAt order
    std::vector<ProjectState::Clip> deletedClips() const;   // the target's copies
    std::vector<MIDIClip> deletedMidiClips() const;         // the target's copies
    std::vector<ClipPair> trimmedClips() const;
    std::vector<ClipPair> mutedClips() const;
    std::vector<MIDIClipPair> mutedMidiClips() const;
    std::vector<TrackPair> mutedTracks() const;
    std::vector<TrackPair> soloChangedTracks() const;
    std::vector<TrackPair> panChangedTracks() const;
    std::vector<TrackPair> orderChangedTracks() const;
    std::vector<MIDIClipPair> resizedMidiClips() const;
    // Notes the source added to MIDI clips the target has; notes of new clips travel with their clip.
    std::vector<MIDINote> addedMidiNotes() const;
    std::vector<MIDINotePair> modifiedMidiNotes() const;
    std::vector<MIDINote> deletedMidiNotes() const; // the target's copies
    std::vector<TakePair> renamedTakes() const;
    std::optional<TempoChange> tempoChange() const;
    // Active clips and MIDI clips the source added on tracks active on both sides, with their
    // fragments or notes; a clip whose take is new brings that take.
    std::vector<ProjectState::Clip> addedClips() const;
    std::vector<MIDIClip> addedMidiClips() const;

    bool hasChanges() const;

    // Properties of the selected entries that both sides changed, to different values, since the
    // common ancestor; each new and pending. Empty without an ancestor.
    std::vector<Conflict> conflicts(const MergeSelection& selection) const;
    // Whether both sides changed the track's name, volume, pan or order differently, selection aside.
    bool trackHasConflict(const Uuid& trackID) const;
};

} // namespace qv
