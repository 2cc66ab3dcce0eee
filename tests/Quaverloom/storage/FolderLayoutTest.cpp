/*
 * Checks how SongFolderProvider maps user ids, owner ids and song ids to paths below the data
 * root, and how the DatabaseManager facade forwards to the project, commit, branch and fragment
 * services. It also checks where the data root comes from. Finally, it checks that ids, file names
 * and symbolic links that would lead out of their folder are refused with UnsafePathError. The
 * path tests compare paths only and then confirm that nothing was created below the root. The
 * environment test changes process-wide variables and puts HOME back at its end.
 */
#include "StorageFixtures.h"

#include <functional>
#include "storage/BranchService.h"
#include "storage/CommitService.h"
#include "storage/DatabaseManager.h"
#include "storage/FragmentService.h"
#include "storage/StorageError.h"

namespace qv::test {
namespace {

using FolderLayout = StorageTest;

TEST_F(FolderLayout, EveryPathLiesInItsPlaceBelowTheDataRoot) {
    const Uuid song = *Uuid::fromString("6e1b8c8a-2c3b-4f55-9a9b-0b1e7c2d3f40");
    const fs::path r = folders.dataRootFolder();
    // The fixture's data root is the test's own root folder, so each expected path below is built
    // from it.
    EXPECT_EQ(r, root);
    // User ids are used as given, case and dots included.
    EXPECT_EQ(folders.userFolder("Ab.c"), r / "users" / "Ab.c");
    EXPECT_EQ(folders.songsFolder("u"), r / "users" / "u" / "songs");
    // Song ids appear in their upper-case form. A lower-case parse and its round trip through
    // toString give the same folder.
    EXPECT_EQ(folders.songFolder("u", song),
              r / "users" / "u" / "songs" / "6E1B8C8A-2C3B-4F55-9A9B-0B1E7C2D3F40");
    EXPECT_EQ(folders.songFolder("u", song), folders.songFolder("u", *Uuid::fromString(song.toString())));
    EXPECT_EQ(folders.sharedFolder("u"), r / "users" / "u" / "shared");
    EXPECT_EQ(folders.sharedSongFolder("U", "O", song),
              r / "users" / "U" / "shared" / "O" / "6E1B8C8A-2C3B-4F55-9A9B-0B1E7C2D3F40");
    const fs::path f = folders.songFolder("u", song);
    // databasePath yields a string, so it is compared with the folder and file name joined as
    // text.
    EXPECT_EQ(folders.databasePath(f), f.string() + "/song.sqlite");
    EXPECT_EQ(folders.metadataURL(f), f / "metadata.json");
    // Fragment files lie in the audio subfolder, and their names keep spaces.
    EXPECT_EQ(fragmentFilePath(f, "take 1.wav"), f / "audio" / "take 1.wav");
    // Asking for paths creates nothing below the root.
    EXPECT_TRUE(treeOf(root).empty());
    // The facade gives the same paths.
    EXPECT_EQ(DatabaseManager::shared().songFolder("u", song),
              SongFolderProvider::shared().songFolder("u", song));
}

TEST_F(FolderLayout, TheFacadeReadsAndWritesTheSameSongsAsItsServices) {
    // The facade is built over the fixture's folders and project service plus fresh commit, branch
    // and fragment services on the shared provider. Rows written through either side can therefore
    // be read through the other.
    CommitService commits{DatabaseConnectionProvider::shared(), folders};
    BranchService branches{DatabaseConnectionProvider::shared(), folders};
    FragmentService fragments{DatabaseConnectionProvider::shared(), folders};
    DatabaseManager manager(folders, service, commits, branches, fragments);
    const UserProfile user{"user-1"};
    auto song = SongFixture::basic();
    manager.saveProject(song.saveData());
    const fs::path folder = folders.songFolder(user.id, song.id);
    ASSERT_TRUE(service.loadProject(folder, user));
    EXPECT_EQ(manager.loadVersionControlData(folder)->commits,
              service.loadVersionControlData(folder)->commits);
    ASSERT_EQ(manager.loadProjects(user).size(), 1u);
    EXPECT_EQ(manager.databaseModificationDate(user.id, song.id),
              service.databaseModificationDate(user.id, song.id));

    // A commit from a peer whose parent, hash 3, is already stored by the basic fixture.
    const CommitDTO dto{hashOf(9).hash, {hashOf(3).hash}, "peer", {}, "theirs", at(720000000.5)};
    manager.importCommitDTOs(folder, {dto});
    // Imported through the facade and read back through the commit service, then by user and song
    // id through the facade.
    EXPECT_TRUE(commits.commitHashes(folder).contains(dto.hash));
    EXPECT_EQ(manager.commitHashes(user.id, song.id), commits.commitHashes(folder));
    EXPECT_EQ(manager.commitDTOs(folder, {dto.hash}).at(0).message, "theirs");
    // The branch version is written through the facade and read from both sides.
    manager.setBranchVersion(folder, "main", 4);
    EXPECT_EQ(branches.branchVersion(folder, "main"), 4);
    EXPECT_EQ(manager.branchVersion(folder, "main"), 4);
    const RemoteBranch remote{"main", "origin", hashOf(9), 4, at(720000000.5)};
    // A remote branch is stored under its remote and branch name, and both lookups must return it
    // whole.
    manager.saveRemoteBranch(folder, remote);
    EXPECT_EQ(branches.remoteBranch(folder, "origin", "main"), remote);
    EXPECT_EQ(manager.remoteBranch(folder, "origin", "main"), remote);

    // Moving hands the song folder to account-9, and the song must then load for that user.
    manager.moveSong(song.id, user.id, "account-9");
    EXPECT_TRUE(service.loadProject(folders.songFolder("account-9", song.id), UserProfile{"account-9"}));
    // Deleting through the facade removes the moved folder.
    manager.deleteProject("account-9", song.id);
    EXPECT_FALSE(fs::exists(folders.songFolder("account-9", song.id)));
}

TEST_F(FolderLayout, TheDataRootComesFromTheEnvironmentAndIsCreated) {
    // None of these levels exist yet. Asking for the data root must create all of them.
    const fs::path nested = root / "a" / "b" / "data";
    // setenv changes the whole process's environment, which the later lookups read.
    setenv("QUAVERLOOM_DATA_DIR", nested.c_str(), 1);
    EXPECT_EQ(folders.dataRootFolder(), nested);
    EXPECT_TRUE(fs::is_directory(nested));

    // Unset, or set but empty: the "Quaverloom" folder of the user's Music folder.
    const fs::path music = root / "music";
    // The platform reads the user's Music folder from the user-dirs file of the configuration folder.
    const std::string savedHome = std::getenv("HOME") ? std::getenv("HOME") : "";
    // HOME and the configuration folder point into the test root, so the lookup reads the
    // user-dirs file written next and not the real user's settings.
    setenv("HOME", (root / "home").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    // The user-dirs file names the Music folder in the XDG_MUSIC_DIR="..." form.
    writeText(root / "config" / "user-dirs.dirs", "XDG_MUSIC_DIR=\"" + music.string() + "\"\n");
    // An empty value and an unset variable must both fall back to the Music folder.
    for (const bool empty : {true, false}) {
        if (empty)
            setenv("QUAVERLOOM_DATA_DIR", "", 1);
        else
            unsetenv("QUAVERLOOM_DATA_DIR");
        EXPECT_EQ(folders.dataRootFolder(), music / "Quaverloom") << empty;
        EXPECT_TRUE(fs::is_directory(music / "Quaverloom"));
        // Removing the folder between passes shows that the second pass creates it again rather
        // than finding it left by the first.
        fs::remove_all(music);
    }
    // XDG_CONFIG_HOME is unset rather than restored. HOME gets its saved value back, which is
    // empty if none was set.
    unsetenv("XDG_CONFIG_HOME");
    setenv("HOME", savedHome.c_str(), 1);
}

TEST_F(FolderLayout, HostileIdsAndFileNamesAreRefusedBeforeAnythingIsTouched) {
    // Each entry breaks a rule for a single path component: empty, dot names, either separator, an
    // absolute path, an embedded NUL, control and high bytes, and a name of 256 characters.
    const std::vector<std::string> hostile = {"",
                                              ".",
                                              "..",
                                              "../escape",
                                              "a/b",
                                              "/etc",
                                              "a\\b",
                                              std::string("a\0b", 3),
                                              "line\nbreak",
                                              "\x7f",
                                              "\xff\xfe",
                                              std::string(256, 'x')};
    const Uuid song = Uuid::random();
    const UserProfile safeUser{"user-1"};
    for (const auto& bad : hostile) {
        // PrintToString shows the NUL and control bytes readably in the failure trace.
        SCOPED_TRACE(testing::PrintToString(bad));
        EXPECT_THROW(folders.userFolder(bad), UnsafePathError);
        EXPECT_THROW(folders.songsFolder(bad), UnsafePathError);
        EXPECT_THROW(folders.songFolder(bad, song), UnsafePathError);
        EXPECT_THROW(folders.sharedFolder(bad), UnsafePathError);
        EXPECT_THROW(folders.sharedSongFolder("u", bad, song), UnsafePathError);
        EXPECT_THROW(folders.sharedSongFolder(bad, "o", song), UnsafePathError);
        EXPECT_THROW(fragmentFilePath(root / "song", bad), UnsafePathError);
        // The service entry points refuse the same ids. databaseModificationDate gives an empty
        // result instead of throwing.
        EXPECT_THROW(service.loadProjects(UserProfile{bad}), UnsafePathError);
        EXPECT_THROW(service.deleteProject(bad, song), UnsafePathError);
        EXPECT_THROW(service.moveSong(song, "user-1", bad), UnsafePathError);
        EXPECT_FALSE(service.databaseModificationDate(bad, song));
    }
    // The message names the offending value without its control bytes.
    try {
        folders.userFolder("evil\n../x");
        FAIL();
    } catch (const UnsafePathError& e) {
        // The newline appears as the escape \x0A, so the message stays on one line.
        EXPECT_STREQ(e.what(), "The user id \"evil\\x0A../x\" cannot be used as a folder or file name.");
    }
    // No refusal created anything below the root, and "../escape" made no folder beside it.
    EXPECT_TRUE(treeOf(root).empty());
    EXPECT_FALSE(fs::exists(root.parent_path() / "escape"));
}

// requireInside works on the path text. Dot segments are resolved, a trailing slash on the root is
// ignored, and the root itself does not count as inside. "/database" only shares a text prefix
// with "/data", so it is outside.
TEST(PathContainment, JoinedPathsMustStayInsideTheirRoot) {
    EXPECT_NO_THROW(requireInside("/data/users/u", "/data"));
    EXPECT_NO_THROW(requireInside("/data/./users/../users/u", "/data/"));
    for (const char* outside : {"/data", "/data/..", "/data/../etc", "/database", "/"})
        EXPECT_THROW(requireInside(outside, "/data"), UnsafePathError) << outside;
}

// Catches: a lexical check alone, which lets an audio folder or a fragment linked outside the song
// be read, written and uploaded through.
TEST_F(FolderLayout, AudioFoldersAndFragmentsLinkedOutsideTheSongAreRefused) {
    // A real file outside every song, which a link may point at.
    const fs::path outside = root / "elsewhere";
    fs::create_directories(outside);
    writeText(outside / "secret.wav", "x");
    // Each case gets its own song folder, named after the case.
    const auto songFolder = [&](const char* name) {
        const fs::path folder = root / "songs" / name;
        fs::create_directories(folder);
        return folder;
    };
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
        bool refused;
    };
    // The audio folder or the take file is replaced by a link. A link resolving inside the song is
    // followed, while one leading outside or to nothing is refused. "../../elsewhere" is resolved
    // from root/songs/<name>, so it reaches root/elsewhere.
    const std::vector<Case> cases = {
        {"plain folder", [](const fs::path& f) { fs::create_directories(f / "audio"); }, false},
        {"folder linked inside the song",
         [](const fs::path& f) {
             fs::create_directories(f / "takes");
             // The link resolves to a folder of the same song, so the fragment path still reads as
             // the audio path.
             fs::create_directory_symlink(f / "takes", f / "audio");
         },
         false},
        {"folder linked outside", [&](const fs::path& f) { fs::create_directory_symlink(outside, f / "audio"); }, true},
        {"folder linked relatively outside",
         [](const fs::path& f) { fs::create_directory_symlink("../../elsewhere", f / "audio"); }, true},
        {"folder link leading nowhere",
         [&](const fs::path& f) { fs::create_directory_symlink(outside / "gone", f / "audio"); }, true},
        {"fragment linked outside",
         [&](const fs::path& f) {
             fs::create_directories(f / "audio");
             fs::create_symlink(outside / "secret.wav", f / "audio" / "take.wav");
         },
         true},
        {"fragment link leading nowhere",
         [&](const fs::path& f) {
             fs::create_directories(f / "audio");
             // The link points at a file that does not exist yet outside the song. Refusing it
             // keeps a write from creating that file, and the last check shows none appeared.
             fs::create_symlink(outside / "new.wav", f / "audio" / "take.wav");
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = songFolder(c.name);
        c.make(folder);
        if (c.refused)
            EXPECT_THROW(fragmentFilePath(folder, "take.wav"), UnsafePathError);
        else
            EXPECT_EQ(fragmentFilePath(folder, "take.wav"), folder / "audio" / "take.wav");
    }
    // No case wrote through a link, so the outside target of the dangling file link was never
    // created.
    EXPECT_FALSE(fs::exists(outside / "new.wav"));
}

} // namespace
} // namespace qv::test
