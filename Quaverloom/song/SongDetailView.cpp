/*
 * Builds and refreshes the song screen. A stacked widget switches between a loading page and a
 * main page, which holds a toolbar, an error bar, a main area rebuilt as the state changes, and a
 * bottom toolbar. Project and view model signals reach scheduleRebuild, which forces a full
 * rebuild, or scheduleStateRefresh. Both collapse into one zero-delay pass, which sets values in
 * place when layoutKey() still equals the key of the last build and rebuilds otherwise. A rebuild
 * swaps in a fresh main area while keeping keyboard focus and the column's scroll position, then
 * refreshes meters and clocks and syncs the modal sheets. Saves are wrapped so that their failures
 * show in the error bar.
 */
#include "SongDetailView.h"

#include <algorithm>
#include <charconv>

#include <QApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QShortcut>
#include <QStackedWidget>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include "ui/SafePictureLoader.h"
#include "SongControls.h"
#include "SongSheets.h"
#include "history/BottomToolbar.h"
#include "history/CommitsModalView.h"
#include "history/DAGViewer.h"
#include "history/merge/BranchCompareViews.h"
#include "history/merge/ConflictResolutionView.h"
#include "history/merge/MergeDiffPreviewView.h"
#include "history/merge/SelectiveMergeConflictView.h"
#include "project/SongProject.h"
#include "timeline/TimelineHeader.h"
#include "ui/Symbols.h"
#include "ui/UserText.h"
#include "SongDetailParts.h"

