#pragma once

// The merge vocabulary: outcomes, errors, conflicts and conflict sets. Plain values, memory only.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "model/Error.h"
#include "model/Uuid.h"
#include "vcs/Commit.h"

namespace qv {

enum class MergeError {
    branchNotFound,
    noCurrentBranch,
    noCommonAncestor,
    unresolvedConflicts,
    // The conflict set no longer matches the graph: its target branch is not current, or that
    // branch's head has moved since the set was made.
    staleConflictSet,
    // The song is recording or counting in: a merge would move the head under its new takes.
    recordingInProgress,
};
std::string_view toString(MergeError error);

// MergeError as a thrown error, for callers that report a failed merge by exception.
class MergeFailure : public Error {
public:
    explicit MergeFailure(MergeError error)
        : Error(std::string(toString(error)))
        , error_(error) {}
    MergeError error() const { return error_; }

private:
    MergeError error_;
};

// Which property of which entity a conflict is about. The names are for display; equality and
// hashing use the case and every payload value.
class ConflictProperty {
public:
    struct trackVolume {
        Uuid trackID;
        std::string trackName;
    };
    struct trackPan {
        Uuid trackID;
        std::string trackName;
    };
    struct trackMute {
        Uuid trackID;
        std::string trackName;
    };
    struct trackSolo {
        Uuid trackID;
        std::string trackName;
    };
    struct trackName {
        Uuid trackID;
    };
    struct trackOrder {
        Uuid trackID;
        std::string trackName;
    };
    struct trackDeleted {
        Uuid trackID;
        std::string trackName;
    };
    struct trackRestored {
        Uuid trackID;
        std::string trackName;
    };
    struct takeName {
        Uuid takeID;
        std::string takeName;
    };
    struct takeDeleted {
        Uuid takeID;
        std::string takeName;
    };
    struct takeSelected {
        Uuid trackID;
        std::string trackName;
    };
    struct clipPosition {
        Uuid clipID;
        std::string clipName;
    };
    struct clipDuration {
        Uuid clipID;
        std::string clipName;
    };
    struct clipMuted {
        Uuid clipID;
        std::string clipName;
    };
    struct clipDeleted {
        Uuid clipID;
        std::string clipName;
    };
    struct clipRestored {
        Uuid clipID;
        std::string clipName;
    };
    struct midiClipPosition {
        Uuid clipID;
        std::string clipName;
    };
    struct midiClipDuration {
        Uuid clipID;
        std::string clipName;
    };
    struct midiClipDeleted {
        Uuid clipID;
        std::string clipName;
    };
    struct midiClipRestored {
        Uuid clipID;
        std::string clipName;
    };
    struct midiNoteModified {
        Uuid noteID;
        std::string clipName;
    };
    struct midiNoteDeleted {
        Uuid noteID;
        std::string clipName;
    };
    struct songTempo {};
    struct songName {};

    using Case = std::variant<trackVolume, trackPan, trackMute, trackSolo, trackName, trackOrder,
                              trackDeleted, trackRestored, takeName, takeDeleted, takeSelected, clipPosition,
                              clipDuration, clipMuted, clipDeleted, clipRestored, midiClipPosition,
                              midiClipDuration, midiClipDeleted, midiClipRestored, midiNoteModified,
                              midiNoteDeleted, songTempo, songName>;

    ConflictProperty()
        : case_(songTempo{}) {}
    template <class T>
    requires std::is_constructible_v<Case, T&&> &&
        (!std::is_same_v<std::decay_t<T>, ConflictProperty>)ConflictProperty(T&& value)
        : case_(std::forward<T>(value)) {}

    const Case& value() const { return case_; }
    template <class T> bool is() const { return std::holds_alternative<T>(case_); }
    template <class T> const T* get() const { return std::get_if<T>(&case_); }

    // The entity's UUID; the all-zero UUID for the two song cases.
    Uuid entityID() const;
    // "Bass volume", "Track name", "Song tempo", ...
    std::string description() const;
    std::size_t hash() const;

    friend bool operator==(const ConflictProperty& a, const ConflictProperty& b);

private:
    Case case_;
};

// One property that both sides of a merge changed differently. Identified by its id; no equality.
struct Conflict {
    enum class ConflictResolution { pending, keepLocal, acceptRemote };

    Uuid id;
    ConflictProperty property;
    std::string baseValue;
    std::string oursValue;
    std::string theirsValue;
    ConflictResolution resolution = ConflictResolution::pending;
};

// The conflicts of one merge of a source (theirs) into a target branch (ours). Identified by its id.
struct MergeConflictSet {
    Uuid id;
    std::string sourceBranch;
    std::string targetBranch;
    CommitID commonAncestor;
    CommitID sourceHead;
    CommitID targetHead;
    std::vector<Conflict> conflicts;

    bool allResolved() const;
    bool hasConflicts() const { return !conflicts.empty(); }
    void keepAllLocal();
    void acceptAllRemote();
};

class MergeResult {
public:
    struct fastForward {
        CommitID newHead;
    };
    struct merged {
        Commit mergeCommit;
        CommitID commonAncestor;
    };
    struct conflicts {
        MergeConflictSet conflictSet;
    };
    struct failure {
        MergeError error;
    };
    struct alreadyUpToDate {};

    using Case = std::variant<fastForward, merged, conflicts, failure, alreadyUpToDate>;

    MergeResult()
        : case_(alreadyUpToDate{}) {}
    template <class T>
    requires std::is_constructible_v<Case, T&&> &&
        (!std::is_same_v<std::decay_t<T>, MergeResult>)MergeResult(T&& value)
        : case_(std::forward<T>(value)) {}

    const Case& value() const { return case_; }
    template <class T> bool is() const { return std::holds_alternative<T>(case_); }
    template <class T> const T* get() const { return std::get_if<T>(&case_); }

    // False for conflicts and failure.
    bool isSuccess() const { return !is<conflicts>() && !is<failure>(); }

private:
    Case case_;
};

} // namespace qv

template <> struct std::hash<qv::ConflictProperty> {
    std::size_t operator()(const qv::ConflictProperty& p) const noexcept { return p.hash(); }
};
