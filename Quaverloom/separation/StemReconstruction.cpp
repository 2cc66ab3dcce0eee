#include "separation/StemReconstruction.h"

#include "separation/Fft.h"

#include <algorithm>
#include <cmath>
#include <barrier>
#include <cstring>
#include <exception>
#include <numbers>
#include <thread>

namespace qv::separation {

// clang-format off
const SynthesisFilters subbandSynthesisFilters = {{
    {{
        {{-0.0008629952f, 0.0013813002f, -0.002802044f, 0.003475225f, -0.011883092f, 0.046391986f, -0.11927323f, 0.9978285f, 0.09527487f, -0.008101015f, -0.019206487f, -0.003043357f, -0.00040924302f, 0.00037759668f, -0.0010719451f, 0.00013837285f}},
        {{-0.0019401291f, 0.0029207026f, 0.00048266049f, -0.0038047223f, 0.114071004f, -0.1545099f, 0.3843137f, 0.46748212f, -0.13727798f, -0.09940179f, 0.030769205f, 0.014334593f, -0.0028978458f, -0.0012286863f, 9.13528e-5f, 4.637431e-5f}},
        {{2.4878902e-5f, 0.0010394858f, -0.0051322645f, 0.027620565f, 0.0049474067f, -0.100797996f, -0.36259863f, 0.22771095f, 0.32585812f, -0.13994044f, -0.04943386f, 0.0150298625f, 0.009841579f, -0.0017442852f, -0.0006163075f, 9.13622e-7f}},
        {{-0.0010446667f, 0.0052331076f, -0.012794481f, 0.013525126f, -0.033077426f, 0.022150993f, -0.03679433f, 1.0392674f, -0.047052197f, 0.048682805f, -0.024088373f, 0.0020340236f, -0.007216634f, 0.004307696f, -3.263178e-5f, -0.00041861748f}},
    }},
    {{
        {{0.0009508666f, -0.0017940779f, 0.0027235262f, 0.00022092053f, -0.028756322f, 0.08606316f, -0.20455047f, 0.8063026f, 0.41429493f, -0.086355686f, 0.007654279f, 0.027989734f, -0.008256029f, 0.0012215846f, 0.0010391657f, -0.000203308f}},
        {{0.0024197598f, -0.006544859f, 0.024738181f, -0.016413884f, 0.08511444f, -0.063778676f, 0.5481562f, -0.17496178f, -0.28472942f, 9.287474e-5f, 0.062855795f, 0.0064939936f, -0.009102101f, -0.0009480502f, 0.0005404804f, 0.00013478978f}},
        {{0.0007386912f, -6.7154288e-6f, -0.00025951845f, -0.017900895f, 0.032928664f, 0.00089772075f, -0.097771846f, -0.6294008f, 0.054224975f, 0.15428747f, -0.0050977813f, -0.029718546f, -0.0006701903f, 0.0044946494f, -0.00023129689f, -0.0002693104f}},
        {{0.0017711299f, -0.006314086f, 0.017401932f, -0.045087505f, 0.049441572f, -0.08519844f, 0.18828417f, -0.92644924f, -0.2623928f, 0.08112164f, -0.04550851f, 0.021574378f, 0.012100214f, -0.007293722f, 0.00013794439f, 0.00041250652f}},
    }},
    {{
        {{0.00016537825f, -0.0002982897f, -0.002151547f, 0.008529355f, -0.008355158f, 0.03900232f, -0.14590713f, 0.473113f, 0.75221723f, -0.15001665f, 0.054441135f, 0.0068410793f, 0.0026766656f, -0.0097901095f, 0.0023043163f, -0.0006496397f}},
        {{0.0009176098f, 0.0007505436f, -0.0013557192f, -0.0067454237f, -0.025870401f, -0.07353504f, 0.09625451f, -0.69064283f, -0.046896007f, 0.13847475f, 0.046547864f, -0.019205324f, -0.0043243263f, 0.0018746993f, 0.00076528924f, -0.00040661718f}},
        {{-1.802144e-5f, 0.00032661046f, 0.0014498908f, -0.0075623244f, -0.058773376f, 0.063004844f, 0.22743404f, 0.22549893f, -0.5313387f, 0.0402128f, 0.056748394f, 0.0308951f, -0.013970604f, -0.0034840666f, 0.0010853474f, 0.000232975f}},
        {{0.00025789766f, -0.000979932f, -0.001624103f, 0.008440133f, -0.032482844f, 0.060661778f, -0.17400667f, 0.61865246f, 0.6383577f, -0.19101375f, 0.11670859f, -0.043263648f, 0.0150991175f, -0.0014010974f, -0.0017655292f, 0.0002982054f}},
    }},
    {{
        {{0.0010082136f, -0.0016003315f, 0.0023225725f, 0.006252387f, -0.015113335f, -0.0004443795f, -0.03804538f, 0.12385426f, 0.9760771f, -0.108752094f, 0.052350324f, -0.01913583f, -0.0032688961f, 0.006342988f, -0.0008266886f, 0.0004416133f}},
        {{0.002928074f, -0.0040732822f, 0.0076218625f, 0.012158462f, -0.05273688f, 0.015831823f, -0.22911967f, -0.35680407f, 0.43034f, 0.09395769f, -0.044058237f, -0.051407322f, 0.0067031477f, 0.0061329715f, -0.0002094593f, -0.000380937f}},
        {{0.0006148401f, -0.0013006876f, -0.0006282601f, -0.015120765f, 0.013903691f, -0.027437147f, 0.0064865807f, 0.38577995f, 0.43718803f, -0.3134654f, 0.0057401545f, 0.0098354295f, 0.008699212f, -0.0047574365f, 5.3913177e-6f, 0.00032792025f}},
        {{0.0017005812f, -0.006386303f, 0.014191444f, -0.015490319f, -0.013755364f, -0.014757044f, 0.085072204f, -0.26359197f, -0.92928314f, 0.2048242f, -0.11589849f, 0.06965407f, -0.03157667f, 0.005802622f, 0.0010450312f, -0.0001840196f}},
    }},
}};
// clang-format on

std::vector<float> inverseSTFT(std::span<const std::span<const float>> real,
                               std::span<const std::span<const float>> imag, int nFFT, int hopLength,
                               bool center) {
    const std::size_t frames = real.size();
    if (frames == 0 || nFFT < 1 || hopLength < 0 || imag.size() < frames) return {};
    const std::size_t n = static_cast<std::size_t>(nFFT), hop = static_cast<std::size_t>(hopLength);
    const std::size_t half = n / 2;
    for (std::size_t t = 0; t < frames; ++t)
        if (real[t].size() <= half || imag[t].size() <= half) return {};

    std::vector<float> window(n, 0.0f);
    if (n > 1)
        for (std::size_t i = 0; i < n; ++i)
            window[i] = 0.5f - 0.5f * std::cos(2.0f * std::numbers::pi_v<float> * static_cast<float>(i) /
                                               static_cast<float>(n - 1));

    // Only the kept part of the overlap-add is ever stored: samples [first, first + length) of the
    // full n + (T-1)·hop.
    const std::size_t full = n + (frames - 1) * hop;
    const std::size_t first = center ? half : 0;
    if (full <= 2 * first) return {};
    const std::size_t length = full - 2 * first;
    std::vector<float> out(length, 0.0f);

    InverseRealFft fft(nFFT);
    if (!fft.valid()) return {};
    const auto spectrum = fft.spectrum();
    // 1/n is a power of two for the lengths in use, so folding it into the window changes no bit.
    const float scale = 1.0f / static_cast<float>(n);
    std::vector<float> scaledWindow(n);
    for (std::size_t i = 0; i < n; ++i) scaledWindow[i] = scale * window[i];
    const float* __restrict win = window.data();
    const float* __restrict scaled = scaledWindow.data();
    for (std::size_t t = 0; t < frames; ++t) {
        const float* re = real[t].data();
        const float* im = imag[t].data();
        for (std::size_t k = 0; k <= half; ++k) spectrum[k] = {re[k], im[k]};
        const float* __restrict y = fft.execute().data();
        const std::size_t base = t * hop; // frame start in the full signal
        const std::size_t from = first > base ? first - base : 0;
        const std::size_t to = std::min(n, first + length - base);
        float* __restrict o = out.data() + base - first;
        for (std::size_t i = from; i < to; ++i) o[i] += y[i] * scaled[i];
    }

    // Each sample's summed squared window, added over its frames in frame order as the overlap-add
    // does, so the normalisation matches a running weight array without storing one. In the interior
    // the sums repeat with the hop, so those are made once.
    const auto weightAt = [&](std::size_t p) {
        const std::size_t last = hop == 0 ? frames - 1 : std::min(frames - 1, p / hop);
        const std::size_t earliest = p < n ? 0 : hop == 0 ? frames : (p - n) / hop + 1;
        float weight = 0.0f;
        for (std::size_t t = earliest; t <= last && t < frames; ++t) {
            const float w = win[p - t * hop];
            weight += w * w;
        }
        return weight;
    };
    const auto normalise = [&](std::size_t p, float weight) {
        if (weight > 1e-10f) out[p - first] /= weight;
    };
    // Interior: every covering frame reaches the sample in full (p >= n and p + n <= full).
    const std::size_t interiorBegin = std::max(n, first);
    const std::size_t interiorEnd = std::min(full - n + 1, first + length);
    if (hop > 0 && full >= n && interiorBegin < interiorEnd) {
        for (std::size_t p = first; p < interiorBegin; ++p) normalise(p, weightAt(p));
        // One reciprocal per phase of the hop, so the long interior is a branch-free multiply.
        const std::size_t periodLength = std::min(hop, interiorEnd - interiorBegin);
        std::vector<float> reciprocal(periodLength);
        for (std::size_t r = 0; r < periodLength; ++r) {
            const float weight = weightAt(interiorBegin + r);
            reciprocal[r] = weight > 1e-10f ? 1.0f / weight : 1.0f;
        }
        const float* __restrict inv = reciprocal.data();
        std::size_t p = interiorBegin;
        for (; p + periodLength <= interiorEnd; p += periodLength) {
            float* __restrict o = out.data() + (p - first);
            for (std::size_t r = 0; r < periodLength; ++r) o[r] *= inv[r];
        }
        for (std::size_t r = 0; p < interiorEnd; ++p, ++r) out[p - first] *= inv[r];
        for (std::size_t p = interiorEnd; p < first + length; ++p) normalise(p, weightAt(p));
    } else {
        for (std::size_t p = first; p < first + length; ++p) normalise(p, weightAt(p));
    }
    return out;
}

namespace {

// The four phases of one input step side by side: one vector multiply-add per tap gives four
// output samples, each summing its 64 products in the fixed order (band 0 taps 0-15, then band 1,
// ...), and they are stored contiguously as the interleaved result.
typedef float Phases __attribute__((vector_size(16)));
using PhaseTaps = std::array<std::array<Phases, synthesisTaps>, numSubbands>;

const PhaseTaps& phaseTaps() {
    static const PhaseTaps taps = [] {
        PhaseTaps t;
        for (int b = 0; b < numSubbands; ++b)
            for (int k = 0; k < synthesisTaps; ++k)
                for (int j = 0; j < numSubbands; ++j) t[b][k][j] = subbandSynthesisFilters[j][b][k];
        return t;
    }();
    return taps;
}

// Input steps [from, to) of bands `x`, each n long, into out[4·from, 4·to). Every step stands alone,
// so any split of the range gives the same samples.
void synthesizeSteps(const std::array<const float*, numSubbands>& x, std::size_t n, std::size_t from,
                     std::size_t to, float* out) {
    const PhaseTaps& taps = phaseTaps();
    const std::size_t whole = n >= synthesisTaps ? n - (synthesisTaps - 1) : 0; // every tap inside
    std::size_t k = from;
    for (; k < std::min(to, whole); ++k) {
        Phases acc = {0, 0, 0, 0};
        for (int b = 0; b < numSubbands; ++b)
            for (int t = 0; t < synthesisTaps; ++t) acc += taps[b][t] * x[b][k + t];
        std::memcpy(out + 4 * k, &acc, sizeof acc);
    }
    for (; k < to; ++k) { // the last steps read zeros past the bands' ends
        Phases acc = {0, 0, 0, 0};
        for (int b = 0; b < numSubbands; ++b)
            for (int t = 0; t < synthesisTaps; ++t) acc += taps[b][t] * (k + t < n ? x[b][k + t] : 0.0f);
        std::memcpy(out + 4 * k, &acc, sizeof acc);
    }
}

} // namespace

std::vector<float> synthesizeSubbands(std::span<const std::span<const float>> bands) {
    if (bands.size() < numSubbands) return {};
    const std::size_t n = bands[0].size();
    if (n == 0) return {};
    for (int b = 1; b < numSubbands; ++b)
        if (bands[b].size() < n) return {};
    std::vector<float> result(4 * n);
    synthesizeSteps({bands[0].data(), bands[1].data(), bands[2].data(), bands[3].data()}, n, 0, n, result.data());
    return result;
}

StereoSignal reconstructStereo(std::span<const std::vector<float>> realChannels,
                               std::span<const std::vector<float>> imagChannels, int numFrames,
                               std::size_t targetLength) {
    const auto lookup = [numFrames](std::span<const std::vector<float>> channels) {
        return [channels, numFrames](int c, std::size_t t) -> std::span<const float> {
            const std::size_t need = static_cast<std::size_t>(std::max(numFrames, 0)) * numFreqBins;
            if (static_cast<std::size_t>(c) >= channels.size() || channels[c].size() < need) return {};
            return std::span<const float>(channels[c]).subspan(t * numFreqBins, numFreqBins);
        };
    };
    return reconstructStereo(lookup(realChannels), lookup(imagChannels), numFrames, targetLength);
}

StereoSignal reconstructStereo(const FrameLookup& real, const FrameLookup& imag, int numFrames,
                               std::size_t targetLength) {
    const std::size_t frames = numFrames > 0 ? static_cast<std::size_t>(numFrames) : 0;
    std::array<std::vector<float>, numChannels> signals;
    // A channel's frames are looked up and inverted on their own; false when a frame is short.
    const auto invert = [&](int c) {
        std::vector<std::span<const float>> re(frames), im(frames);
        for (std::size_t t = 0; t < frames; ++t) {
            re[t] = real(c, t);
            im[t] = imag(c, t);
            if (re[t].size() < numFreqBins || im[t].size() < numFreqBins) return false;
        }
        signals[c] = inverseSTFT(re, im, nFFT, hopLength, true);
        return true;
    };
    // Four threads: each inverts sub-band b of both sides, then, once all eight signals are there,
    // synthesises its quarter of both sides' output. The synthesis is most of the work, and one
    // thread doing both sides would leave the other three idle.
    constexpr int workers = numSubbands;
    std::array<bool, workers> inverted{};
    std::array<std::exception_ptr, workers + 1> errors;
    StereoSignal result;
    std::size_t common = 0, steps = 0;
    bool synthesise = false;
    const auto prepare = [&]() noexcept {
        try {
            if (std::any_of(errors.begin(), errors.end(), [](const auto& e) { return e != nullptr; }) ||
                !std::all_of(inverted.begin(), inverted.end(), [](bool ok) { return ok; }))
                return;
            common = signals[0].size();
            for (const auto& s : signals) common = std::min(common, s.size());
            // Steps past the target would only be cut off.
            steps = std::min(common, (targetLength + numSubbands - 1) / numSubbands);
            result.left.resize(numSubbands * steps);
            result.right.resize(numSubbands * steps);
            synthesise = true;
        } catch (...) {
            errors[workers] = std::current_exception();
        }
    };
    std::barrier inverseDone(workers, prepare);
    const auto work = [&](int b) noexcept {
        try {
            const bool left = invert(b);
            inverted[b] = invert(b + numSubbands) && left;
        } catch (...) {
            errors[b] = std::current_exception();
        }
        inverseDone.arrive_and_wait();
        if (!synthesise) return;
        const std::size_t from = steps * b / workers, to = steps * (b + 1) / workers;
        const auto bandsOf = [&](int first) {
            return std::array<const float*, numSubbands>{signals[first].data(), signals[first + 1].data(),
                                                         signals[first + 2].data(), signals[first + 3].data()};
        };
        synthesizeSteps(bandsOf(0), common, from, to, result.left.data());
        synthesizeSteps(bandsOf(numSubbands), common, from, to, result.right.data());
    };
    {
        std::array<std::jthread, workers - 1> others;
        for (int b = 1; b < workers; ++b) {
            try {
                others[b - 1] = std::jthread(work, b);
            } catch (...) {
                // The others must not wait for a thread that never started.
                errors[b] = std::current_exception();
                inverseDone.arrive_and_drop();
            }
        }
        work(0);
    }
    for (const auto& e : errors)
        if (e) std::rethrow_exception(e);
    if (!synthesise) return {};
    const std::size_t n = std::min(result.left.size(), targetLength);
    result.left.resize(n);
    result.right.resize(n);
    return result;
}

} // namespace qv::separation
