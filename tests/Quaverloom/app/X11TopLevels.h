#pragma once

// The top-level windows a process maps, as the X server reports them to a connection of the test's
// own. Apart from the tests' Qt code: Xlib's macros collide with Qt's names.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <sys/types.h>

namespace qv::test {

class X11TopLevels {
public:
    // Watches from now on the windows mapped straight on the root (menus and tooltips aside): made
    // before the process it watches starts, so none of its windows is missed.
    X11TopLevels();
    ~X11TopLevels();
    X11TopLevels(const X11TopLevels&) = delete;
    X11TopLevels& operator=(const X11TopLevels&) = delete;

    // The first window `pid` mapped, once it is; nothing when none is within `guard`. Only that
    // process's windows are listed from then on.
    std::optional<std::uintptr_t> waitForFirst(pid_t pid, std::chrono::milliseconds guard);
    // Reads what the server has told so far.
    void update();
    // Every window mapped so far, in order; a window mapped again is listed again.
    const std::vector<std::uintptr_t>& mapped() const { return mapped_; }
    const std::vector<std::uintptr_t>& unmapped() const { return unmapped_; }

    // Puts the pointer in the screen's bottom-right corner, away from where the program places
    // its windows.
    void parkPointer();
    // Puts the pointer in the middle of `window`.
    void pointAt(std::uintptr_t window);
    // Whether the pointer lies over `window` (a top-level).
    bool pointerOver(std::uintptr_t window);

    // Whether `window` has the keyboard, waiting for it to take it; false when it has not within `guard`.
    bool waitForKeyboard(std::uintptr_t window, std::chrono::milliseconds guard);

    // Gives `window` the keyboard as an X client that reads its keys itself does (a plug-in's own
    // interface): this connection takes the key events there, and the focus moves to it.
    void takeKeyboard(std::uintptr_t window);

private:
    void handlePending();

    struct Connection;
    std::unique_ptr<Connection> x_;
    pid_t pid_ = 0;
    std::vector<std::uintptr_t> mapped_, unmapped_;
};

} // namespace qv::test
