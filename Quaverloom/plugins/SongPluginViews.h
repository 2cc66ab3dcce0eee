#pragma once

// The plug-in views over an open song project: the song as the views ask it, the chain editor a
// track header or the master strip shows, and the instrument picker of a MIDI track.

#include "PluginSongEditing.h"

#include <QObject>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>

namespace qv {

class PluginCatalogue;
class PluginChainGraphView;
class SongProject;

// The song project as the plug-in views ask it. One per song and read-only flag, owned by the
// project, so an editor window holding it never outlives the song: when the song goes, its editor
// windows close first.
class SongProjectPluginEditing : public QObject, public PluginChainEditing {
    Q_OBJECT
public:
    static SongProjectPluginEditing& of(SongProject& project, bool isReadOnly);
    ~SongProjectPluginEditing() override;

    Uuid songID() const override { return songID_; }
    bool isReadOnly() const override { return isReadOnly_; }
    std::filesystem::path songFolder() const override;

    void addTrackPlugin(const Uuid& trackID, const PluginComponentDescription& description,
                        const std::string& displayName) override;
    void addMasterPlugin(const PluginComponentDescription& description, const std::string& displayName) override;
    void saveTrackPluginPreset(const Uuid& pluginID, const Bytes& presetData) override;
    void saveMasterPluginPreset(const Uuid& pluginID, const Bytes& presetData) override;
    void removeTrackPlugin(const Uuid& pluginID) override;
    void removeMasterPlugin(const Uuid& pluginID) override;
    void setTrackPluginBypassed(const Uuid& pluginID) override;
    void setMasterPluginBypassed(const Uuid& pluginID) override;
    void reorderTrackPlugins(const Uuid& trackID, std::size_t from, std::size_t to) override;
    void reorderMasterPlugins(std::size_t from, std::size_t to) override;
    const std::unordered_set<Uuid>& unavailablePluginIDs() const override;
    std::optional<TrackLatency> trackLatencyInfo(const Uuid& trackID) const override;
    double masterLatencySeconds() const override;

private:
    SongProjectPluginEditing(SongProject& project, bool isReadOnly);
    SongProject& project_;
    Uuid songID_;
    bool isReadOnly_;
};

// A track's (trackID given) or the master bus's chain graph, following the song: each committed
// edit, availability answer or latency shows at once. Closes its window when the song goes.
class SongChainEditor : public QWidget {
    Q_OBJECT
public:
    SongChainEditor(SongProject& project, std::optional<Uuid> trackID, bool isReadOnly, std::function<void()> onSave,
                    PluginCatalogue& catalogue, QWidget* parent = nullptr);
    PluginChainGraphView* graph() const { return graph_; }

private:
    std::vector<Plugin> chain() const;
    void reload();

    QPointer<SongProject> project_;
    std::optional<Uuid> trackID_;
    PluginChainGraphView* graph_;
};

// The instrument picker of a MIDI track: a General MIDI program becomes the track's program (and
// drops its instrument plug-in); an instrument becomes its plug-in. Each choice is saved, then
// `onChosen` runs (the opener closes the popover). Nothing when the track is not in the song.
QWidget* makeSongInstrumentPicker(SongProject& project, const Uuid& trackID, std::function<void()> onSave,
                                  std::function<void()> onChosen, PluginCatalogue& catalogue,
                                  QWidget* parent = nullptr);

} // namespace qv
