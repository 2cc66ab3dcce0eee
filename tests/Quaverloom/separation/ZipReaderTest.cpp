/*
 * Tests extractZip, unzipArchive and unpackPackage on archives that ZipBuilder writes, some with
 * tampered fields, and on archives made by real tools. They check the entries returned and their
 * order, how the end record is found, the exact message for each malformed archive, the size caps,
 * what lands on disk, that nothing is written through a symlink or left behind by a failure, and
 * that a package appears whole or not at all.
 */
#include "ZipBuilder.h"

#include "separation/ModelDownloadError.h"
#include "separation/ZipReader.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>

using namespace qv;
using namespace qv::separation;
using namespace qv::test;
namespace fs = std::filesystem;

namespace {

// Random text of three letters: it deflates to between a fifth and a quarter of its size.
std::vector<std::uint8_t> compressible(std::size_t size, unsigned seed) {
    // A fixed seed gives the same bytes each run, so the deflate ratio asserted on them cannot
    // change between runs.
    std::mt19937 rng(seed);
    std::vector<std::uint8_t> out(size);
    for (auto& b : out) b = static_cast<std::uint8_t>('a' + rng() % 3);
    return out;
}

// Returns the message of the ModelDownloadError thrown, after checking it is an unzip failure
// whose what() is the message behind the extraction prefix; returns "no error" when nothing
// throws, so a case that should fail reports that.
std::string errorOf(const std::vector<std::uint8_t>& archive, const ZipLimits& limits = {}) {
    try {
        extractZip(archive, limits);
    } catch (const ModelDownloadError& e) {
        EXPECT_EQ(e.kind(), ModelDownloadError::Kind::unzipFailed);
        EXPECT_EQ(std::string(e.what()), "Model extraction failed: " + e.message());
        return e.message();
    }
    return "no error";
}

// Takes its own copy: a smaller size truncates, a larger one pads with zeros.
std::vector<std::uint8_t> cut(std::vector<std::uint8_t> v, std::size_t size) {
    v.resize(size);
    return v;
}

struct TempDir {
    // A random suffix keeps runs apart; the destructor removes the folder and everything in it.
    fs::path path = fs::temp_directory_path() / ("qv_zip_" + std::to_string(std::random_device{}()));
    TempDir() { fs::create_directories(path); }
    ~TempDir() { fs::remove_all(path); }
};

void writeFile(const fs::path& path, const std::vector<std::uint8_t>& data) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}
std::vector<std::uint8_t> readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    // The whole file as bytes; a file that cannot be opened gives an empty vector.
    return {std::istreambuf_iterator<char>(in), {}};
}

} // namespace

TEST(ZipReader, ReadsWhatTheArchiveHolds) {
    const auto five = compressible(50000, 1), forty = std::vector<std::uint8_t>(40000, 'x');
    const auto deflatedFive = rawDeflate(five), deflatedForty = rawDeflate(forty);
    // Bounds five's deflated size between an eighth and a quarter of the input, so its entry
    // inflates to several times its compressed size.
    ASSERT_GT(five.size(), 4 * deflatedFive.size());
    ASSERT_LT(five.size(), 8 * deflatedFive.size());
    ASSERT_GT(forty.size(), 32 * deflatedForty.size()); // beyond what a fixed 32x buffer would hold
    // Seven items go in; only the one under "__MACOSX/" is dropped, while a bare "__MACOSX"
    // without the slash is kept as an ordinary file.
    const auto entries = extractZip(buildZip({
        {.name = "pkg/"},
        {.name = "pkg/stored.bin", .content = bytes("plain bytes")},
        {.name = "pkg/five.bin", .content = five, .method = 8},
        {.name = "pkg/forty.bin", .content = forty, .method = 8},
        {.name = "__MACOSX/pkg/._five.bin", .content = bytes("resource fork")},
        {.name = "__MACOSX", .content = bytes("kept")},
        {.name = "empty12.bin", .method = 12, .data = std::vector<std::uint8_t>{}},
    }));
    ASSERT_EQ(entries.size(), 6u);
    EXPECT_EQ(entries[0].path, "pkg/");
    EXPECT_TRUE(entries[0].isDirectory);
    EXPECT_EQ(entries[1].data, bytes("plain bytes"));
    EXPECT_EQ(entries[2].data, five);
    EXPECT_EQ(entries[3].data, forty);
    EXPECT_EQ(entries[4].path, "__MACOSX");
    // Method 12 with no data passes here, while the "method 12, size 1" case is refused as
    // unsupported.
    EXPECT_EQ(entries[5].path, "empty12.bin");
    EXPECT_TRUE(entries[5].data.empty());
    EXPECT_FALSE(entries[5].isDirectory);
}

