/*
 * Answers which audio fragments a song's history names by reading its database: every snapshot's
 * stored state and every commit's events, folded into one map from fragment id to file name. The
 * private collect builds that map in one transaction. Snapshots are read first and commits second,
 * so a commit's name for an id replaces a snapshot's, and names that are not a plain file name are
 * dropped before returning. The two local ID queries keep only ids whose file exists and turn any
 * error into a logged empty list. The two referenced queries return the whole map and let errors
 * propagate.
 */
#include "FragmentService.h"

#include <nlohmann/json.hpp>
#include <unordered_set>

#include "DatabaseSupport.h"
#include "ProjectService.h"
#include "model/DAWEvent.h"
#include "model/Json.h"
#include "model/Text.h"

namespace qv {

namespace fs = std::filesystem;

namespace {

using FragmentNames = std::unordered_map<Uuid, std::string>;

// insert_or_assign, so when two states name the same id, the one read later sets its file name.
void addState(const ProjectState& state, FragmentNames& names) {
    for (const auto& [id, fragment] : state.fragments)
        names.insert_or_assign(id, fragment.audioFileURL);
}

// Only events that name fragments need decoding; a text without those kinds (and without escapes that
// could spell them) is passed over unparsed.
bool mayNameFragments(std::string_view events) {
    return events.find("fragmentAdded") != std::string_view::npos ||
           events.find("stateRestored") != std::string_view::npos ||
           events.find("\\u") != std::string_view::npos;
}

} // namespace

// Both references are kept, not copied, so the provider and the folder lookup must outlive the
// service.
FragmentService::FragmentService(const DatabaseConnectionProvider& db, const SongFolderProviding& folders)
    : db(db)
    , folders(folders) {}

FragmentService& FragmentService::shared() {
    // A function-local static: built on the first call with the shared provider and folder lookup,
    // and the same one returned afterwards.
    static FragmentService instance(DatabaseConnectionProvider::shared(), SongFolderProvider::shared());
    return instance;
}

std::optional<FragmentNames> FragmentService::collect(const fs::path& songFolder) {
    return translatingDatabaseErrors([&]() -> std::optional<FragmentNames> {
        // The error_code overload makes a failed existence check count as no database instead of
        // throwing.
        const std::string path = folders.databasePath(songFolder);
        std::error_code ec;
        if (!fs::exists(path, ec)) return std::nullopt;
        // Opened without create. If the file vanishes after the check, the open fails with a
        // DatabaseError rather than leaving an empty file behind.
        const auto conn = openSongDatabase(path, OpenMode::readWrite);
        // Snapshots and commits are read as of one moment; if anything throws before the commit
        // below, the transaction object rolls back as it is destroyed.
        SQLite::Transaction transaction(*conn);
        FragmentNames names;
        {
            SQLite::Statement snapshots(*conn, "SELECT " + quoted(db.snapshotState.name) + " FROM " +
                                                   quoted(db.snapshots.name));
            while (snapshots.executeStep()) {
                const SQLite::Column state = snapshots.getColumn(0);
                // A NULL or non-text state is skipped here, unlike textColumn's damage error, so
                // one odd row does not hide the others.
                if (!state.isText()) continue;
                try {
                    // Only JsonError is swallowed; any other exception leaves through
                    // translatingDatabaseErrors.
                    addState(fromJsonText<ProjectState>(state.getString()), names);
                } catch (const JsonError&) {
                    // A state that does not decode contributes nothing.
                }
            }
        }
        // Fragments recorded after the newest snapshot live only in commits.
        SQLite::Statement commits(*conn, "SELECT " + quoted(db.commitEvents.name) + " FROM " +
                                             quoted(db.commits.name));
        while (commits.executeStep()) {
            const SQLite::Column column = commits.getColumn(0);
            // Non-text event columns are skipped for the same reason as non-text snapshot states.
            if (!column.isText()) continue;
            const std::string text = column.getString();
            if (!mayNameFragments(text)) continue;
            try {
                for (const auto& event : decodeEvents(text)) {
                    // A fragmentAdded event sets one name; a stateRestored event merges every
                    // fragment of the restored state.
                    if (const auto* added = event.get<DAWEvent::fragmentAdded>())
                        names.insert_or_assign(added->id, added->audioFileURL);
                    else if (const auto* restored = event.get<DAWEvent::stateRestored>())
                        addState(restored->state, names);
                }
            } catch (const JsonError&) {
            }
        }
        transaction.commit();
        // Filtering runs after all rows are in, so a safe name from an earlier row that a later
        // row replaced with an unsafe one leaves that id out entirely.
        for (auto it = names.begin(); it != names.end();) {
            if (isSafeFileName(it->second)) {
                ++it;
                continue;
            }
            const std::string id = it->first.toString();
            logger.warn(
                [&] { return "Ignoring fragment " + id + ": its file name is not a plain file name"; });
            // erase returns the following element, so the iterator stays valid while removing.
            it = names.erase(it);
        }
        return names;
    });
}

std::vector<Uuid> FragmentService::localFragmentIDs(std::string_view userID, const Uuid& songID) {
    try {
        // The folder lookup is inside the try too, so its failures are also logged and give an
        // empty list.
        return localFragmentIDsIn(folders.songFolder(userID, songID));
    } catch (const std::exception& e) {
        const std::string description = e.what();
        logger.error([&] { return "Error getting local fragment IDs: " + description; });
        return {};
    }
}

std::vector<Uuid> FragmentService::localFragmentIDsIn(const fs::path& songFolder) {
    try {
        const auto names = collect(songFolder);
        // No database means no fragments, not an error.
        if (!names) return {};
        std::vector<Uuid> present;
        for (const auto& [id, fileName] : *names)
            if (fragmentFileExists(songFolder, fileName)) present.push_back(id);
        return present;
    } catch (const std::exception& e) {
        const std::string description = e.what();
        logger.error([&] { return "Error getting local fragment IDs: " + description; });
        return {};
    }
}

std::unordered_map<Uuid, std::string> FragmentService::referencedFragments(std::string_view userID,
                                                                           const Uuid& songID) {
    // No try here: database and file errors reach the caller.
    return referencedFragmentsIn(folders.songFolder(userID, songID));
}

std::unordered_map<Uuid, std::string> FragmentService::referencedFragmentsIn(const fs::path& songFolder) {
    // A missing database gives an empty map; read errors still throw.
    return collect(songFolder).value_or(FragmentNames{});
}

} // namespace qv
