#include "SongScreenWiring.h"

#include <QCoreApplication>
#include <QPointer>
#include <QPushButton>
#include <QThread>

#include "audio/engine/AudioOutput.h"
#include "collab/views/CreateMergeRequestForm.h"
#include "collab/MergeRequestClient.h"
#include "collab/views/MergeRequestList.h"
#include "collab/views/ShareDialog.h"
#include "midi/editor/MIDIEditorView.h"
#include "plugins/SongPluginViews.h"
#include "plugins/PluginAvailability.h"
#include "plugins/PluginCatalogue.h"
#include "project/SongProject.h"
#include "song/SongSheets.h"
#include "storage/TrackInputSettings.h"
#include "timeline/TimelinePopovers.h"
#include "timeline/TimelineSection.h"

namespace qv {

namespace {

// The screen's save for views that outlive the pane they were opened from: it holds the song
// weakly, or the song would never close.
std::function<void()> weakSave(const std::weak_ptr<SongProject>& weak, SongDetailView::Action onSave) {
    return [weak, onSave = std::move(onSave)] {
        if (auto song = weak.lock(); song && onSave) onSave(song);
    };
}

} // namespace

SongDetailView::TimelineFactory songTimelineFactory(TrackInputSettingsStore* store, PluginCatalogue& catalogue) {
    return [store, &catalogue](const std::shared_ptr<SongProject>& project, bool readOnly,
                               SongDetailView::Action onSave, QWidget* parent) -> QWidget* {
        // The section keeps the song alive; its callbacks must not, or the song never closes.
        const std::weak_ptr<SongProject> weak = project;
        const auto plainSave = weakSave(weak, onSave);
        auto save = [plainSave](SongProject&) { plainSave(); };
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
        options.hooks.makeChainEditor = [weak, readOnly, plainSave, &catalogue](QWidget* over,
                                                                             const Uuid& trackID) -> QWidget* {
            auto song = weak.lock();
            return song ? new SongChainEditor(*song, trackID, readOnly, plainSave, catalogue, over) : nullptr;
        };
        options.hooks.makeInstrumentPicker = [weak, plainSave, &catalogue](QWidget* over,
                                                                         const Uuid& trackID) -> QWidget* {
            auto song = weak.lock();
            if (!song) return nullptr;
            // A choice closes the popover the picker sits in.
            auto picker = std::make_shared<QPointer<QWidget>>();
            auto close = [picker] {
                if (*picker) (*picker)->window()->close();
            };
            *picker = makeSongInstrumentPicker(*song, trackID, plainSave, close, catalogue, over);
            return *picker;
        };
        return new TimelineSection(project, std::move(options), parent);
    };
}

SongDetailView::MasterChainOpener masterChainOpener(PluginCatalogue& catalogue) {
    return [&catalogue](const std::shared_ptr<SongProject>& project, bool readOnly, SongDetailView::Action onSave,
                        QWidget* anchor) {
        auto* editor = new SongChainEditor(*project, std::nullopt, readOnly, weakSave(project, std::move(onSave)),
                                           catalogue);
        // Owned by the window: the screen rebuilds the strip after each edit made in it.
        auto* popover = new Popover(editor, anchor, {}, anchor->window());
        popover->setObjectName(QStringLiteral("masterChainPopover"));
        popover->show();
    };
}

SongDetailView::CollabSheets collaborationSheets(std::function<bool()> signedIn) {
    SongDetailView::CollabSheets sheets;
    sheets.share = [signedIn](const std::shared_ptr<SongProject>& song, QWidget* parent) -> QDialog* {
        if (!signedIn())
            return new UnavailableSheet(QStringLiteral("Share"),
                                        QStringLiteral("Sign in to share this song with other people."), parent);
        return new ShareDialog(song->id(), song->displayName(), nullptr, parent);
    };
    sheets.mergeRequests = [signedIn](SongDetailView::MergeRequestSheetInputs in, QWidget* parent) -> QDialog* {
        if (!signedIn())
            return new UnavailableSheet(
                QStringLiteral("Merge Requests"),
                QStringLiteral("Merge requests arrive through the server; sign in to see them."), parent);
        auto* list = new MergeRequestListWindow(in.songID, in.isOwner, nullptr, {}, parent);
        list->onApproveMerge = in.onApproveMerge;
        if (!in.canCreate) {
            // A read-only share may follow the requests but not propose one.
            if (auto* add = list->findChild<QPushButton*>(QStringLiteral("mergeRequestsNew"))) add->hide();
            return list;
        }
        list->onNew = [list, in] {
            if (list->findChild<CreateMergeRequestForm*>()) return;
            auto* client = new MergeRequestClient(nullptr);
            // The form stays open after a success; the list takes the request and closes it.
            auto self = std::make_shared<QPointer<CreateMergeRequestForm>>();
            auto* form = new CreateMergeRequestForm(
                in.songID, in.branches, in.currentBranch,
                [list, self](const MergeRequest& created) {
                    list->mergeRequestCreated(created);
                    if (*self) (*self)->accept();
                },
                *client, list);
            *self = form;
            client->setParent(form);
            form->setAttribute(Qt::WA_DeleteOnClose);
            form->open();
        };
        return list;
    };
    return sheets;
}

bool playsToNullDevice(const AudioOutput& output) {
    return output.isOpen() && dynamic_cast<const NullAudioDevice*>(output.device()) != nullptr;
}

std::function<std::int64_t(const Uuid&)> inputChannelLookup(TrackInputSettingsStore& store) {
    return [store = QPointer<TrackInputSettingsStore>(&store)](const Uuid& trackID) -> std::int64_t {
        return store ? store->inputChannel(trackID) : 0;
    };
}

SongMixSettingsFile::SongMixSettingsFile(const std::filesystem::path& file)
    : settings_(std::make_unique<QSettings>(QString::fromStdString(file.string()), QSettings::IniFormat)) {}

SongMixSettingsFile::~SongMixSettingsFile() = default;

std::filesystem::path SongMixSettingsFile::defaultLocation() {
    return TrackInputSettingsStore::defaultLocation().parent_path() / "SongMixSettings.ini";
}

namespace {
QString masterVolumeKey(const Uuid& songID) {
    return QString::fromStdString(songID.toString()) + QStringLiteral("/masterVolume");
}
} // namespace

std::optional<double> SongMixSettingsFile::masterVolume(const Uuid& songID) const {
    const QVariant value = settings_->value(masterVolumeKey(songID));
    bool ok = false;
    const double gain = value.toDouble(&ok);
    if (!value.isValid() || !ok) return std::nullopt;
    return gain;
}

void SongMixSettingsFile::setMasterVolume(const Uuid& songID, double gain) {
    settings_->setValue(masterVolumeKey(songID), gain);
    // Written now: a crash or a killed process must not take the setting with it.
    settings_->sync();
}

std::function<std::optional<PluginAvailability::Session>()> outputSession(AudioOutput& output) {
    return [&output]() -> std::optional<PluginAvailability::Session> {
        const auto* app = QCoreApplication::instance();
        if (!app || QThread::currentThread() != app->thread()) return std::nullopt;
        const AudioDevice* device = output.device();
        return PluginAvailability::Session{double(output.sampleRate()),
                                           device ? device->blockFrames() : DeviceConfig{}.blockFrames};
    };
}

struct ProbedPluginAvailability::Relay {
    QObject context; // lives on the main thread
    std::function<void()> onChange;
};

ProbedPluginAvailability::ProbedPluginAvailability(PluginCatalogue& catalogue, std::filesystem::path probeProgram,
                                                   AudioOutput& output)
    : catalogue_(catalogue)
    , relay_(std::make_shared<Relay>())
    , probes_(std::make_shared<BackgroundPluginAvailability>(
          catalogue, PluginAvailability::Options{.probeProgram = std::move(probeProgram)})) {
    // Playback asks on the main thread right after it opened the device, before any plug-in of it is made.
    probes_->setSessionSource(outputSession(output));
    // Runs on the probe or rescan thread; the handler runs later on the main thread, and never after
    // this object is gone (the probes stop and the catalogue lets go first, and the queued call dies
    // with its context).
    const auto relayChange = [relay = relay_.get()] {
        QMetaObject::invokeMethod(
            &relay->context,
            [relay] {
                if (relay->onChange) relay->onChange();
            },
            Qt::QueuedConnection);
    };
    probes_->setChangeHandler(relayChange);
    catalogueHandler_ = catalogue_.addChangeHandler(relayChange);
}

ProbedPluginAvailability::~ProbedPluginAvailability() {
    catalogue_.removeChangeHandler(catalogueHandler_);
    // Whoever still holds the probes gets no handler call through the relay going with this object.
    probes_->shutDown();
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
