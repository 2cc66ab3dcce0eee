#pragma once

#include <QImage>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "SongDetailViewModel.h"
#include "collab/SharedSongs.h"

class QDialog;
class QLabel;
class QScrollArea;
class QStackedWidget;
class QTimer;
class QToolButton;

namespace qv {

class BottomToolbar;
class ClockView;
class MIDISourcePickerButton;
class CountInOverlay;
class BranchPreviewDetailView;
class MergeDiffPreviewModel;
class SelectiveMergeChoices;
class LevelMeter;
class SongProject;
class VolumeFader;

// The screen of one open song: a short loading placeholder, then the standard, mixer or split
// layout under a toolbar, with the count-in overlay on top and the sheets it opens. All screen
// state lives in its view model; the widgets are rebuilt from it and the song, except that a level
// report repaints only the meters, the playhead only the clocks, and an edit of the song that leaves
// the layout as it was (a mute, a fader, a clip moved) sets the values of the strips it changed.
class SongDetailView : public QWidget {
    Q_OBJECT
public:
    using Action = std::function<void(const std::shared_ptr<SongProject>&)>;
    // The timeline canvas, when one is plugged in: a widget for the song, its read-only flag and
    // the save callback. Without one the panes show a plain track list.
    using TimelineFactory =
        std::function<QWidget*(const std::shared_ptr<SongProject>&, bool readOnly, Action onSave, QWidget* parent)>;
    static void setTimelineFactory(TimelineFactory factory);
    // Shows the master effect chain from the master strip's effects button, anchored at it.
    using MasterChainOpener =
        std::function<void(const std::shared_ptr<SongProject>&, bool readOnly, Action onSave, QWidget* anchor)>;
    static void setMasterChainOpener(MasterChainOpener opener);
    // The sharing and merge-request sheets the program plugs in; without them the screen shows a
    // sheet that explains why nothing is offered.
    struct MergeRequestSheetInputs {
        Uuid songID;
        bool isOwner = false;      // may approve and reject
        bool canCreate = false;    // may propose a request (owner or read-write)
        std::vector<std::string> branches; // by name, ascending
        std::string currentBranch;
        std::function<void(const ApprovedMergeInfo&)> onApproveMerge;
    };
    struct CollabSheets {
        std::function<QDialog*(const std::shared_ptr<SongProject>&, QWidget* parent)> share;
        std::function<QDialog*(MergeRequestSheetInputs, QWidget* parent)> mergeRequests;
    };
    static void setCollabSheets(CollabSheets sheets);
    // True while the program plays to no audio device (the null device); the screen then says so.
    static void setSilentOutputCheck(std::function<bool()> isSilent);

    // `onSave` and `onSaveState` may throw: the screen shows the failure until a save succeeds, and
    // the version-history sheet shows a failed tag change in place.
    SongDetailView(std::shared_ptr<SongProject> project, Action onSave, Action onSaveState, Action onDelete,
                   std::optional<SharedSongInfo> sharedSongInfo, SongLibraryAccess* library,
                   QWidget* parent = nullptr, SongDetailServices services = {});
    ~SongDetailView() override;

