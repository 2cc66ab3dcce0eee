#include "SongDetailView.h"

#include <algorithm>

#include <QApplication>
#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QTextEdit>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QShortcut>
#include <QSpinBox>
#include <QSplitter>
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
#include "timeline/TimelineCanvas.h"
#include "timeline/TimelineGeometry.h"
#include "timeline/TimelineHeader.h"
#include "timeline/TimelineSection.h"
#include "ui/Symbols.h"
#include "ui/UserText.h"

namespace qv {

namespace {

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

QLabel* plain(const QString& text, QWidget* parent, const char* name = nullptr) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    if (name) label->setObjectName(QString::fromLatin1(name));
    return label;
}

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

QFont scaled(QFont f, double factor, bool bold = false) {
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

QPushButton* button(const QString& text, Symbol symbol, QWidget* parent, const char* name) {
    auto* b = new QPushButton(symbolIcon(symbol), text, parent);
    b->setObjectName(QString::fromLatin1(name));
    b->setAutoDefault(false);
    return b;
}

QString clockText(double seconds) {
    if (!(seconds >= 0) || seconds > 1e7) seconds = 0;
    const auto total = static_cast<long long>(seconds * 10);
    return QString::asprintf("%lld:%02lld.%lld", total / 600, (total / 10) % 60, total % 10);
}

// Banner box: tinted background with an optional outline.
QFrame* bannerBox(QWidget* parent, const char* name, bool outline) {
    auto* box = new QFrame(parent);
    box->setObjectName(QString::fromLatin1(name));
    box->setStyleSheet(QStringLiteral("QFrame#%1 { background: rgba(255,149,0,0.1); border-radius: 12px; %2 }")
                           .arg(QString::fromLatin1(name),
                                outline ? QStringLiteral("border: 1px solid rgba(255,149,0,0.3);") : QString()));
    return box;
}

// The owner's picture clipped to a circle, or a grey circle while there is none.
QPixmap circularAvatar(const QImage& image, int side, qreal ratio) {
    QPixmap out(QSize(side, side) * ratio);
    out.setDevicePixelRatio(ratio);
    out.fill(Qt::transparent);
    QPainter painter(&out);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    QPainterPath circle;
    circle.addEllipse(QRectF(0, 0, side, side));
    if (image.isNull()) {
        painter.fillPath(circle, QColor(128, 128, 128, 77));
    } else {
        painter.setClipPath(circle);
        painter.drawImage(QRectF(0, 0, side, side), image);
    }
    return out;
}

} // namespace

QString tempoText(double tempo) {
    return QString::fromStdString(songTempoText(tempo));
}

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

SongDetailView::Action SongDetailView::reportingFailures(Action save) {
    if (!save) return {};
    // Editors holding the callback may save after the screen has gone: then only the log tells.
    return [view = QPointer<SongDetailView>(this), save = std::move(save)](const std::shared_ptr<SongProject>& project) {
        try {
            save(project);
        } catch (const std::exception& e) {
            if (view) view->viewModel_->setSaveError(std::string(e.what()));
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
    if (!services.panelParent) services.panelParent = this;
    // Every save of the screen shows its failure; the history sheet alone sees it thrown.
    throwingSave_ = onSave_;
    onSave_ = reportingFailures(std::move(onSave_));
    onSaveState_ = reportingFailures(std::move(onSaveState_));
    viewModel_ = new SongDetailViewModel(project_, sharedSongInfo_, onSave_, std::move(services), this);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    pages_ = new QStackedWidget(this);
    outer->addWidget(pages_);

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
    new QHBoxLayout(toolbar_);
    mainLayout->addWidget(toolbar_);
    mainLayout->addWidget(divider(mainPage_));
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
        connect(close, &QToolButton::clicked, this, [this] {
            viewModel_->setSaveError(std::nullopt);
            viewModel_->setImportError(std::nullopt);
        });
        bar->addWidget(close, 0, Qt::AlignTop);
    }
    saveErrorBar_->hide();
    mainLayout->addWidget(saveErrorBar_);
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
    space->setContext(Qt::WindowShortcut);
    connect(space, &QShortcut::activated, this, &SongDetailView::pressSpace);

    connect(viewModel_, &SongDetailViewModel::changed, this, [this] {
        if (!typing_) scheduleRebuild();
    });
    watchProject();
    if (sharedSongInfo_ && sharedSongInfo_->ownerPicture) {
        auto* loader = new SafePictureLoader(this);
        connect(loader, &SafePictureLoader::loaded, this, [this](const QImage& image) {
            ownerAvatar_ = image;
            scheduleRebuild();
        });
        loader->load(QUrl(QString::fromStdString(*sharedSongInfo_->ownerPicture)));
    }
    hadUnavailablePlugins_ = !project_->unavailablePluginIDs().empty();
    viewModel_->startLoading(library_);
    rebuild();
}

SongDetailView::~SongDetailView() {
    viewModel_->leave();
}

void SongDetailView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    started_ = true;
}

bool SongDetailView::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Resize && watched->parent() &&
        watched->parent()->objectName() == QStringLiteral("songColumnScroll"))
        fitTimeline();
    // A click on the song's name starts renaming it (the view model refuses on read-only songs).
    if (event->type() == QEvent::MouseButtonRelease && watched->objectName() == QStringLiteral("songTitle"))
        viewModel_->beginSongNameEdit();
    return QWidget::eventFilter(watched, event);
}

void SongDetailView::watchProject() {
    auto* p = project_.get();
    for (auto signal : {&SongProject::currentStateChanged, &SongProject::isPlayingChanged,
                        &SongProject::isRecordingChanged, &SongProject::isCountingInChanged,
                        &SongProject::isLoadedChanged, &SongProject::armedTracksChanged,
                        &SongProject::checkedOutCommitIDChanged, &SongProject::folderNameChanged,
                        &SongProject::playbackErrorChanged, &SongProject::isIsolatingVocalsChanged,
                        &SongProject::isMainBranchProtectedChanged, &SongProject::masterVolumeChanged})
        connect(p, signal, this, &SongDetailView::scheduleRebuild);
    connect(&viewModel_->recording(), &RecordingControl::recordingErrorChanged, this, &SongDetailView::scheduleRebuild);
    connect(p, &SongProject::hasUnknownEventsChanged, this, [this] {
        if (project_->hasUnknownEvents()) viewModel_->setShowingUpdateRequired(true);
        scheduleRebuild();
    });
    connect(p, &SongProject::unavailablePluginIDsChanged, this, [this] {
        const bool empty = project_->unavailablePluginIDs().empty();
        if (opensMissingPluginsSheet(!hadUnavailablePlugins_, empty)) viewModel_->setShowingUnavailablePlugins(true);
        hadUnavailablePlugins_ = !empty;
    });
    connect(p, &SongProject::folderNameChanged, this, [this] {
        if (!viewModel_->isEditingSongName()) viewModel_->setEditedSongName(project_->displayName());
    });
    // Levels and the playhead repaint their own widgets only.
    connect(p, &SongProject::trackAudioLevelsChanged, this, &SongDetailView::refreshMeters);
    connect(p, &SongProject::masterAudioLevelChanged, this, &SongDetailView::refreshMeters);
    connect(p, &SongProject::playbackPositionChanged, this, &SongDetailView::refreshClocks);
    connect(p, &SongProject::vocalIsolationProgressChanged, this, &SongDetailView::rebuildToolbar);
    // A report moves the bar alone; a start, the next file or the end rebuilds the toolbar.
    connect(viewModel_, &SongDetailViewModel::importProgressChanged, this, [this] {
        const auto now = viewModel_->importProgress();
        const auto shown = [this](const char* name) -> QWidget* {
            for (auto* w : toolbar_->findChildren<QWidget*>(QString::fromLatin1(name)))
                if (toolbar_->layout()->indexOf(w) >= 0) return w;
            return nullptr;
        };
        auto* label = qobject_cast<QLabel*>(shown("importProgressText"));
        auto* bar = qobject_cast<QProgressBar*>(shown("importProgressBar"));
        if (now && label && bar && label->text() == QString::fromStdString(now->text))
            bar->setValue(static_cast<int>(now->progress * 1000));
        else if (now || label)
            rebuildToolbar();
    });
    connect(p, &SongProject::importFailed, this,
            [this](const QString& reason) { viewModel_->setImportError(reason.toStdString()); });
}

