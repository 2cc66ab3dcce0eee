#pragma once

// A real inverse DFT of one length over FFTW3f, with arrays of its own over a plan shared by the
// process (made once per length under one lock).

#include <complex>
#include <memory>
#include <span>

namespace qv::separation {

class InverseRealFft {
public:
    // Unnormalised: y[n] = Σ_k X[k]·e^(+2πi·k·n/N) over the conjugate-symmetric spectrum whose first
    // N/2 + 1 bins are given; the imaginary parts of bins 0 and N/2 do not reach the real result.
    explicit InverseRealFft(int size);
    ~InverseRealFft();
    InverseRealFft(const InverseRealFft&) = delete;
    InverseRealFft& operator=(const InverseRealFft&) = delete;

    bool valid() const { return plan_ != nullptr; }
    int size() const { return size_; }
    // N/2 + 1 bins to fill before execute(); the plan overwrites them.
    std::span<std::complex<float>> spectrum() const;
    std::span<const float> execute(); // N real samples

private:
    int size_;
    float* out_ = nullptr;
    void* in_ = nullptr;
    void* plan_ = nullptr;
};

} // namespace qv::separation
