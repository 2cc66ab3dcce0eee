/*
 * Provides two UserDefaults stores and the process-wide accessor for them. QSettingsUserDefaults
 * wraps a QSettings object, either the platform store for organisation and application
 * "Quaverloom" or an INI file, and calls sync after every write so each change reaches permanent
 * storage at once. InMemoryUserDefaults keeps a map of typed variants and converts only between
 * bool and integer and from integer to double; any other type mismatch reads as nothing or false.
 * userDefaults returns the installed replacement when one is set, and otherwise a platform store
 * built on first use.
 */
#include "UserDefaults.h"

#include <QSettings>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <atomic>

namespace qv {

namespace {
// The explicit size makes the conversion work for string_views that are not NUL-terminated.
QString qKey(std::string_view key) {
    return QString::fromUtf8(key.data(), static_cast<qsizetype>(key.size()));
}
std::string utf8(const QString& text) {
    return text.toUtf8().toStdString();
}
} // namespace

// Keeps QSettings out of the header, which includes no Qt.
struct QSettingsUserDefaults::Impl {
    std::unique_ptr<QSettings> settings;
};

QSettingsUserDefaults::QSettingsUserDefaults()
    : impl_(std::make_unique<Impl>()) {
    impl_->settings = std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope,
                                                  QStringLiteral("Quaverloom"), QStringLiteral("Quaverloom"));
}

QSettingsUserDefaults::QSettingsUserDefaults(const std::filesystem::path& iniFile)
    : impl_(std::make_unique<Impl>()) {
    impl_->settings =
        std::make_unique<QSettings>(QString::fromStdString(iniFile.string()), QSettings::IniFormat);
}

// Defined here, where Impl is complete, because the unique_ptr needs Impl's full type to delete
// it.
QSettingsUserDefaults::~QSettingsUserDefaults() = default;

bool QSettingsUserDefaults::contains(std::string_view key) const {
    return impl_->settings->contains(qKey(key));
}
void QSettingsUserDefaults::remove(std::string_view key) {
    impl_->settings->remove(qKey(key));
    impl_->settings->sync();
}

// A missing key reads as false. QVariant's conversion also handles values that come back from an
// INI file as text, such as "true".
bool QSettingsUserDefaults::boolValue(std::string_view key) const {
    return impl_->settings->value(qKey(key), false).toBool();
}
void QSettingsUserDefaults::setBool(std::string_view key, bool value) {
    impl_->settings->setValue(qKey(key), value);
    impl_->settings->sync();
}

// ok is false when the key is missing or its value does not convert. Example: "42" gives 42, and
// "abc" gives nullopt.
std::optional<std::int64_t> QSettingsUserDefaults::intValue(std::string_view key) const {
    const QVariant v = impl_->settings->value(qKey(key));
    bool ok = false;
    const qlonglong n = v.toLongLong(&ok);
    return ok ? std::optional<std::int64_t>(n) : std::nullopt;
}
void QSettingsUserDefaults::setInt(std::string_view key, std::int64_t value) {
    impl_->settings->setValue(qKey(key), static_cast<qlonglong>(value));
    impl_->settings->sync();
}

std::optional<double> QSettingsUserDefaults::doubleValue(std::string_view key) const {
    const QVariant v = impl_->settings->value(qKey(key));
    bool ok = false;
    const double d = v.toDouble(&ok);
    return ok ? std::optional<double>(d) : std::nullopt;
}
void QSettingsUserDefaults::setDouble(std::string_view key, double value) {
    impl_->settings->setValue(qKey(key), value);
    impl_->settings->sync();
}

// Only a missing key gives nullopt; any present value is converted with toString, so an integer 42
// reads as "42".
std::optional<std::string> QSettingsUserDefaults::stringValue(std::string_view key) const {
    const QVariant v = impl_->settings->value(qKey(key));
    if (!v.isValid()) return std::nullopt;
    return utf8(v.toString());
}
void QSettingsUserDefaults::setString(std::string_view key, std::string_view value) {
    impl_->settings->setValue(qKey(key), qKey(value));
    impl_->settings->sync();
}

