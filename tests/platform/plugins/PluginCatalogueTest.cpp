#include "PluginFixtures.h"
#include "TempDir.h"
#include "plugins/ComponentCodes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <future>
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
    const auto found = catalogue.find(gain);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->name, "Test Gain");
    EXPECT_GT(catalogue.generation(), before);

    std::filesystem::remove_all(folder / "quaverloom-test.lv2");
    EXPECT_FALSE(catalogue.find(gain));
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

    // What the cache says is what the next start lists first; the scan that follows puts it right.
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
    EXPECT_EQ(second->components(), listed);
    EXPECT_EQ(PluginCatalogue::cachedListing(cache, path), listed);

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

} // namespace
} // namespace qv
