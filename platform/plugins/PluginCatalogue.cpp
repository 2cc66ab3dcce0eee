#include "PluginCatalogue.h"

#include "ComponentCodes.h"
#include "Lv2World.h"
#include "OffThreadRelease.h"

#include <lv2/atom/atom.h>
#include <openssl/crypto.h>
#include <lv2/core/lv2.h>
#include <lv2/midi/midi.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <utility>

namespace qv {

namespace {

namespace fs = std::filesystem;

std::vector<fs::path> pathFolders(const std::string& searchPath) {
    std::vector<fs::path> folders;
    std::size_t start = 0;
    while (start <= searchPath.size()) {
        const auto end = std::min(searchPath.find(':', start), searchPath.size());
        if (end > start) {
            std::string folder = searchPath.substr(start, end - start);
            if (folder.starts_with("~/"))
                if (const char* home = std::getenv("HOME")) folder = std::string(home) + folder.substr(1);
            folders.emplace_back(folder);
        }
        start = end + 1;
    }
    return folders;
}

bool isInstrument(LilvWorld* world, const LilvPlugin* plugin) {
    const LilvPluginClasses* classes = lilv_world_get_plugin_classes(world);
    lv2::Node rdfType(lilv_new_uri(world, "http://www.w3.org/1999/02/22-rdf-syntax-ns#type"));
    lv2::Node instrument(lilv_new_uri(world, LV2_CORE__InstrumentPlugin));
    LilvNodes* types = lilv_plugin_get_value(plugin, rdfType.get());
    bool found = false;
    LILV_FOREACH (nodes, i, types) {
        const LilvNode* type = lilv_nodes_get(types, i);
        std::set<std::string> seen; // class graphs come from files: guard against cycles
        for (const LilvNode* current = type; current && !found;) {
            if (lilv_node_equals(current, instrument.get())) found = true;
            if (!seen.insert(lilv_node_as_string(current)).second) break;
            const LilvPluginClass* pluginClass = lilv_plugin_classes_get_by_uri(classes, current);
            current = pluginClass ? lilv_plugin_class_get_parent_uri(pluginClass) : nullptr;
        }
    }
    lilv_nodes_free(types);
    return found;
}

PluginShape shapeOf(LilvWorld* world, const LilvPlugin* plugin) {
    lv2::Node audio(lilv_new_uri(world, LV2_CORE__AudioPort)), input(lilv_new_uri(world, LV2_CORE__InputPort)),
        output(lilv_new_uri(world, LV2_CORE__OutputPort)), atom(lilv_new_uri(world, LV2_ATOM__AtomPort)),
        midi(lilv_new_uri(world, LV2_MIDI__MidiEvent));
    PluginShape shape;
    shape.isInstrument = isInstrument(world, plugin);
    shape.hasAudioInput = lilv_plugin_get_num_ports_of_class(plugin, audio.get(), input.get(), nullptr) > 0;
    shape.hasAudioOutput = lilv_plugin_get_num_ports_of_class(plugin, audio.get(), output.get(), nullptr) > 0;
    const std::uint32_t ports = lilv_plugin_get_num_ports(plugin);
    for (std::uint32_t index = 0; index < ports && !shape.hasMidiInput; ++index) {
        const LilvPort* port = lilv_plugin_get_port_by_index(plugin, index);
        shape.hasMidiInput = lilv_port_is_a(plugin, port, input.get()) && lilv_port_is_a(plugin, port, atom.get()) &&
                             lilv_port_supports_event(plugin, port, midi.get());
    }
    return shape;
}

std::string takeString(LilvNode* node) {
    std::string text = node ? lilv_node_as_string(node) : "";
    lilv_node_free(node);
    return text;
}

struct Listing {
    std::vector<CatalogueEntry> entries;
    std::unordered_map<std::string, std::string> bundles; // by listed URI
};

// A world of the catalogue: the last of the catalogue, its instances and its editors to let go of
// it only hands it to the release thread, so no caller, nor a holder of the catalogue's lock, waits
// while it is freed.
template <class... Args> std::shared_ptr<lv2::World> makeWorld(Args&&... args) {
    return sharedReleasedOffThread(std::make_unique<lv2::World>(std::forward<Args>(args)...));
}

std::mutex scanObserverMutex;
std::function<void(const std::atomic<bool>&)> scanObserver;

void observeScan(const std::atomic<bool>& stop) {
    std::function<void(const std::atomic<bool>&)> observer;
    {
        std::lock_guard lock(scanObserverMutex);
        observer = scanObserver;
    }
    if (observer) observer(stop);
}

// Nothing when `stop` was raised before every plug-in was read: a part listing is never kept.
std::optional<Listing> scan(lv2::World& world, const std::atomic<bool>& stop) {
    Listing listing;
    std::map<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>, CatalogueEntry> byCodes;
    {
        std::lock_guard worldLock(world.mutex);
        std::vector<std::pair<std::string, const LilvPlugin*>> plugins(world.pluginsByURI.begin(),
                                                                        world.pluginsByURI.end());
        std::sort(plugins.begin(), plugins.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        for (const auto& [uri, plugin] : plugins) {
            // Reading a plug-in's own data is what takes long: a program that is ending stops here.
            observeScan(stop);
            if (stop.load(std::memory_order_relaxed)) return std::nullopt;
            const auto description = componentDescriptionFor(uri, shapeOf(world.world, plugin));
            if (description.componentType == 0) continue;
            auto& entry = byCodes[{description.componentType, description.componentSubType,
                                   description.componentManufacturer}];
            if (entry.uris.empty()) {
                entry.description = description;
                entry.name = takeString(lilv_plugin_get_name(plugin));
                entry.author = takeString(lilv_plugin_get_author_name(plugin));
            }
            entry.uris.push_back(uri);
            if (const LilvNode* bundle = lilv_plugin_get_bundle_uri(plugin))
                if (char* folder = lilv_file_uri_parse(lilv_node_as_uri(bundle), nullptr)) {
                    listing.bundles[uri] = folder;
                    lilv_free(folder);
                }
        }
    }
    for (auto& [codes, entry] : byCodes) listing.entries.push_back(std::move(entry));
    std::sort(listing.entries.begin(), listing.entries.end(),
              [](const auto& a, const auto& b) { return a.uris[0] < b.uris[0]; });
    return listing;
}

// The cache is a small text file: a format line, the folder key, then one line per identity
// followed by one line per URI. Fields are tab-separated with tabs, newlines and backslashes escaped.
//
// The key has a line per path folder ("F", its path, a stamp) followed by a line per bundle folder
// in it ("B", its name, its manifest's stamp). A stamp is a size, a modification time and an inode:
// adding, removing or renaming a bundle changes its path folder's time; a package install or
// upgrade replaces the manifest (a new inode, even when its time and size are the package's old
// ones); an edit in place changes its time. So a start checks the cache with one stat per folder
// and per manifest, without listing any folder or reading any Turtle.
constexpr std::string_view cacheFormat = "quaverloom-plugin-catalogue 2";

void appendField(std::string& out, std::string_view text) {
    out += '\t';
    for (const char c : text) {
        if (c == '\\') out += "\\\\";
        else if (c == '\t') out += "\\t";
        else if (c == '\n') out += "\\n";
        else out += c;
    }
}

// Splits `line` into the first `count` of `fields`, reusing their storage: a start reads every
// line of the cache.
void splitFields(std::string_view line, std::vector<std::string>& fields, std::size_t& count) {
    count = 1;
    if (fields.empty()) fields.emplace_back();
    fields[0].clear();
    while (!line.empty()) {
        std::size_t special = 0;
        while (special < line.size() && line[special] != '\t' && line[special] != '\\') ++special;
        fields[count - 1].append(line.data(), special);
        if (special == line.size()) break;
        if (line[special] == '\t') {
            if (fields.size() == count) fields.emplace_back();
            fields[count++].clear();
            line.remove_prefix(special + 1);
        } else if (special + 1 < line.size()) {
            const char escaped = line[special + 1];
            fields[count - 1] += escaped == 't' ? '\t' : escaped == 'n' ? '\n' : escaped;
            line.remove_prefix(special + 2);
        } else {
            fields[count - 1] += '\\';
            line.remove_prefix(special + 1);
        }
    }
}

std::optional<std::uint32_t> codeFrom(const std::string& text) {
    std::uint32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// The stamp of `path` (relative to the folder `at`; `at` itself when empty), or "-" when it is not there, into `out` (no
// allocation once it has grown).
void stampOf(int at, const char* path, std::string& out) {
    struct stat info;
    if (fstatat(at, path, &info, *path ? 0 : AT_EMPTY_PATH) != 0) {
        out = "-";
        return;
    }
    char text[128];
    char* end = text;
    // Five numbers fit; the last byte stays free so a failed conversion cannot put its separator out of bounds.
    const auto put = [&](auto value, char after) {
        end = std::to_chars(end, text + sizeof text - 1, value).ptr;
        *end++ = after;
    };
    put(static_cast<long long>(info.st_size), ',');
    put(static_cast<long long>(info.st_mtim.tv_sec), '.');
    put(static_cast<long long>(info.st_mtim.tv_nsec), ',');
    put(static_cast<unsigned long long>(info.st_ino), ',');
    put(static_cast<unsigned long long>(info.st_dev), ' ');
    out.assign(text, end - 1);
}

// A path folder held open while its bundles are stamped: each stat then resolves two names, not
// the whole path.
struct FolderHandle {
    int fd = -1;
    int error = 0; // why it could not be opened
    explicit FolderHandle(const char* path = nullptr)
        : fd(path ? open(path, O_PATH | O_DIRECTORY | O_CLOEXEC) : -1)
        , error(fd < 0 ? errno : 0) {}
    FolderHandle(const FolderHandle&) = delete;
    FolderHandle& operator=(FolderHandle&& other) noexcept {
        std::swap(fd, other.fd);
        std::swap(error, other.error);
        return *this;
    }
    ~FolderHandle() {
        if (fd >= 0) close(fd);
    }
};

std::optional<std::string> readWhole(const fs::path& file) {
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    // Sized from fstat with a byte to spare, so one read that comes short says the end is reached.
    struct stat info;
    std::string text(fstat(fd, &info) == 0 && info.st_size > 0 ? static_cast<std::size_t>(info.st_size) + 1 : 4096, '\0');
    std::size_t filled = 0;
    while (true) {
        const ssize_t length = read(fd, text.data() + filled, text.size() - filled);
        if (length < 0 && errno == EINTR) continue;
        if (length < 0) {
            close(fd);
            return std::nullopt;
        }
        filled += static_cast<std::size_t>(length);
        if (filled < text.size()) break;
        text.resize(text.size() * 2);
    }
    close(fd);
    text.resize(filled);
    return text;
}

// The listing in `file` when its key still matches the folders of `searchPath`.
std::optional<Listing> readCache(const fs::path& file, const std::string& searchPath, bool withBundles = true) {
    const auto text = readWhole(file);
    if (!text) return std::nullopt;
    const auto folders = pathFolders(searchPath);
    std::size_t folderIndex = 0;
    std::string path, stamp;
    FolderHandle folder;
    Listing listing;
    std::vector<std::string> fields;
    std::size_t count = 0;
    bool header = true;
    const std::string_view all(*text);
    for (std::size_t start = 0, end; start < all.size(); start = end + 1) {
        end = all.find('\n', start);
        if (end == std::string_view::npos) end = all.size();
        const auto line = all.substr(start, end - start);
        if (header) {
            if (line != cacheFormat) return std::nullopt;
            header = false;
            continue;
        }
        splitFields(line, fields, count);
        const auto& kind = fields[0];
        if (kind == "F" && count == 3 && listing.entries.empty()) {
            if (folderIndex == folders.size() || fields[1] != folders[folderIndex].string()) return std::nullopt;
            ++folderIndex;
            folder = FolderHandle(fields[1].c_str());
            if (folder.fd >= 0) stampOf(folder.fd, "", stamp);
            else if (folder.error == ENOENT) stamp = "-";
            else stampOf(AT_FDCWD, fields[1].c_str(), stamp);
            if (stamp != fields[2]) return std::nullopt;
        } else if (kind == "B" && count == 3 && folderIndex > 0 && listing.entries.empty()) {
            if (folder.fd < 0) return std::nullopt;
            path.assign(fields[1]).append("/manifest.ttl");
            stampOf(folder.fd, path.c_str(), stamp);
            if (stamp != fields[2]) return std::nullopt;
        } else if (kind == "E" && count == 6 && folderIndex == folders.size()) {
            const auto type = codeFrom(fields[1]), subType = codeFrom(fields[2]), maker = codeFrom(fields[3]);
            if (!type || !subType || !maker) return std::nullopt;
            listing.entries.push_back({{*type, *subType, *maker}, {}, fields[4], fields[5]});
        } else if (kind == "U" && count == 3 && !listing.entries.empty()) {
            listing.entries.back().uris.push_back(fields[1]);
            if (withBundles && !fields[2].empty()) listing.bundles[fields[1]] = fields[2];
        } else return std::nullopt;
    }
    if (header || folderIndex != folders.size()) return std::nullopt;
    for (const auto& entry : listing.entries)
        if (entry.uris.empty()) return std::nullopt;
    return listing;
}

// Written beside and renamed over, so a reader never sees half a file.
void writeCache(const fs::path& file, const std::string& key, const Listing& listing) {
    std::string text = std::string(cacheFormat) + "\n" + key;
    for (const auto& entry : listing.entries) {
        text += 'E';
        appendField(text, std::to_string(entry.description.componentType));
        appendField(text, std::to_string(entry.description.componentSubType));
        appendField(text, std::to_string(entry.description.componentManufacturer));
        appendField(text, entry.name);
        appendField(text, entry.author);
        text += '\n';
        for (const auto& uri : entry.uris) {
            text += 'U';
            appendField(text, uri);
            const auto bundle = listing.bundles.find(uri);
            appendField(text, bundle == listing.bundles.end() ? std::string_view() : std::string_view(bundle->second));
            text += '\n';
        }
    }
    std::error_code error;
    fs::create_directories(file.parent_path(), error);
    const auto temporary = fs::path(file.string() + ".new");
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (!out.write(text.data(), static_cast<std::streamsize>(text.size()))) return;
    }
    fs::rename(temporary, file, error);
}

} // namespace

void setPluginScanObserver(std::function<void(const std::atomic<bool>& stopRequested)> observer) {
    std::lock_guard lock(scanObserverMutex);
    scanObserver = std::move(observer);
}

std::string pluginFolderKey(const std::string& searchPath) {
    std::string key, stamp;
    for (const auto& folder : pathFolders(searchPath)) {
        // Stamped before it is listed: a bundle added meanwhile makes the key stale, not wrong.
        key += 'F';
        appendField(key, folder.string());
        stampOf(AT_FDCWD, folder.c_str(), stamp);
        appendField(key, stamp);
        key += '\n';
        DIR* directory = opendir(folder.c_str());
        if (!directory) continue;
        const int fd = dirfd(directory);
        std::vector<std::string> bundles;
        struct stat info;
        while (const dirent* entry = readdir(directory))
            if (entry->d_name[0] != '.' && fstatat(fd, entry->d_name, &info, 0) == 0 && S_ISDIR(info.st_mode))
                bundles.emplace_back(entry->d_name);
        std::sort(bundles.begin(), bundles.end());
        for (const auto& bundle : bundles) {
            key += 'B';
            appendField(key, bundle);
            stampOf(fd, (bundle + "/manifest.ttl").c_str(), stamp);
            appendField(key, stamp);
            key += '\n';
        }
        closedir(directory);
    }
    return key;
}

// Notices changes in the path's folders and their bundle folders without touching each manifest.
struct PluginCatalogue::Watch {
    int fd = -1;
    std::vector<fs::path> missingFolders; // path folders that did not exist at load time

