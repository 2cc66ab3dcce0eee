// The program as a user starts it, driven from inside by a timer, for the quit-while-recording tests.
// Started with QUAVERLOOM_DATA_DIR, a home of its own and a JACK server to record from.
//   <record|stopped|playing> <road>: adds a song with an armed audio track; "record" presses Record
//          and lets the take run a second, "playing" imports a minute of audio, presses Play and lets
//          it play a second, "stopped" leaves the song as it is. Then prints "ready <main window's
//          X id>" ("take <song> <take>" before it when recording) and ends the program by `road`:
//          "ctrl-q" and "close" (the window's close) are done here; any other road is the test's to
//          take from outside (a signal, the window destroyed); "again" is such a road, where the
//          program sends itself SIGINT once more as the take stops (a second Ctrl+C in the middle
//          of the quit's save). Then arguments: "sheet" opens a sheet on the main window before
//          "ready", one that refuses a close; "hang" makes the program wait for ever once it has
//          printed "ended <status>" (as it does when it has returned), as a quit stuck after the
//          save.
//   report <song> <take>: starts the program again and prints what its library holds of that take:
//          "fragments <n> files <on disk> frames <total>" and "finish commits <n>", and "frame
//          <stored|none>" for the main window's frame found at the start, then quits.
//   record hold: adds the song and presses Record as above; once the take's capture holds a second
//          of audio it prints "take <song> <take>" and "capture <file>" and goes on recording until
//          it is killed.
//   open <song> <take> <export file>: starts the program again, opens the song's screen, and prints
//          the same of that take once the screen has loaded, then "fragment <file> <offset>" for
//          each of its fragments, "notice <text>" for the recording line the screen shows,
//          "captures <n>" for the capture files left, saves the window into <export file>.png,
//          exports the take's track into <export file> and prints "exported", then quits.

#include <QApplication>
#include <QLabel>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <utility>
#include <vector>
#include <string>

#include <unistd.h>

#include "VirtualDisplay.h"
#include "account/AuthRepository.h"
#include "app/ContentView.h"
#include "app/ContentViewModel.h"
#include "app/MainWindow.h"
#include "app/QuaverloomApp.h"
#include "audio/AudioFile.h"
#include "audio/AudioFileWriter.h"
#include "collab/views/RejectSheet.h"
#include "song/SongControls.h"
#include "song/SongDetailView.h"
#include "song/SongDetailViewModel.h"
#include "storage/UserDefaults.h"

namespace {

using namespace qv;

MainWindow* mainWindow() {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* window = qobject_cast<MainWindow*>(w); window && window->isVisible()) return window;
    return nullptr;
}

ContentViewModel* library() {
    MainWindow* window = mainWindow();
    ContentView* content = window ? window->mainContent()->contentView() : nullptr;
    return content ? &content->viewModel() : nullptr;
}

SongDetailView* shownSong(const SongProjectPtr& song) {
    MainWindow* window = mainWindow();
    if (!window) return nullptr;
    for (auto* view : window->findChildren<SongDetailView*>())
        if (view->isVisible() && view->project() == song && !view->viewModel().isLoading()) return view;
    return nullptr;
}

template <class W> W* shown(const char* name) {
    for (W* w : mainWindow()->findChildren<W*>(QString::fromLatin1(name)))
        if (w->isVisible()) return w;
    return nullptr;
}

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// The capture being written in the song's audio folder and the bytes of samples it holds so far.
std::pair<std::filesystem::path, std::int64_t> capture(const SongProject& song) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(song.audioFolder(), ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.starts_with("temp_") && name.ends_with(".wav"))
            return {it->path(), static_cast<std::int64_t>(std::filesystem::file_size(it->path(), ec)) - 1024};
    }
    return {{}, 0};
}

