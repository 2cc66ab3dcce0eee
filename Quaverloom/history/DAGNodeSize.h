#pragma once
// A graph node's drawn size, shared by the drawing and the hit tests of the commit graph.

namespace qv::dagnode {

inline constexpr double glowRadius = 14, dotRadius = 10, centreRadius = 4;
// The farthest a drawn node reaches from its centre: the selected glow, scaled.
inline constexpr double nodeReach = (glowRadius + 8) * 1.3;

} // namespace qv::dagnode
