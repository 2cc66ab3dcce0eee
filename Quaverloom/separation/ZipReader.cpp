/*
 * Parses ZIP archives, held in memory or mapped from disk, and unpacks them into folders.
 * readZipDirectory scans backwards for the end record and follows the ZIP64 locator when a field
 * is saturated. It then walks the central directory, checking each entry's name, local header,
 * data range, method and size caps, and rejects entries whose byte ranges overlap. readZipEntry
 * streams one checked record's stored or inflated bytes to a sink while verifying their length and
 * CRC-32. extractZip collects those bytes in memory, unzipArchive writes them under a folder, and
 * unpackPackage wraps unzipArchive in a staging folder that is renamed into place.
 */
#include "separation/ZipReader.h"

#include "model/Uuid.h"
#include "separation/ModelDownloadError.h"

#include <zlib.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>

namespace qv::separation {

namespace fs = std::filesystem;

namespace {

// Fixed sizes of the end record, central directory entry and local header, not counting their
// variable-length name, extra and comment fields.
constexpr std::size_t endRecordSize = 22, centralEntrySize = 46, localHeaderSize = 30;
constexpr std::uint8_t endSignature[4] = {0x50, 0x4B, 0x05, 0x06};
constexpr std::uint8_t centralSignature[4] = {0x50, 0x4B, 0x01, 0x02};
constexpr std::size_t zip64LocatorSize = 20, zip64EndRecordSize = 56;
constexpr std::uint8_t zip64LocatorSignature[4] = {0x50, 0x4B, 0x06, 0x07};
constexpr std::uint8_t zip64EndSignature[4] = {0x50, 0x4B, 0x06, 0x06};
constexpr std::uint32_t inZip64 = 0xFFFFFFFF; // a 32-bit field whose value is in the ZIP64 record

// Format errors in this file go through here, so they reach callers as
// ModelDownloadError::unzipFailed; file-system errors use throwErrno instead.
[[noreturn]] void fail(const std::string& message) {
    throw ModelDownloadError::unzipFailed(message);
}

// Little-endian readers that do no bounds checks, so callers must first check that 2, 4 or 8 bytes
// are in range. Example: bytes 0x34 0x12 give 0x1234.
std::uint16_t u16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}
std::uint32_t u32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
std::uint64_t u64(const std::uint8_t* p) {
    return static_cast<std::uint64_t>(u32(p)) | static_cast<std::uint64_t>(u32(p + 4)) << 32;
}

// The ZIP64 extra field of a directory entry holds, in this order, the 64-bit values of exactly those
// of the uncompressed size, compressed size and header offset whose 32-bit fields are all ones.
void readZip64Extra(const std::uint8_t* extra, std::size_t length, ZipRecord& r) {
    const bool wantUncompressed = r.uncompressedSize == inZip64, wantCompressed = r.compressedSize == inZip64,
               wantOffset = r.headerOffset == inZip64;
    // With no saturated field there is nothing to look up, so an entry without a ZIP64 extra field
    // is accepted.
    if (!wantUncompressed && !wantCompressed && !wantOffset) return;
    for (std::size_t at = 0; at + 4 <= length;) {
        const std::uint16_t id = u16(extra + at), size = u16(extra + at + 2);
        // A block that claims more bytes than remain ends the scan, which then reports the field
        // as missing.
        if (at + 4 + size > length) break;
        if (id == 0x0001) {
            const std::uint8_t* field = extra + at + 4;
            const std::uint8_t* end = field + size;
            // Values are taken in the fixed order uncompressed, compressed, offset, skipping any
            // that are not saturated. If only the offset is all ones, the block's first 8 bytes
            // are the offset.
            for (auto [want, value] : {std::pair{wantUncompressed, &r.uncompressedSize}, {wantCompressed, &r.compressedSize},
                                       {wantOffset, &r.headerOffset}}) {
                if (!want) continue;
                if (end - field < 8) fail("Truncated ZIP64 extra field for " + r.path);
                *value = u64(field);
                field += 8;
            }
            return;
        }
        at += 4 + size;
    }
    fail("Missing ZIP64 extra field for " + r.path);
}

// Strict UTF-8 check: the lead byte sets one to three continuation bytes, and overlong forms,
// values above U+10FFFF and surrogates are rejected. Example: C0 80 decodes to 0, which is below
// the 0x80 minimum, so it fails.
bool validUtf8(const std::string& s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* end = p + s.size();
    while (p < end) {
        const unsigned c = *p;
        int extra;
        std::uint32_t code, min;
        if (c < 0x80) { ++p; continue; }
        if ((c & 0xE0) == 0xC0) extra = 1, code = c & 0x1F, min = 0x80;
        else if ((c & 0xF0) == 0xE0) extra = 2, code = c & 0x0F, min = 0x800;
        else if ((c & 0xF8) == 0xF0) extra = 3, code = c & 0x07, min = 0x10000;
        else return false;
        // The lead byte must be followed by `extra` more bytes, so end - p must exceed extra.
        if (end - p <= extra) return false;
        for (int i = 1; i <= extra; ++i) {
            if ((p[i] & 0xC0) != 0x80) return false;
            code = code << 6 | (p[i] & 0x3F);
        }
        if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
        p += extra + 1;
    }
    return true;
}

// Names that could write outside the folder, or mean different files on other systems.
bool safeName(const std::string& name) {
    // Names are copied from the directory by length, so they can hold NULs; these are rejected
    // along with empty names, absolute paths and backslashes.
    if (name.empty() || name.front() == '/' || name.find('\\') != std::string::npos ||
        name.find('\0') != std::string::npos)
        return false;
    if (name.size() >= 2 && name[1] == ':') return false; // a drive prefix
    std::size_t start = 0;
    // Walks each '/'-separated segment, including an empty one after a trailing slash, and rejects
    // a segment that is exactly ".."; names such as "a..b" or "..." pass.
    while (start <= name.size()) {
        const std::size_t slash = std::min(name.find('/', start), name.size());
        if (name.compare(start, slash - start, "..") == 0 && slash - start == 2) return false;
        start = slash + 1;
    }
    return true;
}

// A name fit to show in a message: control characters (NUL among them) as '?'.
std::string shown(std::string name) {
    for (char& c : name)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    return name;
}

// A read-only private mapping of the whole archive that owns its descriptor and mapping until
// destruction. An empty file is not mapped, so bytes() is empty and readZipDirectory then reports
// a missing end record.
class MappedFile {
public:
    explicit MappedFile(const fs::path& path) {
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0) throw fs::filesystem_error("Cannot open archive", path, std::error_code(errno, std::generic_category()));
        struct stat st {};
        if (::fstat(fd_, &st) != 0) {
            // errno is saved before close, which can overwrite it.
            const int error = errno;
            ::close(fd_);
            throw fs::filesystem_error("Cannot read archive", path, std::error_code(error, std::generic_category()));
        }
        size_ = static_cast<std::size_t>(st.st_size);
        if (size_ > 0) {
            void* data = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd_, 0);
            if (data == MAP_FAILED) {
                const int error = errno;
                ::close(fd_);
                throw fs::filesystem_error("Cannot read archive", path, std::error_code(error, std::generic_category()));
            }
            data_ = static_cast<const std::uint8_t*>(data);
            ::madvise(data, size_, MADV_SEQUENTIAL);
        }
    }
    ~MappedFile() {
        if (data_) ::munmap(const_cast<std::uint8_t*>(data_), size_);
        ::close(fd_);
    }
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    std::span<const std::uint8_t> bytes() const { return {data_, size_}; }

