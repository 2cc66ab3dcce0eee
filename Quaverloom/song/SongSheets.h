#pragma once

// The song screen's sheets: window-modal dialogs opened and closed by the view model's flags.

#include <QDialog>

#include <functional>
#include <memory>
#include <string>

#include "project/merge/MergePreview.h"
#include "project/merge/MergeSelection.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace qv {

class SongProject;
class SongDetailViewModel;

// The header shared by the informational sheets: a large symbol, a bold title, an explanation.
QVBoxLayout* sheetHeader(QDialog* sheet, int symbol, const QColor& colour, const QString& title,
                         const QString& explanation);

// Deletes only after the song's name is typed exactly; Ctrl+Escape cancels.
class DeleteSongSheet : public QDialog {
    Q_OBJECT
public:
    DeleteSongSheet(SongDetailViewModel& viewModel, std::function<void()> onConfirm, QWidget* parent);
    QLineEdit* field() const { return field_; }
    QPushButton* deleteButton() const { return delete_; }
    QLabel* mismatch() const { return mismatch_; }

private:
    void refresh();
    SongDetailViewModel& viewModel_;
    QLineEdit* field_;
    QPushButton* delete_;
    QLabel* mismatch_;
};

// Lists the song's plug-ins this machine cannot load, instruments first.
class MissingPluginsSheet : public QDialog {
    Q_OBJECT
public:
    MissingPluginsSheet(std::shared_ptr<SongProject> project, QWidget* parent);

private:
    void refresh();
    std::shared_ptr<SongProject> project_;
    QWidget* list_;
};

// Tells that the song needs a newer version; "Switch Song" (Ctrl+Escape) leaves it.
class UpdateRequiredSheet : public QDialog {
    Q_OBJECT
public:
    UpdateRequiredSheet(std::function<void()> onSwitchSong, QWidget* parent);
};

// What the collaboration views will show (sharing, merge requests); signed out nothing is offered.
class UnavailableSheet : public QDialog {
    Q_OBJECT
public:
    UnavailableSheet(const QString& title, const QString& explanation, QWidget* parent);
};

} // namespace qv
