#pragma once

class QWidget;

namespace qv {

// Has the X server hand this program the keys of the standard Quit command pressed while the keyboard
// focus is anywhere in `window` (a top-level, its native window made), whatever Caps Lock and Num Lock
// are: also in a window of another client inside it, such as a plug-in's own interface, which would
// otherwise take them. Nothing off X11.
void grabQuitKeys(QWidget& window);

// Gives the keyboard to `window` (a top-level just shown) at once, where no window manager stands
// between: the X server then sends it the keys pressed from now on, while the program may still be
// busy before it hears its window was mapped. Nothing where a window manager maps windows (it gives
// the keyboard itself) or off X11.
void takeKeyboardIfMapped(QWidget& window);

} // namespace qv
