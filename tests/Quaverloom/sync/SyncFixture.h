#pragma once

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <chrono>
#include <functional>
#include <memory>

#include "../storage/StorageFixtures.h"
#include "AwaitFuture.h"
#include "TestSyncServer.h"
#include "storage/BranchService.h"
#include "storage/DatabaseManager.h"
#include "async/FutureChain.h"
#include "sync/QueuedFileSyncService.h"

namespace qv::test {

using namespace std::chrono_literals;

// A valid PCM WAVE of `samples` 16-bit mono samples.
inline std::string waveBytes(int samples, char fill = 1) {
    auto le32 = [](std::uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
    auto le16 = [](std::uint16_t v) { return std::string{char(v), char(v >> 8)}; };
    const std::uint32_t data = static_cast<std::uint32_t>(samples) * 2;
    std::string fmt = le16(1) + le16(1) + le32(44100) + le32(88200) + le16(2) + le16(16);
    return "RIFF" + le32(4 + 8 + 16 + 8 + data) + "WAVE" + "fmt " + le32(16) + fmt + "data" + le32(data) +
           std::string(data, fill);
}

// The data root of a temporary folder, a test sync server with two users, a virtual clock, and
// services built on them.
class FileSyncTest : public StorageTest {
protected:
    void SetUp() override {
        StorageTest::SetUp();
        server.addUser("token-1", "user-1");
        server.addUser("token-2", "user-2");
        server.start();
    }
    void TearDown() override {
        services.clear();
        server.stop();
        StorageTest::TearDown();
    }

    QueuedFileSyncService& make(const std::string& user = "user-1") {
        QueuedFileSyncService::Options options;
        options.clock = &clock;
        options.watchNetwork = false;
        options.requestCommitSync = [this](const Uuid& song) { commitSyncRequests.push_back(song); };
        options.songChangedOnDisk = [this](const Uuid& song) { changedOnDisk.push_back(song); };
        auto provider = [this]() -> QFuture<std::optional<std::string>> { return chain::ready(token); };
        services.push_back(std::make_unique<QueuedFileSyncService>(QUrl(QString::fromStdString(server.base())), user,
                                                                   provider, options));
        return *services.back();
    }

    // Runs real events and virtual time (in 100 ms steps) until `done` holds or `virtualMs` pass.
    bool drive(const std::function<bool()>& done, int virtualMs = 60000) {
        for (int t = 0; t <= virtualMs; t += 100) {
            if (pumpUntil(done, 4)) return true;
            clock.advance(100ms);
        }
        return pumpUntil(done, 200);
    }
    // Waits until the service has nothing queued (stored or kept in memory) and no run under way.
    bool drained(QueuedFileSyncService& s, int virtualMs = 60000) {
        return drive([&] { return !s.isSyncing() && s.queue().count() == 0 && s.unstoredOperations() == 0; },
                     virtualMs);
    }
    // Real events only, for `ms`.
    void settle(int ms = 50) { pumpUntil([] { return false; }, ms); }

    fs::path songFolder(const std::string& user, const Uuid& song) const { return folders.songFolder(user, song); }

    // A saved song of three commits with one WAV fragment file in its audio folder.
    SongFixture saveSong(const std::string& user = "user-1") {
        SongFixture song = SongFixture::basic();
        song.userID = user;
        service.saveProjectToFolder(song.saveData(), songFolder(user, song.id));
        return song;
    }

    std::optional<std::string> token = "token-1";
    VirtualSyncClock clock;
    TestSyncServer server;
    std::vector<std::unique_ptr<QueuedFileSyncService>> services;
    std::vector<Uuid> commitSyncRequests;
    std::vector<Uuid> changedOnDisk;
};

} // namespace qv::test
