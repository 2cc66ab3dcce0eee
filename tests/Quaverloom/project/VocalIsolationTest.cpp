// Vocal isolation against doubles of the model download and separation services.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "AudioFixtures.h"
#include "OutsideAudioFolder.h"
#include "ProjectTestSupport.h"

namespace qv::test {
namespace {

// Stands in for the model download: records that it was entered, can hold the caller until
// release(), then reports full progress and returns a fixed path that FakeSeparation checks for.
class FakeModels : public ModelDownloadServiceProtocol {
public:
    std::atomic<bool> entered{false};
    bool block = false;
    std::mutex m;
    std::condition_variable cv;
    bool released = false;
    std::filesystem::path ensureModel(const ProgressHandler& progress) override {
        entered = true;
        if (block) {
            std::unique_lock lock(m);
            // The predicate form of wait copes with release() arriving before the wait and with
            // spurious wakeups; this runs on the isolation's thread, so the test thread is free to
            // act meanwhile.
            cv.wait(lock, [&] { return released; });
        }
        progress(1.0);
        return "/models/separation.model";
    }
    // Sets the flag under the mutex before notifying, so a waiter that checks the flag cannot miss
    // the wake-up.
    void release() {
        std::lock_guard lock(m);
        released = true;
        cv.notify_all();
    }
};

// Writes the merged input back as the "stem", so the test can look at what the isolation merged.
class FakeSeparation : public VocalSeparationServiceProtocol {
public:
    // Both are recorded on each call; input's parent folder is the isolation's temporary folder,
    // which tests check is gone afterwards.
    std::filesystem::path input, output;
    SoundFile merged;
    // When set, separateVocals throws after any hold and before reading, so no stem is written and
    // the thrown text ends up in the logged failure.
    bool fail = false;
    // Holds the separation until release(), so the test can act while it runs.
    bool block = false;
    std::atomic<bool> entered{false};
    std::mutex m;
    std::condition_variable cv;
    bool released = false;
    void release() {
        std::lock_guard lock(m);
        released = true;
        cv.notify_all();
    }
    std::function<void()> afterWriting; // runs on the isolation's thread
    bool cancelSeen = false;             // the project's cancel as the separation's check answered it
    void separateVocals(const std::filesystem::path& in, const std::filesystem::path& out,
                        const std::filesystem::path& model, const ProgressHandler& progress,
                        const CancelCheck& isCancelled) override {
        input = in;
        entered = true;
        if (block) {
            std::unique_lock lock(m);
            cv.wait(lock, [&] { return released; });
        }
        EXPECT_EQ(model, "/models/separation.model");
        if (fail) throw Error("model rejected the input");
        // Copying the merged input unchanged to the output lets tests inspect merged as exactly
        // what the isolation built from the fragments.
        merged = readSndfile(in);
        writeSndfile(out, SF_FORMAT_WAV | SF_FORMAT_FLOAT, merged.info.samplerate, merged.info.channels,
                     merged.samples);
        output = out;
        if (afterWriting) afterWriting();
        // Sampled after afterWriting returns, so a cancel issued while that hook is held is the
        // one observed; a missing check counts as not cancelled.
        cancelSeen = isCancelled && isCancelled();
        progress(0.5);
        progress(1.0);
    }
};

// Each test gets its own storage root under a temporary folder and a fresh pair of doubles, shared
// so the test keeps them to inspect after handing them to isolateVocals.
class VocalIsolation : public ::testing::Test {
protected:
    TempDir dir;
    Doubles d;
    std::unique_ptr<SongProject> p;
    std::filesystem::path audio;
    std::shared_ptr<FakeModels> models = std::make_shared<FakeModels>();
    std::shared_ptr<FakeSeparation> separation = std::make_shared<FakeSeparation>();

