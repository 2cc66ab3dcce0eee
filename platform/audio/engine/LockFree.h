#pragma once

// Lock-free hand-over between the main thread and the real-time thread. Every type here has one
// producer and one consumer; none allocates or blocks on the real-time side.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <type_traits>
#include <vector>

namespace qv {

// Bounded single-producer single-consumer queue of small trivially copyable items.
template <class T, std::size_t Capacity> class SpscQueue {
    static_assert(std::is_trivially_copyable_v<T>);
    static_assert((Capacity & (Capacity - 1)) == 0, "capacity must be a power of two");

public:
    bool push(const T& item) noexcept {
        const auto tail = tail_.load(std::memory_order_relaxed);
        if (tail - head_.load(std::memory_order_acquire) == Capacity) return false;
        items_[tail & (Capacity - 1)] = item;
        tail_.store(tail + 1, std::memory_order_release);
        return true;
    }
    bool pop(T& item) noexcept {
        const auto head = head_.load(std::memory_order_relaxed);
        if (head == tail_.load(std::memory_order_acquire)) return false;
        item = items_[head & (Capacity - 1)];
        head_.store(head + 1, std::memory_order_release);
        return true;
    }

private:
    std::array<T, Capacity> items_{};
    alignas(64) std::atomic<std::size_t> head_{0};
    alignas(64) std::atomic<std::size_t> tail_{0};
};

// Single-producer single-consumer ring of interleaved float samples.
class SampleRing {
public:
    explicit SampleRing(std::size_t capacitySamples)
        : buffer_(capacitySamples) {}

    std::size_t capacity() const noexcept { return buffer_.size(); }
    std::size_t readable() const noexcept {
        return static_cast<std::size_t>(tail_.load(std::memory_order_acquire) - head_.load(std::memory_order_acquire));
    }
    std::size_t writable() const noexcept { return capacity() - readable(); }

    // Producer side: copies up to `count` samples, returns how many went in.
    std::size_t write(const float* data, std::size_t count) noexcept {
        const auto tail = tail_.load(std::memory_order_relaxed);
        const auto free = capacity() - static_cast<std::size_t>(tail - head_.load(std::memory_order_acquire));
        const std::size_t n = count < free ? count : free;
        for (std::size_t i = 0; i < n; ++i) buffer_[(tail + i) % capacity()] = data[i];
        tail_.store(tail + n, std::memory_order_release);
        return n;
    }
    // Consumer side: copies up to `count` samples out (or drops them when `out` is null).
    std::size_t read(float* out, std::size_t count) noexcept {
        const auto head = head_.load(std::memory_order_relaxed);
        const auto avail = static_cast<std::size_t>(tail_.load(std::memory_order_acquire) - head);
        const std::size_t n = count < avail ? count : avail;
        if (out)
            for (std::size_t i = 0; i < n; ++i) out[i] = buffer_[(head + i) % capacity()];
        head_.store(head + n, std::memory_order_release);
        return n;
    }
    // Consumer side: copies up to `count` samples from `skip` samples on, leaving them to be read.
    std::size_t peek(float* out, std::size_t skip, std::size_t count) const noexcept {
        const auto head = head_.load(std::memory_order_relaxed);
        const auto avail = static_cast<std::size_t>(tail_.load(std::memory_order_acquire) - head);
        if (avail <= skip) return 0;
        const std::size_t n = count < avail - skip ? count : avail - skip;
        for (std::size_t i = 0; i < n; ++i)
            out[i] = buffer_[(head + skip + i) % capacity()];
        return n;
    }

private:
    std::vector<float> buffer_;
    alignas(64) std::atomic<std::uint64_t> head_{0};
    alignas(64) std::atomic<std::uint64_t> tail_{0};
};

// The latest value written by one thread, read by another without either waiting (a triple
// buffer). `read` reports whether a value newer than the last one read arrived.
template <class T> class LatestValue {
    static_assert(std::is_trivially_copyable_v<T>);

public:
    LatestValue() = default;
    explicit LatestValue(const T& initial) { slots_.fill(initial); }

    void write(const T& value) noexcept {
        slots_[back_] = value;
        const int published = back_ | kFresh;
        back_ = middle_.exchange(published, std::memory_order_acq_rel) & kIndex;
    }
    bool read(T& value) noexcept {
        if (middle_.load(std::memory_order_relaxed) & kFresh) {
            front_ = middle_.exchange(front_, std::memory_order_acq_rel) & kIndex;
            value = slots_[front_];
            return true;
        }
        value = slots_[front_];
        return false;
    }

private:
    static constexpr int kIndex = 3;
    static constexpr int kFresh = 4;
    std::array<T, 3> slots_{};
    int back_ = 0;                  // writer's own
    int front_ = 1;                 // reader's own
    std::atomic<int> middle_{2};    // index of the hand-over slot, plus kFresh when unread
};

// One published object read by the real-time thread block by block. The main thread publishes a
// replacement with one atomic swap; the object it replaces is freed on the main thread once no
// block can still be using it.
template <class T> class PlanSlot {
public:
    PlanSlot() = default;
    PlanSlot(const PlanSlot&) = delete;
    PlanSlot& operator=(const PlanSlot&) = delete;
    ~PlanSlot() {
        delete current_.load();
        for (auto& r : retired_) delete r.plan;
    }

    // Main thread.
    void publish(std::unique_ptr<T> plan) {
        T* old = current_.exchange(plan.release());
        const std::uint64_t epoch = epoch_.load();
        std::lock_guard lock(mainMutex_);
        if (old) retired_.push_back({old, epoch});
        collectLocked();
    }
    // Main thread: frees what no block can still see. Returns the number still waiting.
    std::size_t collect() {
        std::lock_guard lock(mainMutex_);
        collectLocked();
        return retired_.size();
    }
    // Main thread: the object blocks see now (for reading its immutable parts).
    const T* peek() const { return current_.load(); }

    // Real-time thread: bracket one block.
    T* acquire() noexcept {
        epoch_.fetch_add(1); // odd: inside a block
        return current_.load();
    }
    void release() noexcept { epoch_.fetch_add(1); }

private:
    struct Retired {
        T* plan;
        std::uint64_t epoch;
    };
    void collectLocked() {
        const std::uint64_t now = epoch_.load();
        std::erase_if(retired_, [now](const Retired& r) {
            // Outside a block at the swap, or that block has ended since: nobody holds the plan.
            if ((r.epoch & 1) == 0 || now != r.epoch) {
                delete r.plan;
                return true;
            }
            return false;
        });
    }

    std::atomic<T*> current_{nullptr};
    std::atomic<std::uint64_t> epoch_{0};
    std::mutex mainMutex_; // main-side bookkeeping only; the real-time side never takes it
    std::vector<Retired> retired_;
};

} // namespace qv
