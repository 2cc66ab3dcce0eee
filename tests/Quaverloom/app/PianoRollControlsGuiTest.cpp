// The piano roll as the program opens it over its main window (a double click on a MIDI clip), control
// by control: each is pressed as a user presses it, and the clip's notes or the sheet must have
// changed as the control says.

#include <QLineEdit>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QSlider>
#include <QSpinBox>

#include "ControlRows.h"
#include "SongScreenInTheProgram.h"
#include "midi/editor/MIDIEditorView.h"
#include "midi/editor/NoteEditPopover.h"

namespace qv::test {
namespace {

// Drives the piano roll only through mouse and key events on the program's windows. The rows of
// the test share `clip` and `editor` with these helpers. `editor` must be set by openClip before
// cell, clickGrid, dragGrid or pressButton run, since each of them reads through it.
class PianoRollControls : public SongScreenInTheProgram {
protected:
    // Opens the clip with a double click on it in the timeline, as a user opens it.
    MIDIEditorView* openClip(const Uuid& clip) {
        auto* canvas = shown<TimelineSection>()->canvas();
        // Only the part of the clip that the timeline shows can be clicked. When the clip is
        // scrolled out of view, nothing is clicked and null comes back.
        const QRect on = canvas->clipRect(clip).toRect() & canvas->viewport()->rect();
        if (on.isEmpty()) return nullptr;
        // The double click lands 10 px right of the visible left edge, at its vertical middle.
        QTest::mouseDClick(canvas->viewport(), Qt::LeftButton, {}, QPoint(on.left() + 10, on.center().y()));
        MIDIEditorView* editor = nullptr;
        // The result of waitFor is not checked here: if no editor shows, this returns null and the
        // caller's assertion reports it. The last visible editor found is the one kept.
        waitFor([&] {
            for (auto* w : QApplication::topLevelWidgets())
                if (auto* e = qobject_cast<MIDIEditorView*>(w); e && e->isVisible()) editor = e;
            return editor != nullptr;
        });
        settle();
        return editor;
    }
    // The note form open now, if any.
    static NoteEditPopover* noteForm() {
        for (auto* w : QApplication::topLevelWidgets())
            if (auto* f = qobject_cast<NoteEditPopover*>(w); f && f->isVisible()) return f;
        return nullptr;
    }
    std::vector<MIDINote> notes() const {
        auto n = song->currentState().notesForClip(clip);
        // Sorting by start beat fixes the indexes the rows use. The note at beat 1 is [0] and the
        // one at beat 3 is [1], and notes drawn later at beats 5.1, 6.1 and 7.1 take the following
        // places.
        std::sort(n.begin(), n.end(), [](const MIDINote& a, const MIDINote& b) { return a.startBeat < b.startBeat; });
        return n;
    }
    // Each edit is checked as exactly one more commit, and each non-edit as none.
    std::size_t commits() const { return song->dag().commits().size(); }

    // The centre of a cell of the grid (a beat and a pitch), in the canvas.
    QPoint cell(double beat, int pitch) const {
        const auto& l = editor->layout();
        // x is beat times the beat width, and y is the middle of the pitch's row. For example, at
        // 40 px per beat, beat 1.5 gives x = 60.
        return QPointF(beat * l.pixelsPerBeat(), l.rowTop(pitch) + l.rowHeight() / 2).toPoint();
    }
    // Whether the sheet shows that point of the canvas.
    bool shownOnSheet(QPoint at) const {
        auto* scroll = editor->scrollArea();
        // The visible part of the canvas, in canvas coordinates: its origin is the two scroll bar
        // values and its size is the viewport's size.
        return QRect(scroll->horizontalScrollBar()->value(), scroll->verticalScrollBar()->value(),
                     scroll->viewport()->width(), scroll->viewport()->height())
            .contains(at);
    }
    // A click on the grid, through the window: only a spot the sheet shows can be clicked.
    void clickGrid(double beat, int pitch, Qt::MouseButton button = Qt::LeftButton) {
        const QPoint at = cell(beat, pitch);
        // A failed ASSERT here only leaves this helper. The row that called it goes on, and its
        // own checks then fail.
        ASSERT_TRUE(shownOnSheet(at)) << "beat " << beat << ", pitch " << pitch << " is out of view";
        captureStdout([&] { clickThroughWindow(editor->canvas(), at, button); });
        settle();
    }
    // A drag along the grid from one cell to another, as a hand drags.
    void dragGrid(double fromBeat, double toBeat, int pitch) {
        const QPoint from = cell(fromBeat, pitch), to = cell(toBeat, pitch);
        ASSERT_TRUE(shownOnSheet(from) && shownOnSheet(to)) << "the drag is out of view";
        auto* canvas = editor->canvas();
        captureStdout([&] {
            QTest::mousePress(canvas, Qt::LeftButton, {}, from);
            // Eight moves at even steps. For example, i = 4 puts the pointer halfway, so the
            // editor sees a path and not a jump.
            for (int i = 1; i <= 8; ++i)
                QTest::mouseMove(canvas, from + (to - from) * i / 8);
            QTest::mouseRelease(canvas, Qt::LeftButton, {}, to);
        });
        settle();
    }
    void pressButton(const char* name) {
        auto* b = editor->findChild<QToolButton*>(name);
        ASSERT_TRUE(b && b->isVisible()) << name;
        captureStdout([&] { clickThroughWindow(b, b->rect().center()); });
        settle();
    }

