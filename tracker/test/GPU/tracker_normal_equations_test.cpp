// The fit's photometric normal equations on the device against the same equations formed on the host in
// double precision over the same features, for every motion model with and without the illumination
// parameters; the cost's gradient against central differences; and the closed-form illumination start.
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "gpu_env.h"

namespace {

using GPU::CLBuffer;
using GPU::CLBuffer2D;
using Modes = GPU::CLBufferModes;

// The feature grids, the image centre (20, 15) and the border test below all depend on this size.
// Shrinking it can push the fixed grid positions out of the level.
constexpr int W = 40, H = 30;

// Holds one level as host pixels, as a device image and as the gradient patch made from it, with
// the patch's texels read back. Host and device equations then start from identical samples. The
// tracker is the shared one, so whatever a test stores in it outlives the fixture.
struct Fixture {
    GPU::Tracker& t = gputest::tracker();
    std::vector<float> level;
    std::vector<cl_float4> texels;
    GPU::CLImagePtr patch;
    GPU::CLWindowBuf::Ptr window;
    std::shared_ptr<CLBuffer2D> image;

    // A smooth level, so the patch's gradients are close to the derivatives of its bilinear samples.
    explicit Fixture(float (*pixel)(int, int) = [](int x, int y) {
        return float(0.5 + 0.2 * std::sin(0.3 * x) + 0.1 * std::cos(0.25 * y));
    })
    {
        level.resize(size_t(W * H));
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) level[size_t(y * W + x)] = pixel(x, y);
        image = std::make_shared<CLBuffer2D>(H, W, GPU::CL_TYPE_FLOAT, Modes::ReadWrite, t.context.get());
        EXPECT_EQ(image->write(level.data(), level.size() * 4), CL_SUCCESS);
        // The call also fills in window, which has to accompany the patch wherever the tracker is
        // given it.
        patch = t.createImagePatch({0, 0, W, H}, *image, window);
        texels.resize(size_t(W * H));
        const size_t origin[3] = {0, 0, 0}, region[3] = {size_t(W), size_t(H), 1};
        EXPECT_EQ(clEnqueueReadImage(t.context->queue(), patch->mem(), CL_TRUE, origin, region, 0, 0, texels.data(), 0,
                                     nullptr, nullptr),
                  CL_SUCCESS);
    }
    // Bilinear sample of texel channel c at a level position (whole pixels at texel centres).
    double sample(double x, double y, int c) const
    {
        // There is no bounds check, and the right and lower neighbours are read even when their
        // weight is 0, so callers must keep 0 <= x < W - 1 and 0 <= y < H - 1. At (5.3, 5.2) the
        // four weights are 0.56, 0.24, 0.14 and 0.06.
        const int x0 = int(std::floor(x)), y0 = int(std::floor(y));
        const double fx = x - x0, fy = y - y0;
        auto at = [&](int xx, int yy) { return double(texels[size_t(yy * W + xx)].s[c]); };
        return (1 - fx) * (1 - fy) * at(x0, y0) + fx * (1 - fy) * at(x0 + 1, y0) + (1 - fx) * fy * at(x0, y0 + 1) +
               fx * fy * at(x0 + 1, y0 + 1);
    }
    template <typename T>
    std::shared_ptr<CLBuffer> upload(const std::vector<T>& data, int type)
    {
        // The buffer's size comes from type, not from T, so the two must describe the same element
        // layout or the write reads the wrong number of bytes from data.
        auto b = std::make_shared<CLBuffer>(data.size(), type, Modes::ReadOnly, t.context.get());
        EXPECT_EQ(b->write(data.data(), b->byteSize()), CL_SUCCESS);
        return b;
    }
};

// Parallel arrays: index i is the same feature in all four, so an entry must be added to each of
// them together.
struct Features {
    std::vector<float> values;
    std::vector<cl_float2> ref, tgt;
    std::vector<cl_float3> homogeneous;
};

