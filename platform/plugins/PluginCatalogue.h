#pragma once

#include "PluginInstance.h"
#include "model/ProjectState.h"

#include <atomic>
#include <cstdint>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace qv {

namespace lv2 {
struct World;
}

// One listed identity: the codes a song stores, and the installed plug-ins that carry them.
struct CatalogueEntry {
    PluginComponentDescription description;
    std::vector<std::string> uris; // in URI order; more than one when plug-ins share the codes
    std::string name;              // of the first URI
    std::string author;            // empty when the plug-in names none

    bool operator==(const CatalogueEntry&) const = default;
};

// The LV2 plug-ins installed on a search path, listed by their component codes. A question first
// looks for a changed bundle folder and, when one changed, rereads the path on a thread of its own:
// the questions asked meanwhile are answered from the listing before the change, so installs made
// while the program runs are seen once that rescan ends, and no caller waits seconds for it.
// Thread-safe; instances may be made from any thread but the audio thread.
class PluginCatalogue {
public:
    // Loads the path before returning.
    explicit PluginCatalogue(std::string searchPath = defaultSearchPath());
    // Returns at once and loads on a thread of its own: the listing comes from `cacheFile` when the
    // folders still match it, and nothing is rescanned (a plug-in's bundle is read when it is first
    // made); else the plug-ins are read and the cache written. A later rescan rewrites the cache.
    // Questions that need the listing wait for it; `isListed` and `whenListed` do not.
    static std::unique_ptr<PluginCatalogue> loadInBackground(std::string searchPath, std::filesystem::path cacheFile);
    // What `cacheFile` lists for `searchPath`; nothing when it is missing, unreadable, or the
    // folders changed since it was written.
    static std::optional<std::vector<CatalogueEntry>> cachedListing(const std::filesystem::path& cacheFile,
                                                                    const std::string& searchPath);
    ~PluginCatalogue();
    // Stops a load or rescan between two plug-ins and waits for its thread; none starts from then
    // on. A load stopped part way leaves an empty listing: for a program that is ending.
    void stop();
    PluginCatalogue(const PluginCatalogue&) = delete;
    PluginCatalogue& operator=(const PluginCatalogue&) = delete;

    // LV2_PATH when set, else the usual per-user and system folders.
    static std::string defaultSearchPath();
    const std::string& searchPath() const { return searchPath_; }

    // Every listed identity (plug-ins without audio output are not listed), in order of first URI;
    // only those of `componentType` when given. Waits for a rescan that is running, so a listing
    // made after an install shows it: ask off the GUI thread.
    std::vector<CatalogueEntry> components(std::optional<std::uint32_t> componentType = std::nullopt);
    std::optional<CatalogueEntry> find(const PluginComponentDescription& description);
    // The plug-in a stored identity plays: the preset's own URI when it is one of the identity's,
    // else the first. Nothing for codes no installed plug-in carries (another platform's, say).
    std::optional<std::string> resolve(const PluginComponentDescription& description,
                                       const std::optional<std::vector<std::uint8_t>>& presetData = std::nullopt);
    // The bundle folder that holds `uri`, for a probe that reads only that bundle; nothing for a URI
    // the catalogue does not list.
    std::optional<std::string> bundleFolder(const std::string& uri);
    // Identities more than one installed plug-in carries, for the caller to log.
    std::vector<CatalogueEntry> collisions();
    // Whether the listing is there to answer without waiting.
    bool isListed();
    // Runs `then` once the listing is there: at once on the caller's thread when it is, else on the
    // loading thread.
    void whenListed(std::function<void()> then);
    // Blocks until the background load has read every plug-in (at once for a catalogue loaded in
    // its constructor).
    void waitUntilLoaded();
    // Changes whenever the catalogue reloads, so per-plug-in results can be dropped.
    std::uint64_t generation();
    // Starts a rescan on a thread of its own when a bundle folder changed, and returns at once;
    // true when it noticed a change.
    bool refresh();
    // Blocks until no rescan is running.
    void waitForRescan();
    // `onChange` runs on the rescan's thread after each rescan, once its listing is taken; kept
    // until removed. Removing waits for a call that is running.
    std::uint64_t addChangeHandler(std::function<void()> onChange);
    void removeChangeHandler(std::uint64_t id);
    // The catalogue's world with `uri`'s bundle read: after a start from the cache only the bundles
    // of plug-ins made so far are in it. Waits for a first load without a cache.
    std::shared_ptr<lv2::World> worldFor(const std::string& uri);

