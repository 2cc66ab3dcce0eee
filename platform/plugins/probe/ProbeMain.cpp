// Runs one plug-in the way playback will and exits 0 when it came through. The host runs this apart
// from itself so that a plug-in that crashes cannot end the application. Only the plug-in's own
// bundle is read: loading every installed plug-in to start one took seconds on a full system.
//   qv_plugin_probe --bundle <folder> [--rate <Hz>] [--block <frames>] -- <plug-in URI>

#include "plugins/ProbeRun.h"

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

template <class T> bool parse(std::string_view text, T& value) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size();
}

} // namespace

int main(int argc, char** argv) {
    std::string bundle;
    qv::PluginInstanceSettings settings;
    settings.channels = 2;
    int index = 1;
    for (; index + 1 < argc && std::strcmp(argv[index], "--") != 0; index += 2) {
        const std::string_view option = argv[index], value = argv[index + 1];
        bool ok = true;
        if (option == "--bundle") bundle = value;
        else if (option == "--rate") ok = parse(value, settings.sampleRate);
        else if (option == "--block") ok = parse(value, settings.maxBlockFrames);
        else ok = false;
        if (!ok) return 2;
    }
    if (bundle.empty() || index + 2 != argc || std::strcmp(argv[index], "--") != 0) return 2;
    const bool passed = qv::probePlugin(bundle, argv[index + 1], settings);
    // The instance is gone by now. Ending here skips exit-time work that is not the plug-in's run:
    // a leak checker reporting the plug-in's own leaks would fail a plug-in that plays fine.
    std::_Exit(passed ? 0 : 1);
}
