/*
 * Finds which plug-ins load by having a separate helper process load each one, so one that crashes
 * or hangs only costs a failed or timed-out answer. PluginAvailability::probe hands requests to a
 * helper, polls its answer socket against a per-probe time limit, tries each timeout once more and
 * counts the probes of a helper that died as failed. outcomes() caches what it learns, dropping
 * the cache when the catalogue generation or the session's rate and block size change, and keeps
 * helpers idle for reuse under the same settings. BackgroundPluginAvailability runs those checks
 * in batches on one worker thread and calls back whoever waits on a URI.
 */
#include "PluginAvailability.h"

#include "PluginCatalogue.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <string_view>
#include <thread>

// Passed to posix_spawn so the helper inherits the application's environment.
extern char** environ;

namespace qv {

// The probe helper, started without a shell and talked to over sockets: unlike a pipe, a write to
// a helper that died fails instead of raising SIGPIPE in the application. Requests go as packets,
// taken whole by whichever of the helper's waiting processes reads first; answers come back on a
// stream that also carries the helper's commands.
class PluginAvailability::Helper {
public:
    static std::unique_ptr<Helper> start(const Options& options) {
        int requests[2], answers[2];
        // Close-on-exec keeps these ends out of other children; the dup2 copies made in the helper
        // carry no such flag, so only its stdin and stdout survive the exec.
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, requests) != 0) return nullptr;
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, answers) != 0) {
            close(requests[0]);
            close(requests[1]);
            return nullptr;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, requests[1], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, answers[1], STDOUT_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        char rate[32], block[16], spares[16];
        // %.17g prints the rate with enough digits to read back exactly; 44100 prints as "44100".
        std::snprintf(rate, sizeof rate, "%.17g", options.sampleRate);
        std::snprintf(block, sizeof block, "%u", static_cast<unsigned>(options.blockFrames));
        // One more than run at once, so the next probe finds one ready while another is made.
        std::snprintf(spares, sizeof spares, "%u", std::min(options.parallel + 1, 64u));
        const std::string program = options.probeProgram.string();
        std::vector<char*> argv = {const_cast<char*>(program.c_str()), const_cast<char*>("--serve"),
                                   const_cast<char*>("--rate"), rate, const_cast<char*>("--block"), block,
                                   const_cast<char*>("--spares"), spares, nullptr};
        pid_t pid = -1;
        const int error = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        // Once the parent drops the helper's ends, the helper's death shows as end of stream on
        // the answers socket and as failed sends on the requests socket.
        close(requests[1]);
        close(answers[1]);
        if (error != 0) {
            close(requests[0]);
            close(answers[0]);
            return nullptr;
        }
        // The constructor is private, so the pointer is made with new rather than make_unique.
        return std::unique_ptr<Helper>(new Helper(requests[0], answers[0], pid));
    }

    ~Helper() {
        close(requests_);
        close(fd_);
        kill(pid_, SIGKILL); // its probes end with it
        waitpid(pid_, nullptr, 0);
    }

    int fd() const { return fd_; }

    // The request's id, or nothing when the helper is gone.
    std::optional<std::uint64_t> probe(const std::string& bundle, const std::string& uri) {
        // Ids count up from 0 per helper; answers and kill commands name a probe by them.
        const auto id = nextId_++;
        const auto idText = std::to_string(id);
        std::string request;
        // Each field ends in a NUL: id 7 goes as "7\0bundle\0uri\0". A packet socket takes the
        // packet whole or not at all, so any short count means the helper is gone.
        for (const std::string_view field : {std::string_view(idText), std::string_view(bundle), std::string_view(uri)})
            request.append(field).push_back('\0');
        ssize_t sent;
        do sent = ::send(requests_, request.data(), request.size(), MSG_NOSIGNAL);
        while (sent < 0 && errno == EINTR);
        if (sent != static_cast<ssize_t>(request.size())) return std::nullopt;
        return id;
    }

    // Sent as "kill\0<id>\0" on the answers stream, which the helper also reads commands from.
    void cancel(std::uint64_t id) { send("kill" + std::string(1, '\0') + std::to_string(id) + '\0'); }

    // Appends the answers that arrived (id, passed); false once the helper is gone.
    bool receive(std::vector<std::pair<std::uint64_t, bool>>& answers) {
        char buffer[1024];
        // Never blocks; a line split across reads waits in pending_ until its newline arrives.
        const ssize_t length = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
        // Zero bytes means the helper closed its end; an interrupted or empty read still counts as
        // alive.
        if (length == 0) return false;
        if (length < 0) return errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK;
        pending_.append(buffer, static_cast<std::size_t>(length));
        std::size_t start = 0;
        for (std::size_t end; (end = pending_.find('\n', start)) != std::string::npos; start = end + 1) {
            const std::string_view line(pending_.data() + start, end - start);
            std::uint64_t id = 0;
            // Each line is "<id> <status>": "12 0" marks probe 12 passed, any other status failed.
            // An id that does not parse counts as the helper being gone.
            const auto [idEnd, error] = std::from_chars(line.data(), line.data() + line.size(), id);
            if (error != std::errc()) return false;
            answers.emplace_back(id, std::string_view(idEnd, line.data() + line.size()) == " 0");
        }
        // Keeps only the unfinished tail after the last newline.
        pending_.erase(0, start);
        return true;
    }

