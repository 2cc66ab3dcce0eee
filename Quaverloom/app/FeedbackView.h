#pragma once

#include <QDialog>
#include <QObject>
#include <QUrl>

#include <chrono>
#include <string>

#include "account/AccountConfig.h"

class QLabel;
class QLineEdit;
class QNetworkAccessManager;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QStackedWidget;

namespace qv {

class WrappingLabel;

// The feedback form's state and its one request: POST <server>/api/feedback with {"email"?, "message"}.
// Main thread only; `changed` follows every change of the state below.
class FeedbackViewModel : public QObject {
    Q_OBJECT
public:
    enum class SubmitStatus { error, idle, success };

    explicit FeedbackViewModel(QUrl serverBase = QUrl(QString::fromLatin1(serverBaseAddress)),
                               std::chrono::milliseconds timeout = std::chrono::seconds(60),
                               QObject* parent = nullptr);

    const QString& email() const { return email_; }
    const QString& message() const { return message_; }
    void setEmail(const QString& email);
    void setMessage(const QString& message);

    bool isSubmitting() const { return isSubmitting_; }
    SubmitStatus submitStatus() const { return status_; }
    // The text of the `error` status.
    const QString& errorMessage() const { return errorMessage_; }
    // Sending needs a message with something besides white space, and no request under way.
    bool canSubmit() const;

    QUrl endpoint() const;
    void submitFeedback();

    // At most this many characters of a server's answer are shown.
    static constexpr int maxServerExcerpt = 200;
    // What the user sees of a failed answer's body: UTF-8 text with control characters and runs of
    // white space made single spaces, cut to maxServerExcerpt characters; "Unknown error" for bytes
    // that are not UTF-8.
    static QString serverExcerpt(const QByteArray& body);

signals:
    void changed();

private:
    void fail(const QString& text);

    QUrl serverBase_;
    std::chrono::milliseconds timeout_;
    QNetworkAccessManager* network_;
    QString email_, message_, errorMessage_;
    bool isSubmitting_ = false;
    SubmitStatus status_ = SubmitStatus::idle;
};

// The "Send Feedback" sheet.
class FeedbackView : public QDialog {
    Q_OBJECT
public:
    explicit FeedbackView(FeedbackViewModel* model = nullptr, QWidget* parent = nullptr);
    FeedbackViewModel& model() const { return *model_; }

private:
    void refresh();

    FeedbackViewModel* model_;
    QStackedWidget* pages_;
    QLineEdit* emailField_;
    QPlainTextEdit* messageEditor_;
    WrappingLabel* errorLabel_;
    QPushButton* sendButton_;
    QProgressBar* sendingIndicator_;
    QPushButton* doneButton_;
    bool refocusSend_ = false;
};

} // namespace qv
