#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <csignal>
#include <map>
#include <random>
#include <sys/stat.h>
#include <thread>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

#include "TempDir.h"
#include "sync/SyncQueue.h"

using namespace qv;
using O = SyncOperation;

namespace {

const Uuid songA = *Uuid::fromString("0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D");
const Uuid songB = *Uuid::fromString("1A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D");

std::string tagOf(const QueuedOperation& entry) {
    if (auto* t = std::get_if<O::PushTag>(&entry.operation.value)) return t->tagName;
    if (auto* c = std::get_if<O::CreateSong>(&entry.operation.value)) return "create:" + c->songName;
    return std::string(entry.operation.kind());
}

std::vector<std::string> order(const SyncQueue& queue) {
    std::vector<std::string> names;
    for (const auto& e : queue.operations()) names.push_back(tagOf(e));
    return names;
}

SyncOperation tag(const Uuid& song, const std::string& name) { return {O::PushTag{song, name, "h"}}; }

} // namespace

// Catches: a queue that loses, reorders or doubles entries across a reopen, does not move a song's
// later entries along with a thrice-failed one, or keeps an entry that stands aside (its file away)
// in front of them, or so in memory only.
TEST(SyncQueue, OrderRetriesAndReopen) {
    test::TempDir dir;
    const auto file = SyncQueue::fileFor(dir.path(), "user-1");
    {
        auto queue = SyncQueue::open(file);
        EXPECT_EQ(queue->count(), 0);
        queue->enqueue(tag(songA, "a1"));
        queue->enqueue(tag(songB, "b1"));
        queue->enqueue(tag(songA, "a2"));
        queue->enqueue(tag(songB, "b2"));
        const Uuid a1 = queue->peek()->id;
        queue->markFailed(a1, "one");
        queue->markFailed(a1, "two");
        EXPECT_EQ(order(*queue), (std::vector<std::string>{"a1", "b1", "a2", "b2"}));
        queue->markFailed(a1, "three");
        // a1 goes to the back and takes a2, its song's later entry, along.
        EXPECT_EQ(order(*queue), (std::vector<std::string>{"b1", "b2", "a1", "a2"}));
        EXPECT_EQ(queue->operations()[2].retryCount, 3);
        EXPECT_EQ(queue->operations()[2].lastError, "three");
        // A createSong goes in front of its song's entries.
        queue->enqueue({O::CreateSong{songA, "A"}});
        EXPECT_EQ(order(*queue), (std::vector<std::string>{"b1", "b2", "create:A", "a1", "a2"}));
        queue->remove(queue->peek()->id);
        queue->remove(Uuid::random()); // not there: nothing changes
        // Standing aside, a1 goes behind a2 alone.
        queue->markFailed(a1, "away", SyncQueue::Failure::standsAside);
        EXPECT_EQ(order(*queue), (std::vector<std::string>{"b2", "create:A", "a2", "a1"}));
    }
    auto reopened = SyncQueue::open(file);
    EXPECT_EQ(order(*reopened), (std::vector<std::string>{"b2", "create:A", "a2", "a1"}));
    EXPECT_EQ(reopened->operations()[3].retryCount, 4);
    EXPECT_EQ(reopened->operations()[3].lastError, "away");
    EXPECT_FALSE(reopened->operations()[0].lastError);
    // One object per file in the process.
    EXPECT_EQ(SyncQueue::open(file).get(), reopened.get());
    reopened->clear();
    EXPECT_EQ(reopened->count(), 0);

    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600);
    EXPECT_THROW(SyncQueue::fileFor(dir.path(), "../other"), std::exception);
}

// Catches: an equal operation dropped (losing a newer head or commits) or absorbed by the entry that is
// being performed, whose removal would then lose it.
TEST(SyncQueue, EqualOperationUpdatesWaitingEntryOnly) {
    test::TempDir dir;
    auto queue = SyncQueue::open(SyncQueue::fileFor(dir.path(), "u"));
    queue->enqueue({O::PushBranchHead{songA, "main", "h1", 1}});
    queue->enqueue({O::PushCommits{songA, {"c1", "c2"}, std::nullopt}});
    queue->enqueue({O::PushBranchHead{songA, "main", "h2", 2}});
    queue->enqueue({O::PushCommits{songA, {"c2", "c3"}, std::nullopt}});
    queue->enqueue({O::DownloadFragment{songA, "n", songB, "take.wav"}});
    queue->enqueue({O::DownloadFragment{songA, "n", songB, std::nullopt}});
    ASSERT_EQ(queue->count(), 3);
    auto ops = queue->operations();
    EXPECT_EQ(std::get<O::PushBranchHead>(ops[0].operation.value).head, "h2");
    EXPECT_EQ(std::get<O::PushBranchHead>(ops[0].operation.value).expectedVersion, 2);
    EXPECT_EQ(std::get<O::PushCommits>(ops[1].operation.value).commitHashes,
              (std::vector<std::string>{"c1", "c2", "c3"}));
    EXPECT_EQ(std::get<O::DownloadFragment>(ops[2].operation.value).audioFileName, "take.wav");

    // In flight: the newer one waits behind instead.
    queue->setInFlight(ops[0].id, true);
    queue->enqueue({O::PushBranchHead{songA, "main", "h3", 3}});
    queue->enqueue({O::PushBranchHead{songA, "main", "h4", 4}});
    ASSERT_EQ(queue->count(), 4);
    queue->remove(ops[0].id);
    ops = queue->operations();
    EXPECT_EQ(std::get<O::PushBranchHead>(ops.back().operation.value).head, "h4");
    // Stored, not only in memory.
    queue.reset();
    EXPECT_EQ(std::get<O::PushBranchHead>(SyncQueue::open(SyncQueue::fileFor(dir.path(), "u"))
                                              ->operations()
                                              .back()
                                              .operation.value)
                  .head,
              "h4");
}

