#pragma once

// Records the default input while a take is recorded: each armed clip takes its own input
// channel. The capture goes to one temporary float file; the stop cuts each clip's channel into
// mono 24-bit fragment files of at most ten seconds. Confined to the main (Qt) thread.

#include "audio/engine/AudioDevice.h"
#include "audio/engine/CaptureRecorder.h"
#include "model/Error.h"
#include "model/Uuid.h"

#include <QObject>
#include <QTimer>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qv {

class RecordingError : public Error {
public:
    enum class Kind { engineSetupFailed, inputNodeUnavailable, formatCreationFailed, noSongFolder, permissionDenied };
    explicit RecordingError(Kind kind);
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

enum class MicrophoneAuthorization { authorized, notDetermined, restricted, denied };

// The system's permission to record audio input.
class MicrophoneAccess {
public:
    virtual ~MicrophoneAccess() = default;
    virtual MicrophoneAuthorization authorizationStatus() const = 0;
    // Asks the user; `answer` may be called on any thread.
    virtual void requestAccess(std::function<void(bool granted)> answer) = 0;
};
// Linux has no per-application microphone permission: always authorized.
MicrophoneAccess& systemMicrophoneAccess();

class AudioRecordingDelegate {
public:
    virtual ~AudioRecordingDelegate() = default;
    virtual void recordingDidWriteFragment(const Uuid& clipID, const std::filesystem::path& url, double duration,
                                           double offset) = 0;
    virtual void recordingDidFinish(double totalDuration) = 0;
    virtual void recordingDidFail(const std::exception& error) = 0;
    virtual void recordingTimeDidUpdate(double seconds) = 0;
};

// One armed clip and the input channel (0-based) it records, with the take it belongs to: what a
// capture cut off by a crash needs to become that take at the song's next open.
struct RecordingInput {
    Uuid clipID;
    std::int64_t channel = 0;
    Uuid takeID;
    Uuid trackID;
    std::string takeName;
    double startTime = 0.0; // the clip's place in the song, seconds

    friend bool operator==(const RecordingInput&, const RecordingInput&) = default;
};

// Cuts a recording into "<CLIP>_<i>.wav" files in the song folder's audio folder, one series per
// input, each file mono 24-bit of at most floor(maxSeconds * rate) frames, created exclusively.
// Calls `written` per file (clip, file, duration, offset) in piece order. Throws on the first
// failure (storage's UnsafePathError for a file it will not name); files written before it stay.
using FragmentWritten = std::function<void(const Uuid&, const std::filesystem::path&, double, double)>;
// Frames before `startFrame` are left out.
void splitRecording(const std::filesystem::path& recording, const std::filesystem::path& songFolder,
                    const std::vector<RecordingInput>& inputs, double maxSeconds, const FragmentWritten& written,
                    std::int64_t startFrame = 0);
// The same over `frames` frames of `channels` interleaved channels at `rate` that `read` fills in:
// read(position, out) puts out.size() / channels frames from `position` into `out`, or throws.
using FrameSource = std::function<void(std::int64_t position, std::span<float> out)>;
void splitFrames(const FrameSource& read, std::int64_t frames, int rate, int channels,
                 const std::filesystem::path& songFolder, const std::vector<RecordingInput>& inputs,
                 double maxSeconds, const FragmentWritten& written, std::int64_t startFrame = 0);

// Frames at the head of a capture to leave out so that the take starts with what was played while
// the performer heard `heardTime` (both device times): the sound reaches the capture input latency
// later. 0 when unknown or in the past, and when it would leave nothing of the `frames` captured.
std::int64_t alignmentSkipFrames(std::optional<double> heardTime, std::optional<double> firstFrameTime,
                                 double inputLatency, int rate, std::int64_t frames);

// What a song project drives of its recorder; tests put doubles in its place.
class AudioRecordingServiceProtocol {
public:
    virtual ~AudioRecordingServiceProtocol() = default;
    virtual void setDelegate(AudioRecordingDelegate* delegate) = 0;
    virtual bool isRecording() const = 0;
    virtual void prepareRecording(const std::filesystem::path& songFolder, const Uuid& takeID,
                                  std::vector<RecordingInput> inputs) = 0;
    virtual void startRecording() = 0;
    virtual void stopRecording() = 0;
    // True while a capture stream is open (prepared or recording).
    virtual bool hasEngine() const = 0;
    virtual void stopEngine() = 0;
    virtual void cleanup() = 0;
    // The device time at which the performer hears the take's start; the take keeps the captured
    // audio from then on. Without it the take keeps everything from the recorder's start.
    virtual void alignCaptureTo(double heardTime) = 0;
};

class AudioRecordingService final : public AudioRecordingServiceProtocol {
public:
    using DeviceFactory = std::function<std::unique_ptr<AudioDevice>()>;
    using ChannelCountQuery = std::function<int()>; // input channels of the default device, 0 for none
    using AuthorizationQuery = std::function<MicrophoneAuthorization()>;