namespace qv {

namespace songparts {

// Each accessor returns a function-local static built on first use. The static setters further
// down assign into it, so one hook serves every screen, including screens already open when they
// next build.
SongDetailView::TimelineFactory& timelineFactory() {
    static SongDetailView::TimelineFactory factory;
    return factory;
}

SongDetailView::MasterChainOpener& masterChainOpener() {
    static SongDetailView::MasterChainOpener opener;
    return opener;
}

SongDetailView::CollabSheets& collabSheets() {
    static SongDetailView::CollabSheets sheets;
    return sheets;
}

std::function<bool()>& silentOutputCheck() {
    static std::function<bool()> check;
    return check;
}

const QColor orange(255, 149, 0), red(255, 59, 48), greenColour(52, 199, 89);

// Plain text format, so song names and error messages are shown literally and never parsed as
// markup.
QLabel* plain(const QString& text, QWidget* parent, const char* name) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    if (name) label->setObjectName(QString::fromLatin1(name));
    return label;
}

// Dims the label by giving its text the palette's placeholder colour. The same label is returned,
// so calls nest, as in secondary(plain(...)).
QLabel* secondary(QLabel* label) {
    QPalette p = label->palette();
    p.setColor(QPalette::WindowText, p.color(QPalette::PlaceholderText));
    label->setPalette(p);
    return label;
}

QLabel* coloured(QLabel* label, const QColor& colour) {
    QPalette p = label->palette();
    p.setColor(QPalette::WindowText, colour);
    label->setPalette(p);
    return label;
}

// Multiplies the point size, so 13 pt with factor 1.5 gives 19.5 pt. Bold is always set, so
// passing false also clears a bold the font already had.
QFont scaled(QFont f, double factor, bool bold) {
    f.setPointSizeF(f.pointSizeF() * factor);
    f.setBold(bold);
    return f;
}

QFrame* divider(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

// Auto-default is off, so the button does not become a dialog's default when it gets focus and
// does not take the Return key.
QPushButton* button(const QString& text, Symbol symbol, QWidget* parent, const char* name) {
    auto* b = new QPushButton(symbolIcon(symbol), text, parent);
    b->setObjectName(QString::fromLatin1(name));
    b->setAutoDefault(false);
    return b;
}

} // namespace songparts

using namespace songparts;

namespace {

// The control that had the keyboard before a rebuild, told apart from its siblings by its name and
// the track of the strip or row it sits in.
struct FocusKey {
    // The class name keeps a field and a button that share an object name from matching each
    // other.
    QByteArray className;
    QString name;
    QString trackID;
};

// Walks up from the widget itself to the first widget with a valid trackID property. Without one
// it returns an empty string, so controls outside any track match only other such controls.
QString trackOf(const QWidget* widget) {
    for (; widget; widget = widget->parentWidget())
        if (const QVariant id = widget->property("trackID"); id.isValid()) return id.toString();
    return {};
}

FocusKey focusKeyOf(const QWidget* widget) {
    return {widget->metaObject()->className(), widget->objectName(), trackOf(widget)};
}

QWidget* findFocusKey(QWidget* area, const FocusKey& key) {
    // An unnamed control cannot be told apart from its siblings, so its focus is not carried over.
    if (key.name.isEmpty()) return nullptr;
    auto candidates = area->findChildren<QWidget*>(key.name);
    // findChildren searches the whole subtree, and the area itself is put first because it may be
    // the focused control. The first enabled candidate that accepts focus and matches class, name
    // and track wins.
    candidates.prepend(area);
    for (auto* w : candidates)
        if (w->objectName() == key.name && key.className == w->metaObject()->className() && trackOf(w) == key.trackID &&
            w->isEnabled() && w->focusPolicy() != Qt::NoFocus)
            return w;
    return nullptr;
}

// The song column's scroll area: the area itself in the standard layout, inside it in the split one.
QScrollArea* columnScroll(QWidget* area) {
    if (!area) return nullptr;
    // In the standard layout the area is the scroll area; in the split layout the scroll area sits
    // somewhere inside it, and when there is none the result is null.
    if (area->objectName() == QStringLiteral("songColumnScroll")) return qobject_cast<QScrollArea*>(area);
    return area->findChild<QScrollArea*>(QStringLiteral("songColumnScroll"));
}

constexpr const char* restoringScrollTo = "restoringScrollTo";

// A new column opens at the top and grows over a few layout passes (the timeline fits itself to
// the view once that has a size), so the position comes back as the range reaches it. The wait
// ends there, at the user's own scroll, or once the range has been still for a second.
void restoreScroll(QScrollBar* bar, int value) {
    // A column left at the top needs nothing restored.
    if (value <= 0) return;
    // While this property holds the target, a rebuild during the wait saves the target rather than
    // the partly grown position.
    bar->setProperty(restoringScrollTo, value);
    // The timer is a child of the bar, so it goes away with the bar if the column is destroyed
    // mid-wait.
    auto* settled = new QTimer(bar);
    settled->setSingleShot(true);
    settled->setInterval(1000);
    // stop ends the wait: it clears the target mark, deletes the timer and drops every connection
    // from the bar to it, so later range changes no longer move the bar.
    const auto stop = [bar, settled] {
        settled->stop();
        bar->setProperty(restoringScrollTo, QVariant());
        settled->deleteLater();
        QObject::disconnect(bar, nullptr, settled, nullptr);
    };
    // apply moves as far as the current range allows. With a target of 800 and a maximum of 500
    // the bar goes to 500 and the one-second timer restarts. When the range grows to 900 the bar
    // reaches 800 and the wait stops.
    const auto apply = [bar, settled, value, stop] {
        bar->setValue(std::min(value, bar->maximum()));
        if (bar->value() == value) stop();
        else settled->start();
    };
    QObject::connect(settled, &QTimer::timeout, settled, stop);
    // The timer is the context, so these connections end when stop deletes it.
    QObject::connect(bar, &QScrollBar::rangeChanged, settled, apply);
    // A scroll action by the user on the bar ends the wait, so their own position is not pulled
    // back.
    QObject::connect(bar, &QScrollBar::actionTriggered, settled, stop);
    // The first attempt runs at once, for a column that is already tall enough.
    apply();
}

} // namespace

QString tempoText(double tempo) {
    return QString::fromStdString(songTempoText(tempo));
}

// Levels other than owner and readWrite read "Read Only". Can Edit is green, and the others
// orange. The background is the same colour at 20 % opacity, so readWrite gives
// rgba(52,199,89,0.2).
QLabel* makeAccessBadge(AccessLevel level, QWidget* parent) {
    const QString text = level == AccessLevel::owner       ? QStringLiteral("Owner")
                         : level == AccessLevel::readWrite ? QStringLiteral("Can Edit")
                                                           : QStringLiteral("Read Only");
    const QColor color = level == AccessLevel::readWrite ? greenColour : orange;
    auto* badge = plain(text, parent, "accessBadge");
    badge->setStyleSheet(QStringLiteral("QLabel { color: %1; background: rgba(%2,%3,%4,0.2); border-radius: 6px; "
                                        "padding: 4px 8px; }")
                             .arg(color.name())
                             .arg(color.red())
                             .arg(color.green())
                             .arg(color.blue()));
    return badge;
}

// These setters change the process-wide hooks, not anything on this instance.
void SongDetailView::setTimelineFactory(TimelineFactory factory) {
    timelineFactory() = std::move(factory);
}

void SongDetailView::setMasterChainOpener(MasterChainOpener opener) {
    masterChainOpener() = std::move(opener);
}

void SongDetailView::setCollabSheets(CollabSheets sheets) {
    collabSheets() = std::move(sheets);
}

void SongDetailView::setSilentOutputCheck(std::function<bool()> isSilent) {
    silentOutputCheck() = std::move(isSilent);
}

// An empty save stays empty. Otherwise the wrapper catches std::exception, records its message as
// the screen's save error and swallows it; a save that returns normally clears the error. The
// QPointer skips both steps once the screen is gone.
SongDetailView::Action SongDetailView::reportingFailures(Action save) {
    if (!save) return {};
    // Editors holding the callback may save after the screen has gone: then only the log tells.
    return [view = QPointer<SongDetailView>(this), save = std::move(save)](const std::shared_ptr<SongProject>& project) {
        try {
            save(project);
        } catch (const std::exception& e) {
            if (view) view->viewModel_->setSaveError(std::string(e.what()));
            // Returning here keeps the success branch from clearing the error just recorded.
            return;
        }
        if (view) view->viewModel_->setSaveError(std::nullopt);
    };
}

SongDetailView::SongDetailView(std::shared_ptr<SongProject> project, Action onSave, Action onSaveState,
                               Action onDelete, std::optional<SharedSongInfo> sharedSongInfo,
                               SongLibraryAccess* library, QWidget* parent, SongDetailServices services)
    : QWidget(parent)
    , project_(std::move(project))
    , onSave_(std::move(onSave))
    , onSaveState_(std::move(onSaveState))
    , onDelete_(std::move(onDelete))
    , sharedSongInfo_(std::move(sharedSongInfo))
    , library_(library) {
    setObjectName(QStringLiteral("songDetailView"));
    // Panels opened by the services belong to this screen unless the caller gave a parent.
    if (!services.panelParent) services.panelParent = this;
    // Every save of the screen shows its failure; the history sheet alone sees it thrown.
    throwingSave_ = onSave_;
    onSave_ = reportingFailures(std::move(onSave_));
    onSaveState_ = reportingFailures(std::move(onSaveState_));
    // Created after the wrapping, so saves made by the view model report their failures to the
    // error bar too.
    viewModel_ = new SongDetailViewModel(project_, sharedSongInfo_, onSave_, std::move(services), this);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    pages_ = new QStackedWidget(this);
    outer->addWidget(pages_);

    // The loading page must be index 0 and the main page index 1, since rebuild picks the page by
    // those indexes.
    auto* loading = new QWidget(pages_);
    auto* loadingLayout = new QVBoxLayout(loading);
    auto* spinner = new QProgressBar(loading);
    spinner->setRange(0, 0);
    spinner->setMaximumWidth(160);
    loadingLabel_ = secondary(new ElidedLabel({}, loading));
    loadingLabel_->setObjectName(QStringLiteral("loadingLabel"));
    loadingLabel_->setAlignment(Qt::AlignCenter);
    loadingLayout->addStretch(1);
    loadingLayout->addWidget(spinner, 0, Qt::AlignCenter);
    loadingLayout->addWidget(loadingLabel_);
    loadingLayout->addStretch(1);
    pages_->addWidget(loading);

    mainPage_ = new QWidget(pages_);
    auto* mainLayout = new QVBoxLayout(mainPage_);
    mainLayout->setContentsMargins(0, 0, 0, 0);
    mainLayout->setSpacing(0);
    toolbar_ = new QWidget(mainPage_);
    toolbar_->setObjectName(QStringLiteral("songToolbar"));
    // The toolbar never widens the window; in a narrow one its leftmost items are cut instead.
    toolbar_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    // Left empty here; rebuildToolbar fills it on every rebuild.
    new QHBoxLayout(toolbar_);
    mainLayout->addWidget(toolbar_);
    mainLayout->addWidget(divider(mainPage_));
    // One bar shows save, import and isolation failures together; it stays hidden until a rebuild
    // finds one of them.
    saveErrorBar_ = new QFrame(mainPage_);
    saveErrorBar_->setObjectName(QStringLiteral("songSaveError"));
    saveErrorBar_->setStyleSheet(
        QStringLiteral("#songSaveError { background: #fde8e8; } #songSaveError QLabel { color: #a00; }"));
    {
        auto* bar = new QHBoxLayout(saveErrorBar_);
        bar->setContentsMargins(10, 6, 6, 6);
        auto* text = plain({}, saveErrorBar_, "songSaveErrorText");
        text->setWordWrap(true);
        text->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        bar->addWidget(text, 1);
        auto* close = new QToolButton(saveErrorBar_);
        close->setObjectName(QStringLiteral("songSaveErrorClose"));
        close->setText(QStringLiteral("\u2715"));
        close->setToolTip(QStringLiteral("Dismiss"));
        close->setAutoRaise(true);
        // Dismissing clears all three errors; each change fires the view model's changed signal,
        // which schedules a rebuild that hides the bar.
        connect(close, &QToolButton::clicked, this, [this] {
            viewModel_->setSaveError(std::nullopt);
            viewModel_->setImportError(std::nullopt);
            viewModel_->setIsolationError(std::nullopt);
        });
        bar->addWidget(close, 0, Qt::AlignTop);
    }
    saveErrorBar_->hide();
    mainLayout->addWidget(saveErrorBar_);
    // The callbacks switch mixer mode, open the spectrum analyzer window and open the feedback
    // form.
    bottomBar_ = new BottomToolbar(
        false,
        {[this](bool on) { viewModel_->setIsMixerMode(on); },
         [] { BottomToolbar::openWindow(QStringLiteral("spectrum-analyzer")); }, [this] { openFeedback(); }},
        mainPage_);
    mainLayout->addWidget(bottomBar_);
    pages_->addWidget(mainPage_);

    overlay_ = new CountInOverlay(this);

    // Space plays and pauses wherever the keyboard is in the window (the toolbar's buttons too),
    // except in a text field.
    auto* space = new QShortcut(QKeySequence(Qt::Key_Space), this);
    // WindowShortcut context makes Space fire anywhere in the window; pressSpace then leaves text
    // entry alone.
    space->setContext(Qt::WindowShortcut);
    connect(space, &QShortcut::activated, this, &SongDetailView::pressSpace);

    // While typing_ is set, view model changes schedule no rebuild, so a field being typed in is
    // not replaced under the keyboard.
    connect(viewModel_, &SongDetailViewModel::changed, this, [this] {
        if (!typing_) scheduleRebuild();
    });
    watchProject();
    // The owner's picture loads asynchronously; the screen rebuilds when it arrives so the avatar
    // can be drawn.
    if (sharedSongInfo_ && sharedSongInfo_->ownerPicture) {
        auto* loader = new SafePictureLoader(this);
        connect(loader, &SafePictureLoader::loaded, this, [this](const QImage& image) {
            ownerAvatar_ = image;
            scheduleRebuild();
        });
        loader->load(QUrl(QString::fromStdString(*sharedSongInfo_->ownerPicture)));
    }
    // The baseline that the unavailablePluginIDsChanged handler compares against.
    hadUnavailablePlugins_ = !project_->unavailablePluginIDs().empty();
    viewModel_->startLoading(library_);
    // The first build runs directly, not through the deferred pass.
    rebuild();
}

SongDetailView::~SongDetailView() {
    viewModel_->leave();
}

void SongDetailView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // started_ records that the screen has been shown at least once.
    started_ = true;
}

