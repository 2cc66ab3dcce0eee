/*
 * Finds a child window under a parent, reads a window's size, subscribes this display connection
 * to a window's structure events, and picks size changes out of raw XCB events.
 */
#include "X11WindowSize.h"

#include <X11/Xlib.h>
#include <xcb/xproto.h>

namespace qv {

std::uintptr_t x11InterfaceWindow(_XDisplay* display, std::uintptr_t parent, std::uintptr_t child) {
    // A known child is used without asking the server; otherwise the topmost child is taken, since
    // XQueryTree lists children from bottom to top of the stacking order.
    if (child) return child;
    Window root = 0, itsParent = 0, *children = nullptr;
    unsigned count = 0;
    Window window = 0;
    if (XQueryTree(display, static_cast<Window>(parent), &root, &itsParent, &children, &count) && count > 0)
        window = children[count - 1];
    // XQueryTree allocates the list, so it is freed here even when the count is 0.
    if (children) XFree(children);
    return window;
}

std::optional<std::pair<int, int>> x11WindowSize(_XDisplay* display, std::uintptr_t window) {
    XWindowAttributes attributes;
    // A 0 window or a failed query gives nothing rather than a stale size.
    if (!window || !XGetWindowAttributes(display, static_cast<Window>(window), &attributes)) return std::nullopt;
    return std::pair(attributes.width, attributes.height);
}

void x11WatchSize(_XDisplay* display, std::uintptr_t window) {
    // Each client has its own event mask on a window: the interface's own stays as it set it.
    XSelectInput(display, static_cast<Window>(window), StructureNotifyMask);
    // The flush sends the selection to the server now rather than with the next request.
    XFlush(display);
}

std::optional<X11NewSize> x11NewSize(const void* xcbEvent) {
    const auto* event = static_cast<const xcb_generic_event_t*>(xcbEvent);
    // The top bit of response_type marks events sent by another client; masking it off lets those
    // count as configure events too.
    if ((event->response_type & ~0x80) != XCB_CONFIGURE_NOTIFY) return std::nullopt;
    const auto* configure = static_cast<const xcb_configure_notify_event_t*>(xcbEvent);
    return X11NewSize{configure->window, configure->width, configure->height};
}

} // namespace qv
