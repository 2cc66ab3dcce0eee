/*
 * Builds ONNX models as raw protobuf bytes. Message appends tagged fields to a byte string, and
 * the helpers below nest Messages into tensors, value infos and nodes. writeSeparationGraph then
 * assembles a Slice, Reshape and Concat graph whose outputs are plain copies of input samples.
 */
#pragma once

// Writes small ONNX graphs for tests: the protobuf wire format by hand, so no ONNX or protobuf
// library is needed to make them.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <vector>

namespace qv::test::onnx {

class Message {
public:
    Message& varint(int field, std::uint64_t value) {
        key(field, 0);
        raw(value);
        return *this;
    }
    Message& bytes(int field, const std::string& value) {
        key(field, 2);
        raw(value.size());
        out_ += value;
        return *this;
    }
    Message& message(int field, const Message& value) { return bytes(field, value.out_); }
    // Packed repeated values put all the varints in one length-prefixed field; a negative value,
    // cast to 64 bits, takes ten bytes.
    Message& packed(int field, std::initializer_list<std::int64_t> values) {
        Message inner;
        for (auto v : values) inner.raw(static_cast<std::uint64_t>(v));
        return bytes(field, inner.out_);
    }
    const std::string& data() const { return out_; }

private:
    // A field key is the field number shifted left three bits, with the wire type in the low bits:
    // wire 0 is a varint, wire 2 a length-prefixed run.
    void key(int field, int wire) { raw(static_cast<std::uint64_t>(field) << 3 | static_cast<unsigned>(wire)); }
    // Writes a base-128 varint, lowest group first, with the top bit of each byte marking that
    // more bytes follow. For example, 300 is written as 0xAC and then 0x02.
    void raw(std::uint64_t v) {
        while (v >= 0x80) {
            out_ += static_cast<char>(v | 0x80);
            v >>= 7;
        }
        out_ += static_cast<char>(v);
    }
    std::string out_;
};

// ONNX tensor element-type codes for float and int64.
constexpr std::uint64_t floatType = 1, int64Type = 7;

// A one-dimensional int64 initializer made of its length as the only dimension, the element type,
// the packed values and the name.
inline Message int64s(const std::string& name, std::initializer_list<std::int64_t> values) {
    Message t;
    t.varint(1, values.size()).varint(2, int64Type).packed(7, values).bytes(8, name);
    return t;
}

inline Message valueInfo(const std::string& name, std::initializer_list<std::int64_t> shape) {
    Message dims;
    for (auto d : shape) dims.message(1, Message().varint(1, static_cast<std::uint64_t>(d)));
    Message tensor;
    tensor.varint(1, floatType).message(2, dims);
    return Message().bytes(1, name).message(2, Message().message(1, tensor));
}

inline Message node(const std::string& op, std::initializer_list<std::string> inputs, const std::string& output,
                    std::int64_t axis = -1) {
    Message n;
    for (const auto& i : inputs) n.bytes(1, i);
    n.bytes(2, output).bytes(3, output + "_node").bytes(4, op);
    // Attached only when axis is 0 or more: an attribute named axis holding an integer, tagged
    // with attribute type 2.
    if (axis >= 0) n.message(5, Message().bytes(1, "axis").varint(3, static_cast<std::uint64_t>(axis)).varint(20, 2));
    return n;
}

struct SeparationGraph {
    std::int64_t frames = 1003;
    std::int64_t bins = 257;
    bool withImag = true;
};

// "waveform" [1, 2, 441000] in; "separated_real" and "separated_imag" [1, 8, T, F] out. Channel c
// of the real part is side c % 2's first T·F samples, frame-major; of the imaginary part its last
// T·F samples. Only Slice, Reshape and Concat, so the outputs are known exactly.
inline void writeSeparationGraph(const std::filesystem::path& path, const SeparationGraph& g = {}) {
    // With the defaults, span is 1003 × 257 = 257771, so the imaginary slice starts at 441000 −
    // 257771 = 183229 and both slices lie within each side's samples.
    const std::int64_t span = g.frames * g.bins, samples = 441000;
    Message graph;
    graph.bytes(2, "separation_test");
    graph.message(5, int64s("re_start", {0})).message(5, int64s("re_end", {span}));
    graph.message(5, int64s("im_start", {samples - span})).message(5, int64s("im_end", {samples}));
    graph.message(5, int64s("axes", {2})).message(5, int64s("shape", {1, 2, g.frames, g.bins}));
    const auto part = [&](const std::string& name, const char* start, const char* end) {
        graph.message(1, node("Slice", {"waveform", start, end, "axes"}, name + "_slice"));
        graph.message(1, node("Reshape", {name + "_slice", "shape"}, name + "_frames"));
        const std::string f = name + "_frames";
        // Four copies of the [1, 2, T, F] block joined on axis 1 give eight channels, where
        // channel c is copy c / 2 of side c % 2.
        graph.message(1, node("Concat", {f, f, f, f}, name, 1));
        graph.message(12, valueInfo(name, {1, 8, g.frames, g.bins}));
    };
    graph.message(11, valueInfo("waveform", {1, 2, samples}));
    part("separated_real", "re_start", "re_end");
    if (g.withImag) part("separated_imag", "im_start", "im_end");
    Message model;
    // The model header holds IR version 7, a producer name, the graph, and an opset import at
    // version 13.
    model.varint(1, 7).bytes(2, "quaverloom-tests").message(7, graph).message(8, Message().bytes(1, "").varint(2, 13));
    // The temporary stream is closed at the end of the statement, so the file is complete when the
    // function returns.
    std::ofstream(path, std::ios::binary) << model.data();
}

} // namespace qv::test::onnx
