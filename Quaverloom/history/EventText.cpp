/*
 * Turns an edit event into fixed English text in two forms: the longer line a history card shows,
 * built by visiting the event's payload with the Description functor, and a shorter summary paired
 * with a symbol name, built by the overloaded lambdas in summaryOf. Both paths write numbers
 * through the eventtext helpers, which use std::to_chars, so the digits never depend on the
 * locale. std::visit needs a handler for every payload alternative, so a new event kind needs an
 * operator() in Description and a lambda in summaryOf, or this file stops compiling.
 */
#include "EventText.h"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>

#include "midi/GeneralMIDIProgram.h"
#include "model/DAWEvent.h"

namespace qv {

namespace eventtext {

namespace {
// Writes the decimal digits of any integer type into a stack buffer. to_chars adds no terminator,
// so only the range up to r.ptr is appended. 24 characters hold the 20 of the most negative int64.
template <class Int> void appendInt(std::string& out, Int value) {
    std::array<char, 24> buf{};
    const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), value);
    out.append(buf.data(), r.ptr);
}
} // namespace

void appendWhole(std::string& out, double value) {
    // 2^63 is exact as a double; anything at or beyond it (or NaN, which fails both tests) cannot
    // become an int64 without undefined behaviour.
    constexpr double limit = 9223372036854775808.0;
    if (!(value < limit && value > -limit)) {
        out += '?';
        return;
    }
    // The cast truncates toward zero: 119.9 gives "119", -3.7 gives "-3" and -0.4 gives "0".
    appendInt(out, static_cast<std::int64_t>(value));
}

// Scales by 100, then truncates as appendWhole does: volume 0.8 reads "80" and pan -0.5 reads
// "-50". A product too large for int64, or an infinity, comes out as "?" through appendWhole's
// range test.
void appendPercent(std::string& out, double value) { appendWhole(out, value * 100.0); }

// Stored positions count from zero and are shown from one, so order 0 reads "1". Only the largest
// int64 is refused, because adding 1 to it would overflow, and signed overflow is undefined.
void appendOneBased(std::string& out, std::int64_t value) {
    if (value == std::numeric_limits<std::int64_t>::max()) {
        out += '?';
        return;
    }
    appendInt(out, value + 1);
}

// Infinity and NaN are refused first, so only digits are ever written. to_chars in fixed format
// rounds to the requested digits without consulting the locale: 1.5 with decimals 2 gives "1.50",
// and 3.14159 with 2 gives "3.14".
void appendFixed(std::string& out, double value, int decimals) {
    if (!std::isfinite(value)) {
        out += '?';
        return;
    }
    std::array<char, 400> buf{}; // the widest double in fixed notation
    const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::fixed, decimals);
    out.append(buf.data(), r.ptr);
}

void appendProgram(std::string& out, std::uint8_t program) {
    // A name from the lookup is used when there is one. Otherwise the program is shown one-based
    // after widening to int, so program 200 reads "Program 201".
    if (const auto name = generalMIDIProgramDisplayName(program)) {
        out += *name;
        return;
    }
    out += "Program ";
    appendInt(out, static_cast<int>(program) + 1);
}

void appendNoteName(std::string& out, std::uint8_t pitch) {
    static constexpr std::array<std::string_view, 12> names = {"C",  "C#", "D",  "D#", "E",  "F",
                                                               "F#", "G",  "G#", "A",  "A#", "B"};
    // pitch % 12 always lies between 0 and 11, so the index stays inside names. For example, 61
    // gives class 1, "C#", and octave 61 / 12 - 1 = 4, so "C#4". Pitch 0 reads "C-1".
    out += names[pitch % 12];
    appendInt(out, pitch / 12 - 1);
}

} // namespace eventtext

