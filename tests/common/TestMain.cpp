/*
 * Runs all tests, then passes their status through endOfRun's leak check.
 */
#include "EndOfRun.h"

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    return qv::test::endOfRun(RUN_ALL_TESTS());
}
