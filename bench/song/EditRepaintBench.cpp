// An edit as the window meets it: the song screen with the program's timeline in a 1900×1040 window,
// a song of eight audio tracks with three clips each (their waveforms drawn), saved to the song
// database after each edit as the program saves it. Times are the GUI thread's wall clock.
//   edit_repaint_vs_full_repaint        a mute clicked on a track header, from the click (the
//       button's release, where the edit happens) until the window is idle again (every posted event,
//       rebuild and paint done), against one full repaint of the same window without an edit.
//   mixer_edit_repaint_vs_full_repaint  the same with the mixer shown, its strip's mute clicked.
// Needs a display to show the window the way a user sees it (Xvfb in CI); without one it runs on the
// offscreen platform.

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

#include <sndfile.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

#include "BenchRatio.h"
#include "app/SongScreenWiring.h"
#include "project/SongProject.h"
#include "song/SongDetailView.h"
#include "storage/DatabaseManager.h"
#include "storage/ProjectService.h"
#include "storage/SongFolderProvider.h"
#include "storage/TrackInputSettings.h"
#include "storage/UserDefaults.h"
#include "timeline/TimelineSection.h"
#include "timeline/TrackHeaderView.h"
#include "visual/GlSupport.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kTracks = 8, kClipsPerTrack = 3;

// A tone with a slow swell, so each clip's waveform has a shape to draw.
fs::path writeTone(const fs::path& path, double seconds, double frequency) {
    SF_INFO info{};
    info.samplerate = 44100;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!file) return {};
    std::vector<float> samples(static_cast<std::size_t>(seconds * info.samplerate));
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const double t = static_cast<double>(i) / info.samplerate;
        samples[i] = static_cast<float>(0.6 * std::abs(std::sin(t * 1.3)) * std::sin(2 * M_PI * frequency * t));
    }
    sf_write_float(file, samples.data(), static_cast<sf_count_t>(samples.size()));
    sf_close(file);
    return path;
}

// Runs the loop until a pass finds nothing to do: posted events (the screen's rebuild among them),
// timers due, deferred deletions and the paints they asked for.
void runUntilIdle() {
    auto* dispatcher = QAbstractEventDispatcher::instance();
    for (int quiet = 0; quiet < 2;) {
        const bool worked = dispatcher->processEvents(QEventLoop::AllEvents);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        quiet = worked ? 0 : quiet + 1;
    }
}

// Runs the loop for `span`, then until idle.
void settle(std::chrono::milliseconds span) {
    const auto end = Clock::now() + span;
    while (Clock::now() < end)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    runUntilIdle();
}

class Screen {
public:
    Screen() {
        // The song and its database in memory where the system has a memory file system: the disk's
        // flush after each save is not the screen's cost, and other programs writing decide its length.
        char inMemory[] = "/dev/shm/qv-bench-edit-XXXXXX";
        char onDisk[] = "/tmp/qv-bench-edit-XXXXXX";
        const char* made = mkdtemp(inMemory);
        if (!made) made = mkdtemp(onDisk);
        if (!made) throw std::runtime_error("no folder for the song");
        root_ = made;
        setenv("QUAVERLOOM_DATA_DIR", (root_ / "data").c_str(), 1);
        qv::setUserDefaults(&defaults_);
        store_ = qv::TrackInputSettingsStore::temporary();
        qv::SongDetailView::setTimelineFactory(qv::songTimelineFactory(store_.get()));
        folders_ = std::make_unique<qv::SongFolderProvider>();
        projects_ = std::make_unique<qv::ProjectService>(qv::DatabaseConnectionProvider::shared(), *folders_);

        const qv::UserProfile user{"bench", std::nullopt, std::nullopt, std::nullopt};
        song_ = qv::SongProject::initNewSong("Edits", user, 120.0);
        song_->setOverrideStorageFolder(root_ / "song");
        for (int t = 0; t < kTracks; ++t)
            song_->addTrack("Track " + std::to_string(t + 1), 0.8);
        std::vector<fs::path> tones;
        for (int i = 0; i < 3; ++i)
            tones.push_back(writeTone(root_ / ("tone" + std::to_string(i) + ".wav"), 6.0 + 2 * i, 110.0 * (i + 1)));
        const auto tracks = qv::mixerOrder(song_->currentState());
        for (int t = 0; t < kTracks; ++t)
            for (int c = 0; c < kClipsPerTrack; ++c) {
                song_->importAudio(tones[static_cast<std::size_t>((t + c) % 3)], tracks[static_cast<std::size_t>(t)].id,
                                   1.0 + c * 11.0 + t * 0.5);
                // Each import converts on a worker; the next starts once it is in.
                const auto deadline = Clock::now() + std::chrono::seconds(60);
                while (song_->audioImport() && Clock::now() < deadline)
                    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            }
        projects_->saveProject(song_->saveData());

        const auto save = [this](const std::shared_ptr<qv::SongProject>& s) { projects_->saveProject(s->saveData()); };
        window_ = std::make_unique<QWidget>();
        auto* layout = new QVBoxLayout(window_.get());
        layout->setContentsMargins(0, 0, 0, 0);
        screen_ = new qv::SongDetailView(song_, save, save, {}, std::nullopt, nullptr, window_.get());
        layout->addWidget(screen_);
        window_->resize(1900, 1040);
        window_->show();
        (void)QTest::qWaitForWindowExposed(window_.get());
        screen_->viewModel().finishLoading(nullptr);
        // The waveforms load on the cache's worker and arrive over a few passes.
        settle(std::chrono::milliseconds(1500));
    }
    ~Screen() {
        window_.reset();
        song_.reset();
        projects_.reset();
        qv::SongDetailView::setTimelineFactory({});
        qv::setUserDefaults(nullptr);
        std::error_code error;
        fs::remove_all(root_, error);
    }

