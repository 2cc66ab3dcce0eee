// The first MIDI take of a program just started: a process of its own, with the program's General
// MIDI sampler and its sound bank, which nothing has read before the track is armed.

#include <array>
#include <atomic>
#include <thread>

#include "SongScreenInTheProgram.h"
#include "midi/MIDIPlaybackService.h"
#include "plugins/GMSampler.h"

namespace qv::test {
namespace {

// Catches: arming that readies nothing, or reads the bank on the main thread; the bank read only
// when the take starts (on the main thread, after the take's start time was taken), which holds the
// count-in's end for as long as the read lasts and stacks the notes played meanwhile on beat 0; a
// track that never gets its sampler once the bank is in. The count-in never waits for the bank, so
// whether the read is over when it ends is the machine's pace, and is not asked.
TEST_F(SongScreenInTheProgram, TheFirstMIDITakeNeverWaitsForTheSoundBankAndGetsItsInstrumentOnceRead) {
    const auto bank = GMSoundBank::find(GMSoundBank::defaultSearchList());
    ASSERT_TRUE(bank) << "the Debian General MIDI sound bank is installed";
    ASSERT_FALSE(GMSoundBank::isSettled(*bank)) << "nothing has read the bank yet in this process";
    openSongWithTwoTracks();
    const Uuid keys = trackNamed("Keys");
    chooseKeyboard();
    auto* engine = dynamic_cast<MIDIPlaybackService*>(&song->midiPlaybackEngine());
    ASSERT_TRUE(engine);
    // Looked at as the arming returns, before any event: a read begun on a worker is still running
    // then, one made on the main thread is over.
    std::optional<bool> readingWhenArmed;
    QObject::connect(song.get(), &SongProject::armedTracksChanged, window, [&] {
        if (!readingWhenArmed) readingWhenArmed = engine->isReadingSoundBank();
    });
    arm(keys);
    ASSERT_TRUE(readingWhenArmed);
    EXPECT_TRUE(*readingWhenArmed) << "arming did not start reading the bank off the main thread";

    // The performer plays on beats 0.5 and 1.5 of the take, counted from the count-in's end, whatever
    // the window does meanwhile.
    std::atomic<bool> countInOver{false};
    std::chrono::steady_clock::time_point countInEnded{};
    QObject::connect(song.get(), &SongProject::isCountingInChanged, window, [&] {
        if (song->isCountingIn() || countInOver) return;
        countInEnded = std::chrono::steady_clock::now();
        countInOver = true;
    });
    QTest::mouseClick(shown<TransportButton>("recordButton"), Qt::LeftButton);
    ASSERT_TRUE(song->isCountingIn());
    std::array<std::chrono::steady_clock::time_point, 2> ons;
    std::atomic<int> played{0};
    std::atomic<bool> giveUp{false};
    std::thread performer([&] {
        while (!countInOver && !giveUp)
            std::this_thread::sleep_for(1ms);
        if (giveUp) return;
        for (const auto& [pitch, at] : {std::pair{60, 250ms}, std::pair{64, 750ms}}) {
            std::this_thread::sleep_until(countInEnded + at);
            ons[played] = play(0x90, static_cast<std::uint8_t>(pitch), 100);
            std::this_thread::sleep_until(countInEnded + at + 200ms);
            play(0x80, static_cast<std::uint8_t>(pitch), 0);
            ++played;
        }
    });
    const bool performed = waitFor([&] { return played == 2; }, 60000);
    giveUp = true;
    performer.join();
    ASSERT_TRUE(countInOver) << "the count-in never ended";
    ASSERT_TRUE(performed);
    ASSERT_TRUE(song->isRecording());
    // The track's sampler comes once the bank is in, while the take still runs.
    EXPECT_TRUE(
        waitFor([&] { return engine->playsSampler(keys) && engine->sampler(keys)->hasBank(); }, 60000))
        << "the armed track never got its sampler";
    saveCapture(screenCapture(*window), "first-midi-take-recording");
    QTest::mouseClick(shown<TransportButton>("recordButton"), Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return !song->isRecording(); }, 8000));
    settle();

    std::vector<MIDINote> notes;
    for (const auto& [id, n] : song->currentState().midiNotes) notes.push_back(n);
    ASSERT_EQ(notes.size(), 2u);
    std::sort(notes.begin(), notes.end(), [](const auto& a, const auto& b) { return a.startBeat < b.startBeat; });
    // Where they were played, not stacked on beat 0: a beat apart as their stamps are, and none
    // before the count-in ended. How soon after it the take's start sounds is the machine's pace,
    // so it is not bounded.
    const auto beats = [](auto from, auto to) { return std::chrono::duration<double>(to - from).count() * 2.0; };
    for (std::size_t i = 0; i < 2; ++i)
        EXPECT_LE(notes[i].startBeat, beats(countInEnded, ons[i]) + 0.002) << "note " << i;
    EXPECT_NEAR(notes[1].startBeat - notes[0].startBeat, beats(ons[0], ons[1]), 0.002);
}

} // namespace
} // namespace qv::test
