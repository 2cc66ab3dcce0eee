/*
 * Gives a plug-in's LV2 worker extension a thread of its own. On the audio thread, schedule copies
 * a request into one ring and releases a semaphore. The worker thread wakes and passes each queued
 * request to the plug-in's work, whose respond calls copy replies into a second ring. After run,
 * deliverResponses hands those replies back to the plug-in on the audio thread. Each ring thus has
 * one writing thread and one reading thread, as MessageRing requires.
 */
#pragma once

// The worker thread of a running plug-in and the ring its messages travel through.

#include <lv2/core/lv2.h>
#include <lv2/worker/worker.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <semaphore>
#include <thread>
#include <vector>

namespace qv::pluginhost {


constexpr std::size_t workerRingBytes = 64 * 1024;

// Single-producer single-consumer queue of size-prefixed messages; never allocates after creation.
class MessageRing {
public:
    explicit MessageRing(std::size_t capacity)
        : buffer_(capacity) {}

    // head_ and tail_ are running byte counts that only grow, and buffer positions are taken
    // modulo its size, so a message may wrap past the end. A message takes four bytes of length
    // plus its payload: 100 bytes need 104 free. The release store of head_ publishes the copied
    // bytes to a reader that loads it with acquire.
    bool write(const void* data, std::uint32_t size) {
        const std::size_t head = head_.load(std::memory_order_relaxed);
        const std::size_t tail = tail_.load(std::memory_order_acquire);
        const std::size_t used = head - tail;
        if (used + sizeof size + size > buffer_.size()) return false;
        copyIn(head, &size, sizeof size);
        copyIn(head + sizeof size, data, size);
        head_.store(head + sizeof size + size, std::memory_order_release);
        return true;
    }
    // Reads one message into `out` (which holds the ring's capacity); false when empty.
    bool read(std::vector<std::uint8_t>& out, std::uint32_t& size) {
        const std::size_t tail = tail_.load(std::memory_order_relaxed);
        const std::size_t head = head_.load(std::memory_order_acquire);
        if (head == tail) return false;
        copyOut(tail, &size, sizeof size);
        copyOut(tail + sizeof size, out.data(), size);
        // Releasing tail_ only after the copy lets the writer reuse that space without overwriting
        // bytes still being read.
        tail_.store(tail + sizeof size + size, std::memory_order_release);
        return true;
    }
    std::size_t capacity() const { return buffer_.size(); }

private:
    void copyIn(std::size_t at, const void* data, std::size_t size) {
        const auto* bytes = static_cast<const std::uint8_t*>(data);
        for (std::size_t i = 0; i < size; ++i) buffer_[(at + i) % buffer_.size()] = bytes[i];
    }
    void copyOut(std::size_t at, void* data, std::size_t size) const {
        auto* bytes = static_cast<std::uint8_t*>(data);
        for (std::size_t i = 0; i < size; ++i) bytes[i] = buffer_[(at + i) % buffer_.size()];
    }
    std::vector<std::uint8_t> buffer_;
    std::atomic<std::size_t> head_{0}, tail_{0};
};

// Runs a plug-in's scheduled non-real-time work on its own thread and hands the responses back to
// the audio thread.
class Worker {
public:
    // thread_ is declared last, so every other member is built before loop starts. The work and
    // response buffers each hold a whole ring, so any message fits.
    Worker(const LV2_Worker_Interface* interface, LV2_Handle handle)
        : interface_(interface)
        , handle_(handle)
        , requests_(workerRingBytes)
        , responses_(workerRingBytes)
        , workBuffer_(workerRingBytes)
        , responseBuffer_(workerRingBytes)
        , thread_([this] { loop(); }) {}
    ~Worker() {
        // Setting stop_ and then releasing the semaphore wakes the loop, which returns without
        // running requests still queued.
        stop_.store(true);
        signal_.release();
        thread_.join();
    }

    LV2_Worker_Status schedule(std::uint32_t size, const void* data) {
        if (!requests_.write(data, size)) return LV2_WORKER_ERR_NO_SPACE;
        signal_.release();
        return LV2_WORKER_SUCCESS;
    }
    // On the audio thread, after run.
    void deliverResponses() {
        std::uint32_t size = 0;
        while (responses_.read(responseBuffer_, size)) interface_->work_response(handle_, size, responseBuffer_.data());
        if (interface_->end_run) interface_->end_run(handle_);
    }

private:
    void loop() {
        for (;;) {
            // Each schedule adds one permit, but one wake drains every queued request, so later
            // permits may find the ring empty and just wait again.
            signal_.acquire();
            if (stop_.load()) return;
            std::uint32_t size = 0;
            while (requests_.read(workBuffer_, size))
                interface_->work(handle_, respond, this, size, workBuffer_.data());
        }
    }
    // Called from the plug-in's work on the worker thread, with the Worker that loop passed as the
    // handle.
    static LV2_Worker_Status respond(LV2_Worker_Respond_Handle handle, std::uint32_t size, const void* data) {
        return static_cast<Worker*>(handle)->responses_.write(data, size) ? LV2_WORKER_SUCCESS
                                                                          : LV2_WORKER_ERR_NO_SPACE;
    }

    const LV2_Worker_Interface* interface_;
    LV2_Handle handle_;
    MessageRing requests_, responses_;
    std::vector<std::uint8_t> workBuffer_, responseBuffer_;
    std::counting_semaphore<> signal_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

} // namespace qv::pluginhost
