#include "visual/GlSupport.h"

#include <QApplication>

#include <cstdlib>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

// GL widgets need a real display (they crash on the offscreen platform): without one the binary
// runs itself again under a virtual one. The sanitizer options that the X and GL libraries need are
// read at start, so they are set before that second start too.
int main(int argc, char** argv) {
    if (!std::getenv("QV_VISUAL_TEST_OPTIONS_SET")) {
        std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
        if (const auto at = asan.find("strict_string_checks=1"); at != std::string::npos)
            asan.replace(at, 22, "strict_string_checks=0");
        std::string lsan = std::getenv("LSAN_OPTIONS") ? std::getenv("LSAN_OPTIONS") : "";
        lsan += std::string(lsan.empty() ? "" : ":") + "suppressions=" QV_TEST_SOURCE_DIR "/lsan.supp";
        setenv("ASAN_OPTIONS", asan.c_str(), 1);
        setenv("LSAN_OPTIONS", lsan.c_str(), 1);
        setenv("QV_VISUAL_TEST_OPTIONS_SET", "1", 1);
        // The program's own path: "/proc/self/exe" would name xvfb-run's shell once inside it.
        static char self[4096] = {};
        if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return 127;
        std::vector<char*> args;
        if (!std::getenv("DISPLAY")) {
            for (const char* a : {"xvfb-run", "-a", "-s", "-screen 0 1280x1024x24 -noreset"})
                args.push_back(const_cast<char*>(a));
        }
        args.push_back(self);
        for (int i = 1; i < argc; ++i)
            args.push_back(argv[i]);
        args.push_back(nullptr);
        if (args.front() == std::string("xvfb-run")) execvp("xvfb-run", args.data());
        execv(self, args.data());
        return 127;
    }
    // Mesa's driver is unloaded at exit before the leak check, which then cannot name it in the
    // suppressions; kept loaded, its allocations are matched by module.
    for (const char* lib : {"libGLX_mesa.so.0", "/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so"})
        dlopen(lib, RTLD_NOW | RTLD_NODELETE);
    qv::configureOpenGL();
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
