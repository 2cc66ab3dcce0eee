/*
 * Checks the value types used when merging branches: conflict properties, the conflict set with
 * its bulk resolution calls, merge results, the remote-facing conflict set and remote branch
 * records. Conflict properties are checked for their readable descriptions, equality and hashing,
 * including that two differently encoded but equivalent names count as one key in an unordered
 * set. A MergeConflictSet is converted to a RemoteMergeConflictSet and back, which shows how the
 * fields map across and how the remote prefix is added to and removed from the branch name.
 * RemoteBranch is checked for its id, its fetch time stamp, equality that includes that stamp, and
 * JSON round trips that reject a missing or mistyped version but accept unknown keys.
 */
#include <gtest/gtest.h>

#include <unordered_set>

#include "Fixtures.h"
#include "vcs/RemoteBranch.h"
#include "vcs/RemoteMergeConflictSet.h"

namespace qv::test {
namespace {

using P = ConflictProperty;
using R = Conflict::ConflictResolution;

// Each call draws a fresh random id, so two conflicts made from the same property still differ by
// id; the three string fields are fixed and the resolution defaults to pending.
Conflict conflict(P property, R resolution = R::pending) {
    return Conflict{Uuid::random(), std::move(property), "b", "o", "t", resolution};
}

TEST(ConflictProperty, DescriptionsEqualityAndHash) {
    // Kinds that carry a display name put it before a fixed label, as in Bass volume; kinds
    // without one, such as trackName and the song kinds, use a fixed label alone.
    const std::vector<std::pair<P, std::string>> cases{
        {P::trackVolume{uuid(1), "Bass"}, "Bass volume"},
        {P::trackMute{uuid(1), "Bass"}, "Bass mute"},
        {P::trackName{uuid(1)}, "Track name"},
        {P::takeSelected{uuid(1), "Bass"}, "Bass take selection"},
        {P::clipMuted{uuid(2), "Take"}, "Take mute"},
        {P::midiClipPosition{uuid(2), "Take"}, "Take position"},
        {P::midiNoteModified{uuid(3), "Clip"}, "Clip note"},
        {P::midiNoteDeleted{uuid(3), "Clip"}, "Clip note deletion"},
        {P::songTempo{}, "Song tempo"},
        {P::songName{}, "Song name"},
        {P::trackRestored{uuid(1), "Bass"}, "Bass restoration"}};
    for (const auto& [property, text] : cases)
        EXPECT_EQ(property.description(), text);

    // Equality compares the id, and the next check shows it compares the stored name as well, so
    // the same track under another name is a distinct property.
    EXPECT_NE(P(P::trackName{uuid(1)}), P(P::trackName{uuid(2)}));
    EXPECT_NE(P(P::trackVolume{uuid(1), "A"}), P(P::trackVolume{uuid(1), "B"}));
    EXPECT_EQ(P(P::songTempo{}), P(P::songTempo{}));
    EXPECT_NE(P(P::songTempo{}), P(P::songName{}));
    // Two kinds with the same id and name stay unequal, so the kind itself is part of identity.
    EXPECT_NE(P(P::clipPosition{uuid(1), "A"}), P(P::midiClipPosition{uuid(1), "A"}));
    // Canonically equivalent names are equal and hash alike.
    const P composed = P::trackVolume{uuid(1), "\xC3\xA9"};
    const P decomposed = P::trackVolume{uuid(1), "e\xCC\x81"};
    EXPECT_EQ(composed, decomposed);
    EXPECT_EQ(std::hash<P>{}(composed), std::hash<P>{}(decomposed));
    // Three inserts leave two entries, because hash and equality agree that the two differently
    // encoded names are one key.
    std::unordered_set<P> set{composed, decomposed, P::songName{}};
    EXPECT_EQ(set.size(), 2u);
}

TEST(MergeConflictSet, ResolutionQueries) {
    // A default set has no conflicts and already counts as all resolved, and a bulk resolution on
    // it leaves the list empty.
    MergeConflictSet set;
    EXPECT_TRUE(set.allResolved());
    EXPECT_FALSE(set.hasConflicts());
    set.keepAllLocal();
    EXPECT_TRUE(set.conflicts.empty());

    // Two conflicts on the same property are both kept, and the single pending one is enough to
    // make allResolved false.
    set.conflicts = {conflict(P::songTempo{}), conflict(P::songTempo{}, R::keepLocal)};
    EXPECT_FALSE(set.allResolved());
    // The copy is taken before the bulk calls, so its first conflict still being pending shows
    // that those calls do not reach into a copy.
    const MergeConflictSet copy = set;
    // keepAllLocal runs after acceptAllRemote and overwrites every resolution, so the last bulk
    // call wins, and neither call changes the count of two.
    set.acceptAllRemote();
    set.keepAllLocal();
    EXPECT_TRUE(set.allResolved());
    for (const Conflict& c : set.conflicts)
        EXPECT_EQ(c.resolution, R::keepLocal);
    EXPECT_EQ(copy.conflicts[0].resolution, R::pending);
    EXPECT_EQ(set.conflicts.size(), 2u);

    // Already up to date and fast forward count as success, while a failure or a conflicts result
    // does not, even one with an empty list.
    EXPECT_TRUE(MergeResult(MergeResult::alreadyUpToDate{}).isSuccess());
    EXPECT_TRUE(MergeResult(MergeResult::fastForward{}).isSuccess());
    EXPECT_FALSE(MergeResult(MergeResult::failure{MergeError::noCurrentBranch}).isSuccess());
    EXPECT_FALSE(MergeResult(MergeResult::conflicts{}).isSuccess());
}

TEST(RemoteMergeConflictSet, ConvertsBothWays) {
    MergeConflictSet set{uuid(7),
                         "remote",
                         "main",
                         CommitID{"base"},
                         CommitID{"theirs"},
                         CommitID{"ours"},
                         {conflict(P::songTempo{}, R::acceptRemote), conflict(P::songName{})}};
    // The target branch and head become the local side and the source branch and head the remote
    // side, with the remote name joined in front of the branch: remote becomes origin/remote.
    RemoteMergeConflictSet remote = RemoteMergeConflictSet::fromMergeConflictSet(set, "origin");
    EXPECT_EQ(remote.id, uuid(7));
    EXPECT_EQ(remote.localBranch, "main");
    EXPECT_EQ(remote.remoteBranch, "origin/remote");
    EXPECT_EQ(remote.localHead, CommitID{"ours"});
    EXPECT_EQ(remote.remoteHead, CommitID{"theirs"});
    // One of the two conflicts already accepts remote, so the counts read 1 of 2 and the set is
    // not all resolved.
    EXPECT_EQ(remote.resolvedCount(), 1u);
    EXPECT_EQ(remote.conflictCount(), 2u);
    EXPECT_FALSE(remote.allResolved());

    // Converting back takes the prefix off the source branch and keeps the set id, each conflict's
    // id and each resolution.
    const MergeConflictSet back = remote.toMergeConflictSet();
    EXPECT_EQ(back.id, set.id);
    EXPECT_EQ(back.sourceBranch, "remote");
    EXPECT_EQ(back.targetBranch, "main");
    EXPECT_EQ(back.commonAncestor, set.commonAncestor);
    EXPECT_EQ(back.sourceHead, set.sourceHead);
    EXPECT_EQ(back.targetHead, set.targetHead);
    EXPECT_EQ(back.conflicts[0].id, set.conflicts[0].id);
    EXPECT_EQ(back.conflicts[0].resolution, R::acceptRemote);

    // Expected source names: the part after the last slash (origin/feature/x gives x, /feature
    // gives feature), the part before a trailing slash (origin/ gives origin), and the whole text
    // when it has no slash or only slashes.
    const std::vector<std::pair<std::string, std::string>> names{
        {"origin/feature/x", "x"}, {"origin/", "origin"}, {"/feature", "feature"},
        {"name/", "name"},         {"///", "///"},        {"plain", "plain"}};
    for (const auto& [remoteBranch, source] : names) {
        remote.remoteBranch = remoteBranch;
        EXPECT_EQ(remote.toMergeConflictSet().sourceBranch, source) << remoteBranch;
    }

    // After keepAllLocal both counts match; setting one conflict back to pending drops the
    // resolved count to one.
    remote.keepAllLocal();
    EXPECT_EQ(remote.resolvedCount(), remote.conflictCount());
    remote.conflicts[1].resolution = R::pending;
    EXPECT_EQ(remote.resolvedCount(), 1u);
    EXPECT_FALSE(remote.allResolved());
    // A default remote set behaves like the plain one: all resolved, with no conflicts.
    RemoteMergeConflictSet empty;
    EXPECT_TRUE(empty.allResolved());
    EXPECT_FALSE(empty.hasConflicts());
}

TEST(RemoteBranch, IdentityEqualityAndJson) {
    // fromBranch stamps the fetch time itself, so the stamp must fall between the two clock reads
    // taken around the call.
    const Date before = Date::now();
    const RemoteBranch made =
        RemoteBranch::fromBranch(Branch{"main", CommitID{"abc"}, "creator"}, "origin", 4);
    const Date after = Date::now();
    // The id joins the remote name and the branch name with a slash even when the remote name is
    // empty, which gives /main.
    EXPECT_EQ(made.id(), "origin/main");
    EXPECT_EQ(made.version, 4);
    EXPECT_GE(made.lastFetched.secondsSince2001, before.secondsSince2001) << "stamped when made";
    EXPECT_LE(made.lastFetched.secondsSince2001, after.secondsSince2001);
    EXPECT_EQ((RemoteBranch{"main", "", {}, 0, {}}.id()), "/main");

    RemoteBranch other = made;
    // Equality includes the fetch time, so a shift of a thousandth of a second makes the copies
    // unequal.
    other.lastFetched.secondsSince2001 += 0.001;
    EXPECT_FALSE(other == made);

    const std::string text = toJsonText(made);
    // Keys in field order.
    std::size_t last = 0;
    // Each key must be present, and each must start at or after the one before it, so serialized
    // fields that come out in another order fail here.
    for (const char* key :
         {"\"name\":", "\"remoteName\":", "\"headCommitID\":", "\"version\":", "\"lastFetched\":"}) {
        const std::size_t at = text.find(key);
        ASSERT_NE(at, std::string::npos) << key;
        EXPECT_GE(at, last) << key << " in " << text;
        last = at;
    }
    const RemoteBranch back = fromJsonText<RemoteBranch>(text);
    EXPECT_EQ(back.name, "main");
    EXPECT_EQ(back.remoteName, "origin");
    EXPECT_EQ(back.headCommitID, CommitID{"abc"});
    EXPECT_EQ(back.version, 4);
    // An unknown extra key is ignored on reading, while a missing version, or a version given as a
    // string, throws JsonError.
    EXPECT_NO_THROW(fromJsonText<RemoteBranch>(
        R"({"name":"m","remoteName":"o","headCommitID":{"hash":"h"},"version":1,"lastFetched":0,"x":1})"));
    EXPECT_THROW(fromJsonText<RemoteBranch>(
                     R"({"name":"m","remoteName":"o","headCommitID":{"hash":"h"},"lastFetched":0})"),
                 JsonError);
    EXPECT_THROW(
        fromJsonText<RemoteBranch>(
            R"({"name":"m","remoteName":"o","headCommitID":{"hash":"h"},"version":"1","lastFetched":0})"),
        JsonError);
}

} // namespace
} // namespace qv::test
