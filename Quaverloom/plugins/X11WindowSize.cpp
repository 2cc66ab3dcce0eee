#include "X11WindowSize.h"

#include <X11/Xlib.h>

namespace qv {

std::optional<std::pair<int, int>> x11ChildWindowSize(_XDisplay* display, std::uintptr_t parent, std::uintptr_t child) {
    Window window = static_cast<Window>(child);
    if (!window) {
        Window root = 0, itsParent = 0, *children = nullptr;
        unsigned count = 0;
        if (XQueryTree(display, static_cast<Window>(parent), &root, &itsParent, &children, &count) && count > 0)
            window = children[count - 1];
        if (children) XFree(children);
    }
    XWindowAttributes attributes;
    if (!window || !XGetWindowAttributes(display, window, &attributes)) return std::nullopt;
    return std::pair(attributes.width, attributes.height);
}

} // namespace qv
