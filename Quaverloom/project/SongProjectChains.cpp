// Plug-in chains of the tracks and of the master bus, each edit one commit.

#include "SongProject.h"

#include <algorithm>

#include "SoundSupport.h"

namespace qv {

namespace {

// A new plug-in goes after the last one, whatever gaps removals left.
std::int64_t nextOrder(const std::vector<Plugin>& chain) {
    std::int64_t order = 0;
    for (const auto& plugin : chain)
        order = std::max(order, plugin.order + 1);
    return order;
}

// Reordered is the event type emitted for each moved plug-in, so one routine serves both the track
// chains and the master chain. The chain comes in by value because the copy is rearranged in
// place.
template <class Reordered>
std::vector<DAWEvent> reorderEvents(std::vector<Plugin> chain, std::ptrdiff_t source, std::ptrdiff_t destination) {
    const auto size = static_cast<std::ptrdiff_t>(chain.size());
    // A move onto itself or any index outside the chain gives an empty list. Callers treat that as
    // nothing to commit.
    if (source == destination || source < 0 || destination < 0 || source >= size || destination >= size) return {};
    // The plug-in is taken out first and then inserted, so destination is its index in the final
    // list: moving 0 to 2 in [A,B,C] gives [B,C,A].
    Plugin moved = chain[static_cast<std::size_t>(source)];
    chain.erase(chain.begin() + source);
    chain.insert(chain.begin() + destination, std::move(moved));
    std::vector<DAWEvent> events;
    // Only plug-ins whose stored order differs from their new index get an event. For [B,C,A] with
    // stored orders 1,2,0, all three differ, so three events result. If removals left gaps, an
    // unmoved plug-in whose order differs from its index is renumbered too.
    for (std::size_t i = 0; i < chain.size(); ++i)
        if (chain[i].order != static_cast<std::int64_t>(i))
            events.emplace_back(Reordered{chain[i].id, static_cast<std::int64_t>(i)});
    return events;
}

} // namespace

// The master ID selects the master chain; any other ID selects that track's effect chain.
std::vector<Plugin> SongProject::chainOf(const Uuid& trackID) const {
    return trackID == Plugin::masterTrackID ? sound::masterChain(currentState_)
                                            : sound::effectChain(currentState_, trackID);
}

// Unlike chainOf, the master ID gets no special routing here; every ID is looked up as a track's
// effect chain.
std::vector<Plugin> SongProject::getPlugins(const Uuid& trackID) const {
    return sound::effectChain(currentState_, trackID);
}

// Playback is stopped when it is playing or paused, but a position comes back only when it was
// playing. A paused transport is therefore stopped and not resumed afterwards. The position is
// read before the stop.
std::optional<double> SongProject::stopForChainEdit() {
    const bool wasPlaying = isPlaying_;
    const double position = playbackPosition_;
    if (isPlaying_ || services_.playback->isPaused()) stopPlayback();
    return wasPlaying ? std::optional<double>(position) : std::nullopt;
}

// An empty optional means playback was not running, so nothing restarts; otherwise it seeks to the
// saved position before starting.
void SongProject::restartAfterChainEdit(std::optional<double> position) {
    if (!position) return;
    setPlaybackPosition(*position);
    startPlayback();
}

// Without a current branch nothing is committed and false is returned; otherwise commit's own
// result is returned.
bool SongProject::commitChainEdit(std::vector<DAWEvent> events, std::string message) {
    const auto branch = dag_.currentBranch();
    if (!branch) return false;
    return commit(*branch, std::move(events), std::move(message));
}

void SongProject::addPlugin(const Uuid& trackID, std::uint32_t type, std::uint32_t subType, std::uint32_t manufacturer,
                            const std::string& displayName) {
    // All checks come before stopForChainEdit, so a refused call never interrupts playback.
    if (!dag_.currentBranch() || !currentState_.tracks.contains(trackID)) return;
    const auto restart = stopForChainEdit();
    // The order is computed from the chain as it stands before this event, placing the plug-in
    // after the current last one.
    commitChainEdit({DAWEvent::pluginAdded{Uuid::random(), trackID, type, subType, manufacturer,
                                           nextOrder(chainOf(trackID)), displayName}},
                    "Add plugin: " + displayName);
    restartAfterChainEdit(restart);
}

void SongProject::setInstrumentPlugin(const Uuid& trackID, std::uint32_t type, std::uint32_t subType,
                                      std::uint32_t manufacturer, const std::string& displayName) {
    if (!dag_.currentBranch()) return;
    const auto track = currentState_.tracks.find(trackID);
    if (track == currentState_.tracks.end()) return;
    const auto restart = stopForChainEdit();
    // An existing instrument is removed through removeInstrumentPlugin, a commit of its own, so
    // replacing one takes two commits. Playback is already stopped here, so the inner
    // stopForChainEdit returns no position and the inner restart does nothing; only the outer
    // restart resumes.
    if (track->second.instrumentPluginID) removeInstrumentPlugin(trackID);
    commitChainEdit({DAWEvent::instrumentPluginSet{trackID, Uuid::random(), type, subType, manufacturer, displayName}},
                    "Set instrument: " + displayName);
    restartAfterChainEdit(restart);
}

void SongProject::removeInstrumentPlugin(const Uuid& trackID) {
    if (!dag_.currentBranch()) return;
    const auto track = currentState_.tracks.find(trackID);
    if (track == currentState_.tracks.end() || !track->second.instrumentPluginID) return;
    const auto restart = stopForChainEdit();
    commitChainEdit({DAWEvent::instrumentPluginRemoved{trackID}}, "Remove instrument plugin");
    restartAfterChainEdit(restart);
}

// Saving a preset neither stops playback nor checks the branch itself; commitChainEdit returns
// false when there is no branch.
void SongProject::saveInstrumentPreset(const Uuid& trackID, const Bytes& presetData) {
    const auto track = currentState_.tracks.find(trackID);
    if (track == currentState_.tracks.end() || !track->second.instrumentPluginID) return;
    commitChainEdit({DAWEvent::instrumentPluginPresetChanged{trackID, *track->second.instrumentPluginID, presetData}},
                    "Save instrument preset");
}

void SongProject::removePlugin(const Uuid& pluginID) {
    if (!dag_.currentBranch()) return;
    const auto plugin = currentState_.plugins.find(pluginID);
    if (plugin == currentState_.plugins.end()) return;
    // The name is copied before the stop and the commit, so the message does not read through an
    // iterator into currentState_ after they run.
    const std::string name = plugin->second.displayName;
    const auto restart = stopForChainEdit();
    commitChainEdit({DAWEvent::pluginRemoved{pluginID}}, "Remove plugin: " + name);
    restartAfterChainEdit(restart);
}

void SongProject::togglePluginBypass(const Uuid& pluginID) {
    if (!dag_.currentBranch()) return;
    const auto plugin = currentState_.plugins.find(pluginID);
    if (plugin == currentState_.plugins.end()) return;
    // The event carries the inverse of the current flag. The message names the resulting action: a
    // bypassed plug-in gets "Enable".
    const bool wasBypassed = plugin->second.isBypassed;
    const std::string name = plugin->second.displayName;
    const auto restart = stopForChainEdit();
    commitChainEdit({DAWEvent::pluginBypassed{pluginID, !wasBypassed}},
                    (wasBypassed ? "Enable plugin: " : "Bypass plugin: ") + name);
    restartAfterChainEdit(restart);
}

// Reordering does not stop playback, and an empty event list commits nothing.
void SongProject::reorderPlugins(const Uuid& trackID, std::ptrdiff_t source, std::ptrdiff_t destination) {
    if (!dag_.currentBranch()) return;
    auto events = reorderEvents<DAWEvent::pluginReordered>(sound::effectChain(currentState_, trackID), source, destination);
    if (!events.empty()) commitChainEdit(std::move(events), "Reorder plugins");
}

void SongProject::savePluginPreset(const Uuid& pluginID, const Bytes& presetData) {
    const auto plugin = currentState_.plugins.find(pluginID);
    if (plugin == currentState_.plugins.end()) return;
    commitChainEdit({DAWEvent::pluginPresetChanged{pluginID, presetData}},
                    "Save preset for: " + plugin->second.displayName);
}

// There is no track check here, since the master chain always has a target.
void SongProject::addMasterPlugin(std::uint32_t type, std::uint32_t subType, std::uint32_t manufacturer,
                                  const std::string& displayName) {
    if (!dag_.currentBranch()) return;
    const auto restart = stopForChainEdit();
    commitChainEdit({DAWEvent::masterPluginAdded{Uuid::random(), type, subType, manufacturer,
                                                 nextOrder(chainOf(Plugin::masterTrackID)), displayName}},
                    "Add master plugin: " + displayName);
    restartAfterChainEdit(restart);
}

void SongProject::removeMasterPlugin(const Uuid& pluginID) {
    if (!dag_.currentBranch()) return;
    const auto plugin = currentState_.plugins.find(pluginID);
    // isMaster keeps track plug-ins out of the master-only calls, even when their ID exists.
    if (plugin == currentState_.plugins.end() || !plugin->second.isMaster()) return;
    const std::string name = plugin->second.displayName;
    const auto restart = stopForChainEdit();
    commitChainEdit({DAWEvent::masterPluginRemoved{pluginID}}, "Remove master plugin: " + name);
    restartAfterChainEdit(restart);
}

void SongProject::toggleMasterPluginBypass(const Uuid& pluginID) {
    if (!dag_.currentBranch()) return;
    const auto plugin = currentState_.plugins.find(pluginID);
    if (plugin == currentState_.plugins.end() || !plugin->second.isMaster()) return;
    const bool wasBypassed = plugin->second.isBypassed;
    const std::string name = plugin->second.displayName;
    const auto restart = stopForChainEdit();
    commitChainEdit({DAWEvent::masterPluginBypassed{pluginID, !wasBypassed}},
                    (wasBypassed ? "Enable master plugin: " : "Bypass master plugin: ") + name);
    restartAfterChainEdit(restart);
}

void SongProject::reorderMasterPlugins(std::ptrdiff_t source, std::ptrdiff_t destination) {
    if (!dag_.currentBranch()) return;
    // These are the same index rules as reorderPlugins, applied to the master chain and emitting
    // master reorder events.
    auto events = reorderEvents<DAWEvent::masterPluginReordered>(sound::masterChain(currentState_), source, destination);
    if (!events.empty()) commitChainEdit(std::move(events), "Reorder master plugins");
}

// As with track presets, playback keeps running, and a missing branch is caught inside
// commitChainEdit.
void SongProject::saveMasterPluginPreset(const Uuid& pluginID, const Bytes& presetData) {
    const auto plugin = currentState_.plugins.find(pluginID);
    if (plugin == currentState_.plugins.end() || !plugin->second.isMaster()) return;
    commitChainEdit({DAWEvent::masterPluginPresetChanged{pluginID, presetData}},
                    "Save preset for master plugin: " + plugin->second.displayName);
}

} // namespace qv
