#pragma once

// What the song screen needs from outside itself, each behind a small interface so tests put
// doubles in and the shell wires the real ones.

#include <QObject>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "model/Uuid.h"
#include "vcs/RemoteMergeConflictSet.h"

class QTimer;
class QWidget;

namespace qv {

class SongProject;

// Starting and ending a recording. The song project's recording half implements it; the screen
// only counts in between prepare and capture. After prepareRecordingSession the project is counting
// in, at once or once a late permission answer arrives (or never, when it refused).
class RecordingControl : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    virtual void prepareRecordingSession() = 0;
    // Starts the capture; does nothing unless the project is still counting in.
    virtual void beginRecordingCapture() = 0;
    virtual void cancelPreparedRecording() = 0;
    virtual void stopRecording() = 0;
    virtual std::optional<std::string> recordingError() const = 0;
signals:
    void recordingErrorChanged();
};

// Until the project records, the record button says so instead of pretending.
class UnavailableRecording : public RecordingControl {
    Q_OBJECT
public:
    using RecordingControl::RecordingControl;
    void prepareRecordingSession() override;
    void beginRecordingCapture() override {}
    void cancelPreparedRecording() override {}
    void stopRecording() override {}
    std::optional<std::string> recordingError() const override { return error_; }

private:
    std::optional<std::string> error_;
};

// The song project's own recording: what the record button drives by default.
class ProjectRecording : public RecordingControl {
    Q_OBJECT
public:
    explicit ProjectRecording(SongProject& project, QObject* parent = nullptr);
    void prepareRecordingSession() override;
    void beginRecordingCapture() override;
    void cancelPreparedRecording() override;
    void stopRecording() override;
    std::optional<std::string> recordingError() const override;

private:
    SongProject& project_;
};

// The count-in's beat clock: a repeating tick every interval until stopped.
class BeatClock {
public:
    virtual ~BeatClock() = default;
    virtual void start(double intervalSeconds, std::function<void()> tick) = 0;
    virtual void stop() = 0;
    virtual bool isRunning() const = 0;
};

// On the main thread's event loop; each firing is posted as its own step.
class TimerBeatClock : public BeatClock {
public:
    TimerBeatClock();
    ~TimerBeatClock() override;
    void start(double intervalSeconds, std::function<void()> tick) override;
    void stop() override;
    bool isRunning() const override;

private:
    std::unique_ptr<QTimer> timer_;
};

// Where an export goes: asks without blocking and answers the chosen file, or none when cancelled.
class ExportSavePanel {
public:
    virtual ~ExportSavePanel() = default;
    virtual void ask(QWidget* parent, const std::string& suggestedName,
                     std::function<void(std::optional<std::filesystem::path>)> done) = 0;
};

// A window-modal, non-native file dialog limited to WAV files.
class FileDialogSavePanel : public ExportSavePanel {
public:
    void ask(QWidget* parent, const std::string& suggestedName,
             std::function<void(std::optional<std::filesystem::path>)> done) override;
};

// What the screen asks of the song library. The library's view model implements it.
class SongLibraryAccess {
public:
    virtual ~SongLibraryAccess() = default;
    // Leaves the song: the library selects nothing.
    virtual void clearSongSelection() = 0;
    // Removes and returns the sync conflicts the library keeps for a song.
    virtual std::optional<RemoteMergeConflictSet> takeSongConflicts(const Uuid& songID) = 0;
    // Runs `look` on `context` each time the library gets or drops sync conflicts, for as long as
    // both live. A library that cannot tell gives no connection: the screen looks when it opens.
    virtual QMetaObject::Connection watchSongConflicts(QObject* /*context*/, std::function<void()> /*look*/) {
        return {};
    }
    virtual void showFeedbackForm(QWidget* parent) = 0;
};

} // namespace qv
