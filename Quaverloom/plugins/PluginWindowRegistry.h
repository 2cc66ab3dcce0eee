#pragma once

#include "model/Uuid.h"

#include <functional>
#include <map>
#include <utility>
#include <vector>

namespace qv {

// Which window shows which plug-in's editor: at most one per plug-in of a song. Windows are
// keyed by song too, so two open songs never share one and a closed song's windows can be found.
// `Window` is a non-owning handle (a pointer); the caller owns and closes the windows.
template <class Window>
class PluginWindowRegistry {
public:
    struct Key {
        Uuid songID;
        Uuid pluginID;
        auto operator<=>(const Key&) const = default;
    };

    // The window already showing `key` when it is visible; otherwise a new one from `make`, which
    // takes the entry (a hidden earlier window is forgotten, not closed).
    template <class IsVisible, class Make>
    std::pair<Window, bool> open(const Key& key, IsVisible isVisible, Make make) {
        if (auto it = windows_.find(key); it != windows_.end() && isVisible(it->second)) return {it->second, false};
        Window window = make();
        windows_[key] = window;
        return {window, true};
    }

    // A closing window forgets its entry only while the entry still holds it: a later window for
    // the same plug-in stays reachable.
    void windowClosed(const Key& key, Window window) {
        if (auto it = windows_.find(key); it != windows_.end() && it->second == window) windows_.erase(it);
    }

    // The windows of a song that closes or is replaced, removed from the registry for the caller
    // to close, so no editor can save into a stale project.
    std::vector<Window> takeSong(const Uuid& songID) {
        std::vector<Window> taken;
        for (auto it = windows_.begin(); it != windows_.end();) {
            if (it->first.songID == songID) {
                taken.push_back(it->second);
                it = windows_.erase(it);
            } else {
                ++it;
            }
        }
        return taken;
    }

    Window find(const Key& key) const {
        auto it = windows_.find(key);
        return it == windows_.end() ? Window{} : it->second;
    }
    std::size_t size() const { return windows_.size(); }

private:
    std::map<Key, Window> windows_;
};

} // namespace qv