    explicit Watch(const std::string& searchPath) {
        fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        constexpr std::uint32_t mask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE |
                                       IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;
        for (const auto& folder : pathFolders(searchPath)) {
            std::error_code error;
            if (!fs::is_directory(folder, error)) {
                missingFolders.push_back(folder);
                continue;
            }
            if (fd >= 0) inotify_add_watch(fd, folder.c_str(), mask);
            for (const auto& bundle : fs::directory_iterator(folder, error))
                if (fd >= 0 && bundle.is_directory(error)) inotify_add_watch(fd, bundle.path().c_str(), mask);
        }
    }
    ~Watch() {
        if (fd >= 0) close(fd);
    }
    bool changed() const {
        if (fd < 0) return true; // without notifications every listing reloads
        alignas(inotify_event) char buffer[4096];
        const ssize_t length = read(fd, buffer, sizeof buffer);
        if (length > 0) return true;
        struct stat info;
        for (const auto& folder : missingFolders)
            if (stat(folder.c_str(), &info) == 0) return true;
        return false;
    }
};

PluginCatalogue::PluginCatalogue(std::string searchPath)
    : searchPath_(std::move(searchPath)) {
    std::lock_guard lock(mutex_);
    load();
}

PluginCatalogue::PluginCatalogue(std::string searchPath, std::filesystem::path cacheFile)
    : searchPath_(std::move(searchPath))
    , cacheFile_(std::move(cacheFile)) {}

std::unique_ptr<PluginCatalogue> PluginCatalogue::loadInBackground(std::string searchPath,
                                                                   std::filesystem::path cacheFile) {
    std::unique_ptr<PluginCatalogue> catalogue(new PluginCatalogue(std::move(searchPath), std::move(cacheFile)));
    catalogue->loader_ = std::thread([raw = catalogue.get()] { raw->loadFromCacheThenScan(); });
    return catalogue;
}

std::optional<std::vector<CatalogueEntry>> PluginCatalogue::cachedListing(const std::filesystem::path& cacheFile,
                                                                         const std::string& searchPath) {
    auto listing = readCache(cacheFile, searchPath, false);
    if (!listing) return std::nullopt;
    return std::move(listing->entries);
}

PluginCatalogue::~PluginCatalogue() { stop(); }

void PluginCatalogue::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        stopRequested_.store(true, std::memory_order_relaxed);
    }
    // Only one caller joins; a second one waits for the first on the lock.
    std::lock_guard joining(joinMutex_);
    if (loader_.joinable()) loader_.join();
    std::thread rescanner;
    {
        // A rescan that ends clears `rescanning_` and takes the lock no more; none starts from now on.
        std::lock_guard lock(mutex_);
        rescanner = std::move(rescanner_);
    }
    if (rescanner.joinable()) rescanner.join();
}

