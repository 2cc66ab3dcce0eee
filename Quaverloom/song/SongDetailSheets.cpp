/*
 * Keeps the screen's modal sheets in step with the view model's flags. syncSheets runs at the end
 * of every rebuild. It opens a dialog for each flag that has turned on, and closes the dialog of
 * each flag that has turned off. Open dialogs are held in sheets_ under their object names. When
 * the user closes a sheet, its finished signal runs a clear step that turns the flag off in the
 * view model. That change comes back through the next rebuild, which finds the flag off and the
 * entry already handled.
 */
#include "SongDetailView.h"

#include <algorithm>

#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QVBoxLayout>

#include "SongSheets.h"
#include "history/CommitsModalView.h"
#include "history/DAGViewer.h"
#include "history/merge/BranchCompareViews.h"
#include "history/merge/ConflictResolutionView.h"
#include "project/SongProject.h"
#include "ui/Symbols.h"
#include "SongDetailParts.h"

namespace qv {

using namespace songparts;

void SongDetailView::syncSheets() {
    auto& vm = *viewModel_;
    // make builds the dialog, and clear resets the view model's flag when the dialog finishes; a
    // flag that stays on never builds a second dialog.
    auto sync = [&](const char* name, bool wanted, const std::function<QDialog*()>& make,
                    const std::function<void()>& clear) {
        // operator[] adds an empty entry the first time a name is seen, so the null check below
        // works for sheets never opened.
        auto& sheet = sheets_[name];
        if (wanted && !sheet) {
            QDialog* dialog = make();
            // The dialog deletes itself once closed, so the screen keeps no ownership of it after
            // that.
            dialog->setAttribute(Qt::WA_DeleteOnClose);
            // clear runs however the dialog finishes (accepted, rejected or closed), so every way
            // out resets the flag.
            connect(dialog, &QDialog::finished, this, [clear] { clear(); });
            sheet = dialog;
            // open() shows the dialog window-modal and returns at once, so the rebuild that called
            // this carries on.
            dialog->open();
        } else if (!wanted && sheet) {
            // The entry is emptied and the dialog disconnected from this screen before it closes.
            // Without that, closing because the flag went off would also fire finished and run
            // clear, resetting the view model a second time.
            QDialog* dialog = sheet.data();
            sheet = nullptr;
            dialog->disconnect(this);
            dialog->close();
        }
    };
    // Confirming hands onDelete_ to the view model, which does the deletion; dismissing cancels
    // it.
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
             // The sheet's action clears the library's song selection when a library was given;
             // library_ may be null, and then the action does nothing.
             return new UpdateRequiredSheet(
                 [this] {
                     if (library_) library_->clearSongSelection();
                 },
                 this);
         },
         [this] { viewModel_->setShowingUpdateRequired(false); });
    // Built once while the flag stays on. It holds the conflict view when both the conflict view
    // model and the pending project exist, and otherwise a busy bar with a loading line.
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
                 // follow copies the view model's completing state into the view; the guard turns
                 // it into a no-op once the view is destroyed.
                 const auto follow = [this, guard] {
                     if (guard) guard->setRunning(viewModel_->isCompletingRemoteMerge());
                 };
                 // After handing the chosen set to the view model, the view is disabled at once if
                 // the merge is now under way.
                 view->setOnComplete([this, follow](RemoteMergeConflictSet set) {
                     viewModel_->completeRemoteMerge(set);
                     follow();
                 });
                 // The view is the connection's context, so the connection ends when the view is
                 // destroyed.
                 connect(viewModel_, &SongDetailViewModel::changed, view, follow);
                 v->addWidget(view);
             } else {
                 auto* spinner = new QProgressBar(sheet);
                 // A 0..0 range turns the progress bar into a busy indicator with no percentage.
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
             // Only a shared song with read access is read-only; an own song (no shared info) can
             // always be edited.
             const bool readOnly = sharedSongInfo_ && sharedSongInfo_->accessLevel == AccessLevel::read;
             // The sheet shows a failed tag change itself; the screen keeps showing it after.
             return new CommitsModalView(
                 *project_,
                 [this] {
                     // This save uses throwingSave_, the unwrapped save, so the sheet receives the
                     // exception. The error is recorded on the screen first and then rethrown.
                     if (!throwingSave_) return;
                     try {
                         throwingSave_(project_);
                     } catch (const std::exception& e) {
                         viewModel_->setSaveError(std::string(e.what()));
                         throw;
                     }
                     // Reached only when the save returned normally, so a success clears an
                     // earlier save error.
                     viewModel_->setSaveError(std::nullopt);
                 },
                 !readOnly, this);
         },
         [this] { viewModel_->setShowingCommits(false); });
    sync("shareSheet", vm.showingShareModal(),
         [this]() -> QDialog* {
             // The share sheet comes from the hook set through setCollabSheets; with no hook, a
             // sheet explains that sharing needs a sign-in.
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
                 // No shared info means the song is the user's own.
                 in.isOwner = !sharedSongInfo_;
                 // Anyone but a read-only collaborator may create merge requests.
                 in.canCreate = !sharedSongInfo_ || sharedSongInfo_->accessLevel != AccessLevel::read;
                 // Every branch name from the song's history graph is offered, along with the
                 // branch currently checked out.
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
             // Built with an empty text; the text is set below as plain text, so the error message
             // is never read as rich text.
             auto* box = new QMessageBox(QMessageBox::Warning, QStringLiteral("Export Error"), {}, QMessageBox::Ok, this);
             box->setObjectName(QStringLiteral("exportErrorAlert"));
             box->setTextFormat(Qt::PlainText);
             // value_or only guards the call; the flag that opens this box is the error being
             // present.
             box->setText(QString::fromStdString(viewModel_->exportError().value_or("")));
             box->setWindowModality(Qt::WindowModal);
             return box;
         },
         [this] { viewModel_->setExportError(std::nullopt); });
}

} // namespace qv
