/*
 * Wraps OpenCV's DNN module as an InferenceBackend that reads ONNX graphs and runs them on the
 * CPU, and supplies the Tensor helpers the backend uses. load builds the network, fixes it to
 * OpenCV's own CPU path and records the graph's unconnected output names. run wraps the caller's
 * contiguous samples in a cv::Mat header, forwards only requested names that are among those
 * outputs, and hands each result back as a Tensor that shares the network's output matrix. Output
 * matrices are kept in a member between runs so they can be reused. OpenCV exceptions are caught
 * and returned as error text.
 */
#include "ml/InferenceBackend.h"

#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>

#include <algorithm>
#include <numeric>

namespace qv::ml {

// Builds row-major strides from the last axis inward: shape {2, 3, 4} gives strides {12, 4, 1}.
// The trailing () value-initialises the floats to zero.
Tensor Tensor::zeros(std::vector<std::int64_t> shape) {
    Tensor t;
    t.shape = std::move(shape);
    t.strides.assign(t.shape.size(), 1);
    for (std::size_t k = t.shape.size(); k-- > 1;) t.strides[k - 1] = t.strides[k] * t.shape[k];
    // An empty shape counts as one element, so a scalar still gets one float.
    auto storage = std::shared_ptr<float[]>(new float[static_cast<std::size_t>(t.elementCount())]());
    t.data = storage.get();
    t.owner = storage;
    return t;
}

// Product of the extents, starting from 1: {2, 3, 4} gives 24 and {} gives 1.
std::int64_t Tensor::elementCount() const {
    return std::accumulate(shape.begin(), shape.end(), std::int64_t{1}, std::multiplies<>());
}

namespace {

class OpenCvBackend final : public InferenceBackend {
public:
    explicit OpenCvBackend(int threads)
        : threads_(std::max(1, threads)) {}

    std::optional<std::string> load(const std::filesystem::path& model) override {
        try {
            // Applies the thread count to OpenCV's parallel code each time a graph is loaded.
            cv::setNumThreads(threads_);
            net_ = cv::dnn::readNetFromONNX(model.string());
            if (net_.empty()) return "The model holds no graph";
            net_.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
            net_.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
            // run filters requested names against this list, so a name the graph lacks is skipped
            // silently.
            outputs_ = net_.getUnconnectedOutLayersNames();
            return std::nullopt;
        } catch (const cv::Exception& e) {
            // Resets to an empty network so a later run reports that no model is loaded.
            net_ = cv::dnn::Net();
            // Prefers OpenCV's bare message and falls back to the full what() text.
            return e.err.empty() ? std::string(e.what()) : e.err;
        }
    }

    std::optional<std::string> run(const std::string& inputName, const Tensor& input,
                                   const std::vector<std::string>& outputNames,
                                   std::map<std::string, Tensor>& outputs) override {
        if (net_.empty()) return "No model is loaded";
        std::vector<int> sizes(input.shape.begin(), input.shape.end());
        std::vector<std::int64_t> contiguous(input.shape.size(), 1);
        // Same row-major rule as Tensor::zeros; any other stride layout is refused.
        for (std::size_t k = contiguous.size(); k-- > 1;) contiguous[k - 1] = contiguous[k] * input.shape[k];
        if (input.strides != contiguous) return "The input must be contiguous";
        std::vector<cv::String> wanted;
        for (const auto& name : outputNames)
            if (std::find(outputs_.begin(), outputs_.end(), name) != outputs_.end()) wanted.push_back(name);
        try {
            // A header over the caller's samples: the network copies what it keeps.
            const cv::Mat blob(static_cast<int>(sizes.size()), sizes.data(), CV_32F, input.mutableData());
            net_.setInput(blob, inputName);
            // The network copies its outputs into these; matrices of the right size are written in
            // place, so a run after the first allocates (and the system zero-fills) nothing. One a
            // caller's Tensor still holds is let go, and the network makes a new one.
            results_.resize(wanted.size());
            for (auto& mat : results_)
                if (mat.u && CV_XADD(&mat.u->refcount, 0) > 1) mat.release();
            if (!wanted.empty()) net_.forward(results_, wanted);
            for (std::size_t i = 0; i < wanted.size() && i < results_.size(); ++i) {
                // The shared copy raises the refcount, which keeps the data alive for the caller
                // and marks the matrix as held for the next run.
                auto mat = std::make_shared<cv::Mat>(results_[i]);
                if (mat->depth() != CV_32F) return "Output " + wanted[i] + " is not 32-bit float";
                Tensor t;
                for (int d = 0; d < mat->dims; ++d) {
                    t.shape.push_back(mat->size[d]);
                    // OpenCV steps are in bytes: a 1×1000 float output has steps {4000, 4}, giving
                    // strides {1000, 1}.
                    t.strides.push_back(static_cast<std::int64_t>(mat->step[d] / sizeof(float)));
                }
                t.data = mat->ptr<float>();
                t.owner = mat;
                outputs[wanted[i]] = std::move(t);
            }
            return std::nullopt;
        } catch (const cv::Exception& e) {
            return e.err.empty() ? std::string(e.what()) : e.err;
        }
    }

private:
    int threads_;
    cv::dnn::Net net_;
    std::vector<cv::String> outputs_;
    std::vector<cv::Mat> results_;
};

} // namespace

std::unique_ptr<InferenceBackend> makeOpenCvBackend(int threads) {
    return std::make_unique<OpenCvBackend>(threads);
}

} // namespace qv::ml
