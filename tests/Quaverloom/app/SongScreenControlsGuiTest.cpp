// The song screen of the program's own main window, control by control: each is pressed as a user
// presses it, and the song (its state and history) or the screen must have changed as the control
// says. A control wired to another operation, or to none, fails its row.

#include <QComboBox>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QScrollArea>
#include <QSlider>
#include <QSplitter>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "ControlRows.h"
#include "SongScreenInTheProgram.h"
#include "history/merge/MergeDiffPreviewView.h"
#include "history/merge/SelectiveMergeConflictView.h"
#include "midi/MIDIPlaybackService.h"
#include "midi/editor/MIDIEditorView.h"
#include "separation/SeparationServices.h"
#include "timeline/TimelineHeader.h"
#include "timeline/TimelinePopovers.h"

namespace qv::test {
namespace {

// A second of a 16-bit mono tone, for a clip to isolate vocals from.
void writeWave(const fs::path& path) {
    // Appends `v` as `bytes` little-endian bytes, lowest byte first, as the WAV header and samples
    // need; for example le(44100, 4) gives 0x44, 0xAC, 0x00, 0x00, since 44100 is 0xAC44.
    const auto le = [](std::uint32_t v, int bytes) {
        std::string out;
        for (int i = 0; i < bytes; ++i)
            out += static_cast<char>((v >> (8 * i)) & 0xff);
        return out;
    };
    // 44100 samples of 2 bytes each make 88200 bytes, one second at 44100 Hz mono. Each sample is
    // (i % 100) * 300, a ramp from 0 to 29700 that repeats every 100 samples. Its top value stays
    // inside the signed 16-bit range.
    std::string data;
    for (int i = 0; i < 44100; ++i)
        data += le(static_cast<std::uint32_t>((i % 100) * 300), 2);
    // The header holds the RIFF size 36 + 88200 = 88236, a 16-byte fmt chunk, format 1, 1 channel,
    // rate 44100, byte rate 88200 (44100 × 1 channel × 2 bytes), block align 2 and 16 bits, then
    // the data chunk with its size. The temporary stream is closed at the end of this statement,
    // so the file is complete before importAudio reads it.
    std::ofstream(path, std::ios::binary) << "RIFF" << le(36 + static_cast<std::uint32_t>(data.size()), 4) << "WAVEfmt "
                                          << le(16, 4) << le(1, 2) << le(1, 2) << le(44100, 4) << le(88200, 4)
                                          << le(2, 2) << le(16, 2) << "data"
                                          << le(static_cast<std::uint32_t>(data.size()), 4) << data;
}

// A model that is always there and a separation that runs until it is cancelled.
struct EndlessSeparation : separation::VocalSeparationServiceProtocol {
    // Atomic so that the test's polling can read it without a data race, whichever thread runs
    // separateVocals.
    std::atomic<bool> sawCancel = false;
    void separateVocals(const std::filesystem::path&, const std::filesystem::path&, const std::filesystem::path&,
                        const separation::ProgressHandler& progress,
                        const separation::CancelCheck& isCancelled) override {
        // One progress report, so the isolation shows as started. The loop then waits until the
        // cancel check returns true. With an empty check, `!isCancelled` holds and the loop never
        // ends, so the caller must pass a check. The 2 ms sleep bounds how late a cancel is seen.
        if (progress) progress(0.1);
        while (!isCancelled || !isCancelled())
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        // Set before the throw, so a row's wait on sawCancel ends only once this loop has seen the
        // cancel.
        sawCancel = true;
        // The separation ends the way a cancelled one does, by throwing SeparationCancelled,
        // rather than by returning a result.
        throw separation::SeparationCancelled();
    }
};
struct ModelAtHand : separation::ModelDownloadServiceProtocol {
    // Returns the path without touching the disk. EndlessSeparation never reads it, so no model
    // file needs to exist.
    std::filesystem::path ensureModel(const separation::ProgressHandler&) override { return "/nonexistent/model"; }
};

// Runs the program's main window on a song. It presses controls the way a user clicks them, and
// reads back the song's state, history and shown widgets.
class SongScreenControls : public SongScreenInTheProgram {
protected:
    void TearDown() override {
        // A row that fails mid-isolation leaves EndlessSeparation looping. Cancelling here lets
        // that loop end before the song and the test's objects are torn down. Output is captured
        // to keep the log quiet.
        if (song) captureStdout([&] { song->cancelVocalIsolation(); });
        SongScreenInTheProgram::TearDown();
    }

