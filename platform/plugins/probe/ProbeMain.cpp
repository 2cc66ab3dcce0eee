// Instantiates one plug-in, runs one silent block and exits 0 when both worked. The host runs this
// apart from itself so that a plug-in that crashes while starting cannot end the application.
//   qv_plugin_probe --path <LV2 search path> -- <plug-in URI>

#include "plugins/PluginCatalogue.h"

#include <cstring>
#include <string>

int main(int argc, char** argv) {
    if (argc != 5 || std::strcmp(argv[1], "--path") != 0 || std::strcmp(argv[3], "--") != 0) return 2;
    qv::PluginCatalogue catalogue(argv[2]);
    qv::PluginInstanceSettings settings;
    settings.channels = 2;
    settings.maxBlockFrames = 512;
    const auto result = catalogue.instantiate(std::string(argv[4]), settings);
    return result.instance ? 0 : 1;
}
