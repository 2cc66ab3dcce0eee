#pragma once

#include <QFrame>
#include <QPointer>
#include <QWidget>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "history/merge/BranchPreviewRules.h"
#include "vcs/CommitDAG.h"

class QLabel;
class QPushButton;
class QTimer;
class QVBoxLayout;

namespace qv {

class AudioOutput;
class AudioPlaybackService;

// A compare pane's header: the branch (or a picker of branches) and an Editable / Read-only badge.
class BranchPaneHeader : public QFrame {
    Q_OBJECT
public:
    BranchPaneHeader(const std::string& branchName, bool isEditable,
                     std::optional<std::vector<Branch>> availableBranches = std::nullopt,
                     std::function<void(const std::string&)> onBranchChange = {}, QWidget* parent = nullptr);
};

// The compared branch's state as a read-only timeline: a lane per active track, its take's clips,
// and the playhead. Painted in one pass; nothing scrolls.
class BranchPreviewView : public QWidget {
    Q_OBJECT
public:
    BranchPreviewView(ProjectState state, double pixelsPerSecond, QWidget* parent = nullptr);
    void setState(ProjectState state);
    void setPlayheadPosition(double seconds);
    const std::vector<PreviewLane>& lanes() const { return lanes_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::vector<PreviewLane> lanes_;
    double pixelsPerSecond_;
    double playhead_ = 0;
};

// The right-hand pane of the compare: another branch's state, read-only, with a transport that
// plays it through a player of its own (no plug-ins, no meters). The player lives as long as this
// view and stops with it, so the host closes the compare by deleting the view; moving the view to
// a rebuilt layout keeps it playing. New inputs change what is shown, never what already plays.
class BranchPreviewDetailView : public QWidget {
    Q_OBJECT
public:
    BranchPreviewDetailView(ProjectState state, double tempo, std::filesystem::path songFolder,
                            QWidget* parent = nullptr);
    BranchPreviewDetailView(ProjectState state, double tempo, std::filesystem::path songFolder, AudioOutput& output,
                            QWidget* parent = nullptr);
    ~BranchPreviewDetailView() override;

    void setInputs(ProjectState state, double tempo);

    void togglePreviewPlayback();
    void startPreviewPlayback();
    void pausePreviewPlayback();
    void stopPreviewPlayback();

    bool isPlaying() const { return isPlaying_; }
    double playbackPosition() const { return playbackPosition_; }
    const std::optional<std::string>& playbackError() const { return playbackError_; }

private:
    void build();
    void refreshTransport();
    void syncPreviewPosition();
    void stopTimer();

    ProjectState state_;
    double tempo_;
    std::filesystem::path songFolder_;
    std::unique_ptr<AudioPlaybackService> player_;
    bool isPlaying_ = false;
    double playbackPosition_ = 0;
    std::optional<std::string> playbackError_;
    QPointer<QTimer> positionTimer_;

    QVBoxLayout* content_ = nullptr;
    QPushButton* play_ = nullptr;
    QLabel* position_ = nullptr;
    QLabel* error_ = nullptr;
    BranchPreviewView* timeline_ = nullptr;
};

} // namespace qv
