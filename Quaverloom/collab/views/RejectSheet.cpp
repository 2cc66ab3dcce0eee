/*
 * Builds the reject dialog: a headline question, a multi-line reason editor, a hint, a hidden
 * error label, and Cancel and Reject buttons. Each user act is passed on to an optional callback,
 * and nothing is decided here. The presenter sends its state back through setReason, setSubmitting
 * and setError. Escape and the title-bar close button both go through reject(), which reports
 * onDismiss and hides the dialog itself only when no callback is set.
 */
#include "collab/views/RejectSheet.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QVBoxLayout>

#include "collab/views/CollabWidgets.h"
#include "collab/views/MergeRequestLook.h"

namespace qv {

RejectMergeRequestSheet::RejectMergeRequestSheet(QWidget* parent)
    : QDialog(parent) {
    setObjectName(QStringLiteral("rejectSheet"));
    setWindowTitle(QStringLiteral("Reject Merge Request"));
    setFixedSize(400, 300);
    auto* column = new QVBoxLayout(this);
    column->setSpacing(20);
    auto* question = plainLabel(QStringLiteral("Why are you rejecting this merge request?"), this);
    applyTextStyle(question, TextStyle::headline);
    column->addWidget(question, 0, Qt::AlignHCenter);
    reason_ = new QPlainTextEdit(this);
    reason_->setObjectName(QStringLiteral("rejectReason"));
    reason_->setMinimumHeight(100);
    reason_->setAccessibleName(QStringLiteral("Reason"));
    column->addWidget(reason_, 1);
    auto* hint = plainLabel(QStringLiteral("Optional - helps the author understand what changes are needed"), this);
    hint->setWordWrap(true);
    applyTextStyle(hint, TextStyle::caption);
    secondaryText(hint);
    column->addWidget(hint);
    error_ = plainLabel(QString(), this);
    error_->setObjectName(QStringLiteral("rejectError"));
    error_->setWordWrap(true);
    error_->setStyleSheet(QStringLiteral("color: #d70015;"));
    error_->hide();
    column->addWidget(error_);
    auto* buttons = new QHBoxLayout();
    cancel_ = new QPushButton(QStringLiteral("Cancel"), this);
    cancel_->setObjectName(QStringLiteral("rejectCancel"));
    // Like Reject below, Cancel is not an auto-default button, so neither button takes over the
    // Return key while the reason has focus.
    cancel_->setAutoDefault(false);
    buttons->addWidget(cancel_);
    buttons->addStretch();
    reject_ = new BusyButton(QStringLiteral("Reject"), this);
    reject_->setObjectName(QStringLiteral("rejectConfirm"));
    reject_->setAutoDefault(false); // Return types a line break in the reason
    reject_->setStyleSheet(QStringLiteral("QPushButton { color: white; background: #ff3b30; border-radius: 6px;"
                                          " padding: 5px 16px; } QPushButton:disabled { background: #ff9d97; }"));
    buttons->addWidget(reject_);
    column->addLayout(buttons);

    // Each edit reports the whole text. A missing callback makes the edit purely local.
    connect(reason_, &QPlainTextEdit::textChanged, this, [this] {
        if (onReasonChanged) onReasonChanged(reason_->toPlainText().toStdString());
    });
    connect(cancel_, &QPushButton::clicked, this, [this] {
        if (onCancel) onCancel();
    });
    connect(reject_, &QPushButton::clicked, this, [this] {
        if (onReject) onReject();
    });
}

void RejectMergeRequestSheet::setReason(const std::string& reason) {
    const QString text = QString::fromStdString(reason);
    // setPlainText would emit textChanged and call onReasonChanged again. Skipping an unchanged
    // echo keeps a presenter that writes each reported reason back from calling itself in a loop.
    if (reason_->toPlainText() != text) reason_->setPlainText(text);
}

std::string RejectMergeRequestSheet::reason() const {
    return reason_->toPlainText().toStdString();
}

void RejectMergeRequestSheet::setSubmitting(bool submitting) {
    // Only the Reject button shows that a rejection is running. The editor and Cancel stay usable.
    reject_->setBusy(submitting);
}

void RejectMergeRequestSheet::setError(const std::optional<std::string>& message) {
    // The text is cleared through value_or(""), and visibility follows has_value alone. For
    // example, setError(std::nullopt) hides the line, while setError("") shows an empty red line.
    error_->setText(QString::fromStdString(message.value_or("")));
    error_->setVisible(message.has_value());
}

// QDialog's Escape handling calls reject(). Overriding it means a presenter listening on onDismiss
// decides when the sheet goes away, instead of QDialog closing it with a rejected result.
void RejectMergeRequestSheet::reject() {
    if (onDismiss) onDismiss();
    else hide();
}

void RejectMergeRequestSheet::closeEvent(QCloseEvent* event) {
    // Ignoring the event keeps the window open. reject() then reports onDismiss, or hides the
    // sheet when nobody listens.
    event->ignore(); // the presenter closes the sheet
    reject();
}

} // namespace qv