// Features on whole pixels looked for a fraction of a pixel further on; a few references far off, so
// both branches of the robust weight are taken; two targets within half a pixel of the border.
Features features(const Fixture& f, double shiftX = 0)
{
    Features out;
    for (int y = 5; y < 25; y += 2)
        for (int x = 5; x < 35; x += 3) {
            out.ref.push_back({{float(x), float(y)}});
            // shiftX is in pixels and moves only the targets of the grid. References and values
            // stay put, so a shifted set differs from the unshifted one in the target positions
            // alone.
            out.tgt.push_back({{float(x + 0.3 + shiftX), y + 0.2f}});
            // The third component runs from 0.6 to 0.64, well away from 0, because the projective
            // model divides by it. These points are not derived from the targets; host and device
            // merely receive the same ones.
            out.homogeneous.push_back({{float(x - W / 2), float(y - H / 2), 0.6f + 0.01f * float(x % 5)}});
            out.values.push_back(f.level[size_t(y * W + x)] * 0.9f + 0.03f + ((x + y) % 7 == 0 ? 0.3f : 0.004f));
        }
    out.ref.push_back({{3, 3}});
    // Column 38.8 lies between the last two columns, 38 and 39, so this feature still takes part.
    // The next one, at -0.2, lies outside and must be skipped.
    out.tgt.push_back({{W - 1.2f, 4}});
    out.homogeneous.push_back({{1, 1, 1}});
    out.values.push_back(0.5f);
    out.ref.push_back({{3, 4}});
    out.tgt.push_back({{-0.2f, 4}});
    out.homogeneous.push_back({{1, 1, 1}});
    out.values.push_back(0.5f);
    return out;
}

// The host's switch on the model must build a row of exactly this length, from 2 entries for
// translation to 9 for projective, as the sums index it by this count.
int motionCount(GPU::TrackModel m) { return int(gputest::motionParameters(m)); }

// The equations as the host forms them: N = sum J^T J, b = -sum J^T r, cost = sum chi^2, and the
// count of features that took part.
struct Equations {
    // The blocks are row-major: nmm is motion by motion, nim has a row for gain and one for offset
    // with a column per motion parameter, and nii is 2 x 2.
    std::vector<double> nmm, nim, nii, bm, bi;
    double cost = 0;
    size_t support = 0;
};

Equations hostEquations(const Fixture& f, const Features& ft, GPU::TrackModel model, bool linear, double gain,
                        double offset, float zh)
{
    // With constant illumination ni is 0, so nim, nii and bi keep their zeros and callers compare
    // only the motion blocks and the cost.
    const int nm = motionCount(model), ni = linear ? 2 : 0;
    Equations e;
    e.nmm.assign(size_t(nm * nm), 0);
    e.nim.assign(size_t(2 * nm), 0);
    e.nii.assign(4, 0);
    e.bm.assign(size_t(nm), 0);
    e.bi.assign(2, 0);
    for (size_t i = 0; i < ft.ref.size(); ++i) {
        const double x = ft.tgt[i].s[0], y = ft.tgt[i].s[1];
        // A sample needs the next column and row too, hence the limit W - 1 rather than W. A
        // skipped feature adds neither cost nor support.
        if (x < 0 || y < 0 || x >= W - 1 || y >= H - 1) continue;
        const double gx = f.sample(x, y, 0), gy = f.sample(x, y, 1), iz = f.sample(x, y, 2);
        const double residual = gain * iz + offset - ft.values[i];
        double variance = 0.0004, chi2 = residual * residual / variance;
        // The two branches meet at the threshold: chi2 = 5 would give 0.0005 + 4.9995 = 5 in the
        // second as well, so the cost does not jump when a feature becomes an outlier.
        if (chi2 > 5) {
            variance *= 10000;
            chi2 = chi2 / 10000 + (1 - 1.0 / 10000) * 5;
        }
        const double s = std::sqrt(1 / variance), g = gain;
        double proj = 1, gz = 0;
        // Only the projective model divides by the point's third component. That scales the row by
        // zh / z (0.5 / 0.6 = 0.833 for the nearest points) and adds a third gradient, the effect
        // of a change in z on the projected position.
        if (model == GPU::TrackProjective) {
            const cl_float3 pt = ft.homogeneous[i];
            proj = zh / pt.s[2];
            gz = -(pt.s[0] * gx + pt.s[1] * gy) / pt.s[2];
        }
        // Positions are taken from the image centre, so a reference at (5, 5) enters as (-15,
        // -10). The gain is a factor because the residual contains gain times the target's
        // intensity.
        const double qx = (ft.ref[i].s[0] - W / 2) * s * g * proj, qy = (ft.ref[i].s[1] - H / 2) * s * g * proj,
                     qz = zh * s * g * proj;
        std::vector<double> j;
        // The order of the entries is the parameter order of the device's matrices. The comparison
        // goes element by element, so a reordered row would fail even if the sums were right.
        switch (model) {
        case GPU::TrackTranslation: j = {qz * gx, qz * gy}; break;
        case GPU::TrackTransScale: j = {qx * gx + qy * gy, qz * gx, qz * gy}; break;
        case GPU::TrackTransRotScale: j = {qx * gx + qy * gy, qx * gy - qy * gx, qz * gx, qz * gy}; break;
        case GPU::TrackAffine: j = {qx * gx, qx * gy, qy * gx, qy * gy, qz * gx, qz * gy}; break;
        case GPU::TrackProjective: j = {qx * gx, qx * gy, qx * gz, qy * gx, qy * gy, qy * gz, qz * gx, qz * gy, qz * gz}; break;
        }
        // The residual's derivatives are the target intensity for the gain and 1 for the offset.
        // Both are weighted by s but, unlike the motion entries, not multiplied by the gain.
        if (linear) {
            j.push_back(iz * s);
            j.push_back(s);
        }
        const double r = residual * s;
        for (int a = 0; a < nm; ++a) {
            for (int b = 0; b < nm; ++b) e.nmm[size_t(a * nm + b)] += j[size_t(a)] * j[size_t(b)];
            e.bm[size_t(a)] -= j[size_t(a)] * r;
            for (int k = 0; k < ni; ++k) e.nim[size_t(k * nm + a)] += j[size_t(nm + k)] * j[size_t(a)];
        }
        for (int a = 0; a < ni; ++a) {
            for (int b = 0; b < ni; ++b) e.nii[size_t(a * 2 + b)] += j[size_t(nm + a)] * j[size_t(nm + b)];
            e.bi[size_t(a)] -= j[size_t(nm + a)] * r;
        }
        // For an outlier chi2 is r * r plus the constant 4.9995. The constant has no derivative,
        // so b remains minus half the gradient of this cost in both branches.
        e.cost += chi2;
        ++e.support;
    }
    return e;
}

