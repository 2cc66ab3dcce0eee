#include <QCoreApplication>

#include <cstdlib>
#include <gtest/gtest.h>

#include "TempDir.h"

// These tests must see no session bus and no Secret Service, whatever runs around them, and a home
// folder of their own in which to look for anything written.
int main(int argc, char** argv) {
    static qv::test::TempDir home;
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/qv-no-bus", 1);
    for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"})
        setenv(name, home.path().c_str(), 1);
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
