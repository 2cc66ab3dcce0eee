// The song screen as the program a user starts builds it (SongScreenInTheProgram.h): where its views are
// placed, the clock, and recording MIDI through the source chosen on screen.

#include "SongScreenInTheProgram.h"
#include "audio/engine/AudioOutput.h"

namespace qv::test {
namespace {

// Catches: a view of the song screen that the program stops placing (the clock or the MIDI input
// button's construction removed, the compact clock left out of the mixer layout, the transport
// built but laid under another widget), in either layout.
TEST_F(SongScreenInTheProgram, EveryViewOfTheSongScreenIsOnScreenInBothLayouts) {
    openSongWithTwoTracks();
    const char* standard[] = {"songTitle", "transport", "stopButton", "playButton", "recordButton", "clock",
                              "midiSourcePicker", "armHint", "historyButton", "exportButton", "addTrackButton"};
    for (const char* name : standard)
        EXPECT_TRUE(shownAtItsCentre(shown(name))) << name << " is not on screen in the song column";
    EXPECT_TRUE(shownAtItsCentre(shown<ClockView>())) << "the clock, by its class";
    EXPECT_TRUE(shownAtItsCentre(shown<MIDISourcePickerButton>())) << "the MIDI input button, by its class";
    EXPECT_TRUE(shownAtItsCentre(shown<BottomToolbar>()));
    auto* section = shown<TimelineSection>();
    ASSERT_TRUE(section);
    EXPECT_TRUE(shownAtItsCentre(section->canvas()));
    ASSERT_EQ(section->trackHeaders().size(), 2u);
    for (auto* h : section->trackHeaders()) EXPECT_TRUE(shownAtItsCentre(h->armButton()));
    EXPECT_EQ(shown<ClockView>()->tempoLabel()->text(), "120");
    EXPECT_EQ(shown<MIDISourcePickerButton>()->findChild<QLabel*>("sourceName")->text(), "MIDI Input");
    saveCapture(screenCapture(*window), "song-screen-standard-layout");

    // The mixer layout: the compact transport with its own clock, the branch badge and the strips.
    QTest::mouseClick(shown<BottomToolbar>()->mixerButton(), Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return shown("mixerPane") != nullptr; }));
    settle();
    for (const char* name : {"compactTransport", "compactClock", "midiSourcePicker", "branchBadge", "timelinePane",
                             "mixerPane", "masterFader"})
        EXPECT_TRUE(shownAtItsCentre(shown(name))) << name << " is not on screen in the mixer layout";
    EXPECT_EQ(window->findChildren<VolumeFader*>("trackFader").size() >= 2, true);
    saveCapture(screenCapture(*window), "song-screen-mixer-layout");
}

// Catches: a tempo typed into the clock that commits nothing or twice, or a clock whose edit a
// rebuild (the playhead, a state change) throws away.
TEST_F(SongScreenInTheProgram, TheClockCommitsOneTempoChange) {
    openSongWithTwoTracks();
    auto* clock = shown<ClockView>();
    ASSERT_TRUE(clock);
    const auto commits = song->dag().commits().size();
    QTest::mouseClick(clock->tempoLabel(), Qt::LeftButton);
    ASSERT_TRUE(clock->isEditingTempo());
    ASSERT_TRUE(waitFor([&] { return QApplication::focusWidget() == clock->tempoField(); }));
    // A state change while the user types: the field keeps its text and focus.
    captureStdout([&] { song->toggleTrackArmed(trackNamed("Keys")); });
    settle();
    ASSERT_EQ(shown<ClockView>(), clock) << "the clock being edited is the one still shown";
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(QApplication::focusWidget(), "96");
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    settle();
    EXPECT_EQ(song->tempo(), 96.0);
    EXPECT_EQ(song->dag().commits().size(), commits + 1) << "one tempo change, one commit";
    EXPECT_EQ(shown<ClockView>()->tempoLabel()->text(), "96");
    EXPECT_FALSE(shown<ClockView>()->isEditingTempo());
}

