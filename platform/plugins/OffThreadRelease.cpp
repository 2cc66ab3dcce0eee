#include "OffThreadRelease.h"

#include "Lv2World.h"

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>

namespace qv {

namespace {

// Never destroyed: releases may be handed over during static destruction, and the thread must
// not outlive its queue.
struct ReleaseQueue {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::function<void()>> queued;
    std::uint64_t handedOver = 0, released = 0;
    bool exiting = false; // from then on, releases run on the thread handing them over
    std::thread thread;
    std::thread::id id;

    ReleaseQueue() {
        // Made before the exit handler is registered, so it is destroyed after the queue is drained.
        lv2::UridTable::shared();
        thread = std::thread([this] { run(); });
        id = thread.get_id();
        std::atexit([] { drain(true); });
    }

    void run() {
        std::unique_lock lock(mutex);
        while (true) {
            changed.wait(lock, [this] { return !queued.empty() || exiting; });
            if (queued.empty()) return; // exiting, everything released: the thread ends with the program
            auto release = std::move(queued.front());
            queued.pop_front();
            lock.unlock();
            release();
            release = nullptr; // whatever it captured goes here too, not under the lock
            lock.lock();
            ++released;
            changed.notify_all();
        }
    }

    void waitFor(std::uint64_t count) {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return released >= count; });
    }

    static void drain(bool exiting);
};

ReleaseQueue& queue() {
    static auto* instance = new ReleaseQueue;
    return *instance;
}

void ReleaseQueue::drain(bool exiting) {
    auto& q = queue();
    std::uint64_t count = 0;
    {
        std::lock_guard lock(q.mutex);
        // What static destruction lets go of after this is freed where it is let go of, not raced
        // by this thread while the program ends.
        q.exiting = q.exiting || exiting;
        count = q.handedOver;
    }
    q.waitFor(count);
    if (exiting && q.thread.joinable() && std::this_thread::get_id() != q.id) {
        q.changed.notify_all();
        q.thread.join();
    }
}

} // namespace

void releaseOffThread(std::function<void()> release) {
    auto& q = queue();
    // From the release thread too (an instance freeing the last hold on its world): queued behind.
    bool queued = false;
    {
        std::lock_guard lock(q.mutex);
        if (!q.exiting) {
            q.queued.push_back(std::move(release));
            ++q.handedOver;
            queued = true;
        }
    }
    if (queued) q.changed.notify_all();
    else release(); // the program is ending
}

std::thread::id releaseThreadID() { return queue().id; }

void waitForReleases() { ReleaseQueue::drain(false); }

} // namespace qv
