/*
 * Watches X11 events application-wide for a DestroyNotify naming the window the widget holds at
 * that moment, and reports it once through a queued signal. The filter is installed on
 * construction and removed on destruction. It never consumes an event.
 */
#include "WindowDestroyedWatch.h"

#include <QCoreApplication>

#include <xcb/xcb.h>

namespace qv {

WindowDestroyedWatch::WindowDestroyedWatch(QWidget& window, QObject* parent)
    : QObject(parent)
    , window_(&window) {
    QCoreApplication::instance()->installNativeEventFilter(this);
}

WindowDestroyedWatch::~WindowDestroyedWatch() {
    // At shutdown the application object may already be gone.
    if (auto* app = QCoreApplication::instance()) app->removeNativeEventFilter(this);
}

bool WindowDestroyedWatch::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) {
    if (told_ || !window_ || eventType != "xcb_generic_event_t") return false;
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    // Masking with 0x7f drops the flag set on events sent by another client, so those notices
    // count too.
    if ((event->response_type & 0x7f) != XCB_DESTROY_NOTIFY) return false;
    const auto* destroyed = static_cast<const xcb_destroy_notify_event_t*>(message);
    // Qt clears the id of a window it destroys before the server's notice comes back.
    const WId current = window_->internalWinId();
    if (current == 0 || destroyed->window != current) return false;
    // Once set, later notices are ignored.
    told_ = true;
    QMetaObject::invokeMethod(this, &WindowDestroyedWatch::destroyedFromOutside, Qt::QueuedConnection);
    return false;
}

} // namespace qv
