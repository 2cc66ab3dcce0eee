#pragma once

#include <QFont>
#include <QFrame>
#include <QLabel>
#include <QString>
#include "async/Async.h"

#include <QtConcurrent/QtConcurrentRun>

#include <string>

namespace qv::views {

// Names from plug-ins and users are shown as plain text, never interpreted as markup.
inline QLabel* plainLabel(const QString& text, QWidget* parent = nullptr) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    return label;
}
inline QLabel* plainLabel(const std::string& text, QWidget* parent = nullptr) {
    return plainLabel(QString::fromStdString(text), parent);
}

inline QFrame* divider(QWidget* parent = nullptr) {
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

enum class TextStyle { headline, subheadline, caption, caption2, body };
// Sizes and colours of the platform's text styles, relative to the application font.
void applyStyle(QLabel* label, TextStyle style, bool secondary = false);
QFont sizedFont(double pointSize, QFont::Weight weight = QFont::Normal);

// A vertical stack of a large symbol and texts, centred: loading, empty and error states.
QWidget* centredMessage(const QString& symbol, const QStringList& lines, QWidget* parent = nullptr);

// Runs `work` on the thread pool and hands its result to `done` on `context`'s thread, unless
// `context` is gone by then. `work` reports failures in its result; an exception escaping it is a
// fault and is rethrown on that thread.
template <class Work, class Done>
void runInBackground(QObject* context, Work work, Done done) {
    settle(QtConcurrent::run(std::move(work)), context, std::move(done),
           [](std::exception_ptr error) { std::rethrow_exception(error); });
}

} // namespace qv::views
