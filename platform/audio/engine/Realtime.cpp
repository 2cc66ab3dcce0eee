/*
 * Keeps a per-thread flag; each RealtimeScope sets it and restores the previous value, so scopes
 * nest.
 */
#include "audio/engine/Realtime.h"

namespace qv {

namespace {
thread_local bool realtimeMark = false;
}

RealtimeScope::RealtimeScope() noexcept
    : outer_(realtimeMark) {
    realtimeMark = true;
}

RealtimeScope::~RealtimeScope() {
    realtimeMark = outer_;
}

bool inRealtimeScope() noexcept {
    return realtimeMark;
}

} // namespace qv
