/*
 * Builds the JSON request bodies for the sync server and reads its answers, turning HTTP statuses
 * and bad answers into errors. Answers are parsed strictly into nlohmann::json and checked member
 * by member. JSON of the wrong shape throws net::JsonAnswerError, while values that break the sync
 * rules, such as malformed hashes, throw invalidResponse through invalid(). Commit lists first go
 * through CommitStream, a SAX handler that builds CommitDTOs during the parse; whenever it
 * refuses, readCommitsDocument parses the whole body again and decides. checkBatch then checks
 * that a batch of commits has unique hashes, acceptable parents and no cycle.
 */
#include "sync/SyncWire.h"

#include <nlohmann/json.hpp>
#include <unordered_map>

#include "model/Json.h"
#include "model/Text.h"
#include "net/Json.h"
#include "vcs/RemoteBranch.h"

namespace qv {

namespace {

using nlohmann::json;

// One message per kind; only serverError and httpError include the status. The return after the
// switch covers a value outside the enumerators.
std::string errorText(SyncNetworkError::Kind kind, int status) {
    using K = SyncNetworkError::Kind;
    switch (kind) {
    case K::serverError: return "Server error (" + std::to_string(status) + ")";
    case K::httpError: return "HTTP error (" + std::to_string(status) + ")";
    case K::notAuthenticated: return "Not authenticated";
    case K::forbidden: return "Access denied";
    case K::notFound: return "Resource not found";
    case K::conflict: return "Conflict with server state";
    case K::invalidResponse: return "Invalid server response";
    }
    return "Invalid server response";
}

// Every rule broken inside an otherwise well-formed answer ends here as invalidResponse.
[[noreturn]] void invalid() {
    throw SyncNetworkError(SyncNetworkError::Kind::invalidResponse);
}

// Commit answers can hold whole states inside their events.
constexpr int answerDepth = 64;

// A null member counts as missing. The returned reference points into object.
const json& requiredArray(const json& object, std::string_view key) {
    if (!object.is_object()) throw net::JsonAnswerError("The answer is not a JSON object");
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        throw net::JsonAnswerError("The member \"" + std::string(key) + "\" is missing");
    if (!it->is_array()) throw net::JsonAnswerError("The member \"" + std::string(key) + "\" is not an array");
    return *it;
}

CommitDTO readCommit(const json& item) {
    if (!item.is_object()) throw net::JsonAnswerError("A commit is not a JSON object");
    // The date is checked here so that its failure names the text, as the server sent it.
    const std::string createdAt = net::requiredString(item, "createdAt");
    // Only the first 64 characters of a bad date are quoted.
    if (!net::parseRfc3339(createdAt)) throw net::JsonAnswerError("Cannot decode date: " + createdAt.substr(0, 64));
    CommitDTO dto = fromJson<CommitDTO>(item, DateForm::iso8601Fractional);
    // After decoding, the hash and every parent must pass isCommitHash, and no commit may name
    // itself as a parent.
    if (!syncwire::isCommitHash(dto.hash)) invalid();
    for (const std::string& parent : dto.parentHashes)
        if (!syncwire::isCommitHash(parent) || parent == dto.hash) invalid();
    return dto;
}

// A commit answer read while it is parsed, one commit at a time, without building the document.
// It takes only the plain form: a top-level object whose "commits" (and, when asked for,
// "totalCount") appear once, each commit an object whose six members appear once with their
// expected types and values, nesting within answerDepth. On anything else a handler returns
// false and the stream gives up; readCommitsDocument then accepts and refuses exactly what it
// always did. Whatever the stream does take, the document reader reads alike.
class CommitStream {
public:
    using number_integer_t = json::number_integer_t;
    using number_unsigned_t = json::number_unsigned_t;
    using number_float_t = json::number_float_t;
    using string_t = json::string_t;
    using binary_t = json::binary_t;

    // When requireTotalCount is set, a top-level "totalCount" must be present and usable.
    // Otherwise that key is skipped like any unknown member.
    explicit CommitStream(bool requireTotalCount)
        : requireTotalCount_(requireTotalCount) {}

