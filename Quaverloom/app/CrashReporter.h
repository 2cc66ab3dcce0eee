#pragma once

#include <filesystem>

namespace qv {

// Writes a crash report file when the program dies of a fatal signal (or an uncaught exception when
// "NSApplicationCrashOnExceptions" is on). Reports stay on this computer.
class CrashReporter {
public:
    // The folder of the reports; "crash-<pid>.txt" is written there. Call once, at launch.
    static void configure(const std::filesystem::path& reportFolder);
    // Installs or removes the handlers.
    static void setCollectionEnabled(bool enabled);
    static bool isCollectionEnabled();
    // The file the next report goes to (empty before configure).
    static std::filesystem::path reportFile();
};

} // namespace qv
