#pragma once

namespace qv {

// Marks the current thread as running a real-time block for the scope's lifetime. Test builds
// check that nothing allocates or locks while a mark is set.
class RealtimeScope {
public:
    RealtimeScope() noexcept;
    ~RealtimeScope();
    RealtimeScope(const RealtimeScope&) = delete;
    RealtimeScope& operator=(const RealtimeScope&) = delete;

private:
    bool outer_;
};

bool inRealtimeScope() noexcept;

} // namespace qv
