/*
 * Turns the sync outcome variants into user-facing and log text, and answers a few small queries
 * on them. Each text function passes a set of lambdas, merged by Overloaded, to std::visit. Every
 * alternative of the variant therefore needs its own case, or the call will not compile. Each
 * lambda returns std::string, because std::visit needs one return type from all of them.
 */
#include "sync/SyncTypes.h"

#include <string_view>

namespace qv {

namespace {

// Inherits from every lambda given and brings all their call operators into one overload set, so
// std::visit picks the case that matches the held type.
template <class... F> struct Overloaded : F... {
    using F::operator()...;
};
// Deduction guide: lets Overloaded{lambda, ...} deduce its base types from the lambdas themselves.
template <class... F> Overloaded(F...) -> Overloaded<F...>;

// Joins prefix, number, a space and the noun, and adds "s" for every count but 1. ("Pulled ", 1,
// "commit") gives "Pulled 1 commit", ("Merged ", 3, "commit") gives "Merged 3 commits", and a
// count of 0 gives "0 commits".
std::string counted(std::string_view prefix, std::int64_t n, std::string_view noun) {
    std::string text(prefix);
    text += std::to_string(n);
    text += ' ';
    text += noun;
    if (n != 1) text += 's';
    return text;
}

// The up and down arrows as UTF-8 text; operator+ joins them with std::string in displayText.
const char* const upArrow = "\u2191";
const char* const downArrow = "\u2193";

// Yields the text that PullError hands to Error as its what() message.
std::string pullErrorText(const PullError::Case& value) {
    return std::visit(
        Overloaded{
            [](const PullError::fetchFailed& e) { return "Fetch failed: " + describeError(e.error); },
            [](const PullError::commitNotFound& e) {
                // Only the first eight characters of the hash are shown. A shorter hash is shown
                // whole, since substr clips the count.
                return "Commit " + e.hash.substr(0, 8) + " not found - try fetching again";
            },
            [](const PullError::noRemoteBranch&) { return std::string("No remote tracking branch found"); },
            [](const PullError::noCommonAncestor&) {
                return std::string("Cannot merge: no common ancestor found");
            },
            [](const PullError::mergeInProgress&) { return std::string("A merge is already in progress"); },
            [](const PullError::uncommittedChanges&) {
                return std::string("Cannot pull with uncommitted changes");
            },
        },
        value);
}

} // namespace

// The pointer refers into value. It stays valid only while this result lives and still holds
// Conflicts, and it is null for every other case.
const RemoteMergeConflictSet* SyncResult::conflictSet() const {
    const auto* c = std::get_if<Conflicts>(&value);
    return c ? &c->set : nullptr;
}

std::string syncResultDescription(const SyncResult& result) {
    using SR = SyncResult;
    return std::visit(Overloaded{
                          [](const SR::Pulled& r) { return counted("Pulled ", r.commitCount, "commit"); },
                          [](const SR::Pushed& r) { return counted("Pushed ", r.commitCount, "commit"); },
                          [](const SR::Merged& r) { return counted("Merged ", r.commitCount, "commit"); },
                          [](const SR::Conflicts& r) {
                              // An empty prefix puts the count first, so two conflicts give "2
                              // conflicts to resolve". The size is cast to the signed type that
                              // counted takes.
                              return counted("", static_cast<std::int64_t>(r.set.conflicts.size()), "conflict") +
                                     " to resolve";
                          },
                          [](const SR::Error& r) { return "Error: " + r.message; },
                          [](const SR::UpToDate&) { return std::string("Up to date"); },
                      },
                      result.value);
}

std::string BranchSyncState::displayText() const {
    return std::visit(Overloaded{
                          [](const ahead& s) { return upArrow + std::to_string(s.count); },
                          [](const behind& s) { return downArrow + std::to_string(s.count); },
                          [](const diverged& s) {
                              // For example, ahead 2 and behind 5 gives "↑2 ↓5".
                              return upArrow + std::to_string(s.ahead) + " " + downArrow + std::to_string(s.behind);
                          },
                          [](const synced&) { return std::string("Synced"); },
                          [](const noRemote&) { return std::string("Local only"); },
                          [](const remoteOnly&) { return std::string("Remote only"); },
                          [](const unknown&) { return std::string("Unknown"); },
                      },
                      value);
}

std::string BranchSyncState::valueText() const {
    return std::visit(Overloaded{
                          [](const ahead& s) { return "ahead(count: " + std::to_string(s.count) + ")"; },
                          [](const behind& s) { return "behind(count: " + std::to_string(s.count) + ")"; },
                          [](const diverged& s) {
                              return "diverged(ahead: " + std::to_string(s.ahead) +
                                     ", behind: " + std::to_string(s.behind) + ")";
                          },
                          [](const synced&) { return std::string("synced"); },
                          [](const noRemote&) { return std::string("noRemote"); },
                          [](const remoteOnly&) { return std::string("remoteOnly"); },
                          [](const unknown&) { return std::string("unknown"); },
                      },
                      value);
}

// True when any branch needs a pull (behind, diverged or remoteOnly). Branches that are only ahead
// do not count, and an empty map gives false.
bool FetchResult::hasUpdates() const {
    for (const auto& [name, state] : branchStates)
        if (state.needsPull()) return true;
    return false;
}

BranchSyncState FetchResult::mainBranchState() const {
    // The lookup key is built as a std::string from mainBranchName.
    const auto it = branchStates.find(std::string(mainBranchName));
    // A missing main branch yields a default BranchSyncState, which holds unknown.
    return it == branchStates.end() ? BranchSyncState{} : it->second;
}

// The base Error is built before value_, so the message is taken from value before value is moved
// away.
PullError::PullError(Case value)
    : Error(pullErrorText(value))
    , value_(std::move(value)) {}

// Unlike what(), this shows the full hash and the raw error description.
std::string PullError::valueText() const {
    return std::visit(Overloaded{
                          [](const fetchFailed& e) { return "fetchFailed(" + describeError(e.error) + ")"; },
                          [](const commitNotFound& e) { return "commitNotFound(hash: \"" + e.hash + "\")"; },
                          [](const noRemoteBranch&) { return std::string("noRemoteBranch"); },
                          [](const noCommonAncestor&) { return std::string("noCommonAncestor"); },
                          [](const mergeInProgress&) { return std::string("mergeInProgress"); },
                          [](const uncommittedChanges&) { return std::string("uncommittedChanges"); },
                      },
                      value_);
}

const RemoteMergeConflictSet* PullResult::conflictSet() const {
    // Same rule as SyncResult::conflictSet: a pointer into value, null unless value holds
    // conflicts.
    const auto* c = std::get_if<conflicts>(&value);
    return c ? &c->set : nullptr;
}

// Only the error case carries text of its own; every other case maps to a fixed label.
std::string SyncStatus::description() const {
    return std::visit(Overloaded{
                          [](const idle&) { return std::string("Idle"); },
                          [](const fetching&) { return std::string("Fetching..."); },
                          [](const pushing&) { return std::string("Pushing..."); },
                          [](const pulling&) { return std::string("Pulling..."); },
                          [](const merging&) { return std::string("Merging..."); },
                          [](const resolvingConflicts&) { return std::string("Resolving conflicts..."); },
                          [](const error& s) { return "Error: " + s.message; },
                      },
                      value);
}

RemoteBranch RemoteBranchInfo::toRemoteBranch(const std::string& remoteName) const {
    // The remote name is not part of RemoteBranchInfo, so it comes from the caller.
    return RemoteBranch{name, remoteName, CommitID{headCommitHash}, version, Date::now()};
}

} // namespace qv