std::string PluginCatalogue::defaultSearchPath() {
    if (const char* path = std::getenv("LV2_PATH"); path && *path) return path;
    return "~/.lv2:/usr/local/lib/lv2:/usr/lib/lv2";
}

std::vector<std::function<void()>> PluginCatalogue::adopt(std::vector<CatalogueEntry> entries,
                                                          std::unordered_map<std::string, std::string> bundles,
                                                          bool reloaded) {
    // A reload counts as a change even when the listing is the same: an upgraded plug-in keeps its
    // URI and bundle, and what was found out about the old one must go.
    if (reloaded || !listed_ || entries != entries_ || bundles != bundles_) {
        entries_ = std::move(entries);
        bundles_ = std::move(bundles);
        ++generation_;
    }
    listed_ = true;
    loadedChanged_.notify_all();
    return std::exchange(whenListed_, {});
}

void PluginCatalogue::load() {
    // Watch before loading, so a change made during the load triggers the next reload.
    watch_ = std::make_unique<Watch>(searchPath_);
    auto world = makeWorld(searchPath_);
    auto listing = scan(*world, stopRequested_);
    world_ = std::move(world);
    if (listing) adopt(std::move(listing->entries), std::move(listing->bundles), true);
    else adopt({}, {}, true);
    loaded_ = true;
}

