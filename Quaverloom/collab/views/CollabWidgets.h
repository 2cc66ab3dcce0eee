#pragma once

// Small widget pieces the collaboration views share: plain-text labels (names and messages from the
// server are never markup) and the loading and failed pages of a view that loads from the server.

#include <QString>

class QLabel;
class QPushButton;
class QStackedLayout;
class QWidget;

namespace qv {

QLabel* plainLabel(const QString& text, QWidget* parent);
// Greys a widget's text as secondary information.
void secondaryText(QWidget* widget);

struct LoadPages {
    QWidget* loading = nullptr;
    QWidget* error = nullptr;
    QLabel* errorText = nullptr;
    QPushButton* retry = nullptr;
};

// Adds a spinner page saying `loadingText` and a warning page with an error text and a "Retry" button
// to `stack`; the names identify the error text and the button.
LoadPages addLoadPages(QStackedLayout* stack, QWidget* owner, const QString& loadingText, const QString& errorName,
                       const QString& retryName, int iconSize = 40);

} // namespace qv
