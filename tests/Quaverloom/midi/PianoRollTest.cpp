// The piano roll: its rules as tables, then the real sheet on a song with one clip, driven by the
// pointer, checked against the song's history.

#include "midi/editor/MIDIEditorView.h"
#include "midi/editor/NoteEditPopover.h"
#include "project/SongProject.h"

#include "Screenshot.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QSlider>
#include <QSpinBox>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

namespace qv {
namespace {

MIDINote note(int pitch, double start, double duration, int velocity = 100) {
    MIDINote n;
    n.id = Uuid::random();
    n.pitch = static_cast<std::uint8_t>(pitch);
    n.velocity = static_cast<std::uint8_t>(velocity);
    n.startBeat = start;
    n.durationBeats = duration;
    return n;
}

// Faults caught: rows counted from the wrong end or unclamped, snapping that rounds halves down or
// snaps when off, a drawn note of zero length or before beat 0.
TEST(PianoRollRules, PointerPositionsToPitchesBeatsAndDrawnNotes) {
    PianoRollLayout l; // 50 points per beat, rows 24 high
    EXPECT_EQ(l.pitchForY(0), 127);
    EXPECT_EQ(l.pitchForY(l.gridHeight() - 1), 0);
    EXPECT_EQ(l.pitchForY(l.gridHeight() + 500), 0);
    EXPECT_EQ(l.pitchForY(-30), 127);
    EXPECT_EQ(l.pitchForY(l.rowTop(60) + 1), 60);

    const double y60 = l.rowTop(60) + 5;
    const struct {
        bool snap;
        double fromBeat, toBeat;
        DrawnNote want;
    } draws[] = {
        {true, 1.1, 1.1, {60, 1.0, 1.25}},     // a click, snapped
        {true, 1.125, 1.125, {60, 1.25, 1.5}}, // midway between 1.0 and 1.25 goes up
        {false, 1.1, 1.1, {60, 1.1, 1.35}},
        {true, 3.0, 1.0, {60, 1.0, 3.0}},      // dragged leftwards
        {true, 2.0, -1.0, {60, 0.0, 2.0}},     // left the grid on the left
    };
    for (const auto& d : draws) {
        l.snapEnabled = d.snap;
        const auto got = drawnNote(l, d.fromBeat * 50, y60, d.toBeat * 50);
        EXPECT_EQ(got.pitch, d.want.pitch);
        EXPECT_NEAR(got.startBeat, d.want.startBeat, 1e-9) << d.fromBeat;
        EXPECT_NEAR(got.endBeat, d.want.endBeat, 1e-9) << d.fromBeat;
    }
}

// Faults caught: partial rows changing the pitch, pitches past 127, starts before 0, snapping of
// moves, resizes below a quarter beat, notes drawn too thin to grab.
TEST(PianoRollRules, MovesResizesAndNoteBoxes) {
    PianoRollLayout l;
    const double row = l.rowHeight();
    const struct {
        int pitch;
        double start, dx, dy;
        MovedNote want;
    } moves[] = {
        {60, 1.0, 0, -2.9 * row, {1.0, 62}},
        {60, 1.0, 0, 0.9 * row, {1.0, 60}},
        {126, 1.0, 0, -5 * row, {1.0, 127}},
        {60, 0.5, -100, 0, {0.0, 60}},
        {60, 1.0, 30, 0, {1.6, 60}},
    };
    for (const auto& m : moves) {
        const auto got = movedNote(note(m.pitch, m.start, 1), l, m.dx, m.dy);
        EXPECT_EQ(got.pitch, m.want.pitch) << m.dy;
        EXPECT_NEAR(got.startBeat, m.want.startBeat, 1e-9) << m.dx;
    }
    EXPECT_DOUBLE_EQ(resizedDuration(note(60, 0, 1), l, -100), -1.0);
    EXPECT_DOUBLE_EQ(atLeastQuarterBeat(-1.0), 0.25);
    EXPECT_DOUBLE_EQ(noteBox(note(60, 0, 0.1), l).width, 10.0);
    EXPECT_DOUBLE_EQ(noteBox(note(60, 0, 2), l).width, 100.0);

    // Hit test: both ends of a span included, the first note in list order wins.
    const std::vector<MIDINote> notes{note(60, 1, 1), note(60, 1.5, 1), note(61, 0, 4)};
    EXPECT_EQ(hitNote(notes, l, 100, l.rowTop(60) + 2), 0u);
    EXPECT_EQ(hitNote(notes, l, 125, l.rowTop(60) + 2), 1u);
    EXPECT_EQ(hitNote(notes, l, 49, l.rowTop(60) + 2), std::nullopt);

    EXPECT_TRUE(selectDragIsClick(-100, 0));
    EXPECT_FALSE(selectDragIsClick(100, 0));
}

// Faults caught: zoom past its limits, a grid narrower than 800 points, beat lines stopping at the
// grid's edge instead of a beat past the clip, bar.beat counted from 0.
TEST(PianoRollRules, ZoomGridSizeAndToolbarTexts) {
    PianoRollLayout l;
    EXPECT_DOUBLE_EQ(l.gridWidth(), 900.0);
    EXPECT_DOUBLE_EQ(l.lastBeatLine() * l.pixelsPerBeat(), 850.0);
    l.horizontalZoom = 0.25;
    EXPECT_DOUBLE_EQ(l.gridWidth(), 800.0);
    EXPECT_DOUBLE_EQ(l.lastBeatLine() * l.pixelsPerBeat(), 212.5);
    EXPECT_DOUBLE_EQ(zoomedOut(0.25), 0.25);
    EXPECT_DOUBLE_EQ(zoomedIn(4.0), 4.0);
    EXPECT_EQ(zoomText(0.25), "25%");
    EXPECT_EQ(zoomText(4.0), "400%");
    EXPECT_EQ(clipLengthText(16), "5.1");
    EXPECT_EQ(clipLengthText(6.5), "2.3");
    EXPECT_EQ(noteColor(0), QColor::fromRgbF(0.2f, 0.5f, 0.9f));
}

// Faults caught: a sheet that opens on the middle keys (or at beat 0) whatever the clip holds, a
// span of notes cut at its top, or a scroll position past the grid's ends.
TEST(PianoRollRules, TheSheetOpensOnTheClipsNotes) {
    PianoRollLayout l; // rows 24 high, 50 points a beat, a 16-beat clip: a grid 900 wide
    const double row = l.rowHeight(), view = 480; // 20 rows
    const struct {
        const char* what;
        std::vector<MIDINote> notes;
        GridScroll want;
    } cases[] = {
        {"no notes: C6 at the top", {}, {0, l.rowTop(84)}},
        {"C7 to G7: their rows centred", {note(96, 0, 1), note(103, 4, 1)}, {0, (l.rowTop(103) + l.rowTop(96) + row - view) / 2}},
        {"one note: its row centred", {note(60, 2, 1)}, {0, l.rowTop(60) + row / 2 - view / 2}},
        {"taller than the view: the highest at the top", {note(100, 0, 1), note(30, 1, 1)}, {0, l.rowTop(100) - row}},
        {"G9 stays within the grid", {note(127, 0, 1)}, {0, 0}},
        {"C-1 stays within the grid", {note(0, 0, 1)}, {0, l.gridHeight() - view}},
        {"starting out of view: as far as the grid goes", {note(60, 14, 1)}, {900 - 600, l.rowTop(60) + row / 2 - view / 2}},
    };
    for (const auto& c : cases) {
        const auto got = openingScroll(l, c.notes, 600, view);
        EXPECT_DOUBLE_EQ(got.left, c.want.left) << c.what;
        EXPECT_DOUBLE_EQ(got.top, c.want.top) << c.what;
    }
    // The grid narrower than the view never scrolls sideways; a long clip opens a beat before its
    // first note.
    EXPECT_EQ(openingScroll(l, {note(60, 14, 1)}, 1000, view).left, 0.0);
    l.clipDurationBeats = 64;
    EXPECT_EQ(openingScroll(l, {note(60, 41, 1), note(62, 40, 1)}, 600, view).left, 39 * 50.0);
}

// Faults caught: the form storing notes that are not valid MIDI (a velocity of 0 or above 127, a
// start before the clip) or a duration under a quarter beat.
TEST(PianoRollRules, AppliedNoteValuesAreValidMIDI) {
    const struct {
        NoteEdit form, want;
    } cases[] = {
        {{60, 100, 4, 0}, {60, 100, 4, 0.25}},
        {{60, 100, -1, 1}, {60, 100, 0, 1}},
        {{60, 0, 1, 1}, {60, 1, 1, 1}},
        {{60, 200, 1, 1}, {60, 127, 1, 1}},
        {{130, 64, 2.5, 3}, {127, 64, 2.5, 3}},
    };
    for (const auto& c : cases) EXPECT_EQ(appliedNoteEdit(c.form), c.want);
}

// A song with one MIDI track and a 16-beat clip, its edits counted.
struct ClipSong {
    std::unique_ptr<SongProject> project;
    Uuid clip;
    int saves = 0;
    ClipSong() {
        SongProjectServices services;
        services.midiPlayback = &noMIDIPlayback();
        project = SongProject::initNewSong("Roll", UserProfile{"user-1", std::nullopt, std::nullopt, std::nullopt}, 120.0,
                                           services);
        project->addMIDITrack("Keys", 0, 0, 1.0);
        Uuid track;
        for (const auto& [id, t] : project->currentState().tracks)
            if (t.isMIDI()) track = id;
        clip = *project->createMIDIClip(track, 0, 16);
    }
    std::size_t commits() const { return project->dag().commits().size(); }
    std::vector<MIDINote> notes() const {
        auto n = project->currentState().notesForClip(clip);
        std::sort(n.begin(), n.end(), [](auto& a, auto& b) { return a.startBeat < b.startBeat; });
        return n;
    }
};

void send(QWidget* w, QEvent::Type type, QPointF p, Qt::MouseButtons buttons, Qt::KeyboardModifiers mods = {}) {
    QMouseEvent e(type, p, w->mapToGlobal(p), type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton, buttons, mods);
    QApplication::sendEvent(w, &e);
}
void drag(QWidget* w, QPointF from, QPointF to, Qt::KeyboardModifiers mods = {}) {
    send(w, QEvent::MouseButtonPress, from, Qt::LeftButton, mods);
    for (int i = 1; i <= 20; ++i) send(w, QEvent::MouseMove, from + (to - from) * (i / 20.0), Qt::LeftButton, mods);
    send(w, QEvent::MouseButtonRelease, to, Qt::NoButton, mods);
}
void click(QWidget* w, QPointF at, Qt::KeyboardModifiers mods = {}) { drag(w, at, at, mods); }

struct Sheet {
    ClipSong song;
    MIDIEditorView view{song.clip, *song.project, [this](SongProject&) { ++song.saves; }};
    PianoRollCanvas* canvas() { return view.canvas(); }
    QPointF at(double beat, int pitch) const {
        return {beat * view.layout().pixelsPerBeat(), view.layout().rowTop(pitch) + view.layout().rowHeight() / 2};
    }
    QString text(const char* name) { return view.findChild<QLabel*>(name)->text(); }
};

// Faults caught: an edit that commits twice or not at all, or skips the save; a draw in the wrong
// row or unsnapped; an erase drag that stops after the first note.
TEST(PianoRollSheet, EveryPointerEditIsOneCommitAndOneSave) {
    Sheet s;
    s.view.show();
    EXPECT_EQ(s.view.selectedTool(), MIDIEditorTool::draw);
    EXPECT_TRUE(s.view.layout().snapEnabled);
    EXPECT_EQ(s.view.defaultVelocity(), 100);
    EXPECT_EQ(s.text("zoom"), "100%");
    EXPECT_EQ(s.text("noteCount"), "0 notes");
    EXPECT_EQ(s.text("clipLength"), "5.1");

    auto step = [&](const char* what, auto&& action) {
        const auto commits = s.song.commits();
        const int saves = s.song.saves;
        action();
        EXPECT_EQ(s.song.commits(), commits + 1) << what;
        EXPECT_EQ(s.song.saves, saves + 1) << what;
    };
    step("draw", [&] { click(s.canvas(), s.at(1.1, 60)); });
    ASSERT_EQ(s.song.notes().size(), 1u);
    EXPECT_EQ(s.song.notes()[0].pitch, 60);
    EXPECT_DOUBLE_EQ(s.song.notes()[0].startBeat, 1.0);
    EXPECT_DOUBLE_EQ(s.song.notes()[0].durationBeats, 0.25);
    EXPECT_EQ(s.song.notes()[0].velocity, 100);
    EXPECT_EQ(s.text("noteCount"), "1 notes");

    step("draw drag", [&] { drag(s.canvas(), s.at(6, 64), s.at(4, 70)); });
    step("move", [&] { drag(s.canvas(), s.at(4.5, 64), s.at(5.5, 64) + QPointF(0, -2 * 24)); });
    auto moved = s.song.notes().back();
    EXPECT_EQ(moved.pitch, 66);
    EXPECT_DOUBLE_EQ(moved.startBeat, 5.0);
    EXPECT_DOUBLE_EQ(moved.durationBeats, 2.0);
    step("resize", [&] { drag(s.canvas(), s.at(6.95, 66), s.at(7.95, 66)); });
    EXPECT_DOUBLE_EQ(s.song.notes().back().durationBeats, 3.0);
    EXPECT_DOUBLE_EQ(s.song.notes().back().startBeat, 5.0);

    // Three short notes in one row, then one erase drag across them.
    for (double b : {9.0, 10.0, 11.0}) click(s.canvas(), s.at(b, 48));
    s.view.setSelectedTool(MIDIEditorTool::erase);
    const auto commits = s.song.commits();
    const int saves = s.song.saves;
    drag(s.canvas(), s.at(8.5, 48), s.at(11.6, 48));
    EXPECT_EQ(s.song.commits(), commits + 3);
    EXPECT_EQ(s.song.saves, saves + 3);
    EXPECT_EQ(s.song.notes().size(), 2u);
    test::screenshot(s.view, "piano_roll_after_edits");
}

// Faults caught: the sheet's showing of the playback state rewinding a paused song to 0:00; Space
// pressing the focused close button (the sheet closes and nothing plays).
TEST(PianoRollSheet, ItKeepsThePlayheadAndSpacePlaysWithoutClosingIt) {
    ClipSong song;
    song.project->setIsLoaded(true);
    ASSERT_TRUE(song.project->addMIDINote(song.clip, 60, 100, 8.0, 1.0, 0));
    song.project->setPlaybackPosition(2.0);
    MIDIEditorView view{song.clip, *song.project, [](SongProject&) {}};
    EXPECT_DOUBLE_EQ(song.project->playbackPosition(), 2.0) << "opening the sheet moved the playhead";
    view.show();
    view.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&view));
    auto* close = view.findChild<QToolButton*>("close");
    ASSERT_TRUE(close);
    close->setFocus();
    QTest::keyClick(close, Qt::Key_Space);
    EXPECT_TRUE(view.isVisible()) << "Space closed the sheet";
    EXPECT_TRUE(song.project->isPlaying()) << song.project->playbackError().value_or("");
    EXPECT_DOUBLE_EQ(song.project->playbackPosition(), 2.0);
    QTest::keyClick(close, Qt::Key_Space);
    EXPECT_FALSE(song.project->isPlaying());
    EXPECT_TRUE(view.isVisible());
}

