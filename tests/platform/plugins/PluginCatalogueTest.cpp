#include "PluginFixtures.h"
#include "TempDir.h"
#include "plugins/ComponentCodes.h"
#include "plugins/OffThreadRelease.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <mutex>
#include <future>
#include <thread>
#include <utility>
#include <filesystem>

namespace qv {
namespace {

using test::mdaURI;
using test::sharedTestCatalogue;
using test::testURI;

TEST(PluginCatalogue, FindsDistributionPluginsByTheirCodes) {
    auto& catalogue = sharedTestCatalogue();
    const auto delay = catalogue.find({component_type::effect, 0xbf024953, 0x3e20c78e});
    ASSERT_TRUE(delay);
    EXPECT_EQ(delay->uris, std::vector<std::string>{mdaURI("Delay")});
    EXPECT_EQ(delay->name, "MDA Delay");
    EXPECT_EQ(delay->author, "David Robillard");

    // An instrument lists under its own type, and the type is part of the identity.
    const auto piano = componentDescriptionFor(mdaURI("JX10"), {.isInstrument = true, .hasAudioOutput = true});
    EXPECT_EQ(catalogue.resolve(piano), mdaURI("JX10"));
    auto asEffect = piano;
    asEffect.componentType = component_type::effect;
    EXPECT_FALSE(catalogue.find(asEffect));

    const auto instruments = catalogue.components(component_type::instrument);
    const auto listed = [&](const std::string& uri) {
        return std::any_of(instruments.begin(), instruments.end(), [&](const auto& e) { return e.uris[0] == uri; });
    };
    EXPECT_TRUE(listed(mdaURI("JX10")));
    EXPECT_FALSE(listed(mdaURI("Delay")));
}

TEST(PluginCatalogue, CodesFromAnotherPlatformFindNothing) {
    auto& catalogue = sharedTestCatalogue();
    const PluginComponentDescription foreign{fourCharCode("aufx"), fourCharCode("dely"), fourCharCode("appl")};
    EXPECT_FALSE(catalogue.find(foreign));
    EXPECT_FALSE(catalogue.resolve(foreign));
    EXPECT_FALSE(catalogue.instantiate(Plugin{.componentDescription = foreign}, {}).instance);
}

TEST(PluginCatalogue, SharedCodesKeepBothAndAPresetPicks) {
    auto& catalogue = sharedTestCatalogue();
    const auto collisions = catalogue.collisions();
    ASSERT_EQ(collisions.size(), 1u);
    const auto& twins = collisions[0];
    EXPECT_EQ(twins.uris, (std::vector<std::string>{testURI("twin-81999"), testURI("twin-93882")}));
    EXPECT_EQ(twins.name, "Test Twin A");

    EXPECT_EQ(catalogue.resolve(twins.description), testURI("twin-81999"));
    const auto second = test::makeInstance(testURI("twin-93882"));
    second->setControl("gain", 3.0f);
    const auto preset = second->savePreset();
    ASSERT_TRUE(preset.bytes) << preset.error;
    EXPECT_EQ(catalogue.resolve(twins.description, preset.bytes), testURI("twin-93882"));
    const std::vector<std::uint8_t> foreign = {'b', 'p', 'l', 'i', 's', 't', '0', '0'};
    EXPECT_EQ(catalogue.resolve(twins.description, foreign), testURI("twin-81999"));

    // The song's plug-in plays the preset's twin with the preset's settings.
    const auto restored = catalogue.instantiate(Plugin{.componentDescription = twins.description, .presetData = preset.bytes}, {});
    ASSERT_TRUE(restored.instance) << restored.error;
    EXPECT_EQ(restored.instance->uri(), testURI("twin-93882"));
    EXPECT_EQ(restored.instance->control("gain"), 3.0f);
}

TEST(PluginCatalogue, SeesABundleInstalledWhileRunning) {
    test::TempDir folder;
    PluginCatalogue catalogue(folder.path().string() + ":/usr/lib/lv2");
    const auto gain = componentDescriptionFor(testURI("gain"), {.hasAudioInput = true, .hasAudioOutput = true});
    const auto before = catalogue.generation();
    EXPECT_FALSE(catalogue.find(gain));
    EXPECT_EQ(catalogue.generation(), before); // nothing changed: no reload

    std::filesystem::copy(QV_TEST_BUNDLE, folder / "quaverloom-test.lv2", std::filesystem::copy_options::recursive);
    EXPECT_TRUE(catalogue.refresh());
    catalogue.waitForRescan();
    const auto found = catalogue.find(gain);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->name, "Test Gain");
    EXPECT_GT(catalogue.generation(), before);

