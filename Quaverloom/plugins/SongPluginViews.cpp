/*
 * Builds the plug-in views of one open song: an adapter that forwards every chain edit and query
 * to the `SongProject`, the chain editor widget for a track or the master bus, and the instrument
 * picker of a MIDI track. The adapter is a child object of the project, so it is destroyed with
 * it. Its destructor closes the song's editor windows. The chain editor watches the project
 * through a `QPointer` and project signals, reloads its graph on each change, and tears itself
 * down when the project is destroyed. The picker's callbacks likewise check a `QPointer` before
 * editing the song.
 */
#include "SongPluginViews.h"

#include "PluginChainGraphView.h"
#include "PluginWindowManager.h"
#include "UnifiedInstrumentPickerView.h"
#include "project/SongProject.h"

#include <QVBoxLayout>

namespace qv {

// The song id is copied now because this object is destroyed as a child of the project, after the
// project's own destructor has run, so the destructor must not ask `project_` for it.
SongProjectPluginEditing::SongProjectPluginEditing(SongProject& project, bool isReadOnly)
    : QObject(&project), project_(project), songID_(project.id()), isReadOnly_(isReadOnly) {}

// At most two adapters per project, one per read-only flag: an existing direct child with the same
// flag is reused, otherwise a new one is made with the project as its Qt parent, which then owns
// and deletes it.
SongProjectPluginEditing& SongProjectPluginEditing::of(SongProject& project, bool isReadOnly) {
    for (auto* child : project.findChildren<SongProjectPluginEditing*>(QString(), Qt::FindDirectChildrenOnly))
        if (child->isReadOnly_ == isReadOnly) return *child;
    return *new SongProjectPluginEditing(project, isReadOnly);
}

// Runs during the project's teardown, using only the id copied at construction.
SongProjectPluginEditing::~SongProjectPluginEditing() {
    // The editors hold this by reference and would save into a song that is gone.
    PluginWindowManager::shared().closeSongWindows(songID_);
}

std::filesystem::path SongProjectPluginEditing::songFolder() const { return project_.storageFolder(); }

void SongProjectPluginEditing::addTrackPlugin(const Uuid& trackID, const PluginComponentDescription& d,
                                              const std::string& displayName) {
    project_.addPlugin(trackID, d.componentType, d.componentSubType, d.componentManufacturer, displayName);
}

void SongProjectPluginEditing::addMasterPlugin(const PluginComponentDescription& d, const std::string& displayName) {
    project_.addMasterPlugin(d.componentType, d.componentSubType, d.componentManufacturer, displayName);
}

void SongProjectPluginEditing::saveTrackPluginPreset(const Uuid& pluginID, const Bytes& presetData) {
    project_.savePluginPreset(pluginID, presetData);
}

void SongProjectPluginEditing::saveMasterPluginPreset(const Uuid& pluginID, const Bytes& presetData) {
    project_.saveMasterPluginPreset(pluginID, presetData);
}

void SongProjectPluginEditing::removeTrackPlugin(const Uuid& pluginID) { project_.removePlugin(pluginID); }
void SongProjectPluginEditing::removeMasterPlugin(const Uuid& pluginID) { project_.removeMasterPlugin(pluginID); }
void SongProjectPluginEditing::setTrackPluginBypassed(const Uuid& pluginID) { project_.togglePluginBypass(pluginID); }
void SongProjectPluginEditing::setMasterPluginBypassed(const Uuid& pluginID) {
    project_.toggleMasterPluginBypass(pluginID);
}

void SongProjectPluginEditing::reorderTrackPlugins(const Uuid& trackID, std::size_t from, std::size_t to) {
    // The project takes signed positions; the unsigned indices from the chain view are cast
    // unchanged.
    project_.reorderPlugins(trackID, static_cast<std::ptrdiff_t>(from), static_cast<std::ptrdiff_t>(to));
}

void SongProjectPluginEditing::reorderMasterPlugins(std::size_t from, std::size_t to) {
    project_.reorderMasterPlugins(static_cast<std::ptrdiff_t>(from), static_cast<std::ptrdiff_t>(to));
}

const std::unordered_set<Uuid>& SongProjectPluginEditing::unavailablePluginIDs() const {
    return project_.unavailablePluginIDs();
}

// Yields no value when the project reports no latency for this track, for example a track with no
// entry in the project's latency map.
std::optional<PluginChainEditing::TrackLatency> SongProjectPluginEditing::trackLatencyInfo(const Uuid& trackID) const {
    const auto& all = project_.trackLatencyInfo();
    const auto it = all.find(trackID);
    if (it == all.end()) return std::nullopt;
    return TrackLatency{it->second.latency, it->second.compensation};
}

double SongProjectPluginEditing::masterLatencySeconds() const { return project_.masterLatencySeconds(); }

SongChainEditor::SongChainEditor(SongProject& project, std::optional<Uuid> trackID, bool isReadOnly,
                                 std::function<void()> onSave, PluginCatalogue& catalogue, QWidget* parent)
    : QWidget(parent), project_(&project), trackID_(trackID) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    // A track id given means a track's effect chain; none means the master bus. The graph gets the
    // shared adapter for this project and flag from `of`, so every editor of the same song and
    // mode edits through one object.
    graph_ = new PluginChainGraphView(trackID ? chain_graph::GraphKind::track : chain_graph::GraphKind::master,
                                      trackID, chain(), SongProjectPluginEditing::of(project, isReadOnly),
                                      isReadOnly, std::move(onSave), catalogue, this);
    layout->addWidget(graph_);
    // Queued: an edit made from a card must not rebuild the cards under its own click.
    for (auto signal : {&SongProject::currentStateChanged, &SongProject::unavailablePluginIDsChanged,
                        &SongProject::trackLatencyInfoChanged, &SongProject::masterLatencySecondsChanged})
        connect(&project, signal, this, &SongChainEditor::reload, Qt::QueuedConnection);
    // `destroyed` fires at the start of the project's `QObject` teardown, before its children,
    // including the adapter the graph holds, are deleted, so the graph goes first.
    connect(&project, &QObject::destroyed, this, [this] {
        // The graph asks the song's editing, which goes with the song.
        delete graph_;
        // Nulled so a queued `reload` still waiting in the event queue finds no graph and does
        // nothing.
        graph_ = nullptr;
        // Closes the top-level window holding this editor, not only this widget.
        window()->close();
    });
}

