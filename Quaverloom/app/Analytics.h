#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <variant>

namespace qv {

using AnalyticsValue = std::variant<bool, double, std::string>;

// Usage events; recorded on this computer only.
class UsageAnalytics {
public:
    virtual ~UsageAnalytics() = default;
    virtual void logEvent(const std::string& name,
                          const std::map<std::string, AnalyticsValue>& parameters) = 0;

    static UsageAnalytics& shared();
    static void setShared(UsageAnalytics* analytics);
};

// Appends one JSON object per event to a local file: {"event":..., "parameters":{...}, "time":...}.
// A file that cannot be written loses the event; the program goes on.
class LocalAnalytics : public UsageAnalytics {
public:
    explicit LocalAnalytics(std::filesystem::path logFile);
    void logEvent(const std::string& name, const std::map<std::string, AnalyticsValue>& parameters) override;
    const std::filesystem::path& logFile() const { return logFile_; }

private:
    std::filesystem::path logFile_;
};

// The application's own data folder (created on demand): analytics log, crash reports, settings store.
std::filesystem::path applicationDataFolder();

} // namespace qv
