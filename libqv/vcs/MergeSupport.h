#pragma once

// Helpers shared by conflict detection and merge commits: value comparison, display texts and the
// fixed orders that make identical merges give identical results everywhere.

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <string>
#include <vector>

#include "model/ProjectState.h"

namespace qv::merge {

// Two song-model floats differ only by more than a thousandth (a NaN never differs).
inline bool differs(double a, double b) {
    return std::fabs(a - b) > 0.001;
}

// Ids of a dictionary in UUID order.
template <class Map> std::vector<Uuid> sortedKeys(const Map& map) {
    std::vector<Uuid> keys;
    keys.reserve(map.size());
    for (const auto& [id, value] : map)
        keys.push_back(id);
    std::sort(keys.begin(), keys.end());
    return keys;
}

// Tracks oldest first; equal dates by order, then UUID.
inline bool earlierTrack(const ProjectState::Track& a, const ProjectState::Track& b) {
    if (a.createdAt != b.createdAt) return a.createdAt < b.createdAt;
    if (a.order != b.order) return a.order < b.order;
    return a.id < b.id;
}

inline std::vector<const ProjectState::Track*> tracksByCreation(const ProjectState& state) {
    std::vector<const ProjectState::Track*> out;
    out.reserve(state.tracks.size());
    for (const auto& [id, track] : state.tracks)
        out.push_back(&track);
    std::sort(out.begin(), out.end(), [](auto* a, auto* b) { return earlierTrack(*a, *b); });
    return out;
}

template <class Map> const typename Map::mapped_type* find(const Map& map, const Uuid& id) {
    const auto it = map.find(id);
    return it == map.end() ? nullptr : &it->second;
}

} // namespace qv::merge