// Faults caught: zoom buttons that pass their limits or leave the canvas at its old size, a snap
// switch whose tooltip does not follow it.
TEST(PianoRollSheet, ZoomAndSnapControls) {
    Sheet s;
    s.view.show();
    auto* out = s.view.findChild<QToolButton*>("zoomOut");
    for (int i = 0; i < 5; ++i) out->click();
    EXPECT_EQ(s.text("zoom"), "25%");
    EXPECT_EQ(s.canvas()->width(), 800);
    auto* in = s.view.findChild<QToolButton*>("zoomIn");
    for (int i = 0; i < 20; ++i) in->click();
    EXPECT_EQ(s.text("zoom"), "400%");
    EXPECT_EQ(s.canvas()->width(), 16 * 200 + 100);
    auto* snap = s.view.findChild<QToolButton*>("snap");
    EXPECT_EQ(snap->toolTip(), "Snap to grid (on)");
    snap->click();
    EXPECT_FALSE(s.view.layout().snapEnabled);
    EXPECT_EQ(snap->toolTip(), "Snap to grid (off)");
}

// Faults caught: selection clicks that add instead of replace, Shift that cannot deselect, an
// empty click that keeps the selection, a select drag to the right that selects.
TEST(PianoRollSheet, SelectionClicks) {
    Sheet s;
    s.view.show();
    click(s.canvas(), s.at(1, 60));
    click(s.canvas(), s.at(3, 62));
    const auto notes = s.song.notes();
    s.view.setSelectedTool(MIDIEditorTool::select);
    click(s.canvas(), s.at(1.1, 60));
    EXPECT_EQ(s.view.selectedNotes(), std::unordered_set<Uuid>{notes[0].id});
    click(s.canvas(), s.at(3.1, 62), Qt::ShiftModifier);
    EXPECT_EQ(s.view.selectedNotes().size(), 2u);
    click(s.canvas(), s.at(3.1, 62), Qt::ShiftModifier);
    EXPECT_EQ(s.view.selectedNotes(), std::unordered_set<Uuid>{notes[0].id});
    drag(s.canvas(), s.at(8, 60), s.at(10, 60)); // a rightward drag on the grid: nothing
    EXPECT_EQ(s.view.selectedNotes().size(), 1u);
    drag(s.canvas(), s.at(10, 62), s.at(3.1, 62)); // leftwards: a click at its end
    EXPECT_EQ(s.view.selectedNotes(), std::unordered_set<Uuid>{notes[1].id});
    click(s.canvas(), s.at(12, 70));
    EXPECT_TRUE(s.view.selectedNotes().empty());
}