    const std::shared_ptr<SongProject>& project() const { return project_; }
    SongDetailViewModel& viewModel() const { return *viewModel_; }
    // The sheet open for a flag of the view model, if any.
    QDialog* openSheet(const char* objectName) const;
    // The timeline widget on screen, if any (the same one across rebuilds).
    QWidget* timeline() const { return timeline_.data(); }
    // The number of full rebuilds, so tests can tell a level report or an edit set in place from a
    // rebuild.
    int rebuildCount() const { return rebuildCount_; }
    void openFeedback();

protected:
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void scheduleRebuild();
    // An edit of the song: the layout is rebuilt only when what it shows beyond the strips' values
    // changed.
    void scheduleStateRefresh();
    void schedulePass();
    void rebuild();
    // Everything the built layout and toolbar show, but the values the strips take in place.
    std::string layoutKey() const;
    void setValuesInPlace();
    // For a click that opens a text field: the keys typed right after it are queued behind the
    // click, so the field is built and given the keyboard now, not on the next pass.
    void rebuildNow() { rebuild(); }
    void rebuildToolbar();
    QWidget* buildMainArea();
    QWidget* buildSongColumn(QWidget* parent);
    QWidget* buildTransport(QWidget* parent, bool compact);
    QWidget* buildTrackArea(QWidget* parent, bool readOnly, bool inColumn);
    QWidget* placeTimeline(QWidget* slot, bool readOnly, bool inColumn);
    void fitTimeline();
    QWidget* buildMixer(QWidget* parent, bool readOnly);
    QWidget* buildTimelinePane(QWidget* parent, bool readOnly);
    QWidget* buildSplit(QWidget* parent);
    void syncSheets();
    void refreshMeters();
    void refreshClocks();
    void pressSpace();
    void playOrPause();
    void watchProject();
    Action reportingFailures(Action save);

    std::shared_ptr<SongProject> project_;
    Action onSave_, onSaveState_, onDelete_;
    Action throwingSave_; // the caller's save, failures uncaught
    QWidget* saveErrorBar_ = nullptr;
    std::optional<SharedSongInfo> sharedSongInfo_;
    SongLibraryAccess* library_;
    SongDetailViewModel* viewModel_;
    QStackedWidget* pages_;
    QLabel* loadingLabel_;
    QWidget* mainPage_;
    QWidget* toolbar_;
    QWidget* area_ = nullptr;
    BottomToolbar* bottomBar_;
    CountInOverlay* overlay_;
    bool rebuildPending_ = false;      // a pass is posted
    bool fullRebuildPending_ = false;  // and something other than an edit of the song asked for it
    std::string builtKey_;             // the layout key the area was last built for
    QPointer<QWidget> focusWhenShown_; // a field the build opened, given the keyboard once shown
    bool typing_ = false;
    bool started_ = false;
    int rebuildCount_ = 0;
    int scrollValue_ = 0;
    bool hadUnavailablePlugins_ = false;
    std::unordered_map<Uuid, LevelMeter*> trackMeters_;
    LevelMeter* masterMeter_ = nullptr;
    // The mixer's controls whose values an edit sets in place.
    struct StripControls {
        VolumeFader* fader = nullptr;
        QToolButton* mute = nullptr;
        QToolButton* solo = nullptr;
    };
    std::unordered_map<Uuid, StripControls> strips_;
    VolumeFader* masterFader_ = nullptr;
    // The clocks of the song column and of the timeline pane, and the MIDI input button; kept across
    // rebuilds (gone with the layout that last held them).
    QPointer<ClockView> clocks_[2];
    QPointer<MIDISourcePickerButton> midiPicker_;
    std::unordered_map<std::string, QPointer<QDialog>> sheets_;
    QPointer<QTimer> mergeMessageTimer_;
    QImage ownerAvatar_; // loaded once per screen; a grey circle until then
    // The timeline outlives rebuilds, so its zoom and scroll survive each edit; it is made afresh
    // only when the song loses its last track.
    QPointer<QWidget> timeline_;
    bool timelineReadOnly_ = false;
    bool timelineInColumn_ = false;
    std::shared_ptr<MergeDiffPreviewModel> mergePanel_;
    std::shared_ptr<SelectiveMergeChoices> mergeChoices_;
    QPointer<BranchPreviewDetailView> branchPreview_;
};

// The access badge of a shared song: "Owner" and "Read Only" in orange, "Can Edit" in green; the
// song screen and the library's rows show the same.
QLabel* makeAccessBadge(AccessLevel level, QWidget* parent);

// The tempo as the library and the song header show it: "%.0f BPM".
QString tempoText(double tempo);

} // namespace qv
