/*
 * Runs each submitted step on one worker thread, in submission order, while the submitting thread
 * blocks on that step's future, so its exception comes back to the submitter. The queue, the stop
 * flag and the condition variable are shared under one mutex; the worker exists from the first
 * call until static destruction.
 */
#include "separation/SerialWorker.h"

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

namespace qv::separation {

namespace {

class Worker {
public:
    Worker()
        : thread_([this] { loop(); }) {}
    ~Worker() {
        {
            std::lock_guard guard(lock_);
            stopping_ = true;
        }
        wake_.notify_one();
        thread_.join();
    }

    void run(const std::function<void()>& step) {
        std::packaged_task<void()> task(step);
        auto done = task.get_future();
        {
            std::lock_guard guard(lock_);
            queue_.push_back(std::move(task));
        }
        wake_.notify_one();
        done.get();
    }

private:
    void loop() {
        for (;;) {
            std::packaged_task<void()> task;
            {
                std::unique_lock guard(lock_);
                wake_.wait(guard, [this] { return stopping_ || !queue_.empty(); });
                // Returns only when the queue is empty, so steps already queued when stopping is
                // set still run before the thread ends.
                if (queue_.empty()) return;
                task = std::move(queue_.front());
                queue_.pop_front();
            }
            task();
        }
    }

    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<std::packaged_task<void()>> queue_;
    bool stopping_ = false;
    // Declared last so the mutex, condition variable and queue are constructed before the thread
    // starts running loop().
    std::thread thread_;
};

} // namespace

void runOnProcessingQueue(const std::function<void()>& step) {
    static Worker worker;
    worker.run(step);
}

} // namespace qv::separation
