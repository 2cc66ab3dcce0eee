#pragma once

#include <QAbstractNativeEventFilter>
#include <QObject>
#include <QPointer>
#include <QWidget>

namespace qv {

// Tells when another X client destroys a top-level window of ours (XDestroyWindow): Qt itself takes
// no notice, and the window would be gone while the program runs on. A native window Qt replaces or
// destroys itself is not such an end: only the window the widget holds at the time counts.
class WindowDestroyedWatch : public QObject, public QAbstractNativeEventFilter {
    Q_OBJECT
public:
    explicit WindowDestroyedWatch(QWidget& window, QObject* parent = nullptr);
    ~WindowDestroyedWatch() override;

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

signals:
    // Queued: the window system's event is done with before anything reacts.
    void destroyedFromOutside();

private:
    QPointer<QWidget> window_;
    bool told_ = false;
};

} // namespace qv