// Catches: the MIDI input button bound to another input than the one recording listens to, live
// monitoring not started (an armed track silent while played), notes committed on the wrong beats,
// the clock not counting in, or the recording not heard when played back.
TEST_F(SongScreenInTheProgram, AMIDITakeIsRecordedThroughTheSourceChosenOnScreen) {
    openSongWithTwoTracks();
    const Uuid keys = trackNamed("Keys");
    captureStdout([&] {
        song->setTempo(90);
        // Backing that plays while the take records, far after it: the take itself stays the only sound.
        song->addMIDITrack("Pad", 0, 88, 1.0);
        const auto clip = song->createMIDIClip(trackNamed("Pad"), 64, 4);
        ASSERT_TRUE(clip);
        song->addMIDINote(*clip, 48, 80, 64, 2, 0);
    });
    settle();

    // With no source chosen, Record says at once where to choose one, without counting in first.
    arm(keys);
    pressRecord();
    EXPECT_FALSE(song->isCountingIn()) << "a count-in that can only end in a refusal";
    ASSERT_TRUE(shown<QLabel>("recordingError"));
    EXPECT_TRUE(shown<QLabel>("recordingError")->text().contains("MIDI Input button"))
        << shown<QLabel>("recordingError")->text().toStdString();

    // The source is chosen in the popover of the button beside the clock.
    auto* picker = shown<MIDISourcePickerButton>();
    QPushButton* row = openKeyboardRow();
    ASSERT_TRUE(row) << "the keyboard is listed";
    saveCapture(screenCapture(*picker->popover()), "midi-source-popover");
    QTest::mouseClick(row, Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return midi->isListening(); }));
    QTest::keyClick(picker->popover(), Qt::Key_Escape);
    settle();
    EXPECT_EQ(shown<MIDISourcePickerButton>()->findChild<QLabel*>("sourceName")->text(), "M-Audio - Keystation");
    EXPECT_FALSE(shown<QLabel>("recordingError")) << "the missing source is still reported once chosen";

    // Record: the clock counts in, then the take runs.
    QTest::mouseClick(shown<TransportButton>("recordButton"), Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return song->isCountingIn(); }));
    bool countedIn = false;
    waitFor([&] {
        auto* clock = shown<ClockView>();
        countedIn = clock && clock->timeLabel()->text().startsWith('-');
        return countedIn || !song->isCountingIn();
    }, 8000);
    EXPECT_TRUE(countedIn) << "the clock shows the beats left while counting in";
    ASSERT_TRUE(waitFor([&] { return song->isRecording(); }, 8000));
    ASSERT_TRUE(midi->recordingStartTime());
    const auto started = *midi->recordingStartTime();
    // The backing loads, then sounds: the take's time counts from when its start was heard.
    ASSERT_TRUE(waitFor([&] { return song->isPlaying(); }, 8000));
    const auto backingSeen = std::chrono::steady_clock::now();
    saveCapture(screenCapture(*window), "song-screen-recording-midi");

    // Two notes, about a beat (2/3 s at 90) apart; the first is heard while held. What is checked
    // below is timed from the notes' own stamps, so a slow machine only moves them.
    QTest::qWait(300);
    const auto firstAt = play(0x90, 60, 100);
    EXPECT_TRUE(waitFor([&] { return peakOf(keys) > -40; }, 30000)) << "the armed track is silent while held";
    while (std::chrono::steady_clock::now() - firstAt < 400ms) QTest::qWait(1);
    const auto firstOff = play(0x80, 60, 0);
    const auto secondDue = std::max(firstAt + 667ms, firstOff + 100ms);
    while (std::chrono::steady_clock::now() < secondDue) QTest::qWait(1);
    const auto secondAt = play(0x90, 64, 90);
    QTest::qWait(300);
    play(0x80, 64, 0);
    QTest::qWait(200);
    QTest::mouseClick(shown<TransportButton>("recordButton"), Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return !song->isRecording(); }, 8000));
    settle();

    std::vector<MIDINote> notes;
    for (const auto& [id, n] : song->currentState().midiNotes)
        if (n.pitch != 48) notes.push_back(n); // the backing's own note
    ASSERT_EQ(notes.size(), 2u);
    std::sort(notes.begin(), notes.end(), [](const auto& a, const auto& b) { return a.startBeat < b.startBeat; });
    EXPECT_EQ(notes[0].pitch, 60);
    EXPECT_EQ(notes[1].pitch, 64);
    EXPECT_EQ(notes[1].velocity, 90);
    // On the beats played, at the song's 90 BPM (1.5 beats a second).
    const auto beats = [](auto from, auto to) { return std::chrono::duration<double>(to - from).count() * 1.5; };
    EXPECT_NEAR(notes[1].startBeat - notes[0].startBeat, beats(firstAt, secondAt), 0.002);
    EXPECT_NEAR(notes[0].durationBeats, beats(firstAt, firstOff), 0.002);
    // Counted from when the take's start was heard: after the input started, and no later than the
    // backing's first frame, which the engine puts its start lead (10 ms) and at most one device
    // block after the frame it had reached when playing began, heard the device's latency later.
    EXPECT_LE(notes[0].startBeat, beats(started, firstAt) + 0.002);
    const AudioDevice* device = AudioOutput::shared().device();
    ASSERT_TRUE(device);
    const double firstFrameAfter =
        0.01 +
        static_cast<double>(device->blockFrames() + device->outputLatencyFrames()) / device->sampleRate();
    EXPECT_GE(notes[0].startBeat, beats(backingSeen, firstAt) - firstFrameAfter * 1.5 - 0.002)
        << device->name();

    // Played back, the take sounds through the track's instrument.
    song->stopPlayback();
    settle();
    QTest::mouseClick(shown<TransportButton>("playButton"), Qt::LeftButton);
    EXPECT_TRUE(waitFor([&] { return peakOf(keys) > -40; }, 30000)) << "the recorded notes are silent";
    song->stopPlayback();
    settle();
}

