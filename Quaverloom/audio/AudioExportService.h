#pragma once

// Exports one track or the mix of a song to a 2-channel 24-bit WAV file. The audio is rendered
// offline through the same graph as playback (fragments placed where they play, effect chains with
// their latency removed, the mix through the master chain and master gain), block by block, into a
// temporary file beside the destination that replaces it only when complete.

#include "audio/AudioBuffer.h"
#include "audio/EffectFactory.h"
#include "audio/engine/AudioGraph.h"
#include "log/Logger.h"
#include "model/Error.h"
#include "model/Uuid.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qv {

struct ExportFragment {
    std::string fileName;
    double startTime = 0;
    double duration = 0;
};

struct ExportPluginConfig {
    std::uint32_t componentType = 0;
    std::uint32_t componentSubType = 0;
    std::uint32_t componentManufacturer = 0;
    bool isBypassed = false;
    std::optional<std::vector<std::uint8_t>> presetData;
};

// A track the export renders block by block with the mix (MIDI): a bus summed into the main mixer
// ahead of the master chain, its instrument, chain, volume and pan inside it.
struct ExportBus {
    std::shared_ptr<AudioGraph> graph; // song time 0 sounds at the export frame it was asked for
    std::int64_t frames = 0;           // how long it sounds, from song time 0
    std::shared_ptr<void> owner;       // keeps what feeds the bus alive while it renders
};

struct ExportMixTrack {
    Uuid trackID;
    std::vector<ExportFragment> fragments;
    double volume = 1;
    double pan = 0;
    std::vector<ExportPluginConfig> plugins;
    // A track without files: made once the export's rate is known, through the service's plug-ins,
    // to sound from export frame `startFrame`.
    std::function<ExportBus(int sampleRate, std::int64_t startFrame, const EffectFactory& effects)> bus;
};

// `current` of `total` steps done (each fragment read, each instrument made, each fragment and
// instrument rendered to its end), and `partial`, in [0, 1), of the next one: the share of its
// frames rendered.
struct ExportProgress {
    std::int64_t current = 0;
    std::int64_t total = 0;
    double partial = 0;
    double done() const { return static_cast<double>(current) + partial; }
    double fraction() const { return total > 0 ? std::min(1.0, done() / static_cast<double>(total)) : 0.0; }
    friend bool operator==(const ExportProgress&, const ExportProgress&) = default;
};

class ExportError : public Error {
public:
    enum class Kind { failedToReadFragment, noAudioToExport, failedToCreateOutputFile, exportCancelled, invalidFormat, conversionFailed };
    explicit ExportError(Kind kind, const std::string& detail = {});
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

using ExportProgressHandler = std::function<void(const ExportProgress&)>;

// Writes interleaved stereo float frames as 24-bit PCM (x * 2^23, rounded, clipped) into a WAV
// file that becomes RF64 only past 4 GiB. The file is written under a temporary name beside the
// destination and renamed over it by `commit`; dropping the writer uncommitted removes it.
class ExportWavWriter {
public:
    // Throws the file system's error as qv::Error.
    ExportWavWriter(const std::filesystem::path& destination, int sampleRate);
    ~ExportWavWriter();
    ExportWavWriter(const ExportWavWriter&) = delete;
    ExportWavWriter& operator=(const ExportWavWriter&) = delete;

    void write(const float* left, const float* right, std::size_t frames);
    void commit();
    const std::filesystem::path& temporaryPath() const { return temporary_; }

private:
    std::filesystem::path destination_, temporary_;
    void* file_ = nullptr;
    std::vector<int> scratch_;
    bool committed_ = false;
};

// What a song project asks of its export service; tests put doubles in its place.
class AudioExporting {
public:
    virtual ~AudioExporting() = default;
    virtual void exportTrack(const std::vector<ExportFragment>& fragments, const std::filesystem::path& audioFolder,
                             const std::filesystem::path& outputURL, double volume,
                             const std::optional<std::vector<ExportPluginConfig>>& plugins,
                             const ExportProgressHandler& progressHandler) = 0;
    virtual void exportMix(const std::vector<ExportMixTrack>& tracks, const std::filesystem::path& audioFolder,
                           const std::filesystem::path& outputURL, bool applyPlugins,
                           const std::vector<ExportPluginConfig>& masterPlugins, double masterVolume,
                           const ExportProgressHandler& progressHandler) = 0;
};

class AudioExportService : public AudioExporting {
public:
    explicit AudioExportService(EffectFactory effects = noEffects());

    // Fragments of one track, from its earliest fragment on, at `volume`, through `plugins`.
    void exportTrack(const std::vector<ExportFragment>& fragments, const std::filesystem::path& audioFolder,
                     const std::filesystem::path& outputURL, double volume,
                     const std::optional<std::vector<ExportPluginConfig>>& plugins,
                     const ExportProgressHandler& progressHandler = {}) override;
    // Tracks from song time 0, each with volume, pan and (when `applyPlugins`) its chain, summed
    // through the master chain and master volume.
    void exportMix(const std::vector<ExportMixTrack>& tracks, const std::filesystem::path& audioFolder,
                   const std::filesystem::path& outputURL, bool applyPlugins,
                   const std::vector<ExportPluginConfig>& masterPlugins = {}, double masterVolume = 1.0,
                   const ExportProgressHandler& progressHandler = {}) override;

    // Sort key of a fragment file name: the number after its last "_" (".wav" removed), else 0.
    static std::int64_t fragmentSequenceNumber(const std::string& fileName);

    // Frames of each rendered block.
    std::uint32_t blockFrames = 4096;
    // The rate of a mix with no readable file (all MIDI).
    int defaultSampleRate = 48000;

private:
    struct Job;
    void run(std::vector<Job> jobs, bool fromSongStart, const std::filesystem::path& audioFolder,
             const std::filesystem::path& outputURL, const std::vector<ExportPluginConfig>& masterPlugins,
             double masterVolume, const ExportProgressHandler& progress);

    Logger logger_{"Export"};
    EffectFactory effects_;
};

} // namespace qv
