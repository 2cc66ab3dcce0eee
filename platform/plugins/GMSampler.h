#pragma once

// The General MIDI sampler: a SoundFont instrument rendered inside our own graph (MIDI events in,
// stereo audio out, at a level beside recorded audio and never past full scale). Without a bank it
// plays a built-in sine voice.

#include "audio/Processor.h"

#include <array>
#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qv {

// The bank MSB/LSB pair that selects a SoundFont's melodic bank.
inline constexpr std::uint8_t kGMMelodicBankMSB = 121;
inline constexpr std::uint8_t kGMMelodicBankLSB = 0;

// A General MIDI bank file, loaded once per process: every sampler made while it is held shares
// the loaded sample data, so rebuilding tracks never reads the bank again.
class GMSoundBank {
public:
    // Debian's SoundFont folder: the larger bank when the user has it, then the small default ones.
    static std::vector<std::filesystem::path> defaultSearchList();
    // The first existing file of the list, searched anew at every call; none when no file exists.
    static std::optional<std::filesystem::path> find(const std::vector<std::filesystem::path>& searchList);
    // The held bank of that file, loading it on first use (or waiting for the load another thread
    // runs); none when it cannot be loaded (`error` then says why, and a later call says so again
    // without reading the file anew).
    static std::shared_ptr<GMSoundBank> acquire(const std::filesystem::path& file, std::string* error = nullptr);
    // Whether acquiring the file would return at once: its bank is held or failed to load. Never waits.
    static bool isSettled(const std::filesystem::path& file);
    // Loads the bank and leaves `synths` synths at `sampleRate` idle for the samplers made next, so
    // making them costs no set-up. Any thread; blocks while it works (seconds for a large bank).
    static void prepare(const std::filesystem::path& file, int sampleRate, std::size_t synths);

    ~GMSoundBank();
    GMSoundBank(const GMSoundBank&) = delete;
    GMSoundBank& operator=(const GMSoundBank&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    friend class GMSampler;
    struct Keeper;
    explicit GMSoundBank(std::filesystem::path path);
    std::filesystem::path path_;
    std::unique_ptr<Keeper> keeper_;
};

class GMSampler final : public Processor {
public:
    struct Synth;
    // Uses the first bank of `searchList` (the default list when empty); the built-in sine voice
    // when none exists or the bank cannot be read (`bankError()` then says why).
    GMSampler(int sampleRate, std::uint32_t maxBlockFrames = 4096, std::vector<std::filesystem::path> searchList = {});
    ~GMSampler() override;

    bool hasBank() const { return bank_ != nullptr; }
    const std::optional<std::string>& bankError() const { return bankError_; }
    std::optional<std::filesystem::path> bankPath() const;

    // Selects the program for the next block (main thread). Only the melodic bank (MSB 121) is
    // known; an error text for another bank or a program the bank lacks. Without a bank nothing is
    // loaded and nothing is reported.
    std::optional<std::string> loadProgram(std::uint8_t program, std::uint8_t bankMSB = kGMMelodicBankMSB,
                                           std::uint8_t bankLSB = kGMMelodicBankLSB);

    std::uint32_t channelCount() const noexcept override { return 2; }
    std::uint32_t maxBlockFrames() const noexcept override { return maxBlockFrames_; }
    void process(float* const* planes, std::uint32_t frames, std::span<const MidiEvent> events) noexcept override;
    std::uint32_t latencyFrames() const noexcept override { return 0; }
    void reset() noexcept override;

    // The SoundFont synth renders in blocks of its own and starts a note only at the next block
    // start, up to 63 frames late. Render side: the next process() (or a later one, the frames of
    // those before it counted off) starts such a block at `frame`, dropping what the synth had
    // rendered ahead. A run aligned to its song time places its notes alike however it is
    // rendered.
    void alignBlocks(std::int64_t frame) noexcept { align_ = frame; }
    static constexpr int synthBlockFrames = 64;

private:
    struct SineVoice {
        int note = -1;
        double phase = 0.0;
        double step = 0.0;
        float gain = 0.0f;
        float level = 0.0f;
        bool releasing = false;
    };

    void apply(const MidiEvent& event) noexcept;
    void renderSegment(float* left, float* right, std::uint32_t frames) noexcept;
    void sineNoteOn(int note, int velocity) noexcept;
    void sineNoteOff(int note) noexcept;

    const int sampleRate_;
    const std::uint32_t maxBlockFrames_;
    std::shared_ptr<GMSoundBank> bank_;
    std::optional<std::string> bankError_;
    std::unique_ptr<Synth> synth_;
    // Program and bank waiting for the next block: -1 when none; (bank << 8) | program otherwise.
    std::atomic<int> pendingPreset_{-1};
    std::int64_t align_ = -1; // render side
    std::array<SineVoice, 32> voices_{};
};

} // namespace qv