    explicit AudioRecordingService(DeviceFactory devices = {}, ChannelCountQuery channels = {},
                                   AuthorizationQuery authorization = {});
    ~AudioRecordingService();
    AudioRecordingService(const AudioRecordingService&) = delete;
    AudioRecordingService& operator=(const AudioRecordingService&) = delete;

    AudioRecordingDelegate* delegate = nullptr; // the owner clears it before it goes away
    static constexpr double maxFragmentDuration = 10.0;
    // How far the capture's writer may fall behind the input before audio is lost; taken at the next
    // prepare.
    double captureRingSeconds = 2.0;

    void setDelegate(AudioRecordingDelegate* d) override { delegate = d; }
    bool isRecording() const override { return isRecording_; }
    bool hasEngine() const override { return recorder_ != nullptr; }
    void alignCaptureTo(double heardTime) override;
    double totalRecordedDuration() const { return totalRecordedDuration_; }
    // The capture stream's device while prepared (tests feed a manual device through it).
    AudioDevice* device() const { return recorder_ ? &recorder_->device() : nullptr; }
    std::size_t captureBacklogFrames() const { return recorder_ ? recorder_->backlogFrames() : 0; }

    // Throws RecordingError (permissionDenied, inputNodeUnavailable, engineSetupFailed), storage's
    // UnsafePathError for an audio folder linked outside the song, or the file system's or the
    // device's error as qv::Error. Does nothing while recording.
    void prepareRecording(const std::filesystem::path& songFolder, const Uuid& takeID,
                          std::vector<RecordingInput> inputs) override;
    // Throws RecordingError (engineSetupFailed when not prepared) or the recorder's error. Beside
    // the capture goes its note (InterruptedCapture.h), so a take cut off by a crash can be made
    // at the song's next open; a normal stop removes both.
    void startRecording() override;
    // Stops, cuts the fragments, reports them, then exactly one recordingDidFinish.
    void stopRecording() override;
    // Stops the capture stream (abandoning a recording in progress).
    void stopEngine() override;
    // Releases the capture; a recording not stopped is abandoned and its temporary file deleted.
    void cleanup() override;

    static void deliverPermissionResultOnMain(bool granted, std::function<void(bool)> handler);

private:
    void startPositionTimer();
    // Adds the alignment to the capture's note once both of its times are known.
    void noteAlignment();
    void removeCaptureFiles();

    DeviceFactory devices_;
    ChannelCountQuery channelCount_;
    AuthorizationQuery authorization_;
    std::unique_ptr<CaptureRecorder> recorder_;
    bool isRecording_ = false;
    std::optional<std::chrono::steady_clock::time_point> recordingStartTime_;
    double totalRecordedDuration_ = 0;
    std::optional<std::filesystem::path> songFolderURL_;
    std::vector<RecordingInput> inputs_;
    std::filesystem::path temporaryFile_;
    std::optional<double> alignTime_;
    bool alignmentNoted_ = false;
    QObject guard_;
    QTimer positionTimer_;
};

} // namespace qv
