#pragma once

#include <QFuture>
#include <QPromise>

#include <deque>
#include <memory>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "model/Uuid.h"
#include "async/Async.h"

namespace qv {

// Keeps the writers of one song's stored history and the senders of its history apart: the file
// sync's transfers and the commit sync each enter the song's gate before they change its folder or
// push its commits and heads, and leave it when their Hold is released or destroyed. Entries are
// served in the order they asked. Main thread only.
class SongSyncGate {
public:
    class Hold {
    public:
        Hold(SongSyncGate* gate, Uuid songID)
            : gate_(gate)
            , songID_(songID) {}
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;
        ~Hold() { release(); }
        const Uuid& songID() const { return songID_; }
        // Leaves the gate now rather than when the last owner of the Hold lets it go.
        void release() {
            if (SongSyncGate* gate = std::exchange(gate_, nullptr)) gate->leave(songID_);
        }

    private:
        SongSyncGate* gate_;
        Uuid songID_;
    };
    using HoldPtr = std::shared_ptr<Hold>;

    static SongSyncGate& shared() {
        static SongSyncGate gate;
        return gate;
    }

    // Resolves with the song's Hold once every earlier holder has left (at once when the song is free).
    QFuture<HoldPtr> enter(const Uuid& songID) {
        auto& waiting = songs_[songID];
        auto promise = std::make_shared<QPromise<HoldPtr>>();
        QFuture<HoldPtr> future = promise->future();
        promise->start();
        if (!waiting.held) {
            waiting.held = true;
            grant(*promise, songID);
        } else {
            waiting.queue.push_back(std::move(promise));
        }
        return future;
    }

    // A Hold at once, or nothing when the song is held.
    HoldPtr tryEnter(const Uuid& songID) {
        auto& waiting = songs_[songID];
        if (waiting.held) return nullptr;
        waiting.held = true;
        return std::make_shared<Hold>(this, songID);
    }

    // Runs `write` while the song is held (at once when it is free, else once its turn came, from
    // `context`'s event loop), leaves, then hands what `write` returned to `next`. The song is never
    // held across `next`, so `next` may wait on work that needs the song. Nothing runs once
    // `context` is gone.
    template <class Write, class Next> void whileHolding(const Uuid& songID, QObject* context, Write write, Next next) {
        auto run = [write = std::move(write), next = std::move(next)](const HoldPtr& hold) mutable {
            if constexpr (std::is_void_v<std::invoke_result_t<Write&>>) {
                write();
                hold->release();
                next();
            } else {
                auto result = write();
                hold->release();
                next(std::move(result));
            }
        };
        if (const HoldPtr hold = tryEnter(songID)) return run(hold);
        settle(enter(songID), context, std::move(run), [](std::exception_ptr) {});
    }

    // Hands the song's Hold to `work` once every earlier holder has left (at once when the song is
    // free). The song stays held until `work`, or what it hands the Hold on to, releases it: work
    // that spans requests (a push: its commits, its head, the head stored) holds it throughout.
    // Nothing runs once `context` is gone, and the song is left then.
    template <class Work> void whenHeld(const Uuid& songID, QObject* context, Work work) {
        if (HoldPtr hold = tryEnter(songID)) return work(std::move(hold));
        settle(enter(songID), context, std::move(work), [](std::exception_ptr) {});
    }

    bool isHeld(const Uuid& songID) const {
        const auto it = songs_.find(songID);
        return it != songs_.end() && it->second.held;
    }
    // How many wait for the song to be left.
    std::size_t waiting(const Uuid& songID) const {
        const auto it = songs_.find(songID);
        return it == songs_.end() ? 0 : it->second.queue.size();
    }

private:
    struct Waiting {
        bool held = false;
        std::deque<std::shared_ptr<QPromise<HoldPtr>>> queue;
    };

    void grant(QPromise<HoldPtr>& promise, const Uuid& songID) {
        promise.addResult(std::make_shared<Hold>(this, songID));
        promise.finish();
    }

    void leave(const Uuid& songID) {
        const auto it = songs_.find(songID);
        if (it == songs_.end()) return;
        if (it->second.queue.empty()) {
            songs_.erase(it);
            return;
        }
        auto next = std::move(it->second.queue.front());
        it->second.queue.pop_front();
        grant(*next, songID);
    }

    std::unordered_map<Uuid, Waiting> songs_;
};

} // namespace qv