TEST(ZipReader, EndRecordIsTheLastSignatureInTheTail) {
    // An archive of only an end record has no entries.
    EXPECT_TRUE(extractZip(buildZip({})).empty());
    // A comment holding a whole end record that claims no entries: the search meets it first.
    std::vector<std::uint8_t> fake;
    put32(fake, 0x06054B50);
    fake.resize(22, 0);
    std::string comment(fake.begin(), fake.end());
    // The spaces leave the fake record inside the comment rather than in the archive's final 22
    // bytes.
    comment += std::string(30, ' ');
    // The real end record lies before the fake one, so an archive holding a.bin reads as empty.
    EXPECT_TRUE(extractZip(buildZip({{.name = "a.bin", .content = bytes("a")}}, {.comment = comment})).empty());
}

// The ZIP64 archive made by zip (zips/make-fixtures.sh) with its locator pointing at `offset`.
std::vector<std::uint8_t> zip64Locating(std::uint64_t offset) {
    auto archive = readFile(fs::path(QV_TEST_SOURCE_DIR) / "zips/zip-zip64.zip");
    // With no comment the archive ends in the 20-byte ZIP64 locator and the 22-byte end record, so
    // the locator starts 42 bytes before the end.
    const std::size_t locator = archive.size() - 22 - 20; // no comment
    // Bytes 8 to 15 of the locator hold the ZIP64 end record's offset, written here little-endian.
    for (int i = 0; i < 8; ++i) archive[locator + 8 + i] = static_cast<std::uint8_t>(offset >> (8 * i));
    return archive;
}