// Catches: one unreadable row emptying the whole queue (or being deleted) at load.
TEST(SyncQueue, UnreadableRowIsKeptAndSkipped) {
    test::TempDir dir;
    const auto file = SyncQueue::fileFor(dir.path(), "u");
    {
        auto queue = SyncQueue::open(file);
        queue->enqueue(tag(songA, "a1"));
        queue->enqueue(tag(songA, "a2"));
    }
    {
        SQLite::Database db(file.string(), SQLite::OPEN_READWRITE);
        db.exec("INSERT INTO queue (entry_id, ord, operation_id, song_id, operation, created_at) VALUES "
                "('" + Uuid::random().toString() + "', 1, 'x', 'y', '{\"futureKind\":{}}', 0)");
    }
    auto queue = SyncQueue::open(file);
    EXPECT_EQ(order(*queue), (std::vector<std::string>{"a1", "a2"}));
    EXPECT_EQ(queue->unreadableRows(), 1);
    queue->remove(queue->peek()->id);
    SQLite::Database db(file.string(), SQLite::OPEN_READONLY);
    EXPECT_EQ(db.execAndGet("SELECT count(*) FROM queue").getInt(), 2); // a2 and the unreadable row
}

// Catches: the remembered tag list confusing "never pulled" with "pulled an empty list".
TEST(SyncQueue, RemembersPulledTagsPerSong) {
    test::TempDir dir;
    auto queue = SyncQueue::open(SyncQueue::fileFor(dir.path(), "u"));
    EXPECT_FALSE(queue->rememberedTags(songA));
    queue->rememberTags(songA, {});
    ASSERT_TRUE(queue->rememberedTags(songA));
    EXPECT_TRUE(queue->rememberedTags(songA)->empty());
    queue->rememberTags(songA, {"v1", "v2"});
    queue->rememberTags(songB, {"x"});
    EXPECT_EQ(*queue->rememberedTags(songA), (std::set<std::string>{"v1", "v2"}));
}

// Catches: the delete marks of a queue file kept by the version before confirmations read as
// unconfirmed (every song ever deleted kept out for good, though another device sent it back) or as
// confirmed while their delete still waits to be sent (the song fetched back before its delete
// reaches the server); a mark's confirmation or removal not kept across an opening.
TEST(SyncQueue, DeleteMarksOfAnOlderFileAreConfirmedUnlessTheirDeleteWaits) {
    test::TempDir dir;
    const auto file = SyncQueue::fileFor(dir.path(), "u");
    SyncQueue::open(file)->enqueue({O::DeleteSong{songA}});
    {
        // The marks table as that version kept it: a song per row, nothing more.
        SQLite::Database db(file.string(), SQLite::OPEN_READWRITE);
        db.exec("DROP TABLE deleted_songs");
        db.exec("CREATE TABLE deleted_songs (song_id TEXT PRIMARY KEY NOT NULL) WITHOUT ROWID");
        db.exec("INSERT INTO deleted_songs VALUES ('" + songA.toString() + "'), ('" + songB.toString() + "')");
    }
    using Marks = std::unordered_map<Uuid, bool>;
    const Uuid songC = Uuid::random();
    {
        auto queue = SyncQueue::open(file);
        EXPECT_EQ(queue->deleteMarks(), (Marks{{songA, false}, {songB, true}}));
        EXPECT_EQ(queue->deletedSongs(), (std::unordered_set<Uuid>{songA, songB}));
        queue->confirmDeletedSong(songA);
        queue->forgetDeletedSong(songB);
        queue->rememberDeletedSong(songC);
    }
    EXPECT_EQ(SyncQueue::open(file)->deleteMarks(), (Marks{{songA, true}, {songC, false}}));
}