void PluginCatalogue::loadFromCacheThenScan() {
    // Watched before the key is checked, so a change made after the check starts a rescan.
    auto watch = std::make_unique<Watch>(searchPath_);
    if (auto cached = readCache(cacheFile_, searchPath_)) {
        // The key says no bundle changed since the cache was written: reading every plug-in again
        // would only confirm it, and would hold up every plug-in made until it ended.
        std::unique_lock lock(mutex_);
        watch_ = std::move(watch);
        world_ = makeWorld();
        partialWorld_ = true;
        auto handlers = adopt(std::move(cached->entries), std::move(cached->bundles), false);
        loaded_ = true;
        loadedChanged_.notify_all();
        lock.unlock();
        for (auto& handler : handlers) handler();
        return;
    }
    // Taken before the scan, so a change made during it makes the key stale, not wrong.
    const auto key = pluginFolderKey(searchPath_);
    auto world = makeWorld(searchPath_);
    auto listing = scan(*world, stopRequested_);
    if (listing) writeCache(cacheFile_, key, *listing);
    std::unique_lock lock(mutex_);
    watch_ = std::move(watch);
    world_ = std::move(world);
    // Stopped part way, the program is ending: whoever waits is let go with an empty listing, and no
    // handler runs into a program that is being taken down.
    auto handlers = listing ? adopt(std::move(listing->entries), std::move(listing->bundles), false)
                            : (adopt({}, {}, false), std::vector<std::function<void()>>{});
    loaded_ = true;
    loadedChanged_.notify_all();
    lock.unlock();
    for (auto& handler : handlers) handler();
}

