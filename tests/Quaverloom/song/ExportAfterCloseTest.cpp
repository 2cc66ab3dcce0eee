// An export started from the song screen that ends after the screen has closed.

#include <gtest/gtest.h>

#include <QSemaphore>
#include <QTest>
#include <QThreadPool>

#include <atomic>
#include <fstream>
#include <iterator>

#include "AudioFixtures.h"
#include "RecordingDoubles.h"
#include "SongScreenDoubles.h"
#include "song/SongDetailView.h"

namespace qv::test {
namespace {

class NoLibrary : public SongLibraryAccess {
public:
    void clearSongSelection() override {}
    std::optional<RemoteMergeConflictSet> takeSongConflicts(const Uuid&) override { return std::nullopt; }
    void showFeedbackForm(QWidget*) override {}
};

// What the test holds of a held export: it outlives the exporter, which the program may let go first.
struct ExportHold {
    QSemaphore entered, gate;
    std::atomic<bool> held{false}, finished{false};
};

// The real export service, held at its first progress report until the test lets it go on.
class HeldExporter : public AudioExporting {
public:
    explicit HeldExporter(std::shared_ptr<ExportHold> hold)
        : hold_(std::move(hold)) {}

    void exportTrack(const std::vector<ExportFragment>& fragments, const std::filesystem::path& audioFolder,
                     const std::filesystem::path& outputURL, double volume,
                     const std::optional<std::vector<ExportPluginConfig>>& plugins,
                     const ExportProgressHandler& progress) override {
        struct Finish {
            std::atomic<bool>& flag;
            ~Finish() { flag = true; }
        } finish{hold_->finished};
        real_.exportTrack(fragments, audioFolder, outputURL, volume, plugins, [&](const ExportProgress& report) {
            if (progress) progress(report);
            if (hold_->held.exchange(true)) return;
            hold_->entered.release();
            if (!hold_->gate.tryAcquire(1, 20000)) ADD_FAILURE() << "the export was never let go on";
        });
    }
    void exportMix(const std::vector<ExportMixTrack>&, const std::filesystem::path&, const std::filesystem::path&,
                   bool, const std::vector<ExportPluginConfig>&, double, const ExportProgressHandler&) override {
        ADD_FAILURE() << "only track exports here";
    }

private:
    std::shared_ptr<ExportHold> hold_;
    AudioExportService real_;
};

// A song of one audio track whose take is four seconds of a sine at 8 kHz, exported through a
// held exporter that only the song holds.
struct HeldExportSong {
    TempDir dir;
    Doubles d;
    std::shared_ptr<ExportHold> hold = std::make_shared<ExportHold>();
    std::shared_ptr<SongProject> project;

    HeldExportSong() {
        d.storage.root = dir.path() / "root";
        auto services = d.services();
        services.exporter = std::make_shared<HeldExporter>(hold);
        project = std::shared_ptr<SongProject>(SongProject::initNewSong("Demo", kUser, 120.0, services).release());
        seed(*project, {DAWEvent::trackAdded{ids::audioTrack, project->id(), "Vocals", 0, 0.5, Date{1000.0},
                                             TrackColor::cyan},
                        DAWEvent::takeAdded{ids::audioTake, ids::audioTrack, "Take 1", 0.0},
                        DAWEvent::takeSelected{ids::audioTrack, ids::audioTake},
                        DAWEvent::clipAdded{ids::clip, ids::audioTake, 0.0, 4.0},
                        DAWEvent::fragmentAdded{ids::fragment, ids::clip, "frag.wav", 0.0, 4.0}});
        std::filesystem::create_directories(project->audioFolder());
        writeSndfile(project->audioFolder() / "frag.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 8000, 1,
                     sine(8000, 1, 4 * 8000, 440.0));
    }
};

std::string bytesOf(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Catches: a track export whose end (or a progress report after the close) calls into the view
// model of a song screen closed while it ran.
TEST(ExportAfterClose, AnExportEndingAfterItsScreenClosedFinishesAndTouchesNothingGone) {
    // The failing one cannot create its file: its folder does not exist.
    for (const bool fails : {false, true}) {
        SCOPED_TRACE(fails ? "failing" : "succeeding");
        HeldExportSong song;
        const auto& dir = song.dir;
        const auto& hold = song.hold;
        const auto& project = song.project;

        const auto destination = dir.path() / (fails ? "missing/Vocals.wav" : "Vocals.wav");
        auto panel = std::make_shared<FakeSavePanel>();
        panel->answer = destination;
        FakeSync sync;
        FakeRecording recording(*project);
        NoLibrary library;
        SongDetailServices screenServices;
        screenServices.sync = &sync;
        screenServices.recording = &recording;
        screenServices.savePanel = panel;
        const auto keep = [](const auto&) {};
        auto screen = std::make_unique<SongDetailView>(project, keep, keep, keep, std::nullopt, &library, nullptr,
                                                       screenServices);
        screen->show();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !screen->viewModel().isLoading(); }, 2000));

        screen->viewModel().beginTrackExport(ids::audioTrack);
        ASSERT_TRUE(hold->entered.tryAcquire(1, 20000)) << "the export never started";
        EXPECT_TRUE(screen->viewModel().isExporting());
        screen.reset(); // the song screen closes while the export runs
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

        hold->gate.release();
        ASSERT_TRUE(QThreadPool::globalInstance()->waitForDone(20000));
        ASSERT_TRUE(hold->finished);
        // The export's remaining reports and its end reach the main thread now.
        for (int i = 0; i < 10; ++i)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);

        // The file is the one the same export gives with the screen open; a failure leaves none.
        const auto reference = dir.path() / "reference.wav";
        project->exportTrack(ids::audioTrack, reference);
        ASSERT_EQ(readSndfile(reference).info.frames, 4 * 8000);
        if (fails)
            EXPECT_FALSE(std::filesystem::exists(destination.parent_path()));
        else
            EXPECT_EQ(bytesOf(destination), bytesOf(reference));
    }
}

// Catches: an export still running when the program quits calling into the export service the
// program destroyed as it went (the sanitizers stop the test), or not finishing its file.
TEST(ExportAfterClose, AnExportRunningWhenTheProgramGoesKeepsItsExportServiceUntilItEnds) {
    HeldExportSong song;
    const auto destination = song.dir.path() / "Vocals.wav";
    QThreadPool::globalInstance()->start(
        [job = song.project->trackExportJob(ids::audioTrack, destination)] { job({}); });
    ASSERT_TRUE(song.hold->entered.tryAcquire(1, 20000)) << "the export never started";

    // The program goes: the song and the export service it alone held with it.
    song.project.reset();
    song.hold->gate.release();
    ASSERT_TRUE(QThreadPool::globalInstance()->waitForDone(20000));
    EXPECT_TRUE(song.hold->finished);
    EXPECT_EQ(readSndfile(destination).info.frames, 4 * 8000);
}

} // namespace
} // namespace qv::test