private:
    Helper(int requests, int answers, pid_t pid)
        : requests_(requests)
        , fd_(answers)
        , pid_(pid) {}

    bool send(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (sent < 0 && errno == EINTR) continue;
            if (sent <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(sent));
        }
        return true;
    }

    int requests_;
    int fd_; // answers in, commands out
    pid_t pid_;
    std::uint64_t nextId_ = 0;
    std::string pending_;
};

PluginAvailability::PluginAvailability(PluginCatalogue& catalogue, Options options)
    : catalogue_(catalogue)
    , options_(std::move(options)) {
    // At least one probe may run, or probe() could never start any.
    options_.parallel = std::max(1u, options_.parallel);
    // Lets stop() wake a probe waiting in poll instead of sleeping out the time limit; if it
    // cannot be made it stays negative, and poll ignores a negative descriptor.
    stopSignal_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

PluginAvailability::~PluginAvailability() {
    if (stopSignal_ >= 0) close(stopSignal_);
}

void PluginAvailability::stop() {
    stopped_ = true;
    if (stopSignal_ >= 0) {
        const std::uint64_t one = 1;
        (void)!write(stopSignal_, &one, sizeof one);
    }
}

std::uint64_t PluginAvailability::probesStarted() const {
    std::lock_guard lock(mutex_);
    return probesStarted_;
}

void PluginAvailability::setSession(Session session) {
    // Rejects a rate that is zero, negative, NaN (every comparison fails) or 10 MHz and above, and
    // a zero block size.
    if (!(session.sampleRate > 0 && session.sampleRate < 1.0e7) || session.blockFrames == 0) return;
    std::lock_guard lock(mutex_);
    if (session == Session{options_.sampleRate, options_.blockFrames}) return;
    options_.sampleRate = session.sampleRate;
    options_.blockFrames = session.blockFrames;
    ++sessionChanges_;
    // Outcomes depend on rate and block size, so those cached under the old session are dropped.
    cache_.clear();
    idleHelpers_.clear(); // started with the old rate and block size
}

std::unordered_map<std::string, ProbeOutcome> PluginAvailability::probe(const std::vector<std::string>& uris,
                                                                         const Options& options) const {
    struct Running {
        std::string uri;
        std::uint64_t id;
        std::chrono::steady_clock::time_point started;
        bool retry;
    };
    // Reuses an idle helper if one is kept; otherwise one is started only when the first probe
    // needs it.
    std::unique_ptr<Helper> helper;
    {
        std::lock_guard lock(mutex_);
        if (!idleHelpers_.empty()) {
            helper = std::move(idleHelpers_.back());
            idleHelpers_.pop_back();
        }
    }
    std::unordered_map<std::string, ProbeOutcome> results;
    // Grows while the loop runs, as probes that time out are queued again at its end.
    std::vector<std::pair<std::string, bool>> queue; // URI, whether this is its second try
    for (const auto& uri : uris) queue.emplace_back(uri, false);
    std::vector<Running> running;
    // A helper that died takes its probes' answers with it: they count as failed.
    const auto lose = [&] {
        for (const auto& probe : running) results[probe.uri] = ProbeOutcome::failed;
        running.clear();
        helper.reset();
    };
    std::size_t next = 0;
    std::vector<std::pair<std::uint64_t, bool>> answers;
    while (next < queue.size() || !running.empty()) {
        // Checked once per pass, and the stop signal also wakes poll, so a quit ends the loop
        // within one wait.
        if (stopped_) {
            // Not answers: a quit must not wait out probes, and a plug-in is not broken for it.
            for (const auto& probe : running) results[probe.uri] = ProbeOutcome::timedOut;
            for (; next < queue.size(); ++next) results[queue[next].first] = ProbeOutcome::timedOut;
            return results; // the helper goes, and its probes with it
        }
        // Starts probes until `parallel` run at once.
        while (next < queue.size() && running.size() < options.parallel) {
            const auto [uri, retry] = queue[next++];
            const auto bundle = catalogue_.bundleFolder(uri);
            // A URI with no bundle in the catalogue fails without reaching a helper.
            if (!bundle) {
                results[uri] = ProbeOutcome::failed;
                continue;
            }
            // A helper that fails to start leaves no id, so the URI fails; the next URI tries to
            // start one again.
            if (!helper) helper = Helper::start(options);
            {
                std::lock_guard lock(mutex_);
                // Counts every attempt, retries and those whose send failed included.
                ++probesStarted_;
            }
            const auto id = helper ? helper->probe(*bundle, uri) : std::nullopt;
            if (id) {
                running.push_back({uri, *id, std::chrono::steady_clock::now(), retry});
                continue;
            }
            results[uri] = ProbeOutcome::failed;
            lose();
        }
        // Nothing running: back to the top, which starts more or ends the loop.
        if (running.empty()) continue;

        // Waits on the helper's answers, no longer than until the oldest probe runs out of time.
        const auto now = std::chrono::steady_clock::now();
        auto deadline = running.front().started + options.limit;
        for (const auto& probe : running) deadline = std::min(deadline, probe.started + options.limit);
        // Waits for the earliest deadline, never below zero (now - now), rounded up to whole
        // milliseconds and capped at 60 s: with a 5 s limit and the oldest probe 4.2 s old, it
        // waits 800 ms.
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(std::max(deadline - now, now - now)).count();
        pollfd ready[2] = {{helper->fd(), POLLIN, 0}, {stopSignal_, POLLIN, 0}};
        // Only the helper's readiness is read here; a stop wakes the same poll and is acted on at
        // the top of the loop.
        if (poll(ready, 2, static_cast<int>(std::min<long long>(wait, 60000))) > 0 && ready[0].revents) {
            answers.clear();
            const bool alive = helper->receive(answers);
            for (const auto& [id, passed] : answers) {
                const auto found = std::find_if(running.begin(), running.end(), [id](const auto& r) { return r.id == id; });
                // An answer for a probe already cancelled for its time is dropped.
                if (found == running.end()) continue; // one given up on earlier
                results[found->uri] = passed ? ProbeOutcome::available : ProbeOutcome::failed;
                running.erase(found);
            }
            if (!alive) {
                lose();
                continue;
            }
        }
        for (auto it = running.begin(); it != running.end();) {
            if (std::chrono::steady_clock::now() - it->started <= options.limit) {
                ++it;
                continue;
            }
            // The helper is told to kill that probe; whether the command reached it is not
            // checked.
            helper->cancel(it->id);
            // Once more after the others, when the machine may be less busy.
            if (!it->retry) queue.emplace_back(it->uri, true);
            else results[it->uri] = ProbeOutcome::timedOut;
            it = running.erase(it);
        }
    }
    // The helper is kept only if the session has not changed since these options were copied, as
    // setSession may run meanwhile.
    if (helper) {
        std::lock_guard lock(mutex_);
        if (options_.sampleRate == options.sampleRate && options_.blockFrames == options.blockFrames)
            idleHelpers_.push_back(std::move(helper));
    }
    return results;
}

void PluginAvailability::forgetOlderCatalogue(std::uint64_t generation) {
    // Callers hold mutex_; a new catalogue generation empties the cache, its outcomes belonging to
    // the old listing.
    if (generation == cachedGeneration_) return;
    cache_.clear();
    cachedGeneration_ = generation;
}

std::optional<ProbeOutcome> PluginAvailability::cachedOutcome(const std::string& uri) {
    // Read before taking mutex_, so the catalogue is asked outside this lock.
    const auto generation = catalogue_.generation();
    std::lock_guard lock(mutex_);
    forgetOlderCatalogue(generation);
    const auto found = cache_.find(uri);
    if (found == cache_.end()) return std::nullopt;
    return found->second;
}

std::optional<bool> PluginAvailability::cached(const std::string& uri) {
    const auto outcome = cachedOutcome(uri);
    if (!outcome) return std::nullopt;
    return *outcome == ProbeOutcome::available;
}

void PluginAvailability::forget(const std::string& uri) {
    std::lock_guard lock(mutex_);
    cache_.erase(uri);
}

std::unordered_map<std::string, bool> PluginAvailability::check(const std::vector<std::string>& uris) {
    std::unordered_map<std::string, bool> results;
    // Only available counts as true; failed and timed out both give false.
    for (const auto& [uri, outcome] : outcomes(uris)) results[uri] = outcome == ProbeOutcome::available;
    return results;
}

std::unordered_map<std::string, ProbeOutcome> PluginAvailability::outcomes(const std::vector<std::string>& uris) {
    const auto generation = catalogue_.generation();
    std::vector<std::string> missing;
    std::unordered_map<std::string, ProbeOutcome> results;
    Options options;
    std::uint64_t sessionChanges = 0;
    {
        std::lock_guard lock(mutex_);
        forgetOlderCatalogue(generation);
        options = options_;
        sessionChanges = sessionChanges_;
        for (const auto& uri : uris) {
            const auto found = cache_.find(uri);
            if (found != cache_.end()) results[uri] = found->second;
            else if (std::find(missing.begin(), missing.end(), uri) == missing.end()) missing.push_back(uri);
        }
    }
    if (missing.empty()) return results;
    // Probes without the lock, so cached questions and setSession are not held up meanwhile.
    const auto probed = probe(missing, options);
    std::lock_guard lock(mutex_);
    for (const auto& [uri, outcome] : probed) {
        results[uri] = outcome;
        // Answers are returned whatever happened, but cached only if neither the catalogue, nor
        // the session, changed during the probe and no stop came, which turns outcomes into
        // timeouts.
        if (cachedGeneration_ == generation && sessionChanges_ == sessionChanges && !stopped_) cache_[uri] = outcome;
    }
    return results;
}

std::unordered_set<Uuid> PluginAvailability::unavailablePlugins(const UuidMap<Plugin>& plugins) {
    std::unordered_set<Uuid> unavailable;
    std::unordered_map<Uuid, std::string> uriOf;
    std::vector<std::string> uris;
    for (const auto& [id, plugin] : plugins) {
        const auto uri = catalogue_.resolve(plugin.componentDescription, plugin.presetData);
        // A plug-in the catalogue cannot resolve is counted unavailable without a probe.
        if (!uri) {
            unavailable.insert(id);
            continue;
        }
        uriOf[id] = *uri;
        uris.push_back(*uri);
    }
    const auto results = check(uris);
    for (const auto& [id, uri] : uriOf) {
        const auto found = results.find(uri);
        if (found == results.end() || !found->second) unavailable.insert(id);
    }
    return unavailable;
}

BackgroundPluginAvailability::BackgroundPluginAvailability(PluginCatalogue& catalogue, PluginAvailability::Options options)
    : availability_(catalogue, std::move(options))
    , worker_([this] { run(); }) {}

BackgroundPluginAvailability::~BackgroundPluginAvailability() {
    shutDown();
}

// Setting stopping_ first keeps new work from being queued; stop() then breaks off a running probe
// so the join does not wait out its time limit. A second call finds the worker already joined.
void BackgroundPluginAvailability::shutDown() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    availability_.stop();
    wake_.notify_all();
    if (worker_.joinable()) worker_.join();
}

