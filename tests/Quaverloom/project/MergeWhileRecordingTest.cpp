// A merge refused while the song records or counts in says so, and changes nothing.

#include "RecordingDoubles.h"

#include <gtest/gtest.h>

namespace qv::test {
namespace {

// Fault: the refusal reports another error (the branch setup's noCurrentBranch), so the user is told
// something is broken instead of to stop the recording; or the merge goes through under the takes.
TEST(MergeWhileRecording, RefusedWithItsOwnErrorAndNothingChanges) {
    for (const bool countIn : {false, true}) {
        SCOPED_TRACE(countIn ? "counting in" : "recording");
        RecordingDoubles d;
        TempDir folder;
        auto p = loadedSong(d);
        p->setOverrideStorageFolder(folder.path());
        ASSERT_TRUE(p->createBranch("feature"));
        ASSERT_TRUE(p->checkoutBranch("feature"));
        p->addTrack("Strings", 1.0);
        ASSERT_TRUE(p->checkoutBranch("main"));
        p->armTrack(ids::audioTrack);
        if (countIn)
            p->startCountIn();
        else
            p->startRecording();
        ASSERT_TRUE(p->isRecording() || p->isCountingIn());
        const auto headBefore = p->dag().currentBranch()->headCommitID;

        const auto merged = p->mergeBranch("feature");
        ASSERT_TRUE(merged.is<MergeResult::failure>());
        EXPECT_EQ(merged.get<MergeResult::failure>()->error, MergeError::recordingInProgress);
        const auto completed = p->completeMerge(MergeConflictSet{});
        ASSERT_TRUE(completed.is<MergeResult::failure>());
        EXPECT_EQ(completed.get<MergeResult::failure>()->error, MergeError::recordingInProgress);
        EXPECT_EQ(p->dag().currentBranch()->headCommitID, headBefore);
        EXPECT_EQ(toString(MergeError::recordingInProgress), "recordingInProgress");
        if (countIn)
            p->cancelCountIn();
        else
            p->stopRecording();
    }
}

} // namespace
} // namespace qv::test
