// The program as the quit tests start it: what its entry point runs, in a process of its own.

#include "VirtualDisplay.h"
#include "app/QuaverloomApp.h"

int main(int argc, char** argv) {
    // Started by a test that set up the sanitizers and the display: this only keeps the GL driver
    // loaded for the leak check.
    qv::test::restartUnderDisplayOnce(argc, argv, QV_COMMON_TEST_DIR "/lsan.supp");
    return qv::runQuaverloom(argc, argv);
}