void SongDetailView::scheduleRebuild() {
    if (rebuildPending_) return;
    rebuildPending_ = true;
    QTimer::singleShot(0, this, [this] {
        rebuildPending_ = false;
        rebuild();
    });
}

QDialog* SongDetailView::openSheet(const char* objectName) const {
    const auto it = sheets_.find(objectName);
    return it == sheets_.end() ? nullptr : it->second.data();
}

void SongDetailView::openFeedback() {
    if (library_) library_->showFeedbackForm(this);
}

void SongDetailView::pressSpace() {
    auto* focus = QApplication::focusWidget();
    if (QApplication::activeModalWidget() || qobject_cast<QLineEdit*>(focus) || qobject_cast<QAbstractSpinBox*>(focus) ||
        qobject_cast<QTextEdit*>(focus) || qobject_cast<QPlainTextEdit*>(focus))
        return;
    playOrPause();
}

void SongDetailView::playOrPause() {
    // The project knows the engine's paused flag; its toggle pauses, resumes or plays.
    if (spaceBarAction(viewModel_->transportInputs()) != PlayAction::none) project_->togglePlayback();
}

namespace {

// Holds a merge panel's commit button off while branch actions wait. The panel enables it again
// after each choice made in it, so each choice disables it again.
void holdOffWhileRecording(QWidget* panel, const char* buttonName, bool allowed) {
    if (allowed) return;
    auto* apply = panel->findChild<QPushButton*>(QString::fromLatin1(buttonName));
    if (!apply) return;
    apply->setEnabled(false);
    apply->setToolTip(QStringLiteral("Stop the recording first"));
    for (auto* choice : panel->findChildren<QAbstractButton*>())
        if (choice != apply)
            QObject::connect(choice, &QAbstractButton::clicked, apply, [apply] { apply->setEnabled(false); });
}

// The conflict step shows the same conflicts: the same ids in the same order.
bool sameConflicts(const std::vector<Conflict>& a, const std::vector<Conflict>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](const Conflict& x, const Conflict& y) { return x.id == y.id; });
}

} // namespace

// ---- rebuilding ----

void SongDetailView::rebuild() {
    ++rebuildCount_;
    auto& vm = *viewModel_;
    loadingLabel_->setText(QStringLiteral("Loading ") + QString::fromStdString(project_->displayName()) +
                           QStringLiteral("..."));
    pages_->setCurrentIndex(vm.isLoading() ? 0 : 1);
    overlay_->setValues(project_->isCountingIn(), vm.countInBeat(), vm.countInPulse());
    if (vm.isLoading()) return;
    {
        bottomBar_->setMixerMode(vm.isMixerMode());
    }
    rebuildToolbar();
    QStringList failures;
    if (const auto& failure = vm.saveError())
        failures << QStringLiteral("The song could not be saved: ") + QString::fromStdString(*failure);
    if (const auto& failure = vm.importError()) failures << QString::fromStdString(*failure);
    saveErrorBar_->findChild<QLabel*>(QStringLiteral("songSaveErrorText"))->setText(failures.join(QChar('\n')));
    saveErrorBar_->setVisible(!failures.isEmpty());
    if (auto* scroll = area_ ? area_->findChild<QScrollArea*>(QStringLiteral("songColumnScroll")) : nullptr)
        scrollValue_ = scroll->verticalScrollBar()->value();
    trackMeters_.clear();
    masterMeter_ = nullptr;
    clocks_.clear();
    QWidget* fresh = buildMainArea();
    auto* layout = static_cast<QVBoxLayout*>(mainPage_->layout());
    if (area_) {
        delete layout->replaceWidget(area_, fresh);
        area_->deleteLater();
        area_->hide();
    } else {
        layout->insertWidget(layout->indexOf(bottomBar_), fresh, 1);
    }
    area_ = fresh;
    if (auto* scroll = area_->findChild<QScrollArea*>(QStringLiteral("songColumnScroll")))
        QTimer::singleShot(0, scroll, [scroll, v = scrollValue_] { scroll->verticalScrollBar()->setValue(v); });
    refreshMeters();
    refreshClocks();
    syncSheets();
}

