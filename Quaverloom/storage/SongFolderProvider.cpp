/*
 * Builds every song path from the data root down, and guards the paths of a song's audio files.
 * dataRootFolder takes the root from QUAVERLOOM_DATA_DIR or the platform music folder. Each
 * narrower folder calls the wider one and appends one component, so user and owner ids are checked
 * by requireSafeComponent before they are joined. fragmentFilePath checks a file name, then tests
 * lexically that the file lies inside the audio folder, then checks where any link at the audio
 * folder or at the file leads. Refusals are thrown as UnsafePathError, DanglingLinkError or
 * StorageError.
 */
#include "SongFolderProvider.h"

#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <cstdlib>
#include <system_error>

#include "StorageError.h"
#include "model/Text.h"

namespace qv {

namespace fs = std::filesystem;

namespace {

// When Qt reports no music location, or an empty first one, this falls back to $HOME/Music, or to
// /tmp/Music when HOME is unset or empty.
fs::path musicFolder() {
    const QStringList locations = QStandardPaths::standardLocations(QStandardPaths::MusicLocation);
    if (!locations.isEmpty() && !locations.first().isEmpty())
        return fs::path(locations.first().toStdString());
    const char* home = std::getenv("HOME");
    return fs::path(home && *home ? home : "/tmp") / "Music";
}

// The error_code overloads keep this from throwing, so a root that cannot be made is still
// returned. lexically_normal turns "/x/./y/../z" into "/x/z".
fs::path createdIfMissing(fs::path root) {
    std::error_code ec;
    root = fs::absolute(root, ec).lexically_normal();
    if (!fs::exists(root, ec)) fs::create_directories(root, ec); // failures surface in the first writer
    return root;
}

// The value as it can be shown in a message: control bytes and bytes of broken UTF-8 escaped, cut short.
std::string printable(std::string_view value) {
    // Validity is judged on the whole value. In valid UTF-8, bytes from 0x80 pass unchanged;
    // otherwise each of them is escaped. For example, byte 0x1B becomes "\x1B".
    const bool utf8 = isValidUtf8(value);
    std::string out;
    for (const unsigned char c : value.substr(0, 80)) {
        if (c < 0x20 || c == 0x7F || (!utf8 && c >= 0x80)) {
            static constexpr char hex[] = "0123456789ABCDEF";
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    // The "..." shows that bytes past the first 80 were dropped.
    if (value.size() > 80) out += "...";
    return out;
}

} // namespace

SongFolderProvider& SongFolderProvider::shared() {
    static SongFolderProvider instance;
    return instance;
}

fs::path SongFolderProvider::dataRootFolder() const {
    // An empty value counts as unset: it would otherwise put the songs in the current directory.
    if (const char* dir = std::getenv("QUAVERLOOM_DATA_DIR"); dir && *dir)
        return createdIfMissing(fs::path(dir));
    return createdIfMissing(musicFolder() / "Quaverloom");
}

fs::path SongFolderProvider::userFolder(std::string_view userID) const {
    // The id is checked before dataRootFolder runs, so an unsafe id throws without creating the
    // root.
    requireSafeComponent(userID, "user id");
    return dataRootFolder() / "users" / fs::path(userID);
}

fs::path SongFolderProvider::userSubfolder(std::string_view userID, std::string_view component) const {
    return userFolder(userID) / fs::path(component);
}

fs::path SongFolderProvider::songsFolder(std::string_view userID) const {
    return userSubfolder(userID, "songs");
}

fs::path SongFolderProvider::songFolder(std::string_view userID, const Uuid& songID) const {
    return songsFolder(userID) / songID.toString();
}

fs::path SongFolderProvider::sharedFolder(std::string_view userID) const {
    return userSubfolder(userID, "shared");
}

fs::path SongFolderProvider::sharedSongFolder(std::string_view userID, std::string_view ownerID,
                                              const Uuid& songID) const {
    // Only the owner id is checked here; the user id is checked inside userFolder.
    requireSafeComponent(ownerID, "owner id");
    return sharedFolder(userID) / fs::path(ownerID) / songID.toString();
}

std::string SongFolderProvider::databasePath(const fs::path& songFolder) const {
    return (songFolder / songDatabaseFileName).string();
}

fs::path SongFolderProvider::metadataURL(const fs::path& songFolder) const {
    return songFolder / metadataFileName;
}

void requireSafeComponent(std::string_view value, std::string_view what) {
    if (!isSafeFileName(value))
        throw UnsafePathError("The " + std::string(what) + " \"" + printable(value) +
                              "\" cannot be used as a folder or file name.");
}

void requireInside(const fs::path& path, const fs::path& root) {
    std::error_code ec;
    // Both paths are made absolute and normal, so ".." steps resolve lexically before the
    // comparison. Links are not followed here.
    const fs::path p = fs::absolute(path, ec).lexically_normal();
    const fs::path r = fs::absolute(root, ec).lexically_normal();
    const fs::path rel = p.lexically_relative(r);
    // An empty result means the paths have no common base, "." means the path is the root itself,
    // and a leading ".." means the path lies outside. For example, with root "/d/a", the path
    // "/d/a/../b" gives "../b" and is refused.
    if (rel.empty() || rel == "." || *rel.begin() == "..")
        throw UnsafePathError("The path " + p.string() + " lies outside " + r.string() + ".");
}

fs::path audioFolder(const fs::path& songFolder) {
    return songFolder / songAudioFolderName;
}

fs::path songFolderOfAudioFolder(const fs::path& audioFolder) {
    // A trailing slash leaves an empty filename, so "/s/audio/" is read as "/s/audio" and yields
    // "/s".
    const fs::path folder = audioFolder.has_filename() ? audioFolder : audioFolder.parent_path();
    if (folder.filename() != songAudioFolderName)
        throw UnsafePathError("The folder " + folder.string() + " is not a song's audio folder.");
    return folder.parent_path();
}

namespace {

// A link at `path` (the audio folder or a fragment) must lead, followed to its end, to somewhere
// inside the song folder: a lexical check lets reads, writes and uploads reach any file.
void requireLinkInside(const fs::path& path, const fs::path& songFolder) {
    std::error_code ec;
    // A path that is not a link, including one whose status cannot be read, passes without further
    // checks.
    if (!fs::is_symlink(fs::symlink_status(path, ec))) return;
    const fs::path target = fs::canonical(path, ec);
    // canonical fails when the chain of links does not reach an existing target.
    if (ec) throw DanglingLinkError("The path " + path.string() + " is a link that leads nowhere.");
    std::error_code rootError;
    fs::path root = fs::canonical(songFolder, rootError);
    // When the song folder cannot be canonicalized, it falls back to its lexical absolute form so
    // that the containment test can still run.
    if (rootError) root = fs::absolute(songFolder, rootError).lexically_normal();
    requireInside(target, root);
}

} // namespace

fs::path makeAudioFolder(const fs::path& songFolder) {
    const fs::path folder = audioFolder(songFolder);
    // The link check runs before anything is created, so a bad link throws with nothing made.
    requireLinkInside(folder, songFolder);
    std::error_code ec;
    if (fs::exists(folder, ec) && !fs::is_directory(folder, ec))
        throw StorageError("The song's audio folder " + folder.string() + " is not a folder.");
    // Without an error_code, a failure to create the folder throws the file system's error.
    fs::create_directories(folder);
    return folder;
}

fs::path fragmentFilePath(const fs::path& songFolder, std::string_view fileName) {
    requireSafeComponent(fileName, "fragment file name");
    const fs::path folder = audioFolder(songFolder);
    fs::path file = folder / fs::path(fileName);
    // The name check comes first, then the lexical containment test, and then the link checks on
    // the folder and the file, which look at the disk.
    requireInside(file, folder);
    requireLinkInside(folder, songFolder);
    requireLinkInside(file, songFolder);
    return file;
}

bool fragmentFileExists(const fs::path& songFolder, std::string_view fileName) {
    try {
        std::error_code ec;
        // The error_code overload makes a failed status check read as false.
        return fs::exists(fragmentFilePath(songFolder, fileName), ec);
    } catch (const UnsafePathError&) {
        return false;
    }
}

} // namespace qv
