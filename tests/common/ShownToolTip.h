#pragma once

#include <QTextDocument>
#include <QWidget>

namespace qv::test {

// A widget's tooltip as a user reads it: tooltips render their text as markup when it looks like
// markup, and as written otherwise.
inline QString shownToolTip(const QWidget& widget) {
    const QString tip = widget.toolTip();
    QTextDocument document;
    if (Qt::mightBeRichText(tip))
        document.setHtml(tip);
    else
        document.setPlainText(tip);
    return document.toPlainText();
}

} // namespace qv::test