void PluginCatalogue::startRescan() {
    if (stopping_) return;
    if (rescanning_) {
        rescanAgain_ = true;
        return;
    }
    // A thread that cleared `rescanning_` takes the lock no more: joining it here cannot wait on us.
    if (rescanner_.joinable()) rescanner_.join();
    rescanning_ = true;
    rescanner_ = std::thread([this] { rescan(); });
}

void PluginCatalogue::rescan() {
    while (true) {
        // Watched before the read, so a change made during it starts the next rescan.
        auto watch = std::make_unique<Watch>(searchPath_);
        const auto key = cacheFile_.empty() ? std::string() : pluginFolderKey(searchPath_);
        auto world = makeWorld(searchPath_);
        auto listing = scan(*world, stopRequested_);
        if (!listing) {
            // Stopped: the listing before the change stays.
            std::lock_guard lock(mutex_);
            rescanning_ = false;
            rescanAgain_ = false;
            loadedChanged_.notify_all();
            return;
        }
        if (!cacheFile_.empty()) writeCache(cacheFile_, key, *listing);
        {
            std::lock_guard lock(mutex_);
            // The old ones leave with the locals, once the lock is let go.
            std::swap(watch_, watch);
            std::swap(world_, world);
            partialWorld_ = false;
            adopt(std::move(listing->entries), std::move(listing->bundles), true);
        }
        watch.reset();
        world.reset();
        {
            std::lock_guard handlersLock(handlersMutex_);
            for (const auto& [id, handler] : changeHandlers_) handler();
        }
        std::lock_guard lock(mutex_);
        if (rescanAgain_ && !stopping_) {
            rescanAgain_ = false;
            continue;
        }
        rescanning_ = false;
        rescanAgain_ = false;
        loadedChanged_.notify_all();
        return;
    }
}

