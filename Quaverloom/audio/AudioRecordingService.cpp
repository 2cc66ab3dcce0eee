/*
 * Records a take from the input device into one temporary capture file, then cuts it into mono
 * 24-bit WAV fragments, one set per input, in the song folder. prepareRecording checks permission
 * and channels, creates the folder and opens a CaptureRecorder. startRecording writes a capture
 * note beside the temporary file and starts capture, and a timer reports elapsed time and, once
 * both times are known, rewrites the note with the alignment data. stopRecording works out how
 * many leading frames to drop so the take starts where the backing was heard, splits the capture,
 * and reports each fragment, any failure and the finish to the delegate before cleanup.
 */
#include "audio/AudioRecordingService.h"

#include "audio/AudioFile.h"
#include "audio/InterruptedCapture.h"
#include "log/Logger.h"
#include "storage/SongFolderProvider.h"
#include "storage/UserDefaults.h"

#include <QCoreApplication>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <cmath>
#include <system_error>
#include <thread>
#include <utility>

namespace qv {

namespace {

const Logger recordingLogger{"AudioRecordingService"};

// A random UUID gives each take its own capture name, so no earlier capture left in the folder is
// reused.
std::string temporaryFileName() {
    return "temp_" + Uuid::random().toString() + ".wav";
}

// Only the format and inputs; noteAlignment adds the timing fields to a copy of this note later.
CaptureNote noteOf(const CaptureRecorder& recorder, const std::vector<RecordingInput>& inputs) {
    CaptureNote note;
    note.sampleRate = recorder.sampleRate();
    note.channels = recorder.channels();
    note.maxFragmentSeconds = AudioRecordingService::maxFragmentDuration;
    note.inputs = inputs;
    return note;
}

// The trailing return covers a value outside the listed kinds.
const char* recordingMessage(RecordingError::Kind kind) {
    switch (kind) {
    case RecordingError::Kind::engineSetupFailed: return "Failed to setup audio engine";
    case RecordingError::Kind::inputNodeUnavailable: return "Audio input not available";
    case RecordingError::Kind::formatCreationFailed: return "Failed to create recording format";
    case RecordingError::Kind::noSongFolder: return "No song folder specified";
    case RecordingError::Kind::permissionDenied: return "Microphone permission denied";
    }
    return "";
}

} // namespace

RecordingError::RecordingError(Kind kind)
    : Error(recordingMessage(kind))
    , kind_(kind) {}

// Each empty dependency gets a default: the device and the default input are both chosen by the
// "audioBackend" user default, and with no default input the count is 0, so every prepareRecording
// then throws inputNodeUnavailable.
AudioRecordingService::AudioRecordingService(DeviceFactory devices, ChannelCountQuery channels,
                                             AuthorizationQuery authorization)
    : devices_(devices ? std::move(devices) : DeviceFactory([] {
        return std::make_unique<RtAudioDevice>(userDefaults().stringValue("audioBackend").value_or(""));
    }))
    , channelCount_(channels ? std::move(channels) : ChannelCountQuery([] {
        const auto input = RtAudioDevice::defaultInput(userDefaults().stringValue("audioBackend").value_or(""));
        return input ? input->channels : 0;
    }))
    , authorization_(authorization ? std::move(authorization)
                                   : AuthorizationQuery([] { return MicrophoneAuthorization::authorized; })) {
    // Integer division gives a 16 ms interval, about 62 ticks a second.
    positionTimer_.setInterval(1000 / 60);
    // guard_ is the context object, so the callback is dropped along with guard_. Each tick first
    // tries the alignment note, because the first block can arrive after start.
    positionTimer_.callOnTimeout(&guard_, [this] {
        if (isRecording_) noteAlignment();
        if (!isRecording_ || !recordingStartTime_ || !delegate) return;
        delegate->recordingTimeDidUpdate(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - *recordingStartTime_).count());
    });
}

AudioRecordingService::~AudioRecordingService() {
    cleanup();
}