    // True only once the top object has closed, "commits" was seen, and "totalCount" too if it is
    // required. An empty top object is therefore left to the document reader.
    bool complete() const { return at_ == At::end && sawCommits_ && (sawTotal_ || !requireTotalCount_); }
    // Moves the commits out; call it once, after complete() is true.
    std::vector<CommitDTO> take() { return std::move(commits_); }

    bool null() {
        // Scalar events go through scalar(). Inside an event it forwards them to the event
        // builder; elsewhere it decides whether the current member may hold a scalar.
        return scalar([&] { return event_->null(); });
    }
    bool boolean(bool value) {
        return scalar([&] { return event_->boolean(value); });
    }
    bool number_integer(number_integer_t value) {
        // A negative integer is not a usable totalCount.
        return scalar([&] { return event_->number_integer(value); }, value >= 0);
    }
    bool number_unsigned(number_unsigned_t value) {
        // An unsigned value above INT64_MAX is not a usable totalCount either.
        return scalar([&] { return event_->number_unsigned(value); },
                      value <= static_cast<number_unsigned_t>(INT64_MAX));
    }
    bool number_float(number_float_t value, const string_t& text) {
        return scalar([&] { return event_->number_float(value, text); });
    }
    // JSON text never produces binary values; refused.
    bool binary(binary_t&) { return false; }

    bool string(string_t& value) {
        // Strings inside a skipped value are ignored.
        if (skipping_) return true;
        switch (at_) {
        case At::event:
            return event_->string(value);
        case At::top:
            // A string may be the value of an unknown top member, but not of "commits" or
            // "totalCount".
            return topKey_ == TopKey::other;
        case At::parents:
            // Each string in parentHashes is one parent. A value of any other type there is
            // refused.
            commit_.parentHashes.push_back(std::move(value));
            return true;
        case At::commit:
            switch (field_) {
            case Field::hash:
                commit_.hash = std::move(value);
                return true;
            case Field::author:
                commit_.authorID = std::move(value);
                return true;
            case Field::message:
                commit_.message = std::move(value);
                return true;
            case Field::createdAt:
                // createdAt is kept as text until finishCommit decodes it.
                createdAt_ = std::move(value);
                return true;
            case Field::other:
                return true;
            // A string where parentHashes or events should be is refused.
            default:
                return false;
            }
        default:
            return false;
        }
    }

    bool key(string_t& name) {
        // Keys of a skipped object are ignored.
        if (skipping_) return true;
        if (at_ == At::event) return event_->key(name);
        if (at_ == At::top) {
            // "totalCount" is recognised only when it is required; otherwise it is an ordinary
            // unknown member.
            topKey_ = name == "commits"                            ? TopKey::commits
                      : requireTotalCount_ && name == "totalCount" ? TopKey::totalCount
                                                                   : TopKey::other;
            // The document keeps the last of a repeated member: left to it.
            if (topKey_ == TopKey::commits) return !std::exchange(sawCommits_, true);
            if (topKey_ == TopKey::totalCount) return !std::exchange(sawTotal_, true);
            return true;
        }
        if (at_ != At::commit) return false;
        field_ = name == "hash"           ? Field::hash
                 : name == "parentHashes" ? Field::parents
                 : name == "authorID"     ? Field::author
                 : name == "events"       ? Field::events
                 : name == "message"      ? Field::message
                 : name == "createdAt"    ? Field::createdAt
                                          : Field::other;
        // Unknown commit members are allowed and later skipped. Only the six known fields are
        // tracked.
        if (field_ == Field::other) return true;
        // Each known field sets its own bit in seen_; for example, message (4) sets 16. A second
        // "message" finds the bit already set and is refused.
        const unsigned bit = 1u << static_cast<unsigned>(field_);
        if (seen_ & bit) return false;
        seen_ |= bit;
        return true;
    }

