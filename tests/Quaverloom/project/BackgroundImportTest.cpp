// Audio import with the conversion on a worker: the main loop stays live, progress reaches it, and
// a song that changed or closed meanwhile keeps no clip and no file.

#include <gmock/gmock.h>

#include <QDeadlineTimer>
#include <QSemaphore>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <thread>

#include "AudioFixtures.h"
#include "audio/AudioFileError.h"
#include "ProjectTestSupport.h"

namespace qv::test {
namespace {

// The real conversion, held at its first report short of the end until the test lets it go on.
struct HeldConversion {
    QSemaphore gate;
    std::atomic<bool> held{false};
    std::atomic<bool> timedOut{false};

    void install(SongProjectServices& services) {
        held = false;
        timedOut = false;
        gate.tryAcquire(gate.available());
        services.convertImport = [this](const std::filesystem::path& source, const std::filesystem::path& target,
                                        const ConversionProgress& progress) {
            return convertAudioFile(source, target, {AudioContainer::wav, SampleFormat::pcm16},
                                    [&](double fraction) {
                                        progress(fraction);
                                        if (fraction > 0.0 && fraction < 1.0 && !held.exchange(true))
                                            if (!gate.tryAcquire(1, 10000)) timedOut = true;
                                    });
        };
    }
    void release() { gate.release(); }
};

class BackgroundImport : public ::testing::Test {
protected:
    TempDir dir;
    Doubles d;
    HeldConversion conversion;
    std::unique_ptr<SongProject> p;
    std::filesystem::path source;
    static constexpr int kRate = 44100;
    static constexpr std::int64_t kFrames = 3 * kRate; // three conversion steps

    void SetUp() override {
        d.storage.root = dir.path() / "root";
        auto services = d.services();
        conversion.install(services);
        p = SongProject::initNewSong("Demo", kUser, 120.0, services);
        seed(*p, {DAWEvent::trackAdded{ids::audioTrack, p->id(), "Vocals", 0, 0.8, Date{1000.0}, TrackColor::cyan}});
        source = dir.path() / "long.wav";
        ASSERT_EQ(writeSndfile(source, SF_FORMAT_WAV | SF_FORMAT_PCM_16, kRate, 1, sine(kRate, 1, kFrames, 220.0)),
                  kFrames);
    }

    // Runs the loop until the conversion is held mid-way with its report delivered.
    void untilHeld() {
        const QDeadlineTimer deadline(20000);
        while (!(conversion.held && p->audioImport() && p->audioImport()->progress > 0.0) && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        ASSERT_TRUE(conversion.held) << "the conversion never reported";
    }
};

// Catches: the conversion run on the calling (main) thread, progress not sent back to it, or the
// clip committed with another length than the file's.
TEST_F(BackgroundImport, TheLoopRunsWhileItConvertsAndTheClipFollows) {
    std::vector<double> seen;
    QObject::connect(p.get(), &SongProject::audioImportChanged, [&] {
        if (p->audioImport()) seen.push_back(p->audioImport()->progress);
    });
    int ticks = 0;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] {
        // Released only from the main loop, after it has turned a few times during the conversion.
        if (++ticks == 3) conversion.release();
    });
    timer.start(5);
    const auto commits = commitCount(*p);
    auto done = p->importAudioInBackground(source, ids::audioTrack, 2.0);
    EXPECT_FALSE(done.isFinished());
    ASSERT_TRUE(p->audioImport());
    EXPECT_EQ(p->audioImport()->fileName, "long.wav");
    waitFor(done);
    EXPECT_FALSE(conversion.timedOut) << "the main loop did not run while the file was converted";
    EXPECT_GE(ticks, 3);
    ASSERT_TRUE(done.result());
    EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](double f) { return f > 0.0 && f < 1.0; }))
        << "no report between the start and the end";
    EXPECT_FALSE(p->audioImport()) << "the import is over";

    EXPECT_EQ(commitCount(*p), commits + 1);
    const auto clips = p->clipsForTrack(ids::audioTrack);
    ASSERT_EQ(clips.size(), 1u);
    EXPECT_DOUBLE_EQ(clips[0].startTime, 2.0);
    EXPECT_DOUBLE_EQ(clips[0].duration, 3.0);
    EXPECT_EQ(filesIn(p->audioFolder()).size(), 1u);
}

