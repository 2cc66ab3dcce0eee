#include "WindowFrames.h"

#include <QEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QStringList>
#include <QWidget>

#include <algorithm>
#include <optional>

#include "storage/UserDefaults.h"

namespace qv {

namespace {

struct StoredFrame {
    QRect frame;
    bool maximized = false;
};

// "x y width height", then " maximized" when it was (no commas: an INI file would read a list);
// anything else (a hand-edited or foreign value) reads as nothing stored.
std::optional<StoredFrame> parse(const std::string& text) {
    const QStringList parts = QString::fromStdString(text).split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (parts.size() != 4 && !(parts.size() == 5 && parts[4] == QLatin1String("maximized"))) return std::nullopt;
    int numbers[4];
    for (int i = 0; i < 4; ++i) {
        bool ok = false;
        numbers[i] = parts[i].toInt(&ok);
        if (!ok) return std::nullopt;
    }
    constexpr int far = 1'000'000;
    const auto within = [](int n, int low, int high) { return n >= low && n <= high; };
    if (!within(numbers[0], -far, far) || !within(numbers[1], -far, far) || !within(numbers[2], 1, far) ||
        !within(numbers[3], 1, far))
        return std::nullopt;
    return StoredFrame{QRect(numbers[0], numbers[1], numbers[2], numbers[3]), parts.size() == 5};
}

std::string written(const QRect& frame, bool maximized) {
    return QStringLiteral("%1 %2 %3 %4%5")
        .arg(frame.x())
        .arg(frame.y())
        .arg(frame.width())
        .arg(frame.height())
        .arg(maximized ? QStringLiteral(" maximized") : QString())
        .toStdString();
}

std::string windowFrameKey(std::string_view identifier) {
    return "windowFrame." + std::string(identifier);
}

// `frame` moved, and shrunk where it must be, so that all of it lies inside `available`.
QRect frameWithin(QRect frame, const QRect& available) {
    frame.setSize(frame.size().boundedTo(available.size()));
    frame.moveLeft(std::clamp(frame.left(), available.left(), available.right() + 1 - frame.width()));
    frame.moveTop(std::clamp(frame.top(), available.top(), available.bottom() + 1 - frame.height()));
    return frame;
}

} // namespace

WindowFrameKeeper::WindowFrameKeeper(QWidget& window, std::string_view identifier, QSize firstSize)
    : QObject(&window), window_(window), key_(windowFrameKey(identifier)) {
    const auto text = userDefaults().stringValue(key_);
    const auto stored = text ? parse(*text) : std::nullopt;
    if (!stored) {
        const QScreen* screen = window.screen();
        window.resize(screen ? firstSize.boundedTo(screen->availableGeometry().size()) : firstSize);
    } else {
        // The screen it was left on, when that is still there; else the one the window opens on.
        const QScreen* screen = QGuiApplication::screenAt(stored->frame.center());
        if (!screen) screen = window.screen();
        window.setGeometry(screen ? frameWithin(stored->frame, screen->availableGeometry()) : stored->frame);
        if (stored->maximized) window.setWindowState(window.windowState() | Qt::WindowMaximized);
    }
    window.installEventFilter(this);
}

void WindowFrameKeeper::remember() const {
    const bool maximized = window_.isMaximized() || window_.isFullScreen();
    // A window opened maximised has no normal frame of its own yet.
    const QRect normal = window_.normalGeometry();
    userDefaults().setString(key_, written(maximized && normal.isValid() ? normal : window_.geometry(), maximized));
}

bool WindowFrameKeeper::eventFilter(QObject* watched, QEvent* event) {
    // A hide by the window system (minimising) leaves the frame as it was; it is written all the same.
    if (watched == &window_ && event->type() == QEvent::Hide) remember();
    return QObject::eventFilter(watched, event);
}

} // namespace qv
