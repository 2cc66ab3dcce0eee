#pragma once

#include <QProcessEnvironment>
#include <QString>

#include <filesystem>

namespace qv::test {

// The child program's environment on `home`'s data folder and settings, as a user's own start of it.
inline QProcessEnvironment takeChildEnvironment(const std::filesystem::path& home, bool checkLeaks) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    if (!checkLeaks) env.insert("ASAN_OPTIONS", env.value("ASAN_OPTIONS") + ":detect_leaks=0");
    env.insert("QUAVERLOOM_DATA_DIR", QString::fromStdString((home / "data").string()));
    env.insert("HOME", QString::fromStdString(home.string()));
    env.insert("XDG_CONFIG_HOME", QString::fromStdString((home / ".config").string()));
    env.insert("XDG_DATA_HOME", QString::fromStdString((home / ".local/share").string()));
    env.insert("XDG_CACHE_HOME", QString::fromStdString((home / ".cache").string()));
    env.insert("LV2_PATH", QString::fromStdString((home / "lv2").string())); // no plug-ins to scan
    return env;
}

} // namespace qv::test
