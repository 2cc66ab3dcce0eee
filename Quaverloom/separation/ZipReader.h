#pragma once

// Reads the model package's ZIP archive: stored and deflated entries, ZIP64 sizes, offsets and end
// records, no encryption, no archives spanning several files.
// Everything from outside is checked before it is used: entry names, data ranges, sizes and CRCs.
// Failures throw ModelDownloadError::unzipFailed; file-system failures throw filesystem_error.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace qv::separation {

// Caps against archives that unpack to far more than they weigh.
struct ZipLimits {
    std::uint64_t maxEntrySize = std::uint64_t{1} << 30;
    std::uint64_t maxTotalSize = std::uint64_t{2} << 30;
};

// An entry as the central directory describes it, checked but not yet read.
struct ZipRecord {
    std::string path;
    bool isDirectory = false;
    std::uint16_t method = 0;
    std::uint32_t crc32 = 0;
    std::uint64_t compressedSize = 0;
    std::uint64_t uncompressedSize = 0;
    std::uint64_t headerOffset = 0;
    std::uint64_t dataOffset = 0;
    // Bytes the content will have: 0 for folders and empty entries.
    std::uint64_t contentSize() const;
};

struct ZipEntry {
    std::string path;
    std::vector<std::uint8_t> data;
    bool isDirectory = false;
};

// The archive's entries in central-directory order, "__MACOSX/" entries left out.
std::vector<ZipRecord> readZipDirectory(std::span<const std::uint8_t> archive, const ZipLimits& limits = {});

// Streams one entry's content to `sink` in pieces, inflating deflated data to its stream end; the
// content must have exactly its declared size and CRC-32 ("Failed to decompress <name>").
void readZipEntry(std::span<const std::uint8_t> archive, const ZipRecord& record,
                  const std::function<void(std::span<const std::uint8_t>)>& sink);

// Every entry with its content, in memory.
std::vector<ZipEntry> extractZip(std::span<const std::uint8_t> archive, const ZipLimits& limits = {});

// Writes every entry under `destination`, an existing folder that nothing else writes to. The
// archive is parsed whole before anything is written; a failure while writing leaves what was
// written (unpackPackage is the atomic form).
void unzipArchive(const std::filesystem::path& archive, const std::filesystem::path& destination,
                  const ZipLimits& limits = {});

// Unpacks into a fresh temporary folder beside the package, checks that it holds
// `packageName`/`requiredFile`, and renames the package into `parent`. Any failure removes the
// temporary folder, so a half-unpacked package is never found. An existing package is replaced.
std::filesystem::path unpackPackage(const std::filesystem::path& archive, const std::filesystem::path& parent,
                                    const std::string& packageName, const std::string& requiredFile,
                                    const ZipLimits& limits = {});

} // namespace qv::separation
