/*
 * Holds one panel's preview, its sections (computed once, in the constructor) and the selection,
 * which starts as `selectAll` of the preview. Each section reaches its own field of the selection
 * through a member pointer, so a section index alone decides what a checkbox reads or writes.
 */
#include "history/merge/MergeDiffPreviewModel.h"

namespace qv {

MergeDiffPreviewModel::MergeDiffPreviewModel(MergePreview preview)
    : preview_(std::move(preview))
    , sections_(mergeSections(preview_)) {
    selection_.selectAll(preview_);
}

bool MergeDiffPreviewModel::isFor(const MergePreview& preview) const {
    return preview.sourceBranch == preview_.sourceBranch && preview.targetBranch == preview_.targetBranch &&
           preview.sourceHead == preview_.sourceHead && preview.targetHead == preview_.targetHead &&
           preview.commonAncestor == preview_.commonAncestor;
}

bool MergeDiffPreviewModel::isChosen(std::size_t section, const Uuid& id) const {
    // An index past the end, or a section without a `set` pointer (flag and tempo sections), reads
    // false; `setChosen` ignores the same cases.
    if (section >= sections_.size() || !sections_[section].set) return false;
    return (selection_.*(sections_[section].set)).contains(id);
}

void MergeDiffPreviewModel::setChosen(std::size_t section, const Uuid& id, bool chosen) {
    if (section >= sections_.size() || !sections_[section].set) return;
    UuidSet& set = selection_.*(sections_[section].set);
    if (chosen)
        set.insert(id);
    else
        set.erase(id);
}

bool MergeDiffPreviewModel::flag(std::size_t section) const {
    // Only flag and tempo sections carry `flag`, so a list section reads false here and `setFlag`
    // ignores it.
    if (section >= sections_.size() || !sections_[section].flag) return false;
    return selection_.*(sections_[section].flag);
}

void MergeDiffPreviewModel::setFlag(std::size_t section, bool on) {
    if (section >= sections_.size() || !sections_[section].flag) return;
    selection_.*(sections_[section].flag) = on;
}

void MergeDiffPreviewModel::selectAll() {
    selection_.selectAll(preview_);
}

void MergeDiffPreviewModel::deselectAll() {
    selection_.deselectAll();
}

} // namespace qv
