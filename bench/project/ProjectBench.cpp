// One edit (its commit and the state refresh) on a long history against the same edit on a short
// one, both songs holding 50 tracks.

#include <QCoreApplication>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "BenchRatio.h"
#include "project/SongProject.h"

namespace {

using qv::SongProject;

struct Song {
    std::unique_ptr<SongProject> project;
    std::vector<qv::Uuid> tracks;
};

Song makeSong(std::size_t commits) {
    Song s;
    s.project = SongProject::initNewSong("Bench", qv::UserProfile{"bench-user", {}, {}, {}}, 120.0);
    s.project->setIsPlaying(true); // no playback preparation timers
    for (int i = 0; i < 50; ++i)
        s.project->addTrack("Track " + std::to_string(i), 1.0);
    for (const auto& [id, track] : s.project->currentState().tracks)
        s.tracks.push_back(id);
    for (std::size_t i = s.project->dag().commits().size(); i < commits; ++i) {
        s.project->setTrackVolume(s.tracks[i % s.tracks.size()], 0.5 + 0.001 * static_cast<double>(i % 400));
        if (i % 256 == 0) QCoreApplication::processEvents();
    }
    QCoreApplication::processEvents();
    return s;
}

// Every edit adds a commit, so the short song is rebuilt (untimed) every `rebuildEvery` edits to
// stay near its length; the long one grows by at most a tenth over the run.
void runEdits(benchmark::State& state, std::size_t commits, std::size_t rebuildEvery) {
    static std::map<std::size_t, Song> songs;
    auto* song = &songs.try_emplace(commits, makeSong(commits)).first->second;
    std::size_t i = 0;
    for (auto _ : state) {
        if (rebuildEvery && i > 0 && i % rebuildEvery == 0) {
            state.PauseTiming();
            songs[commits] = makeSong(commits);
            song = &songs[commits];
            state.ResumeTiming();
        }
        song->project->setTrackVolume(song->tracks[i % song->tracks.size()],
                                      0.25 + 0.001 * static_cast<double>(i % 500));
        QCoreApplication::processEvents();
        ++i;
    }
    state.counters["commits"] = static_cast<double>(song->project->dag().commits().size());
}

void BM_Edit_10kCommits(benchmark::State& state) {
    runEdits(state, 10000, 0);
}
void BM_Edit_100Commits(benchmark::State& state) {
    runEdits(state, 100, 20);
}

BENCHMARK(BM_Edit_10kCommits)->Unit(benchmark::kMicrosecond)->Iterations(1000);
BENCHMARK(BM_Edit_100Commits)->Unit(benchmark::kMicrosecond)->Iterations(1000);

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    return qv::bench::runWithRatios(
        argc, argv,
        {{"edit_10k_vs_100", "BM_Edit_10kCommits/iterations:1000", "BM_Edit_100Commits/iterations:1000"}});
}