namespace {

using namespace eventtext;
using E = DAWEvent;

// Merges several lambdas into one visitor by inheriting each one's call operator. The deduction
// guide lets Overload{...} be written without naming the lambda types.
template <class... F> struct Overload : F... {
    using F::operator()...;
};
template <class... F> Overload(F...) -> Overload<F...>;

// 8-bit values are widened first, so channel 255 reads "256".
void appendByte(std::string& out, std::uint8_t value) { appendInt(out, static_cast<int>(value)); }
// Channels are stored zero-based, so channel 0 reads "1".
void appendByteOneBased(std::string& out, std::uint8_t value) { appendOneBased(out, static_cast<std::int64_t>(value)); }

// The history card's lines.
struct Description {
    // Holds a reference to the caller's string and only ever appends to it. std::visit calls the
    // single operator() that matches the payload's alternative.
    std::string& o;
    void operator()(const E::songCreated& e) const {
        o += "Created song '";
        o += e.name;
        o += "' userID: ";
        o += e.userID;
        o += " at ";
        appendWhole(o, e.tempo);
        o += " BPM";
    }
    // The name is placed between the prefix's apostrophe and the one quoted adds: newName Chorus
    // gives "Renamed song to 'Chorus'".
    void operator()(const E::songRenamed& e) const { quoted("Renamed song to '", e.newName); }
    void operator()(const E::tempoChanged& e) const {
        o += "Changed tempo to ";
        appendWhole(o, e.newTempo);
        o += " BPM";
    }
    // order is shown one-based and volume as a percent: order 2 with volume 0.75 gives "... at
    // position 3 with 75% volume".
    void operator()(const E::trackAdded& e) const {
        o += "Added track '";
        o += e.name;
        o += "' at position ";
        appendOneBased(o, e.order);
        o += " with ";
        appendPercent(o, e.volume);
        o += "% volume";
    }
    void operator()(const E::trackRenamed& e) const { quoted("Renamed track to '", e.newName); }
    void operator()(const E::trackVolumeChanged& e) const {
        o += "Changed volume to ";
        appendPercent(o, e.volume);
        o += '%';
    }
    void operator()(const E::trackPanChanged& e) const {
        o += "Changed pan to ";
        appendPercent(o, e.pan);
        o += '%';
    }
    void operator()(const E::trackOrderChanged& e) const {
        o += "Changed track order to ";
        appendOneBased(o, e.order);
    }
    void operator()(const E::trackDeleted&) const { o += "Deleted track"; }
    void operator()(const E::trackRestored&) const { o += "Restored track"; }
    void operator()(const E::trackMuted& e) const { o += e.isMuted ? "Muted track" : "Unmuted track"; }
    void operator()(const E::trackSoloed& e) const { o += e.isSolo ? "Soloed track" : "Unsoloed track"; }
    void operator()(const E::takeAdded& e) const { quoted("Added take '", e.name); }
    void operator()(const E::takeRenamed& e) const { quoted("Renamed take to '", e.newName); }
    void operator()(const E::takeDeleted&) const { o += "Deleted take"; }
    void operator()(const E::takeSelected&) const { o += "Selected take"; }
    // Clip times are printed with one decimal, so a duration of 3 reads "Added clip (3.0s)".
    void operator()(const E::clipAdded& e) const { seconds("Added clip (", e.duration, 1, "s)"); }
    void operator()(const E::clipMoved& e) const { seconds("Moved clip to ", e.newStartTime, 1, "s"); }
    void operator()(const E::clipMovedToTake& e) const {
        seconds("Moved clip to another track at ", e.newStartTime, 1, "s");
    }
    void operator()(const E::clipTrimmed& e) const { seconds("Trimmed clip to ", e.newDuration, 1, "s"); }
    void operator()(const E::clipMuted& e) const { o += e.isMuted ? "Muted clip" : "Unmuted clip"; }
    void operator()(const E::clipDeleted&) const { o += "Deleted clip"; }
    void operator()(const E::clipRestored&) const { o += "Restored clip"; }
    // The stored audio file URL is shown as it is, followed by the duration with two decimals.
    void operator()(const E::fragmentAdded& e) const {
        o += "Added fragment '";
        o += e.audioFileURL;
        o += "' (";
        appendFixed(o, e.duration, 2);
        o += "s)";
    }
    void operator()(const E::fragmentDeleted&) const { o += "Deleted fragment"; }
    void operator()(const E::pluginAdded& e) const { quoted("Added plugin '", e.displayName); }
    void operator()(const E::pluginRemoved&) const { o += "Removed plugin"; }
    void operator()(const E::pluginBypassed& e) const { o += e.isBypassed ? "Bypassed plugin" : "Enabled plugin"; }
    void operator()(const E::pluginReordered& e) const {
        o += "Reordered plugin to position ";
        appendOneBased(o, e.newOrder);
    }
    void operator()(const E::pluginPresetChanged&) const { o += "Changed plugin preset"; }
    void operator()(const E::masterPluginAdded& e) const { quoted("Added master plugin '", e.displayName); }
    void operator()(const E::masterPluginRemoved&) const { o += "Removed master plugin"; }
    void operator()(const E::masterPluginBypassed& e) const {
        o += e.isBypassed ? "Bypassed master plugin" : "Enabled master plugin";
    }
    void operator()(const E::masterPluginReordered& e) const {
        o += "Reordered master plugin to position ";
        appendOneBased(o, e.newOrder);
    }
    void operator()(const E::masterPluginPresetChanged&) const { o += "Changed master plugin preset"; }
    void operator()(const E::midiTrackAdded& e) const {
        o += "Added MIDI track '";
        o += e.name;
        o += "' (Ch ";
        appendByteOneBased(o, e.channel);
        o += ", ";
        appendProgram(o, e.program);
        o += ')';
    }
    void operator()(const E::midiClipAdded& e) const { seconds("Added MIDI clip (", e.durationBeats, 1, " beats)"); }
    // The suffix is empty, so the beat ends the line, with two decimals: "Moved MIDI clip to beat
    // 4.00".
    void operator()(const E::midiClipMoved& e) const { seconds("Moved MIDI clip to beat ", e.newStartBeat, 2, ""); }
    void operator()(const E::midiClipResized& e) const {
        seconds("Resized MIDI clip to ", e.newDurationBeats, 1, " beats");
    }
    void operator()(const E::midiClipDeleted&) const { o += "Deleted MIDI clip"; }
    void operator()(const E::midiClipRestored&) const { o += "Restored MIDI clip"; }
    void operator()(const E::midiNoteAdded& e) const {
        o += "Added note ";
        appendNoteName(o, e.pitch);
        o += " (vel: ";
        appendByte(o, e.velocity);
        o += ')';
    }
    // Lists only the fields the edit set, in the order pitch, velocity, duration. separator stays
    // empty until the first field is written, so no leading comma appears. With only pitch 64 and
    // duration 1.5 set, the line is "Modified note (pitch: E4, duration: 1.50 beats)". With none
    // set, it is "Modified note ()".
    void operator()(const E::midiNoteModified& e) const {
        o += "Modified note (";
        const char* separator = "";
        if (e.pitch) {
            o += "pitch: ";
            appendNoteName(o, *e.pitch);
            separator = ", ";
        }
        if (e.velocity) {
            o += separator;
            o += "velocity: ";
            appendByte(o, *e.velocity);
            separator = ", ";
        }
        if (e.durationBeats) {
            o += separator;
            o += "duration: ";
            appendFixed(o, *e.durationBeats, 2);
            o += " beats";
        }
        o += ')';
    }
    void operator()(const E::midiNoteDeleted&) const { o += "Deleted note"; }
    void operator()(const E::midiProgramChanged& e) const {
        o += "Changed instrument to ";
        appendProgram(o, e.program);
    }
    void operator()(const E::midiChannelChanged& e) const {
        o += "Changed MIDI channel to ";
        appendByteOneBased(o, e.channel);
    }
    void operator()(const E::instrumentPluginSet& e) const {
        o += "Set instrument: ";
        o += e.displayName;
    }
    void operator()(const E::instrumentPluginRemoved&) const { o += "Removed instrument plugin"; }
    void operator()(const E::instrumentPluginPresetChanged&) const { o += "Changed instrument preset"; }
    void operator()(const E::stateRestored&) const { o += "Reverted to previous state"; }
    // A payload of the unknown alternative still produces a line, so the card shows text rather
    // than nothing.
    void operator()(const E::unknown&) const { o += "Unknown event (update required)"; }

