// Two songs of the library on one output, heard on a manual device: a song the user starts is the
// only one that sounds.

#include "../audio/AudioTestSupport.h"
#include "AppTestSupport.h"
#include "Screenshot.h"
#include "app/ContentView.h"
#include "midi/MIDIPlaybackService.h"
#include "song/SongControls.h"
#include "song/SongDetailView.h"
#include "song/SongDetailViewModel.h"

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
        services.projectServices.makePlayback = [this] { return std::make_shared<AudioPlaybackService>(output); };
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

    void render(double seconds) {
        for (std::int64_t t = 0; t < static_cast<std::int64_t>(seconds * kRate); t += kBlock) {
            const auto& out = manual->render(kBlock);
            left.insert(left.end(), out[0].begin(), out[0].end());
            QCoreApplication::processEvents();
        }
    }

    ManualAudioDevice* manual = new ManualAudioDevice(0);
    AudioOutput output{std::unique_ptr<AudioDevice>(manual), {kRate, kBlock, 2, 0}};
    std::unique_ptr<ContentView> view;
    SongProjectPtr songA, songB;
    std::vector<float> left; // every frame the device rendered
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
        left.clear();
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

} // namespace
} // namespace qv::test
