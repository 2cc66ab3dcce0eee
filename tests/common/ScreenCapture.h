#pragma once

// What the X server shows for a widget: the pixels of its window as composed on the display, read
// back from the server, not a widget's own rendering of itself (QWidget::grab renders a GL widget
// into its framebuffer and reads that, whatever the window shows).
//
// A program that includes this has an X server of its own (PrivateDisplay.h): another program's
// window lying over ours would be read as ours.

#include <QCoreApplication>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QTest>
#include <QWidget>
#include <QWindow>

#include "PrivateDisplay.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>

namespace qv::test {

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