    std::filesystem::remove_all(folder / "quaverloom-test.lv2");
    const auto listing = catalogue.components(); // a listing waits for the rescan its question started
    EXPECT_TRUE(std::none_of(listing.begin(), listing.end(), [](const auto& e) { return e.name == "Test Gain"; }));
    EXPECT_FALSE(catalogue.find(gain));
}

// A bundle whose manifest is a named pipe: whoever reads the plug-in folders waits in that read
// until `release` lets it through, so a test can hold a rescan at will.
struct HeldBundle {
    std::filesystem::path manifest;
    explicit HeldBundle(const std::filesystem::path& bundle)
        : manifest(bundle / "manifest.ttl") {
        std::filesystem::create_directories(bundle);
        EXPECT_EQ(mkfifo(manifest.c_str(), 0600), 0);
    }
    // Ends each read waiting on the pipe with an empty manifest (the pipe's stamp stays as it is:
    // nothing is written), until `done`.
    void releaseUntil(const std::function<bool()>& done) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            const int fd = open(manifest.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) close(fd);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
};

template <class T> bool readyWithin(std::future<T>& future, std::chrono::seconds limit) {
    return future.wait_for(limit) == std::future_status::ready;
}

// Catches: the rescan after a plug-in folder changed run on the asking (GUI) thread, or the cache not
// rewritten after it.
TEST(PluginCatalogueRescan, AFolderChangeIsRescannedWhileQuestionsAreAnswered) {
    test::TempDir folder;
    std::filesystem::create_directories(folder / "lv2");
    std::filesystem::copy(QV_TEST_BUNDLE, folder / "lv2" / "quaverloom-test.lv2",
                          std::filesystem::copy_options::recursive);
    const std::string path = (folder / "lv2").string();
    const auto cache = folder / "cache" / "plugin-catalogue";
    auto catalogue = PluginCatalogue::loadInBackground(path, cache);
    catalogue->waitUntilLoaded();
    const auto before = catalogue->generation();
    std::promise<std::thread::id> rescanned;
    bool once = false;
    const auto handler = catalogue->addChangeHandler([&] {
        if (!std::exchange(once, true)) rescanned.set_value(std::this_thread::get_id());
    });

    // Another host saves a preset bundle: its manifest cannot be read until the test allows it.
    HeldBundle held(folder / "lv2" / "saved-by-another-host.lv2");
    const auto gain = componentDescriptionFor(testURI("gain"), {.hasAudioInput = true, .hasAudioOutput = true});
    auto asked = std::async(std::launch::async, [&] {
        const auto generation = catalogue->generation(); // notices the change
        return std::pair(generation, catalogue->resolve(gain));
    });
    const bool answered = readyWithin(asked, std::chrono::seconds(10));
    EXPECT_TRUE(answered) << "the question waited for the rescan";
    EXPECT_FALSE(PluginCatalogue::cachedListing(cache, path)) << "the folders changed after the cache was written";

    auto done = rescanned.get_future();
    held.releaseUntil([&] { return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    ASSERT_TRUE(readyWithin(done, std::chrono::seconds(1)));
    EXPECT_NE(done.get(), std::this_thread::get_id());
    if (answered) { EXPECT_EQ(asked.get(), std::pair(before, std::optional(testURI("gain")))); }
    catalogue->waitForRescan();
    catalogue->removeChangeHandler(handler);
    const auto rewritten = PluginCatalogue::cachedListing(cache, path);
    std::filesystem::remove_all(folder / "lv2" / "saved-by-another-host.lv2"); // no later rescan waits on it
    ASSERT_TRUE(rewritten) << "the cache was not rewritten after the rescan";
    EXPECT_TRUE(std::any_of(rewritten->begin(), rewritten->end(), [](const auto& e) { return e.name == "Test Gain"; }));
    EXPECT_GT(catalogue->generation(), before);
}

// Faults caught: the world the catalogue read before a folder change is freed by the rescan while
// it holds the catalogue's lock (every question meanwhile waits as long as that takes, a third of a
// second over the installed plug-ins), or by whichever thread lets go of the last instance made
// from it (the GUI thread, at the first edit after the change).
TEST(PluginCatalogueRescan, TheWorldBeforeAChangeIsFreedOnTheReleaseThread) {
    test::TempDir folder;
    std::filesystem::create_directories(folder / "lv2");
    std::filesystem::copy(QV_TEST_BUNDLE, folder / "lv2" / "quaverloom-test.lv2",
                          std::filesystem::copy_options::recursive);
    PluginCatalogue catalogue((folder / "lv2").string());
    std::mutex mutex;
    std::vector<std::thread::id> freedOn;
    setPluginWorldFreedObserver([&] {
        std::lock_guard lock(mutex);
        freedOn.push_back(std::this_thread::get_id());
    });
    const auto freed = [&] {
        waitForReleases();
        std::lock_guard lock(mutex);
        return std::exchange(freedOn, {});
    };
    bool saved = false;
    for (const bool instanceHeld : {false, true}) {
        SCOPED_TRACE(instanceHeld ? "an instance outlives the change" : "nothing holds the world");
        freed();
        auto instance = instanceHeld ? catalogue.instantiate(testURI("gain"), {}).instance : nullptr;
        ASSERT_EQ(instance != nullptr, instanceHeld);
        // Another host saves a preset bundle into the folder, or removes it.
        saved = !saved;
        if (saved) {
            std::filesystem::create_directories(folder / "lv2" / "saved.lv2");
            std::ofstream(folder / "lv2" / "saved.lv2" / "manifest.ttl") << "# nothing yet\n";
        } else {
            std::filesystem::remove_all(folder / "lv2" / "saved.lv2");
        }
        ASSERT_TRUE(catalogue.refresh());
        catalogue.waitForRescan();
        if (instanceHeld) {
            EXPECT_TRUE(freed().empty()) << "freed under a running instance";
            instance.reset();
        }
        const auto threads = freed();
        ASSERT_EQ(threads.size(), 1u);
        EXPECT_EQ(threads[0], releaseThreadID());
        EXPECT_NE(threads[0], std::this_thread::get_id());
    }
    setPluginWorldFreedObserver({});
}

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void writeFile(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Faults caught: the cache is not written, does not read back what was listed, or is trusted
// after a bundle was added, changed or removed; a stale cache is kept after the scan.
TEST(PluginCatalogueCache, ListsFromTheCacheOnlyWhileTheFoldersMatchIt) {
    test::TempDir folder;
    std::filesystem::create_directories(folder / "lv2");
    std::filesystem::copy(QV_TEST_BUNDLE, folder / "lv2" / "quaverloom-test.lv2",
                          std::filesystem::copy_options::recursive);
    // The second folder comes only later.
    const std::string path = (folder / "lv2").string() + ":" + (folder / "lv2-later").string();
    const auto cache = folder / "cache" / "plugin-catalogue";

    auto first = PluginCatalogue::loadInBackground(path, cache);
    first->waitUntilLoaded();
    const auto listed = first->components();
    ASSERT_FALSE(listed.empty());
    EXPECT_EQ(PluginCatalogue::cachedListing(cache, path), listed);
    EXPECT_EQ(first->bundleFolder(testURI("gain")), (folder / "lv2" / "quaverloom-test.lv2").string() + "/");

    // What a cache whose folders still match says is what the next start lists: nothing rescans.
    auto text = readFile(cache);
    const auto at = text.find("Test Gain");
    ASSERT_NE(at, std::string::npos);
    text.replace(at, 9, "Tab\\tGain");
    writeFile(cache, text);
    const auto tampered = PluginCatalogue::cachedListing(cache, path);
    ASSERT_TRUE(tampered);
    EXPECT_TRUE(std::any_of(tampered->begin(), tampered->end(), [](const auto& e) { return e.name == "Tab\tGain"; }));
    auto second = PluginCatalogue::loadInBackground(path, cache);
    second->waitUntilLoaded();
    EXPECT_EQ(second->components(), tampered);
    EXPECT_EQ(PluginCatalogue::cachedListing(cache, path), tampered);

    // Any change to the folders makes the cache stale.
    const auto manifest = folder / "lv2" / "quaverloom-test.lv2" / "manifest.ttl";
    const std::vector<std::function<void()>> changes = {
        [&] { std::filesystem::create_directories(folder / "lv2" / "new.lv2"); },
        [&] { writeFile(manifest, readFile(manifest) + "\n"); },
        [&] { std::filesystem::remove_all(folder / "lv2" / "new.lv2"); },
        // A package upgrade: the same manifest, size and time, put in place by a rename.
        [&] {
            const auto replacement = manifest.string() + ".new";
            std::filesystem::copy_file(manifest, replacement);
            std::filesystem::last_write_time(replacement, std::filesystem::last_write_time(manifest));
            std::filesystem::rename(replacement, manifest);
        },
        // A folder of the path that was not there when the cache was written.
        [&] { std::filesystem::create_directories(folder / "lv2-later"); },
    };
    for (std::size_t i = 0; i < changes.size(); ++i) {
        auto current = PluginCatalogue::loadInBackground(path, cache); // rewrites the stale cache
        current->waitUntilLoaded();
        ASSERT_TRUE(PluginCatalogue::cachedListing(cache, path)) << i;
        changes[i]();
        EXPECT_FALSE(PluginCatalogue::cachedListing(cache, path)) << i;
    }

    writeFile(cache, "quaverloom-plugin-catalogue 2\n" + pluginFolderKey(path) + "E\tnot-a-number\n");
    EXPECT_FALSE(PluginCatalogue::cachedListing(cache, path));
}

// Fault caught: the start waits for the scan, or a question asked before the listing answers wrong.
TEST(PluginCatalogueCache, ABackgroundLoadAnswersOnceListed) {
    test::TempDir folder;
    std::promise<void> listed; // outlives the catalogue, whose loader may still call the handler
    auto catalogue = PluginCatalogue::loadInBackground(QV_TEST_LV2_DIR, folder / "none" / "cache");
    catalogue->whenListed([&] { listed.set_value(); });
    const auto gain = componentDescriptionFor(testURI("gain"), {.hasAudioInput = true, .hasAudioOutput = true});
    EXPECT_EQ(catalogue->resolve(gain), testURI("gain")); // waits for the listing
    EXPECT_TRUE(catalogue->isListed());
    // The handler runs on the loader after the lock is let go, so it may follow the answer.
    EXPECT_EQ(listed.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const auto instance = catalogue->instantiate(testURI("gain"), {});
    EXPECT_TRUE(instance.instance) << instance.error;
}

// Catches: a start from a valid cache rescanning every plug-in before the first one can be made (the
// first editor and the plug-ins joining playback wait for it).
TEST(PluginCatalogueCache, AWarmStartMakesPluginsWithoutRescanning) {
    test::TempDir folder;
    std::filesystem::create_directories(folder / "lv2");
    std::filesystem::copy(QV_TEST_BUNDLE, folder / "lv2" / "quaverloom-test.lv2",
                          std::filesystem::copy_options::recursive);
    HeldBundle held(folder / "lv2" / "held.lv2"); // a scan of the path cannot end unless let through
    const std::string path = (folder / "lv2").string();
    const auto cache = folder / "cache" / "plugin-catalogue";
    {
        // Asked nothing more: its watch saw the pipe opened, and a question would rescan.
        auto cold = PluginCatalogue::loadInBackground(path, cache);
        auto loaded = std::async(std::launch::async, [&] { cold->waitUntilLoaded(); });
        held.releaseUntil([&] { return loaded.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
        ASSERT_TRUE(readyWithin(loaded, std::chrono::seconds(1)));
    }
    const auto listed = PluginCatalogue::cachedListing(cache, path);
    ASSERT_TRUE(listed);
    ASSERT_TRUE(std::any_of(listed->begin(), listed->end(), [](const auto& e) { return e.name == "Test Gain"; }));

    auto warm = PluginCatalogue::loadInBackground(path, cache);
    auto made = std::async(std::launch::async, [&] { return warm->instantiate(testURI("delay"), {}); });
    if (!readyWithin(made, std::chrono::seconds(10))) {
        held.releaseUntil([&] { return made.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
        FAIL() << "making a plug-in waited for a scan of the path";
    }
    const auto result = made.get();
    EXPECT_TRUE(result.instance) << result.error;
    EXPECT_EQ(warm->components(), *listed);
    EXPECT_TRUE(warm->instantiate(testURI("gain"), {}).instance) << "a second plug-in of the same bundle";
}

} // namespace
} // namespace qv
