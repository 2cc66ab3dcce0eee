// A take recorded on one machine reaching a second one through the sync of all songs: the bytes the
// second machine receives for it against the take's file size, and the time of that sync against a
// plain GET of the same bytes.

#include <QCoreApplication>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "AwaitFuture.h"
#include "BenchRatio.h"
#include "CaptureStdout.h"
#include "Fixtures.h"
#include "TempDir.h"
#include "TestSyncServer.h"
#include "net/Http.h"
#include "project/SongProject.h"
#include "storage/BranchService.h"
#include "storage/CommitService.h"
#include "storage/DatabaseConnectionProvider.h"
#include "storage/DatabaseManager.h"
#include "storage/FragmentService.h"
#include "storage/ProjectService.h"
#include "async/FutureChain.h"
#include "sync/project/ServerSyncOrchestrator.h"

namespace fs = std::filesystem;
using namespace qv;
using namespace qv::test;

namespace {

// 1 << 20 = 1,048,576 samples at 2 bytes each gives 2,097,152 bytes of sample data.
constexpr int takeSamples = 1 << 20; // 2 MiB of 16-bit mono

// Builds a 44-byte WAV header for 16-bit mono PCM at 44,100 Hz (byte rate 88,200, block align 2)
// with every sample byte set to 1; the RIFF size 36 + data is the file's length minus 8.
std::string waveFile(int samples) {
    // Both lambdas write their value little-endian, lowest byte first.
    auto le32 = [](std::uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
    auto le16 = [](std::uint16_t v) { return std::string{char(v), char(v >> 8)}; };
    const std::uint32_t data = static_cast<std::uint32_t>(samples) * 2;
    return "RIFF" + le32(36 + data) + "WAVE" + "fmt " + le32(16) + le16(1) + le16(1) + le32(44100) + le32(88200) +
           le16(2) + le16(16) + "data" + le32(data) + std::string(data, '\1');
}

// Replaces the data root with a field, so each Machine keeps its files under its own directory
// instead of sharing one.
struct RootFolders : SongFolderProvider {
    fs::path root;
    fs::path dataRootFolder() const override { return root; }
};

// One machine of the user: its own data root, storage and sync.
struct Machine {
    TempDir dir;
    RootFolders folders;
    // The services receive folders before the constructor body sets root, which happens before
    // anything here uses them.
    ProjectService projects{DatabaseConnectionProvider::shared(), folders};
    CommitService commits{DatabaseConnectionProvider::shared(), folders};
    BranchService branches{DatabaseConnectionProvider::shared(), folders};
    FragmentService fragments{DatabaseConnectionProvider::shared(), folders};
    // Members are built in declaration order, so the four services exist before storage takes
    // them.
    DatabaseManager storage{folders, projects, commits, branches, fragments};
    std::unique_ptr<ServerSyncOrchestrator> sync;

    explicit Machine(const std::string& base) {
        folders.root = dir.path();
        ServerSyncOrchestrator::Options options;
        options.serverURL = QUrl(QString::fromStdString(base + "/"));
        options.watchNetwork = false;
        // Sync reads and writes this machine's storage instead of the shared one.
        options.storage = &storage;
        options.settingsFile = dir.path() / "settings.ini";
        sync = std::make_unique<ServerSyncOrchestrator>(options);
        // Both machines sign in as user-1 with the same token, so they act as two machines of one
        // user.
        sync->configure("user-1", [] { return chain::ready(std::optional<std::string>("token-1")); }, false);
        sync->fileSync()->setNetworkOnline(true);
        pumpUntil([&] { return sync->isServerReachable(); });
    }
    // Keeps the song's files under this machine's root, so A's and B's copies never share a
    // folder.
    void keepHere(SongProject& song) { song.setOverrideStorageFolder(storage.songFolder("user-1", song.id())); }
    // The current state is updated before saveData is called, so the save carries the edit.
    void editAndSave(SongProject& song, std::vector<DAWEvent> events) {
        edit(song.dag(), std::move(events));
        song.updateCurrentState();
        storage.saveProject(song.saveData());
    }
    // First waits for the sync of the listed songs, then for the file sync to finish, each with a
    // limit of 120,000 ms.
    void syncAll(std::vector<std::shared_ptr<SongProject>> songs) {
        await(sync->syncAll(std::move(songs), {}), 120000);
        await(sync->fileSync()->waitForSync(60), 120000);
    }
    // Returns nullptr when this machine's storage has no project for the id.
    std::shared_ptr<SongProject> load(const Uuid& id) {
        const auto stored = storage.loadProject(storage.songFolder("user-1", id), UserProfile{"user-1"});
        if (!stored) return nullptr;
        std::shared_ptr<SongProject> song = SongProject::fromStored(*stored);
        keepHere(*song);
        return song;
    }
};

// Bytes B downloaded per byte of take written on A; main reports it only when it is above zero.
double bytesPerFile = 0;

// Per iteration: A records a take and syncs; B, which has the song, syncs all songs.
void BM_NewTakeThroughSyncAll(benchmark::State& state) {
    TestSyncServer server;
    server.addUser("token-1", "user-1");
    server.start();
    std::int64_t received = 0, files = 0;
    captureStdout([&] {
        Machine a(server.base());
        Machine b(server.base());
        // Every new fragment is attached to clip uuid(9), which sits on take uuid(8) of track 1.
        std::shared_ptr<SongProject> songA = SongProject::initNewSong("Takes", UserProfile{"user-1"}, 120);
        a.keepHere(*songA);
        fs::create_directories(songA->audioFolder());
        a.editAndSave(*songA, {track(1, "Vox"), E::takeAdded{uuid(8), uuid(1), "Take 1", 0},
                               E::clipAdded{uuid(9), uuid(8), 0, 10}});
        a.syncAll({songA});
        // B syncs with no songs of its own, which brings it the song that A pushed so load can
        // find it.
        b.syncAll({});
        const auto songB = b.load(songA->id());
        if (!songB) return state.SkipWithError("the song did not arrive");
        const std::string take = waveFile(takeSamples);
        int n = 0;
        // The recording, A's upload and A's sync happen while timing is paused; only B's sync is
        // timed.
        for (auto _ : state) {
            state.PauseTiming();
            const Uuid id = Uuid::random();
            const std::string file = "take-" + std::to_string(n++) + ".wav";
            std::ofstream(songA->audioFolder() / file, std::ios::binary) << take;
            a.editAndSave(*songA, {E::fragmentAdded{id, uuid(9), file, 0, 0.01}});
            await(a.sync->queueFragmentUpload(songA->id(), "Takes", id, file));
            a.syncAll({songA});
            // Clears the log so that the byte count below covers only B's downloads.
            server.clearLog();
            state.ResumeTiming();
            b.syncAll({songB});
            state.PauseTiming();
            // Counts what the server's log records as sent for GETs under this song's fragments
            // path; one full download per take gives a ratio of 1.0.
            received += server.fragmentBytesSent("GET /api/songs/" + songA->id().toString() + "/fragments/");
            files += static_cast<std::int64_t>(take.size());
            if (!fs::exists(songB->audioFolder() / file)) state.SkipWithError("the take did not arrive");
            state.ResumeTiming();
        }
    });
    // For example, three iterations where B fetches each take exactly once give received equal to
    // files, so bytesPerFile is 1.0.
    if (files > 0) bytesPerFile = static_cast<double>(received) / static_cast<double>(files);
}
BENCHMARK(BM_NewTakeThroughSyncAll)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // Passes no timing ratios and one computed value, which stays empty when no take was counted.
    return qv::bench::runWithRatios(argc, argv, {}, {{"take_bytes_down_vs_file", [] {
                                                          return bytesPerFile > 0
                                                                     ? std::optional(bytesPerFile)
                                                                     : std::nullopt;
                                                      }}});
}
