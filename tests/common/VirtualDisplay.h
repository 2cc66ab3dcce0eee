#pragma once

// GL widgets need a real display (they crash on the offscreen platform). Without one, a program
// runs itself again under a virtual display that it starts with xvfb-run.

#include <dlfcn.h>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace qv::test {

// Call first in main. Also settles what the system's X, D-Bus and Mesa libraries do to the
// sanitizers: the X keyboard library hands strndup an unterminated buffer (ASan's strict string
// checks), and allocations they keep to the end are suppressed by `leakSuppressions`. Sanitizer
// options are read only at start, hence the second start.
inline void restartUnderDisplayOnce(int argc, char** argv, const char* leakSuppressions) {
    if (!std::getenv("QV_VISUAL_RESTARTED")) {
        std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
        if (const auto at = asan.find("strict_string_checks=1"); at != std::string::npos)
            asan.replace(at, 22, "strict_string_checks=0");
        std::string lsan = std::getenv("LSAN_OPTIONS") ? std::getenv("LSAN_OPTIONS") : "";
        lsan += std::string(lsan.empty() ? "" : ":") + "suppressions=" + leakSuppressions;
        setenv("ASAN_OPTIONS", asan.c_str(), 1);
        setenv("LSAN_OPTIONS", lsan.c_str(), 1);
        setenv("QV_VISUAL_RESTARTED", "1", 1);
        // The leak check stops every thread to scan it; with the software renderer's worker pool
        // running, its tracer now and then crashes (seen in 2 of 12 runs). Rendering on the
        // calling thread leaves nothing for it to trip over.
        setenv("LP_NUM_THREADS", "0", 0);
        // The program's own path: "/proc/self/exe" would name xvfb-run's shell once inside it.
        static char self[4096] = {};
        if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) std::exit(127);
        std::vector<char*> args;
        const bool needDisplay = !std::getenv("DISPLAY");
        if (needDisplay)
            for (const char* a : {"xvfb-run", "-a", "-s", "-screen 0 1280x1024x24 -noreset"})
                args.push_back(const_cast<char*>(a));
        args.push_back(self);
        for (int i = 1; i < argc; ++i)
            args.push_back(argv[i]);
        args.push_back(nullptr);
        if (needDisplay)
            execvp("xvfb-run", args.data());
        else
            execv(self, args.data());
        std::exit(127);
    }
    // Mesa's driver is unloaded at exit before the leak check, which then cannot name it in the
    // suppressions; kept loaded, its allocations are matched by module.
    for (const char* lib : {"libGLX_mesa.so.0", "/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so"})
        dlopen(lib, RTLD_NOW | RTLD_NODELETE);
}

} // namespace qv::test
