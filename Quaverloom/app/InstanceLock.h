#pragma once

#include <QString>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

class QLockFile;

namespace qv {

// One running program per data root: two copies saving the same songs would each bring the branch
// rows back to their own view and leave the other's commits unreachable. The lock is a file in the
// data root holding the owner's process id; the lock of a process that no longer runs is taken over.
class InstanceLock {
public:
    enum class Outcome {
        acquired,
        heldByAnother,
        // The lock file cannot be made (the data root is unusable); nothing can be saved there either.
        unavailable
    };

    explicit InstanceLock(const std::filesystem::path& dataRoot);
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    Outcome outcome() const { return outcome_; }
    const std::filesystem::path& file() const { return file_; }

private:
    std::filesystem::path file_;
    std::unique_ptr<QLockFile> lock_;
    Outcome outcome_;
};

inline constexpr std::string_view instanceLockFileName = ".quaverloom.lock";

// What a second start on the same data root tells the user.
QString alreadyRunningTitle();
QString alreadyRunningMessage(const std::filesystem::path& dataRoot);

} // namespace qv