void BackgroundPluginAvailability::setSessionSource(
    std::function<std::optional<PluginAvailability::Session>()> source) {
    sessionSource_ = std::move(source);
}

void BackgroundPluginAvailability::followSession() {
    if (!sessionSource_) return;
    // The session is asked again on every query, so rate or block size changes reach the cache
    // before it is read.
    if (const auto session = sessionSource_()) availability_.setSession(*session);
}

void BackgroundPluginAvailability::setChangeHandler(std::function<void()> onChange) {
    std::lock_guard lock(mutex_);
    onChange_ = std::move(onChange);
}

bool BackgroundPluginAvailability::idle() const {
    std::lock_guard lock(mutex_);
    return pending_.empty();
}

void BackgroundPluginAvailability::enqueue(const std::string& uri) {
    {
        std::lock_guard lock(mutex_);
        // pending_ holds each URI once from queueing until its batch is done, so asking again
        // meanwhile adds nothing.
        if (stopping_ || !pending_.insert(uri).second) return;
        queued_.push_back(uri);
    }
    wake_.notify_one();
}

void BackgroundPluginAvailability::whenAnswered(const std::string& uri, std::function<void(bool)> then) {
    followSession();
    std::unique_lock lock(mutex_);
    if (stopping_) return;
    // Asked under the lock the worker takes once a batch is cached, so no answer slips between the
    // question and the registration.
    if (const auto answer = availability_.cached(uri)) {
        lock.unlock();
        then(*answer);
        return;
    }
    waiting_[uri].push_back(std::move(then));
    // Already queued: the callback just joins the others waiting on that URI.
    if (!pending_.insert(uri).second) return;
    queued_.push_back(uri);
    lock.unlock();
    wake_.notify_one();
}

