#pragma once

// One machine of a user: its own data root, storage over that root and sync facade, signed in
// against a test sync server. Several in one test are several machines meeting only through it.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "AwaitFuture.h"
#include "CaptureStdout.h"
#include "Fixtures.h"
#include "TempDir.h"
#include "TestSyncServer.h"
#include "async/FutureChain.h"
#include "project/SongProject.h"
#include "storage/BranchService.h"
#include "storage/CommitService.h"
#include "storage/DatabaseConnectionProvider.h"
#include "storage/DatabaseManager.h"
#include "storage/FragmentService.h"
#include "storage/ProjectService.h"
#include "sync/project/ServerSyncOrchestrator.h"

namespace qv::test {

struct RootFolders : SongFolderProvider {
    std::filesystem::path root;
    std::filesystem::path dataRootFolder() const override { return root; }
};

struct Client {
    std::string user;
    TempDir dir;
    RootFolders folders;
    ProjectService projects{DatabaseConnectionProvider::shared(), folders};
    CommitService commits{DatabaseConnectionProvider::shared(), folders};
    BranchService branches{DatabaseConnectionProvider::shared(), folders};
    FragmentService fragments{DatabaseConnectionProvider::shared(), folders};
    DatabaseManager storage{folders, projects, commits, branches, fragments};
    std::unique_ptr<ServerSyncOrchestrator> sync;
    std::vector<Uuid> discovered;

    explicit Client(const std::string& base, std::string userID = "user-1", std::string token = "token-1")
        : user(std::move(userID))
        , base_(base)
        , token_(std::move(token)) {
        folders.root = dir.path();
        restart();
    }
    // The program started (again) over this client's data root: a new sync facade, whose queue is
    // read from disk.
    void restart() {
        sync.reset();
        ServerSyncOrchestrator::Options options;
        options.serverURL = QUrl(QString::fromStdString(base_ + "/"));
        options.watchNetwork = false;
        options.storage = &storage;
        options.settingsFile = dir.path() / "settings.ini";
        sync = std::make_unique<ServerSyncOrchestrator>(options);
        sync->configure(
            user, [token = token_] { return chain::ready(std::optional<std::string>(token)); }, false);
        captureStdout([&] {
            sync->fileSync()->setNetworkOnline(true);
            pumpUntil([&] { return sync->isServerReachable(); });
        });
    }
    // A song kept in this client's root.
    void keepHere(SongProject& song) { song.setOverrideStorageFolder(storage.songFolder(user, song.id())); }
    void editAndSave(SongProject& song, std::vector<DAWEvent> events) {
        edit(song.dag(), std::move(events));
        song.updateCurrentState();
        storage.saveProject(song.saveData());
    }
    std::vector<std::string> syncAll(std::vector<std::shared_ptr<SongProject>> songs) {
        SyncOrchestrator::SyncAllCallbacks callbacks;
        callbacks.newSongs = [this](const std::vector<DiscoveredSong>& found) {
            for (const auto& song : found)
                discovered.push_back(song.id);
            return QtFuture::makeReadyFuture();
        };
        std::vector<SyncResult> results;
        captureStdout([&] { results = await(sync->syncAll(std::move(songs), callbacks), 60000); });
        std::vector<std::string> out;
        for (const auto& r : results)
            out.push_back(r.description());
        return out;
    }
    std::shared_ptr<SongProject> load(const Uuid& id) {
        const auto stored = storage.loadProject(storage.songFolder(user, id), UserProfile{user});
        if (!stored) return nullptr;
        std::shared_ptr<SongProject> song = SongProject::fromStored(*stored);
        keepHere(*song);
        return song;
    }
    // Drains this machine's queue.
    void waitForQueue() {
        captureStdout([&] { await(sync->fileSync()->waitForSync(20), 30000); });
    }

private:
    std::string base_, token_;
};

// user-1 on a test sync server of its own, with two machines of that user signed in to it.
struct TwoMachines {
    TestSyncServer server;
    std::optional<Client> a, b;
    TwoMachines() {
        server.addUser("token-1", "user-1");
        server.start();
        a.emplace(server.base());
        b.emplace(server.base());
    }
};

inline std::string fileBytes(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// A valid PCM WAVE of `samples` 16-bit mono samples.
inline std::string waveFile(int samples) {
    auto le32 = [](std::uint32_t v) {
        return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
    };
    auto le16 = [](std::uint16_t v) { return std::string{char(v), char(v >> 8)}; };
    const std::uint32_t data = static_cast<std::uint32_t>(samples) * 2;
    return "RIFF" + le32(36 + data) + "WAVE" + "fmt " + le32(16) + le16(1) + le16(1) + le32(44100) +
           le32(88200) + le16(2) + le16(16) + "data" + le32(data) + std::string(data, '\1');
}

} // namespace qv::test
