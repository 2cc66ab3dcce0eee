/*
 * Finds the captures a recording left in a song's audio folder, as "temp_<uuid>.wav" files each
 * with a "temp_<uuid>.json" note, and turns each back into fragments. findIn lists the folder,
 * deletes notes whose capture is gone, opens and exclusively locks every capture, reads its WAV
 * header for format and frame count, and decodes its note. A caller then uses split, which feeds
 * the capture's samples to splitFrames from the alignment's skip onward, and remove, which deletes
 * the files. The descriptor, and with it the lock, is held from findIn until remove, destruction
 * or move assignment.
 */
#include "audio/InterruptedCapture.h"

#include "storage/SongFolderProvider.h"
#include "storage/SongMetadataFile.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <map>
#include <system_error>
#include <utility>

namespace qv {

namespace {

using json = nlohmann::json;

constexpr std::string_view capturePrefix = "temp_";
constexpr std::size_t uuidTextLength = 36;
// Larger than any header the recorder writes; a longer one is not the recorder's.
constexpr std::size_t headerBytes = 64 * 1024;
// Most bytes readWholeFile is allowed to read for a note in findIn; a larger note fails to decode
// and becomes a note problem.
constexpr std::size_t noteBytes = 1 << 20;

bool isNoteFileName(std::string_view name) {
    // Exact length check first: 5 prefix bytes + 36 UUID characters + ".json" (5) = 46 characters,
    // so the substring handed to Uuid::fromString is always the 36 characters between prefix and
    // extension.
    return name.size() == capturePrefix.size() + uuidTextLength + 5 && name.starts_with(capturePrefix) &&
           name.ends_with(".json") && Uuid::fromString(name.substr(capturePrefix.size(), uuidTextLength));
}

std::string errnoText(int error) {
    return std::error_code(error, std::generic_category()).message();
}

double finiteNumber(const json& value, const char* what) {
    if (!value.is_number()) throw Error(std::string(what) + " is not a number");
    const double v = value.get<double>();
    if (!std::isfinite(v)) throw Error(std::string(what) + " is not finite");
    return v;
}

// Refuses floats such as 2.0 as well as values outside [low, high]; the bounds are inclusive.
std::int64_t integerIn(const json& value, const char* what, std::int64_t low, std::int64_t high) {
    if (!value.is_number_integer()) throw Error(std::string(what) + " is not a whole number");
    const auto v = value.get<std::int64_t>();
    if (v < low || v > high) throw Error(std::string(what) + " is out of range");
    return v;
}

Uuid uuidField(const json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) throw Error(std::string(key) + " is missing");
    const auto id = Uuid::fromString(it->get<std::string>());
    if (!id) throw Error(std::string(key) + " is not a UUID");
    return *id;
}

const json& member(const json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end()) throw Error(std::string(key) + " is missing");
    return *it;
}

