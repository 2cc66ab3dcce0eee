#pragma once

#include <QAbstractListModel>
#include <QDialog>
#include <QStyledItemDelegate>
#include <QTableView>

#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "HistoryRules.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QStackedWidget;

namespace qv {

class SongProject;

// What one card shows, made when the card is drawn.
struct CommitCardData {
    const Commit* commit = nullptr; // the graph's own
    std::vector<std::string> tags;  // by name
    CardFlags flags;
};

// The cards of the history sheet: the listed commits as positions in the graph's index, each
// card's content read from the graph only when it is asked for.
class CommitCardModel : public QAbstractListModel {
    Q_OBJECT
public:
    using QAbstractListModel::QAbstractListModel;
    void setRows(const CommitDAG& dag, std::vector<CommitDAG::Position> rows);
    const std::vector<CommitDAG::Position>& rows() const { return rows_; }
    CommitCardData card(int row) const;
    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;

private:
    const CommitDAG* dag_ = nullptr;
    std::vector<CommitDAG::Position> rows_;
    TagNamesByCommit tags_;
    std::optional<Branch> branch_;
    std::optional<CommitID> checkedOut_;
    friend class CommitsModalView;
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

// Draws the cards; only the cards in view are drawn and measured.
class CommitCardDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    CommitCardDelegate(const CommitCardModel& model, bool canDeleteTags, QObject* parent);
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                     const QModelIndex& index) override;
    CommitCardGeometry geometry(const CommitCardData& card, const QRect& rect, const QFont& font) const;

signals:
    void buttonPressed(int row);
    void deleteTagPressed(const QString& name);

private:
    const CommitCardModel& model_;
    bool canDeleteTags_;
};

// The list of cards. Every row starts at an estimated height, so the scroll range is whole at once;
// a row takes its measured height when it first comes into view.
class CommitCardList : public QTableView {
    Q_OBJECT
public:
    CommitCardList(CommitCardModel& model, CommitCardDelegate& delegate, QWidget* parent);
    // Rows start again at the estimate (after a reload, whose model reset gave them that height).
    void resetHeights();
    int measuredRows() const { return static_cast<int>(measured_.size()); }

protected:
    bool viewportEvent(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void measureVisibleRows();
    CommitCardModel& model_;
    CommitCardDelegate& delegate_;
    QFont estimateFont_;
    bool hasEstimate_ = false;
    int measuredWidth_ = -1;
    std::vector<int> measured_;    // rows measured at measuredWidth_
    std::vector<bool> isMeasured_; // by row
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

    int cardCount() const { return model_->rowCount(); }
    CommitCardData card(int row) const { return model_->card(row); }
    QLineEdit* nameField() const { return nameField_; }
    QPushButton* tagButton() const { return tagButton_; }
    CommitCardList* list() const { return list_; }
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
    void showRows();
    void updateTagControls();
    void saveTagChange();
    void showMessage(const QString& text);

    SongProject& project_;
    SaveCallback save_;
    bool canEditTags_;
    CommitFilterOption filter_ = CommitFilterOption::tagged;
    std::optional<std::vector<CommitDAG::Position>> ancestry_; // the current branch's, head first
    CommitCardModel* model_;
    CommitCardDelegate* delegate_;
    QLineEdit* nameField_;
    QPushButton* tagButton_;
    QLabel* message_;
    QPushButton* filterButtons_[2];
    QStackedWidget* pages_;
    CommitCardList* list_;
    QString saveError_;
};

} // namespace qv
