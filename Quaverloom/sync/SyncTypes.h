/*
 * Each outcome is a struct around one std::variant of small case structs. Its queries are built on
 * std::holds_alternative, and its text forms are defined in SyncTypes.cpp. A default-constructed
 * value holds the first alternative of its variant: UpToDate, unknown, upToDate or idle.
 * SyncResult sums up one song, and BranchSyncState, gathered per branch in a FetchResult, gives
 * where a branch stands. PushResult and PullResult cover single operations, PullError is the Error
 * carried when a pull fails, and SyncStatus tracks the current activity.
 */
#pragma once

// The small values in which the commit sync reports what it did and where each branch stands.

#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "model/Date.h"
#include "async/Async.h" // describeError
#include "model/HistoryRecords.h"
#include "vcs/Commit.h"
#include "vcs/RemoteBranch.h"
#include "vcs/RemoteMergeConflictSet.h"

namespace qv {

// The outcome of one song's sync.
struct SyncResult {
    // Pulled, Pushed and Merged each carry a commit count, which description() prints.
    struct Pulled {
        std::int64_t commitCount = 0;
    };
    struct Pushed {
        std::int64_t commitCount = 0;
    };
    struct Merged {
        std::int64_t commitCount = 0;
    };
    struct Conflicts {
        RemoteMergeConflictSet set;
    };
    struct Error {
        std::string message;
    };
    struct UpToDate {};
    // UpToDate comes first, so a default SyncResult is up to date.
    std::variant<UpToDate, Pulled, Pushed, Merged, Conflicts, Error> value;

    // True for UpToDate, Pulled, Pushed and Merged; false for Conflicts and Error.
    bool isSuccess() const { return !hasConflicts() && !std::holds_alternative<Error>(value); }
    bool hasConflicts() const { return std::holds_alternative<Conflicts>(value); }
    // Null unless value holds Conflicts.
    const RemoteMergeConflictSet* conflictSet() const;
    // True only for Pulled and Merged; Pushed and every other case give false.
    bool pulledOrMerged() const {
        return std::holds_alternative<Pulled>(value) || std::holds_alternative<Merged>(value);
    }
    // "Pulled 1 commit", "Merged 3 commits", "2 conflicts to resolve", "Error: ...", "Up to date".
    std::string description() const;
};

// The free form of SyncResult::description, defined in SyncTypes.cpp; the inline member below only
// forwards to it.
std::string syncResultDescription(const SyncResult& result);
inline std::string SyncResult::description() const {
    return syncResultDescription(*this);
}

// Where one branch stands against the server.
struct BranchSyncState {
    struct ahead {
        std::int64_t count = 0;
        // Each case defines its own defaulted == so that the defaulted == of BranchSyncState,
        // which compares the variant, can compile.
        friend bool operator==(const ahead&, const ahead&) = default;
    };
    struct behind {
        std::int64_t count = 0;
        friend bool operator==(const behind&, const behind&) = default;
    };
    struct diverged {
        // displayText and valueText show both counts of diverged, ahead first.
        std::int64_t ahead = 0;
        std::int64_t behind = 0;
        friend bool operator==(const diverged&, const diverged&) = default;
    };
    struct synced {
        friend bool operator==(const synced&, const synced&) = default;
    };
    struct noRemote {
        friend bool operator==(const noRemote&, const noRemote&) = default;
    };
    struct remoteOnly {
        friend bool operator==(const remoteOnly&, const remoteOnly&) = default;
    };
    struct unknown {
        friend bool operator==(const unknown&, const unknown&) = default;
    };
    // unknown comes first, so a default state, such as the one mainBranchState returns for a
    // missing branch, is unknown.
    std::variant<unknown, ahead, behind, diverged, synced, noRemote, remoteOnly> value;

    // True when value holds case T, for example is<synced>().
    template <class T> bool is() const { return std::holds_alternative<T>(value); }
    // diverged counts for both needsPush and needsPull.
    bool needsPush() const { return is<ahead>() || is<diverged>(); }
    // remoteOnly needs a pull but never a push.
    bool needsPull() const { return is<behind>() || is<diverged>() || is<remoteOnly>(); }
    bool isSynced() const { return is<synced>(); }
    // "↑2", "↓5", "↑2 ↓5", "Synced", "Local only", "Remote only", "Unknown".
    std::string displayText() const;
    // The plain value form of log lines: "ahead(count: 2)", "diverged(ahead: 1, behind: 3)", "synced".
    std::string valueText() const;

