#include "separation/Fft.h"

#include <fftw3.h>

#include <map>
#include <mutex>

namespace qv::separation {

namespace {

// Plans are made once per size and kept: planning costs more than a thousand transforms. FFTW's
// planner is not thread-safe, so making them goes through this lock; executing a plan on arrays
// of one's own (the new-array interface) is safe from any thread.
struct Plans {
    std::mutex lock;
    std::map<int, fftwf_plan> bySize;
    ~Plans() {
        for (const auto& [size, plan] : bySize) fftwf_destroy_plan(plan);
    }
};

fftwf_plan planFor(int size) {
    static Plans plans;
    std::lock_guard guard(plans.lock);
    if (auto it = plans.bySize.find(size); it != plans.bySize.end()) return it->second;
    auto* in = fftwf_alloc_complex(static_cast<std::size_t>(size / 2 + 1));
    auto* out = fftwf_alloc_real(static_cast<std::size_t>(size));
    fftwf_plan plan = in && out ? fftwf_plan_dft_c2r_1d(size, in, out, FFTW_ESTIMATE) : nullptr;
    fftwf_free(in);
    fftwf_free(out);
    if (plan) plans.bySize.emplace(size, plan);
    return plan;
}

} // namespace

InverseRealFft::InverseRealFft(int size)
    : size_(size) {
    if (size < 1) return;
    plan_ = planFor(size);
    in_ = fftwf_alloc_complex(static_cast<std::size_t>(size / 2 + 1));
    out_ = fftwf_alloc_real(static_cast<std::size_t>(size));
    if (!in_ || !out_) plan_ = nullptr;
}

InverseRealFft::~InverseRealFft() {
    fftwf_free(in_);
    fftwf_free(out_);
}

std::span<std::complex<float>> InverseRealFft::spectrum() const {
    // fftwf_complex is layout-compatible with std::complex<float>.
    return {static_cast<std::complex<float>*>(in_), static_cast<std::size_t>(size_ / 2 + 1)};
}

std::span<const float> InverseRealFft::execute() {
    // Arrays from fftwf_alloc_* share the plan's alignment, as the new-array interface requires.
    fftwf_execute_dft_c2r(static_cast<fftwf_plan>(plan_), static_cast<fftwf_complex*>(in_), out_);
    return {out_, static_cast<std::size_t>(size_)};
}

} // namespace qv::separation
