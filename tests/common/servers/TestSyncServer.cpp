#include "TestSyncServer.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace qv::test {

using json = nlohmann::json;

namespace {

// Returns an upper-cased copy, byte by byte. The cast to unsigned char keeps std::toupper defined
// for bytes above 127. For example, "ab-1f" becomes "AB-1F".
std::string upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// Checks only the 8-4-4-4-12 shape: 36 characters, dashes at offsets 8, 13, 18 and 23, and hex
// digits of either case everywhere else. Callers that need upper case also compare the text with
// upper().
bool isUuid(const std::string& text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-') return false;
        } else if (!std::isxdigit(static_cast<unsigned char>(text[i]))) {
            return false;
        }
    }
    return true;
}

// Capture group 1 is one path segment holding the song id. Routes append suffixes to this pattern,
// so matches[1] is always the song and matches[2], where present, is the next capture.
const char* songPath = R"(/api/songs/([^/]+))";

} // namespace

// A linear scan in arrival order. A commit with no "hash" key reads as the empty string here.
bool TestSyncServer::Song::hasCommit(const std::string& hash) const {
    return std::any_of(commits.begin(), commits.end(),
                       [&](const json& c) { return c.value("hash", std::string()) == hash; });
}

TestSyncServer::TestSyncServer() = default;

// Stopping here releases any parked handlers before the members they wait on are destroyed.
TestSyncServer::~TestSyncServer() { stop(); }

void TestSyncServer::start(int port) {
    // Does nothing while already running, so the port argument of a second start() is ignored.
    if (running()) return;
    // A fresh server each time: a restarted one keeps no connection or handler state of the last.
    http_ = std::make_unique<LoopbackHttpServer>();
    routes();
    // Raises httplib's body limit to 2 GiB, so large database or fragment uploads are not refused
    // before a route sees them.
    http_->server.set_payload_max_length(std::size_t(1) << 31);
    // A port of 0 falls back to port_. After a first start, port_ holds the port actually bound,
    // so a restart listens on the same port again.
    http_->start(port ? port : port_);
    port_ = http_->port();
}

void TestSyncServer::stop() {
    releaseHeld(); // a held handler would keep the server from stopping
    // Calling stop() before any start() only bumps the release counter.
    if (http_) http_->stop();
}

// A new prefix resets held_ to 0. Requests already parked stay parked, because they wait on
// releases_ changing, not on the prefix.
void TestSyncServer::holdRequests(const std::string& prefix) {
    std::lock_guard lock(holdMutex_);
    holdPrefix_ = prefix;
    held_ = 0;
}

// releases_ works as a generation counter. Each parked request noted its value, so one increment
// frees every request parked before it, and a spurious wake-up cannot free one early. Clearing the
// prefix stops new requests from parking.
void TestSyncServer::releaseHeld() {
    {
        std::lock_guard lock(holdMutex_);
        holdPrefix_.reset();
        ++releases_;
    }
    // Notifies after the lock is dropped, so woken waiters can take holdMutex_ at once.
    holdReleased_.notify_all();
}

// Counts arrivals since the last holdRequests(), not requests still waiting. Releasing them never
// lowers the count.
std::int64_t TestSyncServer::heldCount() const {
    std::lock_guard lock(holdMutex_);
    return held_;
}

void TestSyncServer::addUser(const std::string& token, const std::string& userID) {
    std::lock_guard lock(mutex_);
    users_[token] = userID;
}

// An empty prefix matches every entry, because any string starts with "".
std::int64_t TestSyncServer::requestCount(const std::string& prefix) const {
    std::lock_guard lock(mutex_);
    return std::count_if(log_.begin(), log_.end(), [&](const std::string& l) { return l.starts_with(prefix); });
}

std::vector<std::string> TestSyncServer::requestLog() const {
    std::lock_guard lock(mutex_);
    return log_;
}