std::optional<std::vector<std::string>> QSettingsUserDefaults::stringList(std::string_view key) const {
    const QVariant v = impl_->settings->value(qKey(key));
    if (!v.isValid()) return std::nullopt;
    std::vector<std::string> out;
    for (const QString& s : v.toStringList())
        out.push_back(utf8(s));
    return out;
}
void QSettingsUserDefaults::setStringList(std::string_view key, const std::vector<std::string>& value) {
    QStringList list;
    for (const auto& s : value)
        list.append(qKey(s));
    // An explicit list type keeps an empty or one-element list a list in the settings file.
    impl_->settings->setValue(qKey(key), QVariant::fromValue(list));
    impl_->settings->sync();
}

// The std::less<> comparator lets find take the string_view directly, without building a
// std::string.
bool InMemoryUserDefaults::contains(std::string_view key) const {
    return values_.find(key) != values_.end();
}
// Removing a key that is not there does nothing.
void InMemoryUserDefaults::remove(std::string_view key) {
    if (const auto it = values_.find(key); it != values_.end()) values_.erase(it);
}

// true for a stored true or a non-zero integer; every other type reads as false.
bool InMemoryUserDefaults::boolValue(std::string_view key) const {
    const auto it = values_.find(key);
    if (it == values_.end()) return false;
    if (const auto* b = std::get_if<bool>(&it->second)) return *b;
    if (const auto* n = std::get_if<std::int64_t>(&it->second)) return *n != 0;
    return false;
}
void InMemoryUserDefaults::setBool(std::string_view key, bool value) {
    values_.insert_or_assign(std::string(key), value);
}

// A bool reads as 1 or 0, but a double is not converted: a stored 2.5 gives nullopt.
std::optional<std::int64_t> InMemoryUserDefaults::intValue(std::string_view key) const {
    const auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    if (const auto* n = std::get_if<std::int64_t>(&it->second)) return *n;
    if (const auto* b = std::get_if<bool>(&it->second)) return *b ? 1 : 0;
    return std::nullopt;
}
void InMemoryUserDefaults::setInt(std::string_view key, std::int64_t value) {
    values_.insert_or_assign(std::string(key), value);
}

// An integer widens to double; a bool does not convert and gives nullopt.
std::optional<double> InMemoryUserDefaults::doubleValue(std::string_view key) const {
    const auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    if (const auto* d = std::get_if<double>(&it->second)) return *d;
    if (const auto* n = std::get_if<std::int64_t>(&it->second)) return static_cast<double>(*n);
    return std::nullopt;
}
void InMemoryUserDefaults::setDouble(std::string_view key, double value) {
    values_.insert_or_assign(std::string(key), value);
}

std::optional<std::string> InMemoryUserDefaults::stringValue(std::string_view key) const {
    const auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    if (const auto* s = std::get_if<std::string>(&it->second)) return *s;
    return std::nullopt;
}
void InMemoryUserDefaults::setString(std::string_view key, std::string_view value) {
    values_.insert_or_assign(std::string(key), std::string(value));
}

std::optional<std::vector<std::string>> InMemoryUserDefaults::stringList(std::string_view key) const {
    const auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    if (const auto* l = std::get_if<std::vector<std::string>>(&it->second)) return *l;
    return std::nullopt;
}
void InMemoryUserDefaults::setStringList(std::string_view key, const std::vector<std::string>& value) {
    values_.insert_or_assign(std::string(key), value);
}

namespace {
// Atomic, so installing and reading the pointer from different threads does not race. The object
// it points to stays owned by whoever installed it.
std::atomic<UserDefaults*> replacementDefaults{nullptr};
}

// The platform store is built on the first call that finds no replacement; if a replacement is
// always installed, it is never built.
UserDefaults& userDefaults() {
    if (UserDefaults* r = replacementDefaults.load()) return *r;
    static QSettingsUserDefaults platform;
    return platform;
}

// Passing nullptr makes later calls fall back to the platform store.
void setUserDefaults(UserDefaults* replacement) {
    replacementDefaults.store(replacement);
}

} // namespace qv
