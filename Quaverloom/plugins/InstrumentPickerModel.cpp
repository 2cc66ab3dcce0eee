/*
 * Holds the track's current MIDI program and optional instrument plug-in, and answers which tab
 * opens, what a search keeps and which entry is marked. Search text goes through query once per
 * call, and both filters keep entries in their given order.
 */
#include "InstrumentPickerModel.h"

namespace qv {

std::string_view InstrumentPickerModel::tabLabel(Tab tab) {
    return tab == Tab::generalMIDI ? "General MIDI" : "AU Instruments";
}

InstrumentPickerModel::InstrumentPickerModel(std::uint8_t currentMIDIProgram, std::optional<Plugin> currentInstrumentPlugin)
    : currentMIDIProgram_(currentMIDIProgram), currentInstrumentPlugin_(std::move(currentInstrumentPlugin)) {}

std::string InstrumentPickerModel::programName(GeneralMIDIProgram program) { return std::string(name(program)); }

std::string InstrumentPickerModel::query(std::string_view text) {
    constexpr std::string_view blanks = " \t\n\r\v\f";
    const auto first = text.find_first_not_of(blanks);
    // All-blank text gives an empty query, which both filters treat as no filter. Example: '
    // Piano ' becomes 'piano'.
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(blanks);
    return lowerCased(text.substr(first, last - first + 1));
}

std::vector<GeneralMIDIFamily> InstrumentPickerModel::filteredFamilies(std::string_view searchText) {
    const auto q = query(searchText);
    const auto& families = generalMIDIFamilies();
    if (q.empty()) return {families.begin(), families.end()};
    std::vector<GeneralMIDIFamily> out;
    for (const auto& family : families) {
        // A kept family holds only its matching programs, in catalogue order.
        GeneralMIDIFamily kept{family.name, {}};
        // The query may match anywhere in the lower-cased program name, not only at its start.
        for (auto program : family.programs)
            if (lowerCased(programName(program)).find(q) != std::string::npos) kept.programs.push_back(program);
        if (!kept.programs.empty()) out.push_back(std::move(kept));
    }
    return out;
}

std::vector<PluginComponent> InstrumentPickerModel::filteredComponents(
    const std::vector<PluginComponent>& components, std::string_view searchText) {
    const auto q = query(searchText);
    // An empty query returns the components unchanged; matchesQuery receives the text already
    // trimmed and lower-cased.
    if (q.empty()) return components;
    std::vector<PluginComponent> out;
    for (const auto& c : components)
        if (matchesQuery(c, q)) out.push_back(c);
    return out;
}

bool InstrumentPickerModel::isCurrentProgram(std::uint8_t program) const {
    return !currentInstrumentPlugin_ && program == currentMIDIProgram_;
}

bool InstrumentPickerModel::isCurrentInstrument(const PluginComponent& component) const {
    return currentInstrumentPlugin_ && currentInstrumentPlugin_->componentDescription.componentType == component.componentType &&
           currentInstrumentPlugin_->componentDescription.componentSubType == component.componentSubType &&
           currentInstrumentPlugin_->componentDescription.componentManufacturer == component.componentManufacturer;
}

} // namespace qv
