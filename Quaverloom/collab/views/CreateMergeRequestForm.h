#pragma once

#include <QDialog>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "collab/CollabRecords.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace qv {

class MergeRequestClient;

// The rules of the new-merge-request form, without widgets.
struct MergeRequestDraft {
    std::string sourceBranch;          // "" until chosen
    std::string targetBranch = "main";
    std::string title;
    std::string description;

    // The current branch as source (unless it is "main" or unknown); "main" or the first branch as target.
    void selectDefaultBranches(const std::vector<std::string>& branches, const std::string& currentBranch);
    // Branches each picker offers: every branch but the other picker's choice, in the given order.
    std::vector<std::string> sourceOptions(const std::vector<std::string>& branches) const;
    std::vector<std::string> targetOptions(const std::vector<std::string>& branches) const;
    bool branchesEqual() const { return !sourceBranch.empty() && sourceBranch == targetBranch; }
    bool isValid() const;
    std::string trimmedTitle() const;
    // None when only white space was written.
    std::optional<std::string> trimmedDescription() const;
};

// "New Merge Request": creates the request on the server and hands it to `onCreate`; stays open
// after a success (its opener closes it), shows a failure in place. Main thread.
class CreateMergeRequestForm : public QDialog {
public:
    CreateMergeRequestForm(Uuid songID, std::vector<std::string> branches, std::string currentBranch,
                           std::function<void(const MergeRequest&)> onCreate, MergeRequestClient& client,
                           QWidget* parent = nullptr);

    const MergeRequestDraft& draft() const { return draft_; }
    bool isCreating() const { return isCreating_; }
    const std::optional<std::string>& error() const { return error_; }
    void submit();

private:
    void refresh();

    Uuid songID_;
    std::vector<std::string> branches_;
    std::function<void(const MergeRequest&)> onCreate_;
    MergeRequestClient& client_;
    MergeRequestDraft draft_;
    bool isCreating_ = false;
    std::optional<std::string> error_;
    bool refreshing_ = false;

    QComboBox* source_;
    QComboBox* target_;
    QLabel* footer_;
    QLineEdit* title_;
    QPlainTextEdit* description_;
    QLabel* errorLabel_;
    QPushButton* create_;
};

} // namespace qv
