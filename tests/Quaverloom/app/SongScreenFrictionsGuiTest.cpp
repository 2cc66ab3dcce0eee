// What a new user meets on the song screen of the program's own main window, driven through the
// window system: where the piano roll opens, the name fields under Escape and under keys typed right
// after the click, the faders under the arrow keys, the clocks' frame and width, and the folder the
// export's save panel opens in.

#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QMenu>
#include <QMessageBox>
#include <QProcess>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>

#include <cmath>

#include "SongScreenInTheProgram.h"
#include "midi/editor/MIDIEditorView.h"
#include "song/SongScreenRules.h"

namespace qv::test {
namespace {

using SongScreenFrictions = SongScreenInTheProgram;

// The piano roll on screen, if one is open.
MIDIEditorView* openPianoRoll() {
    for (auto* w : QApplication::topLevelWidgets())
        if (auto* editor = qobject_cast<MIDIEditorView*>(w); editor && editor->isVisible()) return editor;
    return nullptr;
}

// The part of the grid the piano roll shows.
QRectF shownGrid(MIDIEditorView& editor) {
    auto* scroll = editor.scrollArea();
    return QRectF(scroll->horizontalScrollBar()->value(), scroll->verticalScrollBar()->value(),
                  scroll->viewport()->width(), scroll->viewport()->height());
}

// Catches: a piano roll that opens on the middle keys (or at beat 0) whatever the clip holds, so
// its notes are all out of view while its header counts them.
TEST_F(SongScreenFrictions, ThePianoRollOpensWhereTheClipsNotesAre) {
    openSongWithTwoTracks();
    const Uuid keys = trackNamed("Keys");
    const auto deleteMIDIClips = [&] {
        std::vector<Uuid> clips;
        for (const auto& [id, clip] : song->currentState().midiClips)
            if (!clip.deletedAt) clips.push_back(id);
        for (const auto& id : clips)
            song->deleteMIDIClip(id);
    };
    const struct Case {
        const char* what;
        double clipBeats;
        std::vector<std::pair<int, double>> notes; // pitch, start beat
    } cases[] = {
        {"five notes from C7 to G7", 8, {{96, 0}, {98, 1}, {100, 2}, {101, 3}, {103, 4}}},
        {"one low note late in a long clip", 64, {{28, 60}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::optional<Uuid> clip;
        captureStdout([&] {
            deleteMIDIClips();
            clip = song->createMIDIClip(keys, 0, c.clipBeats);
            ASSERT_TRUE(clip);
            for (const auto& [pitch, start] : c.notes)
                song->addMIDINote(*clip, static_cast<std::uint8_t>(pitch), 100, start, 1, 0);
        });
        settle();
        // A double click on the clip in the timeline opens it.
        auto* canvas = shown<TimelineSection>()->canvas();
        const QRect onClip = canvas->clipRect(*clip).toRect() & canvas->viewport()->rect();
        ASSERT_FALSE(onClip.isEmpty()) << "the clip is in the timeline's view";
        QTest::mouseDClick(canvas->viewport(), Qt::LeftButton, {},
                           QPoint(onClip.left() + 10, onClip.center().y()));
        ASSERT_TRUE(waitFor([] { return openPianoRoll() != nullptr; }));
        auto& editor = *openPianoRoll();
        settle();
        EXPECT_EQ(editor.findChild<QLabel*>("noteCount")->text(), QString("%1 notes").arg(c.notes.size()));
        const QRectF shown = shownGrid(editor);
        for (const auto& n : song->currentState().notesForClip(*clip)) {
            const auto box = noteBox(n, editor.layout());
            EXPECT_TRUE(shown.contains(QRectF(box.x, box.y, box.width, box.height)))
                << "pitch " << int(n.pitch) << " at beat " << n.startBeat << " is out of view";
        }
        saveCapture(screenCapture(editor), std::string("piano-roll-opened-on-") +
                                               (c.notes.front().first > 60 ? "high" : "low") + "-notes");
        QTest::mouseClick(editor.findChild<QToolButton*>("close"), Qt::LeftButton);
        ASSERT_TRUE(waitFor([] { return openPianoRoll() == nullptr; }));
        settle();
    }
    // A double click on the empty lane makes a clip and opens it on the middle keys, C6 at the top.
    captureStdout(deleteMIDIClips);
    settle();
    auto* lanes = shown<TimelineSection>()->canvas()->viewport();
    std::optional<QPoint> onLane;
    for (auto* h : shown<TimelineSection>()->trackHeaders())
        if (h->trackID() == keys)
            onLane = QPoint(40, lanes->mapFromGlobal(h->mapToGlobal(h->rect().center())).y());
    ASSERT_TRUE(onLane);
    QTest::mouseDClick(lanes, Qt::LeftButton, {}, *onLane);
    ASSERT_TRUE(waitFor([] { return openPianoRoll() != nullptr; }));
    settle();
    EXPECT_EQ(shownGrid(*openPianoRoll()).top(), openPianoRoll()->layout().rowTop(84));
    EXPECT_EQ(shownGrid(*openPianoRoll()).left(), 0);
    openPianoRoll()->close();
    settle();
}

// Catches: a name field that Escape does not close, or closes keeping (or committing) what was
// typed, so reopening it shows the abandoned text.
TEST_F(SongScreenFrictions, EscapeLeavesANameFieldAsItWas) {
    openSongWithTwoTracks();
    const std::string name = song->displayName();
    const auto branches = song->dag().allBranches().size();
    const struct Case {
        const char* opener;
        const char* field;
        QString reopensWith;
    } cases[] = {
        {"renameSongButton", "songNameField", QString::fromStdString(name)},
        {"newBranchButton", "branchNameField", QString()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.field);
        const auto commits = song->dag().commits().size();
        QTest::mouseClick(shown<QAbstractButton>(c.opener), Qt::LeftButton);
        ASSERT_TRUE(waitFor([&] { return QApplication::focusWidget() == shown<QLineEdit>(c.field); }));
        for (const char key : std::string("Night Drive"))
            QTest::keyClick(window->windowHandle(), key);
        ASSERT_EQ(shown<QLineEdit>(c.field)->text().toStdString(), "Night Drive");
        QTest::keyClick(window->windowHandle(), Qt::Key_Escape);
        settle();
        ASSERT_FALSE(shown<QLineEdit>(c.field)) << "Escape closes the field";
        EXPECT_EQ(song->displayName(), name);
        EXPECT_EQ(song->dag().allBranches().size(), branches);
        EXPECT_EQ(song->dag().commits().size(), commits) << "nothing is committed";
        EXPECT_EQ(shown<QLabel>("songTitle")->text(), QString::fromStdString(name));
        QTest::mouseClick(shown<QAbstractButton>(c.opener), Qt::LeftButton);
        ASSERT_TRUE(waitFor([&] { return shown<QLineEdit>(c.field) != nullptr; }));
        EXPECT_EQ(shown<QLineEdit>(c.field)->text(), c.reopensWith)
            << "the abandoned text is gone: " << shown<QLineEdit>(c.field)->text().toStdString();
        QTest::keyClick(window->windowHandle(), Qt::Key_Escape);
        settle();
    }
}

// Clicks the centre of `widget` and types `text` through the X server in one go, as a quick user
// does: the program reads the keys with the click, with no pass of its event loop between them.
void clickAndType(QWidget* widget, const QString& text) {
    const QPoint at = widget->mapToGlobal(widget->rect().center());
    ASSERT_EQ(QProcess::execute(QStringLiteral("xdotool"),
                                {"mousemove", QString::number(at.x()), QString::number(at.y()), "click", "1",
                                 "type", "--delay", "10", text}),
              0);
}

// Catches: a field that a click opens only on a later pass of the event loop (or focuses only
// then), so the keys typed right after the click go to the button and are lost.
TEST_F(SongScreenFrictions, KeysTypedRightAfterTheClickLandInTheField) {
    openSongWithTwoTracks();
    for (const auto& [opener, field, typed] :
         {std::tuple{"newBranchButton", "branchNameField", "verse-idea"},
          std::tuple{"renameSongButton", "songNameField", "Night Drive"}}) {
        SCOPED_TRACE(field);
        window->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(window));
        clickAndType(shown(opener), QString::fromLatin1(typed));
        waitFor([&] { return shown<QLineEdit>(field) && shown<QLineEdit>(field)->text() == typed; });
        ASSERT_TRUE(shown<QLineEdit>(field)) << "the click opened the field";
        EXPECT_EQ(shown<QLineEdit>(field)->text().toStdString(), typed)
            << "every key typed after the click is in the field";
        QTest::keyClick(window->windowHandle(), Qt::Key_Escape);
        settle();
    }
}

// Catches: a focused fader that ignores the arrow keys, or that commits each repeat of a held key
// (or nothing) rather than once when the key is let go, as a drag commits once when it ends.
TEST_F(SongScreenFrictions, ArrowKeysMoveAFocusedFaderAndCommitOncePerPress) {
    openSongWithTwoTracks();
    QTest::mouseClick(shown<BottomToolbar>()->mixerButton(), Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return shown("mixerPane") != nullptr; }));
    settle();
    const Uuid vocals = trackNamed("Vocals");
    const auto fader = [&](const Uuid& track) -> VolumeFader* {
        for (auto* f : window->findChildren<VolumeFader*>("trackFader"))
            if (f->isVisible() &&
                f->parentWidget()->property("trackID").toString().toStdString() == track.toString())
                return f;
        return nullptr;
    };
    const auto volumeDB = [&] { return gainToDB(song->currentState().tracks.at(vocals).volume); };
    const auto key = [&](Qt::Key k, bool press, bool repeat = false) {
        QTest::simulateEvent(window->windowHandle(), press, k, Qt::NoModifier, QString(), repeat);
        settle();
    };
    // A click gives the fader the keyboard (and sets it where it was clicked).
    QTest::mouseClick(fader(vocals), Qt::LeftButton, {}, QPoint(15, 40));
    settle();
    ASSERT_EQ(QApplication::focusWidget(), fader(vocals));

