// One meter frame of a 64-strip mixer against filling the meters' area, and opening the screen of a
// 64-track song against an 8-track one.

#include "BenchRatio.h"
#include "project/SongProject.h"
#include "song/SongControls.h"
#include "song/SongDetailView.h"

#include <QApplication>
#include <QImage>
#include <QPainter>

#include <memory>
#include <vector>

namespace {

using namespace qv;

// Adds all count tracks in one commit on the current branch's head, then recomputes the current
// state so the tracks appear in it.
std::shared_ptr<SongProject> songWithTracks(int count) {
    const UserProfile user{"bench", std::nullopt, std::nullopt, std::nullopt};
    std::shared_ptr<SongProject> song(SongProject::initNewSong("Bench", user, 120.0).release());
    const auto branch = song->dag().currentBranch();
    std::vector<DAWEvent> events;
    for (int i = 0; i < count; ++i)
        events.push_back(DAWEvent::trackAdded{Uuid::random(), song->id(), "Track " + std::to_string(i + 1), i, 0.8,
                                              Date{1}, TrackColor::cyan});
    song->dag().addCommit(Commit::make({branch->headCommitID}, user.id, std::move(events), "tracks"));
    song->updateCurrentState();
    return song;
}

// A screen with no save callbacks, sized 1200×800 and switched to the mixer when asked; one pass
// of processEvents handles what is already posted before it is returned.
std::unique_ptr<SongDetailView> openScreen(const std::shared_ptr<SongProject>& song, bool mixer) {
    auto screen = std::make_unique<SongDetailView>(song, nullptr, nullptr, nullptr, std::nullopt, nullptr);
    screen->resize(1200, 800);
    screen->viewModel().finishLoading(nullptr);
    screen->viewModel().setIsMixerMode(mixer);
    QCoreApplication::processEvents();
    return screen;
}

// The meters of the mixer as the screen holds them.
struct MixerFrame {
    // Members are initialised in declaration order, so the song exists before the screen and the
    // screen before its meters are collected.
    std::shared_ptr<SongProject> song = songWithTracks(64);
    std::unique_ptr<SongDetailView> screen = openScreen(song, true);
    std::vector<LevelMeter*> meters = [this] {
        auto list = screen->findChildren<LevelMeter*>();
        return std::vector<LevelMeter*>(list.begin(), list.end());
    }();
    // 20 × 65 = 1300 pixels wide, the same image size BM_FillMeterArea paints into.
    QImage image{20 * 65, 120, QImage::Format_ARGB32_Premultiplied};
    std::unordered_map<Uuid, TrackAudioLevel> levels[2];
    // Two level sets that alternate frame by frame; the track visited fourth (i = 3) gets -27 in
    // the first and -37 in the second.
    MixerFrame() {
        int i = 0;
        for (const auto& [id, track] : song->currentState().tracks) {
            levels[0][id] = TrackAudioLevel{-30.f + static_cast<float>(i % 20), -10.f};
            levels[1][id] = TrackAudioLevel{-40.f + static_cast<float>(i % 25), -6.f};
            ++i;
        }
    }
};

void BM_MeterFrame64(benchmark::State& state) {
    MixerFrame frame;
    std::size_t n = 0;
    for (auto _ : state) {
        // Alternating the two level sets, and two master levels, gives each frame new values to
        // show.
        frame.song->audioLevelsDidUpdate(frame.levels[n % 2]);
        frame.song->audioMasterLevelDidUpdate(n % 2 ? StereoAudioLevel{-10, -3, -12, -4} : StereoAudioLevel{-20, -6, -22, -7});
        ++n;
        // The meters' own painting, into an offscreen image instead of the window.
        QPainter painter(&frame.image);
        int x = 0;
        for (auto* meter : frame.meters) {
            // Each meter paints beside the last, x advancing by its width.
            meter->paintInto(painter, QPointF(x, 0));
            x += meter->width();
        }
    }
    state.counters["meters"] = static_cast<double>(frame.meters.size());
}

// The baseline: 64 rects 12 pixels wide and one 20 wide, 64·12 + 20 = 788 pixels, in a colour that
// alternates each frame like the levels.
void BM_FillMeterArea(benchmark::State& state) {
    QImage image(20 * 65, 120, QImage::Format_ARGB32_Premultiplied);
    std::size_t n = 0;
    for (auto _ : state) {
        QPainter painter(&image);
        int x = 0;
        for (int i = 0; i < 65; ++i) {
            const int w = i == 64 ? 20 : 12;
            painter.fillRect(QRect(x, 0, w, 120), QColor(n % 2 ? 40 : 60, 200, 90));
            x += w;
        }
        ++n;
        benchmark::DoNotOptimize(image.constBits());
    }
}

void openSong(benchmark::State& state, int tracks) {
    const auto song = songWithTracks(tracks);
    // The song is built once; each iteration makes the screen and destroys it at the loop's end,
    // both timed.
    for (auto _ : state) {
        auto screen = openScreen(song, false);
        benchmark::DoNotOptimize(screen.get());
    }
}

void BM_OpenScreen64(benchmark::State& state) {
    openSong(state, 64);
}
void BM_OpenScreen8(benchmark::State& state) {
    openSong(state, 8);
}

BENCHMARK(BM_MeterFrame64)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FillMeterArea)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OpenScreen64)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenScreen8)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    // Offscreen unless a platform is chosen, set before QApplication reads it at construction.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // Each entry names a ratio and the two benchmark results it compares.
    return qv::bench::runWithRatios(argc, argv,
                                    {{"meter_frame_64_vs_fill", "BM_MeterFrame64", "BM_FillMeterArea"},
                                     {"song_screen_64_vs_8", "BM_OpenScreen64", "BM_OpenScreen8"}});
}