    void showMixer(bool on) {
        if (screen_->viewModel().isMixerMode() == on) return;
        screen_->viewModel().setIsMixerMode(on);
        settle(std::chrono::milliseconds(500));
    }

    // The mute of the third track as the layout shows it: in its timeline header, or its mixer strip.
    QWidget* muteButton() {
        const auto id = qv::mixerOrder(song_->currentState()).at(2).id;
        if (screen_->viewModel().isMixerMode()) {
            for (auto* strip : screen_->findChildren<QWidget*>(QStringLiteral("channelStrip")))
                if (strip->isVisible() && strip->property("trackID").toString() == QString::fromStdString(id.toString()))
                    return strip->findChild<QToolButton*>(QStringLiteral("muteButton"));
            return nullptr;
        }
        for (auto* section : screen_->findChildren<qv::TimelineSection*>())
            if (section->isVisible())
                for (auto* header : section->trackHeaders())
                    if (header->trackID() == id) return header->muteButton();
        return nullptr;
    }

    // Seconds from the click to the window idle again. The click is the button's release, where the
    // edit happens; the press before it (the button's pressed look, drawn by the button as any press
    // is) has been shown and the loop left idle when the clock starts.
    double clickMute() {
        QWidget* button = muteButton();
        if (!button) return -1;
        QTest::mousePress(button, Qt::LeftButton);
        runUntilIdle();
        const auto start = Clock::now();
        QTest::mouseRelease(button, Qt::LeftButton);
        runUntilIdle();
        return std::chrono::duration<double>(Clock::now() - start).count();
    }

    // Seconds for one paint of the whole window, and the loop idle after it.
    double repaintWhole() {
        const auto start = Clock::now();
        window_->repaint();
        runUntilIdle();
        return std::chrono::duration<double>(Clock::now() - start).count();
    }

private:
    fs::path root_;
    qv::InMemoryUserDefaults defaults_;
    std::unique_ptr<qv::TrackInputSettingsStore> store_;
    std::unique_ptr<qv::SongFolderProvider> folders_;
    std::unique_ptr<qv::ProjectService> projects_;
    std::shared_ptr<qv::SongProject> song_;
    std::unique_ptr<QWidget> window_;
    qv::SongDetailView* screen_ = nullptr;
};

// One window for every benchmark, made at the first and gone before the application.
std::unique_ptr<Screen> shown;
Screen& screen() {
    if (!shown) shown = std::make_unique<Screen>();
    return *shown;
}

void edit(benchmark::State& state, bool mixer) {
    auto& s = screen();
    s.showMixer(mixer);
    // A first mute and unmute: what the first edit of a song prepares once is not the edit's cost.
    s.clickMute();
    s.clickMute();
    for (auto _ : state) {
        const double seconds = s.clickMute();
        if (seconds < 0) {
            state.SkipWithError("no mute button on screen");
            break;
        }
        state.SetIterationTime(seconds);
    }
}

void fullRepaint(benchmark::State& state, bool mixer) {
    auto& s = screen();
    s.showMixer(mixer);
    for (auto _ : state)
        state.SetIterationTime(s.repaintWhole());
}

void BM_MuteEdit(benchmark::State& state) { edit(state, false); }
void BM_FullRepaint(benchmark::State& state) { fullRepaint(state, false); }
void BM_MixerMuteEdit(benchmark::State& state) { edit(state, true); }
void BM_MixerFullRepaint(benchmark::State& state) { fullRepaint(state, true); }

BENCHMARK(BM_MuteEdit)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FullRepaint)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MixerMuteEdit)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MixerFullRepaint)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    qv::configureOpenGL(); // as the program does, before the application object
    QApplication app(argc, argv);
    const int status = qv::bench::runWithRatios(
        argc, argv,
        {{"edit_repaint_vs_full_repaint", "BM_MuteEdit/manual_time", "BM_FullRepaint/manual_time"},
         {"mixer_edit_repaint_vs_full_repaint", "BM_MixerMuteEdit/manual_time", "BM_MixerFullRepaint/manual_time"}});
    shown.reset();
    return status;
}
