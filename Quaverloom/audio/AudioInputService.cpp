/*
 * Keeps the default input device's name and channel list, read through a query function, and emits
 * `changed` only when either differs from what it already holds. Each refresh asks the query for
 * both and stores them together.
 */
#include "audio/AudioInputService.h"

#include "audio/engine/AudioDevice.h"
#include "storage/TrackInputSettings.h"
#include "storage/UserDefaults.h"

namespace qv {

namespace {
std::optional<InputDeviceInfo> systemDefaultInput() {
    // The inputs of the backend the user chose, which the capture stream opens first.
    const auto info = RtAudioDevice::defaultInput(userDefaults().stringValue("audioBackend").value_or(""));
    if (!info) return std::nullopt;
    return InputDeviceInfo{info->deviceName, info->channels, {}};
}
} // namespace

AudioInputService::AudioInputService(InputDeviceQuery query, QObject* parent)
    : QObject(parent)
    , query_(query ? std::move(query) : InputDeviceQuery(systemDefaultInput)) {
    refresh();
}

AudioInputService& AudioInputService::shared() {
    static AudioInputService* service = new AudioInputService(); // lives as long as the program
    return *service;
}

void AudioInputService::refresh() {
    auto channels = fetchInputChannels();
    auto name = fetchDeviceName();
    // With no device, both match the initial state (empty channels, "No Input Device"), so the
    // constructor's refresh emits nothing.
    if (channels == availableChannels_ && name == deviceName_) return;
    availableChannels_ = std::move(channels);
    deviceName_ = std::move(name);
    emit changed();
}

std::vector<AudioInputChannel> AudioInputService::fetchInputChannels() const {
    // Each fetch calls the query on its own, so one refresh queries the device twice.
    const auto info = query_();
    std::vector<AudioInputChannel> channels;
    if (!info) return channels;
    // A device reporting 0 or fewer channels gives an empty list.
    for (int i = 0; i < info->channels; ++i) {
        std::string label = inputChannelLabel(i, info->channelNames);
        if (label.empty()) label = inputChannelLabel(i, {}); // an unnamed channel keeps its number
        channels.push_back({i, std::move(label)});
    }
    return channels;
}

std::string AudioInputService::fetchDeviceName() const {
    const auto info = query_();
    return info ? info->name : "No Input Device";
}

} // namespace qv