// Uploads the features, lets the tracker fill the blocks in the chosen precision and returns them
// widened to double, in the same layout as hostEquations. With constant illumination nim, nii and
// bi come back empty.
Equations deviceEquations(Fixture& f, const Features& ft, GPU::TrackModel model, bool linear, double gain, double offset,
                          float zh, bool useDouble)
{
    const int nm = motionCount(model);
    const int type = useDouble ? GPU::CL_TYPE_DOUBLE : GPU::CL_TYPE_FLOAT;
    auto v = f.upload(ft.values, GPU::CL_TYPE_FLOAT);
    auto r = f.upload(ft.ref, GPU::CL_TYPE_FLOAT2);
    auto tg = f.upload(ft.tgt, GPU::CL_TYPE_FLOAT2);
    auto th = f.upload(ft.homogeneous, GPU::CL_TYPE_FLOAT3);
    CLBuffer2D nmm{size_t(nm), size_t(nm), type, Modes::ReadWrite, f.t.context.get()};
    CLBuffer2D nim(2, size_t(nm), type, Modes::ReadWrite, f.t.context.get());
    CLBuffer2D nii(2, 2, type, Modes::ReadWrite, f.t.context.get());
    CLBuffer bm(size_t(nm), type, Modes::ReadWrite, f.t.context.get());
    CLBuffer bi(2, type, Modes::ReadWrite, f.t.context.get());
    GPU::BufferHomography h(model, f.t.context.get());
    Equations e;
    e.cost = f.t.computeJacobianRobustResidualIllum(*v, *r, *tg, *th, zh, QSize(W, H), *f.patch, *f.window, h,
                                                    {gain, offset}, &nmm, &nim, &nii, &bm, &bi, model,
                                                    linear ? GPU::CL_ILLUMINATION_LINEAR : GPU::CL_ILLUMINATION_CONSTANT,
                                                    useDouble, &e.support);
    // Read back from the device, so the device copies are checked too.
    auto read = [&](CLBuffer& b) {
        std::vector<double> out(b.count());
        if (useDouble) {
            EXPECT_EQ(b.read(out.data(), b.byteSize()), CL_SUCCESS);
        } else {
            // The device buffer holds floats here, so it is read into a float array first; reading
            // it straight into doubles would pack two values into each element.
            std::vector<float> fl(b.count());
            EXPECT_EQ(b.read(fl.data(), b.byteSize()), CL_SUCCESS);
            for (size_t i = 0; i < fl.size(); ++i) out[i] = fl[i];
        }
        return out;
    };
    e.nmm = read(nmm);
    e.bm = read(bm);
    if (linear) {
        e.nim = read(nim);
        e.nii = read(nii);
        e.bi = read(bi);
    }
    return e;
}

