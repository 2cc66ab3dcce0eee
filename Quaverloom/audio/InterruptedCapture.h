#pragma once

// A capture cut off by a crash or a power loss: the temporary file a recording writes, left in the
// song's audio folder with its samples but an unfinished header, and the note written beside it
// when the recording started, which names what each of its channels was recorded for.

#include "audio/AudioRecordingService.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qv {

// What a capture holds and where its takes go: "temp_<id>.json" beside "temp_<id>.wav".
struct CaptureNote {
    int sampleRate = 0;
    int channels = 0; // interleaved 32-bit float channels of the capture
    double maxFragmentSeconds = AudioRecordingService::maxFragmentDuration;
    std::vector<RecordingInput> inputs;
    // The alignment a stop would apply (device times), once both were known.
    std::optional<double> heardTime;
    std::optional<double> firstFrameTime;
    double inputLatency = 0.0;

    friend bool operator==(const CaptureNote&, const CaptureNote&) = default;
};

std::filesystem::path captureNotePath(const std::filesystem::path& capture);
std::string encodeCaptureNote(const CaptureNote& note);
// Throws Error for a text that is not a whole note.
CaptureNote decodeCaptureNote(std::string_view text);
// Replaces the note atomically and flushes it to disk. Throws StorageError.
void writeCaptureNote(const std::filesystem::path& capture, const CaptureNote& note);
// Whether `name` is a capture file's name ("temp_<id>.wav").
bool isCaptureFileName(std::string_view name);

// One capture found in a song's audio folder, held under an exclusive lock for as long as this
// object lives: a capture being recorded (by this process or another) is never one of them.
class InterruptedCapture {
public:
    InterruptedCapture(InterruptedCapture&&) noexcept;
    InterruptedCapture& operator=(InterruptedCapture&&) noexcept;
    ~InterruptedCapture();

    struct Search {
        std::vector<InterruptedCapture> captures; // by file name
        std::vector<std::string> busy;            // being recorded now: left alone
        std::vector<std::string> problems;        // what could not be looked at, for the log
    };
    // The song's captures. Notes whose capture is gone are removed. Throws storage's
    // UnsafePathError for an audio folder linked outside the song.
    static Search findIn(const std::filesystem::path& songFolder);

    const std::filesystem::path& file() const { return file_; }
    // None when the note is missing or unreadable; noteProblem() says why.
    const std::optional<CaptureNote>& note() const { return note_; }
    const std::string& noteProblem() const { return noteProblem_; }
    // The whole frames the file holds after its header, whatever the header says of their count;
    // 0 when it holds none or no header that can be read.
    std::int64_t frames() const { return frames_; }
    int sampleRate() const { return sampleRate_; }
    int channels() const { return channels_; }
    // Frames a stop would have left out at the head (the note's alignment).
    std::int64_t skipFrames() const;
    // Cuts the channels of `inputs` into fragment files as a stop does, from skipFrames() on.
    // Needs the note; throws as splitRecording does.
    void split(const std::filesystem::path& songFolder, const std::vector<RecordingInput>& inputs,
               const FragmentWritten& written) const;
    // Removes the capture, then its note. Returns an error text, empty on success.
    std::string remove();

private:
    InterruptedCapture() = default;
    void measure();

    std::filesystem::path file_;
    int fd_ = -1;
    std::optional<CaptureNote> note_;
    std::string noteProblem_;
    std::int64_t dataOffset_ = 0;
    std::int64_t frames_ = 0;
    int sampleRate_ = 0;
    int channels_ = 0;
};

} // namespace qv