// Catches: a commit onto a song that changed during the conversion, a refusal that leaves the
// converted file (or the audio folder it made) behind, or one that is not told to the user.
TEST_F(BackgroundImport, ASongChangedMeanwhileRefusesAndKeepsNoFile) {
    const struct {
        const char* name;
        std::function<void(SongProject&)> change;
        const char* reason;
    } cases[] = {
        {"track deleted", [](SongProject& s) { s.deleteTrack(ids::audioTrack); }, "its track was deleted"},
        {"read-only", [](SongProject& s) { s.setHasReadOnlyAccess(true); }, "the song can no longer be edited"},
        {"recording", [](SongProject& s) { s.setIsRecording(true); }, "a recording started"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        ASSERT_FALSE(std::filesystem::exists(p->audioFolder()));
        QStringList reasons;
        QObject::connect(p.get(), &SongProject::importFailed, [&](const QString& r) { reasons << r; });
        auto done = p->importAudioInBackground(source, ids::audioTrack, 0.0);
        untilHeld();
        EXPECT_EQ(filesIn(p->audioFolder()).size(), 1u) << "the conversion is writing";
        c.change(*p);
        const auto commits = commitCount(*p);
        conversion.release();
        waitFor(done);
        EXPECT_FALSE(done.result());
        EXPECT_EQ(commitCount(*p), commits);
        EXPECT_FALSE(std::filesystem::exists(p->audioFolder())) << "the folder it made is gone with the file";
        ASSERT_EQ(reasons.size(), 1);
        EXPECT_EQ(reasons[0].toStdString(), std::string("Could not import \u201clong.wav\u201d: ") + c.reason);
        EXPECT_FALSE(p->audioImport());
    }
}

// Catches: files dropped together converted side by side or the second lost, or the second not
// placed on the take the first one made.
TEST_F(BackgroundImport, ImportsAskedTogetherRunOneAfterTheOther) {
    conversion.release(); // never held
    auto first = p->importAudioInBackground(source, ids::audioTrack, 1.0);
    auto second = p->importAudioInBackground(source, ids::audioTrack, 1.0);
    EXPECT_EQ(p->audioImport()->fileName, "long.wav");
    waitFor(second);
    ASSERT_TRUE(first.isFinished());
    EXPECT_TRUE(first.result());
    EXPECT_TRUE(second.result());
    const auto clips = p->clipsForTrack(ids::audioTrack);
    ASSERT_EQ(clips.size(), 2u);
    EXPECT_EQ(clips[0].takeID, clips[1].takeID) << "the second joins the take the first made";
    EXPECT_EQ(filesIn(p->audioFolder()).size(), 2u);
}

// Catches: a conversion that ends before its continuation is attached (a file refused at once)
// finding no job, so its import never ends and every later one waits behind it.
TEST_F(BackgroundImport, ConversionsThatFailAtOnceEachEnd) {
    auto services = d.services();
    services.convertImport = [](const std::filesystem::path&, const std::filesystem::path&,
                                const ConversionProgress&) -> ConversionResult {
        throw AudioFileError(AudioFileError::Kind::invalidArgument, "not audio");
    };
    p = SongProject::initNewSong("Demo", kUser, 120.0, services);
    seed(*p, {DAWEvent::trackAdded{ids::audioTrack, p->id(), "Vocals", 0, 0.8, Date{1000.0}, TrackColor::cyan}});
    int refusals = 0;
    QObject::connect(p.get(), &SongProject::importFailed, [&] { ++refusals; });
    std::vector<QFuture<bool>> imports;
    {
        LogCapture quiet;
        for (int i = 0; i < 100; ++i)
            imports.push_back(p->importAudioInBackground(source, ids::audioTrack, 0.0));
        const QDeadlineTimer deadline(30000);
        while (!imports.back().isFinished() && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    for (auto& f : imports) {
        ASSERT_TRUE(f.isFinished());
        EXPECT_FALSE(f.result());
    }
    EXPECT_EQ(refusals, 100);
    EXPECT_FALSE(p->audioImport());
    EXPECT_TRUE(filesIn(p->audioFolder()).empty());
}

// Catches: a song closed mid-conversion that crashes on the late report or commit, or leaves the
// half-written file in its folder.
TEST_F(BackgroundImport, ClosingTheSongStopsItAndRemovesTheFile) {
    auto done = p->importAudioInBackground(source, ids::audioTrack, 0.0);
    auto queued = p->importAudioInBackground(source, ids::audioTrack, 5.0);
    untilHeld();
    const auto folder = p->audioFolder();
    ASSERT_EQ(filesIn(folder).size(), 1u);
    std::thread later([this] {
        QThread::msleep(100);
        conversion.release();
    });
    p.reset();
    later.join();
    drainEvents();
    EXPECT_FALSE(std::filesystem::exists(folder)) << "no file, and not the folder it made";
    ASSERT_TRUE(done.isFinished());
    EXPECT_FALSE(done.result());
    ASSERT_TRUE(queued.isFinished());
    EXPECT_FALSE(queued.result());
}

} // namespace
} // namespace qv::test