    // Between rows: the screen catches up, and the window has the keyboard back after a menu or a
    // sheet, as the user's next click on it would give it (no window manager does here).
    void settleRow() {
        settle();
        // Returns at once when a menu or modal sheet holds the input, so that focus is not pulled
        // away from it. Also returns when the window already has focus, so no wait is needed.
        if (QApplication::activePopupWidget() || QApplication::activeModalWidget() || window->isActiveWindow()) return;
        window->activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(window));
        settle();
    }
    // Counts every commit in the song's DAG. Rows compare this before and after a press to prove
    // that exactly one commit, or none, was made.
    std::size_t commits() const { return song->dag().commits().size(); }
    // The head of the current branch, not the commit that is checked out. While an older version
    // is shown, these two differ.
    CommitID headCommit() const { return song->dag().currentBranch()->headCommitID; }
    std::string headMessage() const { return song->dag().getCommit(headCommit())->message; }
    // A linear scan over all branches by exact name.
    bool hasBranch(const std::string& name) const {
        for (const auto& b : song->dag().allBranches())
            if (b.name == name) return true;
        return false;
    }
    // Soft-deleted tracks (deletedAt set) are skipped, so only tracks still shown count toward the
    // audio or MIDI totals.
    std::size_t tracksOfKind(bool midi) const {
        std::size_t n = 0;
        for (const auto& [id, t] : song->currentState().tracks)
            if (!t.deletedAt && t.isMIDI() == midi) ++n;
        return n;
    }
    // Uses at(), so an id missing from the state throws std::out_of_range instead of returning a
    // default track.
    const ProjectState::Track& track(const Uuid& id) const { return song->currentState().tracks.at(id); }

