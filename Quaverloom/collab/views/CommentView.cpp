/*
 * Builds one comment card with a top row of avatar, optional author name and age, and the
 * comment's text below it. The age is measured against the `now` the caller passes, so cards built
 * together share one instant.
 */
#include "collab/views/CommentView.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "collab/views/CollabWidgets.h"
#include "collab/views/MergeRequestList.h"
#include "ui/UserText.h"

namespace qv {

CommentView::CommentView(const MergeRequestComment& comment, Date now, QWidget* parent)
    : RoundedPanel(QColor(128, 128, 128, 13), 12, parent) {
    setObjectName(QStringLiteral("comment"));
    auto* column = new QVBoxLayout(this);
    column->setSpacing(8);
    auto* top = new QHBoxLayout();
    top->setSpacing(8);
    // The avatar is always added; the name is added only when the comment carries one.
    top->addWidget(new PictureAvatar(comment.authorPicture, 24, this), 0, Qt::AlignVCenter);
    if (comment.authorName) {
        auto* name = new ElidedLabel(QString::fromStdString(*comment.authorName), this);
        name->setObjectName(QStringLiteral("commentAuthor"));
        applyTextStyle(name, TextStyle::subheadline, QFont::Medium);
        top->addWidget(name, 0, Qt::AlignVCenter);
    }
    auto* age = plainLabel(QString::fromStdString(relativeTimeText(comment.createdAt, now)), this);
    age->setObjectName(QStringLiteral("commentAge"));
    applyTextStyle(age, TextStyle::caption);
    secondaryText(age);
    top->addWidget(age, 0, Qt::AlignVCenter);
    // The stretch keeps avatar, name and age packed to the left of the row.
    top->addStretch();
    column->addLayout(top);
    auto* content = new WrappingLabel(QString::fromStdString(comment.content), this);
    content->setObjectName(QStringLiteral("commentContent"));
    applyTextStyle(content, TextStyle::body);
    column->addWidget(content);
}

} // namespace qv