    PluginInstanceResult instantiate(const std::string& uri, const PluginInstanceSettings& settings);
    // A song's plug-in with its preset restored; a preset that fails the checks leaves the defaults.
    PluginInstanceResult instantiate(const Plugin& plugin, const PluginInstanceSettings& settings);
    // The same on a worker thread.
    std::future<PluginInstanceResult> instantiateAsync(const Plugin& plugin, const PluginInstanceSettings& settings);

private:
    struct Watch;
    PluginCatalogue(std::string searchPath, std::filesystem::path cacheFile);
    void load();
    void loadFromCacheThenScan();
    // The caller holds `mutex_`.
    void startRescan();
    void rescan();
    // Takes the listing; the caller holds `mutex_`. Returns the handlers waiting for it.
    std::vector<std::function<void()>> adopt(std::vector<CatalogueEntry> entries,
                                             std::unordered_map<std::string, std::string> bundles, bool reloaded);
    bool changedSinceLoad();
    void waitForListing(std::unique_lock<std::mutex>& lock);

    std::string searchPath_;
    std::mutex mutex_;
    std::shared_ptr<lv2::World> world_;
    std::vector<CatalogueEntry> entries_;
    std::unordered_map<std::string, std::string> bundles_; // by listed URI
    std::uint64_t generation_ = 0;
    std::unique_ptr<Watch> watch_;
    std::filesystem::path cacheFile_;
    std::condition_variable loadedChanged_;
    bool listed_ = false;
    bool loaded_ = false; // the world is read; until then nothing reloads
    std::vector<std::function<void()>> whenListed_;
    bool partialWorld_ = false; // started from the cache: bundles are read into `world_` as needed
    bool rescanning_ = false;
    bool rescanAgain_ = false; // a change was seen during the rescan
    bool stopping_ = false;
    std::atomic<bool> stopRequested_{false}; // read by a scan without the lock
    std::mutex joinMutex_;
    std::thread loader_;
    std::thread rescanner_;
    std::mutex handlersMutex_; // held while the handlers run
    std::map<std::uint64_t, std::function<void()>> changeHandlers_;
    std::uint64_t nextHandler_ = 0;
};

// A fingerprint of the folders on a search path, as lines of the cache: each path folder's time and
// inode, and each bundle folder's name with its manifest's size, time and inode. Package installs
// and upgrades replace the manifest and adding or removing a bundle changes its folder, so a start
// checks it with one stat per folder and manifest, without listing a folder or reading any Turtle.
std::string pluginFolderKey(const std::string& searchPath);

// Tests: runs as each plug-in world starts to be freed, on the thread that frees it.
void setPluginWorldFreedObserver(std::function<void()> observer);
// Tests: runs on a scanning thread before each plug-in is read, where a stop is looked for next;
// `stopRequested` is raised by `stop`.
void setPluginScanObserver(std::function<void(const std::atomic<bool>& stopRequested)> observer);

// The program's catalogue over the default search path, made on first use and never destroyed
// (instances and editors may outlive static destruction at exit). Loaded in the background with
// `cacheFile` when `startProgramPluginCatalogue` came first, else loaded on first use.
PluginCatalogue& programPluginCatalogue();
void startProgramPluginCatalogue(std::filesystem::path cacheFile);
// Stops the program catalogue's scan and joins its threads, so none runs once main returns (a
// scan's digests use what the crypto library frees at exit). A process that does not call it gets
// the same from an exit handler.
void stopProgramPluginCatalogue();

} // namespace qv
