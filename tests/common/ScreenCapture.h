#pragma once

// What the X server shows for a widget: the pixels of its window as composed on the display, read
// back from the server, not a widget's own rendering of itself (QWidget::grab renders a GL widget
// into its framebuffer and reads that, whatever the window shows).
//
// A program that includes this has an X server of its own: GUI test programs run side by side on
// one shared display, and another program's window lying over ours would be read as ours.

#include <QCoreApplication>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QTest>
#include <QWidget>
#include <QWindow>

#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qv::test {

// Started before main, so before any QApplication connects to a display. The server outlives the
// program's restart of itself (an exec keeps the process): the restarted program adopts it through
// the environment rather than starting a second one. Without Xvfb the shared display stays.
class PrivateDisplay {
public:
    PrivateDisplay() {
        if (const char* started = std::getenv(kVariable)) {
            // "server:owner". A program this one starts (a death test's child) uses the display
            // as it is and leaves the stopping to its owner.
            const std::string value = started;
            const auto colon = value.find(':');
            if (colon != std::string::npos && std::atol(value.c_str() + colon + 1) == getpid())
                server_ = static_cast<pid_t>(std::atol(value.c_str()));
            return;
        }
        int ready[2];
        if (pipe2(ready, O_CLOEXEC) != 0) return;
        const pid_t parent = getpid();
        const pid_t child = fork();
        if (child == 0) {
            // Gone with the program however it ends (a failed assertion aborts).
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (getppid() != parent) _exit(1);
            if (ready[1] == 3)
                fcntl(3, F_SETFD, 0);
            else
                dup2(ready[1], 3); // the copy is not closed on exec
            const int devNull = open("/dev/null", O_WRONLY);
            if (devNull >= 0) dup2(devNull, STDERR_FILENO); // its start-up chatter
            execlp("Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", "1920x1080x24", "-nolisten", "tcp",
                   "-noreset", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(ready[1]);
        std::string number;
        char c = 0;
        // The server writes its display number once it accepts clients; end of file: it did not start.
        while (child > 0 && read(ready[0], &c, 1) == 1 && c != '\n')
            number += c;
        close(ready[0]);
        if (child <= 0) return;
        if (number.empty()) {
            waitpid(child, nullptr, 0);
            return;
        }
        server_ = child;
        setenv("DISPLAY", (":" + number).c_str(), 1);
        setenv(kVariable, (std::to_string(child) + ":" + std::to_string(parent)).c_str(), 1);
    }
    ~PrivateDisplay() {
        if (server_ <= 0) return;
        kill(server_, SIGTERM);
        waitpid(server_, nullptr, 0);
    }
    PrivateDisplay(const PrivateDisplay&) = delete;
    PrivateDisplay& operator=(const PrivateDisplay&) = delete;

private:
    static constexpr const char* kVariable = "QV_PRIVATE_DISPLAY";
    pid_t server_ = 0;
};

inline PrivateDisplay privateDisplay;

// The widget's rectangle as the X server holds it, in device pixels. Pending paints and the
// window's composition are flushed first.
inline QImage screenCapture(QWidget& widget) {
    QWidget* window = widget.window();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(window));
    for (int i = 0; i < 10; ++i)
        QCoreApplication::processEvents();
    QTest::qWait(60); // the server applies what the flush sent
    QCoreApplication::processEvents();
    QScreen* screen = window->screen();
    if (!screen || !window->windowHandle()) return {};
    const QPoint at = widget.mapTo(window, QPoint(0, 0));
    QPixmap shot = screen->grabWindow(window->winId(), at.x(), at.y(), widget.width(), widget.height());
    if (shot.isNull()) { // some windows (tooltips) are read from the root window where they lie
        const QPoint global = widget.mapToGlobal(QPoint(0, 0)) - screen->geometry().topLeft();
        shot = screen->grabWindow(0, global.x(), global.y(), widget.width(), widget.height());
    }
    return shot.toImage().convertToFormat(QImage::Format_RGB32);
}

inline void saveCapture(const QImage& image, const std::string& name) {
    const auto dir = std::filesystem::path(QV_TEST_BINARY_DIR) / "screenshots";
    std::filesystem::create_directories(dir);
    EXPECT_TRUE(image.save(QString::fromStdString((dir / (name + ".png")).string()))) << name;
}

// How far two pictures of one size differ: the share of pixels whose channels differ by more than
// `tolerance` somewhere. 1 when the sizes differ.
inline double differingShare(const QImage& a, const QImage& b, int tolerance) {
    if (a.size() != b.size() || a.isNull()) return 1.0;
    const QImage x = a.convertToFormat(QImage::Format_RGB32), y = b.convertToFormat(QImage::Format_RGB32);
    long differing = 0;
    for (int row = 0; row < x.height(); ++row) {
        const auto* p = reinterpret_cast<const QRgb*>(x.constScanLine(row));
        const auto* q = reinterpret_cast<const QRgb*>(y.constScanLine(row));
        for (int col = 0; col < x.width(); ++col)
            if (std::abs(qRed(p[col]) - qRed(q[col])) > tolerance || std::abs(qGreen(p[col]) - qGreen(q[col])) > tolerance ||
                std::abs(qBlue(p[col]) - qBlue(q[col])) > tolerance)
                ++differing;
    }
    return static_cast<double>(differing) / (static_cast<double>(x.width()) * x.height());
}

} // namespace qv::test
