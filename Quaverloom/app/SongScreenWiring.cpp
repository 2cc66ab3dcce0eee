#include "SongScreenWiring.h"

#include <QCoreApplication>

#include "midi/editor/MIDIEditorView.h"
#include "plugins/PluginAvailability.h"
#include "plugins/PluginCatalogue.h"
#include "project/SongProject.h"
#include "storage/TrackInputSettings.h"
#include "timeline/TimelineSection.h"

namespace qv {

SongDetailView::TimelineFactory songTimelineFactory(TrackInputSettingsStore* store) {
    return [store](const std::shared_ptr<SongProject>& project, bool readOnly, SongDetailView::Action onSave,
                   QWidget* parent) -> QWidget* {
        // The section keeps the song alive; its callbacks must not, or the song never closes.
        const std::weak_ptr<SongProject> weak = project;
        auto save = [weak, onSave](SongProject&) {
            if (auto song = weak.lock(); song && onSave) onSave(song);
        };
        TimelineSection::Options options;
        options.onSave = save;
        options.isReadOnly = readOnly;
        options.inputSettings = store;
        options.hooks.openMIDIEditor = [weak, save](QWidget* over, const Uuid& clipID) {
            auto song = weak.lock();
            if (!song) return;
            // Over the window, not the pane: the screen rebuilds its panes after each edit.
            auto* editor = new MIDIEditorView(clipID, *song, save, over ? over->window() : nullptr);
            editor->setAttribute(Qt::WA_DeleteOnClose);
            editor->setWindowModality(Qt::WindowModal);
            // The editor holds the song by reference: it stays alive while the sheet is open.
            QObject::connect(editor, &QObject::destroyed, [song] {});
            editor->open();
        };
        return new TimelineSection(project, std::move(options), parent);
    };
}

std::function<std::int64_t(const Uuid&)> inputChannelLookup(TrackInputSettingsStore& store) {
    return [store = QPointer<TrackInputSettingsStore>(&store)](const Uuid& trackID) -> std::int64_t {
        return store ? store->inputChannel(trackID) : 0;
    };
}

struct ProbedPluginAvailability::Relay {
    QObject context; // lives on the main thread
    std::function<void()> onChange;
};

ProbedPluginAvailability::ProbedPluginAvailability(PluginCatalogue& catalogue, std::filesystem::path probeProgram)
    : catalogue_(catalogue)
    , relay_(std::make_shared<Relay>())
    , probes_(std::make_unique<BackgroundPluginAvailability>(
          catalogue, PluginAvailability::Options{.probeProgram = std::move(probeProgram)})) {
    // Runs on the probe thread; the handler runs later on the main thread, and never after this
    // object is gone (the probes stop first, and the queued call dies with its context).
    probes_->setChangeHandler([relay = relay_.get()] {
        QMetaObject::invokeMethod(
            &relay->context,
            [relay] {
                if (relay->onChange) relay->onChange();
            },
            Qt::QueuedConnection);
    });
}

ProbedPluginAvailability::~ProbedPluginAvailability() {
    probes_.reset();
}

void ProbedPluginAvailability::setChangeHandler(std::function<void()> onChange) {
    relay_->onChange = std::move(onChange);
}

std::unordered_set<Uuid> ProbedPluginAvailability::unavailablePlugins(const UuidMap<Plugin>& plugins) {
    return probes_->unavailablePlugins(plugins);
}

std::uint64_t ProbedPluginAvailability::catalogueVersion() const {
    return catalogue_.generation();
}

std::filesystem::path pluginProbeBesideExecutable() {
    return std::filesystem::path(QCoreApplication::applicationDirPath().toStdString()) / "qv_plugin_probe";
}

} // namespace qv