// Catches: a start after a crash (the process killed with the queue open) or after a closing that lost
// work taken for one after a clean quit, so work kept in memory is never looked for again; or the
// look forgotten at a clean quit before it was made.
TEST(SyncQueue, SaysWorkMayHaveBeenLostUntilItIsRecovered) {
    test::TempDir dir;
    const auto file = SyncQueue::fileFor(dir.path(), "u");
    const auto lostAtOpening = [&] { return SyncQueue::open(file)->mayHaveLostWork(); };
    EXPECT_FALSE(lostAtOpening()) << "a first opening";
    EXPECT_FALSE(lostAtOpening()) << "after a clean close";

    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(fds[0]);
        std::thread([&] {
            auto queue = SyncQueue::open(file);
            (void)!::write(fds[1], "o", 1);
            for (;;) ::pause();
        }).join();
    }
    ::close(fds[1]);
    char opened = 0;
    ASSERT_EQ(::read(fds[0], &opened, 1), 1);
    ::close(fds[0]);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_TRUE(lostAtOpening()) << "after a crash";
    EXPECT_TRUE(lostAtOpening()) << "still, until recovered";
    {
        auto queue = SyncQueue::open(file);
        queue->lostWorkRecovered();
        EXPECT_FALSE(queue->mayHaveLostWork());
    }
    EXPECT_FALSE(lostAtOpening());
    SyncQueue::open(file)->workLost();
    EXPECT_TRUE(lostAtOpening()) << "closed after work was lost";
}

// Catches: a change that a kill can leave half done, or an acknowledged change that is not on disk:
// a child enqueues, marks and removes in a loop and is killed with SIGKILL many times.
TEST(SyncQueue, KillNineInsideEnqueueMarkAndRemoveLoops) {
    test::TempDir dir;
    const auto file = SyncQueue::fileFor(dir.path(), "u");
    std::mt19937 random(7);
    std::map<int, std::string> acked; // index -> "E", "M" or "R" (latest acknowledged step)
    int next = 0;
    for (int round = 0; round < 25; ++round) {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        const int start = next;
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(fds[0]);
            // A new thread: the forked thread's random engine would repeat the parent's entry ids.
            std::thread([&] {
            auto queue = SyncQueue::open(file);
            for (int i = start;; ++i) {
                if (!queue->enqueue(tag(songA, std::to_string(i)))) ::_exit(3);
                std::string line = "E " + std::to_string(i) + "\n";
                (void)!::write(fds[1], line.data(), line.size());
                std::optional<Uuid> id;
                for (const auto& e : queue->operations())
                    if (tagOf(e) == std::to_string(i)) id = e.id;
                if (i % 3 == 0) {
                    queue->remove(*id);
                    line = "R " + std::to_string(i) + "\n";
                } else if (i % 3 == 1) {
                    queue->markFailed(*id, "failed");
                    line = "M " + std::to_string(i) + "\n";
                } else {
                    continue;
                }
                (void)!::write(fds[1], line.data(), line.size());
            }
            }).join();
        }
        ::close(fds[1]);
        // Kill at a random point once the child is under way.
        std::string text;
        char first = 0;
        while (first != '\n' && ::read(fds[0], &first, 1) == 1) text.push_back(first);
        ::usleep(random() % 20000);
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        EXPECT_TRUE(WIFSIGNALED(status)) << "the child stopped by itself: " << status;
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) text.append(buffer, n);
        ::close(fds[0]);
        std::istringstream lines(text);
        std::string step;
        int index;
        int highest = start;
        while (lines >> step >> index) {
            acked[index] = step;
            highest = std::max(highest, index);
        }
        next = highest + 2; // past anything the child may have begun unacknowledged

        auto queue = SyncQueue::open(file);
        std::map<int, int> seen;
        int previous = -1;
        for (const auto& e : queue->operations()) {
            const int i = std::stoi(tagOf(e));
            ++seen[i];
            EXPECT_GT(i, previous) << "out of order";
            previous = i;
            if (acked.count(i) && acked[i] == "M") { EXPECT_EQ(e.retryCount, 1); }
        }
        for (const auto& [i, how] : acked) {
            // An enqueue acknowledged but whose removal was under way at the kill may be either way.
            const bool removalUnderWay = how == "E" && i % 3 == 0;
            if (how == "R") EXPECT_EQ(seen.count(i), 0u) << i << " was removed";
            else if (!removalUnderWay) { EXPECT_EQ(seen.count(i), 1u) << i << " acknowledged " << how; }
        }
        for (const auto& [i, times] : seen) EXPECT_EQ(times, 1) << i;
        EXPECT_EQ(queue->unreadableRows(), 0);
    }
    EXPECT_GT(acked.size(), 25u);
}
