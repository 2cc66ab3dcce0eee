#include "VirtualDisplay.h"
#include "visual/GlSupport.h"

#include <QApplication>

#include <gtest/gtest.h>

// Widget tests need the application object and its event loop, and GL widgets need a real (virtual)
// display: the program starts itself again under one when there is none.
int main(int argc, char** argv) {
    qv::test::restartUnderDisplayOnce(argc, argv, QV_COMMON_TEST_DIR "/lsan.supp");
    qv::configureOpenGL();
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