    bool start_object(std::size_t size) {
        // Every container counts toward the depth limit, including skipped ones and those inside
        // an event.
        if (!open()) return false;
        // An object nested in a skipped value deepens the skip. The count is at least 2 here, so
        // the result is true.
        if (skipping_) return ++skipping_;
        switch (at_) {
        case At::event:
            ++eventDepth_;
            return event_->start_object(size);
        case At::start:
            // The answer must open with an object; a top-level array is refused in start_array.
            at_ = At::top;
            return true;
        case At::top:
            // An object is allowed only as the value of an unknown top member, and that whole
            // value is skipped.
            return topKey_ == TopKey::other && skipValue();
        case At::commits:
            // Each object in the commits array starts a fresh commit with no fields seen.
            commit_ = CommitDTO{};
            createdAt_.clear();
            seen_ = 0;
            at_ = At::commit;
            return true;
        case At::commit:
            // Inside a commit, only an unknown member may hold an object; an object as hash,
            // message or the like is refused.
            return field_ == Field::other && skipValue();
        case At::events:
            // Each object in the events array is built into eventValue_ by nlohmann's DOM builder,
            // set not to throw. eventDepth_ counts the event's open containers.
            eventValue_ = json();
            event_.emplace(eventValue_, false);
            eventDepth_ = 1;
            at_ = At::event;
            return event_->start_object(size);
        default:
            // An object directly inside parentHashes, or after the top object has closed, is
            // refused.
            return false;
        }
    }

    bool start_array(std::size_t size) {
        if (!open()) return false;
        if (skipping_) return ++skipping_;
        switch (at_) {
        case At::event:
            ++eventDepth_;
            return event_->start_array(size);
        case At::top:
            // Only "commits" opens the list of commits; "totalCount" as an array is refused.
            if (topKey_ == TopKey::commits) {
                at_ = At::commits;
                return true;
            }
            return topKey_ == TopKey::other && skipValue();
        case At::commit:
            // parentHashes and events must be arrays. Any other known field holding an array is
            // refused.
            if (field_ == Field::parents)
                at_ = At::parents;
            else if (field_ == Field::events)
                at_ = At::events;
            else
                return field_ == Field::other && skipValue();
            return true;
        default:
            // A top-level array is refused, as is an array nested directly in the commits,
            // parentHashes or events arrays.
            return false;
        }
    }

    bool end_object() {
        // Every closing lowers depth_, matching the raise in open().
        --depth_;
        // When the count falls back to zero, the skipped value is over and the member it belonged
        // to resumes.
        if (skipping_) return --skipping_, true;
        switch (at_) {
        case At::event:
            // When the event's outermost object closes, eventDepth_ reaches 0 and finishEvent
            // decodes the event.
            return event_->end_object() && (--eventDepth_ > 0 || finishEvent());
        case At::top:
            // Closing the top object ends the answer; complete() checks the rest.
            at_ = At::end;
            return true;
        case At::commit:
            return finishCommit();
        default:
            return false;
        }
    }

    bool end_array() {
        --depth_;
        if (skipping_) return --skipping_, true;
        switch (at_) {
        case At::event:
            // An event always opens with an object, so any array closing inside it is an inner
            // one.
            return --eventDepth_ > 0 && event_->end_array();
        case At::commits:
            // Closing the commits array returns to the top object.
            at_ = At::top;
            return true;
        case At::parents:
        case At::events:
            at_ = At::commit;
            return true;
        default:
            return false;
        }
    }

    // A syntax error makes sax_parse return false, and readCommits then falls back to the document
    // reader.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

private:
    // The position in the answer: before it, in the top object, in the commits array, in one
    // commit, in its parentHashes or events array, inside one event, and after the top object
    // closed.
    enum class At { start, top, commits, commit, parents, events, event, end };
    enum class TopKey { other, commits, totalCount };
    // The enumerator values double as bit positions in seen_. other comes last and has no bit.
    enum class Field : unsigned { hash, parents, author, events, message, createdAt, other };
    // Bits 0 to 5, one for each of the six known fields: 63.
    static constexpr unsigned allFields = (1u << 6) - 1;

    // A scalar where the current member expects one: `countOk` says whether it is a usable
    // "totalCount".
    template <class Forward> bool scalar(Forward forward, bool countOk = false) {
        // Scalars inside a skipped value are ignored.
        if (skipping_) return true;
        switch (at_) {
        case At::event:
            return forward();
        case At::top:
            // At the top, a scalar is accepted for an unknown member and, when countOk, for
            // "totalCount".
            return topKey_ == TopKey::other || (topKey_ == TopKey::totalCount && countOk);
        case At::commit:
            // Within a commit, a number, boolean or null is accepted only as the value of an
            // unknown member.
            return field_ == Field::other;
        default:
            // A scalar at the very start, or directly in the commits, parentHashes or events
            // array, is refused.
            return false;
        }
    }

