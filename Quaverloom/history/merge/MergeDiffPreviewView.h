#pragma once

#include <QFrame>

#include <functional>
#include <memory>
#include <vector>

#include "history/merge/MergeDiffPreviewModel.h"

class QCheckBox;
class QPushButton;

namespace qv {

// The merge panel: what merging the source branch into the current one brings, change by change,
// each with its checkbox. It edits only its model's selection and calls one of its two callbacks;
// the host removes it. The model outlives the widget when the host rebuilds its screen, so the
// user's choice survives a rebuild; a new model (a new panel for a preview) starts with everything.
class MergeDiffPreviewView : public QFrame {
    Q_OBJECT
public:
    using AcceptAction = std::function<void(MergeSelection)>;
    using DeclineAction = std::function<void()>;

    MergeDiffPreviewView(std::shared_ptr<MergeDiffPreviewModel> model, AcceptAction onAccept, DeclineAction onDecline,
                         QWidget* parent = nullptr);
    MergeDiffPreviewView(MergePreview preview, AcceptAction onAccept, DeclineAction onDecline,
                         QWidget* parent = nullptr);

    const std::shared_ptr<MergeDiffPreviewModel>& model() const { return model_; }

private:
    struct Box {
        QCheckBox* box;
        std::size_t section;
        Uuid id; // list rows only
        bool isFlag;
    };
    void build();
    void refresh();

    std::shared_ptr<MergeDiffPreviewModel> model_;
    AcceptAction onAccept_;
    DeclineAction onDecline_;
    std::vector<Box> boxes_;
    QPushButton* apply_ = nullptr;
};

} // namespace qv
