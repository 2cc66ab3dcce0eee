/*
 * Keeps the rules of the conflict sheets apart from their widgets. SelectiveMergeChoices edits its
 * own copy of the conflicts until apply hands that copy out once. conflictProgress turns a sync
 * conflict set into the header's counts, text and tint. The last three functions derive the
 * identifiers and symbol names that the sheets give their cards and buttons.
 */
#include "history/merge/ConflictChoices.h"

#include <type_traits>

namespace qv {

void SelectiveMergeChoices::choose(std::size_t index, Conflict::ConflictResolution resolution) {
    // An index past the end, or a pending choice, is ignored; this is why nothing can return a
    // conflict to pending.
    if (index >= conflicts_.size() || resolution == Conflict::ConflictResolution::pending) return;
    conflicts_[index].resolution = resolution;
}

// Overwrites every earlier choice, including ones made card by card.
void SelectiveMergeChoices::keepAllOurs() {
    for (Conflict& c : conflicts_)
        c.resolution = Conflict::ConflictResolution::keepLocal;
}

void SelectiveMergeChoices::acceptAllTheirs() {
    for (Conflict& c : conflicts_)
        c.resolution = Conflict::ConflictResolution::acceptRemote;
}

bool SelectiveMergeChoices::allChosen() const {
    for (const Conflict& c : conflicts_)
        if (c.resolution == Conflict::ConflictResolution::pending) return false;
    return true;
}

std::optional<std::vector<Conflict>> SelectiveMergeChoices::apply() {
    if (!canApply()) return std::nullopt;
    // Marked before returning, so a second call finds canApply false and gets nothing, even though
    // the list itself is unchanged.
    applied_ = true;
    return conflicts_;
}

ConflictProgress conflictProgress(const RemoteMergeConflictSet& set) {
    ConflictProgress p;
    p.resolved = set.resolvedCount();
    p.total = set.conflictCount();
    // With no conflicts, 0 of 0 counts as all resolved and tints green, but shown keeps the bar
    // and text hidden.
    p.shown = p.total > 0;
    p.text = std::to_string(p.resolved) + " of " + std::to_string(p.total) + " resolved";
    p.tint = p.resolved == p.total ? Tint::green : Tint::blue;
    return p;
}

std::string conflictCardID(std::size_t position) {
    return "conflictCard_" + std::to_string(position);
}

std::string optionButtonID(std::string_view label, const std::optional<std::string>& accessibilityId) {
    if (accessibilityId) return *accessibilityId;
    std::string id;
    for (const char c : label) {
        if (c == ' ') continue;
        // Only ASCII capitals are lowered and only spaces are dropped: "Keep Local" gives
        // "keeplocal", and other characters pass through unchanged.
        id += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return id;
}

std::string_view conflictSymbol(const ConflictProperty& property) {
    using P = ConflictProperty;
    // Each alternative of the property's variant is matched at compile time; any alternative not
    // named below falls to "trash".
    return std::visit(
        [](const auto& c) -> std::string_view {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, P::trackVolume>) return "speaker.wave.2";
            else if constexpr (std::is_same_v<T, P::trackPan>) return "slider.horizontal.3";
            else if constexpr (std::is_same_v<T, P::trackMute> || std::is_same_v<T, P::clipMuted>)
                return "speaker.slash";
            else if constexpr (std::is_same_v<T, P::trackSolo>) return "s.circle";
            else if constexpr (std::is_same_v<T, P::trackName> || std::is_same_v<T, P::takeName>)
                return "textformat";
            else if constexpr (std::is_same_v<T, P::trackOrder>) return "list.number";
            else if constexpr (std::is_same_v<T, P::takeSelected>) return "checkmark.circle";
            else if constexpr (std::is_same_v<T, P::clipPosition> || std::is_same_v<T, P::midiClipPosition>)
                return "arrow.left.and.right";
            else if constexpr (std::is_same_v<T, P::clipDuration> || std::is_same_v<T, P::midiClipDuration>)
                return "ruler";
            else if constexpr (std::is_same_v<T, P::midiNoteModified>) return "pianokeys";
            else if constexpr (std::is_same_v<T, P::songTempo>) return "metronome";
            else if constexpr (std::is_same_v<T, P::songName>) return "music.note.list";
            else return "trash"; // deleted and restored tracks, takes, clips, MIDI clips and notes
        },
        property.value());
}

} // namespace qv