    const struct Step {
        const char* what;
        std::vector<std::pair<Qt::Key, bool>> presses; // key, repeated
        double moves;                                  // decibels, after rounding to whole ones
    } steps[] = {
        {"Up", {{Qt::Key_Up, false}}, +1},
        {"Down held for four presses",
         {{Qt::Key_Down, false}, {Qt::Key_Down, true}, {Qt::Key_Down, true}, {Qt::Key_Down, true}},
         -4},
        {"Page Down", {{Qt::Key_PageDown, false}}, -6},
        {"Right", {{Qt::Key_Right, false}}, +1},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        const double before = volumeDB();
        const double expected = s.moves > 0 ? std::floor(before) + s.moves : std::ceil(before) + s.moves;
        const auto commits = song->dag().commits().size();
        for (const auto& [k, repeated] : s.presses)
            key(k, true, repeated);
        EXPECT_EQ(song->dag().commits().size(), commits) << "nothing is committed while the key is down";
        EXPECT_EQ(fader(vocals)->readout().toStdString(), faderReadout(expected)) << "the fader follows";
        key(s.presses.front().first, false);
        EXPECT_EQ(song->dag().commits().size(), commits + 1) << "one commit when the key is let go";
        EXPECT_NEAR(volumeDB(), expected, 1e-9);
        EXPECT_EQ(QApplication::focusWidget(), fader(vocals)) << "the rebuilt fader keeps the keyboard";
    }

