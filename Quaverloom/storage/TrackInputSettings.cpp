/*
 * Stores the input channel chosen for each track in a small SQLite database, on one connection
 * that the store owns, and announces each change through a Qt signal. Both constructors end in
 * prepare, which creates the single table when it is missing, so every later query can rely on it
 * existing. All reads and writes run inside translatingDatabaseErrors, and a track without a
 * record reads as channel 0.
 */
#include "TrackInputSettings.h"

#include <QStandardPaths>

#include "DatabaseSupport.h"

namespace qv {

namespace fs = std::filesystem;

namespace {

constexpr int schemaVersion = 10000; // 1.0.0

// Runs on every open: the table is created only when missing, and user_version is written each
// time.
void prepare(SQLite::Database& db) {
    db.exec("CREATE TABLE IF NOT EXISTS \"track_input_settings\" (\"track_id\" TEXT PRIMARY KEY NOT NULL, "
            "\"input_channel\" INTEGER NOT NULL)");
    db.exec("PRAGMA user_version = " + std::to_string(schemaVersion));
}

} // namespace

// Takes ownership of an already open connection; temporary uses it to build a store on an
// in-memory database.
TrackInputSettingsStore::TrackInputSettingsStore(std::unique_ptr<SQLite::Database> db)
    : db_(std::move(db)) {
    translatingDatabaseErrors([&] { prepare(*db_); });
}

TrackInputSettingsStore::TrackInputSettingsStore(const fs::path& file, QObject* parent)
    : QObject(parent) {
    std::error_code ec;
    // A bare file name has an empty parent, so no folder is made and ec stays clear for the check
    // below.
    if (!file.parent_path().empty()) fs::create_directories(file.parent_path(), ec);
    if (ec) throwFileError("create the settings folder", file.parent_path(), ec);
    db_ = openSongDatabase(file.string(), OpenMode::readWriteCreate);
    translatingDatabaseErrors([&] { prepare(*db_); });
}

// Each call gets its own ":memory:" database, which disappears with the store. The store is built
// with new because make_unique cannot reach the private constructor.
std::unique_ptr<TrackInputSettingsStore> TrackInputSettingsStore::temporary() {
    return std::unique_ptr<TrackInputSettingsStore>(new TrackInputSettingsStore(translatingDatabaseErrors([] {
        return std::make_unique<SQLite::Database>(":memory:", SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    })));
}

// When Qt cannot determine the location it returns an empty string, and the result becomes the
// relative path "Quaverloom/TrackInputSettings.sqlite".
fs::path TrackInputSettingsStore::defaultLocation() {
    const QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    return fs::path(base.toStdString()) / "Quaverloom" / "TrackInputSettings.sqlite";
}

TrackInputSettingsStore::~TrackInputSettingsStore() = default;

// Rows whose id does not parse as a Uuid are skipped rather than reported.
std::vector<TrackInputSettings> TrackInputSettingsStore::all() const {
    return translatingDatabaseErrors([&] {
        std::vector<TrackInputSettings> records;
        SQLite::Statement query(*db_, "SELECT \"track_id\", \"input_channel\" FROM \"track_input_settings\"");
        while (query.executeStep()) {
            const auto id = Uuid::fromString(textColumn(query, 0));
            if (id) records.push_back({*id, integerColumn(query, 1)});
        }
        return records;
    });
}

// track_id is the primary key, so there is at most one row to read.
std::optional<TrackInputSettings> TrackInputSettingsStore::record(const Uuid& trackID) const {
    return translatingDatabaseErrors([&]() -> std::optional<TrackInputSettings> {
        SQLite::Statement query(
            *db_, "SELECT \"input_channel\" FROM \"track_input_settings\" WHERE \"track_id\" = ?");
        query.bind(1, trackID.toString());
        if (!query.executeStep()) return std::nullopt;
        return TrackInputSettings{trackID, integerColumn(query, 0)};
    });
}

// A stored 0 and a missing record give the same answer; use record to tell them apart.
std::int64_t TrackInputSettingsStore::inputChannel(const Uuid& trackID) const {
    const auto r = record(trackID);
    return r ? r->inputChannel : 0;
}

// The signal is emitted only after the write succeeds, because a throw leaves the function before
// emit. It fires even when the channel did not change.
void TrackInputSettingsStore::setInputChannel(const Uuid& trackID, std::int64_t channel) {
    translatingDatabaseErrors([&] {
        SQLite::Statement upsert(*db_,
                                 "INSERT INTO \"track_input_settings\" (\"track_id\", \"input_channel\") "
                                 "VALUES (?, ?) ON CONFLICT (\"track_id\") DO UPDATE SET \"input_channel\" = "
                                 "excluded.\"input_channel\"");
        upsert.bind(1, trackID.toString());
        upsert.bind(2, static_cast<int64_t>(channel));
        upsert.exec();
    });
    emit inputChannelChanged(trackID, static_cast<qint64>(channel));
}

// Only the first armed track counts. Example: armed [A on 2, B on 5] gives 2.
std::int64_t TrackInputSettingsStore::recordingInputChannel(const std::vector<Uuid>& armedTracks) const {
    return armedTracks.empty() ? 0 : inputChannel(armedTracks.front());
}

// The range check comes before the unsigned cast, so a negative index never wraps into a large
// size. Example: index 3 with two channel names gives "Input 4".
std::string inputChannelLabel(std::int64_t index, const std::vector<std::string>& channelNames) {
    if (index >= 0 && static_cast<std::uint64_t>(index) < channelNames.size())
        return channelNames[static_cast<std::size_t>(index)];
    return "Input " + std::to_string(index + 1);
}

} // namespace qv