    Uuid clip;
    // QPointer turns null once the editor is deleted, so the close row can test `!editor` without
    // touching freed memory.
    QPointer<MIDIEditorView> editor; // it deletes itself once closed
};

// Catches: a double click on a note, or the note's right-click "Edit Note" / "Delete Note", that opens
// no form (or another note's) or deletes nothing; the form's Apply and Cancel swapped or dead; tool
// buttons that choose another tool or none; velocity controls that the next drawn note does not
// take; zoom and snap buttons wired the other way.
TEST_F(PianoRollControls, EachControlOfThePianoRollDoesWhatItSays) {
    openSongWithTwoTracks();
    const Uuid keys = trackNamed("Keys");
    // The rows below expect the first note at pitch 60 with velocity 100 under beat 1.5, and the
    // second at pitch 64 with velocity 90 under beat 3.5.
    captureStdout([&] {
        clip = *song->createMIDIClip(keys, 0, 8);
        song->addMIDINote(clip, 60, 100, 1, 1, 0);
        song->addMIDINote(clip, 64, 90, 3, 1, 0);
    });
    settle();
    editor = openClip(clip);
    ASSERT_TRUE(editor) << "a double click on the clip opens the piano roll";
    std::size_t before = 0;
    Uuid first, second;
    // The ids are taken once, before any row runs, so `second` still names the later note after
    // the first one is deleted.
    const auto ids = [&] {
        first = notes().at(0).id;
        second = notes().at(1).id;
    };
    ids();
    QString zoomText;
    double beatWidth = 0;

    // The rows run in order and each one starts from what the last left. For example, Apply raises
    // the second note to 66, and the select tool row then clicks at pitch 66.
    const std::vector<ControlRow> rows = {
        {"double click on a note",
         [&] {
             before = commits();
             const QPoint at = cell(1.5, 60);
             ASSERT_TRUE(shownOnSheet(at));
             // A double click opens the form on the note under the pointer without changing the
             // song.
             captureStdout([&] { QTest::mouseDClick(editor->canvas(), Qt::LeftButton, {}, at); });
         },
         [&] {
             auto* form = noteForm();
             ASSERT_TRUE(form) << "the note form opens";
             EXPECT_EQ(form->pitchLabel()->text(), "60 (C4)") << "on the note clicked";
             EXPECT_EQ(form->velocitySlider()->value(), 100);
             EXPECT_EQ(commits(), before) << "opening edits nothing";
         }},
        {"Cancel (note form)",
         [&] {
             auto* form = noteForm();
             ASSERT_TRUE(form);
             // The pitch is changed in the form and then cancelled, so the note must stay at 60
             // with no commit.
             QTest::keyClick(form->pitchStepper(), Qt::Key_Up);
             captureStdout([&] { QTest::mouseClick(form->findChild<QPushButton*>("cancel"), Qt::LeftButton); });
         },
         [&] {
             EXPECT_TRUE(waitFor([&] { return !noteForm(); })) << "the form closes";
             EXPECT_EQ(commits(), before) << "nothing is applied";
             EXPECT_EQ(notes().at(0).pitch, 60);
         }},
        {"right click \u25B8 Edit Note",
         [&] {
             NextMenu menu("Edit Note");
             clickGrid(3.5, 64, Qt::RightButton);
             ASSERT_TRUE(menu.chosen()) << menu.entries().join(", ").toStdString();
         },
         [&] {
             auto* form = noteForm();
             ASSERT_TRUE(form) << "the note form opens";
             EXPECT_EQ(form->pitchLabel()->text(), "64 (E4)") << "on the note clicked";
             EXPECT_EQ(form->velocitySlider()->value(), 90);
         }},
        {"Apply (note form)",
         [&] {
             auto* form = noteForm();
             ASSERT_TRUE(form);
             // Two steps up move the note from 64 to 66, which the next check expects.
             QTest::keyClick(form->pitchStepper(), Qt::Key_Up);
             QTest::keyClick(form->pitchStepper(), Qt::Key_Up);
             before = commits();
             captureStdout([&] { QTest::mouseClick(form->findChild<QPushButton*>("apply"), Qt::LeftButton); });
         },
         [&] {
             EXPECT_EQ(commits(), before + 1);
             EXPECT_EQ(notes().at(1).pitch, 66) << "the form's values reach the song";
             EXPECT_EQ(notes().at(0).pitch, 60);
             EXPECT_FALSE(noteForm());
         }},
        {"right click \u25B8 Delete Note",
         [&] {
             before = commits();
             NextMenu menu("Delete Note");
             // This removes the note under beat 1.5, which leaves only `second`.
             clickGrid(1.5, 60, Qt::RightButton);
             ASSERT_TRUE(menu.chosen()) << menu.entries().join(", ").toStdString();
         },
         [&] {
             EXPECT_EQ(commits(), before + 1);
             ASSERT_EQ(notes().size(), 1u);
             EXPECT_EQ(notes()[0].id, second) << "the note clicked is the one gone";
             EXPECT_FALSE(noteForm());
         }},
        {"select tool", [&] { pressButton("select"); },
         [&] {
             EXPECT_EQ(editor->selectedTool(), MIDIEditorTool::select);
             before = commits();
             // This spot is the note that Apply moved to pitch 66.
             clickGrid(3.5, 66);
             EXPECT_EQ(editor->selectedNotes(), std::unordered_set<Uuid>{second}) << "a click selects";
             // Beat 6.5 at pitch 70 is empty grid, so with the select tool it must draw nothing.
             clickGrid(6.5, 70);
             EXPECT_EQ(commits(), before) << "a click on the grid draws nothing";
         }},
        {"draw tool", [&] { pressButton("draw"); },
         [&] {
             EXPECT_EQ(editor->selectedTool(), MIDIEditorTool::draw);
             before = commits();
             // The new note starts after beat 3, so after sorting it is index 1.
             clickGrid(5.1, 62);
             EXPECT_EQ(commits(), before + 1);
             ASSERT_EQ(notes().size(), 2u) << "a click draws a note";
             EXPECT_EQ(notes()[1].pitch, 62);
         }},
        {"erase tool", [&] { pressButton("erase"); },
         [&] {
             EXPECT_EQ(editor->selectedTool(), MIDIEditorTool::erase);
             // The drag from 4.6 to 5.6 crosses the note drawn at 5.1.
             dragGrid(4.6, 5.6, 62);
             ASSERT_EQ(notes().size(), 1u) << "a drag over the note erases it";
             EXPECT_EQ(notes()[0].id, second);
         }},
        {"velocity slider",
         [&] {
             pressButton("draw");
             auto* slider = editor->findChild<QSlider*>("velocitySlider");
             ASSERT_TRUE(slider);
             // Clicking the handle gives the slider focus, so End then moves it to its maximum,
             // 127.
             captureStdout([&] { clickThroughWindow(slider, sliderHandleAt(slider, slider->value())); });
             QTest::keyClick(slider, Qt::Key_End);
         },
         [&] {
             EXPECT_EQ(editor->defaultVelocity(), 127);
             EXPECT_EQ(editor->findChild<QLineEdit*>("velocityField")->text(), "127");
             // A note at 6.1 sorts after the one at beat 3 and so is index 1.
             clickGrid(6.1, 60);
             ASSERT_EQ(notes().size(), 2u);
             EXPECT_EQ(notes()[1].velocity, 127) << "the next note drawn takes it";
         }},
        {"velocity field",
         [&] {
             auto* field = editor->findChild<QLineEdit*>("velocityField");
             ASSERT_TRUE(field);
             captureStdout([&] { clickThroughWindow(field, field->rect().center()); });
             // Ctrl+A selects the old text, so the typed 42 replaces it instead of being added to
             // it.
             QTest::keyClick(field, Qt::Key_A, Qt::ControlModifier);
             QTest::keyClicks(field, "42");
             QTest::keyClick(field, Qt::Key_Return);
         },
         [&] {
             EXPECT_EQ(editor->defaultVelocity(), 42);
             EXPECT_EQ(editor->findChild<QSlider*>("velocitySlider")->value(), 42);
             // The note at 7.1 is third in sorted order, still inside the 8-beat clip.
             clickGrid(7.1, 60);
             ASSERT_EQ(notes().size(), 3u);
             EXPECT_EQ(notes()[2].velocity, 42);
         }},
        {"zoom in",
         [&] {
             zoomText = editor->findChild<QLabel*>("zoom")->text();
             beatWidth = editor->layout().pixelsPerBeat();
             pressButton("zoomIn");
         },
         [&] {
             EXPECT_GT(editor->layout().pixelsPerBeat(), beatWidth);
             EXPECT_NE(editor->findChild<QLabel*>("zoom")->text(), zoomText);
         }},
        {"zoom out",
         [&] {
             beatWidth = editor->layout().pixelsPerBeat();
             pressButton("zoomOut");
         },
         [&] {
             EXPECT_LT(editor->layout().pixelsPerBeat(), beatWidth);
             // Zooming out right after zooming in must bring back the label read before zooming
             // in.
             EXPECT_EQ(editor->findChild<QLabel*>("zoom")->text(), zoomText);
         }},
        {"snap", [&] { pressButton("snap"); },
         [&] {
             // One press of the button must leave snap off, and its tooltip must say so.
             EXPECT_FALSE(editor->layout().snapEnabled);
             EXPECT_EQ(editor->findChild<QToolButton*>("snap")->toolTip(), "Snap to grid (off)");
         }},
        {"close", [&] { pressButton("close"); },
         [&] { EXPECT_TRUE(waitFor([&] { return !editor || !editor->isVisible(); })) << "the sheet closes"; }},
    };
    // The program settles between rows, so each row's checks see the effects of its own press.
    pressEach(rows, [&] { settle(); });
}

} // namespace
} // namespace qv::test
