#pragma once

// What the receive thread makes of one sequencer event.

#include <alsa/asoundlib.h>

#include <cstdint>
#include <optional>

namespace qv {

// The type-2 word of a channel-voice event (data bytes masked to 7 bits); nothing for any other kind.
std::optional<std::uint32_t> alsaEventWord(const snd_seq_event_t& ev);
// Whether an event of the system's announce port tells of a client or port coming, going or changing.
bool isAlsaSetupNotice(int type);

} // namespace qv
