#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "UserProfile.h"
#include "model/Uuid.h"
#include "vcs/CommitDAG.h"

namespace qv {

// A song's history as stored: the history graph's four dictionaries.
struct VersionControlData {
    CommitMap commits;
    BranchMap branches;
    SnapshotMap snapshots;
    TagMap tags;
};

// The history that a save writes, borrowed from its owner (normally the song's CommitDAG) for the
// length of the call, so a save copies nothing it does not write.
struct HistoryView {
    const CommitMap& commits;
    const BranchMap& branches;
    const SnapshotMap& snapshots;
    const TagMap& tags;
    const std::string& currentBranchName;

    static HistoryView of(const CommitDAG& dag) {
        return {dag.commits(), dag.branches(), dag.snapshots(), dag.tags(), dag.currentBranchName()};
    }
    static HistoryView of(const VersionControlData& data, const std::string& currentBranchName) {
        return {data.commits, data.branches, data.snapshots, data.tags, currentBranchName};
    }
};

// What a save reads of an open song.
struct SongSaveData {
    Uuid id;
    std::string userID;
    Date createdAt;
    std::optional<std::filesystem::path> overrideStorageFolder; // a shared song's folder
    std::string displayName;
    std::optional<double> tempo; // the current state's song record tempo; none is stored as 120
    HistoryView history;
};

// A song as loaded from its folder; the song project is built from it.
struct StoredSong {
    std::filesystem::path folder;
    Uuid id;
    UserProfile user;
    std::string name; // from "metadata.json"; the project prefers its history's song name
    Date createdAt;
    std::string currentBranchName;
    VersionControlData history;
};

} // namespace qv
