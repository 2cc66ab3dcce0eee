/*
 * Watches the X server for top-level windows mapped by one process, and moves the pointer and
 * keyboard focus onto them. The constructor subscribes to the root window's structure notices.
 * handlePending, reached through update and the waits, sorts those notices into windows mapped
 * whose _NET_WM_PID equals pid_ and, of those, windows later unmapped. Every method returns at
 * once if no display could be opened.
 */
#include "X11TopLevels.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <algorithm>

#include <poll.h>

namespace qv::test {

// Opens the display named by the environment; display stays null on failure, and only an opened
// one is closed.
struct X11TopLevels::Connection {
    Display* display = XOpenDisplay(nullptr);
    ~Connection() {
        if (display) XCloseDisplay(display);
    }
};

namespace {

// A window gone by the time its notice is read answers with an error, which must not end the test.
int ignoreError(Display*, XErrorEvent*) {
    return 0;
}

// Reads _NET_WM_PID as one 32-bit CARDINAL, or nothing if it is absent or shaped otherwise. Xlib
// hands 32-bit items back as longs, hence the unsigned long read.
std::optional<pid_t> windowPid(Display* display, Window window) {
    const auto previous = XSetErrorHandler(&ignoreError);
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    std::optional<pid_t> pid;
    if (XGetWindowProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), 0, 1, False,
                           XA_CARDINAL, &type, &format, &items, &after, &data) == Success &&
        data && format == 32 && items == 1)
        pid = static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data));
    if (data) XFree(data);
    XSetErrorHandler(previous);
    return pid;
}

} // namespace

X11TopLevels::X11TopLevels()
    : x_(std::make_unique<Connection>()) {
    if (!x_->display) return;
    // Substructure notices on the root report maps and unmaps of its children, the top levels. The
    // sync makes the selection take effect before any later window maps.
    XSelectInput(x_->display, DefaultRootWindow(x_->display), SubstructureNotifyMask);
    XSync(x_->display, False);
}

X11TopLevels::~X11TopLevels() = default;

// Only reads what is already queued, so it never blocks. Override-redirect windows such as menus
// are skipped.
void X11TopLevels::handlePending() {
    while (XPending(x_->display) > 0) {
        XEvent event;
        XNextEvent(x_->display, &event);
        if (event.type == MapNotify && !event.xmap.override_redirect &&
            windowPid(x_->display, event.xmap.window) == pid_)
            mapped_.push_back(event.xmap.window);
        // Only windows already seen mapped: their pid may be gone with them.
        if (event.type == UnmapNotify && std::ranges::find(mapped_, event.xunmap.window) != mapped_.end())
            unmapped_.push_back(event.xunmap.window);
    }
}

void X11TopLevels::update() {
    if (!x_->display) return;
    // The round trip makes the server deliver every notice raised so far before they are read.
    XSync(x_->display, False);
    handlePending();
}

std::optional<std::uintptr_t> X11TopLevels::waitForFirst(pid_t pid, std::chrono::milliseconds guard) {
    if (!x_->display) return std::nullopt;
    pid_ = pid;
    const auto end = std::chrono::steady_clock::now() + guard;
    update();
    // Each pass waits on the connection for at most the time left, e.g. 500 ms of a 2000 ms guard
    // after 1500 ms, then reads what arrived.
    while (mapped_.empty()) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd ready{ConnectionNumber(x_->display), POLLIN, 0};
        poll(&ready, 1, static_cast<int>(left.count()));
        handlePending();
    }
    // The earliest window seen, which may be one found before this call.
    return mapped_.front();
}

void X11TopLevels::parkPointer() {
    if (!x_->display) return;
    const Window root = DefaultRootWindow(x_->display);
    // The bottom-right pixel, e.g. 1919,1079 on a 1920x1080 screen.
    XWarpPointer(x_->display, 0, root, 0, 0, 0, 0, DisplayWidth(x_->display, DefaultScreen(x_->display)) - 1,
                 DisplayHeight(x_->display, DefaultScreen(x_->display)) - 1);
    XSync(x_->display, False);
}

void X11TopLevels::pointAt(std::uintptr_t window) {
    if (!x_->display) return;
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(x_->display, Window(window), &attributes)) return;
    // The window's middle, in its own coordinates.
    XWarpPointer(x_->display, 0, Window(window), 0, 0, 0, 0, attributes.width / 2, attributes.height / 2);
    XSync(x_->display, False);
}

bool X11TopLevels::pointerOver(std::uintptr_t window) {
    if (!x_->display) return false;
    Window root = 0, child = 0;
    int rootX = 0, rootY = 0, x = 0, y = 0;
    unsigned mask = 0;
    XQueryPointer(x_->display, DefaultRootWindow(x_->display), &root, &child, &rootX, &rootY, &x, &y, &mask);
    // child is the root's child under the pointer, so only a top-level window can match.
    return child == Window(window);
}

bool X11TopLevels::waitForKeyboard(std::uintptr_t window, std::chrono::milliseconds guard) {
    if (!x_->display) return false;
    const auto end = std::chrono::steady_clock::now() + guard;
    // This replaces any mask this client set on the window before.
    XSelectInput(x_->display, Window(window), FocusChangeMask); // wakes the wait below as it moves
    const auto focused = [&] {
        Window focus = 0;
        int revert = 0;
        XGetInputFocus(x_->display, &focus, &revert);
        return focus == Window(window);
    };
    while (!focused()) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd ready{ConnectionNumber(x_->display), POLLIN, 0};
        poll(&ready, 1, static_cast<int>(left.count()));
        handlePending();
    }
    return true;
}

void X11TopLevels::takeKeyboard(std::uintptr_t window) {
    if (!x_->display) return;
    XSelectInput(x_->display, Window(window), KeyPressMask | KeyReleaseMask);
    // If the window becomes unviewable, focus passes to its parent.
    XSetInputFocus(x_->display, Window(window), RevertToParent, CurrentTime);
    XSync(x_->display, False);
}

} // namespace qv::test
