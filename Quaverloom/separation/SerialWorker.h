#pragma once

// One process-wide worker thread that runs submitted steps one at a time, in order.

#include <functional>

namespace qv::separation {

// Runs `step` on the worker and waits for it; its exception is rethrown here.
void runOnProcessingQueue(const std::function<void()>& step);

} // namespace qv::separation