// Ignored while recording. An empty input list leaves highest at -1 and throws.
void AudioRecordingService::prepareRecording(const std::filesystem::path& songFolder, const Uuid&,
                                             std::vector<RecordingInput> inputs) {
    if (isRecording_) return;
    if (authorization_() != MicrophoneAuthorization::authorized)
        throw RecordingError(RecordingError::Kind::permissionDenied);
    std::int64_t highest = -1;
    for (const auto& input : inputs) {
        if (input.channel < 0) throw RecordingError(RecordingError::Kind::inputNodeUnavailable);
        highest = std::max(highest, input.channel);
    }
    // Example: inputs on channels 0 and 3 give highest 3, which needs a device with at least 4
    // input channels.
    if (highest < 0 || highest >= channelCount_()) throw RecordingError(RecordingError::Kind::inputNodeUnavailable);

    // Refused before anything is captured: a take recorded where storage would not name its
    // files could be written outside the song.
    const auto folder = fragmentFilePath(songFolder, temporaryFileName()).parent_path();
    songFolderURL_ = songFolder;
    totalRecordedDuration_ = 0;
    inputs_ = std::move(inputs);
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) throw Error(ec.message() + ": " + folder.string());

    // The old recorder is dropped first, so a missing device leaves recorder_ empty and
    // startRecording then throws engineSetupFailed.
    recorder_.reset();
    auto device = devices_();
    if (!device) throw RecordingError(RecordingError::Kind::engineSetupFailed);
    recorder_ = std::make_unique<CaptureRecorder>(std::move(device));
    // Opened with highest + 1 channels, so every input's channel index exists in the capture.
    const std::string error = recorder_->open(static_cast<int>(highest + 1), 48000, captureRingSeconds);
    if (!error.empty()) throw Error(error);
}

void AudioRecordingService::startRecording() {
    if (isRecording_) return;
    if (!recorder_) throw RecordingError(RecordingError::Kind::engineSetupFailed);
    // songFolderURL_ is set whenever recorder_ exists, since prepareRecording assigns it before
    // creating the recorder.
    const auto file = fragmentFilePath(*songFolderURL_, temporaryFileName());
    // Written before the capture exists, so no capture is ever found without it.
    bool noted = false;
    try {
        writeCaptureNote(file, noteOf(*recorder_, inputs_));
        noted = true;
    } catch (const std::exception& e) {
        // The take is still recorded and saved at its stop; only a crash would lose it.
        recordingLogger.warn([&] { return std::string("Could not write the capture's note: ") + e.what(); });
    }
    const std::string error = recorder_->start(file);
    if (!error.empty()) {
        // The note just written goes, so no note is left for a capture that never started.
        if (noted) {
            std::error_code ec;
            std::filesystem::remove(captureNotePath(file), ec);
        }
        throw Error(error);
    }
    temporaryFile_ = file;
    // With no first note, noteAlignment is switched off, so it never writes a note on its own.
    alignmentNoted_ = !noted;
    isRecording_ = true;
    // Taken after capture has started; the timer reports elapsed seconds from here.
    recordingStartTime_ = std::chrono::steady_clock::now();
    startPositionTimer();
}

void AudioRecordingService::startPositionTimer() {
    positionTimer_.start();
}

// May come before or after startRecording; a time stored earlier is noted by the timer once the
// first block exists.
void AudioRecordingService::alignCaptureTo(double heardTime) {
    alignTime_ = heardTime;
    if (isRecording_) noteAlignment();
}

// Writes at most once per take, rewriting the whole note with the heard time, the first frame's
// time and the input latency.
void AudioRecordingService::noteAlignment() {
    if (alignmentNoted_ || !alignTime_ || !recorder_ || temporaryFile_.empty()) return;
    const auto first = recorder_->firstFrameTime();
    if (!first) return; // the first block has not come yet
    alignmentNoted_ = true;
    try {
        CaptureNote note = noteOf(*recorder_, inputs_);
        note.heardTime = alignTime_;
        note.firstFrameTime = first;
        note.inputLatency = recorder_->inputLatency();
        writeCaptureNote(temporaryFile_, note);
    } catch (const std::exception& e) {
        recordingLogger.warn([&] { return std::string("Could not add the alignment to the capture's note: ") + e.what(); });
    }
}

void AudioRecordingService::removeCaptureFiles() {
    if (temporaryFile_.empty()) return;
    std::error_code ec;
    std::filesystem::remove(temporaryFile_, ec);
    // The note last: a capture is never left without it.
    std::filesystem::remove(captureNotePath(temporaryFile_), ec);
    temporaryFile_.clear();
}

