#pragma once

#include <QWidget>

#include <string>

#include "DAGLayout.h"

namespace qv {

// The read-only panel of one commit of the graph: its branch, short hash, message, date, the first
// five of its changes and its parents. 280 points wide.
class CommitDetailView : public QWidget {
    Q_OBJECT
public:
    CommitDetailView(const Commit& commit, const std::string& branchName, const Rgb& color, QWidget* parent = nullptr);

    const CommitID& commitID() const { return id_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    bool isDark() const;
    void applyScheme();
    CommitID id_;
    Rgb color_;
};

} // namespace qv
