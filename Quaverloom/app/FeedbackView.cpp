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
#include <QPushButton>
#include <QStackedWidget>
#include <QStringDecoder>
#include <QVBoxLayout>

#include <algorithm>

#include "Symbols.h"

namespace qv {

FeedbackViewModel::FeedbackViewModel(QUrl serverBase, std::chrono::milliseconds timeout, QObject* parent)
    : QObject(parent)
    , serverBase_(std::move(serverBase))
    , timeout_(timeout)
    , network_(new QNetworkAccessManager(this)) {}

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

bool FeedbackViewModel::canSubmit() const {
    return !isSubmitting_ && !message_.trimmed().isEmpty();
}

QUrl FeedbackViewModel::endpoint() const {
    QUrl base = serverBase_;
    QString path = base.path();
    if (!path.endsWith('/')) path += '/';
    base.setPath(path + "api/feedback");
    return base;
}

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
        cleaned += QChar(0x2026);
    }
    return cleaned;
}

void FeedbackViewModel::fail(const QString& text) {
    status_ = SubmitStatus::error;
    errorMessage_ = text;
    isSubmitting_ = false;
    emit changed();
}

void FeedbackViewModel::submitFeedback() {
    if (isSubmitting_) return;
    isSubmitting_ = true;
    status_ = SubmitStatus::idle;
    errorMessage_.clear();
    emit changed();

    QJsonObject body{{"message", message_}};
    if (!email_.isEmpty()) body.insert("email", email_);
    QNetworkRequest request(endpoint());
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    request.setTransferTimeout(static_cast<int>(timeout_.count()));
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    QNetworkReply* reply = network_->post(request, QJsonDocument(body).toJson(QJsonDocument::Compact));
    connect(reply, &QNetworkReply::finished, this, [this, reply] {
        reply->deleteLater();
        const QVariant statusAttribute = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        const QByteArray answer = reply->readAll();
        if (!statusAttribute.isValid()) {
            // No HTTP answer at all: a transport failure.
            const bool timedOut = reply->error() == QNetworkReply::OperationCanceledError ||
                                  reply->error() == QNetworkReply::TimeoutError;
            fail(timedOut ? QStringLiteral("The request timed out.") : reply->errorString());
            return;
        }
        const int status = statusAttribute.toInt();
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

FeedbackView::FeedbackView(FeedbackViewModel* model, QWidget* parent)
    : QDialog(parent)
    , model_(model ? model : new FeedbackViewModel())
    , pages_(new QStackedWidget(this))
    , emailField_(new QLineEdit(this))
    , messageEditor_(new QPlainTextEdit(this))
    , errorLabel_(new QLabel(this))
    , sendButton_(new QPushButton(this))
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
    errorLabel_->setTextFormat(Qt::PlainText);
    errorLabel_->setWordWrap(true);
    // A long server text must not widen the form; it wraps within the form's width instead.
    errorLabel_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Minimum);
    errorLabel_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    errorLabel_->setStyleSheet(QStringLiteral("color: #d70015;"));
    formLayout->addWidget(errorLabel_);
    sendButton_->setObjectName(QStringLiteral("feedbackSend"));
    sendButton_->setDefault(true);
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
    connect(emailField_, &QLineEdit::textChanged, model_, &FeedbackViewModel::setEmail);
    connect(messageEditor_, &QPlainTextEdit::textChanged, this,
            [this] { model_->setMessage(messageEditor_->toPlainText()); });
    connect(sendButton_, &QPushButton::clicked, model_, &FeedbackViewModel::submitFeedback);
    connect(model_, &FeedbackViewModel::changed, this, &FeedbackView::refresh);
    refresh();
}

void FeedbackView::refresh() {
    const bool sent = model_->submitStatus() == FeedbackViewModel::SubmitStatus::success;
    pages_->setCurrentIndex(sent ? 1 : 0);
    doneButton_->setVisible(sent);
    if (emailField_->text() != model_->email()) emailField_->setText(model_->email());
    if (messageEditor_->toPlainText() != model_->message()) messageEditor_->setPlainText(model_->message());
    const bool failed = model_->submitStatus() == FeedbackViewModel::SubmitStatus::error;
    errorLabel_->setVisible(failed);
    errorLabel_->setText(failed ? model_->errorMessage() : QString());
    sendButton_->setText(model_->isSubmitting() ? QStringLiteral("Sending...")
                                                : QStringLiteral("Send Feedback"));
    sendButton_->setEnabled(model_->canSubmit());
    // Room for a wrapped error text instead of squeezing it.
    if (failed)
        errorLabel_->setMinimumHeight(errorLabel_->heightForWidth(std::max(errorLabel_->width(), 200)));
    if (failed && isVisible()) resize(size().expandedTo(sizeHint()));
}

} // namespace qv
