/*
 * Fills, clears and queries a MergeSelection against a MergePreview. `selectAll` reruns each
 * preview list and stores the ids it yields; the three note lists and the tempo change are reduced
 * to flags that are true when their list is non-empty. `hasSelection` reports whether any set has
 * an id or any flag is true. Because the preview recomputes on every call, a selection stays in
 * step only while the preview's states are unchanged.
 */
#include "project/merge/MergeSelection.h"

#include "project/merge/MergePreview.h"

namespace qv {

namespace {

// Pairs expose `id()` and plain entities an `id` field; the requires-expression picks the right
// one at compile time. Duplicate ids collapse in the set.
template <class List> UuidSet idsOf(const List& list) {
    UuidSet ids;
    ids.reserve(list.size());
    for (const auto& entry : list) {
        if constexpr (requires { entry.id(); })
            ids.insert(entry.id());
        else
            ids.insert(entry.id);
    }
    return ids;
}

} // namespace

void MergeSelection::selectAll(const MergePreview& preview) {
    selectedTrackIDs = idsOf(preview.addedTracks());
    selectedModifiedTrackIDs = idsOf(preview.modifiedTracks());
    selectedModifiedClipIDs = idsOf(preview.modifiedClips());
    selectedModifiedMidiClipIDs = idsOf(preview.modifiedMidiClips());
    selectedDeletedTrackIDs = idsOf(preview.deletedTracks());
    selectedDeletedClipIDs = idsOf(preview.deletedClips());
    selectedDeletedMidiClipIDs = idsOf(preview.deletedMidiClips());
    selectedTrimmedClipIDs = idsOf(preview.trimmedClips());
    selectedMutedClipIDs = idsOf(preview.mutedClips());
    selectedMutedMidiClipIDs = idsOf(preview.mutedMidiClips());
    selectedMutedTrackIDs = idsOf(preview.mutedTracks());
    selectedSoloChangedTrackIDs = idsOf(preview.soloChangedTracks());
    selectedPanChangedTrackIDs = idsOf(preview.panChangedTracks());
    selectedOrderChangedTrackIDs = idsOf(preview.orderChangedTracks());
    selectedResizedMidiClipIDs = idsOf(preview.resizedMidiClips());
    selectedAddedMidiNotes = !preview.addedMidiNotes().empty();
    selectedModifiedMidiNotes = !preview.modifiedMidiNotes().empty();
    selectedDeletedMidiNotes = !preview.deletedMidiNotes().empty();
    selectedRenamedTakeIDs = idsOf(preview.renamedTakes());
    selectedTempoChange = preview.tempoChange().has_value();
    selectedAddedClipIDs = idsOf(preview.addedClips());
    selectedAddedMidiClipIDs = idsOf(preview.addedMidiClips());
}

// A default-constructed selection has the four flags set to true, so after the sets are reset
// those flags are cleared explicitly.
void MergeSelection::deselectAll() {
    *this = MergeSelection{};
    selectedAddedMidiNotes = selectedModifiedMidiNotes = selectedDeletedMidiNotes = selectedTempoChange =
        false;
}

// Checks the fifteen sets in the list first, then the flags and the three remaining sets.
bool MergeSelection::hasSelection() const {
    for (const UuidSet* set :
         {&selectedTrackIDs, &selectedModifiedTrackIDs, &selectedModifiedClipIDs,
          &selectedModifiedMidiClipIDs, &selectedDeletedTrackIDs, &selectedDeletedClipIDs,
          &selectedDeletedMidiClipIDs, &selectedTrimmedClipIDs, &selectedMutedClipIDs,
          &selectedMutedMidiClipIDs, &selectedMutedTrackIDs, &selectedSoloChangedTrackIDs,
          &selectedPanChangedTrackIDs, &selectedOrderChangedTrackIDs, &selectedResizedMidiClipIDs})
        if (!set->empty()) return true;
    return selectedAddedMidiNotes || selectedModifiedMidiNotes || selectedDeletedMidiNotes ||
           !selectedRenamedTakeIDs.empty() || selectedTempoChange || !selectedAddedClipIDs.empty() ||
           !selectedAddedMidiClipIDs.empty();
}

} // namespace qv