// What the song holds of the take, as the report and open modes print it.
void describeTake(const SongProject& song, const Uuid& takeID, bool listFragments) {
    const auto& state = song.currentState();
    int fragments = 0, files = 0;
    std::int64_t frames = 0;
    std::vector<std::pair<double, std::string>> pieces;
    for (const auto& [clipID, clip] : state.clips) {
        if (clip.takeID != takeID) continue;
        for (const auto& [id, fragment] : state.fragments) {
            if (fragment.clipID != clipID) continue;
            ++fragments;
            pieces.emplace_back(fragment.offsetInClip, fragment.audioFileURL);
            const auto file = song.audioFolder() / fragment.audioFileURL;
            if (!std::filesystem::exists(file)) continue;
            ++files;
            frames += AudioFile::open(file).frames();
        }
    }
    int finished = 0;
    for (const auto& commit : song.dag().allCommits())
        finished += commit.message.rfind("Finish recording", 0) == 0;
    say("take " + std::string(state.takes.contains(takeID) ? "listed" : "missing"));
    say("fragments " + std::to_string(fragments) + " files " + std::to_string(files) + " frames " +
        std::to_string(frames));
    say("finish commits " + std::to_string(finished));
    if (!listFragments) return;
    std::sort(pieces.begin(), pieces.end());
    for (const auto& [offset, file] : pieces)
        say("fragment " + file + " " + std::to_string(offset));
}

// Steps run one after another on a timer, each until it says it is done. A program still running
// two minutes on names the step it waits for with `state()` and ends, rather than leaving the test
// to wait for a hang.
class Script : public QObject {
public:
    struct Step {
        const char* name;
        std::function<bool()> done;
    };
    Script(std::vector<Step> steps, std::function<std::string()> state)
        : steps_(std::move(steps)) {
        timer_.callOnTimeout(this, [this] {
            if (next_ < steps_.size() && steps_[next_].done()) ++next_;
        });
        timer_.start(20);
        QTimer::singleShot(std::chrono::minutes(2), this, [this, state = std::move(state)] {
            say(std::string("stuck at: ") + (next_ < steps_.size() ? steps_[next_].name : "the end") + "; " +
                state());
            QApplication::exit(3);
        });
    }

private:
    std::vector<Step> steps_;
    std::size_t next_ = 0;
    QTimer timer_;
};