TEST(ZipReader, RefusesMalformedArchivesWithTheirMessage) {
    const auto good = buildZip({{.name = "a.bin", .content = bytes("hello")}});
    // For the good archive: local header 30 + name 5 + data 5 = 40 bytes, directory entry 46 + 5 =
    // 51, end record 22, total 113, so the only directory entry starts at 113 - 73 = 40.
    const std::size_t directory = good.size() - 22 - 46 - 5; // one entry named "a.bin", no comment
    auto badSignature = good;
    badSignature[directory] = 'X';
    // 0xC3 opens a two-byte UTF-8 sequence that '(' cannot continue.
    auto badName = buildZip({{.name = "a\xC3(.bin", .content = bytes("x")}});
    auto longName = good;
    // The name length field sits 28 bytes into a directory entry; 200 runs the name past the
    // archive's end.
    longName[directory + 28] = 200;
    auto badCrc = buildZip({{.name = "a.bin", .content = bytes("hello"), .crc = 1}});
    auto badDeflate = buildZip({{.name = "d.bin", .content = bytes("hello"), .method = 8,
                                 .data = std::vector<std::uint8_t>{0xFF, 0xFF, 0xFF}}});
    const auto hello = bytes("hello hello hello");

    struct Case {
        const char* what;
        std::vector<std::uint8_t> archive;
        std::string message;
    } cases[] = {
        {"21 bytes", cut(good, 21), "Could not find End of Central Directory record"},
        {"no end record", std::vector<std::uint8_t>(100, 0), "Could not find End of Central Directory record"},
        {"directory past the end", buildZip({{.name = "a.bin", .content = bytes("a")}}, {.directoryOffset = 0xFFFFFFF0}),
         "Truncated Central Directory entry"},
        {"bad signature", badSignature, "Invalid Central Directory signature"},
        {"count past the entries", buildZip({{.name = "a.bin", .content = bytes("a")}}, {.comment = std::string(40, ' '), .count = 2}),
         "Invalid Central Directory signature"},
        {"name past the end", longName, "Truncated CD filename"},
        {"name not UTF-8", badName, "Invalid CD filename encoding"},
        {"local header past the end", buildZip({{.name = "a.bin", .content = bytes("a"), .headerOffset = 0xFFFFFFF0}}),
         "Invalid local header offset for a.bin"},
        {"ZIP64 offset without its extra field", buildZip({{.name = "a.bin", .content = bytes("a"), .headerOffset = 0xFFFFFFFF}}),
         "Missing ZIP64 extra field for a.bin"},
        {"ZIP64 directory without its locator", buildZip({{.name = "a.bin", .content = bytes("a")}}, {.directoryOffset = 0xFFFFFFFF}),
         "Could not find ZIP64 End of Central Directory locator"},
        {"ZIP64 end record past the end", zip64Locating(0xFFFFFFFFFFFFFF00), "Invalid ZIP64 End of Central Directory record"},
        {"ZIP64 end record elsewhere", zip64Locating(0), "Invalid ZIP64 End of Central Directory record"},
        {"data past the end", buildZip({{.name = "a.bin", .content = bytes("a"), .compressedSize = 100000}}),
         "Truncated file data for a.bin"},
        {"method 12, size 1", buildZip({{.name = "m.bin", .content = bytes("z"), .method = 12, .data = bytes("z")}}),
         "Unsupported compression method 12 for m.bin"},
        {"bad CRC", badCrc, "Failed to decompress a.bin"},
        {"bad CRC, deflated", buildZip({{.name = "d.bin", .content = hello, .method = 8, .crc = 7}}),
         "Failed to decompress d.bin"},
        {"corrupt stream", badDeflate, "Failed to decompress d.bin"},
        {"stream cut short", buildZip({{.name = "d.bin", .content = hello, .method = 8, .data = cut(rawDeflate(hello), 4)}}),
         "Failed to decompress d.bin"},
        {"longer than declared", buildZip({{.name = "d.bin", .content = hello, .method = 8, .uncompressedSize = 10}}),
         "Failed to decompress d.bin"},
        {"shorter than declared", buildZip({{.name = "d.bin", .content = hello, .method = 8, .uncompressedSize = 18}}),
         "Failed to decompress d.bin"},
        {"parent folder", buildZip({{.name = "../x", .content = bytes("x")}}), "Unsafe entry name ../x"},
        {"parent inside", buildZip({{.name = "a/../../x", .content = bytes("x")}}), "Unsafe entry name a/../../x"},
        {"absolute", buildZip({{.name = "/abs", .content = bytes("x")}}), "Unsafe entry name /abs"},
        {"backslash", buildZip({{.name = "a\\b", .content = bytes("x")}}), "Unsafe entry name a\\b"},
        {"drive", buildZip({{.name = "C:x", .content = bytes("x")}}), "Unsafe entry name C:x"},
        {"NUL", buildZip({{.name = std::string("a\0b", 3), .content = bytes("x")}}), "Unsafe entry name a?b"},
        {"empty name", buildZip({{.name = "", .content = bytes("x")}}), "Unsafe entry name "},
        {"overlapping", buildZip({{.name = "a.bin", .content = bytes("hello")}, {.name = "b.bin", .content = bytes("hello"), .headerOffset = 0}}),
         "Overlapping entries a.bin and b.bin"},
    };
    // Messages must match exactly. In "count past the entries", a count of 2 for one entry sends
    // the second directory read to the end record, whose signature differs; the 40-space comment
    // leaves 62 bytes there, enough for a 46-byte entry. The NUL case shows the NUL printed as
    // '?'.
    for (const auto& c : cases) EXPECT_EQ(errorOf(c.archive), c.message) << c.what;

    // "a..b" is a plain name, and "__MACOSX/" entries are never checked further.
    EXPECT_EQ(extractZip(buildZip({{.name = "a..b", .content = bytes("x")}, {.name = "__MACOSX/../y", .content = bytes("y")}})).size(), 1u);
}

