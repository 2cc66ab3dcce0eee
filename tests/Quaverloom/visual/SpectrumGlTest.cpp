#include "GlTestSupport.h"

#include "visual/SpectrumView.h"

#include <deque>

namespace qv {
namespace {

using test::gray;

// Two full bands on a 200 x 100 canvas: band 0 sheds one particle at (50, 25.1), band 1 none; the
// line runs at y = 20 between the band centres x = 50 and x = 150.
ParticleSystem knownSystem(bool particles = true) {
    auto script = std::make_shared<std::deque<double>>(std::deque<double>{0.0, 0.5, 5.0, 0.0, 0.9, 0.0});
    ParticleSystem system([] { return 1.0; }, [script](double lo, double hi) {
        if (script->empty()) return (lo + hi) / 2;
        const double v = script->front();
        script->pop_front();
        return v;
    });
    system.setDisableParticles(!particles);
    system.update(std::vector<float>{1.0f, 1.0f}, 200, 100);
    return system;
}

TEST(SpectrumGl, GridParticlesAndLineReadBack) {
    SpectrumView view;
    test::showAndWait(view, {200, 100});
    const auto system = knownSystem();
    ASSERT_EQ(system.particles().size(), 1u);
    view.update(system, 200, 100);
    const QImage image = view.grabFramebuffer();
    test::saveScreenshot(image, "spectrum_known_frame");
    const QColor particle = image.pixelColor(50, 25);
    EXPECT_GT(particle.red(), 150);
    EXPECT_LT(particle.green(), 80); // hue 0: red
    EXPECT_GT(gray(image, 120, 20), 150);  // the line
    EXPECT_LT(gray(image, 120, 30), 5);    // black between line and grid
    EXPECT_GT(gray(image, 120, 40), 10);   // a grid row, faint
    EXPECT_LT(gray(image, 120, 40), 80);
    EXPECT_GT(std::max(gray(image, 99, 90), gray(image, 100, 90)), 10); // a grid column
    EXPECT_LT(gray(image, 199, 99), 5);    // no line on the bottom or right edge
    // Qt composes the frame as premultiplied: what the translucent grid, particle and line leave
    // must stay opaque, or the window shows them in wrong colours over whatever lies beneath.
    for (const auto& [x, y] : {std::pair{50, 25}, std::pair{120, 20}, std::pair{120, 40}, std::pair{120, 30}})
        EXPECT_EQ(test::frameAlpha(view, x, y), 255) << x << ", " << y;

    // Particles off: the line and grid stay, the particle goes.
    view.update(knownSystem(false), 200, 100);
    const QImage off = view.grabFramebuffer();
    EXPECT_LT(off.pixelColor(50, 25).red(), 60);
    EXPECT_GT(gray(off, 120, 20), 150);
}

} // namespace
} // namespace qv