// The tolerance is relative to the scale of the whole block, not to each entry, since entries that
// nearly cancel carry the rounding of much larger terms. With a largest entry of 1000, each may
// differ by 2.
void expectNear(const std::vector<double>& got, const std::vector<double>& want, double scale, const char* what)
{
    ASSERT_EQ(got.size(), want.size()) << what;
    for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 2e-3 * scale) << what << " " << i;
}

double largest(const std::vector<double>& v)
{
    // The small start value keeps the tolerance above zero for a block of zeros.
    double m = 1e-9;
    for (const double x : v) m = std::max(m, std::abs(x));
    return m;
}

TEST(TrackerNormalEquations, DeviceEquationsMatchTheHostForEveryModel)
{
    Fixture f;
    const Features ft = features(f);
    const float zh = 0.5f;
    struct Case {
        GPU::TrackModel model;
        bool linear;
    };
    // All five models appear; the projective one runs with both illumination settings, the others
    // with one. Each case runs in both precisions.
    const Case cases[] = {{GPU::TrackTranslation, false}, {GPU::TrackTransScale, true}, {GPU::TrackTransRotScale, false},
                          {GPU::TrackAffine, true},       {GPU::TrackProjective, true}, {GPU::TrackProjective, false}};
    for (const Case& c : cases)
        for (const bool useDouble : {false, true}) {
            SCOPED_TRACE(testing::Message() << "model " << c.model << (c.linear ? " linear" : " constant")
                                            << (useDouble ? " double" : " float"));
            // A gain other than 1 and an offset other than 0 are needed here: with neutral values,
            // a kernel that left them out would still agree.
            const Equations want = hostEquations(f, ft, c.model, c.linear, 1.1, 0.02, zh);
            const Equations got = deviceEquations(f, ft, c.model, c.linear, 1.1, 0.02, zh, useDouble);
            expectNear(got.nmm, want.nmm, largest(want.nmm), "Nmm");
            expectNear(got.bm, want.bm, largest(want.bm), "bm");
            if (c.linear) {
                expectNear(got.nim, want.nim, largest(want.nim), "Nim");
                expectNear(got.nii, want.nii, largest(want.nii), "Nii");
                expectNear(got.bi, want.bi, largest(want.bi), "bi");
            }
            EXPECT_NEAR(got.cost, want.cost, 1e-4 * want.cost);
            // The feature looked for outside the level takes no part.
            EXPECT_EQ(got.support, want.support);
            // Of the 102 features 101 must count. This pins the number itself, as the check before
            // it would also pass if both sides dropped the same extra features.
            EXPECT_EQ(got.support, ft.ref.size() - 1);
        }
}

TEST(TrackerNormalEquations, CostGradientMatchesCentralDifferences)
{
    // b = -(1/2) grad cost: in gain and offset exactly, in the translation through the target shift
    // (a parameter step moves the targets by zh times it). A slowly varying level, so the patch's
    // gradients (differences of texels) agree with the slopes of its bilinear samples.
    Fixture f([](int x, int y) { return float(0.5 + 0.3 * std::sin(0.08 * x) + 0.1 * std::cos(0.1 * y)); });
    const float zh = 0.5f;
    const Features ft = features(f);
    const Equations at = deviceEquations(f, ft, GPU::TrackTranslation, true, 1.1, 0.02, zh, true);
    // The cost comes back in single precision: steps large enough that its rounding does not show.
    const double hStep = 2e-3;
    // shift is a step of the translation parameter, so the targets move by shift * zh pixels: a
    // step of 0.02 moves them by 0.01.
    auto cost = [&](double gain, double offset, double shift) {
        return deviceEquations(f, features(f, shift * zh), GPU::TrackTranslation, true, gain, offset, zh, true).cost;
    };
    const double dGain = (cost(1.1 + hStep, 0.02, 0) - cost(1.1 - hStep, 0.02, 0)) / (2 * hStep);
    const double dOffset = (cost(1.1, 0.02 + hStep, 0) - cost(1.1, 0.02 - hStep, 0)) / (2 * hStep);
    EXPECT_NEAR(dGain, -2 * at.bi[0], 1e-2 * std::abs(at.bi[0]) + 1e-2);
    EXPECT_NEAR(dOffset, -2 * at.bi[1], 1e-2 * std::abs(at.bi[1]) + 1e-2);
    const double step = 0.02;
    const double dShift = (cost(1.1, 0.02, step) - cost(1.1, 0.02, -step)) / (2 * step);
    // This tolerance is wider than the 1 % for gain and offset, because the patch's gradients only
    // approximate the slopes of the sampled intensity.
    EXPECT_NEAR(dShift, -2 * at.bm[0], 0.05 * std::abs(at.bm[0]) + 1e-2);
}

