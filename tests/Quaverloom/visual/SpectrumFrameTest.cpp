#include "visual/SpectrumFrame.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

// A system fed once with `levels` and a source that always answers the low end (every band above
// the threshold spawns, scattered by -5 points up and -0.3 band widths left).
ParticleSystem fed(const std::vector<float>& levels, double width, double height) {
    ParticleSystem system([] { return 1.0; }, [](double lo, double) { return lo; });
    system.update(levels, width, height);
    return system;
}

TEST(SpectrumFrame, RecordsInPixels) {
    const auto system = fed({1.0f, 0.5f}, 200, 100);
    SpectrumFrame frame;
    frame.update(system, 200, 100, 2.0);
    ASSERT_EQ(frame.particleCount(), 2u);
    const auto& p = frame.particleBuffer()[0];
    EXPECT_FLOAT_EQ(p.position[0], static_cast<float>(system.particles()[0].x * 2));
    EXPECT_FLOAT_EQ(p.position[1], static_cast<float>(system.particles()[0].y * 2));
    EXPECT_FLOAT_EQ(p.size, static_cast<float>(4 * 0.998 * 2));
    EXPECT_FLOAT_EQ(frame.particleBuffer()[1].hue, 0.325f);
    ASSERT_EQ(frame.linePointCount(), 2u);
    EXPECT_FLOAT_EQ(frame.lineBuffer()[0].x, 100.0f);                      // band centre x scale
    EXPECT_FLOAT_EQ(frame.lineBuffer()[0].y, 0.2f * 100 * 2);             // level 1: a fifth down
    EXPECT_FLOAT_EQ(frame.lineBuffer()[1].y, (1 - 0.8f * 0.5f) * 100 * 2); // level 0.5
    const auto u = frame.uniforms(400, 200);
    EXPECT_EQ(u.particleCount, 2u);
    EXPECT_EQ(u.linePointCount, 2u);
    EXPECT_EQ(u.gridLineCount, 8u);
    EXPECT_EQ(u.viewportSize[0], 400.0f);
}

TEST(SpectrumFrame, GridRebuiltOnlyWhenThePixelSizeChanges) {
    const auto system = fed({0.0f}, 100, 50);
    SpectrumFrame frame;
    frame.update(system, 100, 50, 1.0);
    EXPECT_EQ(frame.linePointCount(), 1u); // one band: a point, no segment
    const auto v1 = frame.gridVersion();
    frame.update(system, 100, 50, 1.0);
    EXPECT_EQ(frame.gridVersion(), v1);
    frame.update(system, 100, 50, 2.0); // another display's scale, same points
    EXPECT_EQ(frame.gridVersion(), v1 + 1);
    const auto& g = frame.grid();
    ASSERT_EQ(g.size(), 8u);
    EXPECT_EQ(g[1].start[1], 0.2f * 100);
    EXPECT_EQ(g[4].end[0], 200.0f);
    EXPECT_EQ(g[6].start[0], 100.0f);
    EXPECT_EQ(g[7].end[1], 100.0f);
    ParticleSystem empty;
    frame.update(empty, 100, 50, 2.0);
    EXPECT_EQ(frame.linePointCount(), 0u);
    EXPECT_EQ(frame.particleCount(), 0u);
}

} // namespace
} // namespace qv
