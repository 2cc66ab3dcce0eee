/*
 * Answers questions about X windows for the tests, opening a new Xlib connection from the DISPLAY
 * environment on each call; the `Connection` deleter closes it when the call returns. When no
 * connection opens, each query returns its empty result: 0, no value, or an empty string.
 * Visibility takes the window's rectangle in root coordinates and intersects it with the
 * root-coordinate rectangle of each ancestor. It walks parents through XQueryTree until it passes
 * the root, whose parent is 0. The click is sent as a synthetic event and flushed before the
 * connection closes.
 */
#include "X11Probe.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <memory>

namespace qv::test {

namespace {
struct DisplayCloser {
    void operator()(Display* display) const { XCloseDisplay(display); }
};
using Connection = std::unique_ptr<Display, DisplayCloser>;

Connection connect() { return Connection(XOpenDisplay(nullptr)); }

// Overlap of two rectangles, with width and height clamped at zero when they do not meet. Example:
// {0,0,100,100} and {50,50,100,100} give {50,50,50,50}; {0,0,10,10} and {20,0,10,10} give width 0.
X11Rect intersect(X11Rect a, X11Rect b) {
    const int left = std::max(a.x, b.x), top = std::max(a.y, b.y);
    const int right = std::min(a.x + a.width, b.x + b.width), bottom = std::min(a.y + a.height, b.y + b.height);
    return {left, top, std::max(0, right - left), std::max(0, bottom - top)};
}

std::optional<X11Rect> rootRect(Display* display, Window window) {
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display, window, &attributes)) return std::nullopt;
    int x = 0, y = 0;
    Window child = 0;
    // Maps the window's own origin into root coordinates. The size comes unchanged from the
    // attributes, so no clipping happens here.
    XTranslateCoordinates(display, window, attributes.root, 0, 0, &x, &y, &child);
    return X11Rect{x, y, attributes.width, attributes.height};
}

Window parentOf(Display* display, Window window) {
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    // 0 on failure is also the value that ends the ancestor loop in x11Visibility.
    if (!XQueryTree(display, window, &root, &parent, &children, &count)) return 0;
    if (children) XFree(children);
    return parent;
}
} // namespace

std::uintptr_t x11LastChild(std::uintptr_t parent) {
    auto display = connect();
    if (!display) return 0;
    Window root = 0, itsParent = 0, *children = nullptr;
    unsigned count = 0;
    Window last = 0;
    if (XQueryTree(display.get(), Window(parent), &root, &itsParent, &children, &count) && count > 0)
        last = children[count - 1];
    if (children) XFree(children);
    return last;
}

std::optional<X11Visibility> x11Visibility(std::uintptr_t window) {
    auto display = connect();
    if (!display) return std::nullopt;
    XWindowAttributes attributes;
    // A window that is unmapped, or has an unmapped ancestor, is not IsViewable and gives no
    // value.
    if (!XGetWindowAttributes(display.get(), Window(window), &attributes) || attributes.map_state != IsViewable)
        return std::nullopt;
    const auto whole = rootRect(display.get(), Window(window));
    if (!whole) return std::nullopt;
    X11Visibility result{*whole, *whole};
    // Every ancestor up to and including the root clips its children to its own rectangle.
    for (Window ancestor = parentOf(display.get(), Window(window)); ancestor;
         ancestor = parentOf(display.get(), ancestor)) {
        const auto rect = rootRect(display.get(), ancestor);
        // One unreadable ancestor voids the whole answer instead of leaving a partly clipped
        // rectangle.
        if (!rect) return std::nullopt;
        result.visible = intersect(result.visible, *rect);
    }
    return result;
}

std::string x11TextProperty(std::uintptr_t window, const char* name) {
    auto display = connect();
    if (!display) return {};
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    const Atom property = XInternAtom(display.get(), name, False);
    std::string text;
    // Asks for up to 4096 32-bit units of STRING data. Only 8-bit format data is kept, where
    // `items` counts bytes.
    if (XGetWindowProperty(display.get(), Window(window), property, 0, 4096, False, XA_STRING, &type, &format, &items,
                           &after, &data) == Success &&
        data && format == 8)
        text.assign(reinterpret_cast<const char*>(data), items);
    if (data) XFree(data);
    return text;
}

void x11SendClick(std::uintptr_t window, int x, int y) {
    auto display = connect();
    if (!display) return;
    XEvent event{};
    event.xbutton.type = ButtonPress;
    event.xbutton.display = display.get();
    event.xbutton.window = Window(window);
    event.xbutton.root = DefaultRootWindow(display.get());
    event.xbutton.x = x;
    event.xbutton.y = y;
    event.xbutton.button = Button1;
    event.xbutton.same_screen = True;
    // With propagation off, only clients that selected ButtonPress on this very window receive the
    // event.
    XSendEvent(display.get(), Window(window), False, ButtonPressMask, &event);
    XFlush(display.get());
}

} // namespace qv::test
