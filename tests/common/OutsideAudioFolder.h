#pragma once

// A song folder whose "audio" folder is a link to a folder outside it, and a watch on that outside
// folder: a road through the song's audio files may neither read nor write there.

#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace qv::test {

class OutsideAudioFolder {
public:
    // Makes `root`/"song"/ with "audio" linked to `root`/"outside"/.
    explicit OutsideAudioFolder(const std::filesystem::path& root)
        : song(root / "song")
        , outside(root / "outside") {
        std::filesystem::create_directories(song);
        std::filesystem::create_directories(outside);
        std::filesystem::create_directory_symlink(outside, song / "audio");
    }
    ~OutsideAudioFolder() {
        if (fd_ >= 0) ::close(fd_);
    }
    OutsideAudioFolder(const OutsideAudioFolder&) = delete;
    OutsideAudioFolder& operator=(const OutsideAudioFolder&) = delete;

    const std::filesystem::path song, outside;

    // From now on every open, read, write, creation, move or removal in the outside folder counts;
    // call it once the outside files are in place.
    void watch() {
        fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd_ < 0 || inotify_add_watch(fd_, outside.c_str(),
                                         IN_OPEN | IN_ACCESS | IN_MODIFY | IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                                             IN_MOVED_TO | IN_ATTRIB) < 0)
            throw std::runtime_error("inotify failed");
    }

    // What was done in the outside folder since `watch`, as "<event> <name>" ("." for the folder).
    std::vector<std::string> touched() {
        std::vector<std::string> out;
        alignas(inotify_event) char buffer[8192];
        for (ssize_t n; (n = ::read(fd_, buffer, sizeof buffer)) > 0;) {
            for (char* at = buffer; at < buffer + n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(at);
                const std::string name = event->len ? std::string(event->name) : ".";
                const char* what = event->mask & IN_OPEN     ? "open"
                                   : event->mask & IN_ACCESS ? "read"
                                   : event->mask & IN_MODIFY ? "write"
                                   : event->mask & IN_CREATE ? "create"
                                                             : "change";
                out.push_back(std::string(what) + " " + name);
                at += sizeof(inotify_event) + event->len;
            }
        }
        return out;
    }

    // Every file in the outside folder with its bytes.
    std::map<std::string, std::string> contents() const {
        std::map<std::string, std::string> out;
        for (const auto& entry : std::filesystem::directory_iterator(outside)) {
            std::ifstream in(entry.path(), std::ios::binary);
            out[entry.path().filename().string()] =
                std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        return out;
    }

private:
    int fd_ = -1;
};

} // namespace qv::test
