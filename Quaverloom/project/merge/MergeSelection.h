#pragma once

#include <unordered_set>

#include "model/Uuid.h"

namespace qv {

struct MergePreview;

using UuidSet = std::unordered_set<Uuid>;

// Which changes of a MergePreview to take: one field per list, ids of pairs being the entity's id.
// The note lists and the tempo change are taken all or nothing. The default takes only those four.
struct MergeSelection {
    UuidSet selectedTrackIDs;
    UuidSet selectedModifiedTrackIDs;
    UuidSet selectedModifiedClipIDs;
    UuidSet selectedModifiedMidiClipIDs;
    UuidSet selectedDeletedTrackIDs;
    UuidSet selectedDeletedClipIDs;
    UuidSet selectedDeletedMidiClipIDs;
    UuidSet selectedTrimmedClipIDs;
    UuidSet selectedMutedClipIDs;
    UuidSet selectedMutedMidiClipIDs; // kept for the view; no edit event sets a MIDI clip's mute
    UuidSet selectedMutedTrackIDs;
    UuidSet selectedSoloChangedTrackIDs;
    UuidSet selectedPanChangedTrackIDs;
    UuidSet selectedOrderChangedTrackIDs;
    UuidSet selectedResizedMidiClipIDs;
    bool selectedAddedMidiNotes = true;
    bool selectedModifiedMidiNotes = true;
    bool selectedDeletedMidiNotes = true;
    UuidSet selectedRenamedTakeIDs;
    bool selectedTempoChange = true;
    UuidSet selectedAddedClipIDs;
    UuidSet selectedAddedMidiClipIDs;

    // Every entry of the preview's lists; a flag becomes whether its list has any.
    void selectAll(const MergePreview& preview);
    void deselectAll();
    bool hasSelection() const;
};

} // namespace qv