int run(int argc, char** argv, const std::string& what, const std::string& road,
        const std::set<std::string>& flags) {
    const bool recording = what == "record", playing = what == "playing";
    QApplication app(argc, argv);
    std::set<Uuid> before;
    // Held weakly: the program alone decides how long its song lives.
    std::weak_ptr<SongProject> weak;
    const auto state = [&] {
        MainWindow* window = mainWindow();
        const SongProjectPtr song = weak.lock();
        std::string text = std::string("window ") + (window ? "shown" : "none") +
                           (window && window->isActiveWindow() ? ", active" : "") + ", library " +
                           (library() ? "loaded" : "none");
        if (ContentViewModel* vm = library()) {
            text += ", " + std::to_string(vm->localSongProjects().size()) + " local songs (" +
                    std::to_string(before.size()) + " before)";
            if (!vm->userError().empty()) text += ", error: " + vm->userError();
            if (vm->selectedSongID()) text += ", selected " + vm->selectedSongID()->toString();
            for (auto* view : window->findChildren<SongDetailView*>())
                text += std::string(", a song screen") + (view->isVisible() ? "" : " hidden") +
                        (view->viewModel().isLoading() ? " loading" : "") + " for " +
                        view->project()->id().toString();
        }
        if (song)
            text += std::string(", song") + (song->isCountingIn() ? " counting in" : "") +
                    (song->isRecording() ? " recording" : "") + (song->isPlaying() ? " playing" : "") +
                    (song->pendingPlaybackStartRequest() ? " waiting to play" : "") + " at " +
                    std::to_string(song->playbackPosition()) + " s" +
                    (song->recordingError() ? ", error: " + *song->recordingError() : "") +
                    (song->playbackError() ? ", playback error: " + *song->playbackError() : "");
        return text;
    };
    Script script({{"the library, once the account has settled (the device's songs are then the final ones)",
                    [&] {
                        ContentViewModel* vm = library();
                        if (!vm || vm->authRepository().isLoading() || !shown<QToolButton>("addSongButton"))
                            return false;
                        for (const auto& s : vm->localSongProjects())
                            before.insert(s->id());
                        shown<QToolButton>("addSongButton")->click();
                        return true;
                    }},
                   {"the new song's screen",
                    [&] {
                        SongProjectPtr song;
                        for (const auto& s : library()->localSongProjects())
                            if (!before.contains(s->id())) song = s;
                        if (!song || !shownSong(song)) return false;
                        weak = song;
                        song->addTrack("Voice", 1.0);
                        song->armTrack(song->currentState().tracks.begin()->first);
                        if (playing) {
                            // Something to play for long after the test is told: a minute of quiet tone.
                            const auto file =
                                std::filesystem::path(std::getenv("QUAVERLOOM_DATA_DIR")).parent_path() /
                                "tone.wav";
                            AudioWriteFormat format;
                            format.sampleFormat = SampleFormat::pcm16;
                            format.format = {48000, 1};
                            std::vector<float> tone(48000 * 60);
                            for (std::size_t i = 0; i < tone.size(); ++i)
                                tone[i] = 0.1f * static_cast<float>(std::sin(i * 2 * M_PI * 440 / 48000));
                            AudioFileWriter writer(file, format);
                            writer.write(tone);
                            writer.close();
                            song->importAudio(file, song->currentState().tracks.begin()->first, 0);
                        }
                        // Saved as the screen's Add Track saves it: a kill leaves the song on disk as it was.
                        if (road == "hold") library()->saveSong(song);
                        mainWindow()->activateWindow();
                        return true;
                    }},
                   {"Record or Play",
                    [&] {
                        if (!recording && !playing) return true;
                        auto* button = shown<TransportButton>(recording ? "recordButton" : "playButton");
                        if (!button || !button->isEnabled()) return false;
                        QTest::mouseClick(button, Qt::LeftButton);
                        return true;
                    }},
                   // A second of the take or of playing, on the device's clock, with the window holding
                   // the keyboard (asked again until it does: nothing else on this display hands it over).
                   {"a second of the take or of playing",
                    [&] {
                        if (!mainWindow()->isActiveWindow()) mainWindow()->activateWindow();
                        const SongProjectPtr song = weak.lock();
                        if (!song || !mainWindow()->isActiveWindow()) return false;
                        if (road == "hold") return song->isRecording() && capture(*song).second >= 4 * 48000;
                        if (recording) return song->isRecording() && song->playbackPosition() >= 1.0;
                        if (playing) return song->isPlaying() && song->playbackPosition() >= 1.0;
                        return true;
                    }},
                   {"the quit",
                    [&] {
                        const SongProjectPtr song = weak.lock();
                        if (recording)
                            say("take " + song->id().toString() + " " +
                                song->currentRecordingTakeIDs().at(0).toString());
                        if (road == "hold") {
                            say("capture " + capture(*song).first.string());
                            return true; // recording on, until the test kills the program
                        }
                        if (road == "again")
                            QObject::connect(song.get(), &SongProject::isRecordingChanged, song.get(),
                                             [song = song.get()] {
                                                 if (song->isRecording()) return;
                                                 say("signal again");
                                                 std::raise(SIGINT);
                                             });
                        if (flags.contains("sheet")) (new RejectMergeRequestSheet(mainWindow()))->open();
                        say("ready " + std::to_string(mainWindow()->winId()));
                        if (road == "ctrl-q")
                            QTest::keyClick(mainWindow(), Qt::Key_Q, Qt::ControlModifier);
                        else if (road == "close")
                            mainWindow()->close();
                        return true;
                    }}},
                  state);
    const int code = runQuaverloom(argc, argv);
    say("ended " + std::to_string(code));
    if (flags.contains("hang"))
        for (;;)
            pause();
    return code;
}