// Faults caught: the form opening on other values, Cancel committing, Apply storing a negative
// start or a zero duration, Delete also updating.
TEST(PianoRollSheet, TheNoteFormAppliesOnceAndCancelsCleanly) {
    Sheet s;
    s.view.show();
    s.song.project->addMIDINote(s.song.clip, 60, 100, 4, 1, 0);
    const Uuid id = s.song.notes()[0].id;
    s.view.scrollArea()->verticalScrollBar()->setValue(static_cast<int>(s.view.layout().rowTop(72)));

    auto open = [&] {
        s.canvas()->openEditor(id);
        auto* form = s.canvas()->findChild<NoteEditPopover*>("noteEditPopover");
        return form;
    };
    auto* form = open();
    ASSERT_NE(form, nullptr);
    EXPECT_EQ(form->pitchLabel()->text(), "60 (C4)");
    EXPECT_EQ(form->velocitySlider()->value(), 100);
    EXPECT_EQ(form->startField()->text(), QLocale().toString(4.0, 'f', 2));
    EXPECT_EQ(form->durationField()->text(), QLocale().toString(1.0, 'f', 2));
    form->pitchStepper()->setValue(200);
    EXPECT_EQ(form->pitchStepper()->value(), 127);
    test::screenshot(*form, "note_edit_popover");

    auto commits = s.song.commits();
    form->cancel();
    QApplication::processEvents();
    EXPECT_EQ(s.song.commits(), commits);

    form = open();
    form->startField()->setText("-1");
    form->durationField()->setText("0");
    form->pitchStepper()->setValue(62);
    form->apply();
    EXPECT_EQ(s.song.commits(), commits + 1);
    EXPECT_EQ(s.song.saves, 1);
    const auto edited = s.song.notes()[0];
    EXPECT_EQ(edited.pitch, 62);
    EXPECT_DOUBLE_EQ(edited.startBeat, 0.0);
    EXPECT_DOUBLE_EQ(edited.durationBeats, 0.25);

    commits = s.song.commits();
    form = open();
    form->remove();
    EXPECT_EQ(s.song.commits(), commits + 1);
    EXPECT_TRUE(s.song.notes().empty());
}

// The sheet on a clip of a few phrases, for a person to look at: keys, shaded rows, bar lines,
// velocity colours, a selected note.
TEST(PianoRollSheet, FixtureClipScreenshot) {
    Sheet s;
    const int pitches[] = {60, 64, 67, 72, 71, 67, 64, 62};
    for (int i = 0; i < 8; ++i) s.song.project->addMIDINote(s.song.clip, pitches[i], 40 + i * 12, i * 1.5, 1.25, 0);
    s.view.resize(1200, 650);
    s.view.show();
    s.view.scrollArea()->verticalScrollBar()->setValue(static_cast<int>(s.view.layout().rowTop(80)));
    s.view.setSelectedTool(MIDIEditorTool::select);
    click(s.canvas(), s.at(4.6, 72));
    EXPECT_EQ(s.view.selectedNotes().size(), 1u);
    test::screenshot(s.view, "piano_roll_fixture_clip");
}

} // namespace
} // namespace qv