// Reads a little-endian field regardless of the host's order, e.g. bytes 10 00 00 00 give 16.
std::uint32_t le32(const unsigned char* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

std::uint16_t le16(const unsigned char* p) {
    return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

} // namespace

// Same stem, other extension: "temp_X.wav" gives "temp_X.json".
std::filesystem::path captureNotePath(const std::filesystem::path& capture) {
    auto note = capture;
    note.replace_extension(".json");
    return note;
}

std::string encodeCaptureNote(const CaptureNote& note) {
    json inputs = json::array();
    // A non-finite startTime is written as 0 because decodeCaptureNote refuses anything that is
    // not a finite number.
    for (const auto& input : note.inputs)
        inputs.push_back({{"clipID", input.clipID.toString()},
                          {"channel", input.channel},
                          {"takeID", input.takeID.toString()},
                          {"trackID", input.trackID.toString()},
                          {"takeName", input.takeName},
                          {"startTime", std::isfinite(input.startTime) ? input.startTime : 0.0}});
    json out = {{"version", 1},
                {"container", "wav"},
                {"sampleFormat", "float32"},
                {"sampleRate", note.sampleRate},
                {"channels", note.channels},
                {"maxFragmentSeconds", note.maxFragmentSeconds},
                {"inputs", std::move(inputs)}};
    // The alignment object is written only when both times are known and all three values are
    // finite; without it a decoded note leaves both times empty and skipFrames gets nothing to
    // align by.
    if (note.heardTime && note.firstFrameTime && std::isfinite(*note.heardTime) && std::isfinite(*note.firstFrameTime) &&
        std::isfinite(note.inputLatency))
        out["alignment"] = {{"heardTime", *note.heardTime},
                            {"firstFrameTime", *note.firstFrameTime},
                            {"inputLatency", note.inputLatency}};
    return out.dump(2) + "\n";
}

CaptureNote decodeCaptureNote(std::string_view text) {
    // Parsing without exceptions yields a discarded value for malformed text, which fails the
    // object check below, so every bad note ends as an Error.
    const json in = json::parse(text, nullptr, false);
    if (!in.is_object()) throw Error("it is not a JSON object");
    if (integerIn(member(in, "version"), "version", 1, 1) != 1) throw Error("unknown version");
    if (member(in, "container") != "wav" || member(in, "sampleFormat") != "float32")
        throw Error("it names a capture format this version does not write");
    CaptureNote note;
    note.sampleRate = static_cast<int>(integerIn(member(in, "sampleRate"), "sampleRate", 1, 1'000'000));
    // Channels are read before the inputs because each input's channel is bounded by them: with 2
    // channels only 0 and 1 pass.
    note.channels = static_cast<int>(integerIn(member(in, "channels"), "channels", 1, 256));
    note.maxFragmentSeconds = finiteNumber(member(in, "maxFragmentSeconds"), "maxFragmentSeconds");
    if (!(note.maxFragmentSeconds > 0.0 && note.maxFragmentSeconds <= 3600.0))
        throw Error("maxFragmentSeconds is out of range");
    const json& inputs = member(in, "inputs");
    // A note with no input has nothing to rebuild and is refused.
    if (!inputs.is_array() || inputs.empty()) throw Error("it names no input");
    for (const json& item : inputs) {
        if (!item.is_object()) throw Error("an input is not an object");
        RecordingInput input;
        input.clipID = uuidField(item, "clipID");
        input.takeID = uuidField(item, "takeID");
        input.trackID = uuidField(item, "trackID");
        input.channel = integerIn(member(item, "channel"), "channel", 0, note.channels - 1);
        const json& name = member(item, "takeName");
        if (!name.is_string()) throw Error("takeName is not text");
        input.takeName = name.get<std::string>();
        input.startTime = finiteNumber(member(item, "startTime"), "startTime");
        note.inputs.push_back(std::move(input));
    }
    if (const auto alignment = in.find("alignment"); alignment != in.end()) {
        if (!alignment->is_object()) throw Error("alignment is not an object");
        note.heardTime = finiteNumber(member(*alignment, "heardTime"), "heardTime");
        note.firstFrameTime = finiteNumber(member(*alignment, "firstFrameTime"), "firstFrameTime");
        note.inputLatency = finiteNumber(member(*alignment, "inputLatency"), "inputLatency");
    }
    return note;
}

void writeCaptureNote(const std::filesystem::path& capture, const CaptureNote& note) {
    writeFileAtomically(captureNotePath(capture), encodeCaptureNote(note));
}

bool isCaptureFileName(std::string_view name) {
    return name.size() == capturePrefix.size() + uuidTextLength + 4 && name.starts_with(capturePrefix) &&
           name.ends_with(".wav") && Uuid::fromString(name.substr(capturePrefix.size(), uuidTextLength));
}

// ---- one capture ----

InterruptedCapture::InterruptedCapture(InterruptedCapture&& other) noexcept
    : file_(std::move(other.file_))
    , fd_(std::exchange(other.fd_, -1))
    , note_(std::move(other.note_))
    , noteProblem_(std::move(other.noteProblem_))
    , dataOffset_(other.dataOffset_)
    , frames_(other.frames_)
    , sampleRate_(other.sampleRate_)
    , channels_(other.channels_) {}

// The target's own descriptor is closed first, releasing its lock; the source is left with -1 so
// its destructor closes nothing.
InterruptedCapture& InterruptedCapture::operator=(InterruptedCapture&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        file_ = std::move(other.file_);
        fd_ = std::exchange(other.fd_, -1);
        note_ = std::move(other.note_);
        noteProblem_ = std::move(other.noteProblem_);
        dataOffset_ = other.dataOffset_;
        frames_ = other.frames_;
        sampleRate_ = other.sampleRate_;
        channels_ = other.channels_;
    }
    return *this;
}

InterruptedCapture::~InterruptedCapture() {
    if (fd_ >= 0) ::close(fd_); // the lock goes with it
}