    // The master fader moves the same way, and commits nothing to the song's history.
    QTest::mouseClick(shown<VolumeFader>("masterFader"), Qt::LeftButton, {}, QPoint(15, 60));
    settle();
    const double master = gainToDB(song->masterVolume());
    const auto commits = song->dag().commits().size();
    key(Qt::Key_Up, true);
    key(Qt::Key_Up, false);
    EXPECT_NEAR(gainToDB(song->masterVolume()), std::floor(master) + 1, 1e-9);
    EXPECT_EQ(song->dag().commits().size(), commits);
}

// Catches: a clock whose frame is keyed to one object name (the compact clock of the mixer layout
// then has none), or whose width follows its texts, so the MIDI Input button beside it jumps.
TEST_F(SongScreenFrictions, BothClocksHaveTheFrameAndKeepTheirWidth) {
    openSongWithTwoTracks();
    const Uuid keys = trackNamed("Keys");
    captureStdout([&] {
        // Something to play for long enough to seek far.
        const auto clip = song->createMIDIClip(keys, 0, 8000);
        ASSERT_TRUE(clip);
        song->addMIDINote(*clip, 60, 100, 7990, 4, 0);
    });
    settle();
    // Where the MIDI Input button stands, and the clock's width.
    const auto place = [&] {
        settle();
        return std::pair{shown("midiSourcePicker")->mapTo(window, QPoint(0, 0)).x(),
                         shown<ClockView>("clock")->width()};
    };
    const auto start = place();
    const auto timeShown = [&] { return shown<ClockView>("clock")->timeLabel()->text(); };

    // Counting in, slowly enough to be looked at: the clock shows the beats left.
    captureStdout([&] { song->setTempo(20); });
    midi->selectSource(midi->availableSources().front());
    arm(keys);
    QTest::mouseClick(shown<TransportButton>("recordButton"), Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return song->isCountingIn() && timeShown().startsWith('-'); }, 8000));
    EXPECT_EQ(place(), start) << "counting in, " << timeShown().toStdString();
    ASSERT_TRUE(song->isCountingIn());
    QTest::mouseClick(shown<TransportButton>("recordButton"), Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return !song->isCountingIn() && !song->isRecording(); }));

    const struct State {
        const char* what;
        std::function<void()> make;
        const char* time; // the time shown, so the state is known to be on screen
    } states[] = {
        {"a minute in", [&] { song->seek(65.43); }, "01:05.43"},
        {"ten minutes in at 300 BPM",
         [&] {
             song->setTempo(300);
             song->seek(599.99);
         },
         "09:59.99"},
        {"at 20 BPM", [&] { song->setTempo(20); }, "09:59.99"},
        {"editing the tempo",
         [&] { QTest::mouseClick(shown<ClockView>("clock")->tempoLabel(), Qt::LeftButton); }, "09:59.99"},
        {"back at the start",
         [&] {
             QTest::keyClick(window->windowHandle(), Qt::Key_Escape);
             song->seek(0);
         },
         "00:00.00"},
    };
    for (const State& s : states) {
        captureStdout(s.make);
        EXPECT_EQ(place(), start) << s.what;
        EXPECT_EQ(timeShown(), s.time) << s.what;
    }
    const QImage standard = screenCapture(*window);
    saveCapture(screenCapture(*shown<ClockView>("clock")), "clock-standard-layout");

    // The compact clock of the mixer layout has the same frame: its outline on the top edge and
    // the field inside it.
    const auto topEdge = [&](const QImage& shot, QWidget* clock) {
        const QPoint middle = clock->mapTo(window, QPoint(clock->width() / 2, 0));
        return std::pair{shot.pixelColor(middle).name().toStdString(),
                         shot.pixelColor(middle + QPoint(0, 3)).name().toStdString()};
    };
    const auto framed = topEdge(standard, shown<ClockView>("clock"));
    ASSERT_NE(framed.first, framed.second) << "the song column's clock has an outline";
    QTest::mouseClick(shown<BottomToolbar>()->mixerButton(), Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return shown<ClockView>("compactClock") != nullptr; }));
    settle();
    auto* compact = shown<ClockView>("compactClock");
    EXPECT_EQ(topEdge(screenCapture(*window), compact), framed);
    saveCapture(screenCapture(*compact), "clock-mixer-layout");
    saveCapture(screenCapture(*shown("compactTransport")), "compact-transport-mixer-layout");
}

