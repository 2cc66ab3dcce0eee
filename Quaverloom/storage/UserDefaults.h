#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qv {

// Small per-installation settings ("defaultSongSeeded_v0", "lastOpenedSongID", ...). A missing key
// reads as nothing, or as false for a flag.
class UserDefaults {
public:
    virtual ~UserDefaults() = default;

    virtual bool contains(std::string_view key) const = 0;
    virtual void remove(std::string_view key) = 0;

    virtual bool boolValue(std::string_view key) const = 0;
    virtual void setBool(std::string_view key, bool value) = 0;
    virtual std::optional<std::int64_t> intValue(std::string_view key) const = 0;
    virtual void setInt(std::string_view key, std::int64_t value) = 0;
    virtual std::optional<double> doubleValue(std::string_view key) const = 0;
    virtual void setDouble(std::string_view key, double value) = 0;
    virtual std::optional<std::string> stringValue(std::string_view key) const = 0;
    virtual void setString(std::string_view key, std::string_view value) = 0;
    virtual std::optional<std::vector<std::string>> stringList(std::string_view key) const = 0;
    virtual void setStringList(std::string_view key, const std::vector<std::string>& value) = 0;
};

// The user's settings file of the platform (QSettings, organisation and application "Quaverloom"),
// or a settings file at a given path.
class QSettingsUserDefaults : public UserDefaults {
public:
    QSettingsUserDefaults();
    explicit QSettingsUserDefaults(const std::filesystem::path& iniFile);
    ~QSettingsUserDefaults() override;

    bool contains(std::string_view key) const override;
    void remove(std::string_view key) override;
    bool boolValue(std::string_view key) const override;
    void setBool(std::string_view key, bool value) override;
    std::optional<std::int64_t> intValue(std::string_view key) const override;
    void setInt(std::string_view key, std::int64_t value) override;
    std::optional<double> doubleValue(std::string_view key) const override;
    void setDouble(std::string_view key, double value) override;
    std::optional<std::string> stringValue(std::string_view key) const override;
    void setString(std::string_view key, std::string_view value) override;
    std::optional<std::vector<std::string>> stringList(std::string_view key) const override;
    void setStringList(std::string_view key, const std::vector<std::string>& value) override;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Settings that live as long as the object: for tests and tools.
class InMemoryUserDefaults : public UserDefaults {
public:
    bool contains(std::string_view key) const override;
    void remove(std::string_view key) override;
    bool boolValue(std::string_view key) const override;
    void setBool(std::string_view key, bool value) override;
    std::optional<std::int64_t> intValue(std::string_view key) const override;
    void setInt(std::string_view key, std::int64_t value) override;
    std::optional<double> doubleValue(std::string_view key) const override;
    void setDouble(std::string_view key, double value) override;
    std::optional<std::string> stringValue(std::string_view key) const override;
    void setString(std::string_view key, std::string_view value) override;
    std::optional<std::vector<std::string>> stringList(std::string_view key) const override;
    void setStringList(std::string_view key, const std::vector<std::string>& value) override;

private:
    using Value = std::variant<bool, std::int64_t, double, std::string, std::vector<std::string>>;
    std::map<std::string, Value, std::less<>> values_;
};

// The process-wide settings: the platform's unless replaced (tests install an InMemoryUserDefaults).
UserDefaults& userDefaults();
// Replaces the process-wide settings; nullptr restores the platform's. The caller keeps ownership.
void setUserDefaults(UserDefaults* replacement);

} // namespace qv