private:
    int fd_ = -1;
    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

// Reads errno when called, so it must run straight after the failing system call.
[[noreturn]] void throwErrno(const char* what, const fs::path& path) {
    throw fs::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
}

// Folders are made one level at a time and never followed through a symlink.
void makeFolders(const fs::path& root, const fs::path& relative) {
    fs::path current = root;
    for (const auto& part : relative) {
        // Empty parts (left by a trailing slash) and "." segments add nothing to the path.
        if (part.empty() || part == ".") continue;
        current /= part;
        // EEXIST falls through to lstat, which does not follow symlinks, so a link at this spot
        // fails as not_a_directory instead of leading writes elsewhere.
        if (::mkdir(current.c_str(), 0755) == 0) continue;
        if (errno != EEXIST) throwErrno("Cannot create folder", current);
        struct stat st {};
        if (::lstat(current.c_str(), &st) != 0) throwErrno("Cannot create folder", current);
        if (!S_ISDIR(st.st_mode)) throw fs::filesystem_error("Cannot create folder", current, std::make_error_code(std::errc::not_a_directory));
    }
}

// Creates or truncates a file without following a symlink at its last component and writes every
// byte despite short writes and EINTR. A close error is reported only by close(); the destructor
// closes silently.
class OutputFile {
public:
    explicit OutputFile(fs::path path)
        : path_(std::move(path)) {
        fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd_ < 0) throwErrno("Cannot write file", path_);
    }
    ~OutputFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    void write(std::span<const std::uint8_t> bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                throwErrno("Cannot write file", path_);
            }
            bytes = bytes.subspan(static_cast<std::size_t>(n));
        }
    }
    void close() {
        // fd_ is cleared before close, so the destructor never closes the descriptor a second
        // time, even when close throws.
        const int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0) throwErrno("Cannot write file", path_);
    }

