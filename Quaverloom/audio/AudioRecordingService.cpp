#include "audio/AudioRecordingService.h"

#include "audio/AudioFile.h"
#include "audio/AudioFileWriter.h"
#include "storage/SongFolderProvider.h"

#include <QCoreApplication>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <system_error>

namespace qv {

namespace {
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

// Fragment files are never written over: one already there fails the write.
void createExclusively(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) throw Error(std::error_code(errno, std::generic_category()).message() + ": " + path.filename().string());
    ::close(fd);
}
} // namespace

RecordingError::RecordingError(Kind kind)
    : Error(recordingMessage(kind))
    , kind_(kind) {}

AudioRecordingService::AudioRecordingService(DeviceFactory devices, ChannelCountQuery channels,
                                             AuthorizationQuery authorization)
    : devices_(devices ? std::move(devices) : DeviceFactory([] { return std::make_unique<RtAudioDevice>(); }))
    , channelCount_(channels ? std::move(channels) : ChannelCountQuery([] {
        const auto input = RtAudioDevice::defaultInput();
        return input ? input->channels : 0;
    }))
    , authorization_(authorization ? std::move(authorization)
                                   : AuthorizationQuery([] { return MicrophoneAuthorization::authorized; })) {
    positionTimer_.setInterval(1000 / 60);
    positionTimer_.callOnTimeout(&guard_, [this] {
        if (!isRecording_ || !recordingStartTime_ || !delegate) return;
        delegate->recordingTimeDidUpdate(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - *recordingStartTime_).count());
    });
}

AudioRecordingService::~AudioRecordingService() {
    cleanup();
}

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
    if (highest < 0 || highest >= channelCount_()) throw RecordingError(RecordingError::Kind::inputNodeUnavailable);

    songFolderURL_ = songFolder;
    totalRecordedDuration_ = 0;
    inputs_ = std::move(inputs);
    std::error_code ec;
    std::filesystem::create_directories(audioFolder(songFolder), ec);
    if (ec) throw Error(ec.message() + ": " + audioFolder(songFolder).string());

    recorder_.reset();
    auto device = devices_();
    if (!device) throw RecordingError(RecordingError::Kind::engineSetupFailed);
    recorder_ = std::make_unique<CaptureRecorder>(std::move(device));
    const std::string error = recorder_->open(static_cast<int>(highest + 1));
    if (!error.empty()) throw Error(error);
}

void AudioRecordingService::startRecording() {
    if (isRecording_) return;
    if (!recorder_) throw RecordingError(RecordingError::Kind::engineSetupFailed);
    const auto file = audioFolder(*songFolderURL_) / ("temp_" + Uuid::random().toString() + ".wav");
    const std::string error = recorder_->start(file);
    if (!error.empty()) throw Error(error);
    temporaryFile_ = file;
    isRecording_ = true;
    recordingStartTime_ = std::chrono::steady_clock::now();
    startPositionTimer();
}

void AudioRecordingService::startPositionTimer() {
    positionTimer_.start();
}

void AudioRecordingService::stopRecording() {
    if (!isRecording_) return;
    isRecording_ = false;
    positionTimer_.stop();
    CaptureRecorder::Result result;
    int rate = 0;
    if (recorder_) {
        result = recorder_->stop();
        rate = recorder_->sampleRate();
        recorder_->device().stop();
    }
    if (result.file.empty() || rate <= 0) {
        if (delegate) delegate->recordingDidFinish(0.0);
        cleanup();
        return;
    }
    totalRecordedDuration_ = static_cast<double>(result.frames) / rate;
    try {
        splitIntoFragments(result.file);
        std::error_code ec;
        std::filesystem::remove(result.file, ec);
    } catch (const std::exception& e) {
        // The temporary file stays: the take can still be recovered from it.
        if (delegate) delegate->recordingDidFail(e);
    }
    if (!result.error.empty() && delegate) delegate->recordingDidFail(Error(result.error));
    temporaryFile_.clear();
    if (delegate) delegate->recordingDidFinish(totalRecordedDuration_);
    cleanup();
}

void AudioRecordingService::splitIntoFragments(const std::filesystem::path& recording) {
    AudioFile file = AudioFile::open(recording);
    const int rate = file.sampleRate();
    const auto pieceFrames = static_cast<std::int64_t>(std::floor(maxFragmentDuration * rate));
    const auto folder = audioFolder(*songFolderURL_);
    double offset = 0;
    std::int64_t index = 0;
    for (std::int64_t position = 0; position < file.frames(); position += pieceFrames, ++index) {
        const std::int64_t count = std::min(pieceFrames, file.frames() - position);
        const AudioBuffer piece = file.readRange({position, count});
        const double duration = static_cast<double>(count) / rate;
        for (const auto& input : inputs_) {
            const AudioBuffer mono = piece.channel(static_cast<int>(input.channel));
            const auto path = folder / (input.clipID.toString() + "_" + std::to_string(index) + ".wav");
            createExclusively(path);
            try {
                AudioFileWriter writer(path, {AudioContainer::wav, SampleFormat::pcm24, {rate, 1}});
                writer.write(mono);
                writer.close();
            } catch (...) {
                std::error_code ec;
                std::filesystem::remove(path, ec);
                throw;
            }
            if (delegate) delegate->recordingDidWriteFragment(input.clipID, path, duration, offset);
        }
        offset += duration;
    }
}

void AudioRecordingService::stopEngine() {
    if (recorder_) recorder_->device().stop();
}

void AudioRecordingService::cleanup() {
    if (recorder_) recorder_->close();
    recorder_.reset();
    if (!temporaryFile_.empty()) {
        // An abandoned recording leaves nothing behind.
        std::error_code ec;
        std::filesystem::remove(temporaryFile_, ec);
        temporaryFile_.clear();
    }
    isRecording_ = false;
    positionTimer_.stop();
    inputs_.clear();
}

void AudioRecordingService::deliverPermissionResultOnMain(bool granted, std::function<void(bool)> handler) {
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [granted, handler = std::move(handler)] { handler(granted); }, Qt::QueuedConnection);
}

} // namespace qv