// Catches: the mixer layout's transport row without the recording error line (Record with a MIDI
// track armed and no source then does nothing it shows), or without the MIDI input button the
// message sends the user to.
TEST_F(SongScreenInTheProgram, TheMixerLayoutSaysWhyRecordRefusesAndOffersTheSource) {
    openSongWithTwoTracks();
    const Uuid keys = trackNamed("Keys");
    QTest::mouseClick(shown<BottomToolbar>()->mixerButton(), Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return shown("mixerPane") != nullptr; }));
    settle();
    arm(keys);
    pressRecord();
    EXPECT_FALSE(song->isCountingIn());
    auto* error = shown<QLabel>("recordingError");
    ASSERT_TRUE(shownAtItsCentre(error)) << "no recording error on screen in the mixer layout";
    EXPECT_EQ(error->text().toStdString(), "Recording error: " + std::string(kNoMIDIInputMessage));
    EXPECT_TRUE(shown("compactTransport")->isAncestorOf(shown("midiSourcePicker")))
        << "the button the message names is not in the mixer layout's transport";
    saveCapture(screenCapture(*window), "song-screen-mixer-recording-error");

    chooseKeyboard();
    EXPECT_FALSE(shown<QLabel>("recordingError"));
    // Looked at as the click ends, not after settling: on a loaded machine the screen can take the
    // whole count-in to settle, and the take would then be running.
    QTest::mouseClick(shown<TransportButton>("recordButton"), Qt::LeftButton);
    EXPECT_TRUE(song->isCountingIn()) << "Record with the source chosen counts in";
    pressRecord(); // cancels the count-in (or stops the take)
}

// Catches: a keyboard unplugged while chosen that the button goes on showing as heard, or a Record
// that then waits on it.
TEST_F(SongScreenInTheProgram, ASourceThatDisappearsIsNoLongerShownOrHeard) {
    openSongWithTwoTracks();
    chooseKeyboard();
    sequencer->sourceList.clear();
    ASSERT_TRUE(sequencer->announce());
    ASSERT_TRUE(waitFor([&] { return !midi->isListening() && !midi->selectedSource(); }));
    settle();
    EXPECT_EQ(shown<MIDISourcePickerButton>()->findChild<QLabel*>("sourceName")->text(), "MIDI Input");
    EXPECT_EQ(shown<MIDISourcePickerButton>()->toolTip(), "Select MIDI input device");
}

} // namespace
} // namespace qv::test
