#pragma once

class QWidget;

namespace qv {

// Has the X server hand this program the keys of the standard Quit command pressed while the keyboard
// focus is anywhere in `window` (a top-level, its native window made), whatever Caps Lock and Num Lock
// are: also in a window of another client inside it, such as a plug-in's own interface, which would
// otherwise take them. Nothing off X11.
void grabQuitKeys(QWidget& window);

} // namespace qv
