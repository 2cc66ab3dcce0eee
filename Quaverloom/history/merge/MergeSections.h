#pragma once

// What the merge panel shows of a MergePreview: one entry per kind of change, in the panel's order,
// with the row texts the user reads before choosing. Plain values, computed once per preview.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "project/merge/MergePreview.h"
#include "project/merge/MergeSelection.h"

namespace qv {

// The named colours of headings and option tints; the widgets map them to real colours.
enum class Tint { green, orange, blue, red, purple, gray, yellow, cyan, indigo, pink };

enum class SectionForm {
    list,     // a heading and one checkbox row per changed item
    flag,     // one checkbox for a whole list (the MIDI-note categories); its label is the heading
    tempo,    // the tempo checkbox: heading plus the change as `detail`
};

enum class RowLayout {
    track,     // the bare track name and a volume text at the far side
    trackPair, // the target's track name above its name and volume changes
    text,      // one text
};

struct MergeRow {
    Uuid id;
    std::string name;               // the bare name of the track layouts; empty otherwise
    std::vector<std::string> texts; // track: the volume; trackPair: one or two changes; text: the line
};

struct MergeSection {
    SectionForm form = SectionForm::list;
    std::string title;
    std::string symbol; // symbol name of the heading's image
    Tint tint = Tint::gray;
    RowLayout layout = RowLayout::text;
    std::vector<MergeRow> rows;                // list sections
    UuidSet MergeSelection::*set = nullptr;    // list sections
    bool MergeSelection::*flag = nullptr;      // flag and tempo sections
    std::string detail;                        // tempo: "120 BPM → 96 BPM"
};

// The sections with something to show, in the panel's order. Besides the preview's categories,
// clips and MIDI clips the source added have sections of their own ("Clips to add", "MIDI clips to
// add") after "Tracks to add": the selection takes them too, so they must be seen to be chosen.
std::vector<MergeSection> mergeSections(const MergePreview& preview);

// Number texts of the rows. A value that cannot be shown (not finite, or beyond the 64-bit range
// for whole numbers) reads "?".
std::string percentText(double fraction); // truncated toward zero: 0.57 -> "56", -0.5 -> "-50"
std::string wholeText(double value);      // truncated toward zero: 96.5 -> "96"
std::string oneDecimalText(double value); // "%.1f" whatever the locale: 12.25 -> "12.2"

// "Merging 'chorus-idea' into 'main'".
std::string mergingText(const MergePreview& preview);

} // namespace qv