private:
    fs::path path_;
    int fd_ = -1;
};

} // namespace

// Stored entries report compressedSize because their bytes are copied unchanged; deflated entries
// report the declared uncompressed size.
std::uint64_t ZipRecord::contentSize() const {
    if (isDirectory || uncompressedSize == 0) return 0;
    return method == 0 ? compressedSize : uncompressedSize;
}

std::vector<ZipRecord> readZipDirectory(std::span<const std::uint8_t> archive, const ZipLimits& limits) {
    const std::uint8_t* base = archive.data();
    const std::size_t n = archive.size();
    std::size_t end = n; // sentinel: not found
    if (n >= endRecordSize) {
        // A comment of up to 65535 bytes may follow the end record, so the scan runs backwards
        // from the last place a record fits and stops at the first match. Example: a 100-byte file
        // is scanned from position 78 down to 0.
        const std::size_t last = n - endRecordSize, first = last > 65535 ? last - 65535 : 0;
        for (std::size_t pos = last + 1; pos-- > first;)
            if (std::equal(endSignature, endSignature + 4, base + pos)) {
                end = pos;
                break;
            }
    }
    if (end == n) fail("Could not find End of Central Directory record");
    // The entry count and central directory offset from the end record; the ZIP64 record replaces
    // them when they are saturated.
    std::uint64_t count = u16(base + end + 10);
    std::uint64_t pos = u32(base + end + 16);
    // A ZIP64 end record, found through the locator right before the end record. Exactly 65535 entries
    // may be a plain count.
    const bool locator = end >= zip64LocatorSize &&
                         std::equal(zip64LocatorSignature, zip64LocatorSignature + 4, base + end - zip64LocatorSize);
    if (pos == inZip64 || (count == 0xFFFF && locator)) {
        if (!locator) fail("Could not find ZIP64 End of Central Directory locator");
        // The locator gives the ZIP64 end record's 64-bit offset. That record must lie wholly
        // inside the archive before its count and offset are used.
        const std::uint64_t record = u64(base + end - zip64LocatorSize + 8);
        if (record > n || n - record < zip64EndRecordSize || !std::equal(zip64EndSignature, zip64EndSignature + 4, base + record))
            fail("Invalid ZIP64 End of Central Directory record");
        count = u64(base + record + 32);
        pos = u64(base + record + 48);
    }

    std::vector<ZipRecord> records;
    std::uint64_t total = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        // Bounds are checked in the form n - pos < size, so 64-bit offsets near the maximum cannot
        // overflow the sum.
        if (pos > n || n - pos < centralEntrySize) fail("Truncated Central Directory entry");
        const std::uint8_t* entry = base + pos;
        if (!std::equal(centralSignature, centralSignature + 4, entry)) fail("Invalid Central Directory signature");
        ZipRecord r;
        r.method = u16(entry + 10);
        r.crc32 = u32(entry + 16);
        r.compressedSize = u32(entry + 20);
        r.uncompressedSize = u32(entry + 24);
        const std::uint16_t nameLength = u16(entry + 28), extraLength = u16(entry + 30), commentLength = u16(entry + 32);
        r.headerOffset = u32(entry + 42);
        const std::uint64_t nameStart = pos + centralEntrySize;
        if (nameStart + nameLength > n) fail("Truncated CD filename");
        r.path.assign(reinterpret_cast<const char*>(base + nameStart), nameLength);
        if (!validUtf8(r.path)) fail("Invalid CD filename encoding");
        if (nameStart + nameLength + extraLength > n) fail("Truncated CD extra field");
        readZip64Extra(base + nameStart + nameLength, extraLength, r);
        // pos moves past the comment before any entry is skipped, so the walk stays aligned.
        pos = nameStart + nameLength + extraLength + commentLength;

        // These entries are dropped after their bounds are read but before the name and size
        // checks, so they never count against the limits.
        if (r.path.starts_with("__MACOSX/")) continue;
        if (!safeName(r.path)) fail("Unsafe entry name " + shown(r.path));
        r.isDirectory = r.path.ends_with("/");

        if (r.headerOffset > n || n - r.headerOffset < localHeaderSize) fail("Invalid local header offset for " + r.path);
        const std::uint8_t* local = base + r.headerOffset;
        // The data start uses the local header's own name and extra lengths, which may differ from
        // the directory's.
        r.dataOffset = r.headerOffset + localHeaderSize + u16(local + 26) + u16(local + 28);
        if (r.dataOffset > n || n - r.dataOffset < r.compressedSize) fail("Truncated file data for " + r.path);

        // The method is checked only for entries with content. The caps use contentSize, so a
        // small deflated entry that declares 2 GiB fails maxEntrySize before anything is inflated.
        const std::uint64_t size = r.contentSize();
        if (size > 0 && r.method != 0 && r.method != 8)
            fail("Unsupported compression method " + std::to_string(r.method) + " for " + r.path);
        if (size > limits.maxEntrySize) fail("Entry too large: " + r.path);
        total += size;
        // With the default limits, two 1 GiB entries reach exactly the 2 GiB total and pass; one
        // more byte fails.
        if (total > limits.maxTotalSize) fail("Archive too large: " + r.path);
        records.push_back(std::move(r));
    }

    // Entries sharing bytes are how small archives unpack to huge ones; no real writer makes them.
    std::vector<const ZipRecord*> byOffset;
    for (const auto& r : records) byOffset.push_back(&r);
    std::sort(byOffset.begin(), byOffset.end(),
              [](const ZipRecord* a, const ZipRecord* b) { return a->headerOffset < b->headerOffset; });
    const ZipRecord* reach = nullptr; // the entry reaching furthest so far
    for (const ZipRecord* r : byOffset) {
        // Entries sorted by header offset must each start at or after the end of the
        // furthest-reaching earlier entry's data. Example: if earlier data ends at 500, a header
        // at 480 fails.
        if (reach && r->headerOffset < reach->dataOffset + reach->compressedSize)
            fail("Overlapping entries " + reach->path + " and " + r->path);
        // Keeping the furthest end, not the latest one, also catches an entry nested inside a long
        // earlier entry when a short entry lies between them.
        if (!reach || r->dataOffset + r->compressedSize > reach->dataOffset + reach->compressedSize) reach = r;
    }
    return records;
}

