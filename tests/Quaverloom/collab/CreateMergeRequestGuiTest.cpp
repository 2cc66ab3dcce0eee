/*
 * Tests merge-request creation in two layers. MergeRequestDraft is checked as plain data: default
 * branch choice, validity and description trimming. CreateMergeRequestForm is then driven through
 * its named child widgets against the loopback server. The Create fixture opens a shown form for
 * the fixture song and collects every merge request the form reports as created. Screenshots
 * record the equal-branch state and the refused state.
 */
#include <gtest/gtest.h>

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

#include "CollabFixture.h"
#include "Screenshot.h"
#include "collab/views/CreateMergeRequestForm.h"
#include "collab/MergeRequestClient.h"

namespace qv {
namespace {

// Item texts in display order, for comparing a combo's whole contents.
std::vector<std::string> items(QComboBox* box) {
    std::vector<std::string> out;
    for (int i = 0; i < box->count(); ++i)
        out.push_back(box->itemText(i).toStdString());
    return out;
}

TEST(MergeRequestDraft, DefaultsAndValidity) {
    struct Case {
        std::vector<std::string> branches;
        std::string current, source, target;
    };
    // With "main" present, source is the current branch unless that is main; without it, target
    // falls back to the first branch or, with no branches, to "main".
    const Case cases[] = {
        {{"main", "A"}, "main", "", "main"},
        {{"main", "A"}, "A", "A", "main"},
        {{"A", "B"}, "A", "A", "A"},
        {{}, "A", "", "main"},
    };
    for (const auto& c : cases) {
        MergeRequestDraft draft;
        draft.selectDefaultBranches(c.branches, c.current);
        EXPECT_EQ(draft.sourceBranch, c.source);
        EXPECT_EQ(draft.targetBranch, c.target);
        // A title is set, so only the branches decide validity: source non-empty and different
        // from target.
        draft.title = "t";
        EXPECT_EQ(draft.isValid(), !c.source.empty() && c.source != c.target);
    }
    // A whitespace-only title makes the draft invalid; the description loses its outer blanks but
    // keeps its inner newline.
    MergeRequestDraft draft{"A", "main", " \n ", "\n  keep\ninner  \n"};
    EXPECT_FALSE(draft.isValid()) << "a blank title";
    EXPECT_EQ(draft.trimmedDescription(), "keep\ninner");
    draft.description = " \t";
    // A description of blanks only is dropped entirely.
    EXPECT_EQ(draft.trimmedDescription(), std::nullopt);
}

struct Create : test::CollabFixture {
    std::unique_ptr<UserApiClient> api = client();
    MergeRequestClient reviews{api.get()};
    std::vector<MergeRequest> created;

    std::unique_ptr<CreateMergeRequestForm> open(std::vector<std::string> branches, std::string current) {
        auto form = std::make_unique<CreateMergeRequestForm>(
            *Uuid::fromString(test::songID), std::move(branches), std::move(current),
            [this](const MergeRequest& r) { created.push_back(r); }, reviews);
        // Sized and shown so visibility checks on child labels reflect a real layout.
        form->resize(460, 380);
        form->show();
        return form;
    }
};

TEST_F(Create, EqualBranchesBlockCreationUntilChanged) {
    token = "tok-rw";
    auto form = open({"A", "B"}, "A");
    auto* source = form->findChild<QComboBox*>("sourceBranch");
    auto* target = form->findChild<QComboBox*>("targetBranch");
    auto* create = form->findChild<QPushButton*>("createButton");
    form->findChild<QLineEdit*>("mergeRequestTitleField")->setText("  Chorus  ");
    // Source and target both default to A, so the footer warns and creation is blocked even with a
    // title.
    EXPECT_TRUE(form->findChild<QLabel*>("branchesFooter")->isVisible());
    EXPECT_FALSE(create->isEnabled());
    // Neither combo offers A while both sides are A; the source shows a placeholder first.
    EXPECT_EQ(items(source), (std::vector<std::string>{"Select branch", "B"}));
    EXPECT_EQ(items(target), std::vector<std::string>{"B"});
    test::screenshot(*form, "create_merge_request_equal_branches");

    target->setCurrentIndex(0);
    // setCurrentIndex emits no activated signal, so it is sent by hand as a user pick would send
    // it.
    emit target->activated(0);
    EXPECT_FALSE(form->findChild<QLabel*>("branchesFooter")->isVisible());
    ASSERT_TRUE(create->isEnabled());
    create->click();
    // The button stays disabled while the request is in flight.
    EXPECT_FALSE(create->isEnabled());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !created.empty(); }, 5000));
    EXPECT_EQ(created[0].title, "Chorus");
    EXPECT_EQ(created[0].sourceBranch, "A");
    EXPECT_EQ(created[0].targetBranch, "B");
    EXPECT_EQ(created[0].description, std::nullopt);
    // The title went out trimmed, and with no description the key is left out.
    EXPECT_EQ(server.requests().back().body, R"({"sourceBranch":"A","targetBranch":"B","title":"Chorus"})");
}

TEST_F(Create, RefusalIsShownAndTheFormStaysUsable) {
    token = "tok-r"; // read-only users may not propose merges
    auto form = open({"main", "A"}, "A");
    form->findChild<QLineEdit*>("mergeRequestTitleField")->setText("Take it");
    auto* create = form->findChild<QPushButton*>("createButton");
    ASSERT_TRUE(create->isEnabled());
    create->click();
    // Waits for the forbidden answer to reach the form's error state.
    ASSERT_TRUE(QTest::qWaitFor([&] { return form->error().has_value(); }, 5000));
    EXPECT_EQ(form->findChild<QLabel*>("createError")->text(), "You don't have permission for this action");
    // After a refusal the button is enabled again so the user can retry.
    EXPECT_TRUE(create->isEnabled());
    EXPECT_TRUE(created.empty());
    test::screenshot(*form, "create_merge_request_refused");
}

} // namespace
} // namespace qv
