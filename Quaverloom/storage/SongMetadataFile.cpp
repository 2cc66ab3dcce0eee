/*
 * Reads and writes whole files, mainly the song's metadata record. Reads go through readWholeFile
 * with a byte limit. Writes go through PendingFile: its constructor writes and flushes a hidden
 * temporary file, commit renames that file over the target and flushes the folder, and destruction
 * without a commit removes it. writeFileAtomically and writeSongMetadata run that sequence in one
 * call.
 */
#include "SongMetadataFile.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <nlohmann/json.hpp>
#include <unistd.h>
#include <utility>

#include "StorageError.h"
#include "model/Json.h"

namespace qv {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void throwErrno(const std::string& action, const fs::path& path) {
    // errno is read when the exception is built, so this must be called right after the failing
    // call.
    throw StorageError("Could not " + action + " " + path.string() + ": " + std::strerror(errno));
}

class FileDescriptor {
public:
    explicit FileDescriptor(int fd)
        : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }
    // Giving up ownership lets the caller close the descriptor itself and check the result,
    // without the destructor closing it a second time.
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

} // namespace

std::string encodeSongMetadata(const SongMetadata& metadata) {
    return dumpJson(toJson(metadata, DateForm::iso8601), true);
}

SongMetadata decodeSongMetadata(std::string_view text) {
    return fromJson<SongMetadata>(parseJson(text), DateForm::iso8601);
}

std::string readWholeFile(const fs::path& file, std::size_t limit) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throwErrno("read", file);
    // Read in pieces up to one byte past the limit, so a file growing meanwhile is still refused.
    std::string text;
    char buffer[1 << 16];
    // The loop ends when a read stops short at end of file. With the 1 MiB limit, a file of 1 MiB
    // plus one byte fills sixteen 64 KiB pieces, and the seventeenth read of one byte makes it
    // throw.
    while (in) {
        in.read(buffer, sizeof buffer);
        text.append(buffer, static_cast<std::size_t>(in.gcount()));
        if (text.size() > limit)
            throw OversizedFileError("The file " + file.string() + " is larger than " +
                                     std::to_string(limit) + " bytes.");
    }
    // bad() separates a real read error from the normal end of the file.
    if (in.bad()) throwErrno("read", file);
    return text;
}

SongMetadata readSongMetadata(const fs::path& file) {
    return decodeSongMetadata(readWholeFile(file, maxSongMetadataBytes));
}

namespace {

constexpr std::string_view temporarySuffix = ".tmp";

// ".metadata.json.<pid>.<n>.tmp": hidden, so listings never take it for a song.
std::string temporaryPrefix(const fs::path& file) {
    // For "metadata.json", this gives ".metadata.json.".
    return "." + file.filename().string() + ".";
}

// Temporary files of `file` whose writer is no longer running (killed in the middle of a save).
void removeAbandonedTemporaries(const fs::path& file) {
    const std::string prefix = temporaryPrefix(file);
    std::error_code ec;
    // Iterating with error_code means an unreadable folder or a failed step ends the sweep
    // quietly.
    for (fs::directory_iterator it(file.parent_path(), ec), done; !ec && it != done; it.increment(ec)) {
        const fs::path path = it->path();
        const std::string name = path.filename().string();
        if (name.size() <= prefix.size() + temporarySuffix.size() || name.rfind(prefix, 0) != 0 ||
            !name.ends_with(temporarySuffix))
            continue;
        const std::string middle = name.substr(prefix.size());
        char* end = nullptr;
        // For ".metadata.json.4312.7.tmp", the middle part "4312.7.tmp" gives pid 4312, and end
        // stops at ".7.tmp".
        const long pid = std::strtol(middle.c_str(), &end, 10);
        if (pid <= 0 || *end != '.') continue;
        // Signal 0 only probes the process. A live process or any error other than ESRCH keeps the
        // file, so this process's own temporaries stay.
        if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
        std::error_code ignored;
        fs::remove(path, ignored);
    }
}

} // namespace

PendingFile::PendingFile(fs::path file, std::string_view contents)
    : file_(std::move(file)) {
    // The atomic counter gives concurrent threads distinct names, and O_EXCL refuses a name that
    // already exists instead of sharing it.
    static std::atomic<unsigned> counter{0};
    temporary_ = file_.parent_path() / (temporaryPrefix(file_) + std::to_string(::getpid()) + "." +
                                        std::to_string(counter++) + std::string(temporarySuffix));
    FileDescriptor fd(::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (fd.get() < 0) throwErrno("create", temporary_);
    try {
        std::size_t written = 0;
        // write may store fewer bytes than asked, so the loop resumes at the offset reached, and
        // an interrupted call is retried.
        while (written < contents.size()) {
            const ssize_t n = ::write(fd.get(), contents.data() + written, contents.size() - written);
            if (n < 0) {
                if (errno == EINTR) continue;
                throwErrno("write", temporary_);
            }
            written += static_cast<std::size_t>(n);
        }
        // The contents are flushed before the rename, so the renamed file never shows a partial
        // write.
        if (::fsync(fd.get()) != 0) throwErrno("flush", temporary_);
        if (::close(fd.release()) != 0) throwErrno("close", temporary_);
    } catch (...) {
        ::unlink(temporary_.c_str());
        throw;
    }
}

PendingFile::~PendingFile() {
    if (!committed_) ::unlink(temporary_.c_str());
}

void PendingFile::commit() {
    // The temporary file sits in the target's folder, so the rename replaces the target in one
    // step. On failure, committed_ stays false and the destructor removes the temporary file.
    if (::rename(temporary_.c_str(), file_.c_str()) != 0) throwErrno("replace", file_);
    committed_ = true;
    // The rename itself reaches the disk with the folder's entry.
    FileDescriptor dir(::open(file_.parent_path().empty() ? "." : file_.parent_path().c_str(),
                              O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // A failure to open or flush the folder is ignored.
    if (dir.get() >= 0) ::fsync(dir.get());
    removeAbandonedTemporaries(file_);
}

void writeFileAtomically(const fs::path& file, std::string_view contents) {
    // The temporary object lives until the end of the statement, after commit.
    PendingFile(file, contents).commit();
}

void writeSongMetadata(const fs::path& file, const SongMetadata& metadata) {
    writeFileAtomically(file, encodeSongMetadata(metadata));
}

} // namespace qv
