// Two songs of the library on one output, heard on a manual device, and a recorder on a manual
// input: a song the user starts is the only one that sounds, and a take the library stops or lets
// go of is in its song on disk.

#include "../audio/AudioTestSupport.h"
#include "AppTestSupport.h"
#include "Screenshot.h"
#include "app/ContentView.h"
#include "audio/AudioFile.h"
#include "audio/AudioRecordingService.h"
#include "midi/MIDIPlaybackService.h"
#include "song/SongControls.h"
#include "song/SongDetailView.h"
#include "song/SongDetailViewModel.h"
#include "timeline/ClockView.h"

#include <QLabel>
#include <QListWidget>

#include <cmath>
#include <numbers>

namespace qv::test {
namespace {

constexpr int kRate = 48000;
constexpr std::uint32_t kBlock = 256;
// Whole periods in the measured window, so neither tone leaks into the other's reading.
constexpr double kToneA = 375.0, kToneB = 1500.0;
constexpr std::size_t kWindow = kRate / 5;
const std::vector<std::filesystem::path> kNoBank{"/nonexistent/none.sf2"};

// Amplitude of the `hz` tone over the last `kWindow` samples of `left`.
double toneLevel(const std::vector<float>& left, double hz) {
    if (left.size() < kWindow) return 0.0;
    double re = 0, im = 0;
    const std::size_t from = left.size() - kWindow;
    for (std::size_t n = 0; n < kWindow; ++n) {
        const double phase = 2.0 * std::numbers::pi * hz * static_cast<double>(n) / kRate;
        re += left[from + n] * std::cos(phase);
        im += left[from + n] * std::sin(phase);
    }
    return 2.0 * std::hypot(re, im) / static_cast<double>(kWindow);
}

// The largest difference between the first tenth of a second of `heard` and the `hz` tone from its
// first sample on, at the gain that fits best; the gain goes to `gain`.
double offTheToneFromItsStart(const std::vector<float>& heard, double hz, double& gain) {
    const std::size_t n = kRate / 10;
    if (heard.size() < n) return 1.0;
    double hs = 0, ss = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double t = sine(static_cast<std::int64_t>(i), hz, kRate);
        hs += heard[i] * t;
        ss += t * t;
    }
    gain = hs / ss;
    double worst = 0;
    for (std::size_t i = 0; i < n; ++i)
        worst = std::max(worst, std::abs(heard[i] - gain * sine(static_cast<std::int64_t>(i), hz, kRate)));
    return worst;
}

// Public: the table's rows drive it from outside.
class OneSongSounds : public LibraryTest {
public:
    void TearDown() override {
        view.reset(); // the songs' engines leave the output before it goes
        LibraryTest::TearDown();
    }

    // The library on screen over songs A and B, each a track of its own tone, playing through
    // engines on the manual device.
    void openLibrary() {
        const Uuid a = storeSong(deviceProfile(), "A", 1000), b = storeSong(deviceProfile(), "B", 2000);
        ContentViewModel::Services services;
        services.authRepository = &auth;
        services.projectService = &projects;
        services.songFolderProvider = &folders;
        services.syncOrchestrator = &sync;
        services.sharedSongsService = &shared;
        services.analytics = &analytics;
        services.checkPluginAvailability = [](SongProject&) {};
        services.projectServices.makePlayback = [this] {
            auto engine = std::make_shared<AudioPlaybackService>(output);
            engines.push_back(engine);
            return engine;
        };
        services.projectServices.recorder = &recorder;
        services.projectServices.makeMIDIPlayback = [this] {
            return std::make_shared<MIDIPlaybackService>(output, noEffects(), kNoBank);
        };
        view = std::make_unique<ContentView>(new ContentViewModel(services));
        view->resize(1200, 800);
        captureStdout([&] {
            view->show();
            drainEvents();
        });
        auto& vm = view->viewModel();
        songA = vm.findProject(a);
        songB = vm.findProject(b);
        ASSERT_TRUE(songA && songB);
        for (const auto& [song, hz] : {std::pair{songA, kToneA}, std::pair{songB, kToneB}}) {
            const auto source = root / ("tone-" + song->displayName() + ".wav");
            writeSignal(source, kRate, 8 * kRate, [hz = hz](std::int64_t n) { return sine(n, hz, kRate); });
            captureStdout([&, song = song] {
                song->addTrack("Tone", 1.0);
                ASSERT_TRUE(song->importAudio(source, song->currentState().tracks.begin()->first, 0.0));
            });
        }
    }

