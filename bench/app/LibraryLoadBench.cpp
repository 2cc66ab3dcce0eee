// Listing a library of 200 songs of 1,000 commits each through the song library model, against
// loading the same songs through song storage alone.

#include <QCoreApplication>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <unistd.h>

#include "BenchRatio.h"
#include "account/AuthRepository.h"
#include "app/ContentViewModel.h"
#include "storage/DatabaseManager.h"
#include "storage/ProjectService.h"
#include "storage/SongFolderProvider.h"
#include "storage/UserDefaults.h"

namespace {

namespace fs = std::filesystem;

// 200 songs of 1,000 commits each, the sizes both benchmarks check against.
constexpr int songCount = 200;
constexpr int commitsPerSong = 1000;

// A signed-out account with a fixed device id, so every run lists the same folder.
class BenchAuth : public qv::AuthRepository {
public:
    bool isLoading() const override { return false; }
    bool isAuthenticated() const override { return false; }
    std::optional<qv::UserProfile> user() const override { return std::nullopt; }
    // A fixed id keeps the listed folder the same across runs.
    std::string deviceID() override { return "device-BENCH"; }
    QFuture<std::string> getAccessToken() override { return QtFuture::makeReadyFuture(std::string()); }
};

struct Library {
    fs::path root;
    qv::InMemoryUserDefaults defaults;
    qv::SongFolderProvider folders;
    // folders is declared earlier, so it is constructed before the ProjectService that takes it.
    qv::ProjectService projects{qv::DatabaseConnectionProvider::shared(), folders};
    BenchAuth auth;
    // The profile's id matches the fixed device id that the account reports.
    qv::UserProfile user{"device-BENCH", std::nullopt, std::string("Local User"), std::nullopt};

    Library() {
        char pattern[] = "/tmp/qv-bench-app-XXXXXX";
        // mkdtemp fills in the XXXXXX in place; the data directory variable then points storage at
        // this folder.
        root = fs::path(mkdtemp(pattern));
        setenv("QUAVERLOOM_DATA_DIR", root.c_str(), 1);
        qv::setUserDefaults(&defaults);
        defaults.setBool(qv::defaultSongSeededKey, true);
        // One history of 1,000 commits, stored as 200 songs of their own.
        auto song = qv::SongProject::initNewSong("Bench", user, 100.0);
        // initNewSong supplies the first commit and the loop adds 999 tempo changes cycling
        // through 100 to 149, for 1,000 in all.
        for (int i = 1; i < commitsPerSong; ++i)
            song->setTempo(100.0 + (i % 50));
        for (int i = 0; i < songCount; ++i) {
            qv::SongSaveData data = song->saveData();
            // Each copy gets a fresh id, so 200 distinct songs share one history.
            data.id = qv::Uuid::random();
            projects.saveProject(data);
        }
    }
    ~Library() {
        // The global defaults are unregistered before the member they point to is destroyed.
        qv::setUserDefaults(nullptr);
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

// Built on first use, before the benchmark's timed loop, so setup cost is never timed.
Library& library() {
    static Library lib;
    return lib;
}

void BM_StorageLoad(benchmark::State& state) {
    auto& lib = library();
    for (auto _ : state) {
        auto songs = lib.projects.loadProjects(lib.user);
        // A wrong count marks the run as failed, which fails the whole program.
        if (songs.size() != songCount) state.SkipWithError("wrong song count");
        benchmark::DoNotOptimize(songs);
    }
}

void BM_LibraryLoad(benchmark::State& state) {
    auto& lib = library();
    for (auto _ : state) {
        // The model is rebuilt each iteration, so every load starts from an empty model.
        qv::ContentViewModel::Services services;
        services.authRepository = &lib.auth;
        services.projectService = &lib.projects;
        services.songFolderProvider = &lib.folders;
        qv::ContentViewModel model(services);
        model.loadProjects();
        if (model.localSongProjects().size() != songCount) state.SkipWithError("wrong song count");
        benchmark::DoNotOptimize(model.localSongProjects().data());
    }
}

// No UseRealTime here, so the names carry no suffix, matching the pair in main.
BENCHMARK(BM_StorageLoad)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibraryLoad)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    return qv::bench::runWithRatios(argc, argv,
                                    {{"library_load_vs_storage", "BM_LibraryLoad", "BM_StorageLoad"}});
}