    // Closes the quote that the prefix opened, so each caller passes a prefix ending in an
    // apostrophe.
    void quoted(std::string_view prefix, const std::string& name) const {
        o += prefix;
        o += name;
        o += '\'';
    }
    // Shared by clip times in seconds and MIDI lengths in beats. The unit comes only from suffix,
    // and the number from appendFixed with the given decimals.
    void seconds(std::string_view prefix, double value, int decimals, std::string_view suffix) const {
        o += prefix;
        appendFixed(o, value, decimals);
        o += suffix;
    }
};

struct Summary {
    // Always set from a string literal with static storage, so the view that eventSymbolName
    // returns stays valid after the temporary Summary is gone.
    std::string_view symbol;
    std::string text;
};

// Builds prefix followed by name in a new string, for lambdas that return their Summary in a
// single expression.
std::string prefixed(std::string_view prefix, const std::string& name) {
    std::string s(prefix);
    s += name;
    return s;
}

// The detail panel's rows.
Summary summaryOf(const DAWEvent& event) {
    // Every lambda returns a Summary by value. std::visit needs all handlers to return the same
    // type, and that type becomes the result here.
    return std::visit(
        Overload{
            [](const E::songCreated& e) { return Summary{"music.note", prefixed("Created song: ", e.name)}; },
            [](const E::songRenamed& e) { return Summary{"pencil", prefixed("Renamed to: ", e.newName)}; },
            [](const E::tempoChanged& e) {
                // Only the whole part of the tempo is shown, so 128.6 reads "Tempo: 128 BPM".
                Summary s{"metronome", "Tempo: "};
                appendWhole(s.text, e.newTempo);
                s.text += " BPM";
                return s;
            },
            [](const E::trackAdded& e) { return Summary{"plus.circle", prefixed("Added track: ", e.name)}; },
            [](const E::trackRenamed& e) { return Summary{"pencil", prefixed("Renamed track: ", e.newName)}; },
            [](const E::trackVolumeChanged& e) {
                Summary s{"speaker.wave.2", "Volume: "};
                appendPercent(s.text, e.volume);
                s.text += '%';
                return s;
            },
            [](const E::trackPanChanged& e) {
                Summary s{"speaker.wave.2.circle", "Pan: "};
                appendPercent(s.text, e.pan);
                s.text += '%';
                return s;
            },
            [](const E::trackOrderChanged&) { return Summary{"arrow.up.arrow.down", "Reordered track"}; },
            [](const E::trackDeleted&) { return Summary{"trash", "Deleted track"}; },
            [](const E::trackRestored&) { return Summary{"arrow.uturn.backward", "Restored track"}; },
            [](const E::trackMuted& e) {
                return Summary{"speaker.slash", e.isMuted ? "Muted track" : "Unmuted track"};
            },
            [](const E::trackSoloed& e) { return Summary{"star", e.isSolo ? "Soloed track" : "Unsoloed track"}; },
            [](const E::takeAdded& e) { return Summary{"record.circle", prefixed("Added take: ", e.name)}; },
            [](const E::takeRenamed& e) { return Summary{"pencil", prefixed("Renamed take: ", e.newName)}; },
            [](const E::takeDeleted&) { return Summary{"trash", "Deleted take"}; },
            [](const E::takeSelected&) { return Summary{"checkmark.circle", "Selected take"}; },
            [](const E::clipAdded&) { return Summary{"waveform", "Added clip"}; },
            [](const E::clipMoved&) { return Summary{"arrow.right", "Moved clip"}; },
            [](const E::clipMovedToTake&) { return Summary{"arrow.right.arrow.left", "Moved clip to take"}; },
            [](const E::clipTrimmed&) { return Summary{"scissors", "Trimmed clip"}; },
            [](const E::clipMuted& e) { return Summary{"speaker.slash", e.isMuted ? "Muted clip" : "Unmuted clip"}; },
            [](const E::clipDeleted&) { return Summary{"trash", "Deleted clip"}; },
            [](const E::clipRestored&) { return Summary{"arrow.uturn.backward", "Restored clip"}; },
            [](const E::fragmentAdded&) { return Summary{"waveform.badge.plus", "Added audio fragment"}; },
            [](const E::fragmentDeleted&) { return Summary{"waveform.badge.minus", "Deleted fragment"}; },
            [](const E::pluginAdded& e) {
                return Summary{"waveform.path.ecg", prefixed("Added plugin: ", e.displayName)};
            },
            [](const E::pluginRemoved&) { return Summary{"waveform.path.ecg.badge.minus", "Removed plugin"}; },
            [](const E::pluginBypassed& e) {
                return Summary{"power.circle", e.isBypassed ? "Bypassed plugin" : "Enabled plugin"};
            },
            [](const E::pluginReordered& e) {
                // Only the new position is shown, one-based: newOrder 0 reads "Reordered plugin to
                // 1".
                Summary s{"arrow.up.arrow.down", "Reordered plugin to "};
                appendOneBased(s.text, e.newOrder);
                return s;
            },
            [](const E::pluginPresetChanged&) { return Summary{"slider.horizontal.3", "Changed plugin preset"}; },
            [](const E::masterPluginAdded& e) {
                return Summary{"waveform.path.ecg", prefixed("Added master plugin: ", e.displayName)};
            },
            [](const E::masterPluginRemoved&) {
                return Summary{"waveform.path.ecg.badge.minus", "Removed master plugin"};
            },
            [](const E::masterPluginBypassed& e) {
                return Summary{"power.circle", e.isBypassed ? "Bypassed master plugin" : "Enabled master plugin"};
            },
            [](const E::masterPluginReordered& e) {
                Summary s{"arrow.up.arrow.down", "Reordered master plugin to "};
                appendOneBased(s.text, e.newOrder);
                return s;
            },
            [](const E::masterPluginPresetChanged&) {
                return Summary{"slider.horizontal.3", "Changed master plugin preset"};
            },
            [](const E::midiTrackAdded& e) {
                // Uses the card line's channel and program wording after the track name: a
                // one-based channel, then the program name or number.
                Summary s{"pianokeys", prefixed("Added MIDI track: ", e.name)};
                s.text += " (Ch ";
                appendByteOneBased(s.text, e.channel);
                s.text += ", ";
                appendProgram(s.text, e.program);
                s.text += ')';
                return s;
            },
            [](const E::midiClipAdded&) { return Summary{"music.note.list", "Added MIDI clip"}; },
            [](const E::midiClipMoved&) { return Summary{"arrow.right", "Moved MIDI clip"}; },
            [](const E::midiClipResized& e) {
                // One decimal, so newDurationBeats 8 reads "Resized MIDI clip to 8.0 beats".
                Summary s{"arrow.left.and.right", "Resized MIDI clip to "};
                appendFixed(s.text, e.newDurationBeats, 1);
                s.text += " beats";
                return s;
            },
            [](const E::midiClipDeleted&) { return Summary{"trash", "Deleted MIDI clip"}; },
            [](const E::midiClipRestored&) { return Summary{"arrow.uturn.backward", "Restored MIDI clip"}; },
            [](const E::midiNoteAdded& e) {
                // Only the note name appears here; the velocity shows only in the card line.
                Summary s{"music.note", "Added note: "};
                appendNoteName(s.text, e.pitch);
                return s;
            },
            [](const E::midiNoteModified&) { return Summary{"pencil", "Modified note"}; },
            [](const E::midiNoteDeleted&) { return Summary{"trash", "Deleted note"}; },
            [](const E::midiProgramChanged& e) {
                Summary s{"pianokeys.inverse", "Changed instrument: "};
                appendProgram(s.text, e.program);
                return s;
            },
            [](const E::midiChannelChanged& e) {
                Summary s{"number", "Changed channel to "};
                appendByteOneBased(s.text, e.channel);
                return s;
            },
            [](const E::instrumentPluginSet& e) {
                return Summary{"pianokeys.inverse", prefixed("Set instrument: ", e.displayName)};
            },
            [](const E::instrumentPluginRemoved&) { return Summary{"pianokeys", "Removed instrument plugin"}; },
            [](const E::instrumentPluginPresetChanged&) {
                return Summary{"slider.horizontal.3", "Changed instrument preset"};
            },
            [](const E::stateRestored&) { return Summary{"arrow.counterclockwise", "Reverted to previous state"}; },
            [](const E::unknown&) { return Summary{"questionmark.circle", "Unknown event (update required)"}; },
        },
        event.payload());
}

} // namespace

// Appends rather than assigns, so the lines of several events can be written into one reused
// buffer.
void appendEventDescription(std::string& out, const DAWEvent& event) { std::visit(Description{out}, event.payload()); }

std::string eventDescription(const DAWEvent& event) {
    // Starts from an empty string, so the result holds only this event's line.
    std::string out;
    appendEventDescription(out, event);
    return out;
}

std::string eventSummary(const DAWEvent& event) { return summaryOf(event).text; }

// Runs summaryOf in full, building the text as well, and keeps only the symbol view.
std::string_view eventSymbolName(const DAWEvent& event) { return summaryOf(event).symbol; }

} // namespace qv
