/*
 * Checks the share dialog and its model against the test collaboration server. It covers avatar
 * initials, the permission list, searching for users, granting, changing and removing access, and
 * failure messages. The Share fixture adds two users that searches can find and lists the owner
 * among the song's access. people renders the model's permissions as "user:level" in order.
 * levelOf reads a row's level control, which is a button on rows that can change and a label on
 * the owner's row.
 */
#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QTest>
#include <QToolButton>

#include "CollabFixture.h"
#include "Screenshot.h"
#include "collab/PermissionService.h"
#include "collab/views/ShareDialog.h"

namespace qv {
namespace {

// Initials come from the first and last words only, so "ada b lovelace" gives "AL". Blank text
// gives an empty string, and no name gives "?". Case mapping is full, so ß becomes "SS". Each
// initial is a whole grapheme: the accented e keeps its combining mark and the joined family emoji
// stays intact.
TEST(Initials, GraphemesAndFullCaseMapping) {
    const std::pair<std::optional<std::string>, std::string> cases[] = {
        {"blue river", "BR"},
        {"ada", "A"},
        {"ada b lovelace", "AL"},
        {"  a   b  ", "AB"},
        {"   ", ""},
        {std::nullopt, "?"},
        {"ßen", "SS"},
        {"e\u0301clair noir", "E\u0301N"},
        {"\U0001F468\u200D\U0001F469\u200D\U0001F467 band", "\U0001F468\u200D\U0001F469\u200D\U0001F467B"},
    };
    for (const auto& [name, expected] : cases) {
        SCOPED_TRACE(name.value_or("(none)"));
        EXPECT_EQ(initials(name), expected);
    }
}

struct Share : test::CollabFixture {
    std::unique_ptr<UserApiClient> api = client();
    PermissionService service{api.get()};