std::optional<bool> BackgroundPluginAvailability::availability(const std::string& uri) {
    followSession();
    auto answer = availability_.cached(uri);
    // Never blocks: an unknown answer queues a probe and is reported as unknown.
    if (!answer) enqueue(uri);
    return answer;
}

std::optional<ProbeOutcome> BackgroundPluginAvailability::outcome(const std::string& uri) {
    return availability_.cachedOutcome(uri);
}

void BackgroundPluginAvailability::retry(const std::string& uri) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_ || pending_.contains(uri)) return;
        availability_.forget(uri);
    }
    enqueue(uri);
}

bool BackgroundPluginAvailability::waitForAvailability(const std::string& uri) {
    followSession();
    if (const auto answer = availability_.cached(uri)) return *answer;
    // Probes on the calling thread, outside the worker's batches.
    return availability_.check({uri}).at(uri);
}

std::unordered_set<Uuid> BackgroundPluginAvailability::unavailablePlugins(const UuidMap<Plugin>& plugins) {
    followSession();
    std::unordered_set<Uuid> unavailable;
    // Until the catalogue lists, nothing is known missing: the caller asks again once it has.
    if (!availability_.catalogue().isListed()) return unavailable;
    for (const auto& [id, plugin] : plugins) {
        const auto uri = availability_.catalogue().resolve(plugin.componentDescription, plugin.presetData);
        // Only an answer known to be false marks a plug-in; one still being probed counts as
        // present until asked again.
        if (!uri || availability(*uri) == false) unavailable.insert(id);
    }
    return unavailable;
}

