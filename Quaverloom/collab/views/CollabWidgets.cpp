/*
 * Builds the small pieces the collaboration views share: labels that show text literally, a greyed
 * secondary text style, and the loading and failure pages a server-backed view puts on its stacked
 * layout. addLoadPages only builds the two pages, adds them to the stack and returns them. The
 * caller switches between the pages and connects the Retry button itself.
 */
#include "collab/views/CollabWidgets.h"

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedLayout>
#include <QVBoxLayout>

#include "ui/Symbols.h"

namespace qv {

QLabel* plainLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    // Plain text format makes server text such as "<b>" show literally instead of being read as
    // markup.
    label->setTextFormat(Qt::PlainText);
    return label;
}

void secondaryText(QWidget* widget) {
    QPalette p = widget->palette();
    // Reuses the palette's placeholder colour as the text colour, so the grey follows whatever
    // palette the widget has.
    p.setColor(QPalette::WindowText, p.color(QPalette::PlaceholderText));
    widget->setPalette(p);
}

LoadPages addLoadPages(QStackedLayout* stack, QWidget* owner, const QString& loadingText, const QString& errorName,
                       const QString& retryName, int iconSize) {
    LoadPages pages;
    pages.loading = new QWidget(owner);
    auto* loading = new QVBoxLayout(pages.loading);
    loading->addStretch();
    auto* spinner = new QProgressBar(pages.loading);
    // A range of 0..0 turns the bar into an endless busy indicator instead of a fill level.
    spinner->setRange(0, 0);
    spinner->setMaximumWidth(160);
    loading->addWidget(spinner, 0, Qt::AlignHCenter);
    loading->addWidget(plainLabel(loadingText, pages.loading), 0, Qt::AlignHCenter);
    loading->addStretch();
    stack->addWidget(pages.loading);

    pages.error = new QWidget(owner);
    auto* error = new QVBoxLayout(pages.error);
    error->setSpacing(16);
    error->addStretch();
    auto* icon = new QLabel(pages.error);
    icon->setPixmap(symbolPixmap(Symbol::exclamationmarkTriangleFill, iconSize, QColor(255, 149, 0)));
    error->addWidget(icon, 0, Qt::AlignHCenter);
    pages.errorText = plainLabel(QString(), pages.error);
    pages.errorText->setObjectName(errorName);
    pages.errorText->setAlignment(Qt::AlignCenter);
    pages.errorText->setWordWrap(true);
    secondaryText(pages.errorText);
    error->addWidget(pages.errorText); // full width, so a long message wraps instead of being cut
    pages.retry = new QPushButton(QStringLiteral("Retry"), pages.error);
    pages.retry->setObjectName(retryName);
    error->addWidget(pages.retry, 0, Qt::AlignHCenter);
    error->addStretch();
    stack->addWidget(pages.error);
    return pages;
}

} // namespace qv
