#pragma once

#include "collab/CollabRecords.h"
#include "collab/views/MergeRequestLook.h"

namespace qv {

// One comment of a merge request: the author's picture and name, its age at `now`, and its text, on
// a faint rounded card as wide as it is given. Everything the server sent is shown as plain text.
class CommentView : public RoundedPanel {
public:
    CommentView(const MergeRequestComment& comment, Date now, QWidget* parent);
};

} // namespace qv
