// Two devices of one user sync one song through a loopback server that keeps commits and
// versioned branch heads, each with its own song folder in real storage and its own network client.
// What they end with is compared as the state each device shows.

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>

#include "AwaitFuture.h"
#include "CaptureStdout.h"
#include "CommitSyncFakes.h"
#include "project/SongProject.h"
#include "servers/LoopbackHttpServer.h"

namespace qv {
namespace {

using namespace qv::test;
using nlohmann::json;

// The commit and branch endpoints of one song, with the server's optimistic branch versions.
struct CommitServer {
    LoopbackHttpServer http;
    std::mutex lock;
    std::vector<json> commits;
    std::set<std::string> hashes;
    std::map<std::string, std::pair<std::string, std::int64_t>> branches;
    std::set<std::string> tokensSeen;

    CommitServer() {
        const auto authorised = [this](const httplib::Request& req, httplib::Response& res) {
            const std::string auth = req.get_header_value("Authorization");
            tokensSeen.insert(auth);
            if (auth.rfind("Bearer ", 0) != 0) res.status = 401;
            return res.status != 401;
        };
        http.server.Get(R"(/api/songs/[^/]+/branches)", [=, this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard guard(lock);
            if (!authorised(req, res)) return;
            json list = json::array();
            for (const auto& [name, head] : branches)
                list.push_back({{"name", name}, {"headCommitHash", head.first}, {"version", head.second}});
            res.set_content(json{{"branches", list}}.dump(), "application/json");
        });
        http.server.Put(R"(/api/songs/[^/]+/branches/(.+))", [=, this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard guard(lock);
            if (!authorised(req, res)) return;
            const json body = json::parse(req.body);
            auto& branch = branches[req.matches[1]];
            if (body["expectedVersion"].get<std::int64_t>() != branch.second) {
                res.set_content(json{{"success", false}, {"conflictHead", branch.first}, {"conflictVersion", branch.second}}.dump(),
                                "application/json");
                return;
            }
            branch = {body["head"].get<std::string>(), branch.second + 1};
            res.set_content(json{{"success", true}, {"newVersion", branch.second}}.dump(), "application/json");
        });
        http.server.Post(R"(/api/songs/[^/]+/commits/fetch)", [=, this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard guard(lock);
            if (!authorised(req, res)) return;
            const auto known = json::parse(req.body)["knownHashes"].get<std::set<std::string>>();
            json list = json::array();
            for (const json& c : commits)
                if (!known.contains(c["hash"].get<std::string>())) list.push_back(c);
            res.set_content(json{{"commits", list}}.dump(), "application/json");
        });
        http.server.Post(R"(/api/songs/[^/]+/commits)", [=, this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard guard(lock);
            if (!authorised(req, res)) return;
            int inserted = 0;
            const json body = json::parse(req.body);
            for (const json& c : body["commits"])
                if (hashes.insert(c["hash"].get<std::string>()).second) {
                    commits.push_back(c);
                    ++inserted;
                }
            res.set_content(json{{"insertedCount", inserted}}.dump(), "application/json");
        });
        http.start();
    }
};

// One device: its user folder, its own client and token, its open copy of the song.
struct Device {
    std::string user;
    CommitSyncService service;
    FakeQueue queue;
    std::unique_ptr<SongProject> project;

    Device(std::string user, const QUrl& base)
        : user(user)
        , service(base, user, [user] { return QtFuture::makeReadyFuture(std::optional<std::string>("token-" + user)); },
                  DatabaseManager::shared()) {}

    void edit(std::vector<DAWEvent> events) {
        test::edit(project->dag(), std::move(events));
        project->updateCurrentState();
        DatabaseManager::shared().saveProject(project->saveData()); // the screen saves after every edit
    }
    SyncResult sync() {
        SyncResult result;
        captureStdout([&] { result = await(service.sync(project->id(), *project, queue)); });
        return result;
    }
    ProjectState shown() const { return project->currentState(); }
};

struct TwoDevices : ::testing::Test {
    CommitServer server;
    QUrl base{QString::fromStdString(server.http.base() + "/")};
    Device a{"device-a", base};
    Device b{"device-b", base};