int report(int argc, char** argv, const Uuid& songID, const Uuid& takeID) {
    QApplication app(argc, argv);
    Script script({{"the song",
                    [&] {
                        ContentViewModel* vm = library();
                        const SongProjectPtr song = vm ? vm->findProject(songID) : nullptr;
                        if (!song) return false;
                        describeTake(*song, takeID, false);
                        QApplication::quit();
                        return true;
                    }}},
                  [] { return std::string("library ") + (library() ? "loaded" : "none"); });
    say(std::string("frame ") + (userDefaults().stringValue("windowFrame.main") ? "stored" : "none"));
    return runQuaverloom(argc, argv);
}

int openSong(int argc, char** argv, const Uuid& songID, const Uuid& takeID, const std::string& exportFile) {
    QApplication app(argc, argv);
    SongProjectPtr song;
    Script script({{"the library, once the account has settled",
                    [&] {
                        ContentViewModel* vm = library();
                        if (!vm || vm->authRepository().isLoading()) return false;
                        song = vm->findProject(songID);
                        if (!song) return false;
                        vm->setSelectedSongID(songID);
                        return true;
                    }},
                   {"the song's screen, loaded",
                    [&] {
                        if (!shownSong(song)) return false;
                        describeTake(*song, takeID, true);
                        return true;
                    }},
                   {"the recording line the screen shows",
                    [&] {
                        auto* notice = shown<QLabel>("recordingError");
                        if (!notice) return false;
                        say("notice " + notice->text().toStdString());
                        const bool shot = mainWindow()->grab().save(QString::fromStdString(exportFile + ".png"));
                        say(std::string("screenshot ") + (shot ? "saved" : "failed"));
                        int captures = 0;
                        for (const auto& entry : std::filesystem::directory_iterator(song->audioFolder()))
                            captures += entry.path().filename().string().starts_with("temp_");
                        say("captures " + std::to_string(captures));
                        const auto take = song->currentState().takes.find(takeID);
                        if (take != song->currentState().takes.end()) {
                            song->exportTrack(take->second.trackID, exportFile);
                            say("exported");
                        }
                        QApplication::quit();
                        return true;
                    }}},
                  [&] {
                      return std::string("library ") + (library() ? "loaded" : "none") + ", song " +
                             (song ? "found" : "not found") +
                             (song && song->recordingError() ? ", error: " + *song->recordingError() : "");
                  });
    return runQuaverloom(argc, argv);
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3 || !std::getenv("QUAVERLOOM_DATA_DIR")) return 2;
    // The main window composes through GL from its first frame: the driver stays loaded for the
    // leak check, which could not name its allocations once it was unloaded.
    qv::test::restartUnderDisplayOnce(argc, argv, QV_COMMON_TEST_DIR "/lsan.supp");
    QApplication::setOrganizationName(QStringLiteral("Quaverloom"));
    QApplication::setApplicationName(QStringLiteral("Quaverloom"));
    for (const char* what : {"record", "stopped", "playing"})
        if (std::strcmp(argv[1], what) == 0)
            return run(argc, argv, what, argv[2], std::set<std::string>(argv + 3, argv + argc));
    if (std::strcmp(argv[1], "report") == 0 && argc >= 4) {
        const auto song = Uuid::fromString(argv[2]), take = Uuid::fromString(argv[3]);
        if (!song || !take) return 2;
        return report(argc, argv, *song, *take);
    }
    if (std::strcmp(argv[1], "open") == 0 && argc >= 5) {
        const auto song = Uuid::fromString(argv[2]), take = Uuid::fromString(argv[3]);
        if (!song || !take) return 2;
        return openSong(argc, argv, *song, *take, argv[4]);
    }
    return 2;
}
