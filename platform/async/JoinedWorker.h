#pragma once

// One thread that runs the jobs given to it in order, started with the first job and joined when
// the worker goes. A thread pool's threads are detached: one may still be ending, its thread data
// not yet freed, after the pool is gone and even after main returns. This one has ended, thread-local
// data and all, once the destructor returns.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace qv {

class JoinedWorker {
public:
    JoinedWorker() = default;
    // Runs what is still queued, then joins the thread.
    ~JoinedWorker() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable()) thread_.join();
    }
    JoinedWorker(const JoinedWorker&) = delete;
    JoinedWorker& operator=(const JoinedWorker&) = delete;

    // `job` must not throw: nobody is there to hear it.
    void start(std::function<void()> job) {
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back(std::move(job));
            if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
        }
        wake_.notify_all();
    }
    // Returns once every job given so far has run.
    void waitForDone() {
        std::unique_lock lock(mutex_);
        idle_.wait(lock, [&] { return jobs_.empty() && !busy_; });
    }

private:
    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
            if (jobs_.empty()) return;
            std::function<void()> job = std::move(jobs_.front());
            jobs_.pop_front();
            busy_ = true;
            lock.unlock();
            job();
            job = nullptr; // its captures go before the next job, outside the lock
            lock.lock();
            busy_ = false;
            if (jobs_.empty()) idle_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<std::function<void()>> jobs_;
    bool busy_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

} // namespace qv