    void SetUp() override {
        a.project = SongProject::initNewSong("Duet", UserProfile{a.user}, 120);
        a.edit({track(1, "Bass")});
        // B knows the song's id only, as after a download of its empty record.
        b.project = SongProject::initLoadedSong(a.project->id(), UserProfile{b.user}, "Duet", Date::now(), {}, {}, {},
                                                "main", {});
        // Its database is there, as the download of that record leaves it: a sync fills a song's own
        // database and never starts one of its own.
        DatabaseManager::shared().saveProject(b.project->saveData());
    }
};

// Catches: any step of the round trip losing or reshaping history: B not rebuilding A's song, a
// fast-forward or merge leaving the two devices apart, a resolved conflict not reaching A, a branch
// not crossing, or a token sent in another form.
TEST_F(TwoDevices, EditSyncPullMergeResolveAndBranch) {
    EXPECT_EQ(a.sync().description(), "Pushed 2 commits");
    EXPECT_EQ(b.sync().description(), "Up to date");
    EXPECT_EQ(b.shown(), a.shown());

    a.edit({E::trackVolumeChanged{uuid(1), 0.5}});
    EXPECT_EQ(a.sync().description(), "Pushed 1 commit");
    EXPECT_EQ(b.sync().description(), "Pulled 1 commit");
    EXPECT_EQ(b.shown(), a.shown());

    // Different properties: B merges and pushes, A fast-forwards to the merge.
    a.edit({E::tempoChanged{96}});
    EXPECT_EQ(a.sync().description(), "Pushed 1 commit");
    b.edit({E::trackPanChanged{uuid(1), -0.5}});
    EXPECT_EQ(b.sync().description(), "Merged 1 commit");
    EXPECT_EQ(a.sync().description(), "Pulled 2 commits");
    EXPECT_EQ(a.shown(), b.shown());
    EXPECT_EQ(a.shown().song->tempo, 96);
    EXPECT_DOUBLE_EQ(a.shown().tracks.at(uuid(1)).pan, -0.5);

    // One property both ways: conflicts on B, resolved, completed as a two-parent commit, pushed.
    a.edit({E::trackVolumeChanged{uuid(1), 0.9}});
    EXPECT_EQ(a.sync().description(), "Pushed 1 commit");
    b.edit({E::trackVolumeChanged{uuid(1), 0.2}});
    const SyncResult conflicted = b.sync();
    ASSERT_TRUE(conflicted.hasConflicts());
    RemoteMergeConflictSet set = *conflicted.conflictSet();
    set.acceptAllRemote();
    const Commit merge = b.service.completeMerge(b.project->dag(), set);
    EXPECT_EQ(merge.parentIDs.size(), 2u);
    b.project->updateCurrentState();
    DatabaseManager::shared().saveProject(b.project->saveData());
    EXPECT_EQ(b.sync().description(), "Pushed 2 commits");
    EXPECT_EQ(a.sync().description(), "Pulled 2 commits");
    EXPECT_EQ(a.shown(), b.shown());
    EXPECT_DOUBLE_EQ(a.shown().tracks.at(uuid(1)).volume, 0.9);

    // A branch crosses: A pushes "feature/x", B takes it over.
    ASSERT_TRUE(a.project->dag().createBranch("feature/x", a.user));
    ASSERT_TRUE(a.project->dag().checkout("feature/x"));
    a.edit({E::tempoChanged{140}});
    EXPECT_EQ(a.sync().description(), "Pushed 1 commit");
    const PullResult taken = await(b.service.pull(b.project->id(), "feature/x", b.project->dag(), std::nullopt));
    ASSERT_TRUE(std::holds_alternative<PullResult::fastForward>(taken.value));
    EXPECT_EQ(b.project->dag().getBranch("feature/x")->headCommitID, a.project->dag().getBranch("feature/x")->headCommitID);
    EXPECT_EQ(b.project->dag().stateAt(b.project->dag().getBranch("feature/x")->headCommitID).song->tempo, 140);

    EXPECT_EQ(server.tokensSeen, (std::set<std::string>{"Bearer token-device-a", "Bearer token-device-b"}));
}

} // namespace
} // namespace qv

int main(int argc, char** argv) {
    // Real storage: a data root of the test's own, set before anything reads it.
    char pattern[] = "/tmp/qv-two-devices-XXXXXX";
    setenv("QUAVERLOOM_DATA_DIR", mkdtemp(pattern), 1);
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    std::error_code ignored;
    std::filesystem::remove_all(getenv("QUAVERLOOM_DATA_DIR"), ignored);
    return result;
}
