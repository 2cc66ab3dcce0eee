#pragma once

// Runs a trained graph on the CPU. Errors come back as values (an error text), never thrown.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qv::ml {

// A float tensor: element [i0, i1, ...] is data[Σ ik·strides[k]] (strides in elements, any layout).
struct Tensor {
    std::vector<std::int64_t> shape;
    std::vector<std::int64_t> strides;
    const float* data = nullptr;
    std::shared_ptr<const void> owner; // keeps `data` alive

    // A contiguous tensor of its own, zero-filled.
    static Tensor zeros(std::vector<std::int64_t> shape);
    float* mutableData() const { return const_cast<float*>(data); }
    std::int64_t elementCount() const;
};

class InferenceBackend {
public:
    virtual ~InferenceBackend() = default;
    // Reads and prepares the graph at `model`; an error text when it cannot.
    virtual std::optional<std::string> load(const std::filesystem::path& model) = 0;
    // Runs the loaded graph on one named input. `outputs` receives each requested output the graph
    // has; a name the graph lacks is left out, not an error.
    virtual std::optional<std::string> run(const std::string& inputName, const Tensor& input,
                                           const std::vector<std::string>& outputNames,
                                           std::map<std::string, Tensor>& outputs) = 0;
};

// OpenCV's DNN module reading ONNX graphs, on at most `threads` threads.
std::unique_ptr<InferenceBackend> makeOpenCvBackend(int threads = 4);

} // namespace qv::ml