void BackgroundPluginAvailability::run() {
    std::unique_lock lock(mutex_);
    while (true) {
        wake_.wait(lock, [&] { return stopping_ || !queued_.empty(); });
        if (stopping_) return;
        // Takes every URI queued so far as one batch, and those queued while it runs wait for the
        // next.
        const auto batch = std::move(queued_);
        queued_.clear();
        lock.unlock();
        availability_.check(batch);
        lock.lock();
        std::vector<std::pair<std::function<void(bool)>, bool>> answered;
        for (const auto& uri : batch) {
            pending_.erase(uri);
            const auto waiting = waiting_.find(uri);
            if (waiting == waiting_.end()) continue;
            const auto answer = availability_.cached(uri);
            // The cache can also lack it when the session changed or a stop came during the probe;
            // the URI is queued again and the next wait finds it.
            if (!answer) { // the catalogue changed under the probe: ask again
                pending_.insert(uri);
                queued_.push_back(uri);
                continue;
            }
            for (auto& then : waiting->second) answered.emplace_back(std::move(then), *answer);
            waiting_.erase(waiting);
        }
        if (stopping_) return;
        // Copied under the lock and called without it, so callbacks and the change handler may
        // call back into this object.
        const auto onChange = onChange_;
        lock.unlock();
        for (auto& [then, answer] : answered) then(answer);
        if (onChange) onChange();
        lock.lock();
    }
}

} // namespace qv
