#pragma once

#include <QDialog>
#include <QPointer>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "collab/CollabRecords.h"

class QLabel;
class QStackedLayout;
class QTabBar;
class QVBoxLayout;

namespace qv {

class MergeRequestClient;
class MergeRequestDetailSheet;

// "5 min. ago", "2 hr. ago", "3 days ago": `then` relative to `now`, abbreviated, English.
std::string relativeTimeText(Date then, Date now);

// The rules of the merge-request list, without widgets: the loaded requests in server order and
// the two tabs derived from them.
struct MergeRequestListState {
    std::vector<MergeRequest> mergeRequests;
    std::vector<MergeRequest> openMergeRequests() const;
    std::vector<MergeRequest> closedMergeRequests() const;
    // A created request goes first.
    void insertCreated(MergeRequest request);
    // Replaces the request with the same id in place; unknown ids change nothing.
    void replace(const MergeRequest& updated);
};

// The "Merge Requests" sheet of a song: open and closed tabs over the server's list. Main thread.
class MergeRequestListWindow : public QDialog {
public:
    using Clock = std::function<Date()>;
    // `client` defaults to a client of the shared user API.
    MergeRequestListWindow(Uuid songID, bool isOwner, MergeRequestClient* client = nullptr, Clock clock = {},
                           QWidget* parent = nullptr);

    const MergeRequestListState& state() const { return state_; }
    bool isLoading() const { return isLoading_; }
    const std::optional<std::string>& error() const { return error_; }
    int selectedTab() const;
    void setSelectedTab(int tab);
    void loadMergeRequests();
    // What the create and detail sheets report.
    void mergeRequestCreated(MergeRequest request);
    void statusChanged(const MergeRequest& updated);
    // Told when "New" is pressed.
    std::function<void()> onNew;
    // Told, after both sheets have closed, when the owner approves a request in its detail sheet; the
    // song screen merges the branches, then approves the request on the server.
    std::function<void(const ApprovedMergeInfo&)> onApproveMerge;

    // The detail sheet of a request, as a click on its row opens it; one at a time.
    void openDetail(const Uuid& mergeRequestID);
    MergeRequestDetailSheet* detail() const;

private:
    void refresh();
    void closeDetail();
    QWidget* row(const MergeRequest& request, QWidget* parent);

    Uuid songID_;
    bool isOwner_;
    MergeRequestClient* client_;
    Clock clock_;
    MergeRequestListState state_;
    bool isLoading_ = true;
    std::optional<std::string> error_;
    unsigned generation_ = 0;

    QStackedLayout* stack_;
    QWidget* loadingPage_;
    QWidget* errorPage_;
    QWidget* listPage_;
    QLabel* errorText_;
    QTabBar* tabs_;
    QVBoxLayout* rows_;
    QPointer<MergeRequestDetailSheet> detail_;
};

} // namespace qv
