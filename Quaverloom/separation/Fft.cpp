#include "separation/Fft.h"

#include <fftw3.h>

#include <mutex>

namespace qv::separation {

namespace {
std::mutex& plannerLock() {
    static std::mutex lock;
    return lock;
}
} // namespace

InverseRealFft::InverseRealFft(int size)
    : size_(size) {
    if (size < 1) return;
    std::lock_guard guard(plannerLock());
    in_ = fftwf_alloc_complex(static_cast<std::size_t>(size / 2 + 1));
    out_ = fftwf_alloc_real(static_cast<std::size_t>(size));
    if (in_ && out_)
        plan_ = fftwf_plan_dft_c2r_1d(size, static_cast<fftwf_complex*>(in_), out_, FFTW_ESTIMATE);
}

InverseRealFft::~InverseRealFft() {
    std::lock_guard guard(plannerLock());
    if (plan_) fftwf_destroy_plan(static_cast<fftwf_plan>(plan_));
    fftwf_free(in_);
    fftwf_free(out_);
}

std::span<std::complex<float>> InverseRealFft::spectrum() const {
    // fftwf_complex is layout-compatible with std::complex<float>.
    return {static_cast<std::complex<float>*>(in_), static_cast<std::size_t>(size_ / 2 + 1)};
}

std::span<const float> InverseRealFft::execute() {
    fftwf_execute(static_cast<fftwf_plan>(plan_));
    return {out_, static_cast<std::size_t>(size_)};
}

} // namespace qv::separation
