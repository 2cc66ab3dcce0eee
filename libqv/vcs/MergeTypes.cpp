/*
 * Gives the merge types their behaviour: error names, and, for conflict properties, the entity id,
 * a display text, and an equality with a matching hash. All of these read the active variant case
 * through one helper, partsOf. description appends a per-case suffix to the payload's name, while
 * hash and operator== use the case index, the id and the name compared as text. The conflict set
 * methods read or overwrite the resolution of every conflict in the list.
 */
#include "vcs/MergeTypes.h"

#include "model/Text.h"

namespace qv {

// A value outside the listed enumerators falls through the switch and is named "unknown".
std::string_view toString(MergeError error) {
    switch (error) {
    case MergeError::branchNotFound:
        return "branchNotFound";
    case MergeError::noCurrentBranch:
        return "noCurrentBranch";
    case MergeError::noCommonAncestor:
        return "noCommonAncestor";
    case MergeError::unresolvedConflicts:
        return "unresolvedConflicts";
    case MergeError::staleConflictSet:
        return "staleConflictSet";
    case MergeError::recordingInProgress:
        return "recordingInProgress";
    }
    return "unknown";
}

namespace {

using P = ConflictProperty;

// Chosen at compile time per case, and several cases share a suffix, so " mute" serves both tracks
// and audio clips. trackName and the two song cases get the empty text, since description writes
// whole texts for them.
template <class T> constexpr const char* suffixOf() {
    if constexpr (std::is_same_v<T, P::trackVolume>)
        return " volume";
    else if constexpr (std::is_same_v<T, P::trackPan>)
        return " pan";
    else if constexpr (std::is_same_v<T, P::trackMute>)
        return " mute";
    else if constexpr (std::is_same_v<T, P::trackSolo>)
        return " solo";
    else if constexpr (std::is_same_v<T, P::trackOrder>)
        return " order";
    else if constexpr (std::is_same_v<T, P::trackDeleted>)
        return " deletion";
    else if constexpr (std::is_same_v<T, P::trackRestored>)
        return " restoration";
    else if constexpr (std::is_same_v<T, P::takeName>)
        return " name";
    else if constexpr (std::is_same_v<T, P::takeDeleted>)
        return " deletion";
    else if constexpr (std::is_same_v<T, P::takeSelected>)
        return " take selection";
    else if constexpr (std::is_same_v<T, P::clipPosition> || std::is_same_v<T, P::midiClipPosition>)
        return " position";
    else if constexpr (std::is_same_v<T, P::clipDuration> || std::is_same_v<T, P::midiClipDuration>)
        return " duration";
    else if constexpr (std::is_same_v<T, P::clipMuted>)
        return " mute";
    else if constexpr (std::is_same_v<T, P::clipDeleted> || std::is_same_v<T, P::midiClipDeleted>)
        return " deletion";
    else if constexpr (std::is_same_v<T, P::clipRestored> || std::is_same_v<T, P::midiClipRestored>)
        return " restoration";
    else if constexpr (std::is_same_v<T, P::midiNoteModified>)
        return " note";
    else if constexpr (std::is_same_v<T, P::midiNoteDeleted>)
        return " note deletion";
    else
        return "";
}

// The (id, name) pair of a case; cases without one give the zero UUID and an empty name.
struct Parts {
    Uuid id;
    const std::string* name = nullptr;
};

// The branches are tried in order, so takeSelected, which holds trackID and trackName, gives the
// track pair before the takeID branch is reached. The last branch covers the two note cases and
// names them by their clip. The name pointer points into the payload, so it is valid only while
// the property lives.
Parts partsOf(const P::Case& value) {
    return std::visit(
        [](const auto& c) -> Parts {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, P::trackName>)
                return {c.trackID, nullptr};
            else if constexpr (std::is_same_v<T, P::songTempo> || std::is_same_v<T, P::songName>)
                return {};
            else if constexpr (requires {
                                   c.trackID;
                                   c.trackName;
                               })
                return {c.trackID, &c.trackName};
            else if constexpr (requires { c.takeID; })
                return {c.takeID, &c.takeName};
            else if constexpr (requires { c.clipID; })
                return {c.clipID, &c.clipName};
            else
                return {c.noteID, &c.clipName};
        },
        value);
}

} // namespace

Uuid ConflictProperty::entityID() const {
    return partsOf(case_).id;
}

// Example: trackVolume with name "Bass" gives "Bass" + " volume" = "Bass volume", and
// midiNoteDeleted in clip "Riff" gives "Riff note deletion". The three cases without a name return
// fixed texts, so the name is dereferenced only where partsOf set it.
std::string ConflictProperty::description() const {
    return std::visit(
        [this](const auto& c) -> std::string {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, trackName>)
                return "Track name";
            else if constexpr (std::is_same_v<T, songTempo>)
                return "Song tempo";
            else if constexpr (std::is_same_v<T, songName>)
                return "Song name";
            else
                return *partsOf(case_).name + suffixOf<T>();
        },
        case_);
}

std::size_t ConflictProperty::hash() const {
    const Parts parts = partsOf(case_);
    // The case index goes in first, so a volume conflict and a pan conflict on the same track hash
    // apart.
    std::size_t h = std::hash<std::size_t>{}(case_.index());
    h ^= parts.id.hash() + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    // Canonically equivalent names are equal, so they must hash alike.
    if (parts.name)
        h ^= std::hash<std::string>{}(normalizedNFC(*parts.name)) + 0x9e3779b97f4a7c15ULL + (h << 6);
    return h;
}

bool operator==(const ConflictProperty& a, const ConflictProperty& b) {
    if (a.case_.index() != b.case_.index()) return false;
    const Parts pa = partsOf(a.case_);
    const Parts pb = partsOf(b.case_);
    if (pa.id != pb.id) return false;
    // Equal indices mean both sides hold a name or neither does, so pb.name is read only when it
    // is set.
    return !pa.name || textEquals(*pa.name, *pb.name);
}

// An empty set counts as resolved.
bool MergeConflictSet::allResolved() const {
    for (const Conflict& c : conflicts)
        if (c.resolution == Conflict::ConflictResolution::pending) return false;
    return true;
}

// Overwrites every resolution, including ones already chosen.
void MergeConflictSet::keepAllLocal() {
    for (Conflict& c : conflicts)
        c.resolution = Conflict::ConflictResolution::keepLocal;
}

void MergeConflictSet::acceptAllRemote() {
    for (Conflict& c : conflicts)
        c.resolution = Conflict::ConflictResolution::acceptRemote;
}

} // namespace qv