TEST(ZipReader, CapsWhatAnArchiveMayUnpackTo) {
    const std::vector<std::uint8_t> zeros(1 << 20, 0);
    const auto bomb = buildZip({{.name = "a.bin", .content = zeros, .method = 8}, {.name = "b.bin", .content = zeros, .method = 8}});
    // An entry cap one byte under 1 MiB refuses the first entry.
    EXPECT_EQ(errorOf(bomb, {.maxEntrySize = (1 << 20) - 1, .maxTotalSize = 1 << 30}), "Entry too large: a.bin");
    // A total cap one byte under 2 MiB lets a.bin through and refuses b.bin, which brings the
    // total to exactly 2 MiB.
    EXPECT_EQ(errorOf(bomb, {.maxEntrySize = 1 << 20, .maxTotalSize = (2 << 20) - 1}), "Archive too large: b.bin");
    // Caps equal to the sizes pass, so both limits are inclusive.
    EXPECT_EQ(extractZip(bomb, {.maxEntrySize = 1 << 20, .maxTotalSize = 2 << 20}).size(), 2u);
    // A declared size under the cap does not let a stream inflate past it.
    EXPECT_EQ(errorOf(buildZip({{.name = "a.bin", .content = zeros, .method = 8, .uncompressedSize = 100}}), {.maxEntrySize = 1000}),
              "Failed to decompress a.bin");
}

TEST(ZipReader, UnpacksFilesAndFoldersToDisk) {
    TempDir dir;
    const auto big = compressible(300000, 3);
    writeFile(dir.path / "in.zip", buildZip({
        {.name = "a/"},
        {.name = "a/b.bin", .content = big, .method = 8},
        {.name = "x/y/z.bin", .content = bytes("deep")},
        {.name = "dup.txt", .content = bytes("first")},
        {.name = "dup.txt", .content = bytes("second")},
        {.name = "empty.bin"},
        {.name = "__MACOSX/a/._b.bin", .content = bytes("fork")},
    }));
    fs::create_directory(dir.path / "out");
    unzipArchive(dir.path / "in.zip", dir.path / "out");
    EXPECT_EQ(readFile(dir.path / "out/a/b.bin"), big);
    EXPECT_EQ(readFile(dir.path / "out/x/y/z.bin"), bytes("deep"));
    // With a repeated name, the later entry's content is what remains.
    EXPECT_EQ(readFile(dir.path / "out/dup.txt"), bytes("second"));
    EXPECT_TRUE(fs::is_regular_file(dir.path / "out/empty.bin"));
    EXPECT_EQ(fs::file_size(dir.path / "out/empty.bin"), 0u);
    // Entries under "__MACOSX/" are never written.
    EXPECT_FALSE(fs::exists(dir.path / "out/__MACOSX"));

    // A malformed archive writes nothing.
    fs::create_directory(dir.path / "none");
    writeFile(dir.path / "bad.zip", buildZip({{.name = "ok.bin", .content = bytes("x")}, {.name = "../x", .content = bytes("x")}}));
    EXPECT_THROW(unzipArchive(dir.path / "bad.zip", dir.path / "none"), ModelDownloadError);
    // Even the valid first entry is absent, so a failure leaves the target as it was.
    EXPECT_TRUE(fs::is_empty(dir.path / "none"));
    // "../x" taken from the target would land at this path beside it; it must not exist.
    EXPECT_FALSE(fs::exists(dir.path / "x"));
}