void readZipEntry(std::span<const std::uint8_t> archive, const ZipRecord& record,
                  const std::function<void(std::span<const std::uint8_t>)>& sink) {
    // Folders and empty entries never call the sink, and their CRC is not checked.
    if (record.contentSize() == 0) return;
    if (record.dataOffset > archive.size() || archive.size() - record.dataOffset < record.compressedSize)
        fail("Truncated file data for " + record.path);
    const std::uint8_t* data = archive.data() + record.dataOffset;
    const auto failed = [&]() { fail("Failed to decompress " + record.path); };
    uLong crc = crc32(0L, Z_NULL, 0);

    if (record.method == 0) {
        const std::span<const std::uint8_t> content(data, record.compressedSize);
        // Stored content is fully checked against its CRC before the sink sees any of it, so a
        // mismatch delivers nothing.
        for (std::size_t at = 0; at < content.size(); at += 1 << 20) {
            const auto piece = content.subspan(at, std::min<std::size_t>(1 << 20, content.size() - at));
            crc = crc32_z(crc, piece.data(), piece.size());
        }
        if (crc != record.crc32) failed();
        sink(content);
        return;
    }

    z_stream zs{};
    // Negative window bits select raw deflate with no zlib header, the form ZIP stores.
    if (inflateInit2(&zs, -MAX_WBITS) != Z_OK) failed();
    // Runs inflateEnd on every exit, including the throws from failed().
    struct End {
        z_stream* zs;
        ~End() { inflateEnd(zs); }
    } end{&zs};
    zs.next_in = const_cast<Bytef*>(data);
    std::uint64_t unread = record.compressedSize; // fed in pieces: avail_in is 32 bits wide
    std::array<std::uint8_t, 1 << 16> buffer;
    const std::uint64_t declared = record.uncompressedSize;
    std::uint64_t produced = 0;
    for (;;) {
        // Room for at most one byte past the declared size: enough to notice an overlong stream.
        const auto room = static_cast<uInt>(std::min<std::uint64_t>(buffer.size(), declared - produced + 1));
        zs.next_out = buffer.data();
        zs.avail_out = room;
        // Input is refilled only after zlib has used up the previous piece, at most 1 GiB at a
        // time; unread counts what is left of compressedSize.
        if (zs.avail_in == 0 && unread > 0) {
            zs.avail_in = static_cast<uInt>(std::min<std::uint64_t>(unread, 1u << 30));
            unread -= zs.avail_in;
        }
        const int rc = inflate(&zs, Z_NO_FLUSH);
        const std::size_t got = room - zs.avail_out;
        produced += got;
        // Extra bytes fail before the sink sees them. Example: with declared 100 and produced 100,
        // room is 1, and one more byte makes produced 101.
        if (produced > declared) failed();
        if (got > 0) {
            crc = crc32_z(crc, buffer.data(), got);
            sink({buffer.data(), got});
        }
        if (rc == Z_STREAM_END) break;
        if (rc != Z_OK) failed(); // corrupt data, or input ends before the stream does
    }
    // A stream that ends early leaves produced below declared; bytes already passed to the sink
    // are not taken back.
    if (produced != declared || crc != record.crc32) failed();
}

