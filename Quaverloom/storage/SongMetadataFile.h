#pragma once

#include <cstddef>
#include <filesystem>
#include <limits>
#include <string>

#include "model/HistoryRecords.h"

namespace qv {

// "metadata.json": the song record with ISO-8601 dates (whole seconds, "Z"), pretty-printed with its
// keys in ascending order.
std::string encodeSongMetadata(const SongMetadata& metadata);
// Throws JsonError for a text that is not such a record.
SongMetadata decodeSongMetadata(std::string_view text);

// The largest record read: a name or a file map beyond this is not a song record but a hazard (a
// huge file would be read whole on the main thread).
inline constexpr std::size_t maxSongMetadataBytes = std::size_t{1} << 20;

// Throws StorageError when the file cannot be read, OversizedFileError when it holds more than
// maxSongMetadataBytes, JsonError when it is not a record.
SongMetadata readSongMetadata(const std::filesystem::path& file);
// Writes the whole record to a temporary file beside `file`, flushes it to disk and renames it over
// `file`, so the file always holds either the previous or the new record. Throws StorageError.
void writeSongMetadata(const std::filesystem::path& file, const SongMetadata& metadata);

// Reads a whole file; throws StorageError, and OversizedFileError when it is longer than `limit`.
std::string readWholeFile(const std::filesystem::path& file,
                          std::size_t limit = std::numeric_limits<std::size_t>::max());
// Replaces `file` atomically with `contents` (temporary file, flush, rename, flush of the folder).
void writeFileAtomically(const std::filesystem::path& file, std::string_view contents);

// The new contents of a file, written and flushed beside it under a name no other writer uses (this
// process's id and a counter), and put in place only by commit(). Dropped uncommitted, it is removed
// and the file keeps its previous contents. Throws StorageError.
class PendingFile {
public:
    PendingFile(std::filesystem::path file, std::string_view contents);
    ~PendingFile();
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;

    // Renames the temporary file over the target and flushes the folder; also clears temporary
    // files that killed writers left beside it.
    void commit();

private:
    std::filesystem::path file_, temporary_;
    bool committed_ = false;
};

} // namespace qv