// `project_` is a `QPointer`, so after the song is destroyed this yields an empty chain instead of
// reading freed state.
std::vector<Plugin> SongChainEditor::chain() const {
    if (!project_) return {};
    const auto& state = project_->currentState();
    return trackID_ ? state.effectPlugins(*trackID_) : state.masterPlugins();
}

void SongChainEditor::reload() {
    if (graph_ && project_) graph_->setPlugins(chain());
}

// Returns null when `trackID` is not among the song's tracks; the caller must handle that.
QWidget* makeSongInstrumentPicker(SongProject& project, const Uuid& trackID, std::function<void()> onSave,
                                  std::function<void()> onChosen, PluginCatalogue& catalogue, QWidget* parent) {
    const auto& state = project.currentState();
    const auto track = state.tracks.find(trackID);
    if (track == state.tracks.end()) return nullptr;
    std::optional<Plugin> instrument;
    // The current instrument is shown only when the track names a plug-in id that is also in the
    // song's plug-in map; otherwise the picker gets no instrument.
    if (const auto& id = track->second.instrumentPluginID)
        if (const auto it = state.plugins.find(*id); it != state.plugins.end()) instrument = it->second;
    // The picker can outlive the song; each callback checks this pointer and does nothing once the
    // song is gone.
    const QPointer<SongProject> song(&project);
    // Save always comes before `onChosen`, and either callback may be empty.
    auto finish = [onSave = std::move(onSave), onChosen = std::move(onChosen)] {
        if (onSave) onSave();
        if (onChosen) onChosen();
    };
    auto onSelectGM = [song, trackID, finish](std::uint8_t program) {
        if (!song) return;
        song->setMIDIProgram(trackID, program);
        // The track falls back to the General MIDI sampler.
        const auto& tracks = song->currentState().tracks;
        // The state is read again after setting the program, and the instrument plug-in is removed
        // only when the track still names one.
        if (const auto it = tracks.find(trackID); it != tracks.end() && it->second.instrumentPluginID)
            song->removeInstrumentPlugin(trackID);
        finish();
    };
    auto onSelectAU = [song, trackID, finish](const PluginComponent& component) {
        if (!song) return;
        song->setInstrumentPlugin(trackID, component.componentType, component.componentSubType,
                                  component.componentManufacturer, component.name);
        finish();
    };
    return new UnifiedInstrumentPickerView(track->second.midiProgram, instrument, std::move(onSelectGM), std::move(onSelectAU),
                                           catalogue, parent);
}

} // namespace qv
