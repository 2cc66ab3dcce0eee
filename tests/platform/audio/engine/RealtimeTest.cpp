// Every allocation and mutex lock of the process passes through here; those made while a thread
// is inside a real-time block are counted.

#include "EngineFixtures.h"
#include "TempDir.h"

#include "audio/engine/AudioOutput.h"
#include "audio/engine/Realtime.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
// Counts `operator new` calls and also `delete` of non-null pointers made inside a real-time
// scope, so one new/delete pair adds 2.
std::atomic<int> realtimeAllocations{0};
std::atomic<int> realtimeLocks{0};
} // namespace

// A zero-size request becomes 1 byte so that each `new` still returns a distinct non-null pointer.
// A failed `malloc` throws `std::bad_alloc` as the standard requires.
void* operator new(std::size_t size) {
    if (qv::inRealtimeScope()) realtimeAllocations.fetch_add(1);
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
    return operator new(size);
}
void* operator new(std::size_t size, std::align_val_t align) {
    if (qv::inRealtimeScope()) realtimeAllocations.fetch_add(1);
    void* p = nullptr;
    // `posix_memalign` needs an alignment of at least `sizeof(void*)`, so smaller requested
    // alignments are raised to that.
    if (posix_memalign(&p, std::max(sizeof(void*), static_cast<std::size_t>(align)), size ? size : 1) != 0)
        throw std::bad_alloc();
    return p;
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    if (qv::inRealtimeScope()) realtimeAllocations.fetch_add(1);
    // On failure, the nothrow form returns the null pointer from `malloc` instead of throwing.
    return std::malloc(size ? size : 1);
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
    return operator new(size, tag);
}
void* operator new[](std::size_t size, std::align_val_t align) {
    return operator new(size, align);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
    std::free(p);
}
// Deleting null is not counted, since it frees nothing.
void operator delete(void* p) noexcept {
    if (p && qv::inRealtimeScope()) realtimeAllocations.fetch_add(1);
    std::free(p);
}
void operator delete[](void* p) noexcept {
    operator delete(p);
}
// The sized and aligned forms forward here, so each deallocation is counted exactly once.
void operator delete(void* p, std::size_t) noexcept {
    operator delete(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    operator delete(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
    operator delete(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
    operator delete(p);
}

// Defining `pthread_mutex_lock` here makes every lock call in the process go through this
// function.
extern "C" int pthread_mutex_lock(pthread_mutex_t* mutex) {
    using Lock = int (*)(pthread_mutex_t*);
    // `RTLD_NEXT` finds the next definition of the symbol, the real one. The function-local static
    // resolves it once, on the first lock.
    static Lock real = reinterpret_cast<Lock>(dlsym(RTLD_NEXT, "pthread_mutex_lock"));
    // The lock is counted before it is taken, so a lock that blocks still counts.
    if (qv::inRealtimeScope()) realtimeLocks.fetch_add(1);
    return real(mutex);
}

namespace qv {
namespace {

TEST(RealtimeCallback, TheCheckSeesAnAllocationAndALock) {
    const int allocations = realtimeAllocations.load(), locks = realtimeLocks.load();
    {
        RealtimeScope scope;
        // The `new` and the `delete` each count once, which is where the expected 2 comes from.
        auto* p = new int(3);
        delete p;
        // A statically initialized mutex, so setting it up neither allocates nor locks.
        pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
        pthread_mutex_lock(&m);
        pthread_mutex_unlock(&m);
    }
    EXPECT_EQ(realtimeAllocations.load() - allocations, 2);
    EXPECT_EQ(realtimeLocks.load() - locks, 1);
}

TEST(RealtimeCallback, RenderingABusNeitherAllocatesNorLocks) {
    test::TempDir dir;
    const auto file = test::writeSignal(dir / "noise.wav", 48000, 48000, test::noise);
    auto device = std::make_unique<ManualAudioDevice>();
    auto* manual = device.get();
    AudioOutput output(std::move(device), {48000, 256, 2, 0});
    ASSERT_TRUE(output.ensureOpen().empty());
    AudioGraph graph(48000, 256);
    FragmentStreamer streamer(48000, FragmentStreamer::Mode::manual);
    manual->addBlockHook([&] { streamer.pump(); });
    auto plan = std::make_unique<GraphPlan>();
    for (int i = 0; i < 4; ++i) {
        GraphTrack t;
        t.controls = std::make_shared<TrackControls>();
        t.feed = streamer.addFeed({{file, 100 * i, 0, 48000}}, 48000 + 100 * i);
        t.chain.push_back({std::make_shared<test::DelayProcessor>(32), std::make_shared<std::atomic<bool>>(false)});
        plan->tracks.push_back(std::move(t));
    }
    // An instrument track: the stop's fade-out ends by resetting it inside a block.
    GraphTrack instrument;
    instrument.controls = std::make_shared<TrackControls>();
    instrument.instrument = std::make_shared<test::GainProcessor>(1.0f);
    plan->tracks.push_back(std::move(instrument));
    plan->masterChain.push_back({std::make_shared<test::GainProcessor>(0.5f), nullptr});
    graph.publish(std::move(plan));
    graph.setSpectrumWanted(true);
    output.addGraph(&graph);
    graph.armOnset();
    graph.start(300);

    // The baselines are taken after setup, so only what the render loop does is counted.
    const int allocations = realtimeAllocations.load(), locks = realtimeLocks.load();
    double peak = 0;
    // 100 blocks of 256 frames. The plan swap, stop and restart happen at block 50, in the middle
    // of playback.
    for (int block = 0; block < 100; ++block) {
        const auto& out = manual->render(256);
        peak = std::max(peak, test::peakOf(out[0]));
        if (block == 50) {
            // Changes from the main thread while blocks run: a new plan, a stop (fading out) and a
            // start fading in once the fade is over.
            auto next = std::make_unique<GraphPlan>(*graph.currentPlan());
            graph.publish(std::move(next));
            ASSERT_TRUE(graph.stop());
            graph.start(graph.quietFrame() + 64, true);
        }
    }
    // The peak check rules out zero counts that come only from rendering nothing.
    EXPECT_GT(peak, 0.1); // the tracks really played
    EXPECT_EQ(realtimeAllocations.load() - allocations, 0);
    EXPECT_EQ(realtimeLocks.load() - locks, 0);
    OnsetReport onset;
    // The onset armed before playback must have been reported by now.
    EXPECT_TRUE(graph.readOnset(onset));
    output.removeGraph(&graph);
}

} // namespace
} // namespace qv
