#pragma once

#include <QFrame>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "history/merge/ConflictChoices.h"

class QPushButton;

namespace qv {

namespace merge {
class OptionButton;
}

// The conflict step of a selective merge: for each property both branches changed, Ours or Theirs.
// "Apply with Resolutions" hands a copy of the choices to the host once; "Back" hands nothing. The
// choices live in a model the host may keep across rebuilds of its screen.
class SelectiveMergeConflictView : public QFrame {
    Q_OBJECT
public:
    using ResolveAction = std::function<void(std::vector<Conflict>)>;
    using CancelAction = std::function<void()>;

    SelectiveMergeConflictView(std::shared_ptr<SelectiveMergeChoices> choices, std::string sourceBranch,
                               std::string targetBranch, ResolveAction onResolve, CancelAction onCancel,
                               QWidget* parent = nullptr);
    SelectiveMergeConflictView(std::vector<Conflict> conflicts, std::string sourceBranch, std::string targetBranch,
                               ResolveAction onResolve, CancelAction onCancel, QWidget* parent = nullptr);

    const std::shared_ptr<SelectiveMergeChoices>& choices() const { return choices_; }

private:
    struct Row {
        merge::OptionButton* ours;
        merge::OptionButton* theirs;
    };
    void refresh();

    std::shared_ptr<SelectiveMergeChoices> choices_;
    std::string sourceBranch_, targetBranch_;
    ResolveAction onResolve_;
    CancelAction onCancel_;
    std::vector<Row> rows_;
    QPushButton* apply_ = nullptr;
    std::vector<QWidget*> controls_;
};

} // namespace qv
