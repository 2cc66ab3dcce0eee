#pragma once

// What the X server says about an embedded interface's window, through a connection of the test's
// own. Apart from the tests' Qt code: Xlib's macros collide with Qt's names.

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

namespace qv::test {

struct X11Rect {
    int x = 0, y = 0, width = 0, height = 0;
    bool operator==(const X11Rect&) const = default;
};
inline void PrintTo(const X11Rect& r, std::ostream* out) { *out << r.width << "x" << r.height << "+" << r.x << "+" << r.y; }

// The last child of `parent` (an embedded interface's window), 0 when it has none.
std::uintptr_t x11LastChild(std::uintptr_t parent);

// `window`'s rectangle in root coordinates, and the part of it that no ancestor (nor the screen)
// clips; nothing when the window is not viewable.
struct X11Visibility {
    X11Rect whole;
    X11Rect visible;
};
std::optional<X11Visibility> x11Visibility(std::uintptr_t window);

// A STRING property of `window`, empty when it has none.
std::string x11TextProperty(std::uintptr_t window, const char* name);

// A left-button press at (x, y) of `window`, delivered to whoever listens for it there.
void x11SendClick(std::uintptr_t window, int x, int y);

} // namespace qv::test
