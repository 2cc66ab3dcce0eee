#pragma once

#include "PluginSongEditing.h"
#include "model/ProjectState.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

class PluginCatalogue;
struct CatalogueEntry;

// One installed plug-in as the browser and the instrument picker list it.
struct PluginComponent {
    std::string id;
    std::string name;
    std::string manufacturerName;
    std::uint32_t componentType = 0;
    std::uint32_t componentSubType = 0;
    std::uint32_t componentManufacturer = 0;
    std::string typeName;

    PluginComponent() = default;
    PluginComponent(const PluginComponentDescription& description, std::string name,
                       std::string manufacturerName);
    explicit PluginComponent(const CatalogueEntry& entry);

    PluginComponentDescription description() const {
        return {componentType, componentSubType, componentManufacturer};
    }
    bool operator==(const PluginComponent&) const = default;
};

std::string componentID(const PluginComponentDescription& description);
std::string typeNameFor(std::uint32_t componentType);

enum class PluginTypeFilter { all, effects, musicEffects };
inline constexpr PluginTypeFilter allTypeFilters[] = {PluginTypeFilter::all, PluginTypeFilter::effects,
                                                        PluginTypeFilter::musicEffects};
std::string_view toString(PluginTypeFilter filter);
std::optional<PluginTypeFilter> typeFilterFromString(std::string_view text);

enum class PluginBrowserRole { effect, instrument };

// Effects, then music effects, then (for the instrument role only) instruments, each group in the
// catalogue's order.
std::vector<PluginComponent> listComponents(PluginCatalogue& catalogue, std::optional<PluginBrowserRole> role);
// The components to show, sorted by name. A role decides the types by itself (instruments for
// `instrument`, effects and music effects for `effect`); without one the filter does.
std::vector<PluginComponent> browseComponents(const std::vector<PluginComponent>& components,
                                                 PluginTypeFilter filter, std::string_view searchText,
                                                 std::optional<PluginBrowserRole> role = std::nullopt);

// Where a browser sends the chosen component.
struct BrowserTarget {
    std::optional<Uuid> trackID;
    bool isMaster = false;
    std::optional<PluginBrowserRole> targetRole;
    std::function<void(const PluginComponent&)> onComponentSelected;
    std::function<void()> onSave;
};
// Hands the choice over or adds it to the song, then calls onSave; the caller closes the browser.
void selectComponent(const BrowserTarget& target, PluginSongEditing* song, const PluginComponent& component);

// Lower-cases ASCII letters and leaves other bytes alone: UTF-8 sequences stay intact.
std::string lowerCased(std::string_view text);
// Whether the lower-cased name or maker contains an already lower-cased query.
bool matchesQuery(const PluginComponent& component, std::string_view loweredQuery);
// Case-insensitive ordering for display: ASCII and Latin-1 capitals fold to small letters, other
// characters order by code point.
bool nameLess(std::string_view a, std::string_view b);

} // namespace qv
