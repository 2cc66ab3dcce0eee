#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "model/Uuid.h"

namespace qv {

// Where every folder and file of the songs lives below the data root:
//   users/<user id>/songs/<song id>/{song.sqlite, metadata.json, audio/}
//   users/<user id>/shared/<owner id>/<song id>/
// User and owner ids become folder names, so each must be one safe path component; anything else
// throws UnsafePathError before a path is made.
class SongFolderProviding {
public:
    virtual ~SongFolderProviding() = default;

    // The data root, created (with its parents) when missing; a failure to create it shows up later.
    virtual std::filesystem::path dataRootFolder() const = 0;
    virtual std::filesystem::path userFolder(std::string_view userID) const = 0;
    virtual std::filesystem::path songsFolder(std::string_view userID) const = 0;
    virtual std::filesystem::path songFolder(std::string_view userID, const Uuid& songID) const = 0;
    virtual std::filesystem::path sharedFolder(std::string_view userID) const = 0;
    virtual std::filesystem::path sharedSongFolder(std::string_view userID, std::string_view ownerID,
                                                   const Uuid& songID) const = 0;
    // A plain file-system path text of the folder's "song.sqlite".
    virtual std::string databasePath(const std::filesystem::path& songFolder) const = 0;
    virtual std::filesystem::path metadataURL(const std::filesystem::path& songFolder) const = 0;
};

class SongFolderProvider : public SongFolderProviding {
public:
    SongFolderProvider() = default;

    static SongFolderProvider& shared();

    const std::string metadataFileName = "metadata.json";

    // "QUAVERLOOM_DATA_DIR" when set and not empty, else the "Quaverloom" folder in the user's
    // Music folder; read anew on every call.
    std::filesystem::path dataRootFolder() const override;
    std::filesystem::path userFolder(std::string_view userID) const override;
    std::filesystem::path songsFolder(std::string_view userID) const override;
    std::filesystem::path songFolder(std::string_view userID, const Uuid& songID) const override;
    std::filesystem::path sharedFolder(std::string_view userID) const override;
    std::filesystem::path sharedSongFolder(std::string_view userID, std::string_view ownerID,
                                           const Uuid& songID) const override;
    std::string databasePath(const std::filesystem::path& songFolder) const override;
    std::filesystem::path metadataURL(const std::filesystem::path& songFolder) const override;

protected:
    std::filesystem::path userSubfolder(std::string_view userID, std::string_view component) const;
};

inline constexpr std::string_view songDatabaseFileName = "song.sqlite";
inline constexpr std::string_view songAudioFolderName = "audio";

// Throws UnsafePathError unless `value` is one harmless path component (what = e.g. "user id").
void requireSafeComponent(std::string_view value, std::string_view what);
// Throws UnsafePathError unless `path`, made absolute and normal, lies strictly inside `root`.
void requireInside(const std::filesystem::path& path, const std::filesystem::path& root);
// The song folder's "audio" folder.
std::filesystem::path audioFolder(const std::filesystem::path& songFolder);
// The song's "audio" folder, made with its parents when missing. Throws UnsafePathError, touching
// nothing, when it is a link leading outside the song folder or nowhere, and StorageError when it is
// no folder; the file system's error when it cannot be made.
std::filesystem::path makeAudioFolder(const std::filesystem::path& songFolder);
// The song folder holding `audioFolder`; throws UnsafePathError unless the folder is named "audio".
std::filesystem::path songFolderOfAudioFolder(const std::filesystem::path& audioFolder);
// The file of a fragment in the song's "audio" folder: the one way any code names a song's audio
// file, to read it or to write it. Throws UnsafePathError for a file name that is not one safe
// component, or when the audio folder or the file is a link leading outside the song folder (or
// nowhere: DanglingLinkError).
std::filesystem::path fragmentFilePath(const std::filesystem::path& songFolder, std::string_view fileName);
// Whether that file is there. A name fragmentFilePath refuses names no file here: never there.
bool fragmentFileExists(const std::filesystem::path& songFolder, std::string_view fileName);

} // namespace qv
