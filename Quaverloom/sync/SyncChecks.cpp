// What the file sync checks before it trusts a downloaded file.

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <fstream>
#include <nlohmann/json.hpp>

#include "QueuedFileSyncService.h"
#include "storage/DatabaseConnectionProvider.h"
#include "storage/ProjectService.h"

namespace qv {

namespace fs = std::filesystem;
using json = nlohmann::json;

// ---- checks ------------------------------------------------------------------------------------

namespace synccheck {

namespace {
// Reads a little-endian 32-bit value. The top byte is widened to uint32 before it is shifted by
// 24, so a byte of 0x80 or more cannot overflow a signed int. For example, the bytes 01 00 00 80
// give 0x80000001.
std::uint32_t le32(const unsigned char* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (std::uint32_t(p[3]) << 24); }
// The low word comes first, then the high word at p + 4.
std::uint64_t le64(const unsigned char* p) { return le32(p) | (std::uint64_t(le32(p + 4)) << 32); }
} // namespace

namespace {
// Walks the chunk headers only: a fragment's sizes are checked without reading its samples.
// `read` fills `n` bytes at an offset and answers whether it could.
template <typename Read>
bool waveChunksMatch(std::uint64_t size, Read&& read) {
    // The 44 bytes are the 12-byte RIFF header, then the ds64 chunk header (8 bytes) and its 24
    // bytes of sizes. RF64 needs all of them.
    unsigned char head[44];
    // A file of 12 to 43 bytes reads only the RIFF header, so it can pass only as plain RIFF,
    // because the RF64 check below asks for 44.
    if (size < 12 || !read(0, size < 44 ? 12 : 44, head)) return false;
    const unsigned char* p = head;
    const bool rf64 = std::memcmp(p, "RF64", 4) == 0;
    if (!rf64 && std::memcmp(p, "RIFF", 4) != 0) return false;
    if (std::memcmp(p + 8, "WAVE", 4) != 0) return false;
    std::uint64_t riffSize = le32(p + 4);
    std::uint64_t dataSize64 = 0;
    if (rf64) {
        if (size < 12 + 8 + 24 || std::memcmp(p + 12, "ds64", 4) != 0) return false;
        riffSize = le64(p + 20);
        dataSize64 = le64(p + 28);
    }
    // The RIFF size counts every byte after the first 8. A 1,000-byte file must declare 992;
    // anything else means the file is cut short or has extra bytes.
    if (riffSize != size - 8) return false;
    std::uint64_t at = 12;
    bool sawFormat = false;
    bool sawData = false;
    // Walks the chunks one after another. Each has an 8-byte header (id, then a 32-bit size), and
    // its body is padded to an even length.
    while (at < size) {
        if (size - at < 8) return false;
        unsigned char header[8];
        if (!read(at, 8, header)) return false;
        std::uint64_t chunk = le32(header + 4);
        // In RF64, a data chunk whose 32-bit size is 0xFFFFFFFF takes its real size from the ds64
        // chunk.
        if (rf64 && std::memcmp(header, "data", 4) == 0 && chunk == 0xFFFFFFFFu) chunk = dataSize64;
        if (std::memcmp(header, "fmt ", 4) == 0) sawFormat = true;
        if (std::memcmp(header, "data", 4) == 0) sawData = true;
        // For example, a chunk of 5 bytes takes 6 with its pad byte, so the next header starts at
        // at + 14.
        const std::uint64_t padded = chunk + (chunk & 1);
        if (padded > size - at - 8) {
            // A final odd-sized chunk without its pad byte still ends the file exactly.
            if (chunk == size - at - 8) return sawFormat && sawData;
            return false;
        }
        at += 8 + padded;
    }
    return at == size && sawFormat && sawData;
}
} // namespace

bool isCompleteWaveBytes(std::string_view bytes) {
    // The bounds check subtracts instead of adding at + n, so it cannot overflow. Reads past the
    // end fail instead of copying.
    return waveChunksMatch(bytes.size(), [&](std::uint64_t at, std::size_t n, unsigned char* out) {
        if (at > bytes.size() || bytes.size() - at < n) return false;
        std::memcpy(out, bytes.data() + at, n);
        return true;
    });
}

bool isCompleteWave(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    bool complete = false;
    // fstat runs on the descriptor that was opened, so the size and the bytes come from the same
    // file. Only regular, non-empty files up to SyncLimits::fragment are walked.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
        std::uint64_t(st.st_size) <= std::uint64_t(SyncLimits::fragment)) {
        complete = waveChunksMatch(std::uint64_t(st.st_size), [&](std::uint64_t at, std::size_t n, unsigned char* out) {
            std::size_t got = 0;
            while (got < n) {
                // pread reads at an absolute offset. A short read loops for the rest, EINTR
                // retries, and end of file (0) or an error fails the read.
                const ssize_t r = ::pread(fd, out + got, n - got, off_t(at + got));
                if (r < 0 && errno == EINTR) continue;
                if (r <= 0) return false;
                got += std::size_t(r);
            }
            return true;
        });
    }
    ::close(fd);
    return complete;
}

bool isAcknowledgement(const QByteArray& body) {
    // An empty or whitespace-only body counts as an acknowledgement.
    if (body.trimmed().isEmpty()) return true;
    // Parsing with exceptions turned off gives a discarded value for bad JSON instead of throwing.
    // Only a JSON object is accepted; arrays and scalars are not.
    const json answer = json::parse(body.constBegin(), body.constEnd(), nullptr, false);
    return !answer.is_discarded() && answer.is_object();
}

bool isServersNotFound(const net::HttpResponse& response) {
    // A 404 counts as the server's own not-found only when its body is an acknowledgement and it
    // is not declared as HTML.
    if (response.status != 404) return false;
    // Declared a page, it is one whatever it holds.
    if (const auto type = response.headerValue("Content-Type"); type && type->toLower().contains("html"))
        return false;
    return isAcknowledgement(response.body);
}

bool isCommitHash(std::string_view text) {
    // Exactly 64 hex digits in lowercase; an uppercase letter fails.
    return text.size() == 64 &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

namespace {
std::unique_ptr<SQLite::Database> openUntrusted(const fs::path& file) {
    // Immutable: no journal, no -wal or -shm beside a file that is not ours yet.
    const QByteArray uri = QUrl::fromLocalFile(QString::fromStdString(file.string())).toEncoded() + "?immutable=1";
    auto db = std::make_unique<SQLite::Database>(uri.toStdString(), SQLite::OPEN_READONLY | SQLite::OPEN_URI);
    // With trusted_schema off, SQLite will not run functions with side effects that come from the
    // file's own schema, such as views or triggers.
    db->exec("PRAGMA trusted_schema=OFF");
    return db;
}
} // namespace

bool isSongDatabase(const fs::path& file, const Uuid& songID, std::string* why) {
    const auto refuse = [&](std::string reason) {
        if (why) *why = std::move(reason);
        return false;
    };
    {
        std::ifstream in(file, std::ios::binary);
        char header[16] = {};
        // The magic includes its terminating NUL. A file shorter than 16 bytes fails the read.
        if (!in.read(header, 16) || std::memcmp(header, "SQLite format 3\0", 16) != 0)
            return refuse("not an SQLite database");
    }
    // Any exception while opening or querying becomes a refusal with its message; it is not passed
    // on.
    try {
        auto db = openUntrusted(file);
        SQLite::Statement check(*db, "PRAGMA quick_check");
        if (!check.executeStep() || check.getColumn(0).getString() != "ok") return refuse("failed its integrity check");
        // A problem that songRowsProblem reports about the rows for songID becomes the reason for
        // refusal.
        if (const auto problem = songRowsProblem(db->getHandle(), songID)) return refuse(*problem);
    } catch (const std::exception& e) {
        return refuse(std::string("cannot be read: ") + e.what());
    }
    return true;
}

} // namespace synccheck

} // namespace qv
