/*
 * Turns a MergePreview into the panel's sections, in a fixed order. Each category that has entries
 * yields a list section with one row per changed item and its display text. MIDI-note categories
 * yield one counted flag section each, and a tempo change yields a single tempo section. Each
 * section carries a member pointer into MergeSelection, which the model later uses to read and
 * write that section's choice. Number texts go through helpers that print "?" for values they
 * cannot show.
 */
#include "history/merge/MergeSections.h"

#include <cmath>
#include <cstdint>

#include "model/NumberText.h"

namespace qv {

namespace {

// Placed between an old value and a new value; the target, which is the current branch, comes
// first and the source second.
constexpr std::string_view arrow = " \u2192 ";

// Doubles at or beyond 2^63 do not fit a long long; the bound itself is exact in a double.
constexpr double int64Bound = 9223372036854775808.0;

// Truncates toward zero, then casts to long long. For example, 12.9 becomes "12", -3.7 becomes
// "-3", and NaN or infinity becomes "?".
std::string truncatedText(double value) {
    if (!std::isfinite(value)) return "?";
    const double whole = std::trunc(value);
    // The cast would be undefined outside [-2^63, 2^63); -2^63 itself still fits, so only values
    // below it are rejected.
    if (whole >= int64Bound || whole < -int64Bound) return "?";
    return std::to_string(static_cast<long long>(whole));
}

// Pair types expose `id()` while plain entities have an `id` field; the requires-check picks
// whichever compiles for `Entity`.
template <class Entity> const Uuid& idOf(const Entity& e) {
    if constexpr (requires { e.id(); })
        return e.id();
    else
        return e.id;
}

// Rows are left empty here; the caller or `addTextSection` fills them.
MergeSection listSection(std::string title, std::string symbol, Tint tint, RowLayout layout,
                         UuidSet MergeSelection::*set) {
    MergeSection s;
    s.form = SectionForm::list;
    s.title = std::move(title);
    s.symbol = std::move(symbol);
    s.tint = tint;
    s.layout = layout;
    s.set = set;
    return s;
}

// Appends the section when its list has entries, one text row per entry.
template <class List, class Text>
void addTextSection(std::vector<MergeSection>& out, MergeSection section, const List& list, Text text) {
    // An empty category adds no section at all, so the panel never shows a heading with nothing
    // under it.
    if (list.empty()) return;
    for (const auto& entry : list)
        section.rows.push_back(MergeRow{idOf(entry), {}, {text(entry)}});
    out.push_back(std::move(section));
}

void addFlag(std::vector<MergeSection>& out, std::string_view title, std::string symbol, Tint tint,
             std::size_t count, bool MergeSelection::*flag) {
    // A zero count adds nothing. Otherwise the count goes into the title, e.g. 3 added notes read
    // "Added MIDI notes (3)".
    if (count == 0) return;
    MergeSection s;
    s.form = SectionForm::flag;
    s.title = std::string(title) + " (" + std::to_string(count) + ")";
    s.symbol = std::move(symbol);
    s.tint = tint;
    s.flag = flag;
    out.push_back(std::move(s));
}

// The name of the track that holds a take, when the state knows both.
std::string trackNameOfTake(const ProjectState& state, const Uuid& takeID) {
    // If the take or its track is missing from the state, the result is empty rather than an
    // error.
    const auto take = state.takes.find(takeID);
    if (take == state.takes.end()) return {};
    const auto track = state.tracks.find(take->second.trackID);
    return track == state.tracks.end() ? std::string() : track->second.name;
}

std::string onTrack(const ProjectState& state, const Uuid& takeID) {
    const std::string name = trackNameOfTake(state, takeID);
    // The result is " on Bass" for a take on the track "Bass", and empty when no name is found, so
    // the clip text simply omits the track.
    return name.empty() ? std::string() : " on " + name;
}

} // namespace

std::string percentText(double fraction) {
    // The fraction is scaled and then truncated, not rounded; 0.57*100 is 56.999… in a double,
    // hence "56".
    return truncatedText(fraction * 100.0);
}

std::string wholeText(double value) {
    return truncatedText(value);
}

std::string oneDecimalText(double value) {
    // Non-finite values are caught here, before they reach `fixedText`.
    return std::isfinite(value) ? fixedText(value, 1) : "?";
}

std::string mergingText(const MergePreview& preview) {
    return "Merging '" + preview.sourceBranch + "' into '" + preview.targetBranch + "'";
}

std::vector<MergeSection> mergeSections(const MergePreview& preview) {
    using S = ProjectState;
    using M = MergeSelection;
    std::vector<MergeSection> out;
    // Track names in the clip texts are looked up in the source state, where the added clips come
    // from.
    const S& source = preview.sourceState;

    if (const auto added = preview.addedTracks(); !added.empty()) {
        auto s = listSection("Tracks to add", "plus.circle.fill", Tint::green, RowLayout::track, &M::selectedTrackIDs);
        for (const S::Track& t : added)
            s.rows.push_back(MergeRow{t.id, t.name, {percentText(t.volume) + "% vol"}});
        out.push_back(std::move(s));
    }
    addTextSection(out,
                   listSection("Clips to add", "plus.circle.fill", Tint::green, RowLayout::text,
                               &M::selectedAddedClipIDs),
                   preview.addedClips(), [&](const S::Clip& c) {
                       // The lambda captures `source` by reference; it is safe because
                       // `addTextSection` calls it before returning. Example: startTime 2.5,
                       // duration 4 on track "Bass" reads "Clip at 2.5s on Bass, 4.0s long".
                       return "Clip at " + oneDecimalText(c.startTime) + "s" + onTrack(source, c.takeID) + ", " +
                              oneDecimalText(c.duration) + "s long";
                   });
    addTextSection(out,
                   listSection("MIDI clips to add", "plus.circle.fill", Tint::green, RowLayout::text,
                               &M::selectedAddedMidiClipIDs),
                   preview.addedMidiClips(), [&](const MIDIClip& c) {
                       return "MIDI clip at beat " + oneDecimalText(c.startBeat) + onTrack(source, c.takeID) + ", " +
                              oneDecimalText(c.durationBeats) + " beats long";
                   });
    if (const auto modified = preview.modifiedTracks(); !modified.empty()) {
        auto s = listSection("Modified tracks", "pencil.circle.fill", Tint::orange, RowLayout::trackPair,
                             &M::selectedModifiedTrackIDs);
        for (const TrackPair& p : modified) {
            // The row takes the target's name and lists only what differs, so a row can end up
            // with no texts at all.
            MergeRow row{p.id(), p.target.name, {}};
            if (p.target.name != p.source.name)
                row.texts.push_back("Name: " + p.target.name + std::string(arrow) + p.source.name);
            // Differences of 0.001 or less are not listed, e.g. 0.5 against 0.5005. The negated
            // test also lists a change when either volume is NaN.
            if (!(std::fabs(p.target.volume - p.source.volume) <= 0.001))
                row.texts.push_back("Volume: " + percentText(p.target.volume) + "%" + std::string(arrow) +
                                    percentText(p.source.volume) + "%");
            s.rows.push_back(std::move(row));
        }
        out.push_back(std::move(s));
    }
    addTextSection(out,
                   listSection("Moved clips", "arrow.right.circle.fill", Tint::blue, RowLayout::text,
                               &M::selectedModifiedClipIDs),
                   preview.modifiedClips(), [](const ClipPair& p) {
                       // Reads from the current position to the incoming one: target 1.0 and
                       // source 3.5 give "Clip moved: 1.0s → 3.5s".
                       return "Clip moved: " + oneDecimalText(p.target.startTime) + "s" + std::string(arrow) +
                              oneDecimalText(p.source.startTime) + "s";
                   });
    addTextSection(out,
                   listSection("Moved MIDI clips", "arrow.right.circle.fill", Tint::blue, RowLayout::text,
                               &M::selectedModifiedMidiClipIDs),
                   preview.modifiedMidiClips(), [](const MIDIClipPair& p) {
                       return "MIDI clip moved: beat " + oneDecimalText(p.target.startBeat) + std::string(arrow) +
                              oneDecimalText(p.source.startBeat);
                   });
    addTextSection(out,
                   listSection("Deleted tracks", "trash.circle.fill", Tint::red, RowLayout::text,
                               &M::selectedDeletedTrackIDs),
                   preview.deletedTracks(), [](const S::Track& t) { return "Track: " + t.name; });
    addTextSection(out,
                   listSection("Deleted clips", "trash.circle.fill", Tint::red, RowLayout::text,
                               &M::selectedDeletedClipIDs),
                   preview.deletedClips(),
                   [](const S::Clip& c) { return "Clip at " + oneDecimalText(c.startTime) + "s"; });
    addTextSection(out,
                   listSection("Deleted MIDI clips", "trash.circle.fill", Tint::red, RowLayout::text,
                               &M::selectedDeletedMidiClipIDs),
                   preview.deletedMidiClips(),
                   [](const MIDIClip& c) { return "MIDI clip at beat " + oneDecimalText(c.startBeat); });
    addTextSection(out,
                   listSection("Trimmed clips", "scissors.circle.fill", Tint::purple, RowLayout::text,
                               &M::selectedTrimmedClipIDs),
                   preview.trimmedClips(), [](const ClipPair& p) {
                       return "Duration: " + oneDecimalText(p.target.duration) + "s" + std::string(arrow) +
                              oneDecimalText(p.source.duration) + "s";
                   });
    addTextSection(out,
                   listSection("Clip mute changes", "speaker.slash.circle.fill", Tint::gray, RowLayout::text,
                               &M::selectedMutedClipIDs),
                   preview.mutedClips(),
                   [](const ClipPair& p) { return std::string(p.source.isMuted ? "Clip muted" : "Clip unmuted"); });
    addTextSection(out,
                   listSection("MIDI clip mute changes", "speaker.slash.circle.fill", Tint::gray, RowLayout::text,
                               &M::selectedMutedMidiClipIDs),
                   preview.mutedMidiClips(), [](const MIDIClipPair& p) {
                       return std::string(p.source.isMuted ? "MIDI clip muted" : "MIDI clip unmuted");
                   });
    addTextSection(out,
                   listSection("Track mute changes", "speaker.slash.circle.fill", Tint::gray, RowLayout::text,
                               &M::selectedMutedTrackIDs),
                   preview.mutedTracks(), [](const TrackPair& p) {
                       // The row is named after the target's track and states the source's mute
                       // state.
                       return p.target.name + ": " + (p.source.isMuted ? "muted" : "unmuted");
                   });
    addTextSection(out,
                   listSection("Track solo changes", "star.circle.fill", Tint::yellow, RowLayout::text,
                               &M::selectedSoloChangedTrackIDs),
                   preview.soloChangedTracks(), [](const TrackPair& p) {
                       return p.target.name + ": " + (p.source.isSolo ? "soloed" : "unsoloed");
                   });
    addTextSection(out,
                   listSection("Pan changes", "slider.horizontal.3", Tint::cyan, RowLayout::text,
                               &M::selectedPanChangedTrackIDs),
                   preview.panChangedTracks(), [](const TrackPair& p) {
                       // Pan is printed with the same truncation as volume, so -0.5 reads "-50%".
                       return p.target.name + ": " + percentText(p.target.pan) + "%" + std::string(arrow) +
                              percentText(p.source.pan) + "%";
                   });
    addTextSection(out,
                   listSection("Track order changes", "arrow.up.arrow.down.circle.fill", Tint::indigo,
                               RowLayout::text, &M::selectedOrderChangedTrackIDs),
                   preview.orderChangedTracks(), [](const TrackPair& p) {
                       return p.target.name + ": position " + std::to_string(p.target.order) + std::string(arrow) +
                              std::to_string(p.source.order);
                   });
    addTextSection(out,
                   listSection("Resized MIDI clips", "arrow.left.and.right.circle.fill", Tint::purple,
                               RowLayout::text, &M::selectedResizedMidiClipIDs),
                   preview.resizedMidiClips(), [](const MIDIClipPair& p) {
                       return "Duration: " + oneDecimalText(p.target.durationBeats) + " beats" + std::string(arrow) +
                              oneDecimalText(p.source.durationBeats) + " beats";
                   });
    // MIDI notes get no row each: one checkbox takes or leaves a whole category, and the count in
    // the title says how many notes are affected.
    addFlag(out, "Added MIDI notes", "plus.circle.fill", Tint::green, preview.addedMidiNotes().size(),
            &M::selectedAddedMidiNotes);
    addFlag(out, "Modified MIDI notes", "pencil.circle.fill", Tint::orange, preview.modifiedMidiNotes().size(),
            &M::selectedModifiedMidiNotes);
    addFlag(out, "Deleted MIDI notes", "trash.circle.fill", Tint::red, preview.deletedMidiNotes().size(),
            &M::selectedDeletedMidiNotes);
    addTextSection(out,
                   listSection("Renamed takes", "textformat.abc", Tint::orange, RowLayout::text,
                               &M::selectedRenamedTakeIDs),
                   preview.renamedTakes(),
                   [](const TakePair& p) { return p.target.name + std::string(arrow) + p.source.name; });
    // Shown only when the preview reports a tempo change; the section stores the result in
    // `selectedTempoChange` through its `flag` pointer.
    if (const auto tempo = preview.tempoChange()) {
        MergeSection s;
        s.form = SectionForm::tempo;
        s.title = "Tempo change";
        s.symbol = "metronome.fill";
        s.tint = Tint::pink;
        s.flag = &M::selectedTempoChange;
        // Both tempos are truncated, so a target of 120 and a source of 96.5 read "120 BPM → 96
        // BPM".
        s.detail = wholeText(tempo->target) + " BPM" + std::string(arrow) + wholeText(tempo->source) + " BPM";
        out.push_back(std::move(s));
    }
    return out;
}

} // namespace qv
