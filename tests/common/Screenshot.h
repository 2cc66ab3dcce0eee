#pragma once

// Screenshots of the widgets under test, saved under the test's build folder so a person can look.

#include <QCoreApplication>
#include <QPixmap>
#include <QString>
#include <QWidget>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace qv::test {

inline void screenshot(const QPixmap& pixmap, const std::string& name) {
    const auto dir = std::filesystem::path(QV_TEST_BINARY_DIR) / "screenshots";
    std::filesystem::create_directories(dir);
    EXPECT_TRUE(pixmap.save(QString::fromStdString((dir / (name + ".png")).string()))) << name;
}

// Pending layout and paint events run first, so the picture shows what a person would see.
inline void screenshot(QWidget& widget, const std::string& name) {
    for (int i = 0; i < 10; ++i)
        QCoreApplication::processEvents();
    screenshot(widget.grab(), name);
}

} // namespace qv::test
