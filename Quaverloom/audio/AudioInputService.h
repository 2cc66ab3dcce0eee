#pragma once

// The input channels and the name of the default audio input device, for the channel pickers.

#include <QObject>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qv {

struct AudioInputChannel {
    std::int64_t index = 0;
    std::string name;
    friend bool operator==(const AudioInputChannel&, const AudioInputChannel&) = default;
};

// What the system says of its default input device.
struct InputDeviceInfo {
    std::string name;
    int channels = 0;
    std::vector<std::string> channelNames; // may be shorter than `channels`, or hold empty names
};
using InputDeviceQuery = std::function<std::optional<InputDeviceInfo>()>;

class AudioInputService : public QObject {
    Q_OBJECT
public:
    // Refreshes once on construction.
    explicit AudioInputService(InputDeviceQuery query = {}, QObject* parent = nullptr);

    static AudioInputService& shared();

    const std::vector<AudioInputChannel>& availableChannels() const { return availableChannels_; }
    const std::string& deviceName() const { return deviceName_; }

    void refresh();
    std::vector<AudioInputChannel> fetchInputChannels() const;
    std::string fetchDeviceName() const;

signals:
    void changed();

private:
    InputDeviceQuery query_;
    std::vector<AudioInputChannel> availableChannels_;
    std::string deviceName_ = "No Input Device";
};

} // namespace qv