    // Clicks the song's row in the sidebar and waits for its screen.
    SongDetailView& select(const SongProjectPtr& song) {
        auto* item = view->rowFor(QString::fromStdString("localSongRow_" + song->id().toString()));
        EXPECT_TRUE(item);
        auto* list = view->sidebar();
        captureStdout([&] {
            QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(item).center());
            EXPECT_TRUE(waitFor([&] {
                auto* detail = qobject_cast<SongDetailView*>(view->detailWidget());
                return detail && detail->project() == song && !detail->viewModel().isLoading();
            }));
            drainEvents();
        });
        return *qobject_cast<SongDetailView*>(view->detailWidget());
    }

    TransportButton* playButton() {
        for (auto* b : view->findChildren<TransportButton*>("playButton"))
            if (b->isVisible()) return b;
        return nullptr;
    }

    void pressPlay() {
        auto* play = playButton();
        ASSERT_TRUE(play);
        captureStdout([&] { QTest::mouseClick(play, Qt::LeftButton); });
    }

    void pressRecord() {
        TransportButton* record = nullptr;
        for (auto* b : view->findChildren<TransportButton*>("recordButton"))
            if (b->isVisible()) record = b;
        ASSERT_TRUE(record);
        captureStdout([&] { QTest::mouseClick(record, Qt::LeftButton); });
    }

    // The output's blocks, the input's alongside them while the recorder holds one, and the engines'
    // positions read from the frames rendered.
    void render(double seconds) {
        const std::vector<std::vector<float>> voice(1, std::vector<float>(kBlock, 0.25f));
        for (std::int64_t t = 0; t < static_cast<std::int64_t>(seconds * kRate); t += kBlock) {
            const auto& out = manual->render(kBlock);
            left.insert(left.end(), out[0].begin(), out[0].end());
            if (auto* input = static_cast<ManualAudioDevice*>(recorder.device()))
                input->render(kBlock, &voice);
            for (const auto& weak : engines)
                if (const auto engine = weak.lock()) engine->updatePlaybackPosition();
            QCoreApplication::processEvents();
        }
    }

    // Forgets what was heard; `left` starts again at the device's next frame.
    void clearHeard() {
        left.clear();
        leftStart = std::llround(manual->clockTime() * kRate);
    }

    // What was heard from the frame where `song`'s run sounds its start position.
    std::vector<float> heardFromRunStart(const SongProjectPtr& song) {
        for (const auto& weak : engines)
            if (const auto engine = weak.lock();
                engine && song->playsThrough(*engine) && engine->runStartFrame()) {
                const auto at = *engine->runStartFrame() - leftStart;
                if (at >= 0 && at < static_cast<std::int64_t>(left.size()))
                    return {left.begin() + at, left.end()};
            }
        return {};
    }

    // A second track in `song`, armed.
    void armVoice(const SongProjectPtr& song) {
        captureStdout([&] { song->addTrack("Voice", 1.0); });
        for (const auto& [id, track] : song->currentState().tracks)
            if (track.name == "Voice") song->armTrack(id);
        ASSERT_TRUE(song->hasArmedTracks());
    }

    // Starts a take in `song` off screen, as its screen leaves it when the user goes to another song.
    void recordOffScreen(const SongProjectPtr& song) {
        ASSERT_NO_FATAL_FAILURE(armVoice(song));
        song->setIsLoaded(true);
        captureStdout([&] { song->startRecording(); });
        ASSERT_TRUE(song->isRecording());
    }

