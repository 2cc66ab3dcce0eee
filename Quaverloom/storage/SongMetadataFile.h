#pragma once

#include <filesystem>
#include <string>

#include "model/HistoryRecords.h"

namespace qv {

// "metadata.json": the song record with ISO-8601 dates (whole seconds, "Z"), pretty-printed with its
// keys in ascending order.
std::string encodeSongMetadata(const SongMetadata& metadata);
// Throws JsonError for a text that is not such a record.
SongMetadata decodeSongMetadata(std::string_view text);

// Throws StorageError when the file cannot be read, JsonError when it is not a record.
SongMetadata readSongMetadata(const std::filesystem::path& file);
// Writes the whole record to a temporary file beside `file`, flushes it to disk and renames it over
// `file`, so the file always holds either the previous or the new record. Throws StorageError.
void writeSongMetadata(const std::filesystem::path& file, const SongMetadata& metadata);

// Reads a whole file; throws StorageError.
std::string readWholeFile(const std::filesystem::path& file);
// Replaces `file` atomically with `contents` (temporary file, flush, rename, flush of the folder).
void writeFileAtomically(const std::filesystem::path& file, std::string_view contents);

} // namespace qv
