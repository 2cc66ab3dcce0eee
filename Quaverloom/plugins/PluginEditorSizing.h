#pragma once

// How a plug-in's embedded interface tells the editor its size: asked for through the resize
// feature, or made by resizing its own X window without asking.

#include "ParameterModel.h"

#include <QAbstractNativeEventFilter>
#include <QObject>

#include <lv2/ui/ui.h>

#include <cstdint>
#include <functional>

namespace qv {

// Follows the size of one interface's window. Sizes asked for before `follow` are kept, not
// told; after it each new size goes to `onResize` once per turn of the event loop, with the last
// size: an interface may resize in steps, and it may ask from inside a call the editor made into it.
class InterfaceSizeFollower : public QObject, private QAbstractNativeEventFilter {
public:
    using ResizeHandler = std::function<void(EditorSize size)>;
    explicit InterfaceSizeFollower(ResizeHandler onResize);
    ~InterfaceSizeFollower() override;

    // The resize feature the interface is given.
    LV2UI_Resize* resizeFeature() { return &resize_; }
    // Watches the interface's window through the X server: `child`, or when that is 0 the last
    // child window of `parent`. Sizes are told from here on.
    void follow(std::uintptr_t parent, std::uintptr_t child);
    EditorSize requestedSize() const { return requested_; }
    // The size of the window the interface made, for interfaces that never ask to be resized:
    // they draw for that size, and anything smaller clips them.
    EditorSize naturalSize() const;

private:
    bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override;
    void sizeChanged(EditorSize size);
    static int requestSize(LV2UI_Feature_Handle handle, int width, int height);

    ResizeHandler onResize_;
    LV2UI_Resize resize_{};
    std::uintptr_t window_ = 0; // the interface's own X window
    EditorSize requested_{};
    bool started_ = false;
    bool resizePending_ = false;
};

} // namespace qv