    Share() {
        // The server's maps are changed under its own lock, the same lock the tests take when
        // editing server state.
        std::lock_guard guard(server.lock);
        server.users["rachel"] = {"rachel", "Rachel", "rachel@example.com"};
        // Markup in a display name checks that result rows show it as plain text.
        server.users["html"] = {"html", "Randy <img src=x>", "randy@example.com"};
        server.songs[test::songID].access["owner"] = "owner"; // the server lists the owner too
    }
    std::unique_ptr<ShareDialog> open() {
        auto dialog = std::make_unique<ShareDialog>(*Uuid::fromString(test::songID), "Band Demo", &service, nullptr,
                                                    std::chrono::milliseconds(0));
        dialog->resize(520, 520);
        dialog->show();
        return dialog;
    }
    static std::vector<std::string> people(ShareDialog& d) {
        std::vector<std::string> ids;
        for (const auto& p : d.model().permissions())
            ids.push_back(p.userID + ":" + std::string(toString(p.accessLevel)));
        return ids;
    }
    // Returns an empty string when no row exists for the user.
    static QString levelOf(ShareDialog& d, const std::string& user) {
        auto* row = d.findChild<QWidget*>(QString::fromStdString("personRow_" + user));
        if (!row) return {};
        if (auto* b = row->findChild<QToolButton*>("personLevel")) return b->text();
        return row->findChild<QLabel*>("personLevel")->text();
    }
};

TEST_F(Share, ListSearchGrantChangeRemove) {
    // The first search answers late: its answer is for a text the field no longer holds.
    server.intercept = [](const httplib::Request& req, httplib::Response&) {
        if (req.get_param_value("q") == "Ra") std::this_thread::sleep_for(std::chrono::milliseconds(400));
        return false;
    };
    auto d = open();
    EXPECT_TRUE(d->model().isLoading());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !d->model().isLoading(); }, 5000));
    // The owner comes first, followed by the fixture's existing reader and read_write users.
    EXPECT_EQ(people(*d), (std::vector<std::string>{"owner:owner", "reader:read", "rw:read_write"}));
    EXPECT_EQ(levelOf(*d, "owner"), "Owner");
    EXPECT_FALSE(d->findChild<QWidget*>("personRow_owner")->findChild<QToolButton*>("personLevel"))
        << "the owner's row offers no change or removal";

    QTest::keyClicks(d->searchField(), "Ra");
    // "Ra" is sent and its delayed answer is still pending when 'c' makes the text "Rac".
    QTest::qWait(50); // "Ra" is on its way
    QTest::keyClick(d->searchField(), 'c');
    ASSERT_TRUE(QTest::qWaitFor([&] { return !d->model().isSearching(); }, 5000));
    // 600 ms outlasts the 400 ms delay, so the stale "Ra" answer has arrived before the results
    // are checked.
    QTest::qWait(600); // the late answer for "Ra" arrives and is dropped
    // Only Rachel matches "Rac"; Randy would have matched "Ra", so a single result shows the late
    // answer was ignored.
    ASSERT_EQ(d->model().searchResults().size(), 1u);
    EXPECT_EQ(d->model().searchResults()[0].id, "rachel");
    int searches = 0;
    for (const auto& r : server.requests())
        if (r.path == "/api/users/search") ++searches;
    // The two searches are "Ra" and "Rac". The one-letter "R" typed first sent nothing.
    EXPECT_EQ(searches, 2) << "one character sends nothing";

    d->model().setSelectedAccessLevel(AccessLevel::read);
    d->findChild<QWidget*>("resultRow_rachel")->findChild<QToolButton*>("resultAdd")->click();
    // The grant is confirmed once the model lists four people.
    ASSERT_TRUE(QTest::qWaitFor([&] { return d->model().permissions().size() == 4; }, 5000));
    EXPECT_EQ(people(*d).back(), "rachel:read");
    EXPECT_TRUE(d->searchField()->text().isEmpty());
    EXPECT_TRUE(d->model().searchResults().empty());
    EXPECT_EQ(d->model().selectedAccessLevel(), AccessLevel::read) << "the choice stays for the next add";
    EXPECT_EQ(server.songs[test::songID].access["rachel"], "read");

    d->model().changeAccessLevel("rw", AccessLevel::read);
    // The label may carry more than the level name, so only its start is compared.
    ASSERT_TRUE(QTest::qWaitFor([&] { return levelOf(*d, "rw").startsWith("Read Only"); }, 5000));
    EXPECT_EQ(people(*d)[2], "rw:read") << "the row keeps its place";

    d->model().removeUser("reader");
    ASSERT_TRUE(QTest::qWaitFor([&] { return d->model().permissions().size() == 3; }, 5000));
    // The server's access map loses the user too, not just the dialog.
    EXPECT_FALSE(server.songs[test::songID].access.count("reader"));

    QTest::keyClicks(d->searchField(), "Ran");
    // "Ran" matches only the user whose name contains markup.
    ASSERT_TRUE(QTest::qWaitFor([&] { return d->model().searchResults().size() == 1; }, 5000));
    auto* name = d->findChild<QWidget*>("resultRow_html")->findChild<QLabel*>("personName");
    EXPECT_EQ(name->text(), "Randy <img src=x>");
    EXPECT_EQ(name->textFormat(), Qt::PlainText);
    test::screenshot(*d, "share_dialog");
}

TEST_F(Share, FailuresAreShownInTheDialog) {
    // This token may read the list but not change it, so the removal is refused with 403.
    token = "tok-rw"; // may read the list, may not change it
    auto d = open();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !d->model().isLoading(); }, 5000));
    d->model().removeUser("reader");
    ASSERT_TRUE(QTest::qWaitFor([&] { return d->model().actionError().has_value(); }, 5000));
    auto* error = d->findChild<QLabel*>("shareActionError");
    EXPECT_TRUE(error->isVisible());
    EXPECT_EQ(error->text(), "Server error: 403");
    // A refused removal keeps the row, so the list still shows three people.
    EXPECT_EQ(d->model().permissions().size(), 3u) << "the row stays";
    test::screenshot(*d, "share_dialog_refused");

    token = "nobody-knows-this";
    // An unknown token makes the reload fail before any list arrives, which the load error label
    // reports.
    d->model().loadPermissions();
    ASSERT_TRUE(QTest::qWaitFor([&] { return d->model().error().has_value(); }, 5000));
    EXPECT_EQ(d->findChild<QLabel*>("shareLoadError")->text(), "Not authenticated");
    test::screenshot(*d, "share_dialog_load_failed");
}

} // namespace
} // namespace qv