// Also resets the fragment-byte and commit-push counters. Songs and users stay.
void TestSyncServer::clearLog() {
    std::lock_guard lock(mutex_);
    log_.clear();
    fragmentBytes_.clear();
    commitPosts_.clear();
}

// Keys are "GET path", one per fragment path fetched, each holding the sum over all of that path's
// GETs.
std::int64_t TestSyncServer::fragmentBytesSent(const std::string& prefix) const {
    std::lock_guard lock(mutex_);
    std::int64_t total = 0;
    for (const auto& [request, bytes] : fragmentBytes_)
        if (request.starts_with(prefix)) total += bytes;
    return total;
}

std::int64_t TestSyncServer::commitPosts(const std::string& hash) const {
    std::lock_guard lock(mutex_);
    const auto it = commitPosts_.find(hash);
    return it == commitPosts_.end() ? 0 : it->second;
}

// Test-side lookups upper-case the id, so any case finds the song. The HTTP routes instead answer
// 400 to an id that is not already upper case.
std::optional<TestSyncServer::Song> TestSyncServer::song(const std::string& songID) const {
    std::lock_guard lock(mutex_);
    const auto it = songs_.find(upper(songID));
    if (it == songs_.end()) return std::nullopt;
    return it->second;
}

// Replaces the whole Song, including its commits, branches and sharing.
void TestSyncServer::putSong(const std::string& songID, Song song) {
    std::lock_guard lock(mutex_);
    songs_[upper(songID)] = std::move(song);
}

std::map<std::string, TestSyncServer::Song> TestSyncServer::songs() const {
    std::lock_guard lock(mutex_);
    return songs_;
}

// In malformedJson mode only the first half of the dump is sent. For example, a 20-character body
// is cut to its first 10 characters.
void TestSyncServer::answerJson(httplib::Response& response, const json& body, int status) {
    response.status = status;
    std::string text = body.dump();
    if (hostile_ == Hostile::malformedJson) text = text.substr(0, text.size() / 2);
    response.set_content(text, "application/json");
}

// Reads users_, so the caller must already hold mutex_. The header must begin exactly "Bearer "
// (case-sensitive, one space), and the rest is the token. On failure, status 401 is set with no
// body.
bool TestSyncServer::authorise(const httplib::Request& request, httplib::Response& response, std::string& user) {
    const std::string header = request.get_header_value("Authorization");
    if (header.rfind("Bearer ", 0) == 0) {
        const auto it = users_.find(header.substr(7));
        if (it != users_.end()) {
            user = it->second;
            return true;
        }
    }
    response.status = 401;
    return false;
}

// The song named by the path's first match, for a signed-in caller allowed to reach it; otherwise the
// refusal is already in `response`.
TestSyncServer::Song* TestSyncServer::authorisedSong(const httplib::Request& request, httplib::Response& response,
                                                     Access needed) {
    std::string user;
    if (!authorise(request, response, user)) return nullptr;
    // Reads users_ and songs_ through authorise() and access(), so every caller holds mutex_.
    return access(request.matches[1], user, response, needed);
}

// Checks run in this order: 400 for an id that is not an upper-case UUID, 404 for an unknown song,
// 403 when the user is neither owner nor shared, and 403 when the shared level is too low. The
// returned pointer into songs_ is valid only while mutex_ is held and the song is not erased.
TestSyncServer::Song* TestSyncServer::access(const std::string& songID, const std::string& user,
                                             httplib::Response& response, Access needed) {
    if (!isUuid(songID) || songID != upper(songID)) {
        response.status = 400;
        return nullptr;
    }
    const auto it = songs_.find(songID);
    if (it == songs_.end()) {
        response.status = 404;
        return nullptr;
    }
    // The owner always has the top level, whatever sharedWith says about that user.
    Access level = Access::owner;
    if (it->second.owner != user) {
        const auto share = it->second.sharedWith.find(user);
        if (share == it->second.sharedWith.end()) {
            response.status = 403;
            return nullptr;
        }
        level = share->second;
    }
    // The check relies on the enum's declared order read < readWrite < owner. For example, a
    // readWrite share asked for owner compares 1 < 2 and gets 403.
    if (static_cast<int>(level) < static_cast<int>(needed)) {
        response.status = 403;
        return nullptr;
    }
    return &it->second;
}

