// The queue's entries as rows, apart from the queue so that the row reader stands alone.

#include <cmath>

#include "SyncQueue.h"

namespace qv {

// A new entry has its own random id, the current time, no failures and no error.
QueuedOperation QueuedOperation::make(SyncOperation operation) {
    return QueuedOperation{Uuid::random(), std::move(operation), Date::now(), 0, std::nullopt};
}

std::optional<QueuedOperation> SyncQueue::decodeRow(std::string_view entryID, std::string_view operationJson,
                                                    double createdAt, std::int64_t retryCount,
                                                    std::optional<std::string_view> lastError) {
    // Each column that does not decode makes the whole row none, without throwing: a bad id, JSON
    // the operation reader throws on, a non-finite time or a negative retry count.
    auto id = Uuid::fromString(entryID);
    if (!id) return std::nullopt;
    QueuedOperation entry;
    entry.id = *id;
    try {
        entry.operation = SyncOperation::fromJsonText(operationJson);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!std::isfinite(createdAt) || retryCount < 0) return std::nullopt;
    entry.createdAt = Date{createdAt};
    entry.retryCount = retryCount;
    // A null error column leaves lastError empty.
    if (lastError) entry.lastError = std::string(*lastError);
    return entry;
}

} // namespace qv
