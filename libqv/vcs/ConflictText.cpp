/*
 * Turns conflicting numeric values into unit-labelled display texts through integerText and
 * fixedText, with volume scaled to a percentage.
 */
#include "vcs/ConflictText.h"

#include "model/NumberText.h"
#include "model/ProjectState.h"

namespace qv {

std::string tempoText(double tempo) {
    return integerText(tempo) + " BPM";
}
std::string volumeText(double volume) {
    return integerText(volume * 100) + "%";
}
std::string panText(double pan) {
    // Pan -1 gives 0%, pan 0 gives (0 + 1) * 50 = 50%, and pan 1 gives 100%.
    return fixedText((pan + 1) * 50, 0) + "%";
}
std::string secondsText(double seconds) {
    return fixedText(seconds, 2) + "s";
}
std::string beatsText(double beats) {
    return fixedText(beats, 2) + " beats";
}
std::string noteText(const MIDINote& note) {
    return "Note " + std::to_string(note.pitch) + " @ " + fixedText(note.startBeat, 2);
}

} // namespace qv
