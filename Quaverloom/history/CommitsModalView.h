#pragma once

#include <QAbstractListModel>
#include <QDialog>
#include <QStyledItemDelegate>

#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "HistoryRules.h"

class QLabel;
class QLineEdit;
class QListView;
class QPushButton;
class QStackedWidget;

namespace qv {

class SongProject;

// What one card shows.
struct CommitCardData {
    Commit commit;
    std::vector<std::string> tags; // by name
    CardFlags flags;
};

// The cards of the history sheet.
class CommitCardModel : public QAbstractListModel {
    Q_OBJECT
public:
    using QAbstractListModel::QAbstractListModel;
    void setCards(std::vector<CommitCardData> cards);
    const std::vector<CommitCardData>& cards() const { return cards_; }
    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;

private:
    std::vector<CommitCardData> cards_;
};

// Where the parts of one card lie, for drawing, sizing and clicks alike.
struct CommitCardGeometry {
    QRect card;
    std::vector<QRect> chips, chipDeletes;
    QRect icon, message, check;
    int messageLines = 0;
    int dividerY = 0;
    QRect hashLabel, hash, parentsLabel, parents, eventsLabel;
    std::vector<std::pair<QRect, QString>> events;
    std::vector<std::pair<QRect, QString>> labels; // HEAD, Merge, the event count
    QRect button;
    QString buttonTitle;
    int height = 0;
};

// Draws the cards; only the cards in view are drawn, and each card's height is kept once measured.
class CommitCardDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    // Cards are as wide as `viewport`.
    CommitCardDelegate(const CommitCardModel& model, bool canDeleteTags, QWidget* viewport, QObject* parent);
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                     const QModelIndex& index) override;
    CommitCardGeometry geometry(const CommitCardData& card, const QRect& rect, const QFont& font) const;
    void clearHeights() { heights_.clear(); }
    int measuredHeights() const { return static_cast<int>(heights_.size()); }

signals:
    void buttonPressed(int row);
    void deleteTagPressed(const QString& name);

private:
    const CommitCardModel& model_;
    bool canDeleteTags_;
    QWidget* viewport_;
    mutable std::unordered_map<std::string, std::pair<int, int>> heights_; // hash: width, height
};

// The "Version History" sheet: the current branch's commits as cards, newest first, filtered to
// tagged ones or not; tags the branch head, deletes tags, checks out an older commit and returns
// to the head. Tag changes are saved through `save` like any edit; a failed save is shown here.
class CommitsModalView : public QDialog {
    Q_OBJECT
public:
    // Saves the song; throws on failure.
    using SaveCallback = std::function<void()>;
    // `canEditTags` is false when the user may only read the song.
    CommitsModalView(SongProject& project, SaveCallback save, bool canEditTags, QWidget* parent = nullptr);

    CommitFilterOption filterOption() const { return filter_; }
    void setFilterOption(CommitFilterOption option);
    bool canCreateTag() const;
    void createTag();
    void deleteTag(const std::string& name);
    // The action of a card's button.
    void pressCardButton(int row);

    const std::vector<CommitCardData>& cards() const { return model_->cards(); }
    QLineEdit* nameField() const { return nameField_; }
    QPushButton* tagButton() const { return tagButton_; }
    QListView* list() const { return list_; }
    CommitCardDelegate* delegate() const { return delegate_; }
    bool isShowingEmptyState() const;
    QString messageText() const;
    // Where a card's button and its tag chips' delete buttons lie, in the list's viewport.
    QRect cardButtonRect(int row) const;
    QRect tagDeleteRect(int row, int tag) const;

    // Reads the history again (after any change to the song).
    void reload();

private:
    CommitCardGeometry geometryAt(int row) const;
    void updateTagControls();
    void saveTagChange();
    void showMessage(const QString& text);

    SongProject& project_;
    SaveCallback save_;
    bool canEditTags_;
    CommitFilterOption filter_ = CommitFilterOption::tagged;
    CommitCardModel* model_;
    CommitCardDelegate* delegate_;
    QLineEdit* nameField_;
    QPushButton* tagButton_;
    QLabel* message_;
    QPushButton* filterButtons_[2];
    QStackedWidget* pages_;
    QListView* list_;
    QString saveError_;
};

} // namespace qv
