#pragma once
// What the plug-in screen tests share: the plug-ins installed for tests (the test bundle, then the
// system's), and a song screen's library that does nothing.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "plugins/PluginCatalogue.h"
#include "plugins/PluginComponents.h"
#include "song/SongScreenServices.h"

namespace qv::test {

inline PluginCatalogue& catalogue() {
    static PluginCatalogue instance(std::string(QV_TEST_LV2_DIR) + ":/usr/lib/lv2");
    return instance;
}

inline PluginComponent component(const std::string& name) {
    for (const auto& entry : catalogue().components())
        if (entry.name == name) return PluginComponent(entry);
    ADD_FAILURE() << name << " is not installed";
    return {};
}

class NoLibrary : public SongLibraryAccess {
public:
    void clearSongSelection() override {}
    std::optional<RemoteMergeConflictSet> takeSongConflicts(const Uuid&) override { return std::nullopt; }
    void showFeedbackForm(QWidget*) override {}
};

} // namespace qv::test
