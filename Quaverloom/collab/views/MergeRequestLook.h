#pragma once

// How the merge-request views draw: status icons and colours, branch and status chips, text styles,
// rounded panels, a picture avatar and buttons that show a spinner while their request runs.

#include <QColor>
#include <QImage>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QString>
#include <QWidget>

#include <optional>
#include <string>

#include "collab/CollabRecords.h"

class QLabel;
class QProgressBar;

namespace qv {

class SafePictureLoader;

struct StatusLook {
    QColor colour;
    QString text; // "Open", "Merged", "Rejected"
};
StatusLook statusLook(MergeRequestStatus status);
// An open circle, or a filled circle with a check mark or a cross.
QPixmap statusIcon(MergeRequestStatus status, int size);

// Text in `colour` on the same colour, faint, in a rounded rectangle.
QLabel* colourChip(const QString& text, const QColor& colour, int radius, QWidget* parent);

enum class TextStyle { caption, subheadline, body, headline, title2, title };
// Sizes relative to the application font, so the views follow the desktop's choice.
void applyTextStyle(QWidget* widget, TextStyle style, QFont::Weight weight = QFont::Normal);

// A widget on a rounded rectangle of `fill`.
class RoundedPanel : public QWidget {
public:
    RoundedPanel(QColor fill, int radius, QWidget* parent);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor fill_;
    int radius_;
};

// A present address that parses as an absolute URL (whether it may be fetched is the loader's rule).
bool isPictureAddress(const std::optional<std::string>& picture);

// A person's picture in a circle of side `size`; a faint gray circle while it loads, when it cannot be
// loaded, and when there is no usable address (then nothing is fetched).
class PictureAvatar : public QWidget {
public:
    PictureAvatar(const std::optional<std::string>& picture, int size, QWidget* parent);
    bool startedLoad() const { return loader_ != nullptr; }
    bool hasPicture() const { return !image_.isNull(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    SafePictureLoader* loader_ = nullptr; // a child
    QImage image_;
};

// A push button that, while busy, is disabled and shows a small spinner in place of its label.
class BusyButton : public QPushButton {
public:
    BusyButton(const QString& text, QWidget* parent);
    void setBusy(bool busy);
    bool isBusy() const { return busy_; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    bool busy_ = false;
    QString text_;
    QIcon icon_;
    QProgressBar* spinner_;
};

} // namespace qv
