#pragma once

#include <QWidget>

#include <functional>
#include <memory>
#include <vector>

#include "history/merge/ChangeNotifier.h"
#include "history/merge/ConflictChoices.h"
#include "history/merge/ConflictResolutionViewModel.h"

class QLabel;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace qv {

namespace merge {
class OptionButton;
}

// The sheet in which the conflicts of a sync merge are settled property by property. It changes
// only its view model's resolutions; "Complete Merge" hands the host a copy of the set taken at the
// tap and stays disabled while the host runs it (`setRunning`), so a merge is never completed twice.
class ConflictResolutionView : public QWidget {
    Q_OBJECT
public:
    using CompleteAction = std::function<void(RemoteMergeConflictSet)>;
    using CancelAction = std::function<void()>;

    ConflictResolutionView(std::shared_ptr<ConflictResolutionViewModel> viewModel, CompleteAction onComplete,
                           CancelAction onCancel, QWidget* parent = nullptr);
    ~ConflictResolutionView() override;

    void setOnComplete(CompleteAction onComplete) { onComplete_ = std::move(onComplete); }
    // The host's completion is under way (true) or over without closing the sheet (false).
    void setRunning(bool running);
    bool isRunning() const { return gate_.running(); }

private:
    struct Card {
        QWidget* frame;
        QLabel* check;
        merge::OptionButton* keepLocal;
        merge::OptionButton* acceptRemote;
    };
    void buildCards();
    void refresh();

    std::shared_ptr<ConflictResolutionViewModel> viewModel_;
    CompleteAction onComplete_;
    CancelAction onCancel_;
    ChangeNotifier::Token token_ = 0;
    RunGate gate_;
    QLabel* localName_ = nullptr;
    QLabel* remoteName_ = nullptr;
    QProgressBar* progress_ = nullptr;
    QLabel* progressText_ = nullptr;
    QScrollArea* list_ = nullptr;
    QWidget* empty_ = nullptr;
    std::vector<Card> cards_;
    QPushButton* complete_ = nullptr;
};

} // namespace qv
