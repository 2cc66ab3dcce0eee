#include "PluginAvailability.h"

#include "PluginCatalogue.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <thread>

extern char** environ;

namespace qv {

namespace {

// Starts the probe without a shell: the URI and the folder travel as single arguments.
pid_t spawnProbe(const std::filesystem::path& program, const std::string& bundle, const std::string& uri,
                 const PluginAvailability::Options& options) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    char rate[32], block[16];
    std::snprintf(rate, sizeof rate, "%.17g", options.sampleRate);
    std::snprintf(block, sizeof block, "%u", static_cast<unsigned>(options.blockFrames));
    const std::string programText = program.string();
    std::vector<char*> argv = {const_cast<char*>(programText.c_str()),
                               const_cast<char*>("--bundle"),
                               const_cast<char*>(bundle.c_str()),
                               const_cast<char*>("--rate"),
                               rate,
                               const_cast<char*>("--block"),
                               block,
                               const_cast<char*>("--"),
                               const_cast<char*>(uri.c_str()),
                               nullptr};
    pid_t pid = -1;
    const int error = posix_spawn(&pid, programText.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return error == 0 ? pid : -1;
}

} // namespace

PluginAvailability::PluginAvailability(PluginCatalogue& catalogue, Options options)
    : catalogue_(catalogue)
    , options_(std::move(options)) {
    options_.parallel = std::max(1u, options_.parallel);
}

std::uint64_t PluginAvailability::probesStarted() const {
    std::lock_guard lock(mutex_);
    return probesStarted_;
}

std::unordered_map<std::string, ProbeOutcome> PluginAvailability::probe(const std::vector<std::string>& uris) const {
    struct Running {
        std::string uri;
        pid_t pid;
        std::chrono::steady_clock::time_point started;
        bool retry;
    };
    std::unordered_map<std::string, ProbeOutcome> results;
    std::vector<std::pair<std::string, bool>> queue; // URI, whether this is its second try
    for (const auto& uri : uris) queue.emplace_back(uri, false);
    std::vector<Running> running;
    std::size_t next = 0;
    while (next < queue.size() || !running.empty()) {
        while (next < queue.size() && running.size() < options_.parallel) {
            const auto [uri, retry] = queue[next++];
            const auto bundle = catalogue_.bundleFolder(uri);
            if (!bundle) {
                results[uri] = ProbeOutcome::failed;
                continue;
            }
            const pid_t pid = spawnProbe(options_.probeProgram, *bundle, uri, options_);
            {
                std::lock_guard lock(mutex_);
                ++probesStarted_;
            }
            if (pid < 0) results[uri] = ProbeOutcome::failed;
            else running.push_back({uri, pid, std::chrono::steady_clock::now(), retry});
        }
        for (auto it = running.begin(); it != running.end();) {
            int status = 0;
            pid_t done = waitpid(it->pid, &status, WNOHANG);
            if (done == 0 && std::chrono::steady_clock::now() - it->started > options_.limit) {
                kill(it->pid, SIGKILL);
                waitpid(it->pid, &status, 0);
                // Once more after the others, when the machine may be less busy.
                if (!it->retry) queue.emplace_back(it->uri, true);
                else results[it->uri] = ProbeOutcome::timedOut;
                it = running.erase(it);
                continue;
            }
            if (done == 0) {
                ++it;
                continue;
            }
            const bool passed = done == it->pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
            results[it->uri] = passed ? ProbeOutcome::available : ProbeOutcome::failed;
            it = running.erase(it);
        }
        if (!running.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return results;
}

void PluginAvailability::forgetOlderCatalogue(std::uint64_t generation) {
    if (generation == cachedGeneration_) return;
    cache_.clear();
    cachedGeneration_ = generation;
}

std::optional<ProbeOutcome> PluginAvailability::cachedOutcome(const std::string& uri) {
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
    for (const auto& [uri, outcome] : outcomes(uris)) results[uri] = outcome == ProbeOutcome::available;
    return results;
}

std::unordered_map<std::string, ProbeOutcome> PluginAvailability::outcomes(const std::vector<std::string>& uris) {
    const auto generation = catalogue_.generation();
    std::vector<std::string> missing;
    std::unordered_map<std::string, ProbeOutcome> results;
    {
        std::lock_guard lock(mutex_);
        forgetOlderCatalogue(generation);
        for (const auto& uri : uris) {
            const auto found = cache_.find(uri);
            if (found != cache_.end()) results[uri] = found->second;
            else if (std::find(missing.begin(), missing.end(), uri) == missing.end()) missing.push_back(uri);
        }
    }
    if (missing.empty()) return results;
    const auto probed = probe(missing);
    std::lock_guard lock(mutex_);
    for (const auto& [uri, outcome] : probed) {
        results[uri] = outcome;
        if (cachedGeneration_ == generation) cache_[uri] = outcome;
    }
    return results;
}

std::unordered_set<Uuid> PluginAvailability::unavailablePlugins(const UuidMap<Plugin>& plugins) {
    std::unordered_set<Uuid> unavailable;
    std::unordered_map<Uuid, std::string> uriOf;
    std::vector<std::string> uris;
    for (const auto& [id, plugin] : plugins) {
        const auto uri = catalogue_.resolve(plugin.componentDescription, plugin.presetData);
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
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    worker_.join();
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
        if (stopping_ || !pending_.insert(uri).second) return;
        queued_.push_back(uri);
    }
    wake_.notify_one();
}

void BackgroundPluginAvailability::whenAnswered(const std::string& uri, std::function<void(bool)> then) {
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
    if (!pending_.insert(uri).second) return;
    queued_.push_back(uri);
    lock.unlock();
    wake_.notify_one();
}

std::optional<bool> BackgroundPluginAvailability::availability(const std::string& uri) {
    auto answer = availability_.cached(uri);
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
    if (const auto answer = availability_.cached(uri)) return *answer;
    return availability_.check({uri}).at(uri);
}

std::unordered_set<Uuid> BackgroundPluginAvailability::unavailablePlugins(const UuidMap<Plugin>& plugins) {
    std::unordered_set<Uuid> unavailable;
    // Until the catalogue lists, nothing is known missing: the caller asks again once it has.
    if (!availability_.catalogue().isListed()) return unavailable;
    for (const auto& [id, plugin] : plugins) {
        const auto uri = availability_.catalogue().resolve(plugin.componentDescription, plugin.presetData);
        if (!uri || availability(*uri) == false) unavailable.insert(id);
    }
    return unavailable;
}

void BackgroundPluginAvailability::run() {
    std::unique_lock lock(mutex_);
    while (true) {
        wake_.wait(lock, [&] { return stopping_ || !queued_.empty(); });
        if (stopping_) return;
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
            if (!answer) { // the catalogue changed under the probe: ask again
                pending_.insert(uri);
                queued_.push_back(uri);
                continue;
            }
            for (auto& then : waiting->second) answered.emplace_back(std::move(then), *answer);
            waiting_.erase(waiting);
        }
        if (stopping_) return;
        const auto onChange = onChange_;
        lock.unlock();
        for (auto& [then, answer] : answered) then(answer);
        if (onChange) onChange();
        lock.lock();
    }
}

} // namespace qv
