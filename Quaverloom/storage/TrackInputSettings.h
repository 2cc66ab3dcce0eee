#pragma once

#include <QObject>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "model/Uuid.h"

namespace SQLite {
class Database;
}

namespace qv {

// Which input channel (zero-based, of the default input device) a track records from: a setting of
// this machine, not of the song. One record per track id; records are never deleted.
struct TrackInputSettings {
    Uuid trackID;
    std::int64_t inputChannel = 0;

    friend bool operator==(const TrackInputSettings&, const TrackInputSettings&) = default;
};

// The application's store of TrackInputSettings, kept in a small SQLite file (schema version 1.0.0).
// Views observe `inputChannelChanged`. Bound to the main thread.
class TrackInputSettingsStore : public QObject {
    Q_OBJECT

public:
    // Opens or creates the store at `file` (its folder is created); throws StorageError.
    explicit TrackInputSettingsStore(const std::filesystem::path& file, QObject* parent = nullptr);
    // A store that lives only as long as the object, for tests.
    static std::unique_ptr<TrackInputSettingsStore> temporary();
    // "TrackInputSettings.sqlite" in the user's application data folder for Quaverloom.
    static std::filesystem::path defaultLocation();
    ~TrackInputSettingsStore() override;

    std::vector<TrackInputSettings> all() const;
    std::optional<TrackInputSettings> record(const Uuid& trackID) const;
    // The track's channel; 0 when it has no record.
    std::int64_t inputChannel(const Uuid& trackID) const;
    // Updates the track's record or inserts one.
    void setInputChannel(const Uuid& trackID, std::int64_t channel);
    // The channel a recording uses: that of the first armed track (in the order given), 0 when none.
    std::int64_t recordingInputChannel(const std::vector<Uuid>& armedTracks) const;

signals:
    void inputChannelChanged(const qv::Uuid& trackID, qint64 channel);

private:
    explicit TrackInputSettingsStore(std::unique_ptr<SQLite::Database> db);
    std::unique_ptr<SQLite::Database> db_;
};

// The label of an input channel: the device's name for it, or "Input " and its number from one.
std::string inputChannelLabel(std::int64_t index, const std::vector<std::string>& channelNames);

} // namespace qv