    void SetUp() override {
        // The root must be set before the song is built so that its audio folder lands inside the
        // temporary folder.
        d.storage.root = dir.path() / "root";
        p = fixtureSong(d);
        audio = p->audioFolder();
        std::filesystem::create_directories(audio);
    }
    void useFragments(std::vector<DAWEvent> fragments) {
        // Deleting the fixture's own fragment first leaves the clip holding only the fragments the
        // test supplies.
        fragments.insert(fragments.begin(), DAWEvent::fragmentDeleted{ids::fragment});
        seed(*p, std::move(fragments));
    }
};

TEST_F(VocalIsolation, FragmentsOfOtherRatesAreConvertedAndTheStemBecomesATrack) {
    // One second at 48 kHz stereo, then one second of 1 kHz at 24 kHz mono.
    writeSndfile(audio / "a.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 48000, 2, sine(48000, 2, 48000, 440.0));
    writeSndfile(audio / "b.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 24000, 1, sine(24000, 1, 24000, 1000.0));
    // Listed out of time order: b covers 1.0 to 2.0 s and a covers 0.0 to 1.0 s.
    useFragments({DAWEvent::fragmentAdded{uuid(31), ids::clip, "b.wav", 1.0, 1.0},
                  DAWEvent::fragmentAdded{uuid(32), ids::clip, "a.wav", 0.0, 1.0}});
    std::vector<double> progress;
    QObject::connect(p.get(), &SongProject::vocalIsolationProgressChanged,
                     [&] { progress.push_back(p->vocalIsolationProgress()); });
    const auto version = p->stateVersion();
    LogCapture log;
    auto future = p->isolateVocals(ids::clip, separation, models);
    EXPECT_TRUE(p->isIsolatingVocals());
    EXPECT_TRUE(p->hasVocalIsolationTask());
    waitFor(future);
    EXPECT_EQ(log.text(), "[SongProject] INFO: isolateVocals: Created 'Vocals (stem)' track from Vocals\n");

    const auto& m = separation->merged;
    EXPECT_EQ(m.info.samplerate, 48000);
    EXPECT_EQ(m.info.channels, 2);
    // The merged file is 48 kHz stereo here and spans both fragments: two seconds at 48 kHz is
    // 96000 frames.
    EXPECT_EQ(m.info.frames, 96000);
    // A sine crosses zero twice per cycle, so 440 Hz gives about 880 crossings a second and 1 kHz
    // about 2000; playing b's 24 kHz samples at 48 kHz would double the second count.
    EXPECT_NEAR(crossingsPerSecond(m, 0, 0, 48000), 880.0, 10.0);
    EXPECT_NEAR(crossingsPerSecond(m, 1, 48000, 96000), 2000.0, 20.0) << "played at its own speed";
    EXPECT_FALSE(std::filesystem::exists(separation->input.parent_path())) << "the temporary folder is gone";

    const auto commit = head(*p);
    EXPECT_EQ(commit.message, "Isolate vocals from Vocals");
    ASSERT_EQ(kinds(commit),
              (std::vector<std::string>{"trackAdded", "takeAdded", "clipAdded", "fragmentAdded"}));
    const auto& track = *commit.events[0].get<DAWEvent::trackAdded>();
    EXPECT_EQ(track.name, "Vocals (stem)");
    EXPECT_EQ(track.order, 3);
    EXPECT_EQ(track.volume, 1.0);
    const auto& clip = *commit.events[2].get<DAWEvent::clipAdded>();
    EXPECT_EQ(clip.startTime, 2.0);
    EXPECT_DOUBLE_EQ(clip.duration, 2.0);
    const auto& stem = *commit.events[3].get<DAWEvent::fragmentAdded>();
    // rfind with position 0 only matches at the start, so this checks that the stem file name
    // begins with the prefix.
    EXPECT_EQ(stem.audioFileURL.rfind("vocals_stem_", 0), 0u);
    EXPECT_TRUE(std::filesystem::exists(audio / stem.audioFileURL));
    EXPECT_EQ(p->stateVersion(), version + 1);

    EXPECT_FALSE(p->isIsolatingVocals());
    EXPECT_FALSE(p->hasVocalIsolationTask());
    // Progress is reset to zero once the task ends, though the handler saw 0.3 and 1.0 along the
    // way.
    EXPECT_EQ(p->vocalIsolationProgress(), 0.0);
    EXPECT_TRUE(std::find(progress.begin(), progress.end(), 0.3) != progress.end())
        << "model step ends at 0.3";
    EXPECT_TRUE(std::find(progress.begin(), progress.end(), 1.0) != progress.end());
}

TEST_F(VocalIsolation, OverlapsGoToTheLaterFragmentAndWholeFilesAreUsed) {
    writeSndfile(audio / "a.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 8000, 1, std::vector<float>(8000, 0.25f));
    writeSndfile(audio / "b.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 8000, 1, std::vector<float>(8000, -0.5f));
    useFragments({DAWEvent::fragmentAdded{uuid(31), ids::clip, "a.wav", 0.0, 0.1}, // file longer than stated
                  DAWEvent::fragmentAdded{uuid(32), ids::clip, "b.wav", 0.5, 1.0}});
    waitFor(p->isolateVocals(ids::clip, separation, models));
    const auto& m = separation->merged;
    // a is placed at 0 s and b at 0.5 s for 1 s, so at 8 kHz the merge ends at 1.5 s, which is
    // 12000 frames.
    ASSERT_EQ(m.info.frames, 12000);
    // a's samples reach frame 3999, far past its stated 0.1 s (800 frames), so the whole file is
    // used; from frame 4000, where b starts, the later fragment wins.
    EXPECT_EQ(m.samples[3999], 0.25f);
    EXPECT_EQ(m.samples[4000], -0.5f);
    EXPECT_EQ(m.samples[11999], -0.5f);
}

TEST_F(VocalIsolation, FailuresAreLoggedAndCommitNothing) {
    useFragments({DAWEvent::fragmentAdded{uuid(31), ids::clip, "missing.wav", 0.0, 1.0}});
    {
        LogCapture log;
        waitFor(p->isolateVocals(ids::clip, separation, models));
        // With the file missing, loading fails before any model step; only the prefix up to the
        // dash separator is fixed.
        EXPECT_EQ(log.text().rfind("[SongProject] ERROR: isolateVocals: Failed \u2014 ", 0), 0u);
    }
    writeSndfile(audio / "missing.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 8000, 1,
                 std::vector<float>(800, 0.1f));
    // The file now exists, 800 frames long, so loading succeeds and the separation's thrown
    // message follows the dash word for word.
    separation->fail = true;
    {
        LogCapture log;
        waitFor(p->isolateVocals(ids::clip, separation, models));
        EXPECT_EQ(log.text(), "[SongProject] ERROR: isolateVocals: Failed \u2014 model rejected the input\n");
    }
    EXPECT_FALSE(std::filesystem::exists(separation->input.parent_path()));
    // Three commits: the fixture's two plus the one seeded by useFragments; neither failure added
    // one.
    EXPECT_EQ(commitCount(*p), 3u);
    EXPECT_FALSE(p->isIsolatingVocals());
}

// Catches: the fragments read or the stem written by joining the audio folder and a name, so an
// audio folder linked outside the song is merged, or receives the stem.
TEST_F(VocalIsolation, AnAudioFolderLinkedOutsideTheSongIsNeitherReadNorWritten) {
    TempDir elsewhere;
    OutsideAudioFolder link(elsewhere.path());
    writeSndfile(link.outside / "frag.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 8000, 1, std::vector<float>(8000, 0.1f));
    writeSndfile(audio / "frag.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 8000, 1, std::vector<float>(8000, 0.1f));
    const auto before = link.contents();
    const auto refusal = [&](const std::filesystem::path& song) {
        return "[SongProject] ERROR: isolateVocals: Failed \u2014 Audio load failed: The path " +
               std::filesystem::canonical(link.outside).string() + " lies outside " +
               std::filesystem::canonical(song).string() + ".\n";
    };
    link.watch();
    // The song's own folder links outside: nothing is read.
    const auto own = p->storageFolder();
    // Pointing the song at a folder linked outside makes the fragment load refuse before the model
    // step is ever entered.
    p->setOverrideStorageFolder(link.song);
    {
        LogCapture log;
        waitFor(p->isolateVocals(ids::clip, separation, models));
        EXPECT_EQ(log.text(), refusal(link.song));
    }
    EXPECT_FALSE(models->entered);
    // The folder linked away once the fragments are merged: the stem is not written there.
    p->setOverrideStorageFolder(std::nullopt);
    // Holding the model step gives the test a window, after the fragments are merged, to swap the
    // audio folder for a link to the outside folder.
    models->block = true;
    {
        LogCapture log;
        auto future = p->isolateVocals(ids::clip, separation, models);
        // Polls for up to 60 seconds, so a worker that never reaches the model step fails the
        // assertion below instead of hanging.
        const QDeadlineTimer deadline(60000);
        while (!models->entered && !deadline.hasExpired())
            QThread::msleep(1);
        ASSERT_TRUE(models->entered);
        std::filesystem::rename(audio, own / "moved");
        std::filesystem::create_directory_symlink(link.outside, audio);
        models->release();
        waitFor(future);
        // This refusal names the song's own folder, and the separation never runs, so the relinked
        // folder is caught before any separating.
        EXPECT_EQ(log.text(), refusal(own));
    }
    EXPECT_FALSE(separation->entered);
    EXPECT_EQ(commitCount(*p), 2u);
    // Nothing in the outside folder was touched since watch(), and its contents are as before.
    EXPECT_EQ(link.touched(), std::vector<std::string>{});
    EXPECT_EQ(link.contents(), before);
}

TEST_F(VocalIsolation, CancellingDuringTheModelStepEndsQuietly) {
    writeSndfile(audio / "frag.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 8000, 1,
                 std::vector<float>(8000, 0.1f));
    models->block = true;
    LogCapture log;
    auto future = p->isolateVocals(ids::clip, separation, models);
    const QDeadlineTimer deadline(60000);
    while (!models->entered && !deadline.hasExpired())
        QThread::msleep(1);
    ASSERT_TRUE(models->entered);
    // The task handle is dropped at once, while the worker is still held inside the model step.
    p->cancelVocalIsolation();
    EXPECT_FALSE(p->hasVocalIsolationTask());
    EXPECT_TRUE(p->isIsolatingVocals()) << "until the task has ended";
    models->release();
    waitFor(future);
    // A cancel logs nothing, commits nothing and stops before the separation runs.
    EXPECT_EQ(log.text(), "");
    EXPECT_EQ(commitCount(*p), 2u);
    EXPECT_TRUE(separation->input.empty()) << "the separation never ran";
    EXPECT_FALSE(p->isIsolatingVocals());
    EXPECT_EQ(p->vocalIsolationProgress(), 0.0);
}

TEST_F(VocalIsolation, OneRunsAtATimeAndOneCancelledDuringTheSeparationAddsNothing) {
    writeSndfile(audio / "frag.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 8000, 1,
                 std::vector<float>(8000, 0.1f));
    separation->block = true;
    LogCapture log;
    auto future = p->isolateVocals(ids::clip, separation, models);
    const QDeadlineTimer deadline(60000);
    while (!separation->entered && !deadline.hasExpired())
        QThread::msleep(1);
    ASSERT_TRUE(separation->entered);

    // A second request while one runs returns an already finished future and logs the warning
    // checked below.
    EXPECT_TRUE(p->isolateVocals(ids::clip, separation, models).isFinished()) << "refused at once";
    EXPECT_TRUE(p->hasVocalIsolationTask()) << "the running one is kept";

    p->cancelVocalIsolation();
    separation->release();
    waitFor(future);
    EXPECT_EQ(log.text(), "[SongProject] WARN: isolateVocals: An isolation is already running\n");
    EXPECT_EQ(commitCount(*p), 2u);
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(audio))
        files.push_back(entry.path().filename().string());
    // The separation had written its stem before the cancel was seen; the cancelled run deletes
    // it, leaving only the source file.
    EXPECT_EQ(files, std::vector<std::string>{"frag.wav"}) << "the unused stem is removed";
    EXPECT_FALSE(p->isIsolatingVocals());
    EXPECT_EQ(p->vocalIsolationProgress(), 0.0);
}

TEST_F(VocalIsolation, CancellingDuringTheSeparationCommitsNothingAndDropsTheStem) {
    writeSndfile(audio / "frag.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 8000, 1, std::vector<float>(8000, 0.1f));
    std::mutex m;
    std::condition_variable cv;
    bool written = false, cancelled = false;
    // Handshake with the worker: the hook announces that the stem is written, then holds the
    // worker until the test has cancelled, so the cancel lands between writing and the
    // separation's own cancel check.
    separation->afterWriting = [&] {
        std::unique_lock lock(m);
        written = true;
        cv.notify_all();
        cv.wait(lock, [&] { return cancelled; });
    };
    std::vector<double> progress;
    QObject::connect(p.get(), &SongProject::vocalIsolationProgressChanged,
                     [&] { progress.push_back(p->vocalIsolationProgress()); });
    auto future = p->isolateVocals(ids::clip, separation, models);
    {
        std::unique_lock lock(m);
        // Bounded wait, so a worker that never writes fails here instead of hanging the test.
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return written; }));
    }
    ASSERT_TRUE(std::filesystem::exists(separation->output));
    p->cancelVocalIsolation();
    const std::size_t beforeCancel = progress.size();
    {
        std::lock_guard lock(m);
        cancelled = true;
        cv.notify_all();
    }
    waitFor(future);
    EXPECT_EQ(commitCount(*p), 2u) << "a cancel during the separation commits nothing";
    EXPECT_FALSE(std::filesystem::exists(separation->output)) << "the stem is not left behind";
    EXPECT_TRUE(separation->cancelSeen) << "the separation's own check sees the cancel, so it stops early";
    // Progress reported after the cancel, including the separation's 0.5 and 1.0, must surface
    // only as 0.0.
    for (std::size_t i = beforeCancel; i < progress.size(); ++i)
        EXPECT_EQ(progress[i], 0.0) << "a cancelled isolation's late progress is dropped";
    EXPECT_FALSE(p->isIsolatingVocals());
}

TEST_F(VocalIsolation, TheTemporaryFolderIsPrivate) {
    writeSndfile(audio / "frag.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 8000, 1, std::vector<float>(8000, 0.1f));
    std::filesystem::perms perms{};
    // Read inside the worker, while the temporary folder still exists; owner_all means read, write
    // and execute for the owner only.
    separation->afterWriting = [&] { perms = std::filesystem::status(separation->input.parent_path()).permissions(); };
    waitFor(p->isolateVocals(ids::clip, separation, models));
    EXPECT_EQ(perms, std::filesystem::perms::owner_all);
}

TEST_F(VocalIsolation, NothingStartsWithoutAClipTrackOrFragments) {
    LogCapture log;
    waitFor(p->isolateVocals(ids::missing, separation, models));
    // A clip on the fixture's audio take with no fragments at all.
    seed(*p, {DAWEvent::clipAdded{uuid(60), ids::audioTake, 0.0, 1.0}});
    waitFor(p->isolateVocals(uuid(60), separation, models));
    EXPECT_EQ(log.text(), "[SongProject] WARN: isolateVocals: Clip " + ids::missing.toString() +
                              " not found\n[SongProject] WARN: isolateVocals: No fragments found for clip " +
                              uuid(60).toString() + "\n");
    EXPECT_FALSE(models->entered);
    EXPECT_FALSE(p->isIsolatingVocals());
}

// Catches: a read-only song isolating vocals when asked by anything but the canvas menu (which
// hides the item): a stem track committed under a read-only screen.
TEST_F(VocalIsolation, AReadOnlySongRefusesWithAWarning) {
    writeSndfile(audio / "frag.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 8000, 1, std::vector<float>(8000, 0.1f));
    const auto& dag = p->dag();
    const auto headParent = dag.commits().at(dag.currentBranch()->headCommitID).parentIDs;
    // Each way a song can be read-only, as a switch: on before the request, off after, so the next
    // reason starts from an editable song.
    const std::vector<std::pair<const char*, std::function<void(bool)>>> reasons{
        {"shared to read", [&](bool on) { p->setHasReadOnlyAccess(on); }},
        {"older commit on view",
         [&](bool on) {
             if (on) {
                 // Views the head's parent, an older commit, which makes the song read-only while
                 // it is viewed.
                 p->checkoutCommit(headParent.front());
             } else {
                 p->returnToLatest();
             }
         }},
        {"unknown events", [&](bool on) { p->setHasUnknownEvents(on); }},
    };
    ASSERT_FALSE(headParent.empty());
    for (const auto& [name, set] : reasons) {
        SCOPED_TRACE(name);
        set(true);
        const auto commits = commitCount(*p);
        LogCapture log;
        auto future = p->isolateVocals(ids::clip, separation, models);
        // The refusal is synchronous: the future is finished on return and nothing reaches the
        // separation or the history.
        EXPECT_TRUE(future.isFinished());
        EXPECT_EQ(log.text(), "[SongProject] WARN: isolateVocals: refused, the song is read-only\n");
        EXPECT_FALSE(p->isIsolatingVocals());
        EXPECT_FALSE(separation->entered);
        EXPECT_EQ(commitCount(*p), commits);
        set(false);
    }
    waitFor(p->isolateVocals(ids::clip, separation, models));
    EXPECT_TRUE(separation->entered) << "editable again, it isolates";
}

} // namespace
} // namespace qv::test