void TestSyncServer::routes() {
    auto& s = http_->server;
    // Runs before route matching for every request, health and unknown paths included, so all of
    // them appear in the log. Returning Handled skips the route entirely.
    s.set_pre_routing_handler([this](const httplib::Request& request, httplib::Response& response) {
        const std::string line = request.method + " " + request.path;
        {
            // The log lock is released before any wait, so a parked request blocks neither other
            // handlers nor the test's accessors.
            std::lock_guard lock(mutex_);
            log_.push_back(line);
        }
        {
            std::unique_lock lock(holdMutex_);
            if (holdPrefix_ && line.starts_with(*holdPrefix_)) {
                ++held_;
                // Snapshot of the generation; the wait ends only once releaseHeld() has moved it
                // on.
                const std::uint64_t release = releases_;
                holdReleased_.wait(lock, [&] { return releases_ != release; });
            }
        }
        // The delay applies after any hold, and to health checks too.
        if (const auto delay = delayMs_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        switch (hostile_.load()) {
        case Hostile::redirect:
            // A client that follows this redirect leaves this server for a loopback address on
            // port 1.
            response.set_redirect("http://127.0.0.1:1/elsewhere", 302);
            return httplib::Server::HandlerResponse::Handled;
        case Hostile::serverErrors:
            response.status = 503;
            return httplib::Server::HandlerResponse::Handled;
        case Hostile::oversized:
            // Only GETs other than health are replaced; other methods still reach their routes.
            if (request.method == "GET" && request.path != "/health") {
                response.status = 200;
                // Announces 3 GiB (3 << 30 bytes) but writes zeros at most 64 KiB per call,
                // stopping once the offset reaches 1 MiB.
                response.set_content_provider(
                    std::size_t(3) << 30, "application/octet-stream",
                    [](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                        // Past the first MiB the connection closes: a client without a cap then sees the
                        // answer end early, and no thread spends seconds pushing gigabytes nobody reads.
                        if (offset >= (std::size_t(1) << 20)) return false;
                        // One zero buffer, built once and shared by every call and connection.
                        static const std::string zeros(1 << 16, '\0');
                        return sink.write(zeros.data(), std::min(length, zeros.size()));
                    });
                return httplib::Server::HandlerResponse::Handled;
            }
            break;
        default:
            break;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    s.set_post_routing_handler([this](const httplib::Request& request, httplib::Response& response) {
        // The mode is read once, so a concurrent setHostile() cannot mix two modes within one
        // answer.
        const Hostile mode = hostile_;
        // Only 2xx answers other than health are rewritten; refusals such as 401, 403 or 404 keep
        // their empty bodies.
        if (response.status < 200 || response.status >= 300 || request.path == "/health") return;
        const auto replace = [&](const std::string& body, const char* type) {
            // The length announced for the real body would cut the new one: a truncated answer, not this one.
            response.set_content(body, type);
            // The old header is erased before the new one is set, so the answer does not carry two
            // lengths.
            response.headers.erase("Content-Length");
            response.set_header("Content-Length", std::to_string(response.body.size()));
        };
        if (mode == Hostile::htmlBody) replace("<!DOCTYPE html><html><body>Welcome</body></html>", "text/html");
        else if (mode == Hostile::wrongShape) replace(R"(["ok"])", "application/json");
        else if (mode == Hostile::emptyBody) replace("", "application/json");
        // An answer that carries nothing is cut too, as a proxy would cut an acknowledgement.
        else if (mode == Hostile::malformedJson && response.body.empty()) replace(R"({"stored":tr)", "application/json");
    });

    s.Get("/health", [this](const httplib::Request&, httplib::Response& response) {
        // The status can be changed, but the body is always "ok".
        response.status = healthStatus_;
        response.set_content("ok", "text/plain");
    });

    // The lock is taken first because authorise() and the song loop both read shared maps. songs_
    // is an ordered map, so songs are listed in id order.
    s.Get("/api/sync/status", [this](const httplib::Request& request, httplib::Response& response) {
        std::lock_guard lock(mutex_);
        std::string user;
        if (!authorise(request, response, user)) return;
        json songs = json::array();
        const Hostile mode = hostile_;
        for (const auto& [id, song] : songs_) {
            // Shared songs appear only while statusListsShared_ is set; otherwise a user sees only
            // songs they own.
            if (song.owner != user && !(statusListsShared_ && song.sharedWith.contains(user))) continue;
            json fragments = json::array();
            bool fraction = false;
            for (const auto& [fid, fragment] : song.fragments) {
                json f = {{"id", fid}, {"originalFileName", fragment.originalFileName}};
                if (mode == Hostile::pathNames) f["originalFileName"] = "../../escaped.wav";
                // Because of the &&, the flip only runs in mixedDates mode. The first, third and
                // fifth fragments (and so on) get the fractional date, and the rest keep their
                // own.
                f["lastModified"] = mode == Hostile::mixedDates && (fraction = !fraction)
                                        ? "2026-01-02T03:04:05.123Z"
                                        : fragment.lastModified;
                fragments.push_back(f);
            }
            json entry = {{"id", id}, {"name", song.name}, {"fragments", fragments}};
            // This field exists only in mixedDates mode, and it carries a zone offset instead of
            // "Z".
            if (mode == Hostile::mixedDates) entry["databaseLastModified"] = "2026-01-02T03:04:05+02:00";
            json branches = json::array();
            for (const auto& [name, branch] : song.branches)
                branches.push_back({{"name", name}, {"headCommitHash", branch.head}, {"version", branch.version}});
            entry["branches"] = branches;
            songs.push_back(entry);
        }
        answerJson(response, {{"songs", songs}});
    });

    s.Post("/api/songs", [this](const httplib::Request& request, httplib::Response& response) {
        std::lock_guard lock(mutex_);
        std::string user;
        if (!authorise(request, response, user)) return;
        // The non-throwing parse returns a discarded value for bad JSON, which then fails
        // is_object().
        const json body = json::parse(request.body, nullptr, false);
        // The string checks come before isUuid() and upper(), so the conversions to std::string
        // never meet a non-string.
        if (!body.is_object() || !body.contains("id") || !body["id"].is_string() || !body.contains("name") ||
            !body["name"].is_string() || !isUuid(body["id"]) || body["id"] != upper(body["id"])) {
            response.status = 400;
            return;
        }
        // A taken id gives 409, even when another user owns that song.
        if (songs_.count(body["id"])) {
            response.status = 409;
            return;
        }
        Song song;
        // The creator becomes the owner, with no shares, no database, and empty fragments and
        // history.
        song.owner = user;
        song.name = body["name"];
        songs_[body["id"]] = std::move(song);
        response.status = 201;
    });

    s.Delete(songPath, [this](const httplib::Request& request, httplib::Response& response) {
        std::lock_guard lock(mutex_);
        std::string user;
        if (!authorise(request, response, user)) return;
        Song* song = access(request.matches[1], user, response, Access::owner);
        if (!song) return;
        // The id passed the upper-case check in access(), so it equals the key. The song pointer
        // is not used after the erase.
        songs_.erase(request.matches[1]);
        response.status = 204;
    });

    s.Put(std::string(songPath) + "/database", [this](const httplib::Request& request, httplib::Response& response) {
        std::lock_guard lock(mutex_);
        Song* song = authorisedSong(request, response, Access::readWrite);
        if (!song) return;
        // Any bytes are accepted, and they replace the stored database whole.
        song->database = request.body;
        response.status = 200;
    });
    s.Get(std::string(songPath) + "/database", [this](const httplib::Request& request, httplib::Response& response) {
        std::lock_guard lock(mutex_);
        Song* song = authorisedSong(request, response, Access::read);
        if (!song) return;
        // An existing song still answers 404 until its database has been PUT once.
        if (!song->database) {
            response.status = 404;
            return;
        }
        response.status = 200;
        response.set_content(*song->database, "application/x-sqlite3");
    });

    const std::string fragmentPath = std::string(songPath) + "/fragments/([^/]+)";
    s.Post(fragmentPath, [this](const httplib::Request& request, httplib::Response& response) {
        std::lock_guard lock(mutex_);
        Song* song = authorisedSong(request, response, Access::readWrite);
        if (!song) return;
        // Fragment ids must be upper-case UUIDs on upload, so the stored keys are always upper
        // case.
        const std::string fid = request.matches[2];
        if (!isUuid(fid) || fid != upper(fid)) {
            response.status = 400;
            return;
        }
        // Overwrites any earlier fragment of this id, and lastModified returns to the struct's
        // default. A missing header gives an empty file name.
        song->fragments[fid] = Fragment{request.body, request.get_header_value("X-Original-Filename")};
        response.status = 201;
    });
    s.Get(fragmentPath, [this](const httplib::Request& request, httplib::Response& response) {
        std::lock_guard lock(mutex_);
        Song* song = authorisedSong(request, response, Access::read);
        if (!song) return;
        // The id is not validated here; a lower-case id simply never matches and gets 404.
        const auto it = song->fragments.find(request.matches[2]);
        if (it == song->fragments.end()) {
            response.status = 404;
            return;
        }
        response.status = 200;
        // Counts the fragment's full size once per GET, before sending, even when trickle or a
        // post-routing rewrite changes what goes out.
        fragmentBytes_["GET " + request.path] += static_cast<std::int64_t>(it->second.bytes.size());
        if (hostile_ == Hostile::trickle) {
            // The provider runs after this handler has returned and dropped mutex_, so it gets its
            // own shared copy of the bytes.
            auto bytes = std::make_shared<std::string>(it->second.bytes);
            response.set_content_provider(bytes->size(), "audio/wav",
                                          [bytes](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                              std::this_thread::sleep_for(std::chrono::milliseconds(20));
                                              // Each call waits 20 ms and then writes at most 16
                                              // KiB from the offset. For example, a 40 KiB
                                              // fragment goes out as 16 + 16 + 8 KiB, taking about
                                              // 60 ms.
                                              return sink.write(bytes->data() + offset, std::min<std::size_t>(length, 16384));
                                          });
            return;
        }
        response.set_content(it->second.bytes, "audio/wav");
    });
    s.Delete(fragmentPath, [this](const httplib::Request& request, httplib::Response& response) {
        std::lock_guard lock(mutex_);
        Song* song = authorisedSong(request, response, Access::readWrite);
        if (!song) return;
        // erase() returns 1 or 0, giving 204 or 404.
        response.status = song->fragments.erase(request.matches[2]) ? 204 : 404;
    });

    s.Post(std::string(songPath) + "/commits", [this](const httplib::Request& request, httplib::Response& response) {
        std::lock_guard lock(mutex_);
        Song* song = authorisedSong(request, response, Access::readWrite);
        if (!song) return;
        const json body = json::parse(request.body, nullptr, false);
        if (!body.is_object() || !body.contains("commits") || !body["commits"].is_array()) {
            response.status = 400;
            return;
        }
        int added = 0;
        // Entries are stored one by one, so a bad entry gets 400 while the entries before it in
        // the same body stay stored and counted.
        for (const auto& commit : body["commits"]) {
            if (!commit.is_object() || !commit.contains("hash") || !commit["hash"].is_string()) {
                response.status = 400;
                return;
            }
            // Counted before the duplicate check, so repeats and already-stored commits count too.
            ++commitPosts_[commit["hash"].get<std::string>()];
            // A hash repeated within one body is also kept only once, at its first appearance.
            if (song->hasCommit(commit["hash"])) continue;
            song->commits.push_back(commit);
            ++added;
        }
        // Both keys carry the same count of newly stored commits.
        answerJson(response, {{"accepted", added}, {"insertedCount", added}});
    });
    // The commits the caller lacks, in arrival order (parents first).
    s.Post(std::string(songPath) + "/commits/fetch", [this](const httplib::Request& request, httplib::Response& response) {
        std::lock_guard lock(mutex_);
        Song* song = authorisedSong(request, response, Access::read);
        if (!song) return;
        const json body = json::parse(request.body, nullptr, false);
        if (!body.is_object() || !body.contains("knownHashes") || !body["knownHashes"].is_array()) {
            response.status = 400;
            return;
        }
        std::set<std::string> known;
        for (const auto& hash : body["knownHashes"])
            if (hash.is_string()) known.insert(hash.get<std::string>());
        json commits = json::array();
        for (const json& commit : song->commits)
            if (!known.contains(commit.value("hash", std::string()))) commits.push_back(commit);
        answerJson(response, {{"commits", commits}});
    });
    s.Get(std::string(songPath) + "/commits/hashes", [this](const httplib::Request& request, httplib::Response& response) {
        std::lock_guard lock(mutex_);
        Song* song = authorisedSong(request, response, Access::read);
        if (!song) return;
        json hashes = json::array();
        for (const json& commit : song->commits) hashes.push_back(commit.value("hash", std::string()));
        answerJson(response, {{"hashes", hashes}});
    });
    s.Get(std::string(songPath) + "/commits", [this](const httplib::Request& request, httplib::Response& response) {
        std::lock_guard lock(mutex_);
        Song* song = authorisedSong(request, response, Access::read);
        if (!song) return;
        json commits = json::array();
        // Without "since", every commit is returned. With it, only the commits after the one whose
        // hash equals since are returned. For example, for commits A, B, C and since=B the answer
        // is [C]; an unknown since gives an empty list.
        bool after = !request.has_param("since");
        const std::string since = request.get_param_value("since");
        bool fraction = false;
        // Each commit is a copy, so hostile edits never reach the stored history.
        for (json commit : song->commits) {
            if (after) {
                if (hostile_ == Hostile::mixedDates && (fraction = !fraction))
                    commit["createdAt"] = "2026-01-02T03:04:05.250Z";
                if (hostile_ == Hostile::pathNames) commit["hash"] = "../../" + commit.value("hash", std::string());
                commits.push_back(commit);
            }
            // Checked after the push, so the "since" commit itself is excluded.
            if (commit.value("hash", std::string()) == since) after = true;
        }
        // totalCount is the number of commits in this answer, not in the whole history.
        answerJson(response, {{"commits", commits}, {"totalCount", commits.size()}});
    });

    // A name takes the rest of the path, "/" included ("feature/x"); the path is already decoded, so the
    // name is used as it stands (a second decoding would turn a name's own "%41" into "A").
    const std::string branchPath = std::string(songPath) + "/branches/(.+)";
    s.Put(branchPath, [this](const httplib::Request& request, httplib::Response& response) {
        std::lock_guard lock(mutex_);
        Song* song = authorisedSong(request, response, Access::readWrite);
        if (!song) return;
        // The branch name taken from the rest of the path, "/" included.
        const std::string name = request.matches[2];
        const json body = json::parse(request.body, nullptr, false);
        // The new head must already be a stored commit of this song.
        if (!body.is_object() || !body.contains("head") || !body["head"].is_string() ||
            !body.contains("expectedVersion") || !body["expectedVersion"].is_number_integer() ||
            !song->hasCommit(body["head"])) {
            response.status = 400;
            return;
        }
        const std::string head = body["head"];
        const std::int64_t expected = body["expectedVersion"];
        auto it = song->branches.find(name);
        // A branch that does not exist counts as version 0, so creating one needs expectedVersion
        // 0.
        const std::int64_t current = it == song->branches.end() ? 0 : it->second.version;
        // For example, a branch at version 3 with expected 3 moves to 4. With expected 2, the
        // branch stays and the answer reports version 3 and the current head.
        if (expected != current) {
            // A conflict is a 200 answer with success false, not an HTTP error.
            answerJson(response, {{"success", false},
                                  {"conflictHead", it == song->branches.end() ? "" : it->second.head},
                                  {"conflictVersion", current}});
            return;
        }
        song->branches[name] = Branch{head, current + 1};
        answerJson(response, {{"success", true}, {"newVersion", current + 1}});
    });
    s.Get(std::string(songPath) + "/branches", [this](const httplib::Request& request, httplib::Response& response) {
        std::lock_guard lock(mutex_);
        Song* song = authorisedSong(request, response, Access::read);
        if (!song) return;
        json branches = json::array();
        // Branches are listed in name order, from the ordered map.
        for (const auto& [name, branch] : song->branches)
            branches.push_back({{"name", hostile_ == Hostile::pathNames ? "../" + name : name},
                                {"headCommitHash", branch.head},
                                {"version", branch.version}});
        answerJson(response, {{"branches", branches}});
    });

    s.Post(std::string(songPath) + "/tags", [this](const httplib::Request& request, httplib::Response& response) {
        std::lock_guard lock(mutex_);
        std::string user;
        if (!authorise(request, response, user)) return;
        Song* song = access(request.matches[1], user, response, Access::readWrite);
        if (!song) return;
        const json body = json::parse(request.body, nullptr, false);
        if (!body.is_object() || !body.contains("name") || !body["name"].is_string() ||
            !body.contains("commitHash") || !body["commitHash"].is_string()) {
            response.status = 400;
            return;
        }
        // An existing name is not overwritten; the answer is 200 with success false.
        if (song->tags.count(body["name"])) {
            answerJson(response, {{"success", false}, {"message", "Tag already exists"}});
            return;
        }
        // The commit hash is not checked against the history, and the creation time is a fixed
        // value.
        song->tags[body["name"]] = Tag{body["commitHash"], "2026-01-02T03:04:05Z", user};
        answerJson(response, {{"success", true}}, 201);
    });
    s.Delete(std::string(songPath) + "/tags/(.+)", [this](const httplib::Request& request,
                                                        httplib::Response& response) {
        std::lock_guard lock(mutex_);
        Song* song = authorisedSong(request, response, Access::readWrite);
        if (!song) return;
        // The name may contain "/", because the capture takes the rest of the path.
        const std::string name = request.matches[2];
        response.status = song->tags.erase(name) ? 204 : 404;
    });
    s.Get(std::string(songPath) + "/tags", [this](const httplib::Request& request, httplib::Response& response) {
        std::lock_guard lock(mutex_);
        Song* song = authorisedSong(request, response, Access::read);
        if (!song) return;
        json tags = json::array();
        bool fraction = false;
        // Tags are listed in name order. In mixedDates mode the first, third and fifth tags (and
        // so on) get the fractional date.
        for (const auto& [name, tag] : song->tags)
            tags.push_back({{"name", hostile_ == Hostile::pathNames ? "../" + name : name},
                            {"commitHash", tag.commitHash},
                            {"createdAt", hostile_ == Hostile::mixedDates && (fraction = !fraction)
                                              ? "2026-01-02T03:04:05.5Z"
                                              : tag.createdAt},
                            {"createdBy", tag.createdBy}});
        answerJson(response, {{"tags", tags}});
    });
}

} // namespace qv::test
