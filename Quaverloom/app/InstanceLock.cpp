#include "InstanceLock.h"

#include <QLockFile>

namespace qv {

InstanceLock::InstanceLock(const std::filesystem::path& dataRoot)
    : file_(dataRoot / instanceLockFileName)
    , lock_(std::make_unique<QLockFile>(QString::fromStdString(file_.string()))) {
    // Never stale by age: a program may run for weeks. A lock whose process is gone is stale at once.
    lock_->setStaleLockTime(0);
    if (lock_->tryLock(0))
        outcome_ = Outcome::acquired;
    else
        outcome_ = lock_->error() == QLockFile::LockFailedError ? Outcome::heldByAnother : Outcome::unavailable;
}

InstanceLock::~InstanceLock() = default;

QString alreadyRunningTitle() {
    return QStringLiteral("Quaverloom Is Already Running");
}

QString alreadyRunningMessage(const std::filesystem::path& dataRoot) {
    return QStringLiteral("Quaverloom is already running with the songs in \u201c%1\u201d.\n\n"
                          "Only one copy of Quaverloom can work on the same songs at a time, so this "
                          "one will close. Switch to the open window instead.")
        .arg(QString::fromStdString(dataRoot.string()));
}

} // namespace qv
