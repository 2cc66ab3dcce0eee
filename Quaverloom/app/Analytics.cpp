/*
 * Finds the program's data folder, keeps the replaceable analytics sink, and writes local events
 * as JSON lines. shared() returns an installed sink if there is one, else a static LocalAnalytics
 * that logs to analytics.log in that folder, built on first use.
 */
#include "Analytics.h"

#include <QStandardPaths>

#include <fstream>
#include <nlohmann/json.hpp>

#include "model/Date.h"

namespace qv {

namespace {
UsageAnalytics* installed = nullptr;
}

std::filesystem::path applicationDataFolder() {
    const auto location = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    // Falls back to a Quaverloom folder in the temp directory when Qt finds no writable app-data
    // location; a failed creation is ignored through the error code.
    std::filesystem::path folder = location.isEmpty() ? std::filesystem::temp_directory_path() / "Quaverloom"
                                                      : std::filesystem::path(location.toStdString());
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    return folder;
}

UsageAnalytics& UsageAnalytics::shared() {
    if (installed) return *installed;
    static LocalAnalytics local(applicationDataFolder() / "analytics.log");
    return local;
}

void UsageAnalytics::setShared(UsageAnalytics* analytics) {
    installed = analytics;
}

LocalAnalytics::LocalAnalytics(std::filesystem::path logFile)
    : logFile_(std::move(logFile)) {}

void LocalAnalytics::logEvent(const std::string& name,
                              const std::map<std::string, AnalyticsValue>& parameters) {
    nlohmann::json params = nlohmann::json::object();
    for (const auto& [key, value] : parameters)
        std::visit([&](const auto& v) { params[key] = v; }, value);
    const nlohmann::json line{
        {"event", name}, {"parameters", params}, {"time", *toIso8601(Date::now(), true)}};
    std::error_code ec;
    std::filesystem::create_directories(logFile_.parent_path(), ec);
    std::ofstream out(logFile_, std::ios::app);
    out << line.dump() << '\n';
}

} // namespace qv
