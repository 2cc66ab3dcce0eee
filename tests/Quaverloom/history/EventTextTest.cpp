/*
 * Checks the three texts made for a history event (the history card's line, the detail panel's
 * summary and a symbol name) against one table that holds every event kind, plus values out of
 * range that a peer may send. The table drives two tests. One compares each row's three strings
 * while a comma-decimal locale is set globally. The other checks that the rows reach every
 * alternative of the event payload variant. A third test checks that appending a description keeps
 * the text already in the string.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <locale>

#include "history/EventText.h"
#include "model/DAWEvent.h"

namespace qv {
namespace {

using E = DAWEvent;
// A default Uuid fills every id field; none of the expected strings contains an id.
const Uuid id{};
// NaN and the infinities must print '?'. So must finite values whose shown number leaves the int64
// range: tempo 9.3e18 does, and volume 1e17 does as 1e19 percent. Tempo -9.2e18 still fits and
// prints in full.
const double nan = std::numeric_limits<double>::quiet_NaN();
const double inf = std::numeric_limits<double>::infinity();

// One expected rendering per event. A kind may appear in several rows to cover its branches, such
// as muted and unmuted.
struct Row {
    // The payload's variant index is what TableCoversEveryKind counts.
    DAWEvent event;
    std::string line;    // the history card's
    std::string summary; // the detail panel's
    // Depends only on the kind in these rows: muted and unmuted share one symbol.
    std::string symbol;
};

// Every kind once, plus the values an editor never writes.
const std::vector<Row>& rows() {
    // Built once on the first call and shared by both table tests. Worked numbers: tempo 99.99
    // shows 99, and volume 0.29 shows 28% because 0.29 × 100 is 28.999… in double and is cut, not
    // rounded. Clip times keep one decimal, so 2.25 gives 2.2 and 2.26 gives 2.3. Orders,
    // positions and channels show one more than stored: order 2 shows 3, and channel 15 shows 16.
    static const std::vector<Row> table = {
        {E::songCreated{id, "u1", "Demo", 120.0}, "Created song 'Demo' userID: u1 at 120 BPM", "Created song: Demo", "music.note"},
        {E::songRenamed{"It's"}, "Renamed song to 'It's'", "Renamed to: It's", "pencil"},
        {E::tempoChanged{99.99}, "Changed tempo to 99 BPM", "Tempo: 99 BPM", "metronome"},
        {E::trackAdded{id, id, "Bass", 0, 0.8}, "Added track 'Bass' at position 1 with 80% volume", "Added track: Bass", "plus.circle"},
        {E::trackRenamed{id, ""}, "Renamed track to ''", "Renamed track: ", "pencil"},
        {E::trackVolumeChanged{id, 0.29}, "Changed volume to 28%", "Volume: 28%", "speaker.wave.2"},
        {E::trackPanChanged{id, -0.25}, "Changed pan to -25%", "Pan: -25%", "speaker.wave.2.circle"},
        {E::trackPanChanged{id, 0.0}, "Changed pan to 0%", "Pan: 0%", "speaker.wave.2.circle"},
        {E::trackOrderChanged{id, 2}, "Changed track order to 3", "Reordered track", "arrow.up.arrow.down"},
        {E::trackDeleted{id, {}}, "Deleted track", "Deleted track", "trash"},
        {E::trackRestored{id}, "Restored track", "Restored track", "arrow.uturn.backward"},
        {E::trackMuted{id, true}, "Muted track", "Muted track", "speaker.slash"},
        {E::trackMuted{id, false}, "Unmuted track", "Unmuted track", "speaker.slash"},
        {E::trackSoloed{id, true}, "Soloed track", "Soloed track", "star"},
        {E::trackSoloed{id, false}, "Unsoloed track", "Unsoloed track", "star"},
        {E::takeAdded{id, id, "", 0.0}, "Added take ''", "Added take: ", "record.circle"},
        {E::takeRenamed{id, "Take 2"}, "Renamed take to 'Take 2'", "Renamed take: Take 2", "pencil"},
        {E::takeDeleted{id}, "Deleted take", "Deleted take", "trash"},
        {E::takeSelected{id, id}, "Selected take", "Selected take", "checkmark.circle"},
        {E::clipAdded{id, id, 1.0, 4.0}, "Added clip (4.0s)", "Added clip", "waveform"},
        {E::clipMoved{id, 2.25}, "Moved clip to 2.2s", "Moved clip", "arrow.right"},
        {E::clipMovedToTake{id, id, 3.0}, "Moved clip to another track at 3.0s", "Moved clip to take", "arrow.right.arrow.left"},
        {E::clipTrimmed{id, 9.0, 2.26}, "Trimmed clip to 2.3s", "Trimmed clip", "scissors"},
        {E::clipMuted{id, true}, "Muted clip", "Muted clip", "speaker.slash"},
        {E::clipMuted{id, false}, "Unmuted clip", "Unmuted clip", "speaker.slash"},
        {E::clipDeleted{id, {}}, "Deleted clip", "Deleted clip", "trash"},
        {E::clipRestored{id}, "Restored clip", "Restored clip", "arrow.uturn.backward"},
        {E::fragmentAdded{id, id, "f.wav", 0.0, 1.5}, "Added fragment 'f.wav' (1.50s)", "Added audio fragment", "waveform.badge.plus"},
        {E::fragmentDeleted{id}, "Deleted fragment", "Deleted fragment", "waveform.badge.minus"},
        {E::pluginAdded{id, id, 0, 0, 0, 0, "Reverb"}, "Added plugin 'Reverb'", "Added plugin: Reverb", "waveform.path.ecg"},
        {E::pluginRemoved{id}, "Removed plugin", "Removed plugin", "waveform.path.ecg.badge.minus"},
        {E::pluginBypassed{id, true}, "Bypassed plugin", "Bypassed plugin", "power.circle"},
        {E::pluginBypassed{id, false}, "Enabled plugin", "Enabled plugin", "power.circle"},
        {E::pluginReordered{id, 0}, "Reordered plugin to position 1", "Reordered plugin to 1", "arrow.up.arrow.down"},
        {E::pluginPresetChanged{id, {}}, "Changed plugin preset", "Changed plugin preset", "slider.horizontal.3"},
        {E::masterPluginAdded{id, 0, 0, 0, 0, "Limiter"}, "Added master plugin 'Limiter'", "Added master plugin: Limiter", "waveform.path.ecg"},
        {E::masterPluginRemoved{id}, "Removed master plugin", "Removed master plugin", "waveform.path.ecg.badge.minus"},
        {E::masterPluginBypassed{id, true}, "Bypassed master plugin", "Bypassed master plugin", "power.circle"},
        {E::masterPluginBypassed{id, false}, "Enabled master plugin", "Enabled master plugin", "power.circle"},
        {E::masterPluginReordered{id, 4}, "Reordered master plugin to position 5", "Reordered master plugin to 5", "arrow.up.arrow.down"},
        {E::masterPluginPresetChanged{id, {}}, "Changed master plugin preset", "Changed master plugin preset", "slider.horizontal.3"},
        {E::midiTrackAdded{id, id, "Keys", 0, 1.0, 0, 0}, "Added MIDI track 'Keys' (Ch 1, Acoustic Grand Piano)",
         "Added MIDI track: Keys (Ch 1, Acoustic Grand Piano)", "pianokeys"},
        {E::midiTrackAdded{id, id, "Keys", 0, 1.0, 9, 130}, "Added MIDI track 'Keys' (Ch 10, Program 131)",
         "Added MIDI track: Keys (Ch 10, Program 131)", "pianokeys"},
        {E::midiClipAdded{id, id, 0.0, 4.0}, "Added MIDI clip (4.0 beats)", "Added MIDI clip", "music.note.list"},
        {E::midiClipMoved{id, 4.0}, "Moved MIDI clip to beat 4.00", "Moved MIDI clip", "arrow.right"},
        {E::midiClipResized{id, 2.5}, "Resized MIDI clip to 2.5 beats", "Resized MIDI clip to 2.5 beats", "arrow.left.and.right"},
        {E::midiClipDeleted{id, {}}, "Deleted MIDI clip", "Deleted MIDI clip", "trash"},
        {E::midiClipRestored{id}, "Restored MIDI clip", "Restored MIDI clip", "arrow.uturn.backward"},
        {E::midiNoteAdded{id, id, 60, 100}, "Added note C4 (vel: 100)", "Added note: C4", "music.note"},
        {E::midiNoteAdded{id, id, 0, 0}, "Added note C-1 (vel: 0)", "Added note: C-1", "music.note"},
        {E::midiNoteModified{id, 62, {}, {}, {}}, "Modified note (pitch: D4)", "Modified note", "pencil"},
        {E::midiNoteModified{id, {}, 90, {}, 0.5}, "Modified note (velocity: 90, duration: 0.50 beats)", "Modified note", "pencil"},
        {E::midiNoteModified{id, {}, {}, 3.0, {}}, "Modified note ()", "Modified note", "pencil"},
        {E::midiNoteDeleted{id}, "Deleted note", "Deleted note", "trash"},
        {E::midiProgramChanged{id, 33}, "Changed instrument to Electric Bass (finger)", "Changed instrument: Electric Bass (finger)", "pianokeys.inverse"},
        {E::midiChannelChanged{id, 15}, "Changed MIDI channel to 16", "Changed channel to 16", "number"},
        {E::instrumentPluginSet{id, id, 0, 0, 0, "Synth"}, "Set instrument: Synth", "Set instrument: Synth", "pianokeys.inverse"},
        {E::instrumentPluginRemoved{id}, "Removed instrument plugin", "Removed instrument plugin", "pianokeys"},
        {E::instrumentPluginPresetChanged{id, id, {}}, "Changed instrument preset", "Changed instrument preset", "slider.horizontal.3"},
        {E::stateRestored{}, "Reverted to previous state", "Reverted to previous state", "arrow.counterclockwise"},
        {E::unknown{}, "Unknown event (update required)", "Unknown event (update required)", "questionmark.circle"},
        // Values no editor writes: peers may still send them.
        {E::tempoChanged{nan}, "Changed tempo to ? BPM", "Tempo: ? BPM", "metronome"},
        {E::tempoChanged{-inf}, "Changed tempo to ? BPM", "Tempo: ? BPM", "metronome"},
        {E::tempoChanged{9.3e18}, "Changed tempo to ? BPM", "Tempo: ? BPM", "metronome"},
        {E::tempoChanged{-9.2e18}, "Changed tempo to -9200000000000000000 BPM", "Tempo: -9200000000000000000 BPM", "metronome"},
        {E::trackVolumeChanged{id, 1e17}, "Changed volume to ?%", "Volume: ?%", "speaker.wave.2"},
        {E::trackPanChanged{id, -0.5}, "Changed pan to -50%", "Pan: -50%", "speaker.wave.2.circle"},
        {E::trackOrderChanged{id, std::numeric_limits<std::int64_t>::max()}, "Changed track order to ?", "Reordered track", "arrow.up.arrow.down"},
        {E::pluginReordered{id, std::numeric_limits<std::int64_t>::max()}, "Reordered plugin to position ?", "Reordered plugin to ?", "arrow.up.arrow.down"},
        {E::midiTrackAdded{id, id, "X", 0, 1.0, 255, 255}, "Added MIDI track 'X' (Ch 256, Program 256)",
         "Added MIDI track: X (Ch 256, Program 256)", "pianokeys"},
        {E::midiChannelChanged{id, 255}, "Changed MIDI channel to 256", "Changed channel to 256", "number"},
        {E::midiClipResized{id, inf}, "Resized MIDI clip to ? beats", "Resized MIDI clip to ? beats", "arrow.left.and.right"},
        {E::clipAdded{id, id, 0.0, nan}, "Added clip (?s)", "Added clip", "waveform"},
        {E::midiNoteAdded{id, id, 127, 255}, "Added note G9 (vel: 255)", "Added note: G9", "music.note"},
    };
    // Returned by reference to the function-local static. Note names follow octave = pitch / 12 −
    // 1, so 60 is C4, 0 is C-1 and 127 is G9. A channel or program of 255 prints 256 without
    // wrapping. A program past the named instruments falls back to "Program n+1", so 130 shows
    // 131.
    return table;
}

// A locale whose decimal point is a comma, as a German desktop would set it.
struct CommaPunct : std::numpunct<char> {
    // A formatter that read the global locale would print 2.2 as 2,2, which no row expects.
    char do_decimal_point() const override { return ','; }
    char do_thousands_sep() const override { return '.'; }
    // Groups of three digits, so a locale-aware print of -9200000000000000000 would gain
    // separators that the row does not have.
    std::string do_grouping() const override { return "\3"; }
};

TEST(EventText, EveryKindInBothVocabulariesWhateverTheLocale) {
    // std::locale::global returns the locale it replaces, and the new locale owns the CommaPunct
    // facet. Only EXPECT checks follow, so the restore at the end is always reached.
    const std::locale previous = std::locale::global(std::locale(std::locale::classic(), new CommaPunct));
    for (const auto& row : rows()) {
        // Labels each failure, since several rows share one kind.
        const std::string kind(row.event.kindName());
        EXPECT_EQ(eventDescription(row.event), row.line) << kind;
        EXPECT_EQ(eventSummary(row.event), row.summary) << kind;
        EXPECT_EQ(eventSymbolName(row.event), row.symbol) << kind;
    }
    // Puts back the global locale so later tests in this program see the one they started with.
    std::locale::global(previous);
}

// Fails when a payload alternative has no row, so a new event kind cannot be added without
// settling its texts here.
TEST(EventText, TableCoversEveryKind) {
    // One flag per payload alternative, indexed as variant::index() reports.
    std::vector<bool> seen(std::variant_size_v<DAWEvent::Payload>, false);
    for (const auto& row : rows())
        seen[row.event.payload().index()] = true;
    for (std::size_t i = 0; i < seen.size(); ++i)
        EXPECT_TRUE(seen[i]) << "kind number " << i << " has no row";
}

TEST(EventText, AppendingKeepsWhatIsThere) {
    std::string out = "x: ";
    appendEventDescription(out, E::trackRestored{id});
    // The append form writes after the existing contents rather than replacing them.
    EXPECT_EQ(out, "x: Restored track");
}

} // namespace
} // namespace qv