void SongDetailView::rebuildToolbar() {
    auto& vm = *viewModel_;
    auto* layout = toolbar_->layout();
    while (auto* item = layout->takeAt(0)) {
        if (item->widget()) item->widget()->deleteLater();
        delete item;
    }
    auto* h = static_cast<QHBoxLayout*>(layout);
    h->setContentsMargins(8, 4, 8, 4);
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
    if (!sharedSongInfo_) {
        auto* share = tool(QStringLiteral("Share"), Symbol::personCircle, "shareButton");
        connect(share, &QToolButton::clicked, this, [this] { viewModel_->setShowingShareModal(true); });
    }
    if (project_->isIsolatingVocals()) {
        auto* bar = new QProgressBar(toolbar_);
        bar->setObjectName(QStringLiteral("isolationProgressBar"));
        bar->setRange(0, 1000);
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
        connect(action, &QAction::triggered, this, [this, id = t.id] { viewModel_->beginTrackExport(id); });
    }
    exportButton->setMenu(menu);
    if (vm.isExporting()) {
        auto* bar = new QProgressBar(toolbar_);
        bar->setObjectName(QStringLiteral("exportProgressBar"));
        bar->setRange(0, 1000);
        bar->setFixedWidth(100);
        bar->setTextVisible(false);
        const auto show = [bar, &vm] { bar->setValue(static_cast<int>(std::clamp(vm.exportProgress(), 0.0, 1.0) * 1000)); };
        show();
        connect(viewModel_, &SongDetailViewModel::exportProgressChanged, bar, show);
        h->addWidget(bar);
    }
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

QWidget* SongDetailView::buildMainArea() {
    auto& vm = *viewModel_;
    if (vm.isSplitMode() && vm.secondaryBranchName() && project_->stateForBranch(*vm.secondaryBranchName()))
        return buildSplit(mainPage_);
    // The compare is closed: its preview stops with it.
    delete branchPreview_.data();
    if (vm.isMixerMode()) {
        const bool readOnly = vm.isEditingRestricted();
        auto* splitter = new QSplitter(Qt::Vertical, mainPage_);
        splitter->setObjectName(QStringLiteral("mixerLayout"));
        auto* timeline = buildTimelinePane(splitter, readOnly);
        timeline->setMinimumHeight(200);
        auto* mixer = buildMixer(splitter, readOnly);
        mixer->setMinimumHeight(300);
        mixer->setMaximumHeight(340);
        splitter->addWidget(timeline);
        splitter->addWidget(mixer);
        splitter->setChildrenCollapsible(false);
        return splitter;
    }
    auto* scroll = new QScrollArea(mainPage_);
    scroll->setObjectName(QStringLiteral("songColumnScroll"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidget(buildSongColumn(scroll));
    return scroll;
}

QWidget* SongDetailView::buildSplit(QWidget* parent) {
    auto& vm = *viewModel_;
    auto* splitter = new QSplitter(Qt::Horizontal, parent);
    splitter->setObjectName(QStringLiteral("splitLayout"));
    splitter->setChildrenCollapsible(false);
    auto* left = new QWidget(splitter);
    auto* leftLayout = new QVBoxLayout(left);
    leftLayout->setContentsMargins(0, 0, 0, 0);
    auto* leftHeader = new BranchPaneHeader(project_->currentBranchName(), !vm.isEditingRestricted(), std::nullopt, {}, left);
    if (auto* name = leftHeader->findChild<QLabel*>(QStringLiteral("branchName")))
        name->setObjectName(QStringLiteral("leftBranchHeader"));
    leftLayout->addWidget(leftHeader);
    auto* scroll = new QScrollArea(left);
    scroll->setObjectName(QStringLiteral("songColumnScroll"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidget(buildSongColumn(scroll));
    leftLayout->addWidget(scroll, 1);

    auto* right = new QWidget(splitter);
    auto* rightLayout = new QVBoxLayout(right);
    rightLayout->setContentsMargins(0, 0, 0, 0);
    std::vector<Branch> others;
    for (const auto& b : project_->dag().allBranches())
        if (b.name != project_->currentBranchName()) others.push_back(b);
    std::sort(others.begin(), others.end(), [](const Branch& a, const Branch& b) { return a.name < b.name; });
    rightLayout->addWidget(new BranchPaneHeader(
        *vm.secondaryBranchName(), false, std::move(others),
        [this](const std::string& name) { viewModel_->setSecondaryBranchName(name); }, right));
    const auto other = project_->stateForBranch(*vm.secondaryBranchName());
    const double tempo = other && other->song ? other->song->tempo : project_->tempo();
    // One preview for the whole compare: moved into each rebuilt layout so its playback goes on.
    if (!branchPreview_) {
        branchPreview_ = new BranchPreviewDetailView(other.value_or(ProjectState{}), tempo, project_->storageFolder(), right);
    } else {
        branchPreview_->setParent(right);
        branchPreview_->setInputs(other.value_or(ProjectState{}), tempo);
    }
    rightLayout->addWidget(branchPreview_, 1);
    splitter->addWidget(left);
    splitter->addWidget(right);
    // A balanced split whatever the two panes would like.
    splitter->setStretchFactor(0, 1);
    splitter->setStretchFactor(1, 1);
    left->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    right->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    return splitter;
}

QWidget* SongDetailView::buildSongColumn(QWidget* parent) {
    auto& vm = *viewModel_;
    const bool readOnly = vm.isEditingRestricted();
    auto* column = new QWidget(parent);
    column->setObjectName(QStringLiteral("songColumn"));
    auto* layout = new QVBoxLayout(column);
    layout->setContentsMargins(20, 16, 20, 16);
    layout->setSpacing(8);

    // 1. Song name.
    if (vm.isEditingSongName() && !readOnly) {
        auto* field = new QLineEdit(column);
        field->setObjectName(QStringLiteral("songNameField"));
        field->setPlaceholderText(QStringLiteral("Song name"));
        field->setText(QString::fromStdString(vm.editedSongName()));
        field->setFont(scaled(field->font(), 1.8, true));
        field->setFrame(false);
        connect(field, &QLineEdit::textEdited, this, [this](const QString& text) {
            typing_ = true;
            viewModel_->setEditedSongName(text.toStdString());
            typing_ = false;
        });
        connect(field, &QLineEdit::returnPressed, this, [this] { viewModel_->commitSongNameEdit(); });
        layout->addWidget(field);
        // The old name is selected, so typing replaces it. A rebuild while typing keeps the caret.
        const bool fresh = !property("renaming").toBool();
        setProperty("renaming", true);
        QTimer::singleShot(0, field, [field, fresh] {
            field->setFocus();
            if (fresh) field->selectAll();
        });
    } else {
        setProperty("renaming", false);
        auto* title = new ElidedLabel(QString::fromStdString(project_->displayName()), column);
        title->setObjectName(QStringLiteral("songTitle"));
        title->setFont(scaled(title->font(), 1.8, true));
        title->setCursor(readOnly ? Qt::ArrowCursor : Qt::IBeamCursor);
        title->installEventFilter(this);
        auto* edit = new QToolButton(column);
        edit->setObjectName(QStringLiteral("renameSongButton"));
        edit->setText(QStringLiteral("Rename"));
        edit->setAutoRaise(true);
        edit->setVisible(!readOnly);
        connect(edit, &QToolButton::clicked, this, [this] { viewModel_->beginSongNameEdit(); });
        auto* row = new QHBoxLayout();
        row->addWidget(title, 1);
        row->addWidget(edit);
        layout->addLayout(row);
    }

    // 2. Tempo or shared-by line.
    if (sharedSongInfo_) {
        auto* row = new QHBoxLayout();
        row->setSpacing(8);
        const QUrl picture(QString::fromStdString(sharedSongInfo_->ownerPicture.value_or("")));
        if (picture.isValid() && !picture.scheme().isEmpty() && !picture.host().isEmpty()) {
            auto* avatar = new QLabel(column);
            avatar->setObjectName(QStringLiteral("ownerAvatar"));
            avatar->setFixedSize(24, 24);
            avatar->setPixmap(circularAvatar(ownerAvatar_, 24, avatar->devicePixelRatioF()));
            row->addWidget(avatar);
        }
        auto* owner = new ElidedLabel(QString::fromStdString(sharedByText(*sharedSongInfo_)), column);
        owner->setObjectName(QStringLiteral("sharedByLine"));
        secondary(owner);
        row->addWidget(owner, 1);
        auto* badge = makeAccessBadge(sharedSongInfo_->accessLevel, column);
        row->addWidget(badge);
        layout->addLayout(row);
    } else {
        auto* tempo = secondary(plain(QString::fromStdString(songTempoText(project_->tempo())), column, "songTempo"));
        tempo->setFont(scaled(tempo->font(), 1.3));
        layout->addWidget(tempo);
    }

    // 3. Banner.
    const Banner banner = vm.banner();
    if (banner != Banner::none) {
        const bool older = banner == Banner::olderVersion;
        auto* box = bannerBox(column, older ? "olderVersionBanner" : "protectedBranchBanner", older);
        auto* v = new QVBoxLayout(box);
        v->setSpacing(12);
        auto* head = new QHBoxLayout();
        auto* icon = new QLabel(box);
        icon->setPixmap(symbolPixmap(older ? Symbol::eyeFill : Symbol::lockFill, 18, orange));
        head->addWidget(icon);
        auto* title = coloured(plain(older ? QStringLiteral("Read-Only Mode") : QStringLiteral("Protected Branch"), box),
                               orange);
        title->setFont(scaled(title->font(), 1.1, true));
        head->addWidget(title);
        head->addStretch(1);
        v->addLayout(head);
        v->addWidget(secondary(plain(older ? QStringLiteral("You are viewing an older version. Create a branch to make "
                                                             "changes.")
                                           : QStringLiteral("This branch is protected. Create a new branch to make "
                                                            "changes."),
                                     box)));
        auto* buttons = new QHBoxLayout();
        buttons->addStretch(1);
        const bool allowed = vm.branchActionsEnabled();
        if (older) {
            auto* exit = button(QStringLiteral("Exit && Return to HEAD"), Symbol::arrowUturnBackward, box, "exitToHead");
            exit->setEnabled(allowed);
            connect(exit, &QPushButton::clicked, this, [this] { viewModel_->returnToLatest(); });
            buttons->addWidget(exit);
        }
        auto* create = button(older ? QStringLiteral("Create Branch Here") : QStringLiteral("Create Branch"),
                              Symbol::plusCircle, box, "createBranchHere");
        create->setEnabled(allowed);
        connect(create, &QPushButton::clicked, this, [this] { viewModel_->setShowingCreateBranch(true); });
        buttons->addWidget(create);
        if (older) {
            auto* revert = button(QStringLiteral("Revert Here"), Symbol::arrowUturnBackward, box, "revertHere");
            revert->setEnabled(allowed);
            connect(revert, &QPushButton::clicked, this, [this] { viewModel_->revertHere(); });
            buttons->addWidget(revert);
        }
        buttons->addStretch(1);
        v->addLayout(buttons);
        layout->addWidget(box);
    }
    layout->addWidget(divider(column));

    // 5. Branch bar.
    {
        auto* row = new QHBoxLayout();
        auto* label = plain(QStringLiteral("Branch:"), column);
        label->setFont(scaled(label->font(), 1.0, true));
        row->addWidget(label);
        auto* picker = new QComboBox(column);
        picker->setObjectName(QStringLiteral("branchPicker"));
        picker->setFixedWidth(150);
        for (const auto& b : project_->dag().allBranches())
            picker->addItem(QString::fromStdString(b.name));
        picker->setCurrentText(QString::fromStdString(project_->currentBranchName()));
        picker->setEnabled(!project_->checkedOutCommitID() && vm.branchActionsEnabled());
        connect(picker, &QComboBox::textActivated, this, [this](const QString& name) {
            viewModel_->switchBranch(name.toStdString(), onSaveState_);
        });
        row->addWidget(picker);
        row->addStretch(1);
        auto* history = button(QStringLiteral("View History"), Symbol::clock, column, "viewHistoryButton");
        connect(history, &QPushButton::clicked, this, [this] { viewModel_->setShowingCommits(true); });
        row->addWidget(history);
        if (!readOnly) {
            auto* newBranch = button(QStringLiteral("New Branch"), Symbol::plusCircle, column, "newBranchButton");
            newBranch->setEnabled(vm.branchActionsEnabled());
            connect(newBranch, &QPushButton::clicked, this, [this] { viewModel_->setShowingCreateBranch(true); });
            row->addWidget(newBranch);
            if (project_->dag().allBranches().size() >= 2 && !sharedSongInfo_) {
                auto* merge = button(QStringLiteral("Merge"), Symbol::branchMerge, column, "mergeButton");
                merge->setEnabled(vm.branchActionsEnabled());
                connect(merge, &QPushButton::clicked, this, [this] { viewModel_->setShowingMerge(true); });
                row->addWidget(merge);
            }
        }
        layout->addLayout(row);
    }

    // 6. New-branch form.
    if (vm.showingCreateBranch()) {
        auto* form = new QWidget(column);
        form->setObjectName(QStringLiteral("newBranchForm"));
        auto* v = new QVBoxLayout(form);
        v->setContentsMargins(0, 12, 0, 12);
        auto* row = new QHBoxLayout();
        auto* field = new QLineEdit(form);
        field->setObjectName(QStringLiteral("branchNameField"));
        field->setPlaceholderText(QStringLiteral("Branch name"));
        field->setText(QString::fromStdString(vm.newBranchName()));
        auto* create = new QPushButton(QStringLiteral("Create"), form);
        create->setObjectName(QStringLiteral("createBranchButton"));
        create->setAutoDefault(false);
        create->setEnabled(!vm.newBranchName().empty() && vm.branchActionsEnabled());
        auto* cancel = new QPushButton(QStringLiteral("Cancel"), form);
        cancel->setObjectName(QStringLiteral("cancelBranchButton"));
        cancel->setAutoDefault(false);
        connect(field, &QLineEdit::textEdited, this, [this, create](const QString& text) {
            typing_ = true;
            viewModel_->setNewBranchName(text.toStdString());
            typing_ = false;
            create->setEnabled(!text.isEmpty());
        });
        connect(create, &QPushButton::clicked, this, [this] { viewModel_->createBranch(); });
        connect(field, &QLineEdit::returnPressed, create, [create] {
            if (create->isEnabled()) create->click();
        });
        connect(cancel, &QPushButton::clicked, this, [this] { viewModel_->cancelCreateBranch(); });
        row->addWidget(field, 1);
        row->addWidget(create);
        row->addWidget(cancel);
        v->addLayout(row);
        if (vm.branchNameError())
            v->addWidget(coloured(plain(QString::fromStdString(*vm.branchNameError()), form, "branchNameError"), red));
        layout->addWidget(form);
    }

    // 7-9. Merge area.
    if (vm.showingMerge() && !vm.mergePreview()) {
        auto* form = new QFrame(column);
        form->setObjectName(QStringLiteral("mergeIntoForm"));
        form->setStyleSheet(QStringLiteral("QFrame#mergeIntoForm { background: rgba(128,128,128,0.1); border-radius: 8px; }"));
        auto* v = new QVBoxLayout(form);
        v->addWidget(new ElidedLabel(QStringLiteral("Merge into ") + QString::fromStdString(project_->currentBranchName()) +
                                         QStringLiteral(":"),
                                     form));
        for (const auto& b : project_->dag().allBranches()) {
            if (b.name == project_->currentBranchName()) continue;
            auto* pick = button(QString::fromStdString(b.name).replace('&', QStringLiteral("&&")), Symbol::branchMerge,
                                form, "mergeSourceButton");
            connect(pick, &QPushButton::clicked, this, [this, name = b.name] { viewModel_->openMergePreview(name); });
            v->addWidget(pick, 0, Qt::AlignLeft);
        }
        auto* cancel = new QPushButton(QStringLiteral("Cancel"), form);
        cancel->setAutoDefault(false);
        connect(cancel, &QPushButton::clicked, this, [this] { viewModel_->setShowingMerge(false); });
        v->addWidget(cancel, 0, Qt::AlignLeft);
        layout->addWidget(form);
    }
    // The panel's and the conflict step's choices outlive this rebuild: a screen rebuilt for any
    // other reason must not re-tick what the user cleared or forget an Ours/Theirs choice.
    if (vm.mergePreview() && !vm.mergeConflicts()) {
        if (!mergePanel_ || !mergePanel_->isFor(*vm.mergePreview()))
            mergePanel_ = std::make_shared<MergeDiffPreviewModel>(*vm.mergePreview());
        auto* panel = new MergeDiffPreviewView(
            mergePanel_,
            [this](MergeSelection selection) {
                if (viewModel_->mergePreview()) viewModel_->acceptMerge(*viewModel_->mergePreview(), selection);
            },
            [this] { viewModel_->cancelMerge(); }, column);
        holdOffWhileRecording(panel, "mergeApplySelected", vm.branchActionsEnabled());
        layout->addSpacing(12);
        layout->addWidget(panel);
        layout->addSpacing(12);
    } else {
        mergePanel_.reset();
    }
    if (vm.mergePreview() && vm.mergeConflicts() && vm.pendingMergeSelection()) {
        // Choices applied in a merge that was refused come back as the view model kept them.
        if (!mergeChoices_ || mergeChoices_->applied() || !sameConflicts(mergeChoices_->conflicts(), *vm.mergeConflicts()))
            mergeChoices_ = std::make_shared<SelectiveMergeChoices>(*vm.mergeConflicts());
        auto* conflicts = new SelectiveMergeConflictView(
            mergeChoices_, vm.mergePreview()->sourceBranch, vm.mergePreview()->targetBranch,
            [this](std::vector<Conflict> resolved) { viewModel_->applyResolvedConflicts(resolved); },
            [this] { viewModel_->cancelMergeConflicts(); }, column);
        holdOffWhileRecording(conflicts, "applyWithResolutions", vm.branchActionsEnabled());
        layout->addWidget(conflicts);
    } else {
        mergeChoices_.reset();
    }
    // 10. Merge message: gone 3 s after it comes into view.
    if (vm.mergeMessage()) {
        auto* line = coloured(plain(QString::fromStdString(*vm.mergeMessage()), column, "mergeMessage"), greenColour);
        layout->addWidget(line);
        // A new message while the line shows does not restart the timer.
        if (!mergeMessageTimer_) {
            mergeMessageTimer_ = new QTimer(this);
            mergeMessageTimer_->setSingleShot(true);
            connect(mergeMessageTimer_, &QTimer::timeout, this, [this] {
                mergeMessageTimer_->deleteLater();
                viewModel_->setMergeMessage(std::nullopt);
            });
            mergeMessageTimer_->start(3000);
        }
    }
    layout->addWidget(divider(column));

    // 12. Transport.
    layout->addWidget(buildTransport(column, false));
    layout->addWidget(divider(column));

    // 14. Track list header.
    {
        auto* row = new QHBoxLayout();
        const auto active = project_->currentState().activeTracks().size();
        auto* heading = plain(QStringLiteral("Tracks (%1)").arg(active), column, "trackListHeader");
        heading->setFont(scaled(heading->font(), 1.1, true));
        row->addWidget(heading);
        row->addStretch(1);
        if (!readOnly) {
            auto* add = new QToolButton(column);
            add->setObjectName(QStringLiteral("addTrackButton"));
            add->setText(QStringLiteral("Add Track"));
            add->setIcon(symbolIcon(Symbol::plus));
            add->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
            add->setPopupMode(QToolButton::InstantPopup);
            auto* menu = new QMenu(add);
            menu->setObjectName(QStringLiteral("addTrackMenu"));
            connect(menu->addAction(symbolIcon(Symbol::waveform), QStringLiteral("Audio Track")), &QAction::triggered,
                    this, [this] { viewModel_->addAudioTrack(); });
            menu->addSeparator();
            connect(menu->addAction(symbolIcon(Symbol::pianokeys), QStringLiteral("MIDI Track")), &QAction::triggered,
                    this, [this] { viewModel_->addMIDITrack(); });
            add->setMenu(menu);
            row->addWidget(add);
        }
        layout->addLayout(row);
    }
    // 15. Timeline.
    layout->addWidget(buildTrackArea(column, readOnly, true));

    // 16. Deleted tracks.
    const auto deleted = deletedTracksNewestFirst(project_->currentState());
    if (!deleted.empty()) {
        layout->addWidget(divider(column));
        auto* section = new QWidget(column);
        section->setObjectName(QStringLiteral("deletedTracksSection"));
        auto* v = new QVBoxLayout(section);
        v->setContentsMargins(0, 0, 0, 0);
        v->setSpacing(12);
        auto* header = new QToolButton(section);
        header->setObjectName(QStringLiteral("deletedTracksHeader"));
        header->setAutoRaise(true);
        header->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
        const bool expanded = property("deletedExpanded").toBool();
        header->setIcon(symbolIcon(expanded ? Symbol::chevronDown : Symbol::chevronRight));
        header->setText(QStringLiteral("Deleted Tracks (%1)").arg(deleted.size()));
        connect(header, &QToolButton::clicked, this, [this] {
            setProperty("deletedExpanded", !property("deletedExpanded").toBool());
            scheduleRebuild();
        });
        v->addWidget(header);
        if (expanded) {
            const Date now = Date::now();
            for (const auto& t : deleted) {
                auto* row = new QFrame(section);
                row->setObjectName(QStringLiteral("deletedTrack_") + QString::fromStdString(t.id.toString()));
                row->setStyleSheet(QStringLiteral("QFrame#%1 { background: rgba(128,128,128,0.05); border-radius: 6px; }")
                                       .arg(row->objectName()));
                auto* h = new QHBoxLayout(row);
                h->setContentsMargins(8, 4, 8, 4);
                auto* texts = new QVBoxLayout();
                texts->setSpacing(2);
                auto* name = new ElidedLabel(QString::fromStdString(t.name), row);
                name->setObjectName(QStringLiteral("deletedTrackName"));
                QFont struck = name->font();
                struck.setStrikeOut(true);
                name->setFont(struck);
                secondary(name);
                texts->addWidget(name);
                const auto when = deletedTimeText(t.deletedAt, now);
                if (!when.empty()) {
                    auto* date = secondary(plain(QStringLiteral("Deleted ") + QString::fromStdString(when), row,
                                                 "deletedTrackTime"));
                    date->setFont(scaled(date->font(), 0.85));
                    texts->addWidget(date);
                }
                h->addLayout(texts, 1);
                if (!readOnly) {
                    auto* restore = button(QStringLiteral("Restore"), Symbol::arrowUturnBackward, row, "restoreTrackButton");
                    connect(restore, &QPushButton::clicked, this, [this, id = t.id] { viewModel_->restoreTrack(id); });
                    h->addWidget(restore);
                }
                v->addWidget(row);
            }
        }
        layout->addWidget(section);
    }
    layout->addWidget(divider(column));

    // 18. Danger zone.
    if (!sharedSongInfo_ && onDelete_) {
        auto* heading = coloured(plain(QStringLiteral("Danger Zone"), column, "dangerZoneHeading"), red);
        heading->setFont(scaled(heading->font(), 1.1, true));
        layout->addSpacing(16);
        layout->addWidget(heading);
        auto* box = new QFrame(column);
        box->setObjectName(QStringLiteral("dangerZone"));
        box->setStyleSheet(QStringLiteral("QFrame#dangerZone { background: rgba(255,59,48,0.05); border: 1px solid "
                                          "rgba(255,59,48,0.2); border-radius: 8px; }"));
        auto* v = new QVBoxLayout(box);
        v->addWidget(secondary(plain(QStringLiteral("Delete this song permanently. This action cannot be undone."), box)));
        auto* remove = button(QStringLiteral("Delete Song"), Symbol::trash, box, "deleteSongButton");
        remove->setIcon(symbolIcon(Symbol::trash, red));
        remove->setStyleSheet(QStringLiteral("QPushButton { color: rgb(255,59,48); }"));
        connect(remove, &QPushButton::clicked, this, [this] { viewModel_->setShowingDeleteConfirmation(true); });
        v->addWidget(remove, 0, Qt::AlignLeft);
        layout->addWidget(box);
    }
    layout->addStretch(1);
    return column;
}

QWidget* SongDetailView::buildTransport(QWidget* parent, bool compact) {
    auto& vm = *viewModel_;
    const auto in = vm.transportInputs();
    const auto buttons = compact ? compactTransportButtons(in) : transportButtons(in);
    auto* box = new QWidget(parent);
    box->setObjectName(compact ? QStringLiteral("compactTransport") : QStringLiteral("transport"));
    auto* v = new QVBoxLayout(box);
    v->setContentsMargins(compact ? 12 : 0, compact ? 8 : 4, compact ? 12 : 0, compact ? 8 : 4);
    auto* row = new QHBoxLayout();
    row->setSpacing(12);
    auto* stop = new TransportButton(TransportButton::Kind::stop, compact, box);
    stop->setObjectName(QStringLiteral("stopButton"));
    stop->setState(buttons.stopEnabled, false, false, !compact);
    connect(stop, &TransportButton::clicked, this, [this] { project_->stopPlayback(); });
    row->addWidget(stop);
    auto* play = new TransportButton(TransportButton::Kind::playPause, compact, box);
    play->setObjectName(QStringLiteral("playButton"));
    play->setState(buttons.playEnabled, in.isPlaying, false, !compact);
    connect(play, &TransportButton::clicked, this, &SongDetailView::playOrPause);
    row->addWidget(play);
    if (buttons.recordShown) {
        auto* record = new TransportButton(TransportButton::Kind::record, compact, box);
        record->setObjectName(QStringLiteral("recordButton"));
        record->setState(buttons.recordEnabled, in.isRecording || in.isCountingIn, in.isRecording, !compact);
        connect(record, &TransportButton::clicked, this, [this] { viewModel_->handleRecordTap(); });
        row->addWidget(record);
    }
    // The clock: position and tempo; the tempo is edited unless the song is read-only.
    auto* clock = plain(clockText(project_->playbackPosition()), box, "clockPosition");
    QFont mono = clock->font();
    mono.setStyleHint(QFont::Monospace);
    mono.setFamily(QStringLiteral("DejaVu Sans Mono"));
    mono.setPointSizeF(mono.pointSizeF() * 1.3);
    clock->setFont(mono);
    clock->setMinimumWidth(90);
    clocks_.push_back(clock);
    row->addWidget(clock);
    auto* tempo = new QSpinBox(box);
    tempo->setObjectName(QStringLiteral("tempoField"));
    tempo->setRange(1, 300);
    tempo->setSuffix(QStringLiteral(" BPM"));
    tempo->setValue(static_cast<int>(std::lround(project_->tempo())));
    tempo->setEnabled(!vm.isEditingRestricted() && !in.isRecording && !in.isCountingIn);
    tempo->setKeyboardTracking(false);
    connect(tempo, &QSpinBox::editingFinished, this, [this, tempo] {
        if (std::lround(project_->tempo()) != tempo->value()) viewModel_->changeTempo(tempo->value());
    });
    row->addWidget(tempo);
    if (in.isCountingIn) {
        auto* beat = plain(QString::number(vm.countInBeat()), box, "clockCountInBeat");
        beat->setFont(scaled(beat->font(), 1.3, true));
        row->addWidget(coloured(beat, red));
    }
    row->addStretch(1);
    if (compact) {
        auto* badge = secondary(plain(QString::fromStdString(project_->currentBranchName()), box, "branchBadge"));
        badge->setStyleSheet(QStringLiteral("QLabel { background: rgba(128,128,128,0.1); border-radius: 4px; "
                                            "padding: 4px 8px; }"));
        row->addWidget(badge);
    } else if (!in.isEditingRestricted) {
        if (buttons.showArmHint)
            row->addWidget(secondary(plain(QStringLiteral("Arm a track to enable recording"), box, "armHint")));
        if (const auto error = viewModel_->recording().recordingError())
            row->addWidget(coloured(plain(QStringLiteral("Recording error: ") + QString::fromStdString(*error), box,
                                          "recordingError"),
                                    red),
                           1);
    }
    v->addLayout(row);
    if (const auto& silent = silentOutputCheck(); silent && silent()) {
        auto* notice = secondary(plain(QStringLiteral("No audio output device: playback is silent"), box,
                                       "silentOutputNotice"));
        notice->setAlignment(Qt::AlignCenter);
        v->addWidget(notice);
    }
    if (!compact && project_->playbackError()) {
        auto* error = coloured(plain(QStringLiteral("Playback error: ") + QString::fromStdString(*project_->playbackError()),
                                     box, "playbackError"),
                               red);
        error->setAlignment(Qt::AlignCenter);
        v->addWidget(error);
    }
    return box;
}

QWidget* SongDetailView::buildTrackArea(QWidget* parent, bool readOnly, bool inColumn) {
    const auto tracks = mixerOrder(project_->currentState());
    if (tracks.empty()) {
        // A later first track starts a fresh timeline at zoom 1 and scroll 0.
        if (timeline_) {
            timeline_->hide();
            timeline_->deleteLater();
            timeline_ = nullptr;
        }
        auto* empty = secondary(plain(QStringLiteral("No tracks yet. Add a track to start recording."), parent,
                                      "noTracksText"));
        empty->setAlignment(Qt::AlignCenter);
        empty->setContentsMargins(0, 40, 0, 40);
        return empty;
    }
    auto* slot = new QWidget(parent);
    slot->setObjectName(QStringLiteral("timelineSlot"));
    auto* v = new QVBoxLayout(slot);
    v->setContentsMargins(0, 0, 0, 0);
    if (timelineFactory()) {
        v->addWidget(placeTimeline(slot, readOnly, inColumn), 1);
        return slot;
    }
    // Without a timeline canvas: one row per track with its kind and name.
    for (const auto& t : tracks) {
        auto* row = new QFrame(slot);
        row->setObjectName(QStringLiteral("trackRow"));
        row->setStyleSheet(QStringLiteral("QFrame#trackRow { background: rgba(128,128,128,0.08); border-radius: 6px; }"));
        auto* h = new QHBoxLayout(row);
        auto* icon = new QLabel(row);
        icon->setPixmap(symbolPixmap(t.isMIDI() ? Symbol::pianokeys : Symbol::waveform, 18, QColor(120, 120, 120)));
        h->addWidget(icon);
        h->addWidget(new ElidedLabel(QString::fromStdString(t.name), row), 1);
        if (project_->isTrackArmed(t.id)) h->addWidget(coloured(plain(QStringLiteral("armed"), row), red));
        h->addWidget(secondary(plain(QString::fromStdString(faderReadout(gainToDB(t.volume))), row)));
        v->addWidget(row);
    }
    v->addStretch(1);
    return slot;
}

QWidget* SongDetailView::placeTimeline(QWidget* slot, bool readOnly, bool inColumn) {
    auto* section = qobject_cast<TimelineSection*>(timeline_.data());
    // Another kind of timeline cannot be told the read-only rule changed: it is made again.
    if (timeline_ && !section && timelineReadOnly_ != readOnly) {
        timeline_->hide();
        timeline_->deleteLater();
        timeline_ = nullptr;
    }
    if (timeline_) {
        // Moving it out of the old area before that area goes keeps the widget and its state.
        timeline_->setParent(slot);
        if (section) section->setReadOnly(readOnly);
    } else {
        timeline_ = timelineFactory()(project_, readOnly, onSave_, slot);
        if (auto* canvas = timeline_->findChild<TimelineCanvas*>())
            connect(canvas, &TimelineCanvas::importFailed, this,
                    [this](const QString& reason) { viewModel_->setImportError(reason.toStdString()); });
        section = qobject_cast<TimelineSection*>(timeline_.data());
        if (section)
            connect(&section->canvasState(), &CanvasState::verticalZoomChanged, this, &SongDetailView::fitTimeline);
    }
    timelineReadOnly_ = readOnly;
    timelineInColumn_ = inColumn;
    fitTimeline();
    timeline_->show();
    return timeline_;
}

void SongDetailView::fitTimeline() {
    if (!timeline_) return;
    auto* section = qobject_cast<TimelineSection*>(timeline_.data());
    if (!timelineInColumn_ || !section) {
        // The mixer's timeline pane: the timeline fills it and scrolls its tracks itself.
        timeline_->setMinimumHeight(0);
        timeline_->setMaximumHeight(QWIDGETSIZE_MAX);
        return;
    }
    // In the song column every track shows at full height; the column scrolls, not the timeline.
    auto* canvas = section->canvas();
    const double lanes = timeline::rowPitch(timeline::trackHeight(section->canvasState().verticalZoom())) *
                         static_cast<double>(section->trackHeaders().size());
    const int chrome = section->header()->sizeHint().height() + 2 + 2 * canvas->frameWidth() +
                       canvas->horizontalScrollBar()->sizeHint().height();
    int height = chrome + static_cast<int>(std::ceil(lanes)) + 1;
    // Never taller than the column's view: the ruler and time scroll bar stay in sight with many
    // tracks, whose lanes then scroll inside the timeline.
    QWidget* up = timeline_->parentWidget();
    while (up && up->objectName() != QStringLiteral("songColumnScroll"))
        up = up->parentWidget();
    if (auto* scroll = qobject_cast<QScrollArea*>(up)) {
        scroll->viewport()->installEventFilter(this);
        const int room = scroll->viewport()->height() - 32; // the column's margins
        height = std::min(height, std::max(room, chrome + static_cast<int>(timeline::trackHeight(1.0))));
    }
    timeline_->setFixedHeight(height);
}

QWidget* SongDetailView::buildTimelinePane(QWidget* parent, bool readOnly) {
    auto* pane = new QWidget(parent);
    pane->setObjectName(QStringLiteral("timelinePane"));
    auto* v = new QVBoxLayout(pane);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(0);
    v->addWidget(buildTransport(pane, true));
    if (timelineFactory()) {
        // The timeline scrolls its own tracks; it takes all of the pane below the transport.
        v->addWidget(buildTrackArea(pane, readOnly, false), 1);
        return pane;
    }
    auto* scroll = new QScrollArea(pane);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidget(buildTrackArea(scroll, readOnly, false));
    v->addWidget(scroll, 1);
    return pane;
}

QWidget* SongDetailView::buildMixer(QWidget* parent, bool readOnly) {
    auto* pane = new QWidget(parent);
    pane->setObjectName(QStringLiteral("mixerPane"));
    auto* v = new QVBoxLayout(pane);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(0);
    auto* header = plain(QStringLiteral("Mixer"), pane);
    header->setFont(scaled(header->font(), 1.0, true));
    header->setContentsMargins(12, 6, 12, 6);
    v->addWidget(header);
    auto* row = new QHBoxLayout();
    row->setSpacing(0);
    auto strip = [&](QWidget* owner, const char* name, double alpha) {
        auto* s = new QFrame(owner);
        s->setObjectName(QString::fromLatin1(name));
        s->setFixedWidth(80);
        s->setStyleSheet(QStringLiteral("QFrame#%1 { background: rgba(128,128,128,%2); border-radius: 6px; }")
                             .arg(QString::fromLatin1(name))
                             .arg(alpha));
        auto* layout = new QVBoxLayout(s);
        layout->setContentsMargins(6, 8, 6, 8);
        layout->setSpacing(8);
        layout->setAlignment(Qt::AlignHCenter);
        return std::pair{s, layout};
    };
    auto iconLabel = [](Symbol symbol, QWidget* owner) {
        auto* icon = new QLabel(owner);
        icon->setPixmap(symbolPixmap(symbol, 18, QColor(120, 120, 120)));
        icon->setAlignment(Qt::AlignCenter);
        return icon;
    };
    // Master: read-only songs freeze it, and a change is followed by the save, so it survives a quit.
    {
        auto [s, layout] = strip(pane, "masterStrip", 0.15);
        layout->addWidget(iconLabel(Symbol::speakerWave, s));
        auto* title = plain(QStringLiteral("Master"), s);
        title->setAlignment(Qt::AlignCenter);
        title->setFixedHeight(32);
        layout->addWidget(title);
        const auto chain = project_->currentState().masterPlugins();
        auto* fx = new QToolButton(s);
        fx->setObjectName(QStringLiteral("masterEffectsButton"));
        fx->setText(QString::fromStdString(effectsLabel(chain)));
        fx->setToolTip(QStringLiteral("Master effects"));
        fx->setAutoRaise(true);
        // Opens on a read-only song too, to be looked at: the chain then offers no edit.
        connect(fx, &QToolButton::clicked, fx, [this, fx, readOnly] {
            if (const auto& open = masterChainOpener()) open(project_, readOnly, onSave_, fx);
        });
        layout->addWidget(fx);
        auto* faders = new QHBoxLayout();
        faders->setSpacing(4);
        auto* fader = new VolumeFader(s);
        fader->setObjectName(QStringLiteral("masterFader"));
        fader->setFixedSize(30, 120);
        fader->setValue(project_->masterVolume());
        fader->setDisabledLook(readOnly);
        fader->onWrite = [this](double g) { project_->setMasterVolume(g); };
        fader->onCommit = [this] {
            if (onSave_) onSave_(project_);
        };
        faders->addWidget(fader);
        masterMeter_ = new LevelMeter(true, 120, s);
        masterMeter_->setObjectName(QStringLiteral("masterMeter"));
        faders->addWidget(masterMeter_);
        layout->addLayout(faders);
        layout->addSpacing(24);
        auto* wrap = new QVBoxLayout();
        wrap->setContentsMargins(8, 8, 8, 8);
        wrap->addWidget(s, 0, Qt::AlignTop);
        row->addLayout(wrap);
    }
    auto* line = new QFrame(pane);
    line->setFrameShape(QFrame::VLine);
    row->addWidget(line);
    auto* scroll = new QScrollArea(pane);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    auto* strips = new QWidget(scroll);
    auto* stripsLayout = new QHBoxLayout(strips);
    stripsLayout->setContentsMargins(8, 8, 8, 8);
    stripsLayout->setSpacing(1);
    stripsLayout->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    for (const auto& t : mixerOrder(project_->currentState())) {
        auto [s, layout] = strip(strips, "channelStrip", 0.1);
        s->setProperty("trackID", QString::fromStdString(t.id.toString()));
        layout->addWidget(iconLabel(t.isMIDI() ? Symbol::pianokeys : Symbol::waveform, s));
        auto* name = new WrappingLabel(QString::fromStdString(t.name), s);
        name->setObjectName(QStringLiteral("stripName"));
        name->setFixedHeight(32);
        name->setAlignment(Qt::AlignCenter);
        layout->addWidget(name);
        auto* faders = new QHBoxLayout();
        faders->setSpacing(4);
        auto* fader = new VolumeFader(s);
        fader->setObjectName(QStringLiteral("trackFader"));
        fader->setFixedSize(30, 120);
        fader->setValue(t.volume);
        fader->setDisabledLook(readOnly);
        fader->onPreview = [this, id = t.id](double g) { project_->previewTrackVolume(id, g); };
        fader->onWrite = [this, id = t.id](double g) { project_->setTrackVolume(id, g); };
        fader->onCommit = [this] {
            if (onSave_) onSave_(project_);
        };
        faders->addWidget(fader);
        auto* meter = new LevelMeter(false, 120, s);
        meter->setObjectName(QStringLiteral("trackMeter"));
        trackMeters_[t.id] = meter;
        faders->addWidget(meter);
        layout->addLayout(faders);
        auto toggle = [&](const QString& text, bool on, const QColor& onColour, const QColor& onText,
                          const QString& tipOn, const QString& tipOff, const char* name) {
            auto* b = new QToolButton(s);
            b->setObjectName(QString::fromLatin1(name));
            b->setText(text);
            b->setFixedSize(24, 24);
            b->setEnabled(!readOnly);
            b->setToolTip(on ? tipOn : tipOff);
            b->setStyleSheet(on ? QStringLiteral("QToolButton { background: %1; color: %2; border-radius: 4px; font-weight: bold; }")
                                      .arg(onColour.name(), onText.name())
                                : QStringLiteral("QToolButton { background: rgba(128,128,128,0.2); border-radius: 4px; "
                                                 "font-weight: bold; }"));
            layout->addWidget(b, 0, Qt::AlignHCenter);
            return b;
        };
        auto* mute = toggle(QStringLiteral("M"), t.isMuted, orange, Qt::white, QStringLiteral("Unmute"),
                            QStringLiteral("Mute"), "muteButton");
        connect(mute, &QToolButton::clicked, this, [this, id = t.id] {
            project_->toggleTrackMute(id);
            if (onSave_) onSave_(project_);
        });
        auto* solo = toggle(QStringLiteral("S"), t.isSolo, QColor(255, 204, 0), Qt::black, QStringLiteral("Unsolo"),
                            QStringLiteral("Solo"), "soloButton");
        connect(solo, &QToolButton::clicked, this, [this, id = t.id] {
            project_->toggleTrackSolo(id);
            if (onSave_) onSave_(project_);
        });
        stripsLayout->addWidget(s);
    }
    scroll->setWidget(strips);
    row->addWidget(scroll, 1);
    v->addLayout(row, 1);
    return pane;
}

void SongDetailView::refreshMeters() {
    const auto& levels = project_->trackAudioLevels();
    for (const auto& [id, meter] : trackMeters_) {
        const auto it = levels.find(id);
        meter->setTrackLevel(it == levels.end() ? std::nullopt : std::optional<TrackAudioLevel>(it->second));
    }
    if (masterMeter_) masterMeter_->setStereoLevel(project_->masterAudioLevel());
}

void SongDetailView::refreshClocks() {
    const QString text = clockText(project_->playbackPosition());
    for (const auto& clock : clocks_)
        if (clock && clock->text() != text) clock->setText(text);
}

// ---- sheets ----

void SongDetailView::syncSheets() {
    auto& vm = *viewModel_;
    auto sync = [&](const char* name, bool wanted, const std::function<QDialog*()>& make,
                    const std::function<void()>& clear) {
        auto& sheet = sheets_[name];
        if (wanted && !sheet) {
            QDialog* dialog = make();
            dialog->setAttribute(Qt::WA_DeleteOnClose);
            connect(dialog, &QDialog::finished, this, [clear] { clear(); });
            sheet = dialog;
            dialog->open();
        } else if (!wanted && sheet) {
            QDialog* dialog = sheet.data();
            sheet = nullptr;
            dialog->disconnect(this);
            dialog->close();
        }
    };
    sync("deleteSongSheet", vm.showingDeleteConfirmation(),
         [this] {
             return new DeleteSongSheet(
                 *viewModel_, [this] { viewModel_->confirmDelete(onDelete_); }, this);
         },
         [this] { viewModel_->cancelDelete(); });
    sync("missingPluginsSheet", vm.showingUnavailablePlugins(),
         [this] { return new MissingPluginsSheet(project_, this); },
         [this] { viewModel_->setShowingUnavailablePlugins(false); });
    sync("updateRequiredSheet", vm.showingUpdateRequired(),
         [this] {
             return new UpdateRequiredSheet(
                 [this] {
                     if (library_) library_->clearSongSelection();
                 },
                 this);
         },
         [this] { viewModel_->setShowingUpdateRequired(false); });
    sync("conflictResolutionSheet", vm.showingConflictResolution(),
         [this] {
             auto* sheet = new QDialog(this);
             sheet->setObjectName(QStringLiteral("conflictResolutionSheet"));
             sheet->setWindowModality(Qt::WindowModal);
             sheet->setMinimumSize(300, 200);
             auto* v = new QVBoxLayout(sheet);
             if (viewModel_->conflictViewModel() && viewModel_->pendingConflictProject()) {
                 sheet->setWindowTitle(QStringLiteral("Resolve Conflicts"));
                 sheet->resize(560, 640);
                 v->setContentsMargins(0, 0, 0, 0);
                 auto* view = new ConflictResolutionView(
                     viewModel_->conflictViewModel(), {}, [this] { viewModel_->cancelConflictResolution(); }, sheet);
                 // The set handed over is the copy the view took at the tap; the view stays disabled
                 // while the merge completes and comes back if it fails.
                 QPointer<ConflictResolutionView> guard(view);
                 const auto follow = [this, guard] {
                     if (guard) guard->setRunning(viewModel_->isCompletingRemoteMerge());
                 };
                 view->setOnComplete([this, follow](RemoteMergeConflictSet set) {
                     viewModel_->completeRemoteMerge(set);
                     follow();
                 });
                 connect(viewModel_, &SongDetailViewModel::changed, view, follow);
                 v->addWidget(view);
             } else {
                 auto* spinner = new QProgressBar(sheet);
                 spinner->setRange(0, 0);
                 v->addWidget(spinner);
                 v->addWidget(secondary(plain(QStringLiteral("Loading conflicts..."), sheet)));
             }
             return sheet;
         },
         [this] { viewModel_->cancelConflictResolution(); });
    sync("historySheet", vm.showingDAGViewer(),
         [this] { return makeDAGViewerSheet(*project_, this); }, [this] { viewModel_->setShowingDAGViewer(false); });
    sync("commitsSheet", vm.showingCommits(),
         [this] {
             const bool readOnly = sharedSongInfo_ && sharedSongInfo_->accessLevel == AccessLevel::read;
             // The sheet shows a failed tag change itself; the screen keeps showing it after.
             return new CommitsModalView(
                 *project_,
                 [this] {
                     if (!throwingSave_) return;
                     try {
                         throwingSave_(project_);
                     } catch (const std::exception& e) {
                         viewModel_->setSaveError(std::string(e.what()));
                         throw;
                     }
                     viewModel_->setSaveError(std::nullopt);
                 },
                 !readOnly, this);
         },
         [this] { viewModel_->setShowingCommits(false); });
    sync("shareSheet", vm.showingShareModal(),
         [this]() -> QDialog* {
             if (const auto& share = collabSheets().share) return share(project_, this);
             return new UnavailableSheet(QStringLiteral("Share"),
                                         QStringLiteral("Sign in to share this song with other people."), this);
         },
         [this] { viewModel_->setShowingShareModal(false); });
    sync("mergeRequestsSheet", vm.showingMergeRequests(),
         [this]() -> QDialog* {
             if (const auto& open = collabSheets().mergeRequests) {
                 MergeRequestSheetInputs in;
                 in.songID = project_->id();
                 in.isOwner = !sharedSongInfo_;
                 in.canCreate = !sharedSongInfo_ || sharedSongInfo_->accessLevel != AccessLevel::read;
                 for (const auto& branch : project_->dag().allBranches())
                     in.branches.push_back(branch.name);
                 in.currentBranch = project_->dag().currentBranchName();
                 // The list has closed itself; the merge, then the server's approval, are the screen's.
                 in.onApproveMerge = [this](const ApprovedMergeInfo& info) {
                     viewModel_->setShowingMergeRequests(false);
                     viewModel_->mergeApprovedRequest(info);
                 };
                 return open(std::move(in), this);
             }
             return new UnavailableSheet(QStringLiteral("Merge Requests"),
                                         QStringLiteral("Merge requests arrive through the server; sign in to see them."),
                                         this);
         },
         [this] { viewModel_->setShowingMergeRequests(false); });
    // The export error alert: any way of closing it clears the error.
    sync("exportErrorAlert", vm.exportError().has_value(),
         [this] {
             auto* box = new QMessageBox(QMessageBox::Warning, QStringLiteral("Export Error"), {}, QMessageBox::Ok, this);
             box->setObjectName(QStringLiteral("exportErrorAlert"));
             box->setTextFormat(Qt::PlainText);
             box->setText(QString::fromStdString(viewModel_->exportError().value_or("")));
             box->setWindowModality(Qt::WindowModal);
             return box;
         },
         [this] { viewModel_->setExportError(std::nullopt); });
}

} // namespace qv
