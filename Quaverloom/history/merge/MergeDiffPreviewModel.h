#pragma once

#include <cstddef>
#include <vector>

#include "history/merge/MergeSections.h"

namespace qv {

// The state of one merge panel: the preview it was built for, its sections, and the user's
// selection. The selection is every change of the preview from the moment the panel is built and
// changes only by the user's hand afterwards: showing the panel again (a rebuilt screen, a restored
// window) must not tick what the user cleared.
class MergeDiffPreviewModel {
public:
    explicit MergeDiffPreviewModel(MergePreview preview);

    const MergePreview& preview() const { return preview_; }
    const std::vector<MergeSection>& sections() const { return sections_; }
    bool hasChanges() const { return !sections_.empty(); }
    // The same two branch heads and ancestor: a rebuilt screen reuses the panel's state for it.
    bool isFor(const MergePreview& preview) const;

    const MergeSelection& selection() const { return selection_; }
    bool isChosen(std::size_t section, const Uuid& id) const;
    void setChosen(std::size_t section, const Uuid& id, bool chosen);
    bool flag(std::size_t section) const;
    void setFlag(std::size_t section, bool on);
    void selectAll();
    void deselectAll();
    bool canApply() const { return selection_.hasSelection(); }

private:
    MergePreview preview_;
    std::vector<MergeSection> sections_;
    MergeSelection selection_;
};

} // namespace qv
