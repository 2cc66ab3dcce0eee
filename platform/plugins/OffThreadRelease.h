#pragma once

// Freeing what a plug-in host holds can take long: a world of every installed plug-in takes a third
// of a second, an instance may unload its library. One thread of the program frees such things, so
// the GUI thread never waits on it and no lock is held meanwhile.

#include <functional>
#include <memory>
#include <thread>

namespace qv {

// Runs `release` on the release thread, after everything handed over before it. Never blocks on a
// release. Whatever is still queued when the program exits is released before it does.
void releaseOffThread(std::function<void()> release);
// The thread every release runs on. It takes no lock of the catalogue or of a caller.
std::thread::id releaseThreadID();
// Blocks until everything handed over before the call has been released (not on the release thread).
void waitForReleases();

// Shared ownership of `object` whose last owner, wherever it lets go, only hands it to the release
// thread.
template <class T, class U = T> std::shared_ptr<U> sharedReleasedOffThread(std::unique_ptr<T> object) {
    return std::shared_ptr<U>(object.release(), [](U* held) {
        releaseOffThread([held] { delete static_cast<T*>(held); });
    });
}

} // namespace qv