void AudioRecordingService::stopRecording() {
    if (!isRecording_) return;
    // The flag goes first, so a timer tick that is still pending does nothing.
    isRecording_ = false;
    positionTimer_.stop();
    CaptureRecorder::Result result;
    int rate = 0;
    if (recorder_) {
        result = recorder_->stop();
        rate = recorder_->sampleRate();
        recorder_->device().stop();
    }
    // Nothing captured: the finish reports zero seconds and cleanup deletes whatever capture files
    // exist.
    if (result.file.empty() || rate <= 0) {
        if (delegate) delegate->recordingDidFinish(0.0);
        cleanup();
        return;
    }
    const std::int64_t skip =
        alignmentSkipFrames(alignTime_, result.firstFrameTime, result.inputLatency, rate, result.frames);
    // Skipped frames are not counted: 96000 frames with 24000 skipped at 48000 Hz give 1.5
    // seconds.
    totalRecordedDuration_ = static_cast<double>(result.frames - skip) / rate;
    try {
        splitRecording(
            result.file, *songFolderURL_, inputs_, maxFragmentDuration,
            [this](const Uuid& clip, const std::filesystem::path& file, double duration, double offset) {
                if (delegate) delegate->recordingDidWriteFragment(clip, file, duration, offset);
            },
            skip);
        removeCaptureFiles();
    } catch (const std::exception& e) {
        // The capture and its note stay: the song's next open makes the take from them.
        if (delegate) delegate->recordingDidFail(e);
    }
    // Reported after the split, so fragments already written have still reached the delegate.
    if (!result.error.empty() && delegate) delegate->recordingDidFail(Error(result.error));
    // Clearing here means cleanup leaves the capture and its note on disk when the split failed;
    // after a successful split it is already empty.
    temporaryFile_.clear();
    if (delegate) delegate->recordingDidFinish(totalRecordedDuration_);
    cleanup();
}

