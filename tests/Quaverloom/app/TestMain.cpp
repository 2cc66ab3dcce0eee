#include "VirtualDisplay.h"
#include "visual/GlSupport.h"

#include <QApplication>

#include <gtest/gtest.h>

// The shell's models and widgets need the application object and its event loop, and the analyzer
// window holds a GL widget, which needs a real (virtual) display.
int main(int argc, char** argv) {
    qv::test::restartUnderDisplayOnce(argc, argv, QV_TEST_SOURCE_DIR "/lsan.supp");
    qv::configureOpenGL();
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
