/*
 * Sends user feedback to a server and shows the result. FeedbackViewModel holds the email and
 * message, posts them as JSON to the feedback endpoint under the server base, and moves between
 * submitting, success and error, emitting changed after each change. FeedbackView is a dialog with
 * a form page and a thanks page; it pushes each edit into the model and redraws everything from
 * the model in refresh, so the model is the one source of what is shown.
 */
#include "FeedbackView.h"

#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QStringDecoder>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

#include "ui/Symbols.h"
#include "ui/UserText.h"

namespace qv {

namespace {
// Marks a reply aborted by the dialog's own limit timer, since abort alone reports a cancelled
// operation rather than a timeout.
constexpr const char* timedOutProperty = "qvTimedOut";
}

FeedbackViewModel::FeedbackViewModel(QUrl serverBase, std::chrono::milliseconds timeout, QObject* parent)
    : QObject(parent)
    , serverBase_(std::move(serverBase))
    , timeout_(timeout)
    , network_(new QNetworkAccessManager(this)) {}

// Equal values are ignored, so refresh writing the model's text back into the fields emits no
// second changed.
void FeedbackViewModel::setEmail(const QString& email) {
    if (email == email_) return;
    email_ = email;
    emit changed();
}

void FeedbackViewModel::setMessage(const QString& message) {
    if (message == message_) return;
    message_ = message;
    emit changed();
}

// A message of only spaces and newlines trims to empty, so it cannot be sent.
bool FeedbackViewModel::canSubmit() const {
    return !isSubmitting_ && !message_.trimmed().isEmpty();
}

// A base whose path is /v1 gives /v1/api/feedback; an empty path gives /api/feedback, as the slash
// is added whenever it is missing.
QUrl FeedbackViewModel::endpoint() const {
    QUrl base = serverBase_;
    QString path = base.path();
    if (!path.endsWith('/')) path += '/';
    base.setPath(path + "api/feedback");
    return base;
}

// Turns a server body into one short line: bytes that are not valid UTF-8 give Unknown error, and
// each run of spaces, control or format characters becomes a single space, with none kept at
// either end. For example, two spaces, bad, two newlines, request and a space become bad request.
// The loop stops one character past maxServerExcerpt so the check below can tell whether to cut.
QString FeedbackViewModel::serverExcerpt(const QByteArray& body) {
    QStringDecoder decoder(QStringDecoder::Utf8);
    const QString text = decoder.decode(body);
    if (decoder.hasError()) return QStringLiteral("Unknown error");
    QString cleaned;
    cleaned.reserve(std::min<qsizetype>(text.size(), maxServerExcerpt + 1));
    bool pendingSpace = false;
    for (const QChar c : text) {
        if (c.isSpace() || c.category() == QChar::Other_Control || c.category() == QChar::Other_Format) {
            pendingSpace = !cleaned.isEmpty();
            continue;
        }
        if (pendingSpace) cleaned += ' ';
        pendingSpace = false;
        cleaned += c;
        if (cleaned.size() > maxServerExcerpt) break;
    }
    if (cleaned.size() > maxServerExcerpt) {
        cleaned.truncate(maxServerExcerpt);
        // Never leave half of a surrogate pair.
        if (cleaned.back().isHighSurrogate()) cleaned.chop(1);
        // The ellipsis character marks that the text was cut.
        cleaned += QChar(0x2026);
    }
    return cleaned;
}

// Ends a request as failed; the message is what the form's error label shows.
void FeedbackViewModel::fail(const QString& text) {
    status_ = SubmitStatus::error;
    errorMessage_ = text;
    isSubmitting_ = false;
    emit changed();
}

// A second call while a request runs is ignored. The old status and error are cleared first, so
// the form drops a previous error as soon as sending starts.
void FeedbackViewModel::submitFeedback() {
    if (isSubmitting_) return;
    isSubmitting_ = true;
    status_ = SubmitStatus::idle;
    errorMessage_.clear();
    emit changed();

    QJsonObject body{{"message", message_}};
    // The email key is left out when the field is empty.
    if (!email_.isEmpty()) body.insert("email", email_);
    QNetworkRequest request(endpoint());
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    // Redirects are not followed, so a 3xx answer is not a success and ends in the failure branch
    // with its body excerpt.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    QNetworkReply* reply = network_->post(request, QJsonDocument(body).toJson(QJsonDocument::Compact));
    // The limit bounds the whole exchange: a server that trickles its answer is cut off too.
    auto* limit = new QTimer(reply);
    limit->setSingleShot(true);
    connect(limit, &QTimer::timeout, reply, [reply] {
        reply->setProperty(timedOutProperty, true);
        reply->abort();
    });
    limit->start(timeout_);
    connect(reply, &QNetworkReply::finished, this, [this, reply] {
        // deleteLater keeps the reply readable for the rest of this handler.
        reply->deleteLater();
        if (reply->property(timedOutProperty).toBool() || reply->error() == QNetworkReply::TimeoutError) {
            fail(QStringLiteral("The request timed out."));
            return;
        }
        const QVariant statusAttribute = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        const QByteArray answer = reply->readAll();
        // No HTTP status at all means the request never got an answer, so the network error text
        // is shown.
        if (!statusAttribute.isValid()) {
            // No HTTP answer at all: a transport failure.
            fail(reply->errorString());
            return;
        }
        const int status = statusAttribute.toInt();
        // Success clears both fields; refresh then empties the widgets and turns to the thanks
        // page.
        if (status >= 200 && status <= 299) {
            status_ = SubmitStatus::success;
            email_.clear();
            message_.clear();
            isSubmitting_ = false;
            emit changed();
            return;
        }
        fail(QStringLiteral("Failed to send feedback: ") + serverExcerpt(answer));
    });
}

// Without a model the dialog makes its own; a model that has no parent becomes the dialog's child
// so it lives as long as the dialog.
FeedbackView::FeedbackView(FeedbackViewModel* model, QWidget* parent)
    : QDialog(parent)
    , model_(model ? model : new FeedbackViewModel())
    , pages_(new QStackedWidget(this))
    , emailField_(new QLineEdit(this))
    , messageEditor_(new QPlainTextEdit(this))
    , errorLabel_(new WrappingLabel({}, this))
    , sendButton_(new QPushButton(this))
    , sendingIndicator_(new QProgressBar(sendButton_))
    , doneButton_(new QPushButton(QStringLiteral("Done"), this)) {
    if (!model_->parent()) model_->setParent(this);
    setWindowTitle(QStringLiteral("Send Feedback"));
    setObjectName(QStringLiteral("feedbackView"));
    setMinimumSize(400, 350);

    auto* form = new QWidget(pages_);
    auto* formLayout = new QVBoxLayout(form);
    formLayout->setSpacing(16);
    formLayout->setContentsMargins(0, 0, 0, 0);
    auto secondaryLabel = [form](const QString& text) {
        auto* label = new QLabel(text, form);
        label->setTextFormat(Qt::PlainText);
        QPalette p = label->palette();
        p.setColor(QPalette::WindowText, p.color(QPalette::PlaceholderText));
        label->setPalette(p);
        return label;
    };
    auto* emailColumn = new QVBoxLayout();
    emailColumn->setSpacing(4);
    emailColumn->addWidget(secondaryLabel(QStringLiteral("Email")));
    emailField_->setPlaceholderText(QStringLiteral("Optional"));
    emailField_->setObjectName(QStringLiteral("feedbackEmail"));
    emailColumn->addWidget(emailField_);
    formLayout->addLayout(emailColumn);
    auto* messageColumn = new QVBoxLayout();
    messageColumn->setSpacing(4);
    messageColumn->addWidget(secondaryLabel(QStringLiteral("Message")));
    messageEditor_->setObjectName(QStringLiteral("feedbackMessage"));
    messageEditor_->setMinimumHeight(120);
    messageEditor_->setStyleSheet(
        QStringLiteral("QPlainTextEdit { border: 1px solid rgba(128,128,128,0.3); border-radius: 6px; }"));
    messageColumn->addWidget(messageEditor_, 1);
    formLayout->addLayout(messageColumn, 1);
    errorLabel_->setObjectName(QStringLiteral("feedbackError"));
    errorLabel_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    errorLabel_->setStyleSheet(QStringLiteral("color: #d70015;"));
    formLayout->addWidget(errorLabel_);
    sendButton_->setObjectName(QStringLiteral("feedbackSend"));
    sendButton_->setDefault(true);
    // The progress indicator sits inside the button, before its "Sending..." text.
    sendingIndicator_->setObjectName(QStringLiteral("feedbackSending"));
    // A range of 0 to 0 makes the bar an endless busy indicator.
    sendingIndicator_->setRange(0, 0);
    sendingIndicator_->setTextVisible(false);
    sendingIndicator_->setFixedSize(28, 8);
    auto* inside = new QHBoxLayout(sendButton_);
    inside->setContentsMargins(10, 0, 10, 0);
    inside->addWidget(sendingIndicator_, 0, Qt::AlignVCenter);
    inside->addStretch();
    formLayout->addWidget(sendButton_);
    pages_->addWidget(form);

    auto* thanks = new QWidget(pages_);
    auto* thanksLayout = new QVBoxLayout(thanks);
    thanksLayout->setSpacing(8);
    thanksLayout->addStretch();
    auto* check = new QLabel(thanks);
    check->setPixmap(symbolPixmap(Symbol::checkmarkCircleFill, 40, QColor(52, 199, 89)));
    check->setAlignment(Qt::AlignCenter);
    thanksLayout->addWidget(check);
    auto* title = new QLabel(QStringLiteral("Thanks for your feedback!"), thanks);
    title->setObjectName(QStringLiteral("feedbackThanks"));
    QFont headline = title->font();
    headline.setBold(true);
    title->setFont(headline);
    title->setAlignment(Qt::AlignCenter);
    thanksLayout->addWidget(title);
    auto* subtitle = secondaryLabel(QStringLiteral("We'll review it soon."));
    subtitle->setParent(thanks);
    subtitle->setAlignment(Qt::AlignCenter);
    thanksLayout->addWidget(subtitle);
    thanksLayout->addStretch();
    pages_->addWidget(thanks);

    auto* buttons = new QHBoxLayout();
    auto* cancel = new QPushButton(QStringLiteral("Cancel"), this);
    cancel->setObjectName(QStringLiteral("feedbackCancel"));
    doneButton_->setObjectName(QStringLiteral("feedbackDone"));
    buttons->addWidget(cancel);
    buttons->addStretch();
    buttons->addWidget(doneButton_);

    auto* root = new QVBoxLayout(this);
    root->setSpacing(16);
    root->addWidget(pages_, 1);
    root->addLayout(buttons);

    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(doneButton_, &QPushButton::clicked, this, &QDialog::accept);
    // The message needs a lambda because QPlainTextEdit::textChanged carries no text.
    connect(emailField_, &QLineEdit::textChanged, model_, &FeedbackViewModel::setEmail);
    connect(messageEditor_, &QPlainTextEdit::textChanged, this,
            [this] { model_->setMessage(messageEditor_->toPlainText()); });
    connect(sendButton_, &QPushButton::clicked, model_, &FeedbackViewModel::submitFeedback);
    connect(model_, &FeedbackViewModel::changed, this, &FeedbackView::refresh);
    refresh();
}

void FeedbackView::refresh() {
    const bool sent = model_->submitStatus() == FeedbackViewModel::SubmitStatus::success;
    // Page 0 is the form, page 1 the thanks.
    pages_->setCurrentIndex(sent ? 1 : 0);
    doneButton_->setVisible(sent);
    // Text is written only when it differs, so the user's typing and cursor position are left
    // alone.
    if (emailField_->text() != model_->email()) emailField_->setText(model_->email());
    if (messageEditor_->toPlainText() != model_->message()) messageEditor_->setPlainText(model_->message());
    const bool failed = model_->submitStatus() == FeedbackViewModel::SubmitStatus::error;
    errorLabel_->setVisible(failed);
    errorLabel_->setText(failed ? model_->errorMessage() : QString());
    sendButton_->setText(model_->isSubmitting() ? QStringLiteral("Sending...")
                                                : QStringLiteral("Send Feedback"));
    sendingIndicator_->setVisible(model_->isSubmitting());
    // Disabling the focused button hands the focus on to Cancel, where Enter would throw the typed
    // message away: it comes back once the request has ended.
    if (model_->isSubmitting() && focusWidget() == sendButton_) refocusSend_ = true;
    sendButton_->setEnabled(model_->canSubmit());
    if (!model_->isSubmitting() && refocusSend_) {
        refocusSend_ = false;
        // The cast gives both branches one type. With the message emptied the button stays
        // disabled, so the focus goes to the editor instead.
        if (!sent) (sendButton_->isEnabled() ? static_cast<QWidget*>(sendButton_) : messageEditor_)->setFocus();
    }
    // Room for a wrapped error text: the form grows by what the text lacks, never wider.
    if (failed && isVisible()) {
        // The layout is settled first so the label's width is current. A label that needs 60
        // pixels but has 20 makes the dialog 40 pixels taller.
        layout()->activate();
        const int lacking = errorLabel_->heightForWidth(errorLabel_->width()) - errorLabel_->height();
        if (lacking > 0) resize(width(), height() + lacking);
    }
}

} // namespace qv
