// Time from starting the program to its main window mapped, with the system's plug-ins on the
// search path against an empty plug-in folder. Each start gets its own home folders (so no song
// library or lock is shared); the plug-in cache is warmed by one start before the timing. Needs an
// X display (run under Xvfb).

#include "BenchRatio.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Home {
    fs::path root;
    Home() {
        std::string pattern = (fs::temp_directory_path() / "qv-startup-XXXXXX").string();
        if (mkdtemp(pattern.data())) root = pattern;
        fs::create_directories(root / "empty-lv2");
    }
    ~Home() {
        std::error_code error;
        fs::remove_all(root, error);
    }
};

bool isProgramWindow(Display* display, Window window) {
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display, window, &attributes) || attributes.map_state != IsViewable) return false;
    XClassHint hint{};
    if (!XGetClassHint(display, window, &hint)) return false;
    const bool ours = hint.res_class && std::string(hint.res_class) == "Quaverloom";
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
    return ours;
}

bool programWindowMapped(Display* display) {
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    bool found = false;
    if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count))
        for (unsigned i = 0; i < count && !found; ++i) found = isProgramWindow(display, children[i]);
    if (children) XFree(children);
    return found;
}

// Starts the program with `lv2Path`, waits for its window and ends it; the seconds until mapped.
double timeToWindow(Display* display, const Home& home, const std::string& lv2Path) {
    std::vector<std::string> variables;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        if (entry.starts_with("HOME=") || entry.starts_with("XDG_") || entry.starts_with("LV2_PATH=")) continue;
        variables.push_back(entry);
    }
    variables.push_back("HOME=" + home.root.string());
    variables.push_back("XDG_CONFIG_HOME=" + (home.root / "config").string());
    variables.push_back("XDG_DATA_HOME=" + (home.root / "data").string());
    variables.push_back("XDG_CACHE_HOME=" + (home.root / "cache").string());
    variables.push_back("LV2_PATH=" + lv2Path);
    std::vector<char*> envp;
    for (auto& v : variables) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::string program = QV_APP_PROGRAM;
    char* argv[] = {program.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    const auto started = std::chrono::steady_clock::now();
    pid_t pid = -1;
    const int error = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) return -1;
    double seconds = -1;
    const auto deadline = started + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < deadline) {
        if (programWindowMapped(display)) {
            seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
            break;
        }
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return seconds;
}

// Windows come and go while the tree is read (the program's own, other programs' on a shared
// display): a request about one already gone is not a reason to end the measurement, which Xlib's
// default handler would do.
int ignoreXError(Display*, XErrorEvent*) { return 0; }

void startup(benchmark::State& state, bool systemPlugins) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        state.SkipWithError("no X display");
        return;
    }
    XSetErrorHandler(ignoreXError);
    Home home;
    const std::string path = systemPlugins ? std::string("/usr/local/lib/lv2:/usr/lib/lv2")
                                           : (home.root / "empty-lv2").string();
    timeToWindow(display, home, path); // warms the plug-in cache and the disk
    for (auto _ : state) {
        const double seconds = timeToWindow(display, home, path);
        if (seconds < 0) {
            state.SkipWithError("the window did not appear");
            break;
        }
        state.SetIterationTime(seconds);
    }
    XCloseDisplay(display);
}

void BM_StartupSystemPlugins(benchmark::State& state) { startup(state, true); }
void BM_StartupEmptyPluginPath(benchmark::State& state) { startup(state, false); }
// A start takes seconds, more in a sanitised build, where this only has to keep working.
#ifdef NDEBUG
constexpr int starts = 5;
#else
constexpr int starts = 1;
#endif
BENCHMARK(BM_StartupSystemPlugins)->UseManualTime()->Iterations(starts)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StartupEmptyPluginPath)->UseManualTime()->Iterations(starts)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    // Runs are reported under their full names, fixed iteration count and manual time included.
    const std::string suffix = "/iterations:" + std::to_string(starts) + "/manual_time";
    return qv::bench::runWithRatios(argc, argv,
                                    {{"startup_window_vs_empty_plugin_path", "BM_StartupSystemPlugins" + suffix,
                                      "BM_StartupEmptyPluginPath" + suffix}});
}
