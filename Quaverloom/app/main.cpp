/*
 * Passes the command line to runQuaverloom and returns its exit status.
 */
#include "QuaverloomApp.h"

int main(int argc, char** argv) {
    return qv::runQuaverloom(argc, argv);
}
