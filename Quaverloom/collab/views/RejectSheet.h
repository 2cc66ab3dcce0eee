#pragma once

#include <QDialog>

#include <functional>
#include <optional>
#include <string>

class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace qv {

class BusyButton;

// The owner's "Reject Merge Request" sheet: an optional reason, "Cancel" and "Reject". It keeps no
// state of its own and never closes itself: the presenter holds the reason (`setReason`, told of every
// edit through `onReasonChanged`), says whether its rejection runs, shows its failure, and closes the
// sheet. Escape or the window's close button report `onDismiss`.
class RejectMergeRequestSheet : public QDialog {
public:
    explicit RejectMergeRequestSheet(QWidget* parent = nullptr);

    std::function<void(const std::string&)> onReasonChanged;
    std::function<void()> onReject;
    std::function<void()> onCancel;
    std::function<void()> onDismiss;

    // Replaces the editor's text only when it differs, so typing keeps its cursor.
    void setReason(const std::string& reason);
    std::string reason() const;
    void setSubmitting(bool submitting);
    void setError(const std::optional<std::string>& message);

    void reject() override;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    QPlainTextEdit* reason_;
    QPushButton* cancel_;
    BusyButton* reject_;
    QLabel* error_;
};

} // namespace qv