    // Containers nest as the document reader allows: an opening at depth answerDepth is too deep.
    bool open() { return depth_++ < answerDepth; }

    // The container just opened is the first level of the skip. Nested ones raise the count in
    // start_object and start_array.
    bool skipValue() {
        skipping_ = 1;
        return true;
    }

    // The position goes back to the events array before decoding. A DAWEvent that fails to decode
    // refuses the stream.
    bool finishEvent() {
        at_ = At::events;
        event_.reset();
        try {
            commit_.events.push_back(fromJson<DAWEvent>(eventValue_, DateForm::iso8601Fractional));
        } catch (const JsonError&) {
            return false;
        }
        return true;
    }

    // A commit is taken only if all six fields were seen, the date decodes, and the hash and every
    // parent pass isCommitHash with no parent equal to the hash. authorID and message must also be
    // valid UTF-8.
    bool finishCommit() {
        at_ = At::commits;
        if (seen_ != allFields) return false;
        const auto date = dateFromIso8601(createdAt_);
        if (!date || !syncwire::isCommitHash(commit_.hash) || !isValidUtf8(commit_.authorID) ||
            !isValidUtf8(commit_.message))
            return false;
        for (const std::string& parent : commit_.parentHashes)
            if (!syncwire::isCommitHash(parent) || parent == commit_.hash) return false;
        commit_.createdAt = *date;
        commits_.push_back(std::move(commit_));
        return true;
    }

