#include "X11Keys.h"

#include <QGuiApplication>
#include <QKeySequence>
#include <QWidget>

// After Qt's headers: Xlib's macros (None, Bool, KeyPress...) collide with Qt's names.
#include <X11/Xlib.h>

namespace qv {

void grabQuitKeys(QWidget& window) {
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (!x11) return;
    Display* display = x11->display();
    for (const QKeySequence& sequence : QKeySequence::keyBindings(QKeySequence::Quit)) {
        if (sequence.count() != 1) continue;
        const QKeyCombination combination = sequence[0];
        // Latin-1 keys, whose X keysym is their Qt code; Quit has no other.
        const int key = combination.key();
        const KeyCode code =
            key >= 0x20 && key <= 0xff ? XKeysymToKeycode(display, static_cast<KeySym>(key)) : 0;
        if (!code) continue;
        const Qt::KeyboardModifiers held = combination.keyboardModifiers();
        const unsigned modifiers =
            (held & Qt::ShiftModifier ? ShiftMask : 0) | (held & Qt::ControlModifier ? ControlMask : 0) |
            (held & Qt::AltModifier ? Mod1Mask : 0) | (held & Qt::MetaModifier ? Mod4Mask : 0);
        // A grab matches its modifiers exactly: one for each state of Caps Lock and Num Lock (Mod2).
        for (const unsigned locks :
             {0u, unsigned(LockMask), unsigned(Mod2Mask), unsigned(LockMask | Mod2Mask)})
            XGrabKey(display, code, modifiers | locks, static_cast<Window>(window.winId()), False,
                     GrabModeAsync, GrabModeAsync);
    }
    XFlush(display);
}

void takeKeyboardIfMapped(QWidget& window) {
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (!x11 || !window.windowHandle()) return;
    Display* display = x11->display();
    const auto id = static_cast<Window>(window.winId());
    // Asked after the map request on the same connection: viewable now unless a window manager
    // took the request over, and focusing a window that is not viewable is an error.
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display, id, &attributes) || attributes.map_state != IsViewable) return;
    XSetInputFocus(display, id, RevertToParent, CurrentTime);
    XFlush(display);
}

} // namespace qv