    // The take as the next start reads it from disk: present, each fragment's file holding audio,
    // and the commit that finished it.
    void expectStoredTake(const Uuid& songID, const Uuid& takeID, const UserProfile& owner) {
        std::optional<StoredSong> stored;
        for (auto& song : projects.loadProjects(owner))
            if (song.id == songID) stored = std::move(song);
        ASSERT_TRUE(stored) << "the song is not on disk";
        const auto song = SongProject::fromStored(*stored);
        const auto& state = song->currentState();
        EXPECT_TRUE(state.takes.contains(takeID)) << "the take is not in the song on disk";
        int fragments = 0;
        std::int64_t frames = 0;
        for (const auto& [clipID, clip] : state.clips)
            for (const auto& [id, fragment] : state.fragments)
                if (clip.takeID == takeID && fragment.clipID == clipID) {
                    ++fragments;
                    frames += AudioFile::open(stored->folder / "audio" / fragment.audioFileURL).frames();
                }
        EXPECT_GT(fragments, 0) << "the take holds no fragment";
        EXPECT_GT(frames, 0) << "its files hold no audio";
        const auto commits = song->dag().allCommits();
        EXPECT_EQ(std::count_if(commits.begin(), commits.end(),
                                [](const Commit& c) { return c.message.rfind("Finish recording", 0) == 0; }),
                  1)
            << "the commit that finished the take";
    }

    ManualAudioDevice* manual = new ManualAudioDevice(0);
    AudioOutput output{std::unique_ptr<AudioDevice>(manual), {kRate, kBlock, 2, 0}};
    // Every song records through it (one sounds at a time); its input runs on the output's clock.
    AudioRecordingService recorder{[this] {
                                       auto input = std::make_unique<ManualAudioDevice>(0);
                                       input->setClockOrigin(manual->clockTime());
                                       return input;
                                   },
                                   [] { return 1; }};
    std::vector<std::weak_ptr<AudioPlaybackService>> engines;
    std::unique_ptr<ContentView> view;
    SongProjectPtr songA, songB;
    std::vector<float> left; // every frame the device rendered since `leftStart`
    std::int64_t leftStart = 0;
};

