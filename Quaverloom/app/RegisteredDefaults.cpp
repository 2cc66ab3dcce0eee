/*
 * Keeps registered boolean defaults in one process-wide map guarded by a mutex, and answers a key
 * from the user defaults first, falling back to that map.
 */
#include "RegisteredDefaults.h"

#include <map>
#include <mutex>

#include "storage/UserDefaults.h"

namespace qv {

namespace {
std::mutex mutex;
// std::less<> lets find take the string_view key without building a string.
std::map<std::string, bool, std::less<>>& registered() {
    static std::map<std::string, bool, std::less<>> values;
    return values;
}
} // namespace

void registerDefault(std::string_view key, bool value) {
    std::lock_guard lock(mutex);
    registered().insert_or_assign(std::string(key), value);
}

bool boolSetting(std::string_view key) {
    auto& defaults = userDefaults();
    if (defaults.contains(key)) return defaults.boolValue(key);
    std::lock_guard lock(mutex);
    const auto it = registered().find(key);
    // A key that was never registered reads as false.
    return it != registered().end() && it->second;
}

} // namespace qv
