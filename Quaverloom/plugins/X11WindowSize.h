#pragma once

// Apart from the views: Xlib's macros (None, Bool, KeyPress...) collide with Qt's names.

#include <cstdint>
#include <optional>
#include <utility>

struct _XDisplay;

namespace qv {

// `child`, or when that is 0 the last child window of `parent`; 0 when there is none.
std::uintptr_t x11InterfaceWindow(_XDisplay* display, std::uintptr_t parent, std::uintptr_t child);
// The size of `window`; nothing when it is gone.
std::optional<std::pair<int, int>> x11WindowSize(_XDisplay* display, std::uintptr_t window);
// Asks the X server to tell this connection when `window` changes size, whoever changes it.
void x11WatchSize(_XDisplay* display, std::uintptr_t window);
// The window and new size of an X event as Qt's xcb connection hands it over, when it is a
// window's new geometry; nothing for any other event.
struct X11NewSize {
    std::uintptr_t window = 0;
    int width = 0, height = 0;
};
std::optional<X11NewSize> x11NewSize(const void* xcbEvent);

} // namespace qv