    // Two states are equal only when both hold the same case with equal counts.
    friend bool operator==(const BranchSyncState&, const BranchSyncState&) = default;
};

using BranchStates = std::map<std::string, BranchSyncState>;

// The outcome of one fetch.
struct FetchResult {
    std::vector<RemoteBranch> fetchedBranches;
    std::int64_t newCommitCount = 0;
    // Keyed by branch name; hasUpdates and mainBranchState read it.
    BranchStates branchStates;
    Date fetchedAt;
    bool hasUnknownEvents = false;

    bool hasUpdates() const;
    BranchSyncState mainBranchState() const;
};

// The outcome of one push. `failed` carries the error as thrown.
struct PushResult {
    struct success {
        std::int64_t newVersion = 0;
        std::int64_t pushedCommitCount = 0;
    };
    struct rejected {
        CommitID serverHead;
        std::int64_t serverVersion = 0;
    };
    struct failed {
        // Kept as an exception_ptr so it can be rethrown with std::rethrow_exception.
        std::exception_ptr error;
    };
    struct upToDate {};
    // upToDate is the default case.
    std::variant<upToDate, success, rejected, failed> value;

    // upToDate counts as success; rejected and failed do not.
    bool isSuccess() const {
        return std::holds_alternative<success>(value) || std::holds_alternative<upToDate>(value);
    }
    bool isRejected() const { return std::holds_alternative<rejected>(value); }
};

// Why a pull failed; what() is the user-facing text.
class PullError : public Error {
public:
    struct fetchFailed {
        // The underlying exception; its text in messages comes from describeError.
        std::exception_ptr error;
    };
    struct commitNotFound {
        std::string hash;
    };
    struct noRemoteBranch {};
    struct noCommonAncestor {};
    struct mergeInProgress {};
    struct uncommittedChanges {};
    using Case =
        std::variant<fetchFailed, commitNotFound, noRemoteBranch, noCommonAncestor, mergeInProgress, uncommittedChanges>;

    // Explicit, so a case struct never converts to a PullError by itself. The message is fixed at
    // construction from the case.
    explicit PullError(Case value);
    const Case& value() const { return value_; }
    // Returns a copy of what().
    std::string localizedDescription() const { return what(); }
    // "commitNotFound(hash: \"...\")", "noCommonAncestor", ...
    std::string valueText() const;

private:
    Case value_;
};

// The outcome of one pull.
struct PullResult {
    struct fastForward {
        CommitID newHead;
        std::int64_t commitCount = 0;
    };
    struct merged {
        Commit mergeCommit;
    };
    struct conflicts {
        RemoteMergeConflictSet set;
    };
    struct failed {
        // A shared_ptr to a const error, so copies of a PullResult share one error object.
        std::shared_ptr<const PullError> error;
    };
    struct upToDate {};
    std::variant<upToDate, fastForward, merged, conflicts, failed> value;

    // upToDate, fastForward and merged count as success; conflicts and failed do not.
    bool isSuccess() const {
        return std::holds_alternative<fastForward>(value) || std::holds_alternative<merged>(value) ||
               std::holds_alternative<upToDate>(value);
    }
    bool hasConflicts() const { return std::holds_alternative<conflicts>(value); }
    const RemoteMergeConflictSet* conflictSet() const;
};

// What the commit sync is doing.
struct SyncStatus {
    struct idle {
        friend bool operator==(const idle&, const idle&) = default;
    };
    struct fetching {
        friend bool operator==(const fetching&, const fetching&) = default;
    };
    struct pushing {
        friend bool operator==(const pushing&, const pushing&) = default;
    };
    struct pulling {
        friend bool operator==(const pulling&, const pulling&) = default;
    };
    struct merging {
        friend bool operator==(const merging&, const merging&) = default;
    };
    struct resolvingConflicts {
        friend bool operator==(const resolvingConflicts&, const resolvingConflicts&) = default;
    };
    struct error {
        std::string message;
        friend bool operator==(const error&, const error&) = default;
    };
    std::variant<idle, fetching, pushing, pulling, merging, resolvingConflicts, error> value;

    // True for fetching, pushing, pulling, merging and resolvingConflicts; false for idle and
    // error.
    bool isActive() const {
        return !std::holds_alternative<idle>(value) && !std::holds_alternative<error>(value);
    }
    std::string description() const;

    // Compares by case; two error states are equal only when their messages are equal.
    friend bool operator==(const SyncStatus&, const SyncStatus&) = default;
};

// One server branch as the network client hands it over.
struct RemoteBranchInfo {
    std::string name;
    // readBranches refuses an entry whose headCommitHash is not a commit hash or whose name is
    // empty.
    std::string headCommitHash;
    std::int64_t version = 0;

    // headCommitHash is taken unchanged; lastFetched is now.
    RemoteBranch toRemoteBranch(const std::string& remoteName) const;

    friend bool operator==(const RemoteBranchInfo&, const RemoteBranchInfo&) = default;
};

} // namespace qv
