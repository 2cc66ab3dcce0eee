#pragma once

#include <QDialog>

#include <memory>

#include "collab/ShareModel.h"

class QLineEdit;
class QVBoxLayout;
class QLabel;
class QStackedLayout;
class QProgressBar;

namespace qv {

// The circle of a person's initials (pictures are not fetched here), side `size`.
QWidget* makeAvatar(const std::optional<std::string>& name, int size, QWidget* parent);

// The "Share" sheet of a song: who has access, search, grant, change and remove. Every name,
// address and message is plain text.
class ShareDialog : public QDialog {
public:
    ShareDialog(Uuid songID, std::string songName, PermissionServiceProtocol* service = nullptr,
                QWidget* parent = nullptr,
                std::chrono::milliseconds searchPause = std::chrono::milliseconds(300));

    ShareModel& model() { return *model_; }
    QLineEdit* searchField() const { return search_; }

private:
    void refresh();
    QWidget* personRow(const PermissionDetail& row);
    QWidget* resultRow(const UserSearchResult& user);

    ShareModel* model_;
    QStackedLayout* stack_;
    QWidget* loadingPage_;
    QWidget* errorPage_;
    QWidget* listPage_;
    QLabel* errorText_;
    QLineEdit* search_;
    QProgressBar* searching_;
    QLabel* actionError_;
    QVBoxLayout* results_;
    QLabel* peopleHeader_;
    QVBoxLayout* people_;
};

} // namespace qv
