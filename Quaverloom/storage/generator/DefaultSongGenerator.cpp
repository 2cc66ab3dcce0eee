// Builds the "DefaultSong" resource: a complete song folder made by our own storage code, with three
// tracks whose audio is synthesised here. Run by the build; writes the folder given as its argument.

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "model/DAWEvent.h"
#include "storage/ProjectService.h"
#include "storage/SongMetadataFile.h"

namespace {

namespace fs = std::filesystem;
using qv::DAWEvent;
using qv::Uuid;

// Used both as the rate the three renderers sample at and as the rate written into every WAV
// header, so changing it keeps audio and headers consistent.
constexpr int sampleRate = 44100;
constexpr double tempo = 96.0;
// At 96 beats a minute a beat lasts 0.625 s, so the eighth-note step of bass and drums is 0.3125 s
// and length is 8 × 0.625 = 5 s, 220500 samples per track.
constexpr double beat = 60.0 / tempo;
constexpr double length = 8 * beat; // two bars of four beats: 5 seconds
constexpr double pi = 3.14159265358979323846;

// Gives the same id for the same kind and n on every run, which keeps the resource identical
// across builds; main uses kind 0 for the song and 1 to 4 for tracks, takes, clips and fragments,
// with n as the track's number placed in two of the bytes. The constant bytes are used as they
// stand.
Uuid fixedUuid(std::uint8_t kind, std::uint8_t n) {
    std::array<std::uint8_t, 16> bytes{0x51, 0x56, 0x4C, 0x4D, 0x00, kind, 0x40, n,
                                       0x80, 0,    0,    0,    0,    0,    0,    n};
    return Uuid(bytes);
}

// Equal temperament around note 69 at 440 Hz: note 81 gives 880 Hz, note 60 gives 440 × 2^(-9/12),
// about 261.6 Hz.
double noteFrequency(int midiNote) {
    return 440.0 * std::pow(2.0, (midiNote - 69) / 12.0);
}

// A small deterministic noise source, so the resource is the same on every build.
struct Noise {
    std::uint32_t state = 0x12345678;
    double next() {
        // Linear congruential step; the unsigned arithmetic wraps modulo 2^32. The top 24 bits
        // divided by 2^24 give [0, 1), which the scale and shift map to [-1, 1).
        state = state * 1664525u + 1013904223u;
        return static_cast<double>(state >> 8) / static_cast<double>(1u << 24) * 2.0 - 1.0;
    }
};

// Four chords of length / 4 = 1.25 s each, and every chord restarts the envelope: a linear rise
// over 1/40 s, then exp(-1.2 × local). Each note adds its fundamental and 0.3 of the octave above,
// so three notes stay below 3.9 and the 0.18 factor keeps the sum under about 0.7 before
// writeWav's clamp.
std::vector<double> keys() {
    std::vector<double> out(static_cast<std::size_t>(length * sampleRate));
    const std::vector<std::vector<int>> chords = {{60, 64, 67}, {57, 60, 64}, {53, 57, 60}, {55, 59, 62}};
    const double chordLength = length / static_cast<double>(chords.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
        const double t = static_cast<double>(i) / sampleRate;
        const auto chord = static_cast<std::size_t>(t / chordLength);
        const double local = t - static_cast<double>(chord) * chordLength;
        const double envelope = std::min(1.0, local * 40.0) * std::exp(-local * 1.2);
        double v = 0;
        // The min keeps the index inside the table should t / chordLength reach the chord count by
        // rounding at the very end.
        for (int note : chords[std::min(chord, chords.size() - 1)]) {
            const double f = noteFrequency(note);
            v += std::sin(2 * pi * f * t) + 0.3 * std::sin(4 * pi * f * t);
        }
        out[i] = 0.18 * envelope * v;
    }
    return out;
}

// Sixteen eighth-note steps fill the 5 s; each root holds for four steps (1.25 s, the length of
// one chord in keys()) and odd steps play it an octave higher. tanh(2 sin) rounds the sine towards
// a square; the envelope rises over 5 ms and decays with exp(-6 × local).
std::vector<double> bass() {
    std::vector<double> out(static_cast<std::size_t>(length * sampleRate));
    const std::vector<int> roots = {36, 33, 29, 31};
    const double step = beat / 2;
    for (std::size_t i = 0; i < out.size(); ++i) {
        const double t = static_cast<double>(i) / sampleRate;
        const auto note = static_cast<std::size_t>(t / step);
        const double local = t - static_cast<double>(note) * step;
        const int root = roots[std::min<std::size_t>(note / 4, roots.size() - 1)];
        const double f = noteFrequency(root + (note % 2 ? 12 : 0));
        const double envelope = std::min(1.0, local * 200.0) * std::exp(-local * 6.0);
        out[i] = 0.5 * envelope * std::tanh(2.0 * std::sin(2 * pi * f * t));
    }
    return out;
}

// In steps of beat / 2, eighth % 4 == 0 falls on steps 0, 4, 8 and 12 and eighth % 4 == 2 on 2, 6,
// 10 and 14. The kick's frequency term falls from 140 towards 50 and its phase is taken from
// local, so each kick starts at zero phase.
std::vector<double> drums() {
    std::vector<double> out(static_cast<std::size_t>(length * sampleRate));
    Noise noise;
    const double step = beat / 2;
    for (std::size_t i = 0; i < out.size(); ++i) {
        const double t = static_cast<double>(i) / sampleRate;
        const auto eighth = static_cast<int>(t / step);
        const double local = t - eighth * step;
        // Drawn once per sample whether used or not, and shared by hi-hat and snare, so the noise
        // sequence depends only on the sample count.
        const double n = noise.next();
        double v = 0.15 * n * std::exp(-local * 60.0); // hi-hat on every eighth
        if (eighth % 4 == 0)
            v += 0.9 * std::sin(2 * pi * (50.0 + 90.0 * std::exp(-local * 30.0)) * local) *
                 std::exp(-local * 8.0);                             // kick on beats one and three
        if (eighth % 4 == 2) v += 0.5 * n * std::exp(-local * 18.0); // snare on two and four
        out[i] = v;
    }
    return out;
}

// 16-bit mono PCM WAV.
void writeWav(const fs::path& file, const std::vector<double>& samples) {
    // Writes the 44-byte header and then the samples; u32 and u16 emit little-endian bytes as WAV
    // requires.
    std::ofstream out(file, std::ios::binary);
    auto u32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i)
            out.put(static_cast<char>(v >> (8 * i) & 0xFF));
    };
    auto u16 = [&](std::uint16_t v) {
        out.put(static_cast<char>(v & 0xFF));
        out.put(static_cast<char>(v >> 8));
    };
    // Two bytes per mono 16-bit sample: 220500 samples give 441000 data bytes and a RIFF size of
    // 36 + 441000, the file length less the 8 bytes of the RIFF tag and size.
    const auto dataBytes = static_cast<std::uint32_t>(samples.size() * 2);
    out.write("RIFF", 4);
    u32(36 + dataBytes);
    out.write("WAVEfmt ", 8);
    u32(16);
    u16(1); // PCM
    u16(1); // mono
    u32(sampleRate);
    // Byte rate is sample rate × block align, 44100 × 2 = 88200; block align 2 and 16 bits per
    // sample follow.
    u32(sampleRate * 2);
    u16(2);
    u16(16);
    out.write("data", 4);
    u32(dataBytes);
    // Values are clamped to [-1, 1] and scaled by 32767, so -1 becomes -32767; the int16 to uint16
    // cast keeps the two's-complement bits for u16.
    for (double s : samples)
        u16(static_cast<std::uint16_t>(
            static_cast<std::int16_t>(std::lround(std::clamp(s, -1.0, 1.0) * 32767.0))));
    // Stream errors are checked once, after everything is written; the exception reaches main,
    // which exits with 1.
    if (!out) throw std::runtime_error("could not write " + file.string());
}

} // namespace