void PluginCatalogue::waitForRescan() {
    std::unique_lock lock(mutex_);
    loadedChanged_.wait(lock, [this] { return !rescanning_; });
}

std::uint64_t PluginCatalogue::addChangeHandler(std::function<void()> onChange) {
    std::lock_guard lock(handlersMutex_);
    changeHandlers_.emplace(++nextHandler_, std::move(onChange));
    return nextHandler_;
}

void PluginCatalogue::removeChangeHandler(std::uint64_t id) {
    std::lock_guard lock(handlersMutex_);
    changeHandlers_.erase(id);
}

void PluginCatalogue::waitForListing(std::unique_lock<std::mutex>& lock) {
    loadedChanged_.wait(lock, [this] { return listed_; });
}

bool PluginCatalogue::isListed() {
    std::lock_guard lock(mutex_);
    return listed_;
}

void PluginCatalogue::whenListed(std::function<void()> then) {
    {
        std::lock_guard lock(mutex_);
        if (!listed_) {
            whenListed_.push_back(std::move(then));
            return;
        }
    }
    then();
}

void PluginCatalogue::waitUntilLoaded() {
    std::unique_lock lock(mutex_);
    loadedChanged_.wait(lock, [this] { return loaded_; });
}

bool PluginCatalogue::changedSinceLoad() { return !watch_ || watch_->changed(); }

bool PluginCatalogue::refresh() {
    std::lock_guard lock(mutex_);
    if (!loaded_ || !changedSinceLoad()) return false;
    startRescan();
    return true;
}

std::vector<CatalogueEntry> PluginCatalogue::components(std::optional<std::uint32_t> componentType) {
    refresh();
    std::unique_lock lock(mutex_);
    waitForListing(lock);
    loadedChanged_.wait(lock, [this] { return !rescanning_; });
    if (!componentType) return entries_;
    std::vector<CatalogueEntry> matching;
    for (const auto& entry : entries_)
        if (entry.description.componentType == *componentType) matching.push_back(entry);
    return matching;
}

std::optional<CatalogueEntry> PluginCatalogue::find(const PluginComponentDescription& description) {
    refresh();
    std::unique_lock lock(mutex_);
    waitForListing(lock);
    for (const auto& entry : entries_)
        if (entry.description.componentType == description.componentType &&
            entry.description.componentSubType == description.componentSubType &&
            entry.description.componentManufacturer == description.componentManufacturer)
            return entry;
    return std::nullopt;
}

