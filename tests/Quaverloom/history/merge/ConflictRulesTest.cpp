/*
 * Unit tests for the merge-conflict logic, with no widgets involved. They cover the resolution
 * view model and its change notifications, the one-shot selective-merge choices, and the sheet's
 * progress, identifier and symbol rules. Each test builds its conflicts fresh through the helpers
 * below, so no state carries from one case to the next. The view model is read back only through
 * conflictSet() and the choices only through conflicts() or apply(), so every check sees what a
 * caller would see.
 */
#include <gtest/gtest.h>

#include <functional>

#include "MergeFixtures.h"
#include "history/merge/ConflictChoices.h"
#include "history/merge/ConflictResolutionViewModel.h"

namespace qv::test {
namespace {

using R = Conflict::ConflictResolution;
using P = ConflictProperty;

// Every conflict starts pending and carries the same three value texts, so tests tell conflicts
// apart only by id, property and resolution. Passing a property other than the default, as the
// selective test does for its middle row, lets a reordering of the list show up.
Conflict conflict(unsigned n, P property = P::trackVolume{id(1), "Bass"}) {
    return Conflict{id(n), std::move(property), "50%", "60%", "70%", R::pending};
}

// Conflict ids start at 1, so the conflict at index i has id(i + 1). A count of 0 gives a set with
// no conflicts, which the empty-set cases rely on. The branch names and commit ids are fixed and
// are never checked here.
RemoteMergeConflictSet setOf(std::size_t count) {
    RemoteMergeConflictSet set;
    set.id = id(900);
    set.localBranch = "main";
    set.remoteBranch = "origin/main";
    set.commonAncestor = CommitID{"base"};
    set.localHead = CommitID{"local"};
    set.remoteHead = CommitID{"remote"};
    for (std::size_t i = 0; i < count; ++i)
        set.conflicts.push_back(conflict(static_cast<unsigned>(i + 1)));
    return set;
}

// The resolutions are kept in list order, so comparing whole vectors also checks that each choice
// landed on the right index.
std::vector<R> resolutions(const std::vector<Conflict>& conflicts) {
    std::vector<R> out;
    for (const auto& c : conflicts)
        out.push_back(c.resolution);
    return out;
}

// Catches an out-of-range index written anyway (memory fault) or announced as a change, a bulk
// operation that stays silent on an empty set, and a change told more than once.
TEST(ConflictResolutionViewModel, EachOperationTellsObserversOnceOrNotAtAll) {
    // Each case gives the set size, one action, the number of notifications expected and the
    // resolutions expected afterwards. Out-of-range indices (-1 and the count itself) must change
    // nothing and notify nobody. Bulk operations must notify exactly once, even when the set is
    // empty.
    const struct {
        std::string name;
        std::size_t conflicts;
        std::function<void(ConflictResolutionViewModel&)> act;
        int notifications;
        std::vector<R> after;
    } cases[] = {
        {"index -1", 2, [](auto& m) { m.setResolution(-1, R::keepLocal); }, 0, {R::pending, R::pending}},
        {"index = count", 2, [](auto& m) { m.setResolution(2, R::keepLocal); }, 0, {R::pending, R::pending}},
        {"one conflict", 2, [](auto& m) { m.setResolution(1, R::acceptRemote); }, 1, {R::pending, R::acceptRemote}},
        {"keep all", 2, [](auto& m) { m.keepAllLocal(); }, 1, {R::keepLocal, R::keepLocal}},
        {"accept all", 2, [](auto& m) { m.acceptAllRemote(); }, 1, {R::acceptRemote, R::acceptRemote}},
        {"keep all, empty", 0, [](auto& m) { m.keepAllLocal(); }, 1, {}},
        {"accept all, empty", 0, [](auto& m) { m.acceptAllRemote(); }, 1, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new model and a new counter for each case, so notifications from an earlier case
        // cannot be counted again.
        ConflictResolutionViewModel model(setOf(c.conflicts));
        int told = 0;
        // The returned token is dropped because the model is destroyed at the end of the
        // iteration.
        model.changes().observe([&] { ++told; });
        c.act(model);
        EXPECT_EQ(told, c.notifications);
        EXPECT_EQ(resolutions(model.conflictSet().conflicts), c.after);
    }
}

// A later choice replaces an earlier one on the same row, a bulk operation overrides single
// choices, and setting pending again reopens the set. An empty set counts as all resolved.
TEST(ConflictResolutionViewModel, ChoicesReplaceEachOtherAndPendingReopens) {
    ConflictResolutionViewModel model(setOf(3));
    model.setResolution(0, R::acceptRemote);
    model.setResolution(0, R::keepLocal);
    EXPECT_EQ(resolutions(model.conflictSet().conflicts), (std::vector<R>{R::keepLocal, R::pending, R::pending}));
    model.setResolution(1, R::acceptRemote);
    model.keepAllLocal();
    EXPECT_TRUE(model.conflictSet().allResolved());
    model.acceptAllRemote();
    EXPECT_EQ(resolutions(model.conflictSet().conflicts),
              (std::vector<R>{R::acceptRemote, R::acceptRemote, R::acceptRemote}));
    model.setResolution(2, R::pending);
    EXPECT_FALSE(model.conflictSet().allResolved());
    EXPECT_TRUE(ConflictResolutionViewModel(setOf(0)).conflictSet().allResolved());
}

TEST(ConflictResolutionViewModel, AnObserverMayForgetItselfWhileBeingTold) {
    ConflictResolutionViewModel model(setOf(1));
    int first = 0, second = 0;
    // The first observer captures this token by reference. It is filled in only after the second
    // observer registers, so when keepAllLocal notifies, the first observer forgets the second one
    // before the second is reached.
    ChangeNotifier::Token secondToken = 0;
    const auto firstToken = model.changes().observe([&] {
        ++first;
        model.changes().forget(secondToken);
    });
    secondToken = model.changes().observe([&] { ++second; });
    model.keepAllLocal();
    // With the first observer forgotten too, acceptAllRemote notifies nobody, so the first counter
    // stays at 1.
    model.changes().forget(firstToken);
    model.acceptAllRemote();
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 0) << "forgotten during the same notification, so never called";
}

// Catches Apply enabled with a pending row, a control that returns a row to pending, a second
// Apply handing the same merge out twice, and a hand-over that reorders or alters the conflicts.
TEST(SelectiveMergeChoices, ApplyOnceWithEveryRowChosen) {
    std::vector<Conflict> reported = {conflict(1), conflict(2, P::trackName{id(2)}), conflict(3)};
    SelectiveMergeChoices choices(reported);
    choices.choose(0, R::keepLocal);
    choices.choose(1, R::acceptRemote);
    // Row 2 is still pending, so apply must hand back nothing; the test reads its result as a
    // Boolean.
    EXPECT_FALSE(choices.canApply());
    EXPECT_FALSE(choices.apply());
    // Choosing pending leaves the row open, and an index past the end (7 of 3) is ignored, as the
    // check two lines down shows.
    choices.choose(2, R::pending);
    choices.choose(7, R::keepLocal);
    EXPECT_EQ(resolutions(choices.conflicts()), (std::vector<R>{R::keepLocal, R::acceptRemote, R::pending}));
    choices.choose(2, R::acceptRemote);
    EXPECT_TRUE(choices.canApply());

    // Apply hands over copies of the conflicts in the order they were reported, with only the
    // resolutions filled in.
    const auto handed = choices.apply();
    ASSERT_TRUE(handed);
    ASSERT_EQ(handed->size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ((*handed)[i].id, reported[i].id);
        EXPECT_EQ((*handed)[i].property, reported[i].property);
        EXPECT_EQ((*handed)[i].baseValue, reported[i].baseValue);
        EXPECT_EQ((*handed)[i].oursValue, reported[i].oursValue);
        EXPECT_EQ((*handed)[i].theirsValue, reported[i].theirsValue);
    }
    EXPECT_EQ(resolutions(*handed), (std::vector<R>{R::keepLocal, R::acceptRemote, R::acceptRemote}));
    // After one successful apply, both canApply and apply refuse, so a repeated tap cannot merge
    // twice.
    EXPECT_FALSE(choices.canApply());
    EXPECT_FALSE(choices.apply()) << "a second tap must not merge again";

    SelectiveMergeChoices bulk(reported);
    bulk.keepAllOurs();
    bulk.choose(1, R::acceptRemote);
    EXPECT_EQ(resolutions(bulk.conflicts()), (std::vector<R>{R::keepLocal, R::acceptRemote, R::keepLocal}));
    bulk.acceptAllTheirs();
    EXPECT_EQ(resolutions(bulk.conflicts()), (std::vector<R>{R::acceptRemote, R::acceptRemote, R::acceptRemote}));

    // With no conflicts, canApply is true and apply hands over an empty list rather than nothing.
    SelectiveMergeChoices none({});
    EXPECT_TRUE(none.canApply());
    const auto emptyHanded = none.apply();
    ASSERT_TRUE(emptyHanded) << "an empty list applies and hands back an empty list";
    EXPECT_TRUE(emptyHanded->empty());
}

// Worked cases: 0 of 0 is hidden and green; 0 of 3 and 2 of 5 are shown and blue; 3 of 3 is shown
// and green. Green therefore means nothing is left pending, including when nothing was ever
// pending.
TEST(ConflictSheetRules, ProgressCountsAndTint) {
    const struct {
        std::size_t total, resolved;
        bool shown;
        std::string text;
        Tint tint;
    } cases[] = {
        {0, 0, false, "0 of 0 resolved", Tint::green},
        {3, 0, true, "0 of 3 resolved", Tint::blue},
        {5, 2, true, "2 of 5 resolved", Tint::blue},
        {3, 3, true, "3 of 3 resolved", Tint::green},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto set = setOf(c.total);
        for (std::size_t i = 0; i < c.resolved; ++i)
            set.conflicts[i].resolution = i % 2 ? R::acceptRemote : R::keepLocal;
        const auto p = conflictProgress(set);
        EXPECT_EQ(p.resolved, c.resolved);
        EXPECT_EQ(p.total, c.total);
        EXPECT_EQ(p.shown, c.shown);
        EXPECT_EQ(p.text, c.text);
        EXPECT_EQ(p.tint, c.tint);
    }
}

TEST(ConflictSheetRules, IdentifiersAndSymbols) {
    EXPECT_EQ(conflictCardID(0), "conflictCard_0");
    EXPECT_EQ(conflictCardID(12), "conflictCard_12");
    // With no explicit id, the label is lowercased and its spaces dropped ("Keep Local" becomes
    // "keeplocal"). A given id is used exactly as passed.
    EXPECT_EQ(optionButtonID("Keep Local"), "keeplocal");
    EXPECT_EQ(optionButtonID("Accept Remote"), "acceptremote");
    EXPECT_EQ(optionButtonID("Keep Local", std::string("mine")), "mine");

    const struct {
        ConflictProperty property;
        std::string_view symbol;
    } symbols[] = {
        {P::trackVolume{}, "speaker.wave.2"},   {P::trackPan{}, "slider.horizontal.3"},
        {P::trackMute{}, "speaker.slash"},      {P::trackSolo{}, "s.circle"},
        {P::trackName{}, "textformat"},         {P::trackOrder{}, "list.number"},
        {P::trackDeleted{}, "trash"},           {P::trackRestored{}, "trash"},
        {P::takeName{}, "textformat"},          {P::takeDeleted{}, "trash"},
        {P::takeSelected{}, "checkmark.circle"}, {P::clipPosition{}, "arrow.left.and.right"},
        {P::clipDuration{}, "ruler"},           {P::clipMuted{}, "speaker.slash"},
        {P::clipDeleted{}, "trash"},            {P::clipRestored{}, "trash"},
        {P::midiClipPosition{}, "arrow.left.and.right"}, {P::midiClipDuration{}, "ruler"},
        {P::midiClipDeleted{}, "trash"},        {P::midiClipRestored{}, "trash"},
        {P::midiNoteModified{}, "pianokeys"},   {P::midiNoteDeleted{}, "trash"},
        {P::songTempo{}, "metronome"},          {P::songName{}, "music.note.list"},
    };
    for (const auto& s : symbols)
        EXPECT_EQ(conflictSymbol(s.property), s.symbol) << s.property.value().index();
}

} // namespace
} // namespace qv::test
