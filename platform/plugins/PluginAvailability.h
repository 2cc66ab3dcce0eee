#pragma once

#include "model/ProjectState.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace qv {

class PluginCatalogue;

// What a probe found. A plug-in that did not answer in time is not known to be broken: a loaded
// machine can be that slow, so it is told apart and may be tried again.
enum class ProbeOutcome { available, failed, timedOut };

// Which plug-ins can run here, asked of a helper program so that a plug-in that crashes takes down
// only the helper. The helper stays up between questions and runs each probe in a process forked
// for it, which reads only the plug-in's bundle and runs it as playback would.
// Results are kept per URI until the catalogue changes. Thread-safe.
class PluginAvailability {
public:
    struct Options {
        std::filesystem::path probeProgram;     // qv_plugin_probe, built beside the application
        unsigned parallel = 4;                  // probes running at once
        std::chrono::milliseconds limit{30000}; // generous: four probes share a machine that may be busy
        double sampleRate = 48000.0;            // the session's, so the probe runs what playback will
        std::uint32_t blockFrames = 512;
    };
    // The rate and block size playback runs at, when the output settles on them; a change drops the
    // answers found at the old ones and restarts the helpers.
    struct Session {
        double sampleRate = 0.0;
        std::uint32_t blockFrames = 0;
        bool operator==(const Session&) const = default;
    };

    PluginAvailability(PluginCatalogue& catalogue, Options options);
    // Stops the helpers and any probe still running.
    ~PluginAvailability();
    PluginAvailability(const PluginAvailability&) = delete;
    PluginAvailability& operator=(const PluginAvailability&) = delete;

    // For each URI what its probe found; probes only what is not cached. A probe that runs out of
    // time is started once more after the others before its answer stands.
    std::unordered_map<std::string, ProbeOutcome> outcomes(const std::vector<std::string>& uris);
    // For each URI whether its probe passed.
    std::unordered_map<std::string, bool> check(const std::vector<std::string>& uris);
    // Drops the cached answer for `uri`, so the next question probes it again (the user's retry).
    void forget(const std::string& uri);
    // The ids of the song's plug-ins that cannot play here: codes no installed plug-in carries, or
    // a plug-in whose probe failed, crashed or ran out of time.
    std::unordered_set<Uuid> unavailablePlugins(const UuidMap<Plugin>& plugins);
    // How many probes have been started, for callers checking the cache.
    std::uint64_t probesStarted() const;
    // The cached answer for `uri`, without probing; nothing when it was not probed since the
    // catalogue last changed.
    std::optional<bool> cached(const std::string& uri);
    std::optional<ProbeOutcome> cachedOutcome(const std::string& uri);
    PluginCatalogue& catalogue() const { return catalogue_; }
    void setSession(Session session);
    // Ends the probes running and any asked later at once: their plug-ins answer as not answering in
    // time, and nothing of it is kept. For an owner that is going away.
    void stop();

private:
    class Helper;
    // Drops the answers of an older catalogue; the caller holds `mutex_`.
    void forgetOlderCatalogue(std::uint64_t generation);
    std::unordered_map<std::string, ProbeOutcome> probe(const std::vector<std::string>& uris, const Options& options) const;

    PluginCatalogue& catalogue_;
    Options options_; // under `mutex_`
    mutable std::mutex mutex_;
    std::uint64_t cachedGeneration_ = 0;
    std::uint64_t sessionChanges_ = 0; // answers probed under an older session are not kept
    std::unordered_map<std::string, ProbeOutcome> cache_;
    mutable std::uint64_t probesStarted_ = 0;
    // Helpers not in use: each question takes one or starts one, so questions asked at once from
    // several threads never share one.
    mutable std::vector<std::unique_ptr<Helper>> idleHelpers_;
    std::atomic<bool> stopped_ = false;
    int stopSignal_ = -1; // an eventfd, readable once stopped, so a wait on the helper ends with it
};

// The same answers without waiting: what the probes have found is answered at once, the rest is
// probed on a worker thread, and `onChange` runs (on that thread) once new answers are cached, so
// the caller asks again. A plug-in still being probed counts as available until its answer comes:
// a song opens with its chains drawn, and only a failed probe marks a plug-in unavailable.
class BackgroundPluginAvailability {
public:
    BackgroundPluginAvailability(PluginCatalogue& catalogue, PluginAvailability::Options options);
    // Ends the probe batch running, if any, without its answers; queued URIs are dropped.
    ~BackgroundPluginAvailability();
    // As the destructor, for an owner going away while a question still holds this object: the
    // question ends at once as not answered, later ones are answered so without a probe, and no
    // handler runs again.
    void shutDown();
    BackgroundPluginAvailability(const BackgroundPluginAvailability&) = delete;
    BackgroundPluginAvailability& operator=(const BackgroundPluginAvailability&) = delete;

    // Set before the first question; called without any lock held.
    void setChangeHandler(std::function<void()> onChange);
    // The ids of the song's plug-ins known not to play here: codes no installed plug-in carries,
    // or a failed probe. Never blocks on a probe, nor on a catalogue still loading (nothing is
    // known missing then).
    std::unordered_set<Uuid> unavailablePlugins(const UuidMap<Plugin>& plugins);
    // The probe's answer for `uri` if there is one yet; queues a probe when there is not.
    std::optional<bool> availability(const std::string& uri);
    // The probe's answer for `uri`, probing it at once when there is none yet: blocks the caller up
    // to the probe's time limit.
    bool waitForAvailability(const std::string& uri);
    // Runs `then` with the probe's answer for `uri`: at once on the caller's thread when there is
    // one, else on the worker thread once the probe answers (a probe is queued when none is). Never
    // blocks on a probe; dropped unrun when this object goes first.
    void whenAnswered(const std::string& uri, std::function<void(bool)> then);
    // What the probe found for `uri`, without queueing one.
    std::optional<ProbeOutcome> outcome(const std::string& uri);
    // Probes `uri` again, whatever it answered before; the change handler runs with the answer.
    void retry(const std::string& uri);
    void setSession(PluginAvailability::Session session) { availability_.setSession(session); }
    // Asked on the asking thread at each question, before it is answered; nothing leaves the
    // session as it is. Set before the first question.
    void setSessionSource(std::function<std::optional<PluginAvailability::Session>()> source);
    // True once no probe is queued or running.
    bool idle() const;
    PluginAvailability& probes() { return availability_; }

private:
    void enqueue(const std::string& uri);
    void run();
    void followSession();

    PluginAvailability availability_;
    std::function<std::optional<PluginAvailability::Session>()> sessionSource_;
    std::function<void()> onChange_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<std::string> queued_;
    std::unordered_set<std::string> pending_; // queued or being probed
    std::unordered_map<std::string, std::vector<std::function<void(bool)>>> waiting_;
    bool stopping_ = false;
    std::thread worker_;
};

} // namespace qv
