/*
 * Builds the song screen's main area from the view model on each rebuild: a side-by-side branch
 * compare, a timeline over a mixer, or a scrolling song column. The column is assembled top to
 * bottom from view-model state: the name or rename field, tempo or sharer, banner, branch bar,
 * new-branch form, merge steps, transport, tracks, deleted tracks and danger zone. Its controls
 * call viewModel_, and some call rebuildNow or scheduleRebuild. Some objects outlive a rebuild:
 * the branch preview, the merge panel model, the conflict choices and the message timer. The
 * renaming, branchFormOpen and deletedExpanded properties tell a first build from a later one.
 */
#include "SongDetailView.h"

#include <algorithm>

#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QSplitter>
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

using namespace songparts;

namespace {

// Banner box: tinted background with an optional outline.
QFrame* bannerBox(QWidget* parent, const char* name, bool outline) {
    auto* box = new QFrame(parent);
    box->setObjectName(QString::fromLatin1(name));
    // The style uses the box's object name as selector, so the tint and outline apply to the box
    // itself and not to frames nested in it.
    box->setStyleSheet(QStringLiteral("QFrame#%1 { background: rgba(255,149,0,0.1); border-radius: 12px; %2 }")
                           .arg(QString::fromLatin1(name),
                                outline ? QStringLiteral("border: 1px solid rgba(255,149,0,0.3);") : QString()));
    return box;
}

// The owner's picture clipped to a circle, or a grey circle while there is none.
QPixmap circularAvatar(const QImage& image, int side, qreal ratio) {
    // The pixmap is sized in device pixels and painted in logical ones: side 24 at ratio 2 gives
    // 48 by 48 device pixels.
    QPixmap out(QSize(side, side) * ratio);
    out.setDevicePixelRatio(ratio);
    out.fill(Qt::transparent);
    QPainter painter(&out);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    QPainterPath circle;
    circle.addEllipse(QRectF(0, 0, side, side));
    if (image.isNull()) {
        // Grey at alpha 77 of 255 stands in until the picture arrives.
        painter.fillPath(circle, QColor(128, 128, 128, 77));
    } else {
        painter.setClipPath(circle);
        painter.drawImage(QRectF(0, 0, side, side), image);
    }
    return out;
}


// Holds a merge panel's commit button off while branch actions wait. The panel enables it again
// after each choice made in it, so each choice disables it again.
void holdOffWhileRecording(QWidget* panel, const char* buttonName, bool allowed) {
    // With branch actions allowed the panel keeps its own enabling.
    if (allowed) return;
    auto* apply = panel->findChild<QPushButton*>(QString::fromLatin1(buttonName));
    if (!apply) return;
    apply->setEnabled(false);
    apply->setToolTip(QStringLiteral("Stop the recording first"));
    // Qt runs slots in connection order, so these handlers run after any the panel connected while
    // it was built, and the button ends disabled.
    for (auto* choice : panel->findChildren<QAbstractButton*>())
        if (choice != apply)
            QObject::connect(choice, &QAbstractButton::clicked, apply, [apply] { apply->setEnabled(false); });
}

// The conflict step shows the same conflicts: the same ids in the same order.
bool sameConflicts(const std::vector<Conflict>& a, const std::vector<Conflict>& b) {
    // Passing both ends makes lists of different lengths unequal; only ids are compared.
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](const Conflict& x, const Conflict& y) { return x.id == y.id; });
}
} // namespace