// Both targets lie outside the level, at columns -5 and 42, so nothing is summed. The results must
// be exactly zero, which also shows that no stale buffer contents come back.
TEST(TrackerNormalEquations, NoInliersGiveZeroSumsAndCost)
{
    Fixture f;
    Features ft;
    ft.ref = {{{3, 3}}, {{4, 4}}};
    ft.tgt = {{{-5, 3}}, {{W + 2.0f, 4}}};
    ft.homogeneous = {{{1, 1, 1}}, {{1, 1, 1}}};
    ft.values = {0.5f, 0.5f};
    const Equations got = deviceEquations(f, ft, GPU::TrackAffine, true, 1.0, 0.0, 0.5f, false);
    EXPECT_EQ(got.cost, 0.0);
    for (const double v : got.nmm) EXPECT_EQ(v, 0.0);
    for (const double v : got.bi) EXPECT_EQ(v, 0.0);
}

TEST(TrackerNormalEquations, IlluminationFromHomography)
{
    GPU::Tracker& t = gputest::tracker();
    const Gan_Matrix33_f identity = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    // The tracker is shared between tests, so its feature lists are emptied first to make level 0
    // really one without features.
    t.featurePositions.clear();
    t.featureValues.clear();
    // A level without features starts from the neutral illumination.
    EXPECT_EQ(t.computeIlluminationFromHomography(0, identity).x, 1.0);

    // The wanted values are kept apart from those that made the reference, because some targets
    // cannot reveal them: the flat one at 0.3 gives a reference of 0.6, yet the answer must be
    // gain 1 and offset 0.
    struct Case {
        const char* name;
        float (*pixel)(int, int);
        double gain, offset;  // reference = gain * target + offset
        double wantGain, wantOffset;
    };
    const Case cases[] = {
        {"gain and offset", [](int x, int y) { return float(0.2 + 0.01 * x + 0.005 * y); }, 1.5, 0.1, 1.5, 0.1},
        // Means within 10 %: through the origin, the offset exactly 0.
        {"close means", [](int x, int y) { return float(0.2 + 0.01 * x + 0.005 * y); }, 1.05, 0.0, 1.05, 0.0},
        // A flat target determines no gain: neutral, not infinite.
        {"flat target", [](int, int) { return 0.3f; }, 1.0, 0.3, 1.0, 0.0},
        // A black target and reference: neutral, not undefined.
        {"black", [](int, int) { return 0.0f; }, 1.0, 0.0, 1.0, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f(c.pixel);
        std::vector<float> values;
        std::vector<cl_float2> ref;
        for (int y = 2; y < H - 2; y += 3)
            for (int x = 2; x < W - 2; x += 3) {
                ref.push_back({{float(x), float(y)}});
                // The reference is computed from the target at the same pixel, so the identity is
                // the true homography and only gain and offset remain to be found.
                values.push_back(float(c.gain * f.level[size_t(y * W + x)] + c.offset));
            }
        t.featurePositions = {f.upload(ref, GPU::CL_TYPE_FLOAT2)};
        t.featureValues = {f.upload(values, GPU::CL_TYPE_FLOAT)};
        t.targetPatches = {f.patch};
        t.patchWindowBuffers = {f.window};
        t.levelFrames = {{0, 0, W, H}};
        Gan_Camera camera{};
        camera.zh = 0.5;
        t.levelCameras = {camera};
        const Quillon::GanVector2 got = t.computeIlluminationFromHomography(0, identity);
        EXPECT_NEAR(got.x, c.wantGain, 1e-3);
        EXPECT_NEAR(got.y, c.wantOffset, 1e-3);
        // The near check would accept a tiny offset; where 0 is wanted it has to be exactly 0.
        if (c.wantOffset == 0.0) {
            EXPECT_EQ(got.y, 0.0);
        }
    }
    // Empties the lists set above, so later tests on the shared tracker do not find this one-level
    // setup.
    t.featurePositions.clear();
    t.featureValues.clear();
    t.targetPatches.clear();
    t.patchWindowBuffers.clear();
    t.levelFrames.clear();
    t.levelCameras.clear();
}

}  // namespace