InterruptedCapture::Search InterruptedCapture::findIn(const std::filesystem::path& songFolder) {
    Search search;
    // The audio folder as storage names it: refused when linked outside the song.
    const auto folder = fragmentFilePath(songFolder, "temp_probe.wav").parent_path();
    std::error_code ec;
    std::vector<std::string> captures, notes;
    // increment with an error code stops the loop on the first listing error instead of throwing.
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (isCaptureFileName(name))
            captures.push_back(name);
        else if (isNoteFileName(name))
            notes.push_back(name);
    }
    // A missing audio folder only means nothing was captured, so it is not reported.
    if (ec && ec != std::errc::no_such_file_or_directory)
        search.problems.push_back("Could not list " + folder.string() + ": " + ec.message());
    // Sorted so each note can find its capture with binary_search.
    std::sort(captures.begin(), captures.end());
    for (const auto& name : notes) {
        // Drops ".json" (5 characters) and appends ".wav": "temp_X.json" names "temp_X.wav".
        const std::string capture = name.substr(0, name.size() - 5) + ".wav";
        if (std::binary_search(captures.begin(), captures.end(), capture)) continue;
        // A note whose capture is gone: the take was finished, or nothing was ever captured.
        std::error_code ignored;
        // Removal errors are ignored; a note that stays is met again by the next search.
        std::filesystem::remove(fragmentFilePath(songFolder, name), ignored);
    }
    for (const auto& name : captures) {
        InterruptedCapture capture;
        capture.file_ = fragmentFilePath(songFolder, name);
        // O_NOFOLLOW refuses a capture name that is a symbolic link, and O_CLOEXEC keeps the
        // descriptor out of child processes.
        capture.fd_ = ::open(capture.file_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (capture.fd_ < 0) {
            search.problems.push_back("Could not open " + name + ": " + errnoText(errno));
            continue;
        }
        // A non-blocking exclusive lock: when another holder has it, the capture is listed as busy
        // rather than as a problem and left alone.
        if (::flock(capture.fd_, LOCK_EX | LOCK_NB) != 0) {
            if (errno == EWOULDBLOCK)
                search.busy.push_back(name);
            else
                search.problems.push_back("Could not lock " + name + ": " + errnoText(errno));
            continue;
        }
        // Measured before the note is decoded so that the note's format can be compared with the
        // header's.
        capture.measure();
        try {
            capture.note_ = decodeCaptureNote(readWholeFile(captureNotePath(capture.file_), noteBytes));
        } catch (const std::exception& e) {
            capture.noteProblem_ = e.what();
        }
        // Compared only when frames were found, because measure sets channels and rate only when
        // it reaches a data chunk after a usable format chunk.
        if (capture.note_ && capture.frames_ > 0 &&
            (capture.note_->channels != capture.channels_ || capture.note_->sampleRate != capture.sampleRate_)) {
            capture.noteProblem_ = "its note names another format than the capture's header";
            capture.note_.reset();
        }
        search.captures.push_back(std::move(capture));
    }
    return search;
}