namespace {

// Lowest byte first, as the WAV header fields require.
void putLe(std::uint8_t* at, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

[[noreturn]] void failFile(int error, const std::filesystem::path& path) {
    throw Error(std::error_code(error, std::generic_category()).message() + ": " + path.filename().string());
}

// Files whose write-back has been started; `finish` waits until all are on disk.
class SyncBatch {
public:
    // Closes descriptors that finish never took, as when a write throws partway through a split.
    ~SyncBatch() {
        for (const auto& f : files_) ::close(f.fd);
    }
    void add(int fd, std::filesystem::path path) {
        ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
        files_.push_back({fd, std::move(path)});
    }
    void finish() {
        // files_ is emptied, so the destructor does not close these descriptors again.
        auto files = std::exchange(files_, {});
        // Syncs issued together share the file system's journal commits instead of one commit each.
        std::vector<int> errors(files.size(), 0);
        std::vector<std::thread> workers;
        // Up to 8 threads, worker w handling files w, w+count and so on: with 20 files, worker 0
        // syncs files 0, 8 and 16.
        const std::size_t count = std::min<std::size_t>(8, files.size());
        for (std::size_t w = 0; w < count; ++w)
            workers.emplace_back([&, w] {
                for (std::size_t i = w; i < files.size(); i += count)
                    if (::fdatasync(files[i].fd) != 0) errors[i] = errno;
            });
        for (auto& t : workers) t.join();
        for (const auto& f : files) ::close(f.fd);
        // Every descriptor is already closed; the lowest-index failure is the one thrown.
        for (std::size_t i = 0; i < files.size(); ++i)
            if (errors[i]) failFile(errors[i], files[i].path);
    }

private:
    struct File {
        int fd;
        std::filesystem::path path;
    };
    std::vector<File> files_;
};

// A mono 24-bit PCM WAV file, created exclusively; its write-back joins `batch`. Samples map as
// x * 2^23, rounded to nearest and clipped to the 24-bit range.
void writeMonoPcm24(const std::filesystem::path& path, const float* samples, std::size_t frames, int rate,
                    std::vector<std::uint8_t>& bytes, SyncBatch& batch) {
    const std::size_t dataBytes = frames * 3;
    // The RIFF size field holds 36 + data bytes in 32 bits, which caps a fragment at just under 4
    // GiB.
    if (dataBytes > 0xFFFFFFFFu - 36) throw Error("A fragment is too long for a WAV file: " + path.filename().string());
    // A fixed 44-byte header: RIFF size at 4, a 16-byte fmt chunk, byte rate rate*3, block align
    // 3, 24 bits, data size at 40.
    bytes.resize(44 + dataBytes);
    std::uint8_t* h = bytes.data();
    std::memcpy(h, "RIFF", 4);
    putLe(h + 4, static_cast<std::uint32_t>(36 + dataBytes), 4);
    std::memcpy(h + 8, "WAVEfmt ", 8);
    putLe(h + 16, 16, 4);
    putLe(h + 20, 1, 2); // PCM
    putLe(h + 22, 1, 2); // mono
    putLe(h + 24, static_cast<std::uint32_t>(rate), 4);
    putLe(h + 28, static_cast<std::uint32_t>(rate) * 3, 4);
    putLe(h + 32, 3, 2);
    putLe(h + 34, 24, 2);
    std::memcpy(h + 36, "data", 4);
    putLe(h + 40, static_cast<std::uint32_t>(dataBytes), 4);
    std::uint8_t* out = h + 44;
    for (std::size_t i = 0; i < frames; ++i) {
        // 0.5 becomes 4194304; 1.0 gives 8388608, which is clipped to 8388607; NaN fails v == v
        // and becomes 0.
        const float v = samples[i] * 8388608.0f;
        const float c = v >= 8388607.0f ? 8388607.0f : v <= -8388608.0f ? -8388608.0f : (v == v ? v : 0.0f);
        // Round to nearest, ties to even, as nearbyint does in the default mode, without a call.
        const double rounded = (static_cast<double>(c) + 6755399441055744.0) - 6755399441055744.0;
        // Two's complement, so -1 is written as the three bytes FF FF FF.
        const auto x = static_cast<std::uint32_t>(static_cast<std::int32_t>(rounded));
        out[3 * i] = static_cast<std::uint8_t>(x);
        out[3 * i + 1] = static_cast<std::uint8_t>(x >> 8);
        out[3 * i + 2] = static_cast<std::uint8_t>(x >> 16);
    }
    // O_EXCL makes an existing file of that name an error instead of overwriting it.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) failFile(errno, path);
    std::size_t done = 0;
    int error = 0;
    // Partial writes continue, EINTR is retried, and a write of zero bytes counts as EIO.
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = n < 0 ? errno : EIO;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    if (error) {
        ::close(fd);
        std::error_code ec;
        // The partial file is removed before the error is thrown.
        std::filesystem::remove(path, ec);
        failFile(error, path);
    }
    // The batch now owns fd and closes it.
    batch.add(fd, path);
}

} // namespace

std::int64_t alignmentSkipFrames(std::optional<double> heardTime, std::optional<double> firstFrameTime,
                                 double inputLatency, int rate, std::int64_t frames) {
    // Without both times, a usable rate and some frames, nothing is skipped.
    if (!heardTime || !firstFrameTime || rate <= 0 || frames <= 0) return 0;
    if (!std::isfinite(inputLatency) || inputLatency < 0) inputLatency = 0;
    // Example: heard at 10.0 s, latency 0.005 s, first frame at 9.5 s, 48000 Hz: 0.505 * 48000 =
    // 24240 frames skipped.
    const double skip = std::round((*heardTime + inputLatency - *firstFrameTime) * rate);
    if (!std::isfinite(skip) || skip <= 0) return 0;
    // A take stopped before its start was heard keeps what it has: an empty take loses the audio
    // without a word, and the user cannot tell it from a failed recording.
    if (skip >= static_cast<double>(frames)) return 0;
    return static_cast<std::int64_t>(skip);
}

void splitRecording(const std::filesystem::path& recording, const std::filesystem::path& songFolder,
                    const std::vector<RecordingInput>& inputs, double maxSeconds, const FragmentWritten& written,
                    std::int64_t startFrame) {
    // The callback reads through `file`, which lives until splitFrames returns.
    AudioFile file = AudioFile::open(recording);
    splitFrames([&file](std::int64_t position, std::span<float> out) { file.read(position, out); }, file.frames(),
                file.sampleRate(), file.channels(), songFolder, inputs, maxSeconds, written, startFrame);
}

void splitFrames(const FrameSource& read, std::int64_t frames, int rate, int channels,
                 const std::filesystem::path& songFolder, const std::vector<RecordingInput>& inputs,
                 double maxSeconds, const FragmentWritten& written, std::int64_t startFrame) {
    if (rate <= 0 || channels <= 0) throw Error("The recording has no audio format");
    // Written as a negated check so that NaN is rejected too; the upper bound keeps the frame
    // count within int64.
    if (!(maxSeconds > 0.0 && maxSeconds * rate < 1e12)) throw Error("The recording's fragment length is not usable");
    for (const auto& input : inputs)
        if (input.channel < 0 || input.channel >= channels)
            throw Error("The recording has no input channel " + std::to_string(input.channel + 1));
    // 60 seconds at 48000 Hz makes 2,880,000 frames a piece; at least one frame.
    const auto pieceFrames = std::max<std::int64_t>(1, static_cast<std::int64_t>(std::floor(maxSeconds * rate)));
    // One piece at a time, in buffers kept across pieces.
    std::vector<float> interleaved, mono;
    std::vector<std::uint8_t> bytes;
    SyncBatch batch;
    double offset = 0;
    std::int64_t index = 0;
    // A negative start begins at 0. Offsets count from the start frame, so the first fragment's
    // offset is 0.
    for (std::int64_t position = std::max<std::int64_t>(0, startFrame); position < frames;
         position += pieceFrames, ++index) {
        const std::int64_t count = std::min(pieceFrames, frames - position);
        interleaved.resize(static_cast<std::size_t>(count * channels));
        read(position, interleaved);
        const double duration = static_cast<double>(count) / rate;
        for (const auto& input : inputs) {
            const float* source = interleaved.data();
            // A single-channel capture is used as it is, without copying.
            if (channels > 1) {
                mono.resize(static_cast<std::size_t>(count));
                for (std::int64_t f = 0; f < count; ++f)
                    mono[static_cast<std::size_t>(f)] = interleaved[static_cast<std::size_t>(f * channels + input.channel)];
                source = mono.data();
            }
            // Named clip_index.wav; every input uses the same index for the same stretch of time.
            const auto path = fragmentFilePath(songFolder, input.clipID.toString() + "_" + std::to_string(index) + ".wav");
            writeMonoPcm24(path, source, static_cast<std::size_t>(count), rate, bytes, batch);
            // The delegate hears of a fragment before it is synced; a sync failure is thrown only
            // afterwards, from finish.
            if (written) written(input.clipID, path, duration, offset);
        }
        offset += duration;
    }
    batch.finish();
}

void AudioRecordingService::stopEngine() {
    // Stops the device only; the recorder, the inputs and the files stay.
    if (recorder_) recorder_->device().stop();
}

// Closes and drops the recorder, deletes any capture still recorded in temporaryFile_, and resets
// the take's state so prepareRecording can start afresh.
void AudioRecordingService::cleanup() {
    if (recorder_) recorder_->close();
    recorder_.reset();
    // An abandoned recording leaves nothing behind.
    removeCaptureFiles();
    isRecording_ = false;
    positionTimer_.stop();
    inputs_.clear();
    alignTime_.reset();
    alignmentNoted_ = false;
}

// One process-wide instance that reports authorized and answers every request with true at once.
MicrophoneAccess& systemMicrophoneAccess() {
    class Authorized final : public MicrophoneAccess {
    public:
        MicrophoneAuthorization authorizationStatus() const override { return MicrophoneAuthorization::authorized; }
        void requestAccess(std::function<void(bool)> answer) override { answer(true); }
    };
    static auto* instance = new Authorized;
    return *instance;
}

// Queued to the application object, so the handler runs later from the main event loop, never
// inside this call.
void AudioRecordingService::deliverPermissionResultOnMain(bool granted, std::function<void(bool)> handler) {
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [granted, handler = std::move(handler)] { handler(granted); }, Qt::QueuedConnection);
}

} // namespace qv