// Exit status 2 for a wrong argument count, 1 for any thrown exception, 0 once the folder is in
// place.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <output song folder>\n", argv[0]);
        return 2;
    }
    try {
        const fs::path output = fs::absolute(argv[1]);
        // Everything is built in a sibling folder named after the output with .partial appended,
        // cleared first, so a failed run leaves any earlier output untouched until the final swap.
        const fs::path staging = output.parent_path() / (output.filename().string() + ".partial");
        fs::remove_all(staging);
        fs::create_directories(staging / "audio");

        const std::string author = "quaverloom";
        // A fixed creation time, like the fixed ids, makes every commit hash and date the same on
        // each build.
        const qv::Date created = qv::Date::fromUnixSeconds(1767225600.0); // 2026-01-01T00:00:00Z
        const Uuid songID = fixedUuid(0, 1);

        qv::VersionControlData history;
        std::vector<qv::CommitID> parents;
        qv::ProjectState state;
        // Commit n is dated created + 60 × n seconds: the first at created, the last of the seven
        // at +360 s, leaving minute at 7 for the snapshot and tag.
        double minute = 0;
        // Each commit's only parent is the previous commit, so the history is a straight line; its
        // events are applied to state in order, so state ends as the project the last commit
        // describes, which the snapshot stores.
        auto commit = [&](std::vector<DAWEvent> events, std::string message) {
            qv::Commit c{qv::CommitID{qv::Commit::computeHash(parents, author, events, message)},
                         parents,
                         author,
                         events,
                         std::move(message),
                         qv::Date{created.secondsSince2001 + 60 * minute++}};
            for (const auto& e : c.events)
                state.apply(e);
            parents = {c.id};
            history.commits.emplace(c.id, std::move(c));
        };

        commit({DAWEvent::songCreated{songID, author, "Welcome to Quaverloom", tempo}}, "Create song");
        struct Part {
            const char* name;
            qv::TrackColor color;
            double volume;
            std::vector<double> (*render)();
        };
        const std::vector<Part> parts = {{"Keys", qv::TrackColor::cyan, 0.8, keys},
                                         {"Bass", qv::TrackColor::orange, 0.9, bass},
                                         {"Drums", qv::TrackColor::magenta, 0.85, drums}};
        std::map<std::string, std::string> fileNames;
        for (std::size_t i = 0; i < parts.size(); ++i) {
            const auto n = static_cast<std::uint8_t>(i + 1);
            const Uuid track = fixedUuid(1, n), take = fixedUuid(2, n), clip = fixedUuid(3, n),
                       fragment = fixedUuid(4, n);
            const std::string file = fragment.toString() + ".wav";
            writeWav(staging / "audio" / file, parts[i].render());
            fileNames[fragment.toString()] = file;
            // The track's date reads minute before commit increments it, so it equals the date of
            // the commit that adds the track.
            commit({DAWEvent::trackAdded{track, songID, parts[i].name, static_cast<std::int64_t>(i),
                                         parts[i].volume, qv::Date{created.secondsSince2001 + 60 * minute},
                                         parts[i].color}},
                   std::string("Add track ") + parts[i].name);
            // Take, selection, clip and fragment go in one commit; clip and fragment both cover 0
            // to length, the whole rendered file.
            commit({DAWEvent::takeAdded{take, track, "Take 1", 0.0}, DAWEvent::takeSelected{track, take},
                    DAWEvent::clipAdded{clip, take, 0.0, length},
                    DAWEvent::fragmentAdded{fragment, clip, file, 0.0, length}},
                   std::string("Finish recording ") + parts[i].name);
        }

        // After any commit, parents holds exactly the last commit's id, which becomes the head of
        // main.
        const qv::CommitID head = parents.front();
        history.branches.emplace("main", qv::Branch{"main", head, author});
        history.snapshots.emplace(
            head, qv::Snapshot{head, state, qv::Date{created.secondsSince2001 + 60 * minute}});
        history.tags.emplace(
            "First sketch",
            qv::VersionTag{"First sketch", head, qv::Date{created.secondsSince2001 + 60 * minute}});

        const std::string branch = "main";
        // The song is saved into staging first; the metadata written after it maps each fragment
        // id to its WAV file name.
        qv::ProjectService service(qv::DatabaseConnectionProvider::shared(),
                                   qv::SongFolderProvider::shared());
        service.saveProjectToFolder(qv::SongSaveData{songID, author, created, std::nullopt,
                                                     "Welcome to Quaverloom", tempo,
                                                     qv::HistoryView::of(history, branch)},
                                    staging);
        qv::writeSongMetadata(
            service.folders.metadataURL(staging),
            qv::SongMetadata::make(songID, "Welcome to Quaverloom", created, created, fileNames));

        // The old output is removed before the rename, so between the two calls no output folder
        // exists.
        fs::remove_all(output);
        fs::rename(staging, output);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "DefaultSong generator: %s\n", e.what());
        return 1;
    }
}
