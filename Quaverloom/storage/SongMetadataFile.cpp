#include "SongMetadataFile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <unistd.h>
#include <utility>

#include "StorageError.h"
#include "model/Json.h"

namespace qv {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void throwErrno(const std::string& action, const fs::path& path) {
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

std::string readWholeFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throwErrno("read", file);
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) throwErrno("read", file);
    return std::move(text).str();
}

SongMetadata readSongMetadata(const fs::path& file) {
    return decodeSongMetadata(readWholeFile(file));
}

void writeFileAtomically(const fs::path& file, std::string_view contents) {
    // One fixed, hidden name per target: a file left by an interrupted write is simply overwritten by
    // the next one, and listings never mistake it for a song.
    std::string hiddenName = ".";
    hiddenName.append(file.filename().string()).append(".tmp");
    const fs::path temporary = file.parent_path() / hiddenName;
    FileDescriptor fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (fd.get() < 0) throwErrno("create", temporary);
    std::size_t written = 0;
    while (written < contents.size()) {
        const ssize_t n = ::write(fd.get(), contents.data() + written, contents.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            throwErrno("write", temporary);
        }
        written += static_cast<std::size_t>(n);
    }
    if (::fsync(fd.get()) != 0) throwErrno("flush", temporary);
    if (::close(fd.release()) != 0) throwErrno("close", temporary);
    if (::rename(temporary.c_str(), file.c_str()) != 0) throwErrno("replace", file);
    // The rename itself reaches the disk with the folder's entry.
    FileDescriptor dir(::open(file.parent_path().empty() ? "." : file.parent_path().c_str(),
                              O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0) ::fsync(dir.get());
}

void writeSongMetadata(const fs::path& file, const SongMetadata& metadata) {
    writeFileAtomically(file, encodeSongMetadata(metadata));
}

} // namespace qv
