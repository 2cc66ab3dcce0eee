/*
 * Implements the song screen's outside services on Qt. UnavailableRecording only reports a fixed
 * error. ProjectRecording hands each call to a SongProject and passes its error signal on.
 * TimerBeatClock drives count-in ticks from a QTimer. FileDialogSavePanel asks for a WAV export
 * path and remembers the chosen folder in user defaults for the next export.
 */
#include "SongScreenServices.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QPointer>
#include <QStandardPaths>
#include <QTimer>

#include <cmath>

#include "project/SongProject.h"
#include "storage/UserDefaults.h"

namespace qv {

// Sets one fixed message. It emits only when the error actually changes, so pressing Record again
// does not signal again.
void UnavailableRecording::prepareRecordingSession() {
    const std::optional<std::string> message = "Recording is not available in this version.";
    if (error_ == message) return;
    error_ = message;
    emit recordingErrorChanged();
}

ProjectRecording::ProjectRecording(SongProject& project, QObject* parent)
    : RecordingControl(parent)
    , project_(project) {
    // Relays the project's signal as this interface's own, so the screen listens to
    // RecordingControl and never to SongProject.
    connect(&project_, &SongProject::recordingErrorChanged, this, &RecordingControl::recordingErrorChanged);
}

void ProjectRecording::prepareRecordingSession() {
    project_.prepareRecordingSession();
}

void ProjectRecording::beginRecordingCapture() {
    // The guard keeps a late call from starting capture after a cancel, a stop or a refused
    // permission has left the count-in.
    if (project_.isCountingIn()) project_.beginRecordingCapture();
}

void ProjectRecording::cancelPreparedRecording() {
    project_.cancelPreparedRecording();
}

void ProjectRecording::stopRecording() {
    project_.stopRecording();
}

std::optional<std::string> ProjectRecording::recordingError() const {
    return project_.recordingError();
}

TimerBeatClock::TimerBeatClock()
    : timer_(std::make_unique<QTimer>()) {
    // A precise timer keeps millisecond accuracy, which beat spacing needs; coarse timers may
    // drift by several percent.
    timer_->setTimerType(Qt::PreciseTimer);
}

TimerBeatClock::~TimerBeatClock() = default;

void TimerBeatClock::start(double intervalSeconds, std::function<void()> tick) {
    // Stopping and dropping every old connection first means a restart replaces the previous tick
    // instead of adding a second one.
    timer_->stop();
    timer_->disconnect();
    // The interval becomes milliseconds within 1 to 60000, for example 0.5 s gives 500, 0 gives 1
    // and 120 s gives 60000; NaN or infinity falls back to 500.
    const double ms = std::isfinite(intervalSeconds) ? std::clamp(intervalSeconds * 1000.0, 1.0, 60000.0) : 500.0;
    timer_->setInterval(static_cast<int>(std::lround(ms)));
    // The posted call has the timer as its context, so a tick still queued when the clock is
    // destroyed is dropped rather than run.
    QObject::connect(timer_.get(), &QTimer::timeout, timer_.get(), [this, tick = std::move(tick)] {
        // Posted as its own step, so a tick never runs inside other screen code.
        QTimer::singleShot(0, timer_.get(), tick);
    });
    timer_->start();
}

void TimerBeatClock::stop() {
    timer_->stop();
}

bool TimerBeatClock::isRunning() const {
    return timer_->isActive();
}

namespace {

constexpr std::string_view lastExportFolderKey = "lastExportFolder";

// Where the panel opens: the folder the last export went to while it is still there, else the
// user's music folder, else home; never the program's working directory.
QString exportStartFolder() {
    // The stored folder is used only while it still exists as a directory; a moved or deleted
    // folder falls through to Music, then home.
    if (const auto last = userDefaults().stringValue(lastExportFolderKey)) {
        const QString folder = QString::fromStdString(*last);
        if (QFileInfo(folder).isDir()) return folder;
    }
    const QString music = QStandardPaths::writableLocation(QStandardPaths::MusicLocation);
    if (!music.isEmpty() && QFileInfo(music).isDir()) return music;
    return QDir::homePath();
}

} // namespace

void FileDialogSavePanel::ask(QWidget* parent, const std::string& suggestedName,
                              std::function<void(std::optional<std::filesystem::path>)> done) {
    // The dialog lives on the heap and deletes itself on close. open() returns at once, and the
    // answer arrives later through finished.
    auto* dialog = new QFileDialog(parent, QStringLiteral("Export"));
    dialog->setObjectName(QStringLiteral("exportSavePanel"));
    dialog->setOption(QFileDialog::DontUseNativeDialog);
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setFileMode(QFileDialog::AnyFile);
    dialog->setNameFilter(QStringLiteral("WAV audio (*.wav)"));
    dialog->setDefaultSuffix(QStringLiteral("wav"));
    dialog->setDirectory(exportStartFolder());
    dialog->selectFile(QString::fromStdString(suggestedName));
    dialog->setWindowModality(Qt::WindowModal);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // finished fires on both accept and reject, so `done` is called once per dialog: with the
    // first selected file, or with nullopt when cancelled or when nothing is selected.
    QObject::connect(dialog, &QFileDialog::finished, dialog, [dialog, done = std::move(done)](int result) {
        const auto files = dialog->selectedFiles();
        if (result == QDialog::Accepted && !files.isEmpty()) {
            // Only an accepted export updates the remembered folder; cancelling leaves the last
            // one in place.
            userDefaults().setString(lastExportFolderKey, QFileInfo(files.front()).absolutePath().toStdString());
            done(std::filesystem::path(files.front().toStdString()));
        } else {
            done(std::nullopt);
        }
    });
    dialog->open();
}

} // namespace qv
