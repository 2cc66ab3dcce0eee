/*
 * Builds shared inputs for the model tests. id turns a small number into a fixed UUID, and
 * applyAll replays a list of DAWEvent values through ProjectState::apply in list order.
 * completeState runs one long event list to give a state with entries in every dictionary. Every
 * call builds a new value, so tests can change what they get without affecting each other.
 */
#pragma once

#include <nlohmann/json.hpp>

#include "model/DAWEvent.h"
#include "model/Json.h"

namespace qv::test {

using nlohmann::json;

// A readable, deterministic UUID: id(7) is 00000000-0000-0000-0000-000000000007.
inline Uuid id(unsigned n) {
    // The low byte of n goes to bytes[15], the next byte to bytes[14], and so on. So id(0x0102)
    // sets bytes[14] to 0x01 and bytes[15] to 0x02, and the first twelve bytes stay zero.
    std::array<std::uint8_t, 16> bytes{};
    for (int i = 0; i < 4; ++i)
        bytes[15 - i] = static_cast<std::uint8_t>(n >> (8 * i));
    return Uuid(bytes);
}

// The state is taken by value, so the caller's state is left alone and the events change only the
// copy.
inline ProjectState applyAll(ProjectState state, std::initializer_list<DAWEvent> events) {
    for (const auto& e : events)
        state.apply(e);
    return state;
}

// A state with something in every dictionary, deleted entities and optional fields on both sides.
inline ProjectState completeState() {
    using E = DAWEvent;
    const Date t{700000000.25};
    // Several features of this list are relied on by the other tests. Track 11 is deleted five
    // seconds after t and still gets an instrument. Clip 31 and MIDI clip 61 are soft-deleted. The
    // MIDI clips name take 21, which is never added.
    ProjectState s =
        applyAll({}, {
                         E::songCreated{id(1), "user-1", "Song \u00e9", 98.5},
                         E::trackAdded{id(10), id(1), "Drums", 0, 0.8, t, TrackColor::teal},
                         E::midiTrackAdded{id(11), id(1), "Keys", 1, 1.0, 3, 42, t, TrackColor::pink},
                         E::trackPanChanged{id(10), -0.25},
                         E::trackDeleted{id(11), Date{t.secondsSince2001 + 5}},
                         E::takeAdded{id(20), id(10), "Take 1", 0.0},
                         E::takeSelected{id(10), id(20)},
                         E::clipAdded{id(30), id(20), 1.5, 4.0},
                         E::clipAdded{id(31), id(20), 6.0, 2.0},
                         E::clipDeleted{id(31), t},
                         E::fragmentAdded{id(40), id(30), "frag-40.wav", 0.0, 4.0},
                         E::pluginAdded{id(50), id(10), 0x61756678u, 0x64656C79u, 0xE1706C65u, 0, "Delay"},
                         E::pluginPresetChanged{id(50), Bytes{0x00, 0xFF, 0x10}},
                         E::masterPluginAdded{id(51), 1635083896u, 2, 3, 0, "Limiter"},
                         E::instrumentPluginSet{id(11), id(52), 1, 2, 3, "Synth"},
                         E::midiClipAdded{id(60), id(21), 0.0, 8.0},
                         E::midiClipAdded{id(61), id(21), 8.0, 4.0},
                         E::midiClipDeleted{id(61), t},
                         E::midiNoteAdded{id(70), id(60), 60, 100, 0.5, 1.0, 0},
                     });
    return s;
}

} // namespace qv::test