    // A click on a button of the screen; the rebuild it causes runs before the check.
    void press(QWidget* control) {
        // Each ASSERT returns only from press, not from the row, so the row's check still runs and
        // reports what did not change.
        ASSERT_TRUE(control) << "the control is not on screen";
        ASSERT_TRUE(control->isEnabled()) << control->objectName().toStdString() << " is disabled";
        // A control hidden under another widget would never get a real user's click. It is checked
        // at its centre because that is where the click lands.
        ASSERT_TRUE(shownAtItsCentre(control)) << control->objectName().toStdString() << " is covered or off screen";
        // The click goes through the window at the control's centre, so whatever widget is on top
        // there gets it, as it would for a user.
        captureStdout([&] { clickThroughWindow(control, control->rect().center()); });
    }
    // Looks the control up by object name among the shown widgets of type W. A missing one reaches
    // press as null and fails "not on screen".
    template <class W = QWidget> void press(const char* name) { press(shown<W>(name)); }
    // The entry `text` of the menu that a click on `opener` opens.
    void chooseFromMenu(QWidget* opener, const QString& text, Qt::MouseButton button = Qt::LeftButton,
                        std::optional<QPoint> at = std::nullopt) {
        ASSERT_TRUE(opener);
        // Made before the click so it is already watching when the menu opens. It picks the entry
        // `text` and records every entry for the failure message.
        NextMenu menu(text);
        captureStdout([&] { clickThroughWindow(opener, at.value_or(opener->rect().center()), button); });
        // The menu opens through the event loop, so it is polled until it is seen or waitFor times
        // out.
        ASSERT_TRUE(waitFor([&] { return menu.opened(); })) << "no menu opened";
        ASSERT_TRUE(menu.chosen()) << text.toStdString() << " is not in " << menu.entries().join(", ").toStdString();
    }
    // The push button with this text inside the widget named `container`.
    QPushButton* buttonIn(const char* container, const QString& text) {
        // Only visible buttons count, and the first one with the same text wins. A container that
        // is not shown, or has no match, gives nullptr, which press reports as not on screen.
        if (auto* box = shown(container))
            for (auto* b : box->findChildren<QPushButton*>())
                if (b->text() == text && b->isVisible()) return b;
        return nullptr;
    }
    // The clip's lane point the user right-clicks, in the canvas' viewport.
    QPoint onClip(const Uuid& clip) {
        auto* canvas = shown<TimelineSection>()->canvas();
        // Intersects the clip's rectangle with the viewport, so the point is on screen even when
        // the clip runs past the visible edge. The centre of that overlap is where the right-click
        // lands.
        return (canvas->clipRect(clip).toRect() & canvas->viewport()->rect()).center();
    }
};

// Catches: any control of the song column, its toolbar and its transport wired to another
// operation or to none: Stop, the branch picker, both history buttons, the add-track menu's items,
// the Cancel buttons of the branch, merge and conflict forms and of the sync's conflict sheet, split
// view, the tempo's step-down,
// the older-version banner's buttons and the two ways to cancel a vocal isolation.
TEST_F(SongScreenControls, EachControlOfTheSongColumnDoesWhatItSays) {
    openSongWithTwoTracks();
    const Uuid vocals = trackNamed("Vocals"), keys = trackNamed("Keys");
    const std::string mainBranch = song->currentBranchName();
    const fs::path take = home / "take.wav";
    writeWave(take);
    Uuid audioClip;
    captureStdout([&] {
        // A minute of MIDI: the song is still playing when Stop is pressed, however slow the machine.
        const auto clip = song->createMIDIClip(keys, 0, 128);
        ASSERT_TRUE(clip);
        song->addMIDINote(*clip, 60, 100, 0, 120, 0);
        ASSERT_TRUE(song->importAudio(take, vocals, 0.0));
        // The clip id is taken from the first fragment in the state, which is expected to be the
        // take just imported into Vocals.
        audioClip = song->currentState().fragments.begin()->second.clipID;
        // Two branches that changed the same volume since they parted: their merge conflicts.
        ASSERT_TRUE(song->createBranch("idea"));
        song->setTrackVolume(vocals, 0.5);
        ASSERT_TRUE(song->checkoutBranch("idea"));
        song->setTrackVolume(vocals, 0.3);
        ASSERT_TRUE(song->checkoutBranch(mainBranch));
    });
    settle();

    // Shared across rows. Each row's press step sets it and that same row's check reads it, so
    // rows must run in the order listed.
    std::size_t before = 0;
    // Set by "Revert Here" to the head holding tempo 119. The two rows after it check out this
    // commit again.
    std::optional<CommitID> older;
    // Lives on the test's stack for the whole test. The shared_ptr below has a no-op deleter, so
    // the song never deletes it.
    EndlessSeparation separation;
    // Waits for the last isolation to end, then starts one. Progress must pass 0.3 (with a 20 s
    // limit) before the row presses, so that the toolbar rebuild from that report cannot replace
    // the cancel button under the click.
    const auto isolating = [&] {
        ASSERT_TRUE(waitFor([&] { return !song->isIsolatingVocals(); })) << "the last isolation has ended";
        auto sep = std::shared_ptr<separation::VocalSeparationServiceProtocol>(&separation, [](auto*) {});
        captureStdout([&] { song->isolateVocals(audioClip, sep, std::make_shared<ModelAtHand>()); });
        // Each report rebuilds the toolbar: the separation's first one comes before the user's click.
        ASSERT_TRUE(waitFor([&] { return song->vocalIsolationProgress() > 0.3; }, 20000));
        settle();
    };

    // Each row has a name, a step that presses as a user would, and a check on the song or screen.
    // pressEach runs them in order, with settleRow between rows.
    const std::vector<ControlRow> rows = {
        {"Play", [&] { press<TransportButton>("playButton"); },
         [&] { EXPECT_TRUE(waitFor([&] { return song->isPlaying(); }, 60000)) << "the song plays"; }},
        {"Stop",
         [&] {
             // Waits until playback has moved past 0.05, so that Stop's return to exactly 0.0
             // cannot be confused with playback never having started.
             ASSERT_TRUE(waitFor([&] { return song->playbackPosition() > 0.05; }, 10000));
             settle();
             press<TransportButton>("stopButton");
         },
         [&] {
             EXPECT_FALSE(song->isPlaying());
             EXPECT_EQ(song->playbackPosition(), 0.0) << "Stop goes back to the start; a pause would stay";
         }},
        {"branch picker",
         [&] {
             chooseInCombo(shown<QComboBox>("branchPicker"), "idea");
         },
         [&] {
             EXPECT_EQ(song->currentBranchName(), "idea");
             // 0.3 is the volume set on idea before returning to main, so the state shown is
             // idea's own.
             EXPECT_EQ(track(vocals).volume, 0.3) << "the screen shows the branch's state";
             EXPECT_EQ(shown<QComboBox>("branchPicker")->currentText(), "idea");
         }},
        {"branch picker, back",
         [&] { chooseInCombo(shown<QComboBox>("branchPicker"), QString::fromStdString(mainBranch)); },
         [&] {
             EXPECT_EQ(song->currentBranchName(), mainBranch);
             EXPECT_EQ(track(vocals).volume, 0.5);
         }},
        {"View History", [&] { press("viewHistoryButton"); },
         [&] {
             // The two history buttons open different sheets. Each row checks that its sheet is
             // open and that the other one is not, then rejects the sheet so the next row starts
             // with none open.
             QDialog* sheet = detail->openSheet("commitsSheet");
             ASSERT_TRUE(sheet && sheet->isVisible()) << "the version history opens";
             EXPECT_FALSE(detail->openSheet("historySheet"));
             sheet->reject();
             settle();
         }},
        {"History (toolbar)", [&] { press("historyButton"); },
         [&] {
             QDialog* sheet = detail->openSheet("historySheet");
             ASSERT_TRUE(sheet && sheet->isVisible()) << "the commit graph opens";
             EXPECT_FALSE(detail->openSheet("commitsSheet"));
             sheet->reject();
             settle();
         }},
        {"Add Track \u25B8 Audio Track",
         [&] {
             // Counts audio tracks first. After the add, audio grows by one and MIDI stays at 1
             // (Keys alone).
             before = tracksOfKind(false);
             chooseFromMenu(shown<QToolButton>("addTrackButton"), "Audio Track");
         },
         [&] {
             EXPECT_EQ(tracksOfKind(false), before + 1);
             EXPECT_EQ(tracksOfKind(true), 1u);
         }},
        {"Add Track \u25B8 MIDI Track",
         [&] {
             before = tracksOfKind(true);
             chooseFromMenu(shown<QToolButton>("addTrackButton"), "MIDI Track");
         },
         [&] {
             // After the previous row, audio is 2 (Vocals plus the one just added), and that count
             // must stay while MIDI grows by one.
             EXPECT_EQ(tracksOfKind(true), before + 1);
             EXPECT_EQ(tracksOfKind(false), 2u);
         }},
        {"New Branch", [&] { press("newBranchButton"); },
         [&] {
             ASSERT_TRUE(shown("newBranchForm")) << "the branch form opens";
             // The form must put the keyboard in the name field, so typing goes straight into it.
             EXPECT_EQ(QApplication::focusWidget(), shown<QLineEdit>("branchNameField"));
         }},
        {"Cancel (branch form)",
         [&] {
             before = song->dag().allBranches().size();
             // Text is typed before Cancel, so the check can prove the name is dropped and no
             // branch is made from it.
             QTest::keyClicks(shown<QLineEdit>("branchNameField"), "abandoned");
             settle();
             press("cancelBranchButton");
         },
         [&] {
             EXPECT_FALSE(shown("newBranchForm")) << "the form closes";
             EXPECT_EQ(song->dag().allBranches().size(), before) << "no branch is made";
             EXPECT_EQ(detail->viewModel().newBranchName(), "") << "what was typed is dropped";
         }},
        {"Merge", [&] { press("mergeButton"); },
         [&] { EXPECT_TRUE(shown("mergeIntoForm")) << "the merge form opens"; }},
        {"Cancel (merge form)", [&] { press(buttonIn("mergeIntoForm", "Cancel")); },
         [&] {
             EXPECT_FALSE(shown("mergeIntoForm")) << "the form closes";
             EXPECT_FALSE(detail->viewModel().showingMerge());
         }},
        {"Merge \u25B8 idea",
         [&] {
             before = commits();
             press("mergeButton");
             settle();
             // Opens the form again and picks idea. That only opens a preview, so the commit count
             // must not move.
             press(buttonIn("mergeIntoForm", "idea"));
         },
         [&] {
             EXPECT_TRUE(shown<MergeDiffPreviewView>("mergeDiffPreview")) << "the merge preview opens";
             EXPECT_EQ(commits(), before) << "nothing is merged yet";
         }},
        {"Apply Selected (conflicting edits)", [&] { press("mergeApplySelected"); },
         [&] {
             EXPECT_TRUE(shown<SelectiveMergeConflictView>("selectiveMergeConflicts")) << "the conflicts show";
             EXPECT_EQ(commits(), before);
         }},
        {"Back (conflict form)", [&] { press("conflictsBack"); },
         [&] {
             EXPECT_FALSE(shown("selectiveMergeConflicts")) << "the conflict form closes";
             // Back returns one step, to the preview. Cancel there is what closes the preview, and
             // that is checked in the next row.
             EXPECT_TRUE(shown("mergeDiffPreview")) << "back at the preview, which Cancel alone would close";
             EXPECT_EQ(commits(), before);
         }},
        {"Cancel (merge preview)", [&] { press("mergeCancel"); },
         [&] {
             EXPECT_FALSE(shown("mergeDiffPreview"));
             EXPECT_FALSE(detail->viewModel().mergePreview());
             EXPECT_EQ(commits(), before) << "nothing is merged";
             // Main's 0.5 stays, so nothing from idea was applied by any of the merge steps.
             EXPECT_EQ(track(vocals).volume, 0.5);
         }},
        {"Cancel (sync conflict sheet)",
         [&] {
             // A sync met the server's edit of the same volume; the sheet asks which to keep.
             RemoteMergeConflictSet set;
             set.id = Uuid::random();
             set.localBranch = mainBranch;
             set.remoteBranch = "origin/" + mainBranch;
             set.conflicts = {Conflict{Uuid::random(), ConflictProperty::trackVolume{vocals, "Vocals"}, "80%", "50%",
                                       "20%"}};
             // The conflict set is built and presented straight to the view model, so the sheet
             // appears with no server; its id is random to keep it apart from any other set.
             detail->viewModel().presentRemoteConflicts(set);
             settle();
             QDialog* sheet = detail->openSheet("conflictResolutionSheet");
             ASSERT_TRUE(sheet && sheet->isVisible());
             before = commits();
             press(sheet->findChild<QPushButton*>("cancelConflictResolution"));
         },
         [&] {
             // The sheet closes through the event loop, so its absence is polled for.
             EXPECT_TRUE(waitFor([&] { return !detail->openSheet("conflictResolutionSheet"); })) << "the sheet closes";
             EXPECT_FALSE(detail->viewModel().showingConflictResolution());
             EXPECT_FALSE(detail->viewModel().pendingConflictSet()) << "the conflicts are dropped";
             EXPECT_EQ(commits(), before) << "nothing is merged";
             EXPECT_EQ(track(vocals).volume, 0.5);
         }},
        {"Split View", [&] { press("splitViewButton"); },
         [&] {
             ASSERT_TRUE(shown<QSplitter>("splitLayout")) << "the branches show side by side";
             // The second pane shows idea, the only other branch at this point.
             EXPECT_EQ(detail->viewModel().secondaryBranchName(), "idea");
         }},
        {"Exit Split View", [&] { press("splitViewButton"); },
         [&] {
             EXPECT_FALSE(shown("splitLayout"));
             // Leaving split view must bring back the single scrolling song column.
             EXPECT_TRUE(shown<QScrollArea>("songColumnScroll"));
         }},
        {"tempo step-down",
         [&] {
             before = commits();
             auto* clock = shown<ClockView>("clock");
             ASSERT_TRUE(clock);
             // The field appears only after a click on the tempo label, and the step buttons
             // belong to it.
             QTest::mouseClick(clock->tempoLabel(), Qt::LeftButton);
             ASSERT_TRUE(clock->tempoField()->isVisible()) << "a click on the tempo opens its field";
             QToolButton* down = nullptr;
             // Keeps the last tool button with a down arrow in the clock. If there is none, press
             // fails on null.
             for (auto* b : clock->findChildren<QToolButton*>())
                 if (b->arrowType() == Qt::DownArrow) down = b;
             press(down);
             // A step down from the tempo of 120 gives 119 in the field. Nothing is saved until
             // Return is pressed.
             EXPECT_EQ(clock->tempoField()->text(), "119");
             captureStdout([&] { QTest::keyClick(clock->tempoField(), Qt::Key_Return); });
         },
         [&] {
             EXPECT_EQ(song->tempo(), 119.0);
             EXPECT_EQ(commits(), before + 1);
         }},
        {"Revert Here",
         [&] {
             // older is the head that holds tempo 119. Setting 140 makes a newer head, and
             // checking out older brings up the banner for the older version.
             older = headCommit();
             captureStdout([&] {
                 song->setTempo(140);
                 song->checkoutCommit(*older);
             });
             settle();
             ASSERT_TRUE(shown("olderVersionBanner"));
             before = commits();
             press("revertHere");
         },
         [&] {
             EXPECT_FALSE(song->checkedOutCommitID()) << "back on the branch";
             // The revert adds one commit whose state is older's, so the tempo returns from 140 to
             // 119.
             EXPECT_EQ(commits(), before + 1) << "one revert commit";
             EXPECT_EQ(song->tempo(), 119.0) << "the branch now holds the older version's state";
             EXPECT_FALSE(shown("olderVersionBanner"));
         }},
        {"Exit & Return to HEAD",
         [&] {
             captureStdout([&] {
                 // 150 becomes the head before older is checked out, so a return to the head shows
                 // 150, not older's 119.
                 song->setTempo(150);
                 song->checkoutCommit(*older);
             });
             settle();
             before = commits();
             press("exitToHead");
         },
         [&] {
             EXPECT_FALSE(song->checkedOutCommitID());
             EXPECT_EQ(song->tempo(), 150.0) << "the head's state, not the older one";
             EXPECT_EQ(commits(), before) << "nothing is committed";
         }},
        {"Create Branch Here",
         [&] {
             // Starts from the older version a third time. The new branch must begin at older's
             // tempo of 119, while main keeps its own head.
             captureStdout([&] { song->checkoutCommit(*older); });
             settle();
             press("createBranchHere");
             settle();
             ASSERT_TRUE(shown<QLineEdit>("branchNameField")) << "the branch form opens";
             QTest::keyClicks(shown<QLineEdit>("branchNameField"), "from-old");
             settle();
             // Return submits the name, as the form's create action would.
             captureStdout([&] { QTest::keyClick(shown<QLineEdit>("branchNameField"), Qt::Key_Return); });
         },
         [&] {
             EXPECT_EQ(song->currentBranchName(), "from-old");
             EXPECT_FALSE(song->checkedOutCommitID());
             EXPECT_EQ(song->tempo(), 119.0) << "the branch starts at the older version";
             EXPECT_TRUE(hasBranch(mainBranch));
         }},
        {"Cancel vocal isolation (toolbar)",
         [&] {
             isolating();
             before = commits();
             // The button is looked up as a QToolButton in the toolbar, which the isolating() wait
             // keeps from being rebuilt under the click.
             press<QToolButton>("cancelIsolationButton");
         },
         [&] {
             // The separation stops at its next check; the screen follows once it has.
             EXPECT_TRUE(waitFor([&] { return separation.sawCancel.load(); })) << "the separation is told";
             EXPECT_TRUE(waitFor([&] { return !song->isIsolatingVocals(); }));
             settle();
             // The button is shown only while an isolation runs, so it must be gone once the
             // isolation has ended.
             EXPECT_FALSE(shown("cancelIsolationButton"));
             EXPECT_EQ(commits(), before);
         }},
        {"Cancel vocal isolation (clip menu)",
         [&] {
             // Cleared so that this row's wait sees this cancel, not the one left over from the
             // row before.
             separation.sawCancel = false;
             isolating();
             auto* canvas = shown<TimelineSection>()->canvas();
             // A right-click on the clip's visible point opens the clip's menu, and the cancel
             // entry is chosen from it.
             chooseFromMenu(canvas->viewport(), "Cancel vocal isolation", Qt::RightButton, onClip(audioClip));
         },
         [&] {
             EXPECT_TRUE(waitFor([&] { return separation.sawCancel.load(); })) << "the separation is told";
             EXPECT_TRUE(waitFor([&] { return !song->isIsolatingVocals(); }));
             EXPECT_EQ(commits(), before);
         }},
    };
    // settleRow runs between rows, so each press meets a screen that has caught up and a window
    // that has the keyboard.
    pressEach(rows, [&] { settleRow(); });
}

// Catches: the mixer's toggle, a strip's Mute or Solo wired to another track, another operation or
// none, or not saved into the history.
TEST_F(SongScreenControls, EachControlOfTheMixerDoesWhatItSays) {
    openSongWithTwoTracks();
    const Uuid vocals = trackNamed("Vocals"), keys = trackNamed("Keys");
    // Matches a visible strip by its trackID property against the track's uuid string. Strips that
    // are built but not shown are skipped.
    const auto strip = [&](const Uuid& id) -> QWidget* {
        for (auto* s : window->findChildren<QFrame*>("channelStrip"))
            if (s->isVisible() && s->property("trackID").toString() == QString::fromStdString(id.toString())) return s;
        return nullptr;
    };
    const auto inStrip = [&](const Uuid& id, const char* name) -> QWidget* {
        // Gives null when the strip is not found, and press then fails with "not on screen"
        // instead of crashing.
        auto* s = strip(id);
        return s ? s->findChild<QToolButton*>(name) : nullptr;
    };
    std::size_t before = 0;
    const std::vector<ControlRow> rows = {
        {"mixer toggle", [&] { press(detail->findChild<QToolButton*>("mixerToggle")); },
         [&] {
             EXPECT_TRUE(shown<QSplitter>("mixerLayout")) << "the mixer shows";
             EXPECT_TRUE(detail->viewModel().isMixerMode());
         }},
        {"Mute",
         [&] {
             before = commits();
             // Mute on Vocals must change Vocals alone, in one commit whose message says what was
             // done.
             press(inStrip(vocals, "muteButton"));
         },
         [&] {
             EXPECT_TRUE(track(vocals).isMuted);
             EXPECT_FALSE(track(keys).isMuted);
             EXPECT_FALSE(track(vocals).isSolo);
             EXPECT_EQ(commits(), before + 1);
             EXPECT_EQ(headMessage(), "Mute track");
         }},
        {"Mute again", [&] { press(inStrip(vocals, "muteButton")); },
         [&] {
             EXPECT_FALSE(track(vocals).isMuted);
             EXPECT_EQ(headMessage(), "Unmute track");
         }},
        {"Solo", [&] { press(inStrip(keys, "soloButton")); },
         [&] {
             EXPECT_TRUE(track(keys).isSolo);
             EXPECT_FALSE(track(vocals).isSolo);
             EXPECT_FALSE(track(keys).isMuted);
         }},
        {"mixer toggle, back", [&] { press(detail->findChild<QToolButton*>("mixerToggle")); },
         [&] {
             EXPECT_FALSE(shown("mixerLayout"));
             EXPECT_TRUE(shown<QScrollArea>("songColumnScroll"));
         }},
    };
    pressEach(rows, [&] { settleRow(); });
}

// Catches: the timeline's zoom buttons wired to the other direction or axis, a pan slider that
// commits another value or none, a MIDI track's pan that never reaches the MIDI engine playing it,
// "Add MIDI Clip at Playhead" placing the clip elsewhere, and a deleted MIDI clip's Restore that
// restores nothing.
TEST_F(SongScreenControls, EachControlOfTheTimelineDoesWhatItSays) {
    openSongWithTwoTracks();
    const Uuid vocals = trackNamed("Vocals"), keys = trackNamed("Keys");
    Uuid firstClip, lateClip;
    captureStdout([&] {
        // A 4-beat clip at beat 0, on screen in the lanes. The later one at beat 120 is 60 seconds
        // in at 120 bpm, so it is out of view.
        const auto clip = song->createMIDIClip(keys, 0, 4);
        ASSERT_TRUE(clip);
        firstClip = *clip;
        song->addMIDINote(firstClip, 60, 100, 0, 4, 0);
        // A minute on, so the song still plays while a slider is dragged, out of the lanes' view.
        const auto late = song->createMIDIClip(keys, 120, 4);
        ASSERT_TRUE(late);
        lateClip = *late;
        song->addMIDINote(lateClip, 60, 100, 0, 4, 0);
    });
    settle();
    auto* section = shown<TimelineSection>();
    ASSERT_TRUE(section);
    // References into the timeline, read live by each row's check. They stay valid while the
    // section is shown.
    auto& zoom = *section->header()->zoom();
    auto& state = section->canvasState();
    double h = 0, v = 0;
    std::size_t before = 0;
    int panTo = 0;
    // Filled by the drag's callback while the handle is still held, so the check can tell live
    // engine updates from an update made only on release.
    std::optional<float> heardWhileHeld;
    std::optional<Uuid> added;
    double playheadBeat = 0;
    const auto remember = [&] {
        h = state.horizontalZoom();
        v = state.verticalZoom();
    };
    // dynamic_cast to a reference throws std::bad_cast if the engine is not a MIDIPlaybackService.
    const auto engine = [&]() -> MIDIPlaybackService& {
        return dynamic_cast<MIDIPlaybackService&>(song->midiPlaybackEngine());
    };
    // The button and the signs are captured by value, because the returned row outlives this call
    // and its parameters. For example, (1, 0) expects horizontal zoom to have grown and vertical
    // zoom to be neither larger nor smaller.
    const auto zoomRow = [&](const char* name, QPushButton* button, int dh, int dv) {
        return ControlRow{name,
                          [&, button] {
                              remember();
                              press(button);
                          },
                          [&, dh, dv] {
                              EXPECT_EQ(state.horizontalZoom() > h, dh > 0);
                              EXPECT_EQ(state.horizontalZoom() < h, dh < 0);
                              EXPECT_EQ(state.verticalZoom() > v, dv > 0);
                              EXPECT_EQ(state.verticalZoom() < v, dv < 0);
                          }};
    };
    const std::vector<ControlRow> rows = {
        zoomRow("horizontal zoom +", zoom.horizontalPlus(), 1, 0),
        zoomRow("horizontal zoom \u2212", zoom.horizontalMinus(), -1, 0),
        zoomRow("vertical zoom +", zoom.verticalPlus(), 0, 1),
        zoomRow("vertical zoom \u2212", zoom.verticalMinus(), 0, -1),
        {"zoom Reset",
         [&] {
             // Both axes are zoomed in first, so the reset has something to undo. Its effect is
             // polled until both axes are back at 1.0.
             press(zoom.horizontalPlus());
             press(zoom.verticalPlus());
             press(zoom.resetButton());
         },
         [&] {
             EXPECT_TRUE(waitFor([&] { return state.horizontalZoom() == 1.0 && state.verticalZoom() == 1.0; }));
         }},
        {"pan slider (audio track)",
         [&] {
             before = commits();
             auto* pan = header(vocals)->panSlider();
             // Drags the handle 60 pixels right. Its value in hundredths is the pan, so a value of
             // 45 must be saved as 0.45.
             dragSlider(pan, 60);
             panTo = pan->value();
             ASSERT_GT(panTo, 20) << "the handle moved right";
         },
         [&] {
             EXPECT_EQ(track(vocals).pan, panTo / 100.0);
             EXPECT_EQ(track(keys).pan, 0.0);
             // Keys keeps 0.0, and the drag makes exactly one commit for the whole gesture.
             EXPECT_EQ(commits(), before + 1) << "one commit when the handle is let go";
         }},
        {"pan slider (MIDI track, playing)",
         [&] {
             press<TransportButton>("playButton");
             // Playback alone is not enough. The MIDI engine must also have a node for Keys,
             // because trackNodePan stays empty until then.
             ASSERT_TRUE(waitFor([&] { return song->isPlaying() && engine().trackNodePan(keys); }, 60000))
                 << "the MIDI engine plays the track";
             settle();
             before = commits();
             auto* pan = header(keys)->panSlider();
             // The callback runs while the handle is still down. It settles the screen and then
             // reads the engine's pan and the slider value at that moment.
             dragSlider(pan, -70, [&] {
                 settle();
                 heardWhileHeld = engine().trackNodePan(keys);
                 panTo = pan->value();
             });
             ASSERT_LT(panTo, -20) << "the handle moved left";
         },
         [&] {
             ASSERT_TRUE(heardWhileHeld);
             EXPECT_FLOAT_EQ(*heardWhileHeld, panTo / 100.0f) << "the engine hears the pan while it is dragged";
             EXPECT_EQ(track(keys).pan, panTo / 100.0);
             EXPECT_FLOAT_EQ(engine().trackNodePan(keys).value_or(0), panTo / 100.0f);
             EXPECT_EQ(commits(), before + 1);
             // Stops here so the next row begins with the transport still.
             captureStdout([&] { song->stopPlayback(); });
         }},
        {"Add MIDI Clip at Playhead",
         [&] {
             captureStdout([&] { song->seek(1.5); });
             settle();
             before = song->currentState().midiClips.size();
             // Seconds times tempo over 60 gives beats; for example, at 120 bpm, 1.5 s is beat
             // 3.0. The new clip must start there exactly.
             playheadBeat = song->playbackPosition() * song->tempo() / 60.0;
             ASSERT_GT(playheadBeat, 0.0);
             auto* canvas = shown<TimelineSection>()->canvas();
             // Maps the centre of the Keys header into viewport coordinates, so that the point's y
             // falls on the Keys lane.
             const int laneY = canvas->viewport()->mapFromGlobal(header(keys)->mapToGlobal(header(keys)->rect().center())).y();
             // 30 px from the right edge, past the first clip and short of the late one. The hit
             // test below confirms it is an empty lane spot.
             const QPoint empty(canvas->viewport()->width() - 30, laneY);
             ASSERT_EQ(canvas->hitAt(empty).kind, TimelineCanvas::HitKind::lane) << "an empty spot of the lane";
             chooseFromMenu(canvas->viewport(), "Add MIDI Clip at Playhead", Qt::RightButton, empty);
         },
         [&] {
             ASSERT_EQ(song->currentState().midiClips.size(), before + 1);
             for (const auto& [id, clip] : song->currentState().midiClips)
                 if (id != firstClip && id != lateClip) added = id;
             ASSERT_TRUE(added);
             const auto& clip = song->currentState().midiClips.at(*added);
             EXPECT_EQ(clip.startBeat, playheadBeat) << "at the playhead";
             EXPECT_EQ(clip.durationBeats, 4.0);
             // The new clip opens in the piano roll.
             MIDIEditorView* roll = nullptr;
             EXPECT_TRUE(waitFor([&] {
                 for (auto* w : QApplication::topLevelWidgets())
                     if (auto* e = qobject_cast<MIDIEditorView*>(w); e && e->isVisible()) roll = e;
                 return roll != nullptr;
             }));
             // The piano roll is a separate top-level window. It is closed so it cannot cover the
             // main window in later rows.
             if (roll) roll->close();
         }},
        {"Restore (deleted MIDI clip)",
         [&] {
             ASSERT_TRUE(added);
             // Deleting the added clip makes the Keys header offer it back. The restore button in
             // the popover is named after the clip's uuid.
             captureStdout([&] { song->deleteMIDIClip(*added); });
             settle();
             before = commits();
             QPushButton* restore = header(keys)->restoreButton();
             ASSERT_TRUE(restore->isVisible()) << "the header offers the deleted clip back";
             press(restore);
             settle();
             auto* popover = header(keys)->popover();
             ASSERT_TRUE(popover && popover->isVisible());
             press(popover->findChild<QPushButton*>(QString::fromStdString("restore-" + added->toString())));
         },
         [&] {
             // The clip is soft-deleted and kept in the state, so restoring it clears deletedAt
             // and adds one commit.
             EXPECT_FALSE(song->currentState().midiClips.at(*added).deletedAt) << "the clip is back";
             EXPECT_EQ(commits(), before + 1);
         }},
    };
    // The rows run in order, so the MIDI pan row depends on Keys being present and the restore row
    // depends on `added` being set by the row before it.
    pressEach(rows, [&] { settleRow(); });
}

} // namespace
} // namespace qv::test
