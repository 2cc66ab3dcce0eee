#include "VirtualDisplay.h"
#include "visual/GlSupport.h"

#include <QApplication>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    qv::test::restartUnderDisplayOnce(argc, argv, QV_TEST_SOURCE_DIR "/lsan.supp");
    qv::configureOpenGL();
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