void InterruptedCapture::measure() {
    frames_ = 0;
    struct stat st {};
    // Fewer than 12 bytes cannot hold the RIFF and WAVE tags; frames stay 0.
    if (::fstat(fd_, &st) != 0 || st.st_size < 12) return;
    std::vector<unsigned char> head(static_cast<std::size_t>(std::min<std::int64_t>(st.st_size, headerBytes)));
    std::size_t got = 0;
    while (got < head.size()) {
        const ssize_t n = ::pread(fd_, head.data() + got, head.size() - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    head.resize(got);
    if (head.size() < 12 || (std::memcmp(head.data(), "RIFF", 4) != 0 && std::memcmp(head.data(), "RF64", 4) != 0) ||
        std::memcmp(head.data() + 8, "WAVE", 4) != 0)
        return;
    // The chunks before the samples; the sizes of RIFF and of the data chunk are not trusted: an
    // unfinished file says 0 there, and the samples run to the end of the file.
    int channels = 0, rate = 0;
    bool isFloat32 = false;
    std::size_t at = 12;
    // Only chunks wholly or partly inside the first 64 KiB are walked; a data chunk beyond that
    // leaves frames at 0.
    while (at + 8 <= head.size()) {
        const unsigned char* chunk = head.data() + at;
        const std::uint32_t size = le32(chunk + 4);
        if (std::memcmp(chunk, "data", 4) == 0) {
            // A data chunk before a 32-bit float format chunk leaves the capture unreadable, with
            // 0 frames.
            if (channels <= 0 || rate <= 0 || !isFloat32) return;
            dataOffset_ = static_cast<std::int64_t>(at + 8);
            const std::int64_t frameBytes = std::int64_t{4} * channels;
            channels_ = channels;
            sampleRate_ = rate;
            // Integer division drops a partly written last frame: a 1,000,047-byte file with data
            // at 44 and 2 channels gives (1,000,003) / 8 = 125,000 frames.
            frames_ = std::max<std::int64_t>(0, (st.st_size - dataOffset_) / frameBytes);
            return;
        }
        if (std::memcmp(chunk, "fmt ", 4) == 0 && size >= 16 && at + 8 + 16 <= head.size()) {
            const unsigned char* f = chunk + 8;
            std::uint16_t tag = le16(f);
            channels = le16(f + 2);
            // Clamped to the same upper limit decodeCaptureNote accepts for a note's rate.
            rate = static_cast<int>(std::min<std::uint32_t>(le32(f + 4), 1'000'000));
            const std::uint16_t blockAlign = le16(f + 12), bits = le16(f + 14);
            // Tag 0xFFFE is WAVE_FORMAT_EXTENSIBLE; the real format tag is then the first two
            // bytes of the subformat, 24 bytes into the format chunk.
            if (tag == 0xFFFE && size >= 40 && at + 8 + 26 <= head.size()) tag = le16(f + 24);
            // Tag 3 is IEEE float; the block size must be one 4-byte sample per channel, e.g. 8
            // for stereo.
            isFloat32 = tag == 3 && bits == 32 && blockAlign == 4 * channels;
        }
        // Chunks of odd size are followed by a pad byte: a 17-byte chunk advances 8 + 17 + 1 = 26
        // bytes.
        at += 8 + std::size_t{size} + (size & 1);
    }
}

// Without a note there is no alignment, so nothing is skipped.
std::int64_t InterruptedCapture::skipFrames() const {
    if (!note_) return 0;
    return alignmentSkipFrames(note_->heardTime, note_->firstFrameTime, note_->inputLatency, sampleRate_, frames_);
}

void InterruptedCapture::split(const std::filesystem::path& songFolder, const std::vector<RecordingInput>& inputs,
                               const FragmentWritten& written) const {
    if (!note_) throw Error("The capture " + file_.filename().string() + " has no note");
    // Samples are read straight into float memory, which only matches the file's byte order on a
    // little-endian host.
    static_assert(std::endian::native == std::endian::little, "captures hold little-endian floats");
    const std::int64_t frameBytes = std::int64_t{4} * channels_;
    const auto read = [&](std::int64_t position, std::span<float> out) {
        auto* bytes = reinterpret_cast<unsigned char*>(out.data());
        const std::size_t want = out.size_bytes();
        std::size_t got = 0;
        // Byte offset of a frame: with data at 44 and 2 channels, frame 1000 starts at 44 + 1000 *
        // 8 = 8044.
        const std::int64_t from = dataOffset_ + position * frameBytes;
        while (got < want) {
            const ssize_t n = ::pread(fd_, bytes + got, want - got, static_cast<off_t>(from + static_cast<std::int64_t>(got)));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw Error("Could not read " + file_.filename().string() + ": " + errnoText(errno));
            // A read returning 0 means end of file before the frames measured at search time.
            if (n == 0) throw Error("The capture " + file_.filename().string() + " became shorter while it was read");
            got += static_cast<std::size_t>(n);
        }
    };
    // The alignment's skip becomes the start frame, so frames heard before the take's start are
    // left out.
    splitFrames(read, frames_, sampleRate_, channels_, songFolder, inputs, note_->maxFragmentSeconds, written,
                skipFrames());
}

// Returns an empty string on success, or the reason the capture file could not be removed; in that
// case the note and the lock are kept.
std::string InterruptedCapture::remove() {
    std::error_code ec;
    std::filesystem::remove(file_, ec);
    if (ec) return "Could not remove " + file_.filename().string() + ": " + ec.message();
    // The note's removal result is not reported; a note left behind is deleted by a later findIn
    // because its capture is gone.
    std::filesystem::remove(captureNotePath(file_), ec);
    // Closed only after both removals, so no other search can take the lock while the files still
    // exist.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    return {};
}

} // namespace qv