TEST(ZipReader, NeverWritesThroughASymlink) {
    TempDir dir;
    fs::create_directories(dir.path / "out");
    fs::create_directories(dir.path / "elsewhere");
    // A folder link and a dangling file link inside the target both point into elsewhere.
    fs::create_directory_symlink(dir.path / "elsewhere", dir.path / "out/link");
    fs::create_symlink(dir.path / "elsewhere/f.txt", dir.path / "out/file");
    writeFile(dir.path / "a.zip", buildZip({{.name = "link/f.txt", .content = bytes("x")}}));
    writeFile(dir.path / "b.zip", buildZip({{.name = "file", .content = bytes("x")}}));
    // Both refusals come as filesystem_error rather than ModelDownloadError.
    EXPECT_THROW(unzipArchive(dir.path / "a.zip", dir.path / "out"), fs::filesystem_error);
    EXPECT_THROW(unzipArchive(dir.path / "b.zip", dir.path / "out"), fs::filesystem_error);
    EXPECT_TRUE(fs::is_empty(dir.path / "elsewhere"));
}

TEST(ZipReader, UnpacksAPackageAtomically) {
    TempDir dir;
    const auto model = compressible(100000, 4);
    writeFile(dir.path / "good.zip", buildZip({{.name = "Pkg/"}, {.name = "Pkg/model.onnx", .content = model, .method = 8}}));
    writeFile(dir.path / "wrong.zip", buildZip({{.name = "Other/model.onnx", .content = bytes("m")}}));
    writeFile(dir.path / "nomodel.zip", buildZip({{.name = "Pkg/readme.txt", .content = bytes("m")}}));
    // late.zip has a valid model first and a bad CRC only on a later entry, so its failure comes
    // after the model entry is read.
    writeFile(dir.path / "late.zip", buildZip({{.name = "Pkg/model.onnx", .content = bytes("m")}, {.name = "Pkg/z.bin", .content = bytes("z"), .crc = 3}}));
    const fs::path models = dir.path / "Models";
    const auto listing = [&] {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(models)) names.push_back(e.path().filename().string());
        return names;
    };
    // Each bad archive has the wrong top folder, lacks the model, or fails after the model.
    for (const char* archive : {"wrong.zip", "nomodel.zip", "late.zip"}) {
        SCOPED_TRACE(archive);
        try {
            unpackPackage(dir.path / archive, models, "Pkg", "model.onnx");
            ADD_FAILURE() << "no error";
        } catch (const ModelDownloadError& e) {
            // rfind at position 0 returns 0 only when what() starts with the prefix.
            EXPECT_EQ(std::string(e.what()).rfind("Model extraction failed: ", 0), 0u);
        }
        EXPECT_TRUE(listing().empty()); // no package, no staging folder
    }
    EXPECT_EQ(unpackPackage(dir.path / "good.zip", models, "Pkg", "model.onnx"), models / "Pkg");
    EXPECT_EQ(readFile(models / "Pkg/model.onnx"), model);
    // Only the package folder remains; no staging folder is left beside it.
    EXPECT_EQ(listing(), std::vector<std::string>{"Pkg"});
}

// Archives made by the real tools (zips/make-fixtures.sh): extra fields of other lengths in the local
// headers than in the directory, data descriptors after streamed entries, ZIP64 sizes and end records.
TEST(ZipReader, UnpacksWhatCommonToolsMake) {
    std::string model;
    // The model every fixture holds: a thousand numbered lines.
    for (int n = 0; n < 1000; ++n) model += "frame " + std::to_string(n) + "\n";
    for (const char* name : {"zip-plain.zip", "zip-extra.zip", "zip-streamed.zip", "zip-zip64.zip", "python-streamed.zip",
                             "python-zip64.zip"}) {
        SCOPED_TRACE(name);
        TempDir dir;
        const fs::path archive = fs::path(QV_TEST_SOURCE_DIR) / "zips" / name;
        try {
            EXPECT_EQ(unpackPackage(archive, dir.path, "Pkg", "model.onnx"), dir.path / "Pkg");
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
            continue;
        }
        EXPECT_EQ(readFile(dir.path / "Pkg/model.onnx"), bytes(model));
        EXPECT_EQ(readFile(dir.path / "Pkg/weights/notes.txt"), bytes("plain text\n"));
    }
}
