/*
 * Writes a ZIP archive in memory: each item becomes a local header followed by its data, with a
 * matching central directory entry collected aside, and the directory and end record follow all
 * the data. Every derived field, the CRC, sizes, header offset, entry count and directory offset,
 * takes the item's or option's override when set, so tests can build archives that lie about
 * themselves.
 */
#pragma once

// Builds ZIP archives byte by byte for tests, with every field open to tampering.

#include <zlib.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace qv::test {

struct ZipItem {
    std::string name;
    std::vector<std::uint8_t> content;
    std::uint16_t method = 0; // 8 deflates `content`
    // Unset, the CRC and uncompressed size come from content, the compressed size from the bytes
    // written and the header offset from where the local header lands.
    std::optional<std::uint32_t> crc, compressedSize, uncompressedSize, headerOffset;
    // When set, written verbatim, while the CRC and uncompressed size still come from content.
    std::optional<std::vector<std::uint8_t>> data; // raw data in place of the encoded content
};

struct ZipOptions {
    std::string comment;
    std::optional<std::uint16_t> count;
    std::optional<std::uint32_t> directoryOffset;
};

inline std::vector<std::uint8_t> bytes(const std::string& text) {
    return {text.begin(), text.end()};
}

inline std::vector<std::uint8_t> rawDeflate(const std::vector<std::uint8_t>& input, int level = 6) {
    // Negative window bits give raw deflate with no zlib header or checksum, the form ZIP method 8
    // stores.
    z_stream zs{};
    if (deflateInit2(&zs, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2");
    // deflateBound leaves room for the whole stream, so the single Z_FINISH call must end it or
    // the function throws.
    std::vector<std::uint8_t> out(deflateBound(&zs, input.size()));
    zs.next_in = const_cast<Bytef*>(input.data());
    zs.avail_in = static_cast<uInt>(input.size());
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    if (deflate(&zs, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

// Little-endian, keeping only the low 16 bits of v.
inline void put16(std::vector<std::uint8_t>& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}
inline void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}
inline void putBytes(std::vector<std::uint8_t>& out, const std::string& s) {
    out.insert(out.end(), s.begin(), s.end());
}

inline std::vector<std::uint8_t> buildZip(const std::vector<ZipItem>& items, const ZipOptions& options = {}) {
    std::vector<std::uint8_t> out, directory;
    for (const auto& item : items) {
        const std::vector<std::uint8_t> data =
            item.data ? *item.data : item.method == 8 ? rawDeflate(item.content) : item.content;
        const auto crc = item.crc.value_or(
            static_cast<std::uint32_t>(crc32(0, item.content.data(), static_cast<uInt>(item.content.size()))));
        const auto compressed = item.compressedSize.value_or(static_cast<std::uint32_t>(data.size()));
        const auto uncompressed = item.uncompressedSize.value_or(static_cast<std::uint32_t>(item.content.size()));
        // Taken before the header is written: the directory entry points back here.
        const auto offset = static_cast<std::uint32_t>(out.size());
        put32(out, 0x04034B50);
        put16(out, 20), put16(out, 0), put16(out, item.method), put16(out, 0), put16(out, 0);
        put32(out, crc), put32(out, compressed), put32(out, uncompressed);
        put16(out, static_cast<std::uint32_t>(item.name.size())), put16(out, 0);
        putBytes(out, item.name);
        out.insert(out.end(), data.begin(), data.end());

        put32(directory, 0x02014B50);
        put16(directory, 20), put16(directory, 20), put16(directory, 0), put16(directory, item.method);
        put16(directory, 0), put16(directory, 0);
        put32(directory, crc), put32(directory, compressed), put32(directory, uncompressed);
        // With the 28 fixed bytes before them, the name, extra and comment lengths, disk,
        // attributes and offset make a 46-byte fixed entry ahead of the name.
        put16(directory, static_cast<std::uint32_t>(item.name.size())), put16(directory, 0), put16(directory, 0);
        put16(directory, 0), put16(directory, 0), put32(directory, 0);
        put32(directory, item.headerOffset.value_or(offset));
        putBytes(directory, item.name);
    }
    const auto directoryOffset = static_cast<std::uint32_t>(out.size());
    out.insert(out.end(), directory.begin(), directory.end());
    const auto count = options.count.value_or(static_cast<std::uint16_t>(items.size()));
    put32(out, 0x06054B50);
    put16(out, 0), put16(out, 0), put16(out, count), put16(out, count);
    put32(out, static_cast<std::uint32_t>(directory.size()));
    put32(out, options.directoryOffset.value_or(directoryOffset));
    put16(out, static_cast<std::uint32_t>(options.comment.size()));
    putBytes(out, options.comment);
    return out;
}

} // namespace qv::test
