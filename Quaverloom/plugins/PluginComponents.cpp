/*
 * Turns catalogue entries into PluginComponent records and serves the plug-in browser with them.
 * listComponents gathers the components a role may use, browseComponents narrows them by role or
 * type filter and search text and sorts them by folded name, and selectComponent delivers the
 * chosen one to a callback or adds it to the song. The type codes are used only for display names
 * and for filtering.
 */
#include "PluginComponents.h"

#include "plugins/ComponentCodes.h"
#include "plugins/PluginCatalogue.h"

#include <algorithm>

namespace qv {

namespace {
// Compared only in typeNameFor, to give these types a display name.
constexpr std::uint32_t mixerType = fourCharCode("aumx");
constexpr std::uint32_t pannerType = fourCharCode("aupn");

bool contains(std::string_view haystack, std::string_view needle) {
    return haystack.find(needle) != std::string_view::npos;
}

// One code point of UTF-8 (bad bytes are taken one by one), folded for comparison: ASCII and
// Latin-1 letters fold to lower case; other scripts compare by code point.
char32_t nextFolded(std::string_view text, std::size_t& at) {
    // Example: "É" is C3 89, giving 0x03 from the lead byte, then (0x03 << 6) | 0x09 = 0xC9, which
    // folds to 0xE9. A lead byte without enough bytes after it is taken alone.
    const auto byte = static_cast<unsigned char>(text[at]);
    char32_t cp = byte;
    std::size_t length = 1;
    if (byte >= 0xF0 && at + 3 < text.size()) { cp = byte & 0x07; length = 4; }
    else if (byte >= 0xE0 && at + 2 < text.size()) { cp = byte & 0x0F; length = 3; }
    else if (byte >= 0xC0 && at + 1 < text.size()) { cp = byte & 0x1F; length = 2; }
    for (std::size_t i = 1; i < length; ++i) cp = (cp << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
    at += length;
    // 0xD7 is skipped because it is not a letter but sits inside the Latin-1 upper-case range.
    if ((cp >= 'A' && cp <= 'Z') || (cp >= 0xC0 && cp <= 0xDE && cp != 0xD7)) cp += 0x20;
    return cp;
}
} // namespace

// Example: type 1, subtype 2, manufacturer 3 gives "1_2_3"; the underscores keep different triples
// from running together.
std::string componentID(const PluginComponentDescription& d) {
    return std::to_string(d.componentType) + "_" + std::to_string(d.componentSubType) + "_" +
           std::to_string(d.componentManufacturer);
}

// Any type not listed here is named "Other".
std::string typeNameFor(std::uint32_t type) {
    if (type == component_type::effect) return "Effect";
    if (type == component_type::generator) return "Generator";
    if (type == component_type::musicEffect) return "Music Effect";
    if (type == component_type::instrument) return "Instrument";
    if (type == mixerType) return "Mixer";
    if (type == pannerType) return "Panner";
    return "Other";
}

PluginComponent::PluginComponent(const PluginComponentDescription& d, std::string name_,
                                       std::string manufacturerName_)
    : id(componentID(d)), name(std::move(name_)), manufacturerName(std::move(manufacturerName_)),
      componentType(d.componentType), componentSubType(d.componentSubType),
      componentManufacturer(d.componentManufacturer), typeName(typeNameFor(d.componentType)) {}

PluginComponent::PluginComponent(const CatalogueEntry& entry)
    : PluginComponent(entry.description, entry.name, entry.author) {}

// The return after the switch covers values outside the enumeration.
std::string_view toString(PluginTypeFilter filter) {
    switch (filter) {
    case PluginTypeFilter::all: return "All";
    case PluginTypeFilter::effects: return "Effects";
    case PluginTypeFilter::musicEffects: return "Music Effects";
    }
    return "All";
}

// An exact, case-sensitive match against the toString names.
std::optional<PluginTypeFilter> typeFilterFromString(std::string_view text) {
    for (auto filter : allTypeFilters)
        if (toString(filter) == text) return filter;
    return std::nullopt;
}

// Order is effects, then music effects, with instruments appended only for the instrument role;
// within each type the catalogue's order is kept.
std::vector<PluginComponent> listComponents(PluginCatalogue& catalogue, std::optional<PluginBrowserRole> role) {
    std::vector<PluginComponent> list;
    std::vector<std::uint32_t> types{component_type::effect, component_type::musicEffect};
    if (role == PluginBrowserRole::instrument) types.push_back(component_type::instrument);
    for (auto type : types)
        for (const auto& entry : catalogue.components(type)) list.emplace_back(entry);
    return list;
}

// Only A–Z are lowered; other bytes pass unchanged, so search ignores case only for ASCII letters.
std::string lowerCased(std::string_view text) {
    std::string out(text);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// q must already be lower-cased, as browseComponents does.
bool matchesQuery(const PluginComponent& c, std::string_view q) {
    return contains(lowerCased(c.name), q) || contains(lowerCased(c.manufacturerName), q);
}

// Compares one folded code point at a time. Example: "ab" against "abc" runs out on the left first
// and returns true; "Apple" against "apple" is false both ways.
bool nameLess(std::string_view a, std::string_view b) {
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        const auto x = nextFolded(a, i), y = nextFolded(b, j);
        if (x != y) return x < y;
    }
    return i >= a.size() && j < b.size();
}

std::vector<PluginComponent> browseComponents(const std::vector<PluginComponent>& components,
                                                 PluginTypeFilter filter, std::string_view searchText,
                                                 std::optional<PluginBrowserRole> role) {
    // A role overrides the filter: the instrument role keeps only instruments, the effect role
    // both effect kinds, whatever filter is chosen.
    const auto keepType = [&](std::uint32_t type) {
        if (role == PluginBrowserRole::instrument) return type == component_type::instrument;
        if (role == PluginBrowserRole::effect)
            return type == component_type::effect || type == component_type::musicEffect;
        switch (filter) {
        case PluginTypeFilter::all: return true;
        case PluginTypeFilter::effects: return type == component_type::effect;
        case PluginTypeFilter::musicEffects: return type == component_type::musicEffect;
        }
        return true;
    };
    const auto query = lowerCased(searchText);
    std::vector<PluginComponent> shown;
    for (const auto& c : components) {
        if (!keepType(c.componentType)) continue;
        if (!query.empty() && !matchesQuery(c, query)) continue;
        shown.push_back(c);
    }
    // A stable sort, so names that fold alike keep the order listComponents gave them.
    std::stable_sort(shown.begin(), shown.end(),
                     [](const PluginComponent& a, const PluginComponent& b) { return nameLess(a.name, b.name); });
    return shown;
}

// A callback takes priority over the song; without one, master comes before track. onSave runs in
// every case, even when nothing was added.
void selectComponent(const BrowserTarget& target, PluginSongEditing* song, const PluginComponent& component) {
    if (target.onComponentSelected) {
        target.onComponentSelected(component);
    } else if (song && target.isMaster) {
        song->addMasterPlugin(component.description(), component.name);
    } else if (song && target.trackID) {
        song->addTrackPlugin(*target.trackID, component.description(), component.name);
    }
    if (target.onSave) target.onSave();
}

} // namespace qv
