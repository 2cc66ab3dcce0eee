#include <QApplication>

#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

// The shell's models and widgets need the application object and its event loop. Without a display
// (ctest run outside xvfb-run) the widgets render off screen, so screenshots are still taken.
int main(int argc, char** argv) {
    // Two system libraries trip the sanitizers at QApplication start, and neither is ours: the X
    // keyboard library hands strndup a buffer without a terminator (ASan's strict string checks),
    // and D-Bus keeps allocations to the end. The options are read at start, so run once more.
    if (!std::getenv("QV_APP_TEST_OPTIONS_SET")) {
        std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
        if (const auto at = asan.find("strict_string_checks=1"); at != std::string::npos)
            asan.replace(at, 22, "strict_string_checks=0");
        std::string lsan = std::getenv("LSAN_OPTIONS") ? std::getenv("LSAN_OPTIONS") : "";
        lsan += std::string(lsan.empty() ? "" : ":") + "suppressions=" QV_TEST_SOURCE_DIR "/lsan.supp";
        setenv("ASAN_OPTIONS", asan.c_str(), 1);
        setenv("LSAN_OPTIONS", lsan.c_str(), 1);
        setenv("QV_APP_TEST_OPTIONS_SET", "1", 1);
        execv("/proc/self/exe", argv);
    }
    if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