std::optional<std::string> PluginCatalogue::resolve(const PluginComponentDescription& description,
                                                    const std::optional<std::vector<std::uint8_t>>& presetData) {
    const auto entry = find(description);
    if (!entry) return std::nullopt;
    if (presetData && entry->uris.size() > 1)
        if (const auto uri = presetPluginURI(*presetData);
            uri && std::find(entry->uris.begin(), entry->uris.end(), *uri) != entry->uris.end())
            return uri;
    return entry->uris.front();
}

std::optional<std::string> PluginCatalogue::bundleFolder(const std::string& uri) {
    refresh();
    std::unique_lock lock(mutex_);
    waitForListing(lock);
    const auto found = bundles_.find(uri);
    if (found == bundles_.end()) return std::nullopt;
    return found->second;
}

std::vector<CatalogueEntry> PluginCatalogue::collisions() {
    std::vector<CatalogueEntry> shared;
    for (auto& entry : components())
        if (entry.uris.size() > 1) shared.push_back(std::move(entry));
    return shared;
}

std::uint64_t PluginCatalogue::generation() {
    refresh();
    std::lock_guard lock(mutex_);
    return generation_;
}

std::shared_ptr<lv2::World> PluginCatalogue::worldFor(const std::string& uri) {
    refresh();
    std::shared_ptr<lv2::World> world;
    std::optional<std::string> bundle;
    {
        std::unique_lock lock(mutex_);
        loadedChanged_.wait(lock, [this] { return loaded_; });
        world = world_;
        if (partialWorld_)
            if (const auto found = bundles_.find(uri); found != bundles_.end()) bundle = found->second;
    }
    if (bundle) {
        std::lock_guard worldLock(world->mutex);
        if (!world->pluginsByURI.contains(uri)) world->loadBundle(*bundle);
    }
    return world;
}

PluginInstanceResult PluginCatalogue::instantiate(const std::string& uri, const PluginInstanceSettings& settings) {
    return lv2::instantiate(worldFor(uri), uri, settings);
}

PluginInstanceResult PluginCatalogue::instantiate(const Plugin& plugin, const PluginInstanceSettings& settings) {
    const auto uri = resolve(plugin.componentDescription, plugin.presetData);
    if (!uri) return {nullptr, "The plug-in is not installed on this computer."};
    auto result = instantiate(*uri, settings);
    if (result.instance && plugin.presetData) result.instance->restorePreset(*plugin.presetData);
    return result;
}

std::future<PluginInstanceResult> PluginCatalogue::instantiateAsync(const Plugin& plugin,
                                                                    const PluginInstanceSettings& settings) {
    return std::async(std::launch::async, [this, plugin, settings] { return instantiate(plugin, settings); });
}

namespace {

std::mutex programCatalogueMutex;
PluginCatalogue* programCatalogue = nullptr;

// For a process that returns from main without stopping the catalogue (a test program, say): the
// exit handlers run last-registered first, so registered once the crypto library has registered its
// own, the scan is stopped before that library frees what the scan's digests use.
void stopProgramCatalogueAtExit() {
    static const bool registered = [] {
        OPENSSL_init_crypto(0, nullptr);
        return std::atexit([] { stopProgramPluginCatalogue(); }) == 0;
    }();
    (void)registered;
}

} // namespace

PluginCatalogue& programPluginCatalogue() {
    std::lock_guard lock(programCatalogueMutex);
    if (!programCatalogue) {
        stopProgramCatalogueAtExit();
        programCatalogue = new PluginCatalogue;
    }
    return *programCatalogue;
}

void startProgramPluginCatalogue(std::filesystem::path cacheFile) {
    std::lock_guard lock(programCatalogueMutex);
    if (!programCatalogue) {
        stopProgramCatalogueAtExit();
        programCatalogue =
            PluginCatalogue::loadInBackground(PluginCatalogue::defaultSearchPath(), std::move(cacheFile)).release();
    }
}

void stopProgramPluginCatalogue() {
    PluginCatalogue* catalogue = nullptr;
    {
        std::lock_guard lock(programCatalogueMutex);
        catalogue = programCatalogue;
    }
    if (catalogue) catalogue->stop();
}

} // namespace qv
