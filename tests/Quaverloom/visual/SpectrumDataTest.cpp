#include "visual/SpectrumData.h"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <limits>
#include <random>

namespace qv {
namespace {

// A clock the test moves, and a random source that answers from a script (or a seeded generator
// once the script runs out) and records every interval it was asked for.
struct Replay {
    double now = 100.0;
    std::deque<double> script;
    std::vector<std::pair<double, double>> asked;
    std::mt19937 rng{11};
    bool lowest = false; // answer every draw with the interval's low end

    ParticleSystem make() {
        return ParticleSystem([this] { return now; },
                              [this](double lo, double hi) {
                                  asked.emplace_back(lo, hi);
                                  if (!script.empty()) {
                                      const double v = script.front();
                                      script.pop_front();
                                      return v;
                                  }
                                  if (lowest) return lo;
                                  return std::uniform_real_distribution<double>(lo, hi)(rng);
                              });
    }
};

TEST(ParticleSystem, FullLevelSpawnsOnTheLineAndMovesOneFrame) {
    Replay r;
    auto ps = r.make();
    // Two bands, canvas 200 x 100: band width 100. Band 0 at 1.0 spawns, band 1 at 0.05 never does.
    r.script = {0.5, 0.25, 2.0, 10.0, 0.5};
    ps.update(std::vector<float>{1.0f, 0.05f}, 200, 100);
    const std::vector<std::pair<double, double>> order{{0, 1}, {0, 1}, {-5, 5}, {-30, 30}, {-0.5, 0.5}};
    EXPECT_EQ(r.asked, order);
    ASSERT_EQ(ps.particles().size(), 1u);
    const Particle& p = ps.particles()[0];
    EXPECT_EQ(p.id, 0);
    EXPECT_EQ(ps.nextID(), 1);
    EXPECT_DOUBLE_EQ(p.x, 0.25 * 100 + 10.0 + 0.5);
    EXPECT_DOUBLE_EQ(p.velocityY, 0.1);
    EXPECT_DOUBLE_EQ(p.y, 0.2 * 100 + 2.0 + 0.1);
    EXPECT_DOUBLE_EQ(p.size, 4 * 0.998);
    EXPECT_DOUBLE_EQ(p.opacity, 0.8 - 0.0085);
    EXPECT_DOUBLE_EQ(p.hue, 0.0);
    // The first update copies the levels unchanged.
    EXPECT_EQ(ps.smoothedSpectrum(), (std::vector<float>{1.0f, 0.05f}));
    EXPECT_EQ(ps.lastUpdateTime(), 100.0);
}

TEST(ParticleSystem, SpawnThresholdAndChance) {
    Replay r;
    r.lowest = true; // r1 = 0: every band above the threshold spawns
    auto ps = r.make();
    ps.update(std::vector<float>{0.05f, 0.0f, 0.0501f, 0.05f}, 400, 100);
    ASSERT_EQ(ps.particles().size(), 1u);
    EXPECT_DOUBLE_EQ(ps.particles()[0].hue, 2.0 / 4.0 * 0.65);
    // r1 must fall under 0.8 x level.
    Replay q;
    q.script = {0.8, 0.79};
    auto qs = q.make();
    qs.update(std::vector<float>{1.0f, 1.0f}, 200, 100);
    EXPECT_EQ(qs.particles().size(), 1u);
    EXPECT_EQ(qs.particles()[0].x < 200 && qs.particles()[0].x > 100 - 31, true); // band 1's
}

TEST(ParticleSystem, FrameTimeSmoothingAndItsClamp) {
    Replay r;
    r.script.assign(100, 1.0); // no spawns
    auto ps = r.make();
    ps.update(std::vector<float>{0.5f, 0.5f}, 100, 100);
    r.now += 1.0 / 60.0;
    ps.update(std::vector<float>{1.0f, 0.0f}, 100, 100);
    EXPECT_FLOAT_EQ(ps.smoothedSpectrum()[0], 0.75f); // half-way up
    EXPECT_FLOAT_EQ(ps.smoothedSpectrum()[1], 0.45f); // a tenth down
    r.now += 5.0;                                     // a stall counts as 1/30 s: frame factor 2
    ps.update(std::vector<float>{0.0f, 0.45f}, 100, 100);
    EXPECT_FLOAT_EQ(ps.smoothedSpectrum()[0], 0.75f * 0.8f);
    EXPECT_FLOAT_EQ(ps.smoothedSpectrum()[1], 0.45f);
    // Another band count replaces the levels at once.
    r.now += 1.0 / 60.0;
    ps.update(std::vector<float>{0.1f, 0.2f, 0.3f}, 100, 100);
    EXPECT_EQ(ps.smoothedSpectrum(), (std::vector<float>{0.1f, 0.2f, 0.3f}));
    // A zero-size canvas only moves the clock.
    r.now += 1.0 / 60.0;
    ps.update(std::vector<float>{0.9f, 0.9f, 0.9f}, 0, 100);
    EXPECT_EQ(ps.smoothedSpectrum(), (std::vector<float>{0.1f, 0.2f, 0.3f}));
    EXPECT_EQ(ps.lastUpdateTime(), r.now);
}

TEST(ParticleSystem, EmptyLevelsAndDisablingClearTheParticlesOnly) {
    Replay r;
    r.lowest = true;
    auto ps = r.make();
    ps.update(std::vector<float>{1.0f, 1.0f}, 200, 1000);
    ASSERT_EQ(ps.particles().size(), 2u);
    r.now += 1.0 / 60.0;
    ps.update({}, 200, 1000);
    EXPECT_TRUE(ps.particles().empty());
    EXPECT_EQ(ps.smoothedSpectrum(), (std::vector<float>{1.0f, 1.0f}));
    ps.setDisableParticles(true);
    r.now += 1.0 / 60.0;
    ps.update(std::vector<float>{0.0f, 0.0f}, 200, 1000);
    EXPECT_TRUE(ps.particles().empty());
    EXPECT_FLOAT_EQ(ps.smoothedSpectrum()[0], 0.9f); // smoothing goes on
}

TEST(ParticleSystem, TheNewestTenThousandRemain) {
    Replay r;
    r.lowest = true;
    auto ps = r.make();
    const std::vector<float> full(502, 1.0f);
    for (int i = 0; i < 20; ++i, r.now += 1.0 / 60.0)
        ps.update(full, 502, 1e9);
    ASSERT_EQ(ps.particles().size(), 10000u); // 10,040 spawned
    EXPECT_EQ(ps.particles().front().id, 40);
    EXPECT_EQ(ps.particles().back().id, 10039);
}

TEST(ParticleSystem, ParticlesBelowTheBottomAreRemovedStillVisible) {
    Replay r;
    r.lowest = true; // vertical scatter -5: born at y = 0.2 x 20 - 5 = -1
    auto ps = r.make();
    ps.update(std::vector<float>{1.0f}, 10, 20);
    r.lowest = false;
    r.script.clear();
    int frames = 1;
    double lastY = 0;
    while (!ps.particles().empty() && frames < 100) {
        lastY = ps.particles()[0].y;
        r.now += 1.0 / 60.0;
        ps.update(std::vector<float>{0.0f}, 10, 20);
        ++frames;
    }
    // y after n updates: -1 + 0.1 n (n + 1) / 2, past 20 only at the 21st.
    EXPECT_EQ(frames, 21);
    EXPECT_LE(lastY, 20.0);
}

TEST(SpectrumDataProvider, NotifiesOnlyOnChange) {
    SpectrumDataProvider provider;
    int data = 0, toggles = 0;
    QObject::connect(&provider, &SpectrumDataProvider::spectrumDataChanged, [&] { ++data; });
    QObject::connect(&provider, &SpectrumDataProvider::onTogglePlaybackChanged, [&] { ++toggles; });
    provider.setSpectrumData({});
    EXPECT_EQ(data, 0);
    provider.setSpectrumData({0.5f, 0.25f});
    provider.setSpectrumData({0.5f, 0.25f});
    EXPECT_EQ(data, 1);
    provider.setSpectrumData({0.5f});
    EXPECT_EQ(data, 2);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    provider.setSpectrumData({nan});
    provider.setSpectrumData({nan});
    EXPECT_EQ(data, 4);
    int played = 0;
    provider.togglePlayback(); // nothing set: nothing happens
    provider.setOnTogglePlayback([&] { ++played; });
    provider.setOnTogglePlayback([&] { played += 10; });
    provider.togglePlayback();
    EXPECT_EQ(toggles, 2);
    EXPECT_EQ(played, 10);
}

} // namespace
} // namespace qv