bool SongDetailView::eventFilter(QObject* watched, QEvent* event) {
    // The column scroll area's direct children, such as its viewport, report resizes here, and
    // each one refits the timeline to the new size.
    if (event->type() == QEvent::Resize && watched->parent() &&
        watched->parent()->objectName() == QStringLiteral("songColumnScroll"))
        fitTimeline();
    // A click on the song's name starts renaming it (the view model refuses on read-only songs).
    if (event->type() == QEvent::MouseButtonRelease && watched->objectName() == QStringLiteral("songTitle")) {
        viewModel_->beginSongNameEdit();
        // rebuildNow shows the name field at once instead of waiting for the deferred pass.
        rebuildNow();
    }
    // Escape leaves the name fields as they were before they opened.
    if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
        if (watched->objectName() == QStringLiteral("songNameField")) {
            viewModel_->cancelSongNameEdit();
            // Returning true consumes Escape, so it goes no further once the edit is cancelled.
            return true;
        }
        if (watched->objectName() == QStringLiteral("branchNameField")) {
            viewModel_->cancelCreateBranch();
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

// Signals that can change the layout request a full rebuild. Edits and master volume request a
// state refresh, which still rebuilds when the layout key has changed. Meter levels and the
// playhead bypass the pass and touch their own widgets.
void SongDetailView::watchProject() {
    auto* p = project_.get();
    for (auto signal : {&SongProject::isPlayingChanged, &SongProject::isRecordingChanged,
                        &SongProject::isCountingInChanged, &SongProject::isLoadedChanged,
                        &SongProject::armedTracksChanged, &SongProject::checkedOutCommitIDChanged,
                        &SongProject::folderNameChanged, &SongProject::playbackErrorChanged,
                        &SongProject::isIsolatingVocalsChanged, &SongProject::isMainBranchProtectedChanged})
        connect(p, signal, this, &SongDetailView::scheduleRebuild);
    // Edits: most leave the layout as it was, and then only the values in it change.
    connect(p, &SongProject::currentStateChanged, this, &SongDetailView::scheduleStateRefresh);
    connect(p, &SongProject::masterVolumeChanged, this, &SongDetailView::scheduleStateRefresh);
    connect(&viewModel_->recording(), &RecordingControl::recordingErrorChanged, this, &SongDetailView::scheduleRebuild);
    connect(p, &SongProject::hasUnknownEventsChanged, this, [this] {
        // Unknown events open the update-required sheet; their disappearing does not close it.
        if (project_->hasUnknownEvents()) viewModel_->setShowingUpdateRequired(true);
        scheduleRebuild();
    });
    connect(p, &SongProject::unavailablePluginIDsChanged, this, [this] {
        const bool empty = project_->unavailablePluginIDs().empty();
        // The decision uses the previous value of hadUnavailablePlugins_, so the field is updated
        // only after the check.
        if (opensMissingPluginsSheet(!hadUnavailablePlugins_, empty)) viewModel_->setShowingUnavailablePlugins(true);
        hadUnavailablePlugins_ = !empty;
    });
    connect(p, &SongProject::folderNameChanged, this, [this] {
        // The name field follows a renamed folder unless the user is editing the name at that
        // moment.
        if (!viewModel_->isEditingSongName()) viewModel_->setEditedSongName(project_->displayName());
    });
    // Levels and the playhead repaint their own widgets only.
    connect(p, &SongProject::trackAudioLevelsChanged, this, &SongDetailView::refreshMeters);
    connect(p, &SongProject::masterAudioLevelChanged, this, &SongDetailView::refreshMeters);
    connect(p, &SongProject::playbackPositionChanged, this, &SongDetailView::refreshClocks);
    // Vocal isolation progress rebuilds only the toolbar, not the main area.
    connect(p, &SongProject::vocalIsolationProgressChanged, this, &SongDetailView::rebuildToolbar);
    // A report moves the bar alone; a start, the next file or the end rebuilds the toolbar.
    connect(viewModel_, &SongDetailViewModel::importProgressChanged, this, [this] {
        const auto now = viewModel_->importProgress();
        // rebuildToolbar removes old widgets with deleteLater, so stale ones with the same name
        // can still be children for a while. Only a widget still in the toolbar's layout counts.
        const auto shown = [this](const char* name) -> QWidget* {
            for (auto* w : toolbar_->findChildren<QWidget*>(QString::fromLatin1(name)))
                if (toolbar_->layout()->indexOf(w) >= 0) return w;
            return nullptr;
        };
        auto* label = qobject_cast<QLabel*>(shown("importProgressText"));
        auto* bar = qobject_cast<QProgressBar*>(shown("importProgressBar"));
        // With the same text and both widgets shown, only the bar moves: progress 0.42 sets 420 on
        // the 0..1000 range. New progress with other text, or an import that ended while its label
        // is still shown, rebuilds the toolbar. With neither progress nor a label, nothing
        // happens.
        if (now && label && bar && label->text() == QString::fromStdString(now->text))
            bar->setValue(static_cast<int>(now->progress * 1000));
        else if (now || label)
            rebuildToolbar();
    });
    connect(p, &SongProject::importFailed, this,
            [this](const QString& reason) { viewModel_->setImportError(reason.toStdString()); });
    connect(p, &SongProject::vocalIsolationFailed, this, [this](const QString& reason) {
        viewModel_->setIsolationError(isolationFailureText(reason.toStdString()));
    });
    connect(p, &SongProject::isIsolatingVocalsChanged, this, [this] {
        // A new isolation run clears the failure of a previous run.
        if (project_->isIsolatingVocals()) viewModel_->setIsolationError(std::nullopt);
    });
}

void SongDetailView::scheduleRebuild() {
    // The flag makes the coming pass rebuild even if the layout key still matches.
    fullRebuildPending_ = true;
    schedulePass();
}

void SongDetailView::scheduleStateRefresh() {
    schedulePass();
}

// At most one pass is queued at a time, so any number of signals in one turn of the event loop
// cost one pass.
void SongDetailView::schedulePass() {
    if (rebuildPending_) return;
    rebuildPending_ = true;
    QTimer::singleShot(0, this, [this] {
        // rebuild() clears rebuildPending_, so a direct rebuild before this fires turns the queued
        // pass into a no-op. Values are set in place only with a built area, outside loading and
        // split mode, and with an unchanged layout key.
        if (!rebuildPending_) return; // one ran meanwhile
        // The split layout's preview takes the song's state whole: it is built again.
        if (!fullRebuildPending_ && area_ && !viewModel_->isLoading() && !viewModel_->isSplitMode() &&
            layoutKey() == builtKey_)
            setValuesInPlace();
        else
            rebuild();
    });
}

QDialog* SongDetailView::openSheet(const char* objectName) const {
    // find rather than operator[], so asking about a sheet never opened adds no entry to sheets_.
    const auto it = sheets_.find(objectName);
    return it == sheets_.end() ? nullptr : it->second.data();
}

void SongDetailView::openFeedback() {
    if (library_) library_->showFeedbackForm(this);
}

void SongDetailView::pressSpace() {
    auto* focus = QApplication::focusWidget();
    // Space does nothing while a modal window is open or a text field or spin box has focus, so it
    // can be typed there.
    if (QApplication::activeModalWidget() || qobject_cast<QLineEdit*>(focus) || qobject_cast<QAbstractSpinBox*>(focus) ||
        qobject_cast<QTextEdit*>(focus) || qobject_cast<QPlainTextEdit*>(focus))
        return;
    playOrPause();
}

void SongDetailView::playOrPause() {
    // The project knows the engine's paused flag; its toggle pauses, resumes or plays.
    if (spaceBarAction(viewModel_->transportInputs()) != PlayAction::none) project_->togglePlayback();
}

// ---- rebuilding ----

void SongDetailView::rebuild() {
    // Clearing both flags first turns a pass queued before this call into a no-op.
    rebuildPending_ = false;
    fullRebuildPending_ = false;
    ++rebuildCount_;
    auto& vm = *viewModel_;
    loadingLabel_->setText(QStringLiteral("Loading ") + QString::fromStdString(project_->displayName()) +
                           QStringLiteral("..."));
    // During loading only the loading page, its label and the count-in overlay are updated; the
    // main area is left as it was.
    pages_->setCurrentIndex(vm.isLoading() ? 0 : 1);
    overlay_->setValues(project_->isCountingIn(), vm.countInBeat(), vm.countInPulse());
    if (vm.isLoading()) return;
    {
        bottomBar_->setMixerMode(vm.isMixerMode());
    }
    rebuildToolbar();
    QStringList failures;
    // Each failure becomes one line of the bar. A save error and an import error together give two
    // lines, the first starting "The song could not be saved: ".
    if (const auto& failure = vm.saveError())
        failures << QStringLiteral("The song could not be saved: ") + QString::fromStdString(*failure);
    if (const auto& failure = vm.importError()) failures << QString::fromStdString(*failure);
    if (const auto& failure = vm.isolationError()) failures << QString::fromStdString(*failure);
    saveErrorBar_->findChild<QLabel*>(QStringLiteral("songSaveErrorText"))->setText(failures.join(QChar('\n')));
    saveErrorBar_->setVisible(!failures.isEmpty());
    // The scroll position is saved before the area is replaced, so the new column can return to
    // it.
    if (auto* scroll = columnScroll(area_)) {
        // A position still waiting for its column to grow is the one the user left.
        const QVariant waiting = scroll->verticalScrollBar()->property(restoringScrollTo);
        scrollValue_ = waiting.isValid() ? waiting.toInt() : scroll->verticalScrollBar()->value();
    }
    // Held as a QPointer because the old area, and the focused control in it, are deleted later.
    // The key is taken only when focus lies inside the area.
    const QPointer<QWidget> focused = QApplication::focusWidget();
    const bool focusInArea = focused && area_ && (focused == area_ || area_->isAncestorOf(focused));
    const FocusKey focusKey = focusInArea ? focusKeyOf(focused) : FocusKey{};
    trackMeters_.clear();
    masterMeter_ = nullptr;
    strips_.clear();
    masterFader_ = nullptr;
    // Taken before building, so the next pass compares against the state this build shows.
    builtKey_ = layoutKey();
    QWidget* fresh = buildMainArea();
    auto* layout = static_cast<QVBoxLayout*>(mainPage_->layout());
    if (area_) {
        // replaceWidget returns the layout item, which is deleted here; the old widget itself
        // survives until the deleteLater below. The first build inserts the area above the bottom
        // bar with stretch 1.
        delete layout->replaceWidget(area_, fresh);
    } else {
        layout->insertWidget(layout->indexOf(bottomBar_), fresh, 1);
    }
    // Shown before the old area hides, so that focus Qt moves out of it stays on this screen.
    fresh->show();
    if (focusInArea && focused) {
        if (fresh->isAncestorOf(focused)) {
            // A control that outlives rebuilds (the timeline, a clock) moved into the new area;
            // moving it dropped its focus.
            if (QApplication::focusWidget() != focused) focused->setFocus(Qt::OtherFocusReason);
        } else if (QApplication::focusWidget() == focused) {
            // Unless the build moved the focus itself, the same control has it in the new area.
            if (QWidget* same = findFocusKey(fresh, focusKey)) {
                same->setFocus(Qt::OtherFocusReason);
                auto* oldEdit = qobject_cast<QLineEdit*>(focused.data());
                if (auto* edit = qobject_cast<QLineEdit*>(same); edit && oldEdit)
                    edit->setCursorPosition(oldEdit->cursorPosition());
            }
        }
    }
    // focusWhenShown_ names a field that should take focus once built; it is cleared first, so it
    // applies to one rebuild only.
    if (auto* field = focusWhenShown_.data()) {
        focusWhenShown_ = nullptr;
        field->setFocus(Qt::OtherFocusReason);
        // What the field holds is selected, so typing replaces it.
        if (auto* edit = qobject_cast<QLineEdit*>(field)) edit->selectAll();
    }
    if (area_) {
        // Deleted later, not at once, because this rebuild may run from a signal of a widget
        // inside the old area.
        area_->deleteLater();
        area_->hide();
    }
    area_ = fresh;
    // The saved position is restored gradually, since the new column grows over several layout
    // passes.
    if (auto* scroll = columnScroll(area_))
        restoreScroll(scroll->verticalScrollBar(), scrollValue_);
    refreshMeters();
    refreshClocks();
    // Last, so the sheets follow the flags as this rebuild saw them.
    syncSheets();
}

// Collects into one string everything the built layout depends on; any difference from builtKey_
// forces a full rebuild. Numbers use to_chars' shortest form followed by ';', texts are prefixed
// with their lengths, so the name "Demo" adds "4;Demo". Flags add '1' or '0' in a fixed order.
std::string SongDetailView::layoutKey() const {
    // Texts go with their lengths and lists with their counts, so no field can pass for another.
    std::string key;
    const auto number = [&key](double value) {
        char buffer[32];
        const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
        key.append(buffer, end);
        key += ';';
    };
    const auto add = [&key, &number](std::string_view text) {
        number(static_cast<double>(text.size()));
        key += text;
    };
    const auto flag = [&key](bool on) { key += on ? '1' : '0'; };
    const auto& vm = *viewModel_;
    const auto& state = project_->currentState();
    const auto in = vm.transportInputs();
    // The silent-output check is called only when a hook has been set; without one it counts as
    // off.
    for (const bool on : {vm.isMixerMode(), vm.isSplitMode(), vm.isEditingRestricted(), vm.branchActionsEnabled(),
                          vm.isEditingSongName(), vm.showingCreateBranch(), vm.showingMerge(),
                          vm.mergePreview().has_value(), vm.mergeConflicts().has_value(),
                          vm.pendingMergeSelection().has_value(), vm.mergeMessage().has_value(), vm.isExporting(),
                          vm.importProgress().has_value(), in.isLoaded, in.isPlaying, in.isPaused, in.isRecording,
                          in.isCountingIn, in.hasContent, in.hasArmedTracks, in.hasActiveTracks,
                          in.isEditingRestricted, project_->checkedOutCommitID().has_value(),
                          project_->isIsolatingVocals(), property("deletedExpanded").toBool(),
                          silentOutputCheck() && silentOutputCheck()()})
        flag(on);
    number(static_cast<double>(vm.banner()));
    number(vm.countInBeat());
    add(project_->displayName());
    number(project_->tempo());
    add(project_->currentBranchName());
    const auto branches = project_->dag().allBranches();
    number(static_cast<double>(branches.size()));
    for (const auto& branch : branches)
        add(branch.name);
    add(project_->playbackError().value_or(std::string()));
    add(vm.recording().recordingError().value_or(std::string()));
    number(static_cast<double>(state.activeTracks().size()));
    // The strips and rows in their order; their values are set in place, unless a row without the
    // timeline prints them.
    const bool plainRows = !timelineFactory();
    // Track ids, names and the MIDI flag in mixer order, so adding, removing, renaming or
    // reordering a track changes the key.
    const auto tracks = mixerOrder(state);
    number(static_cast<double>(tracks.size()));
    for (const auto& t : tracks) {
        add(t.id.toString());
        add(t.name);
        flag(t.isMIDI());
        // Without a timeline, the armed state and volume are also part of the key.
        if (plainRows) {
            flag(project_->isTrackArmed(t.id));
            number(t.volume);
        }
    }
    const bool expanded = property("deletedExpanded").toBool();
    const Date now = Date::now();
    const auto deleted = deletedTracksNewestFirst(state);
    number(static_cast<double>(deleted.size()));
    // Names and deletion times count only when the deleted list is expanded. The time text is
    // computed against now, so the key changes whenever that text does.
    for (const auto& t : deleted) {
        add(t.id.toString());
        if (expanded) {
            add(t.name);
            add(deletedTimeText(t.deletedAt, now));
        }
    }
    add(effectsLabel(state.masterPlugins()));
    return key;
}

void SongDetailView::rebuildToolbar() {
    auto& vm = *viewModel_;
    auto* layout = toolbar_->layout();
    // Everything is taken out, the stretch included, and its widgets are deleted later, so each
    // call builds the toolbar from nothing.
    while (auto* item = layout->takeAt(0)) {
        if (item->widget()) item->widget()->deleteLater();
        delete item;
    }
    auto* h = static_cast<QHBoxLayout*>(layout);
    h->setContentsMargins(8, 4, 8, 4);
    // The leading stretch pushes the items to the right edge, which is why a narrow window cuts
    // the leftmost ones.
    h->addStretch(1);
    auto tool = [&](const QString& text, Symbol symbol, const char* name) {
        auto* b = new QToolButton(toolbar_);
        b->setText(text);
        b->setIcon(symbolIcon(symbol));
        b->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
        b->setObjectName(QString::fromLatin1(name));
        h->addWidget(b);
        return b;
    };
    auto* history = tool(QStringLiteral("History"), Symbol::clock, "historyButton");
    history->setToolTip(QStringLiteral("View commit history graph"));
    connect(history, &QToolButton::clicked, this, [this] { viewModel_->setShowingDAGViewer(true); });
    // Split view needs two branches; with fewer, the button stays but is disabled and its tooltip
    // says why.
    const bool twoBranches = project_->dag().allBranches().size() >= 2;
    auto* split = tool(vm.isSplitMode() ? QStringLiteral("Exit Split View") : QStringLiteral("Split View"),
                       Symbol::branchMerge, "splitViewButton");
    split->setEnabled(twoBranches);
    split->setToolTip(!twoBranches     ? QStringLiteral("Need at least 2 branches to compare")
                      : vm.isSplitMode() ? QStringLiteral("Exit split view")
                                         : QStringLiteral("Compare branches side-by-side"));
    connect(split, &QToolButton::clicked, this, [this] { viewModel_->toggleSplitMode(); });
    auto* requests = tool(QStringLiteral("Merge Requests"), Symbol::branchMerge, "mergeRequestsButton");
    connect(requests, &QToolButton::clicked, this, [this] { viewModel_->setShowingMergeRequests(true); });
    // Only the song's owner, who has no shared info, gets a Share button.
    if (!sharedSongInfo_) {
        auto* share = tool(QStringLiteral("Share"), Symbol::personCircle, "shareButton");
        connect(share, &QToolButton::clicked, this, [this] { viewModel_->setShowingShareModal(true); });
    }
    if (project_->isIsolatingVocals()) {
        auto* bar = new QProgressBar(toolbar_);
        bar->setObjectName(QStringLiteral("isolationProgressBar"));
        bar->setRange(0, 1000);
        // Clamped to 0..1 and scaled to the 0..1000 range, so 0.257 shows as 257.
        bar->setValue(static_cast<int>(std::clamp(project_->vocalIsolationProgress(), 0.0, 1.0) * 1000));
        bar->setFixedWidth(100);
        bar->setTextVisible(false);
        h->addWidget(bar);
        h->addWidget(secondary(plain(QString::fromStdString(isolationProgressText(project_->vocalIsolationProgress())),
                                     toolbar_, "isolationProgress")));
        auto* cancel = new QToolButton(toolbar_);
        cancel->setObjectName(QStringLiteral("cancelIsolationButton"));
        cancel->setIcon(symbolIcon(Symbol::xmarkCircleFill));
        cancel->setToolTip(QStringLiteral("Cancel vocal isolation"));
        cancel->setAutoRaise(true);
        connect(cancel, &QToolButton::clicked, this, [this] { project_->cancelVocalIsolation(); });
        h->addWidget(cancel);
    }
    // Export menu.
    const auto& state = project_->currentState();
    auto* exportButton = tool(vm.isExporting() ? QStringLiteral("Exporting\u2026") : QStringLiteral("Export"),
                              Symbol::squareAndArrowUp, "exportButton");
    // Export is disabled for a song with no tracks, and the mix and per-track entries are disabled
    // while an export runs.
    exportButton->setEnabled(!state.tracks.empty());
    exportButton->setPopupMode(QToolButton::InstantPopup);
    auto* menu = new QMenu(exportButton);
    auto* mix = menu->addAction(QStringLiteral("Export Mix"));
    mix->setEnabled(!vm.isExporting());
    connect(mix, &QAction::triggered, this, [this] { viewModel_->beginMixExport(); });
    menu->addSeparator();
    auto* trackMenu = menu->addMenu(QStringLiteral("Export Track"));
    const auto tracks = mixerOrder(state);
    trackMenu->setEnabled(!tracks.empty() && !vm.isExporting());
    for (const auto& t : tracks) {
        // Menu texts are not rich text, but "&" would become a mnemonic.
        auto* action = trackMenu->addAction(QString::fromStdString(t.name).replace('&', QStringLiteral("&&")));
        // The track's id is copied into the action's slot, so the action stays valid after this
        // function returns.
        connect(action, &QAction::triggered, this, [this, id = t.id] { viewModel_->beginTrackExport(id); });
    }
    exportButton->setMenu(menu);
    if (vm.isExporting()) {
        auto* bar = new QProgressBar(toolbar_);
        bar->setObjectName(QStringLiteral("exportProgressBar"));
        bar->setRange(0, 1000);
        bar->setFixedWidth(100);
        bar->setTextVisible(false);
        // The bar repaints itself only for steps wider than a style's chunk (9 % of this bar): each
        // report is drawn as it comes.
        const auto show = [bar, &vm] {
            bar->setValue(static_cast<int>(std::clamp(vm.exportProgress(), 0.0, 1.0) * 1000));
            bar->update();
        };
        show();
        // The bar is the connection's context, so the connection ends when the next toolbar
        // rebuild deletes the bar.
        connect(viewModel_, &SongDetailViewModel::exportProgressChanged, bar, show);
        h->addWidget(bar);
    }
    // The import label and bar built here are the widgets the import progress handler looks up by
    // name.
    if (const auto import = vm.importProgress()) {
        auto* label = secondary(plain(QString::fromStdString(import->text), toolbar_, "importProgressText"));
        auto* bar = new QProgressBar(toolbar_);
        bar->setObjectName(QStringLiteral("importProgressBar"));
        bar->setRange(0, 1000);
        bar->setFixedWidth(100);
        bar->setTextVisible(false);
        bar->setValue(static_cast<int>(import->progress * 1000));
        h->addWidget(label);
        h->addWidget(bar);
    }
}

} // namespace qv