QWidget* SongDetailView::buildMainArea() {
    auto& vm = *viewModel_;
    // The split needs a secondary branch name whose state the project can load; a name without
    // state falls back to the normal layouts.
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
        // Neither pane can be dragged shut, so the minimum and maximum heights hold.
        splitter->setChildrenCollapsible(false);
        return splitter;
    }
    auto* scroll = new QScrollArea(mainPage_);
    scroll->setObjectName(QStringLiteral("songColumnScroll"));
    // The column takes the scroll area's width and only scrolls vertically.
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
    // The left header names the current branch, editable unless editing is restricted, with no
    // branch list to choose from.
    auto* leftHeader = new BranchPaneHeader(project_->currentBranchName(), !vm.isEditingRestricted(), std::nullopt, {}, left);
    // Both headers build a label named branchName; renaming the left one keeps the two apart.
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
    // The right header's choices are every other branch sorted by name; picking one sets the
    // secondary branch and so changes the compare.
    std::vector<Branch> others;
    for (const auto& b : project_->dag().allBranches())
        if (b.name != project_->currentBranchName()) others.push_back(b);
    std::sort(others.begin(), others.end(), [](const Branch& a, const Branch& b) { return a.name < b.name; });
    rightLayout->addWidget(new BranchPaneHeader(
        *vm.secondaryBranchName(), false, std::move(others),
        [this](const std::string& name) { viewModel_->setSecondaryBranchName(name); }, right));
    const auto other = project_->stateForBranch(*vm.secondaryBranchName());
    // The other branch's tempo is used when its state has a song, the project's otherwise.
    const double tempo = other && other->song ? other->song->tempo : project_->tempo();
    // One preview for the whole compare: moved into each rebuilt layout so its playback goes on.
    if (!branchPreview_) {
        // buildMainArea only splits when this state exists; the empty state covers the lookup
        // type.
        branchPreview_ = new BranchPreviewDetailView(other.value_or(ProjectState{}), tempo, project_->storageFolder(), right);
    } else {
        branchPreview_->setParent(right);
        // setInputs swaps in the current secondary branch's state and tempo without rebuilding the
        // preview.
        branchPreview_->setInputs(other.value_or(ProjectState{}), tempo);
    }
    rightLayout->addWidget(branchPreview_, 1);
    splitter->addWidget(left);
    splitter->addWidget(right);
    // A balanced split whatever the two panes would like.
    splitter->setStretchFactor(0, 1);
    splitter->setStretchFactor(1, 1);
    // Ignoring the panes' width hints leaves the 1:1 stretch factors to decide the split.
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
            // typing_ is true only for the length of the view-model call, so anything it triggers
            // can tell an edit typed in this field.
            typing_ = true;
            viewModel_->setEditedSongName(text.toStdString());
            typing_ = false;
        });
        connect(field, &QLineEdit::returnPressed, this, [this] { viewModel_->commitSongNameEdit(); });
        field->installEventFilter(this); // Escape
        layout->addWidget(field);
        // Opening takes the keyboard, the old name selected; a rebuild while typing keeps the caret.
        if (!property("renaming").toBool()) focusWhenShown_ = field;
        setProperty("renaming", true);
    } else {
        // Clearing the flag makes the next rename take focus again.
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
        connect(edit, &QToolButton::clicked, this, [this] {
            // The edit starts in the view model, and rebuildNow replaces the title with the field
            // at once.
            viewModel_->beginSongNameEdit();
            rebuildNow();
        });
        auto* row = new QHBoxLayout();
        row->addWidget(title, 1);
        row->addWidget(edit);
        layout->addLayout(row);
    }

    // 2. Tempo or shared-by line.
    if (sharedSongInfo_) {
        auto* row = new QHBoxLayout();
        row->setSpacing(8);
        // An avatar is shown only for a URL with both scheme and host; the picture drawn is
        // ownerAvatar_, a grey circle until it loads.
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
        const bool readOnlyShare = banner == Banner::readOnly;
        // Viewing an older version of a song shared to read only: the one way offered is back.
        const bool viewingOlder = project_->checkedOutCommitID().has_value();
        // Each banner kind gets its own object name, and only the older-version banner is
        // outlined.
        const char* name = older           ? "olderVersionBanner"
                           : readOnlyShare ? "readOnlyBanner"
                                           : "protectedBranchBanner";
        auto* box = bannerBox(column, name, older);
        auto* v = new QVBoxLayout(box);
        v->setSpacing(12);
        auto* head = new QHBoxLayout();
        auto* icon = new QLabel(box);
        icon->setPixmap(
            symbolPixmap(older || readOnlyShare ? Symbol::eyeFill : Symbol::lockFill, 18, orange));
        head->addWidget(icon);
        auto* title = coloured(plain(older || readOnlyShare ? QStringLiteral("Read-Only Mode")
                                                            : QStringLiteral("Protected Branch"),
                                     box),
                               orange);
        title->setFont(scaled(title->font(), 1.1, true));
        head->addWidget(title);
        head->addStretch(1);
        v->addLayout(head);
        QString line;
        if (older)
            line = QStringLiteral("You are viewing an older version. Create a branch to make changes.");
        else if (readOnlyShare)
            line = viewingOlder
                       ? QStringLiteral("This song is shared with you to read only. You are viewing an older "
                                        "version of it.")
                       : QStringLiteral("This song is shared with you to read only.");
        else
            line = QStringLiteral("This branch is protected. Create a new branch to make changes.");
        v->addWidget(secondary(plain(line, box, "bannerText")));
        auto* buttons = new QHBoxLayout();
        buttons->addStretch(1);
        // One flag gates every banner button, so all wait while branch actions are held.
        const bool allowed = vm.branchActionsEnabled();
        // Return to HEAD is offered for an older version, and for a read-only share only while an
        // older commit is checked out.
        if (older || (readOnlyShare && viewingOlder)) {
            // The doubled ampersand shows one ampersand instead of marking a shortcut letter.
            auto* exit = button(QStringLiteral("Exit && Return to HEAD"), Symbol::arrowUturnBackward, box, "exitToHead");
            exit->setEnabled(allowed);
            connect(exit, &QPushButton::clicked, this, [this] { viewModel_->returnToLatest(); });
            buttons->addWidget(exit);
        }
        // Read-only shares get no branch creation.
        if (!readOnlyShare) {
            auto* create =
                button(older ? QStringLiteral("Create Branch Here") : QStringLiteral("Create Branch"),
                       Symbol::plusCircle, box, "createBranchHere");
            create->setEnabled(allowed);
            connect(create, &QPushButton::clicked, this, [this] {
                viewModel_->setShowingCreateBranch(true);
                rebuildNow();
            });
            buttons->addWidget(create);
        }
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
        // Switching is off while a commit is checked out or branch actions are held.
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
            connect(newBranch, &QPushButton::clicked, this, [this] {
                viewModel_->setShowingCreateBranch(true);
                rebuildNow();
            });
            row->addWidget(newBranch);
            // Merge needs a second branch to merge from and is not offered on shared songs.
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
        field->installEventFilter(this); // Escape
        // Opening the form gives its field the keyboard; a later rebuild keeps whatever has it.
        if (!property("branchFormOpen").toBool()) focusWhenShown_ = field;
        setProperty("branchFormOpen", true);
        auto* create = new QPushButton(QStringLiteral("Create"), form);
        create->setObjectName(QStringLiteral("createBranchButton"));
        create->setAutoDefault(false);
        // Create starts enabled only for a non-empty name with branch actions allowed.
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
        // Return acts only while Create is enabled; the button is the connection's context, so the
        // link goes with it.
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

    // Closing the form clears the flag, so the next opening focuses its field again.
    if (!vm.showingCreateBranch()) setProperty("branchFormOpen", false);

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
            // Ampersands are doubled so a branch name shows as written rather than setting a
            // shortcut.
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
        // The panel model is kept while it is for the same preview; a different preview gets a
        // fresh one.
        if (!mergePanel_ || !mergePanel_->isFor(*vm.mergePreview()))
            mergePanel_ = std::make_shared<MergeDiffPreviewModel>(*vm.mergePreview());
        auto* panel = new MergeDiffPreviewView(
            mergePanel_,
            [this](MergeSelection selection) {
                // The preview may be gone by the time the user accepts, so it is checked again
                // here.
                if (viewModel_->mergePreview()) viewModel_->acceptMerge(*viewModel_->mergePreview(), selection);
            },
            [this] { viewModel_->cancelMerge(); }, column);
        holdOffWhileRecording(panel, "mergeApplySelected", vm.branchActionsEnabled());
        layout->addSpacing(12);
        layout->addWidget(panel);
        layout->addSpacing(12);
    } else {
        // Without a preview, or once conflicts are shown, the panel model is dropped.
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
        auto* line = coloured(plain(QString::fromStdString(*vm.mergeMessage()), column, "mergeMessage"),
                              vm.mergeMessageIsFailure() ? red : greenColour);
        line->setWordWrap(true);
        layout->addWidget(line);
        // A new message while the line shows does not restart the timer.
        if (!mergeMessageTimer_) {
            // A single-shot timer owned by the view; on timeout it deletes itself later and clears
            // the message.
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
        // The heading counts only active tracks; deleted ones are counted in their own section.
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
            // Any press on the button opens the menu at once.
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
        // The property is unset on the first build, which reads as false, so the section starts
        // collapsed.
        const bool expanded = property("deletedExpanded").toBool();
        header->setIcon(symbolIcon(expanded ? Symbol::chevronDown : Symbol::chevronRight));
        header->setText(QStringLiteral("Deleted Tracks (%1)").arg(deleted.size()));
        connect(header, &QToolButton::clicked, this, [this] {
            // Toggling the property and rebuilding redraws the section open or shut.
            setProperty("deletedExpanded", !property("deletedExpanded").toBool());
            scheduleRebuild();
        });
        v->addWidget(header);
        if (expanded) {
            // One time for all rows keeps their relative times consistent.
            const Date now = Date::now();
            for (const auto& t : deleted) {
                auto* row = new QFrame(section);
                // A per-track object name makes the style selector match only this row.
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
                // An empty time text leaves out the deleted-at line.
                if (!when.empty()) {
                    auto* date = secondary(plain(QStringLiteral("Deleted ") + QString::fromStdString(when), row,
                                                 "deletedTrackTime"));
                    date->setFont(scaled(date->font(), 0.85));
                    texts->addWidget(date);
                }
                h->addLayout(texts, 1);
                if (!readOnly) {
                    auto* restore = button(QStringLiteral("Restore"), Symbol::arrowUturnBackward, row, "restoreTrackButton");
                    // Each button captures its own track id by value.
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
        // The button opens a confirmation rather than deleting.
        connect(remove, &QPushButton::clicked, this, [this] { viewModel_->setShowingDeleteConfirmation(true); });
        v->addWidget(remove, 0, Qt::AlignLeft);
        layout->addWidget(box);
    }
    // The stretch keeps the sections packed at the top when the column is taller than they need.
    layout->addStretch(1);
    return column;
}

} // namespace qv
