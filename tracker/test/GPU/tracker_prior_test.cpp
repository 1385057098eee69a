// The fit's prior on the motion parameters: reference parameters and weights per model, the projective
// coupling, and the weighted residual as the half gradient of the cost, consistent with the normal
// matrix the prior adds (diagonal w, row and column 8 from c).
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "GPU/Exception.h"
#include "gpu_env.h"

namespace {

using GPU::TrackModel;
using Quillon::GanVector;

// The copy gives callers a vector they can hand to homographyResidual, which overwrites its
// argument, while the source values stay available for comparison.
GanVector vec(const std::vector<double>& v)
{
    GanVector out(v.size(), 0.0);
    for (size_t i = 0; i < v.size(); ++i) out[i] = v[i];
    return out;
}

// The tables below imply 9 for the projective model, 6 for affine, 4 for translation with rotation
// and scale, 3 for translation with scale and 2 for translation alone.
size_t parameterCount(TrackModel m) { return gputest::motionParameters(m); }

// Collects what one computeJacobianHomographyObs call writes. All vectors have one entry per
// motion parameter except e, which is one shorter because it belongs to the coupling of the last
// parameter with those before it.
struct Prior {
    GanVector w, c, p0, d, e;
    bool ok;
};

// Runs the prior on the tracker with a Jacobian of ones, so d comes back equal to the weights and
// e equal to the coupling, and both can be compared directly.
Prior prior(TrackModel m, const Gan_Matrix33& h, bool refine, double height = 100, double width = 200, double zh = 100)
{
    GPU::Tracker& t = gputest::tracker();
    t.refineFromStart = refine;
    const size_t n = parameterCount(m);
    const GanVector j(n, 1.0);
    // The initialisers follow the member order w, c, p0, d, e, ok. The test on n keeps the
    // unsigned n - 1 from wrapping round at zero.
    Prior p{GanVector(n, 0.0), GanVector(n, 0.0), GanVector(n, 0.0), GanVector(n, 0.0), GanVector(n ? n - 1 : 0, 0.0), false};
    p.ok = t.computeJacobianHomographyObs(m, height, width, zh, h, j, p.w, p.c, p.p0, p.d, p.e);
    // The flag is a member of the tracker, so it is cleared here rather than carried into a later
    // call that expects the ordinary weights.
    t.refineFromStart = false;
    return p;
}

// The tolerance grows with the expected value: about 1e-9 for an entry of 0 and 2.5e-6 for one of
// 2500. A size mismatch leaves only this helper, not the calling test, but does so before any
// element is read.
void expectVector(const GanVector& v, const std::vector<double>& want, const char* what)
{
    ASSERT_EQ(v.size(), want.size()) << what;
    for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(v[i], want[i], 1e-9 * (1 + std::abs(want[i]))) << what << " " << i;
}

const Gan_Matrix33 kH = {1.1, -0.2, 7.0, 0.3, 0.9, -4.0, 0.0, 0.0, 1.0};

TEST(TrackerPrior, ReferenceParametersAndWeightsPerModel)
{
    // Frame 200 x 100, zh 100: wx = (100 / 20)^2 = 25, wy = (100 / 10)^2 = 100; k = 25 (2500 refining),
    // the translation weights a hundred times larger when refining.
    struct Case {
        TrackModel model;
        bool refine;
        std::vector<double> p0, w;
    };
    // Reference parameters run down the columns of the matrix: 1.1, 0.3, then -0.2, 0.9, then the
    // shift. The similarity takes (1.1 + 0.9) / 2 = 1.0 and (0.3 + 0.2) / 2 = 0.25 from kH, and
    // the scale model keeps only the first of these.
    const Case cases[] = {
        {GPU::TrackAffine, false, {1.1, 0.3, -0.2, 0.9, 7.0, -4.0}, {25, 25, 25, 25, 25, 100}},
        {GPU::TrackAffine, true, {1.1, 0.3, -0.2, 0.9, 7.0, -4.0}, {2500, 2500, 2500, 2500, 2500, 10000}},
        {GPU::TrackTranslation, false, {7.0, -4.0}, {25, 100}},
        {GPU::TrackTransRotScale, false, {1.0, 0.25, 7.0, -4.0}, {25, 25, 25, 100}},
        {GPU::TrackTransScale, false, {1.0, 7.0, -4.0}, {25, 25, 100}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "model " << c.model << (c.refine ? " refining" : ""));
        const Prior p = prior(c.model, kH, c.refine);
        ASSERT_TRUE(p.ok);
        expectVector(p.p0, c.p0, "p0");
        expectVector(p.w, c.w, "w");
        expectVector(p.d, c.w, "d");  // J is all ones
        // Only the projective model couples its parameters through the last one, so every model in
        // this table must leave c at zero.
        expectVector(p.c, std::vector<double>(c.w.size(), 0.0), "c");
    }
}

TEST(TrackerPrior, ProjectiveCouplingForIdentityAndScaledHomographies)
{
    const Gan_Matrix33 identity = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    // m = min(height, width) = 100, kp = (0.25 * 100 / (0.1 * 100))^2 = 6.25, S = 2k = 50.
    Prior p = prior(GPU::TrackProjective, identity, false);
    ASSERT_TRUE(p.ok);
    expectVector(p.p0, {1, 0, 0, 0, 1, 0, 0, 0, 1}, "p0");
    expectVector(p.w, {25, 25, 6.25, 25, 25, 6.25, 25, 100, 50}, "w");
    expectVector(p.c, {-25, 0, 0, 0, -25, 0, 0, 0, 0}, "c");
    expectVector(p.e, {-25, 0, 0, 0, -25, 0, 0, 0}, "e");

    // The coupling uses the entries normalised by H22, the reference parameters the raw ones.
    const Gan_Matrix33 scaled = {2.2, -0.4, 14.0, 0.6, 1.8, -8.0, 0.002, -0.004, 2.0};
    p = prior(GPU::TrackProjective, scaled, false);
    ASSERT_TRUE(p.ok);
    expectVector(p.p0, {2.2, 0.6, 0.002, -0.4, 1.8, -0.004, 14.0, -8.0, 2.0}, "p0");
    // The extents are those of the frame under the normalised matrix: 0.3 * 200 + 0.9 * 100 = 150
    // and 1.1 * 200 + 0.2 * 100 = 240. The smaller gives kp = (0.25 * 150 / 10)^2 = 14.0625.
    const double m = std::min(0.3 * 200 + 0.9 * 100, 1.1 * 200 + 0.2 * 100), kp = std::pow(0.25 * m / 10, 2);
    // The last diagonal weight sums each other weight times the square of its normalised entry: 25
    // * 2.15 + 1225 + 1600, about 2878.75, plus a tiny projective part.
    const double s = 25 * (1.21 + 0.04 + 0.09 + 0.81) + 25 * 49 + 100 * 16 + kp * (1e-6 + 4e-6);
    expectVector(p.w, {25, 25, kp, 25, 25, kp, 25, 100, s}, "w");
    // Each coupling is minus the weight times the normalised entry, for example -25 * 1.1 = -27.5
    // and -100 * -4 = 400. The ninth is zero because that term already sits on the diagonal as s.
    expectVector(p.c, {-27.5, -7.5, -kp * 0.001, 5, -22.5, kp * 0.002, -175, 400, 0}, "c");
}

TEST(TrackerPrior, WeightedResidualIsTheHalfGradientOfTheCost)
{
    const Gan_Matrix33 h = {1.05, 0.1, 3.0, -0.05, 0.95, 2.0, 0.001, -0.002, 1.0};
    const std::vector<double> r = {0.02, -0.01, 0.0005, 0.03, -0.02, -0.0003, 1.5, -0.7, 0.04};
    for (const TrackModel model : {GPU::TrackAffine, GPU::TrackProjective, GPU::TrackTranslation, GPU::TrackTransRotScale,
                                   GPU::TrackTransScale}) {
        SCOPED_TRACE(testing::Message() << "model " << model);
        const Prior p = prior(model, h, false);
        ASSERT_TRUE(p.ok);
        const size_t n = parameterCount(model);
        const std::vector<double> r0(r.begin(), r.begin() + long(n));
        GanVector zero(n, 0.0);
        // homographyResidual returns the cost and replaces its vector by the weighted residual.
        // Without any deviation both must be exactly zero, so no tolerance is used.
        EXPECT_EQ(GPU::Tracker::homographyResidual(model, zero, p.w, p.c), 0.0);
        for (size_t i = 0; i < n; ++i) EXPECT_EQ(zero[i], 0.0);

        GanVector res = vec(r0);
        const double cost = GPU::Tracker::homographyResidual(model, res, p.w, p.c);
        // The cost is the quadratic form of the normal matrix the prior adds, and the weighted residual
        // its product with r: diagonal w, off-diagonal c in row and column 8 (projective only).
        double quadratic = 0;
        for (size_t i = 0; i < n; ++i) {
            double row = p.w[i] * r0[i];
            if (model == GPU::TrackProjective)
                row += i < 8 ? p.c[i] * r0[8] : [&] {
                    // Row 8 gathers the coupling from all eight other parameters, while rows 0 to
                    // 7 each see only parameter 8. This keeps the matrix symmetric, which the
                    // factor of two in the gradient relies on.
                    double s = 0;
                    for (size_t k = 0; k < 8; ++k) s += p.c[k] * r0[k];
                    return s;
                }();
            quadratic += r0[i] * row;
            EXPECT_NEAR(res[i], row, 1e-9 * (1 + std::abs(row))) << i;
        }
        EXPECT_NEAR(cost, quadratic, 1e-9 * (1 + quadratic));
        // Central differences of the cost agree with twice the weighted residual.
        for (size_t i = 0; i < n; ++i) {
            // The step scales with the parameter, 2.5e-4 for 1.5. As the cost is quadratic,
            // central differences have no truncation error and the tolerance covers rounding
            // alone.
            const double step = 1e-4 * (1 + std::abs(r0[i]));
            auto at = [&](double delta) {
                // A fresh copy is needed for each evaluation, since the call overwrites the vector
                // it is given.
                GanVector v = vec(r0);
                v[i] += delta;
                return GPU::Tracker::homographyResidual(model, v, p.w, p.c);
            };
            EXPECT_NEAR((at(step) - at(-step)) / (2 * step), 2 * res[i], 1e-6 * (1 + std::abs(res[i]))) << i;
        }
    }
}

TEST(TrackerPrior, MismatchedSizesAndUnknownModels)
{
    GPU::Tracker& t = gputest::tracker();
    const GanVector j(6, 1.0);
    // Only p0 has the wrong length, 5 instead of 6. Such a mismatch is reported by a false return,
    // unlike an unknown model, which throws.
    GanVector w(6, 0.0), c(6, 0.0), p0(5, 0.0), d(6, 0.0), e(5, 0.0);
    EXPECT_FALSE(t.computeJacobianHomographyObs(GPU::TrackAffine, 100, 200, 100, kH, j, w, c, p0, d, e));

    GanVector p0ok(6, 0.0);
    try {
        // All vectors now have six entries as in a valid affine call, which leaves the model value
        // as the reason for the exception.
        t.computeJacobianHomographyObs(TrackModel(7), 100, 200, 100, kH, j, w, c, p0ok, d, e);
        ADD_FAILURE() << "no exception for model 7";
    } catch (const GPU::Exception& ex) {
        EXPECT_EQ(ex.detail(), "Invalid TrackModel value");
        EXPECT_EQ(ex.type(), GPU::TrackingError);
    }

    GanVector res(5, 0.0);
    try {
        GPU::Tracker::homographyResidual(GPU::TrackAffine, res, w, c);
        ADD_FAILURE() << "no exception for mismatched sizes";
    } catch (const GPU::Exception& ex) {
        EXPECT_EQ(ex.detail(), "Homography vector sizes imcompatible");
        EXPECT_EQ(ex.type(), GPU::TrackingError);
    }
}

}  // namespace
