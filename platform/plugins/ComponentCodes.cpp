/*
 * Derives a plug-in's component identity: a type code chosen from its shape, and subtype and
 * manufacturer codes built from SHA-256 prefixes of its URI. digestPrefix packs the first four
 * digest bytes big-endian, the same way fourCharCode packs its letters.
 */
#include "ComponentCodes.h"

#include <openssl/evp.h>

#include <array>
#include <stdexcept>

namespace qv {

namespace {

std::uint32_t digestPrefix(std::string_view text) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 || length < 4)
        throw std::runtime_error("SHA-256 is not available");
    return (std::uint32_t(digest[0]) << 24) | (std::uint32_t(digest[1]) << 16) | (std::uint32_t(digest[2]) << 8) |
           std::uint32_t(digest[3]);
}

} // namespace

std::uint32_t componentTypeFor(const PluginShape& shape) {
    // The checks run in order, so an instrument with audio input still gets the instrument code.
    if (!shape.hasAudioOutput) return 0;
    if (shape.isInstrument) return component_type::instrument;
    if (shape.hasAudioInput && shape.hasMidiInput) return component_type::musicEffect;
    if (!shape.hasAudioInput) return component_type::generator;
    return component_type::effect;
}

std::uint32_t manufacturerCodeFor(std::string_view uri) {
    // For "a/b#c", the cut falls at '#', so the manufacturer code hashes "a/b".
    const auto cut = uri.find_last_of("/#");
    return digestPrefix(cut == std::string_view::npos ? uri : uri.substr(0, cut));
}

std::uint32_t subTypeCodeFor(std::string_view uri) { return digestPrefix(uri); }

PluginComponentDescription componentDescriptionFor(std::string_view uri, const PluginShape& shape) {
    PluginComponentDescription description;
    description.componentType = componentTypeFor(shape);
    description.componentSubType = subTypeCodeFor(uri);
    description.componentManufacturer = manufacturerCodeFor(uri);
    return description;
}

} // namespace qv
