#pragma once

// Comparison and display helpers shared by the preview's lists, its conflicts and the selective merge.

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <string>
#include <vector>

#include "vcs/ConflictText.h"
#include "model/ProjectState.h"
#include "model/Text.h"

namespace qv::mergediff {

// Song-model floats differ only by more than a thousandth; a NaN never differs.
inline bool differs(double a, double b) {
    return std::fabs(a - b) > 0.001;
}

template <class Map> const typename Map::mapped_type* find(const Map& map, const Uuid& id) {
    const auto it = map.find(id);
    return it == map.end() ? nullptr : &it->second;
}
template <class Map> const typename Map::mapped_type* find(const Map* map, const Uuid& id) {
    return map ? find(*map, id) : nullptr;
}

// The entries of a table in UUID order, so that every list and event sequence is reproducible.
template <class Map> std::vector<const typename Map::mapped_type*> inIdOrder(const Map& map) {
    std::vector<const typename Map::mapped_type*> out;
    out.reserve(map.size());
    for (const auto& [id, value] : map)
        out.push_back(&value);
    std::sort(out.begin(), out.end(), [](auto* a, auto* b) { return a->id < b->id; });
    return out;
}

// One comparable property of an entity: whether two copies of it differ.
struct TrackName {
    bool operator()(const ProjectState::Track& a, const ProjectState::Track& b) const {
        return !textEquals(a.name, b.name);
    }
};
struct TrackVolume {
    bool operator()(const ProjectState::Track& a, const ProjectState::Track& b) const {
        return differs(a.volume, b.volume);
    }
};
struct TrackPan {
    bool operator()(const ProjectState::Track& a, const ProjectState::Track& b) const {
        return differs(a.pan, b.pan);
    }
};
struct TrackOrder {
    bool operator()(const ProjectState::Track& a, const ProjectState::Track& b) const {
        return a.order != b.order;
    }
};
struct TrackMuted {
    bool operator()(const ProjectState::Track& a, const ProjectState::Track& b) const {
        return a.isMuted != b.isMuted;
    }
};
struct TrackSolo {
    bool operator()(const ProjectState::Track& a, const ProjectState::Track& b) const {
        return a.isSolo != b.isSolo;
    }
};
struct ClipStart {
    bool operator()(const ProjectState::Clip& a, const ProjectState::Clip& b) const {
        return differs(a.startTime, b.startTime);
    }
};
struct ClipTake {
    bool operator()(const ProjectState::Clip& a, const ProjectState::Clip& b) const {
        return a.takeID != b.takeID;
    }
};
struct ClipDuration {
    bool operator()(const ProjectState::Clip& a, const ProjectState::Clip& b) const {
        return differs(a.duration, b.duration);
    }
};
struct ClipMuted {
    bool operator()(const ProjectState::Clip& a, const ProjectState::Clip& b) const {
        return a.isMuted != b.isMuted;
    }
};
struct MIDIClipStart {
    bool operator()(const MIDIClip& a, const MIDIClip& b) const { return differs(a.startBeat, b.startBeat); }
};
struct MIDIClipLength {
    bool operator()(const MIDIClip& a, const MIDIClip& b) const {
        return differs(a.durationBeats, b.durationBeats);
    }
};
struct MIDIClipMuted {
    bool operator()(const MIDIClip& a, const MIDIClip& b) const { return a.isMuted != b.isMuted; }
};
struct NotePitch {
    bool operator()(const MIDINote& a, const MIDINote& b) const { return a.pitch != b.pitch; }
};
struct NoteVelocity {
    bool operator()(const MIDINote& a, const MIDINote& b) const { return a.velocity != b.velocity; }
};
struct NoteStart {
    bool operator()(const MIDINote& a, const MIDINote& b) const { return differs(a.startBeat, b.startBeat); }
};
struct NoteLength {
    bool operator()(const MIDINote& a, const MIDINote& b) const {
        return differs(a.durationBeats, b.durationBeats);
    }
};
struct TakeName {
    bool operator()(const ProjectState::Take& a, const ProjectState::Take& b) const {
        return !textEquals(a.name, b.name);
    }
};

// The source changed the property since the ancestor (unknown without the ancestor's copy, so
// assumed) and the target does not already have the source's value.
template <class T, class Property>
bool offered(const T* base, const T& target, const T& source, Property differ) {
    return differ(target, source) && (!base || differ(*base, source));
}

// Both sides changed the property since the ancestor, to different values.
template <class T, class Property>
bool conflicting(const T& base, const T& target, const T& source, Property differ) {
    return differ(base, target) && differ(base, source) && differ(target, source);
}

} // namespace qv::mergediff
