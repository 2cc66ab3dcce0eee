// The editor window's size: the room the screen gives it, the interface's size it follows, and
// the scroll bars an interface larger than the room needs.
#include "PluginEditorSizing.h"

#include "PluginParameterView.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QScrollArea>
#include <QStyle>
#include <QTimer>

#include "X11WindowSize.h"

#include <cmath>

namespace qv {

namespace {
// Gives null when the application is not running on X11, so every X call below is skipped there.
_XDisplay* x11Display() {
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    return x11 ? x11->display() : nullptr;
}
} // namespace

InterfaceSizeFollower::InterfaceSizeFollower(ResizeHandler onResize)
    : onResize_(std::move(onResize)) {
    // The feature's handle is this object, which `requestSize` casts back, so the follower must
    // outlive the interface given the feature.
    resize_.handle = this;
    resize_.ui_resize = &InterfaceSizeFollower::requestSize;
}

InterfaceSizeFollower::~InterfaceSizeFollower() {
    QCoreApplication::instance()->removeNativeEventFilter(this);
}

void InterfaceSizeFollower::follow(std::uintptr_t parent, std::uintptr_t child) {
    // Interfaces that resize their own window without asking (and those that ask, once more) are
    // heard through the X server.
    auto* display = x11Display();
    // Without an X display `window_` stays 0 and nothing is watched, but `started_` is still set,
    // so sizes the interface asks for are still passed on.
    if (display) window_ = x11InterfaceWindow(display, parent, child);
    if (window_) {
        x11WatchSize(display, window_);
        QCoreApplication::instance()->installNativeEventFilter(this);
    }
    started_ = true;
}

EditorSize InterfaceSizeFollower::naturalSize() const {
    auto* display = x11Display();
    if (!display || !window_) return {};
    const auto size = x11WindowSize(display, window_);
    if (!size) return {};
    return {double(size->first), double(size->second)};
}

bool InterfaceSizeFollower::nativeEventFilter(const QByteArray& type, void* message, qintptr*) {
    if (type != "xcb_generic_event_t") return false;
    // Only size changes of the interface's own window count; returning false leaves every event to
    // Qt as well.
    if (const auto changed = x11NewSize(message); changed && changed->window == window_)
        sizeChanged({double(changed->width), double(changed->height)});
    return false;
}

void InterfaceSizeFollower::sizeChanged(EditorSize size) {
    if (size.width <= 0 || size.height <= 0) return;
    requested_ = size;
    // Before `follow` the size is only stored. While a call is pending, later sizes just overwrite
    // `requested_`: 300×200 then 400×250 in one turn give a single call with 400×250.
    if (!started_ || resizePending_) return;
    resizePending_ = true;
    // The zero-delay timer runs the handler outside the interface's own call, and it is dropped if
    // the follower is destroyed first.
    QTimer::singleShot(0, this, [this] {
        resizePending_ = false;
        if (onResize_) onResize_(requested_);
    });
}

int InterfaceSizeFollower::requestSize(LV2UI_Feature_Handle handle, int width, int height) {
    // Nonzero refuses the request and 0 accepts it.
    if (width <= 0 || height <= 0) return 1;
    static_cast<InterfaceSizeFollower*>(handle)->sizeChanged({double(width), double(height)});
    return 0;
}

void PluginParameterView::setRoom(EditorSize room) {
    room_ = room;
    refresh();
}

EditorSizeLimits PluginParameterView::sizeLimits() const {
    const auto limits = editorSizeLimits(hasPluginInterface(), pluginViewSize_);
    if (!hasPluginInterface()) return limits;
    return withScrollBars(
        limits, room_,
        interfaceLayer_->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, interfaceLayer_));
}

EditorSize PluginParameterView::wantedSize() const {
    const auto limits = sizeLimits();
    // The editor asks for its smallest allowed size.
    return {limits.minWidth, limits.minHeight};
}

void PluginParameterView::interfaceResized(EditorSize size) {
    if (size == pluginViewSize_) return;
    pluginViewSize_ = size;
    // Rounded up so a fractional size is never cut: 400.5 becomes 401.
    interfaceFrame_->setMinimumSize(int(std::ceil(size.width)), int(std::ceil(size.height)));
    refresh();
    emit interfaceSizeChanged();
}

} // namespace qv
