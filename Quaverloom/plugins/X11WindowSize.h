#pragma once

// Apart from the views: Xlib's macros (None, Bool, KeyPress...) collide with Qt's names.

#include <cstdint>
#include <optional>
#include <utility>

struct _XDisplay;

namespace qv {

// The size of `child`, or when that is 0 of the last child window of `parent`; nothing when there
// is none.
std::optional<std::pair<int, int>> x11ChildWindowSize(_XDisplay* display, std::uintptr_t parent, std::uintptr_t child);

} // namespace qv
