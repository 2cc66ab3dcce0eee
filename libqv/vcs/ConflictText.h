#pragma once

// Display texts of conflicting values; the merge preview shows the same texts as conflict detection.

#include <string>

namespace qv {

struct MIDINote;

std::string tempoText(double tempo);        // "120 BPM"
std::string volumeText(double volume);      // "80%"
std::string panText(double pan);            // "50%" is the centre
std::string secondsText(double seconds);    // "1.50s"
std::string beatsText(double beats);        // "2.00 beats"
std::string noteText(const MIDINote& note); // "Note 60 @ 1.50"

} // namespace qv