    bool requireTotalCount_;
    At at_ = At::start;
    TopKey topKey_ = TopKey::other;
    Field field_ = Field::other;
    // Containers now open, checked by open() against answerDepth.
    int depth_ = 0;
    int skipping_ = 0; // containers open inside a value that is skipped
    bool sawCommits_ = false;
    bool sawTotal_ = false;
    // Bits of the known fields met so far in the current commit.
    unsigned seen_ = 0;
    CommitDTO commit_;
    std::string createdAt_;
    json eventValue_;
    // Holds a builder only while inside one event; reset by finishEvent.
    std::optional<nlohmann::detail::json_sax_dom_parser<json>> event_;
    int eventDepth_ = 0;
    std::vector<CommitDTO> commits_;
};

} // namespace

// The message is fixed from kind and status at construction.
SyncNetworkError::SyncNetworkError(Kind kind, int status)
    : Error(errorText(kind, status))
    , kind_(kind)
    , status_(status) {}

// Any 2xx status passes, and 401, 403, 404 and 409 map to their own kinds. Any other 5xx maps to
// serverError and everything else to httpError, so 503 gives "Server error (503)" and 302 gives
// "HTTP error (302)".
void SyncNetworkError::validate(int status) {
    if (status >= 200 && status <= 299) return;
    switch (status) {
    case 401: throw SyncNetworkError(Kind::notAuthenticated, status);
    case 403: throw SyncNetworkError(Kind::forbidden, status);
    case 404: throw SyncNetworkError(Kind::notFound, status);
    case 409: throw SyncNetworkError(Kind::conflict, status);
    default: break;
    }
    if (status >= 500 && status <= 599) throw SyncNetworkError(Kind::serverError, status);
    throw SyncNetworkError(Kind::httpError, status);
}

namespace syncwire {

bool isCommitHash(std::string_view text) {
    // Exactly 64 lowercase hexadecimal characters; uppercase letters fail.
    if (text.size() != 64) return false;
    for (const char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

QByteArray namePath(std::string_view name) {
    // A name for which syncNameProblem reports a problem gives an empty result. Each part between
    // slashes is percent-encoded on its own and the parts are joined with '/', so the slashes stay
    // path separators: "a b/c" gives "a%20b/c".
    if (syncNameProblem(name)) return {};
    QByteArray path;
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = name.find('/', start);
        const std::string_view part = name.substr(start, slash == std::string_view::npos ? name.npos : slash - start);
        if (!path.isEmpty()) path += '/';
        path += QByteArray(part.data(), qsizetype(part.size())).toPercentEncoding();
        if (slash == std::string_view::npos) return path;
        start = slash + 1;
    }
}

QByteArray branchUpdateRequest(const std::string& head, std::int64_t expectedVersion) {
    // The body has two members, head and expectedVersion.
    json body = json::object();
    body["head"] = head;
    body["expectedVersion"] = expectedVersion;
    return QByteArray::fromStdString(body.dump());
}

QByteArray fetchCommitsRequest(const HashSet& knownHashes) {
    // Hashes are listed in the set's iteration order.
    json hashes = json::array();
    for (const std::string& hash : knownHashes)
        hashes.push_back(hash);
    json body = json::object();
    body["knownHashes"] = std::move(hashes);
    return QByteArray::fromStdString(body.dump());
}

QByteArray pushCommitsRequest(const std::vector<CommitDTO>& commits) {
    json list = json::array();
    for (const CommitDTO& commit : commits)
        list.push_back(qv::toJson<CommitDTO>(commit, DateForm::iso8601));
    json body = json::object();
    body["commits"] = std::move(list);
    return QByteArray::fromStdString(body.dump());
}

nlohmann::json toJson(const RemoteBranchInfo& branch) {
    json out = json::object();
    out["name"] = branch.name;
    out["headCommitHash"] = branch.headCommitHash;
    out["version"] = branch.version;
    return out;
}

RemoteBranchInfo remoteBranchInfoFromJson(const nlohmann::json& item) {
    // Only presence and type are checked here; readBranches adds the name and hash rules.
    return RemoteBranchInfo{net::requiredString(item, "name"), net::requiredString(item, "headCommitHash"),
                            net::requiredInt64(item, "version")};
}

std::vector<RemoteBranchInfo> readBranches(const QByteArray& body) {
    const json answer = net::parseStrictJson(body);
    std::vector<RemoteBranchInfo> branches;
    for (const json& item : requiredArray(answer, "branches")) {
        RemoteBranchInfo branch = remoteBranchInfoFromJson(item);
        // One empty name or non-hash head makes the whole answer invalid.
        if (branch.name.empty() || !isCommitHash(branch.headCommitHash)) invalid();
        branches.push_back(std::move(branch));
    }
    return branches;
}

BranchUpdateResult readBranchUpdate(const QByteArray& body) {
    const json answer = net::parseStrictJson(body);
    // "success" must be present.
    const std::optional<bool> success = net::optionalBool(answer, "success");
    if (!success) throw net::JsonAnswerError("The member \"success\" is missing");
    const auto newVersion = net::optionalInt64(answer, "newVersion");
    // True success with newVersion is a success. In every other case, conflictHead and
    // conflictVersion must both be present, and the head must be a commit hash; anything else is
    // invalid.
    if (*success && newVersion) return {BranchUpdateResult::success{*newVersion}};
    const auto conflictHead = net::optionalString(answer, "conflictHead");
    const auto conflictVersion = net::optionalInt64(answer, "conflictVersion");
    if (conflictHead && conflictVersion) {
        if (!isCommitHash(*conflictHead)) invalid();
        return {BranchUpdateResult::conflict{*conflictHead, *conflictVersion}};
    }
    invalid();
}

std::vector<CommitDTO> readCommits(const QByteArray& body, bool requireTotalCount) {
    // A view over the body's bytes, which the stream parses.
    const std::string_view text(body.constData(), static_cast<std::size_t>(body.size()));
    // The stream runs only on valid UTF-8 text; any other body goes straight to the document
    // reader.
    if (isValidUtf8(text)) {
        CommitStream stream(requireTotalCount);
        // The stream's result is used only when the parse succeeds and complete() is true.
        if (json::sax_parse(text.begin(), text.end(), &stream) && stream.complete()) return stream.take();
    }
    // Whatever the stream gave up on, the whole document decides, with its own messages.
    return readCommitsDocument(body, requireTotalCount);
}

std::vector<CommitDTO> readCommitsDocument(const QByteArray& body, bool requireTotalCount) {
    // Uses the same depth limit the stream keeps.
    const json answer = net::parseStrictJson(body, answerDepth);
    const json& list = requiredArray(answer, "commits");
    // The value read is discarded; only the check matters.
    if (requireTotalCount) net::requiredInt64(answer, "totalCount", 0);
    std::vector<CommitDTO> commits;
    commits.reserve(list.size());
    for (const json& item : list)
        commits.push_back(readCommit(item));
    return commits;
}

std::int64_t readInsertedCount(const QByteArray& body) {
    return net::requiredInt64(net::parseStrictJson(body), "insertedCount", 0);
}

HashSet readHashes(const QByteArray& body) {
    const json answer = net::parseStrictJson(body);
    HashSet hashes;
    for (const json& item : requiredArray(answer, "hashes")) {
        // Every element must be a string that passes isCommitHash; duplicates collapse in the set.
        if (!item.is_string()) throw net::JsonAnswerError("A hash is not a string");
        std::string hash = item.get<std::string>();
        if (!isCommitHash(hash)) invalid();
        hashes.insert(std::move(hash));
    }
    return hashes;
}

// Returns quietly or throws invalidResponse. A parent outside the batch must be in known, unless
// allowOutsideParents is set.
void checkBatch(const std::vector<CommitDTO>& commits, const HashSet& known, bool allowOutsideParents) {
    // Kahn's order over the batch: what cannot be ordered lies on a cycle.
    const std::size_t n = commits.size();
    // Keys view the commits' own hash strings, so commits must outlive index, which they do here.
    std::unordered_map<std::string_view, std::size_t> index;
    index.reserve(n);
    for (std::size_t i = 0; i < n; ++i)
        if (!index.emplace(commits[i].hash, i).second) invalid(); // one hash, two contents
    // Parent links inside the batch, as (parent, child) pairs grouped by parent below: one array
    // for all of them instead of a list per commit.
    std::vector<std::size_t> waitingOn(n, 0);
    std::vector<std::pair<std::size_t, std::size_t>> links;
    links.reserve(n);
    // waitingOn[i] counts commit i's parent links inside the batch. A parent listed twice counts
    // twice and is released twice.
    for (std::size_t i = 0; i < n; ++i) {
        for (const std::string& parent : commits[i].parentHashes) {
            if (const auto it = index.find(parent); it != index.end()) {
                ++waitingOn[i];
                links.emplace_back(it->second, i);
            } else if (!allowOutsideParents && !known.contains(parent)) {
                invalid();
            }
        }
    }
    // A counting sort turns links into one adjacency array: the children of parent p sit in
    // children from firstChild[p] up to firstChild[p+1]. With three commits and links (0,1), (0,2)
    // and (1,2), the counts are 0,2,1,0 and the prefix sums are 0,2,3,3.
    std::vector<std::size_t> firstChild(n + 1, 0);
    for (const auto& link : links)
        ++firstChild[link.first + 1];
    for (std::size_t i = 0; i < n; ++i)
        firstChild[i + 1] += firstChild[i];
    std::vector<std::size_t> children(links.size());
    {
        // fill holds the next free slot of each parent while children is filled.
        std::vector<std::size_t> fill(firstChild.begin(), firstChild.end() - 1);
        for (const auto& [parent, child] : links)
            children[fill[parent]++] = child;
    }
    // Commits with no parent inside the batch start the queue. ready serves as both the queue and
    // the resulting order.
    std::vector<std::size_t> ready;
    ready.reserve(n);
    for (std::size_t i = 0; i < n; ++i)
        if (waitingOn[i] == 0) ready.push_back(i);
    // Taking a commit lowers each child's count, and a child that reaches zero joins the queue. In
    // the example, 0 frees 1, and then 1 frees 2.
    for (std::size_t next = 0; next < ready.size(); ++next) {
        const std::size_t i = ready[next];
        for (std::size_t c = firstChild[i]; c < firstChild[i + 1]; ++c)
            if (--waitingOn[children[c]] == 0) ready.push_back(children[c]);
    }
    // ready ends shorter than n exactly when some commit was never freed.
    if (ready.size() != n) invalid();
}

} // namespace syncwire

} // namespace qv
