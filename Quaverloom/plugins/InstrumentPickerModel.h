#pragma once

#include "PluginComponents.h"
#include "midi/GeneralMIDIProgram.h"
#include "model/ProjectState.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

// The picker's rules: what a MIDI track plays, General MIDI program or installed instrument.
class InstrumentPickerModel {
public:
    enum class Tab { generalMIDI, auInstruments };
    static std::string_view tabLabel(Tab tab);

    InstrumentPickerModel(std::uint8_t currentMIDIProgram, std::optional<Plugin> currentInstrumentPlugin);

    static std::string programName(GeneralMIDIProgram program);

    Tab initialTab() const { return currentInstrumentPlugin_ ? Tab::auInstruments : Tab::generalMIDI; }
    // The search text trimmed of white space and lower-cased; one text serves both tabs.
    static std::string query(std::string_view searchText);
    // Families without a matching program are dropped; family names are not searched.
    static std::vector<GeneralMIDIFamily> filteredFamilies(std::string_view searchText);
    static std::vector<PluginComponent> filteredComponents(const std::vector<PluginComponent>& components,
                                                              std::string_view searchText);

    // No program is marked while the track plays an instrument plug-in.
    bool isCurrentProgram(std::uint8_t program) const;
    // By the three codes only: names may differ between machines.
    bool isCurrentInstrument(const PluginComponent& component) const;

private:
    std::uint8_t currentMIDIProgram_;
    std::optional<Plugin> currentInstrumentPlugin_;
};

} // namespace qv