std::vector<ZipEntry> extractZip(std::span<const std::uint8_t> archive, const ZipLimits& limits) {
    std::vector<ZipEntry> entries;
    // The whole directory is parsed first, so a format error in any entry throws before any
    // content is read. Each reserve is bounded by the limits already checked.
    for (const auto& record : readZipDirectory(archive, limits)) {
        ZipEntry entry{record.path, {}, record.isDirectory};
        entry.data.reserve(record.contentSize());
        readZipEntry(archive, record, [&](std::span<const std::uint8_t> piece) {
            entry.data.insert(entry.data.end(), piece.begin(), piece.end());
        });
        entries.push_back(std::move(entry));
    }
    return entries;
}

void unzipArchive(const fs::path& archive, const fs::path& destination, const ZipLimits& limits) {
    // The mapping must outlive the loop, because the records' checked offsets and every sink piece
    // refer to its bytes.
    const MappedFile file(archive);
    const auto bytes = file.bytes();
    const auto records = readZipDirectory(bytes, limits);
    for (const auto& record : records) {
        const fs::path relative(record.path);
        if (record.isDirectory) {
            makeFolders(destination, relative);
            continue;
        }
        // Parent folders are made even when the archive lists no directory entries for them.
        makeFolders(destination, relative.parent_path());
        // An existing file at this path is truncated; a symlink there makes the open fail.
        OutputFile out(destination / relative);
        readZipEntry(bytes, record, [&](std::span<const std::uint8_t> piece) { out.write(piece); });
        // The explicit close turns a failed close into filesystem_error instead of losing it.
        out.close();
    }
}

fs::path unpackPackage(const fs::path& archive, const fs::path& parent, const std::string& packageName,
                       const std::string& requiredFile, const ZipLimits& limits) {
    // The random suffix keeps separate unpacks into the same parent apart. A plain mkdir with mode
    // 0700 fails if the folder already exists.
    const fs::path staging = parent / ("unpack_" + Uuid::random().toString());
    fs::create_directories(parent);
    if (::mkdir(staging.c_str(), 0700) != 0) throwErrno("Cannot create folder", staging);
    try {
        unzipArchive(archive, staging, limits);
        const fs::path unpacked = staging / packageName;
        std::error_code ec;
        // symlink_status rejects a symlinked package folder or required file. If the status lookup
        // fails, the result is not a directory or regular file, so that fails too.
        if (!fs::is_directory(fs::symlink_status(unpacked, ec)) ||
            !fs::is_regular_file(fs::symlink_status(unpacked / requiredFile, ec)))
            fail("Model directory not found after extraction");
        const fs::path target = parent / packageName;
        // The old package is removed before the rename, since rename cannot replace a non-empty
        // folder; between these two steps no package exists at the target.
        fs::remove_all(target);
        fs::rename(unpacked, target);
        // Once the package is in place, a failure to remove the leftover staging folder is
        // ignored.
        fs::remove_all(staging, ec);
        return target;
    } catch (...) {
        std::error_code ec;
        fs::remove_all(staging, ec);
        throw;
    }
}

} // namespace qv::separation
