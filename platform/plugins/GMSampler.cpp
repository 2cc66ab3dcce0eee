#include "GMSampler.h"

#include <fluidsynth.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <future>
#include <map>
#include <mutex>
#include <numbers>

namespace qv {

namespace {

constexpr double kSineAttackSeconds = 0.005;
constexpr double kSineReleaseSeconds = 0.1;
constexpr float kSineGain = 0.25f;
constexpr std::size_t kIdleSynths = 32;
constexpr int kSynthBlock = GMSampler::synthBlockFrames; // FluidSynth's
// FluidSynth's own gain (0.2) leaves a velocity-100 piano note near -32 dBFS, far below recorded
// audio; this one puts it near -13 dBFS.
constexpr double kSynthGain = 1.8;
// Where the soft ceiling starts bending: a chord of many loud voices sums past full scale at that gain.
constexpr float kCeilingKnee = 0.5f;

// Unchanged up to the knee, then bent towards full scale (slope 1 at the knee, never past 1):
// memoryless, so playback and export shape a note alike wherever they start.
inline float softCeiling(float x) noexcept {
    const float a = std::fabs(x);
    if (a <= kCeilingKnee) return x;
    const float bent = kCeilingKnee + (1.0f - kCeilingKnee) * std::tanh((a - kCeilingKnee) / (1.0f - kCeilingKnee));
    return std::copysign(bent, x);
}

// FluidSynth reports through its own logger; our platform layer returns errors instead.
void quietFluidLog() {
    static std::once_flag once;
    std::call_once(once, [] {
        for (const int level : {FLUID_PANIC, FLUID_ERR, FLUID_WARN, FLUID_INFO, FLUID_DBG})
            fluid_set_log_function(level, nullptr, nullptr);
    });
}

fluid_settings_t* newSettings(int sampleRate) {
    fluid_settings_t* settings = new_fluid_settings();
    fluid_settings_setnum(settings, "synth.sample-rate", sampleRate);
    // Every call comes from the thread that renders; the main thread only hands over atomics.
    fluid_settings_setint(settings, "synth.threadsafe-api", 0);
    fluid_settings_setint(settings, "synth.reverb.active", 0);
    fluid_settings_setint(settings, "synth.chorus.active", 0);
    fluid_settings_setnum(settings, "synth.gain", kSynthGain);
    // Plenty for one track; each voice slot costs set-up time, and tracks are rebuilt often.
    fluid_settings_setint(settings, "synth.polyphony", 64);
    fluid_settings_setint(settings, "synth.cpu-cores", 1);
    fluid_settings_setint(settings, "synth.dynamic-sample-loading", 0);
    return settings;
}

// Both live as long as the process: a worker may still be reading a bank while it exits.
std::mutex& bankMutex() {
    static auto* m = new std::mutex;
    return *m;
}

struct BankLoad {
    std::shared_ptr<GMSoundBank> bank;
    std::string error;
};
// Every file asked for, loaded, loading or failed. The lock covers the map only: a load runs
// outside it, so asking about one bank never waits for another's load.
std::map<std::filesystem::path, std::shared_future<BankLoad>>& bankLoads() {
    static auto* loads = new std::map<std::filesystem::path, std::shared_future<BankLoad>>;
    return *loads;
}

} // namespace

struct GMSampler::Synth {
    fluid_settings_t* settings = nullptr;
    fluid_synth_t* synth = nullptr;
    fluid_sfont_t* shared = nullptr; // the held bank's font, not ours to free
    int sfontID = -1;
    int sampleRate = 0;
    int phase = 0; // frames rendered into the synth's current block
    ~Synth() {
        if (synth && shared) fluid_synth_remove_sfont(synth, shared);
        if (synth) delete_fluid_synth(synth);
        if (settings) delete_fluid_settings(settings);
    }
};

// The bank loaded once into a synth of its own that never plays. Samplers add its SoundFont to
// their synths and take it out again before they go, so only this synth ever frees it. Presets
// and samples are read-only while playing; their use counters only matter when a font is
// unloaded, which never happens while a sampler holds the bank.
struct GMSoundBank::Keeper {
    fluid_settings_t* settings = nullptr;
    fluid_synth_t* synth = nullptr;
    fluid_sfont_t* sfont = nullptr;
    // Synths of samplers gone, silent and reset, for the next samplers of the same rate: a rebuild
    // of the tracks then costs no set-up at all.
    std::mutex idleMutex;
    std::vector<std::unique_ptr<GMSampler::Synth>> idle;
    ~Keeper() {
        idle.clear();
        if (synth) delete_fluid_synth(synth);
        if (settings) delete_fluid_settings(settings);
    }
};

GMSoundBank::GMSoundBank(std::filesystem::path path)
    : path_(std::move(path))
    , keeper_(std::make_unique<Keeper>()) {}

GMSoundBank::~GMSoundBank() = default;

std::vector<std::filesystem::path> GMSoundBank::defaultSearchList() {
    const std::filesystem::path dir = "/usr/share/sounds/sf2";
    return {dir / "FluidR3_GM.sf2", dir / "TimGM6mb.sf2", dir / "default-GM.sf2"};
}

std::optional<std::filesystem::path> GMSoundBank::find(const std::vector<std::filesystem::path>& searchList) {
    for (const auto& p : searchList) {
        std::error_code ec;
        if (std::filesystem::is_regular_file(p, ec)) return p;
    }
    return std::nullopt;
}

std::shared_ptr<GMSoundBank> GMSoundBank::acquire(const std::filesystem::path& file, std::string* error) {
    quietFluidLog();
    std::promise<BankLoad> promise;
    std::shared_future<BankLoad> load;
    bool ours = false;
    {
        std::lock_guard lock(bankMutex());
        auto [it, inserted] = bankLoads().try_emplace(file);
        if (inserted) it->second = promise.get_future().share();
        load = it->second;
        ours = inserted;
    }
    if (ours) {
        BankLoad result;
        std::shared_ptr<GMSoundBank> bank(new GMSoundBank(file));
        auto& keeper = *bank->keeper_;
        keeper.settings = newSettings(44100);
        keeper.synth = new_fluid_synth(keeper.settings);
        const int id = keeper.synth ? fluid_synth_sfload(keeper.synth, file.c_str(), 0) : FLUID_FAILED;
        if (id != FLUID_FAILED && (keeper.sfont = fluid_synth_get_sfont_by_id(keeper.synth, id)))
            result.bank = std::move(bank);
        else
            result.error = "Cannot read sound bank " + file.string();
        promise.set_value(std::move(result));
    }
    const auto& result = load.get();
    if (!result.bank && error) *error = result.error;
    return result.bank;
}

bool GMSoundBank::isSettled(const std::filesystem::path& file) {
    std::lock_guard lock(bankMutex());
    const auto it = bankLoads().find(file);
    return it != bankLoads().end() && it->second.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

void GMSoundBank::prepare(const std::filesystem::path& file, int sampleRate, std::size_t synths) {
    if (!acquire(file)) return;
    // Samplers made and dropped at once hand their synths back, silent, for the next ones.
    std::vector<std::unique_ptr<GMSampler>> made;
    for (std::size_t i = 0; i < std::min(synths, kIdleSynths); ++i)
        made.push_back(std::make_unique<GMSampler>(sampleRate, kSynthBlock, std::vector{file}));
}

GMSampler::GMSampler(int sampleRate, std::uint32_t maxBlockFrames, std::vector<std::filesystem::path> searchList)
    : sampleRate_(sampleRate)
    , maxBlockFrames_(maxBlockFrames) {
    if (searchList.empty()) searchList = GMSoundBank::defaultSearchList();
    const auto file = GMSoundBank::find(searchList);
    if (!file) return;
    std::string error;
    auto bank = GMSoundBank::acquire(*file, &error);
    if (!bank) {
        bankError_ = error;
        return;
    }
    bank_ = std::move(bank);
    {
        auto& keeper = *bank_->keeper_;
        std::lock_guard lock(keeper.idleMutex);
        const auto it = std::find_if(keeper.idle.begin(), keeper.idle.end(),
                                     [&](const auto& s) { return s->sampleRate == sampleRate; });
        if (it != keeper.idle.end()) {
            synth_ = std::move(*it);
            keeper.idle.erase(it);
        }
    }
    if (synth_) {
        pendingPreset_.store(0);
        return;
    }
    auto synth = std::make_unique<Synth>();
    synth->sampleRate = sampleRate;
    synth->settings = newSettings(sampleRate);
    synth->synth = new_fluid_synth(synth->settings);
    if (synth->synth) synth->sfontID = fluid_synth_add_sfont(synth->synth, bank_->keeper_->sfont);
    if (!synth->synth || synth->sfontID == FLUID_FAILED) {
        bankError_ = "Cannot start the sampler";
        bank_.reset();
        return;
    }
    synth->shared = bank_->keeper_->sfont;
    synth_ = std::move(synth);
    pendingPreset_.store(0); // program 0 of the melodic bank until told otherwise
}

GMSampler::~GMSampler() {
    if (!synth_ || !bank_) return;
    fluid_synth_t* s = synth_->synth;
    fluid_synth_all_sounds_off(s, -1);
    fluid_synth_system_reset(s);
    // Drain what the synth had rendered ahead and what still fades, so the next user starts
    // silent; a synth that will not fall quiet is not kept.
    float scratch[2][128];
    for (int i = 0; i < 64; ++i) {
        fluid_synth_write_float(s, 128, scratch[0], 0, 1, scratch[1], 0, 1);
        if (fluid_synth_get_active_voice_count(s) == 0 && i > 0) break;
    }
    if (fluid_synth_get_active_voice_count(s) != 0) return;
    auto& keeper = *bank_->keeper_;
    std::lock_guard lock(keeper.idleMutex);
    if (keeper.idle.size() < kIdleSynths) keeper.idle.push_back(std::move(synth_));
}

std::optional<std::filesystem::path> GMSampler::bankPath() const {
    if (!bank_) return std::nullopt;
    return bank_->path();
}

std::optional<std::string> GMSampler::loadProgram(std::uint8_t program, std::uint8_t bankMSB, std::uint8_t bankLSB) {
    if (!synth_) return std::nullopt;
    if (bankMSB != kGMMelodicBankMSB)
        return "Unsupported bank " + std::to_string(bankMSB) + ":" + std::to_string(bankLSB);
    if (program > 127) return "Program " + std::to_string(program) + " is not a MIDI program";
    // The melodic bank's variations are the SoundFont's banks; the preset table is fixed after load.
    fluid_sfont_t* sfont = fluid_synth_get_sfont_by_id(synth_->synth, synth_->sfontID);
    if (!sfont || !fluid_sfont_get_preset(sfont, bankLSB, program))
        return "No program " + std::to_string(program) + " in bank " + std::to_string(bankLSB) + " of " +
               bank_->path().filename().string();
    pendingPreset_.store((int{bankLSB} << 8) | program);
    return std::nullopt;
}

void GMSampler::apply(const MidiEvent& event) noexcept {
    if (event.size == 0) return;
    const int status = event.data[0] & 0xF0, channel = event.data[0] & 0x0F;
    const int d1 = event.size > 1 ? event.data[1] & 0x7F : 0, d2 = event.size > 2 ? event.data[2] & 0x7F : 0;
    const bool on = status == 0x90 && d2 > 0, off = status == 0x80 || (status == 0x90 && d2 == 0);
    if (!synth_) {
        if (on) sineNoteOn(d1, d2);
        else if (off) sineNoteOff(d1);
        return;
    }
    fluid_synth_t* s = synth_->synth;
    if (on) fluid_synth_noteon(s, channel, d1, d2);
    else if (off) fluid_synth_noteoff(s, channel, d1);
    else if (status == 0xB0) fluid_synth_cc(s, channel, d1, d2);
    else if (status == 0xE0) fluid_synth_pitch_bend(s, channel, d1 | (d2 << 7));
    else if (status == 0xD0) fluid_synth_channel_pressure(s, channel, d1);
}

void GMSampler::renderSegment(float* left, float* right, std::uint32_t frames) noexcept {
    if (frames == 0) return;
    if (synth_) {
        fluid_synth_write_float(synth_->synth, static_cast<int>(frames), left, 0, 1, right, 0, 1);
        synth_->phase = static_cast<int>((synth_->phase + frames) % kSynthBlock);
        return;
    }
    std::fill(left, left + frames, 0.0f);
    std::fill(right, right + frames, 0.0f);
    const float attack = static_cast<float>(1.0 / (kSineAttackSeconds * sampleRate_));
    const float release = static_cast<float>(1.0 / (kSineReleaseSeconds * sampleRate_));
    for (auto& v : voices_) {
        if (v.note < 0) continue;
        for (std::uint32_t i = 0; i < frames; ++i) {
            if (v.releasing) {
                v.level -= release;
                if (v.level <= 0.0f) {
                    v.note = -1;
                    break;
                }
            } else if (v.level < 1.0f) {
                v.level = std::min(1.0f, v.level + attack);
            }
            const float x = v.gain * v.level * static_cast<float>(std::sin(v.phase));
            left[i] += x;
            right[i] += x;
            v.phase += v.step;
            if (v.phase >= 2.0 * std::numbers::pi) v.phase -= 2.0 * std::numbers::pi;
        }
    }
}

void GMSampler::sineNoteOn(int note, int velocity) noexcept {
    SineVoice* slot = nullptr;
    for (auto& v : voices_)
        if (v.note < 0) {
            slot = &v;
            break;
        }
    if (!slot) { // all busy: take the quietest
        slot = &voices_[0];
        for (auto& v : voices_)
            if (v.level < slot->level) slot = &v;
    }
    const double hz = 440.0 * std::pow(2.0, (note - 69) / 12.0);
    *slot = SineVoice{note, 0.0, 2.0 * std::numbers::pi * hz / sampleRate_, kSineGain * velocity / 127.0f, 0.0f, false};
}

void GMSampler::sineNoteOff(int note) noexcept {
    for (auto& v : voices_)
        if (v.note == note) v.releasing = true;
}

void GMSampler::process(float* const* planes, std::uint32_t frames, std::span<const MidiEvent> events) noexcept {
    if (synth_) {
        if (const int preset = pendingPreset_.exchange(-1); preset >= 0)
            fluid_synth_program_select(synth_->synth, 0, synth_->sfontID, preset >> 8, preset & 0xFF);
    }
    std::uint32_t done = 0;
    const auto renderTo = [&](std::uint32_t at) {
        if (align_ >= 0 && align_ <= at) {
            const auto frame = static_cast<std::uint32_t>(align_);
            if (frame > done) renderSegment(planes[0] + done, planes[1] + done, frame - done);
            done = std::max(done, frame);
            align_ = -1;
            if (synth_ && synth_->phase != 0) {
                float scratch[2][kSynthBlock];
                const int ahead = kSynthBlock - synth_->phase;
                fluid_synth_write_float(synth_->synth, ahead, scratch[0], 0, 1, scratch[1], 0, 1);
                synth_->phase = 0;
            }
        }
        if (at > done) {
            renderSegment(planes[0] + done, planes[1] + done, at - done);
            done = at;
        }
    };
    for (const auto& event : events) {
        renderTo(std::min(event.frame, frames));
        apply(event);
    }
    renderTo(frames);
    if (align_ >= 0) align_ -= frames;
    for (std::uint32_t c = 0; c < 2; ++c)
        for (std::uint32_t i = 0; i < frames; ++i) planes[c][i] = softCeiling(planes[c][i]);
}

void GMSampler::reset() noexcept {
    if (synth_)
        for (int ch = 0; ch < 16; ++ch) fluid_synth_all_sounds_off(synth_->synth, ch);
    for (auto& v : voices_) v.note = -1;
}

} // namespace qv