// Catches: the export's save panel opening in the program's working directory, or not remembering
// the folder the last export went to.
TEST_F(SongScreenFrictions, TheExportPanelOpensInTheFolderLastUsed) {
    const fs::path user = home / "user";
    fs::create_directories(user / "Music");
    fs::create_directories(user / "exports");
    struct Home {
        std::string was = std::getenv("HOME") ? std::getenv("HOME") : "";
        ~Home() { setenv("HOME", was.c_str(), 1); }
    } restore;
    setenv("HOME", user.c_str(), 1);
    openSongWithTwoTracks();
    captureStdout([&] {
        const auto clip = song->createMIDIClip(trackNamed("Keys"), 0, 4);
        ASSERT_TRUE(clip);
        song->addMIDINote(*clip, 60, 100, 0, 1, 0);
    });
    settle();

    // "Export Mix" from the toolbar's menu; the panel it opens.
    const auto exportMix = [&]() -> QFileDialog* {
        QTimer::singleShot(0, [] {
            auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
            if (!menu) return;
            for (auto* action : menu->actions())
                if (action->text() == "Export Mix")
                    QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(action).center());
        });
        QTest::mouseClick(shown<QToolButton>("exportButton"), Qt::LeftButton);
        QFileDialog* panel = nullptr;
        waitFor([&] { return (panel = shown<QFileDialog>("exportSavePanel")) != nullptr; });
        return panel;
    };
    const auto folderOf = [](QFileDialog* panel) {
        return QFileInfo(panel->directory().absolutePath()).canonicalFilePath().toStdString();
    };
    const auto path = [](const fs::path& p) { return fs::canonical(p).string(); };

    auto* panel = exportMix();
    ASSERT_TRUE(panel);
    EXPECT_EQ(folderOf(panel), path(user / "Music")) << "the first export opens in the music folder";
    // The user picks another folder and saves there (typed, a path opens the panel's completion
    // list, which takes the clicks while it shows).
    panel->selectFile(QString::fromStdString((user / "exports" / "take.wav").string()));
    auto* buttons = panel->findChild<QDialogButtonBox*>("buttonBox");
    ASSERT_TRUE(buttons && buttons->button(QDialogButtonBox::Save));
    QTest::mouseClick(buttons->button(QDialogButtonBox::Save), Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return !shown<QFileDialog>("exportSavePanel"); }));
    ASSERT_TRUE(waitFor([&] { return !detail->viewModel().isExporting(); }, 20000));
    settle();
    if (auto* alert = shown<QMessageBox>("exportErrorAlert")) alert->accept();
    settle();

    panel = exportMix();
    ASSERT_TRUE(panel);
    EXPECT_EQ(folderOf(panel), path(user / "exports")) << "the next one opens where the last went";
    QTest::keyClick(panel, Qt::Key_Escape);
    ASSERT_TRUE(waitFor([&] { return !shown<QFileDialog>("exportSavePanel"); }));

    // A folder that is gone, then no music folder either.
    fs::remove_all(user / "exports");
    panel = exportMix();
    ASSERT_TRUE(panel);
    EXPECT_EQ(folderOf(panel), path(user / "Music"));
    QTest::keyClick(panel, Qt::Key_Escape);
    ASSERT_TRUE(waitFor([&] { return !shown<QFileDialog>("exportSavePanel"); }));
    fs::remove_all(user / "Music");
    panel = exportMix();
    ASSERT_TRUE(panel);
    EXPECT_EQ(folderOf(panel), path(user));
    QTest::keyClick(panel, Qt::Key_Escape);
    ASSERT_TRUE(waitFor([&] { return !shown<QFileDialog>("exportSavePanel"); }));
}

} // namespace
} // namespace qv::test
