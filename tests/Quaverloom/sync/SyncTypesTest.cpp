/*
 * Unit tests for the sync value types: the text each variant shows, the true/false helpers derived
 * from it, equality, and the JSON wire form of a remote branch. Most tests are tables that pair a
 * constructed variant with its expected string and flags, then check every row in one loop.
 * setWith builds conflict sets with a chosen number already resolved, so the conflict count can be
 * shown to include resolved ones. FetchResult and RemoteBranchInfo tests cover the lookup of
 * "main", the update flag, and a parse that rejects any missing key.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "sync/SyncTypes.h"
#include "sync/SyncWire.h"

namespace qv {
namespace {

using S = BranchSyncState;

// Builds n conflicts, each with a fresh random id, and marks the first `resolved` of them
// keepLocal; setWith(3, 2) gives three conflicts, two marked and the third left with its default
// resolution.
RemoteMergeConflictSet setWith(std::size_t n, std::size_t resolved) {
    RemoteMergeConflictSet set;
    for (std::size_t i = 0; i < n; ++i) {
        Conflict c;
        c.id = Uuid::random();
        if (i < resolved) c.resolution = Conflict::ConflictResolution::keepLocal;
        set.conflicts.push_back(c);
    }
    return set;
}

// Catches: a wrong plural rule (0 singular, 1 plural) or resolved conflicts left out of the count.
TEST(SyncResultText, CountsTakeThePluralUnlessOne) {
    const struct {
        SyncResult result;
        std::string text;
    } cases[] = {
        {{SyncResult::Pulled{1}}, "Pulled 1 commit"},
        {{SyncResult::Pulled{0}}, "Pulled 0 commits"},
        {{SyncResult::Pushed{2}}, "Pushed 2 commits"},
        {{SyncResult::Pushed{1}}, "Pushed 1 commit"},
        {{SyncResult::Merged{1}}, "Merged 1 commit"},
        {{SyncResult::Merged{3}}, "Merged 3 commits"},
        {{SyncResult::Conflicts{setWith(1, 0)}}, "1 conflict to resolve"},
        {{SyncResult::Conflicts{setWith(0, 0)}}, "0 conflicts to resolve"},
        {{SyncResult::Conflicts{setWith(3, 2)}}, "3 conflicts to resolve"},
        {{SyncResult::Error{"boom"}}, "Error: boom"},
        {{SyncResult::UpToDate{}}, "Up to date"},
    };
    // The case setWith(3, 2) expects "3 conflicts", not 1, so resolved conflicts must still be
    // counted.
    for (const auto& c : cases)
        EXPECT_EQ(c.result.description(), c.text);
}

// Catches: a conflict or error result counted as success, or the set not handed out.
TEST(SyncResultText, DerivedProperties) {
    EXPECT_TRUE((SyncResult{SyncResult::UpToDate{}}).isSuccess());
    EXPECT_TRUE((SyncResult{SyncResult::Merged{1}}).isSuccess());
    EXPECT_FALSE((SyncResult{SyncResult::Error{"x"}}).isSuccess());
    // conflictSet hands out a pointer for the Conflicts case and null for others, as the Pushed
    // check below shows.
    const SyncResult conflicts{SyncResult::Conflicts{setWith(2, 0)}};
    EXPECT_FALSE(conflicts.isSuccess());
    EXPECT_TRUE(conflicts.hasConflicts());
    ASSERT_NE(conflicts.conflictSet(), nullptr);
    EXPECT_EQ(conflicts.conflictSet()->conflicts.size(), 2u);
    EXPECT_EQ((SyncResult{SyncResult::Pushed{1}}).conflictSet(), nullptr);
}

// Catches: swapped arrows or counts, a missing space, or noRemote taken as needing a push or pull.
TEST(BranchSyncStateText, TextsAndNeeds) {
    const struct {
        S state;
        std::string text;
        bool push, pull;
    } cases[] = {
        {{S::ahead{3}}, "\u21913", true, false},
        {{S::behind{4}}, "\u21934", false, true},
        {{S::diverged{2, 5}}, "\u21912 \u21935", true, true},
        {{S::synced{}}, "Synced", false, false},
        {{S::noRemote{}}, "Local only", false, false},
        {{S::remoteOnly{}}, "Remote only", false, true},
        {{S::unknown{}}, "Unknown", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.state.displayText(), c.text);
        EXPECT_EQ(c.state.needsPush(), c.push) << c.text;
        EXPECT_EQ(c.state.needsPull(), c.pull) << c.text;
        // isSynced is expected true only for the row whose text is "Synced", rather than from a
        // fourth column.
        EXPECT_EQ(c.state.isSynced(), c.text == "Synced");
    }
    // valueText names the case and labels its payload in order, ahead before behind.
    EXPECT_EQ((S{S::diverged{1, 3}}).valueText(), "diverged(ahead: 1, behind: 3)");
    EXPECT_EQ((S{S::ahead{2}}).valueText(), "ahead(count: 2)");
}

// Catches: equality that ignores the case or the payload order.
TEST(BranchSyncStateText, Equality) {
    EXPECT_NE((S{S::ahead{2}}), (S{S::behind{2}}));
    // diverged{2, 5} and diverged{5, 2} must differ, so equality compares the two counts by
    // position, not as a pair in either order.
    EXPECT_NE((S{S::diverged{2, 5}}), (S{S::diverged{5, 2}}));
    EXPECT_EQ((S{S::diverged{2, 5}}), (S{S::diverged{2, 5}}));
    EXPECT_EQ((SyncStatus{SyncStatus::error{"a"}}), (SyncStatus{SyncStatus::error{"a"}}));
    EXPECT_NE((SyncStatus{SyncStatus::error{"a"}}), (SyncStatus{SyncStatus::error{"b"}}));
}

// Catches: the hash cut when shorter than 8, or texts differing from what the views show.
TEST(PullErrorText, Texts) {
    // A 64-character hash is cut to its first 8 characters; the 5-character "abcde" below appears
    // whole, so shorter hashes must pass through uncut.
    const std::string full(64, 'a');
    EXPECT_EQ(PullError(PullError::commitNotFound{full}).localizedDescription(),
              "Commit aaaaaaaa not found - try fetching again");
    EXPECT_EQ(PullError(PullError::commitNotFound{"abcde"}).localizedDescription(),
              "Commit abcde not found - try fetching again");
    EXPECT_EQ(PullError(PullError::noRemoteBranch{}).localizedDescription(), "No remote tracking branch found");
    EXPECT_EQ(PullError(PullError::noCommonAncestor{}).localizedDescription(),
              "Cannot merge: no common ancestor found");
    EXPECT_EQ(PullError(PullError::mergeInProgress{}).localizedDescription(), "A merge is already in progress");
    EXPECT_EQ(PullError(PullError::uncommittedChanges{}).localizedDescription(),
              "Cannot pull with uncommitted changes");
    // fetchFailed holds an exception_ptr, and its text appends the wrapped network error's own
    // text to "Fetch failed: ".
    EXPECT_EQ(PullError(PullError::fetchFailed{std::make_exception_ptr(
                            SyncNetworkError(SyncNetworkError::Kind::forbidden))})
                  .localizedDescription(),
              "Fetch failed: Access denied");
}

// Catches: error or idle reported as active, or the three dots written as an ellipsis.
TEST(SyncStatusText, TextsAndActivity) {
    EXPECT_EQ((SyncStatus{SyncStatus::idle{}}).description(), "Idle");
    EXPECT_EQ((SyncStatus{SyncStatus::fetching{}}).description(), "Fetching...");
    EXPECT_EQ((SyncStatus{SyncStatus::merging{}}).description(), "Merging...");
    EXPECT_EQ((SyncStatus{SyncStatus::resolvingConflicts{}}).description(), "Resolving conflicts...");
    EXPECT_EQ((SyncStatus{SyncStatus::error{"x"}}).description(), "Error: x");
    EXPECT_FALSE((SyncStatus{SyncStatus::idle{}}).isActive());
    EXPECT_FALSE((SyncStatus{SyncStatus::error{"x"}}).isActive());
    // Every in-progress state must report active; a failure prints that state's description.
    for (const SyncStatus& s : {SyncStatus{SyncStatus::fetching{}}, SyncStatus{SyncStatus::pushing{}},
                               SyncStatus{SyncStatus::pulling{}}, SyncStatus{SyncStatus::merging{}},
                               SyncStatus{SyncStatus::resolvingConflicts{}}})
        EXPECT_TRUE(s.isActive()) << s.description();
}

// Catches: a missing "main" read as something other than unknown, or hasUpdates ignoring remoteOnly.
TEST(FetchResultTest, MainStateAndUpdates) {
    // A default FetchResult has no branch entries, so main reads as unknown and there is nothing
    // to update.
    FetchResult result;
    EXPECT_EQ(result.mainBranchState(), S{S::unknown{}});
    EXPECT_FALSE(result.hasUpdates());
    // A branch that is only ahead leaves hasUpdates false; adding a remoteOnly branch turns it
    // true.
    result.branchStates["feature"] = S{S::ahead{1}};
    EXPECT_FALSE(result.hasUpdates());
    result.branchStates["other"] = S{S::remoteOnly{}};
    EXPECT_TRUE(result.hasUpdates());
    // mainBranchState reads the entry keyed "main" once it exists.
    result.branchStates["main"] = S{S::behind{2}};
    EXPECT_EQ(result.mainBranchState(), S{S::behind{2}});
}

// Catches: a branch record accepted without one of its keys, or the head altered on the way.
TEST(RemoteBranchInfoTest, JsonFormAndConversion) {
    const RemoteBranchInfo info{"feature/x", std::string(64, 'b'), 7};
    const auto json = syncwire::toJson(info);
    // The object holds exactly three keys, so no extra field slips into the wire form.
    EXPECT_EQ(json.size(), 3u);
    EXPECT_EQ(syncwire::remoteBranchInfoFromJson(json), info);
    // Dropping any one of the three keys must make parsing throw; the key is printed on failure.
    for (const char* key : {"name", "headCommitHash", "version"}) {
        auto missing = json;
        missing.erase(key);
        EXPECT_ANY_THROW(syncwire::remoteBranchInfoFromJson(missing)) << key;
    }
    // Two clock readings bracket the conversion, proving lastFetched is stamped when
    // toRemoteBranch runs.
    const Date before = Date::now();
    // "not-a-hash" must come out unchanged, so the conversion neither checks nor rewrites the
    // head.
    const RemoteBranch remote = RemoteBranchInfo{"b", "not-a-hash", 3}.toRemoteBranch("origin");
    const Date after = Date::now();
    EXPECT_EQ(remote.headCommitID.hash, "not-a-hash");
    EXPECT_EQ(remote.remoteName, "origin");
    EXPECT_EQ(remote.version, 3);
    EXPECT_GE(remote.lastFetched.secondsSince2001, before.secondsSince2001) << "stamped when made";
    EXPECT_LE(remote.lastFetched.secondsSince2001, after.secondsSince2001);
}

} // namespace
} // namespace qv