// Faults caught: a song the user leaves marked stopped while its engine plays on (no transport on
// screen stops it, and Play on the next song sounds both); a song sounding off screen (started
// elsewhere) left playing when another starts; the first song's transport showing it playing when
// the user comes back.
TEST_F(OneSongSounds, PlayOnASecondSongSilencesTheFirstWhichShowsStoppedOnReturn) {
    struct Case {
        const char* name;
        // Leaves A playing and B on screen.
        std::function<void(OneSongSounds&)> firstPlays;
    };
    const std::vector<Case> cases{
        {"A started on its screen, then B selected",
         [](OneSongSounds& t) {
             t.select(t.songA);
             t.pressPlay();
             t.render(0.25);
             t.select(t.songB);
         }},
        {"A started while B is on screen",
         [](OneSongSounds& t) {
             t.select(t.songB);
             t.songA->setIsLoaded(true); // as a screen elsewhere leaves it
             captureStdout([&] { t.songA->startPlayback(); });
             t.render(0.25);
             EXPECT_GT(toneLevel(t.left, kToneA), 0.1) << "A plays to begin with";
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clearHeard();
        ASSERT_NO_FATAL_FAILURE(openLibrary());
        c.firstPlays(*this);
        ASSERT_TRUE(songA->isPlaying() || toneLevel(left, kToneA) > 0.1) << "A never played";

        pressPlay();
        ASSERT_TRUE(songB->isPlaying()) << songB->playbackError().value_or("");
        render(0.3);
        EXPECT_GT(toneLevel(left, kToneB), 0.1) << "B is heard";
        EXPECT_LT(toneLevel(left, kToneA), 1e-4) << "A is heard with it";
        EXPECT_FALSE(songA->isPlaying());

        select(songA);
        ASSERT_TRUE(playButton());
        EXPECT_FALSE(playButton()->isActive()) << "A's transport shows it playing";
        EXPECT_FALSE(songA->isPlaying());
        screenshot(*view, std::string("one-song-sounds-return-to-a-") + (&c == &cases.front() ? "left" : "offscreen"));
        view.reset();
    }
}

// Faults caught: a take stopped by another song's Play and never saved (the song on disk without
// its commit); the other song stopped from inside the new one's start, which tears that start down
// (the new song silent after a moment, its clock standing at zero); a count-in left running when
// another song plays, or leaving its take behind.
TEST_F(OneSongSounds, PlayInAnotherSongEndsATakeSavedOrACountInAndIsHeardFromItsStart) {
    for (const bool countIn : {false, true}) {
        SCOPED_TRACE(countIn ? "A counting in" : "A recording");
        clearHeard();
        ASSERT_NO_FATAL_FAILURE(openLibrary());
        ASSERT_NO_FATAL_FAILURE(armVoice(songA));
        const auto takesBefore = songA->currentState().takes.size();
        if (countIn) {
            // A screen left cancels its count-in: A counts in while B is on screen, as one elsewhere
            // would leave it, at a tempo whose count-in cannot end during the test.
            select(songB);
            captureStdout([&] {
                songA->setTempo(1.0);
                songA->setIsLoaded(true);
                songA->startCountIn();
            });
            ASSERT_TRUE(songA->isCountingIn());
        } else {
            select(songA);
            pressRecord();
            ASSERT_TRUE(waitFor([&] { return songA->isRecording(); }, 20000)) << "the count-in never ended";
            render(0.5);
            EXPECT_GT(toneLevel(left, kToneA), 0.1) << "A's tone plays along with the take";
            select(songB);
            ASSERT_TRUE(songA->isRecording()) << "A records on while B is on screen";
        }
        const auto take = countIn ? Uuid{} : songA->currentRecordingTakeIDs().at(0);

        clearHeard();
        pressPlay();
        ASSERT_TRUE(songB->isPlaying()) << songB->playbackError().value_or("");
        render(0.3);
        double gain = 0;
        EXPECT_LT(offTheToneFromItsStart(heardFromRunStart(songB), kToneB, gain), 1e-3) << "B from its start";
        EXPECT_GT(gain, 0.1);
        EXPECT_GT(toneLevel(left, kToneB), 0.1) << "B is still heard at the end";
        EXPECT_LT(toneLevel(left, kToneA), 1e-4) << "A is heard with it";
        EXPECT_GT(songB->playbackPosition(), 0.2);
        for (auto* clock : view->findChildren<ClockView*>()) {
            if (!clock->isVisible()) continue;
            EXPECT_NE(clock->timeLabel()->text().toStdString(), "00:00.00") << "B's clock stands still";
        }

        EXPECT_FALSE(songA->isRecording());
        EXPECT_FALSE(songA->isCountingIn());
        EXPECT_FALSE(songA->isCountInRunning());
        EXPECT_FALSE(recorder.hasEngine()) << "A's capture is still open";
        if (countIn) {
            EXPECT_EQ(songA->currentState().takes.size(), takesBefore) << "the count-in's take is left";
        } else {
            expectStoredTake(songA->id(), take, deviceProfile());
        }
        screenshot(*view, std::string("one-song-sounds-b-after-a-") + (countIn ? "counted-in" : "recorded"));
        view.reset();
    }
}

// Faults caught: a start of the new song, by any road, that ends the other song's take only once
// its own engine or capture runs (from inside the start), or leaves the take unsaved.
TEST_F(OneSongSounds, EveryStartInAnotherSongEndsTheTakeBeforeItsOwnStart) {
    struct Road {
        const char* name;
        std::function<void()> before, start;
        std::function<bool()> started;
    };
    const auto playing = [this] { return songB->isPlaying(); };
    const std::vector<Road> roads{
        {"play", [] {}, [this] { pressPlay(); }, playing},
        {"resume from a pause",
         [this] {
             pressPlay();
             render(0.1);
             pressPlay();
             ASSERT_FALSE(songB->isPlaying());
         },
         [this] { pressPlay(); }, playing},
        {"count in", [this] { armVoice(songB); }, [this] { pressRecord(); },
         [this] { return songB->isCountingIn(); }},
        {"record at once", [this] { armVoice(songB); },
         [this] { captureStdout([&] { songB->startRecording(); }); },
         [this] { return songB->isRecording(); }},
    };
    for (const auto& road : roads) {
        SCOPED_TRACE(road.name);
        clearHeard();
        ASSERT_NO_FATAL_FAILURE(openLibrary());
        select(songB);
        ASSERT_NO_FATAL_FAILURE(road.before());
        ASSERT_NO_FATAL_FAILURE(recordOffScreen(songA));
        render(0.2);
        const Uuid take = songA->currentRecordingTakeIDs().at(0);
        // Read when A's take is cut into its files, before anything A's stop sets off.
        std::optional<bool> bSoundedFirst;
        QObject::connect(songA.get(), &SongProject::pendingFragmentsChanged, view.get(), [&] {
            if (bSoundedFirst || songA->pendingFragments().empty()) return;
            bool engineRuns = false;
            for (const auto& weak : engines)
                if (const auto engine = weak.lock(); engine && songB->playsThrough(*engine))
                    engineRuns = engine->isPlaying();
            bSoundedFirst = engineRuns || songB->isPlaying() || songB->isCountingIn() || songB->isRecording();
        });
        road.start();
        EXPECT_TRUE(road.started());
        ASSERT_TRUE(bSoundedFirst) << "A's take goes on";
        EXPECT_FALSE(*bSoundedFirst) << "A's take ended from inside B's start";
        expectStoredTake(songA->id(), take, deviceProfile());
        captureStdout([&] { view.reset(); });
    }
}

// Faults caught: a recording song the library lets go of (replaced at a sign-in that moves the
// songs into the account, or the library closing) dropped with its capture, so its take is on no
// disk; or a song whose lists are read again from disk let go of (or its take cut) at all.
TEST_F(OneSongSounds, ARecordingSongTheLibraryLetsGoOfKeepsItsTake) {
    struct Road {
        const char* name;
        std::function<void()> take;
        bool signsIn = false;
    };
    const std::vector<Road> roads{
        {"the library reads its songs again, then closes",
         [this] {
             view->viewModel().reloadProjects();
             drainEvents();
             EXPECT_EQ(view->viewModel().findProject(songA->id()).get(), songA.get())
                 << "read again, it is the one listed";
             EXPECT_TRUE(songA->isRecording()) << "and it records on";
             view.reset();
         }},
        {"the library closes", [this] { view.reset(); }},
        {"the user signs in", [this] { auth.signIn("account-1"); }, true},
    };
    for (const auto& road : roads) {
        SCOPED_TRACE(road.name);
        clearHeard();
        ASSERT_NO_FATAL_FAILURE(openLibrary());
        select(songB);
        ASSERT_NO_FATAL_FAILURE(recordOffScreen(songA));
        render(0.3);
        const Uuid take = songA->currentRecordingTakeIDs().at(0);
        captureStdout([&] {
            road.take();
            drainEvents();
        });
        EXPECT_FALSE(songA->isRecording());
        EXPECT_FALSE(recorder.hasEngine()) << "the capture is still open";
        expectStoredTake(songA->id(), take, road.signsIn ? *auth.profile : deviceProfile());
        view.reset();
        if (road.signsIn) auth.signOut();
    }
}

} // namespace
} // namespace qv::test
