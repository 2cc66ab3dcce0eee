#pragma once

#include <QDialog>
#include <QPointer>

#include <functional>

#include "collab/MergeRequestDetailModel.h"
#include "collab/views/RejectSheet.h"
#include "log/Logger.h"

class QLabel;
class QPlainTextEdit;
class QPushButton;
class QStackedLayout;
class QVBoxLayout;

namespace qv {

class BusyButton;
class MergeRequestClient;

// "Merge Request": one request of a song with its comments. Everyone may comment; the song's owner
// may, while the request is open, approve it or reject it with a reason. An approval reads the request
// again first: still open, it is handed to `onApproveMerge` (the song screen merges, then approves on
// the server); closed meanwhile, the sheet shows it so and says nothing was merged. Failed rejections
// and comments are shown here and logged. It never closes itself; "Done" rejects the dialog. Main
// thread.
class MergeRequestDetailSheet : public QDialog {
public:
    using Clock = std::function<Date()>;

    MergeRequestDetailSheet(Uuid songID, Uuid mergeRequestID, bool isOwner, MergeRequestClient& client,
                            std::function<void(const MergeRequest&)> onStatusChange,
                            std::function<void(const ApprovedMergeInfo&)> onApproveMerge, Clock clock = {},
                            QWidget* parent = nullptr);

    const MergeRequestDetailModel& model() const { return model_; }
    RejectMergeRequestSheet* rejectSheet() const { return rejectSheet_; }

    void load();
    void approve();
    void showRejectSheet();
    void sendReject();
    void sendComment();

private:
    void refresh();
    void rebuildSections();
    void rebuildComments();
    QWidget* header(const MergeRequest& request, QWidget* parent);
    QWidget* ownerPanel(QWidget* parent); // of the shown request
    QWidget* closedBanner(const MergeRequest& request, QWidget* parent);

    MergeRequestDetailModel model_;
    MergeRequestClient& client_;
    std::function<void(const MergeRequest&)> onStatusChange_;
    std::function<void(const ApprovedMergeInfo&)> onApproveMerge_;
    Clock clock_;
    Logger logger_{"MergeRequest"};
    bool syncing_ = false;

    QStackedLayout* stack_;
    QWidget* loadingPage_;
    QWidget* errorPage_;
    QLabel* errorText_;
    QWidget* contentPage_;
    QWidget* emptyPage_;
    QWidget* body_;
    QVBoxLayout* sections_;
    QVBoxLayout* comments_;
    QLabel* commentsHeading_;
    QPlainTextEdit* commentEditor_;
    BusyButton* send_;
    QLabel* commentError_;
    QPointer<RejectMergeRequestSheet> rejectSheet_;
};

} // namespace qv
