// Camera-rotation pixel matches: the angle derivative of the rotation's homography, the analytic
// Jacobians against numeric differences, the batched form against the one-at-a-time one, and the
// refusals that send a run back to the one-at-a-time path.
#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "sumo/rotation_angles.h"
#include "track/homog_track.h"
#include "track/pixel_match_camrot.h"
#include "track/pixel_match_simd.h"
#include "track/pixel_obs_util.h"
#include "track/row_kernels.h"

namespace {

struct ImageDeleter {
    void operator()(Gan_Image* i) const { gan_image_free(i); }
};
using ImagePtr = std::unique_ptr<Gan_Image, ImageDeleter>;

TEST(CamRotHomography, AngleDerivativeMatchesDifferencesOfTheRead)
{
    Sumo sumo{};
    ASSERT_TRUE(pSumoForm(&sumo, nullptr));
    Sumo_StateVector* s = pSumoStateVectorNew(&sumo, sumo.root, 3, nullptr, nullptr);
    ASSERT_TRUE(s);
    const double I[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    ASSERT_TRUE(bSumoHomog33Init(&sumo, nullptr, s, I, 5));
    const double angles[][3] = {{0, 0, 0}, {0.3, -0.2, 0.5}, {1.2, 2.5, -1.4}, {-0.1, 0.05, 1.5707}};
    for (const auto& a : angles) {
        std::memcpy(s->x.values.data, a, sizeof a);
        double dH[27];
        ASSERT_TRUE(bSumoHomog33RotationJacobian(s, dH));
        for (int k = 0; k < 3; ++k) {
            const double d = 1e-6;
            double Hp[9], Hm[9];
            s->x.values.data[k] = a[k] + d;
            ASSERT_TRUE(bSumoHomog33Read(s, Hp));
            s->x.values.data[k] = a[k] - d;
            ASSERT_TRUE(bSumoHomog33Read(s, Hm));
            s->x.values.data[k] = a[k];
            for (int j = 0; j < 9; ++j) EXPECT_NEAR(dH[3 * j + k], (Hp[j] - Hm[j]) / (2 * d), 1e-9) << j << " " << k;
        }
    }
    // Only a camera rotation of three angles has this derivative.
    double dH[27];
    gan_err_flush_trace();
    s->x.type = SUMO_HOMOG33;
    EXPECT_FALSE(bSumoHomog33RotationJacobian(s, dH));
    EXPECT_EQ(gan_err_get_top_code(), GAN_ERROR_ILLEGAL_TYPE);
    gan_err_flush_trace();
    vSumoFree(&sumo, nullptr);
}

// A textured window, a rotation state with its illumination below it and blocks of centred samples.
struct CamRotProblem {
    static constexpr int W = 64, H = 48;
    ImagePtr window;
    double g = 80.0;  // the level's zh, as the road sets it
    Sumo sumo{};
    Sumo_Workspace ws{};
    Sumo_StateVector* motion = nullptr;
    Sumo_StateVector* illum = nullptr;
    std::vector<std::vector<float>> samples;
    std::vector<PixelBlock> blocks;
    std::vector<Sumo_Obs*> obs;

    // linear: a window whose texture is a plane in x and y, so that the bilinear reads are exact
    // and the values smooth functions of the angles.
    void build(bool colour, bool linear = false)
    {
        const int ch = colour ? 3 : 1;
        window.reset(gan_image_alloc(colour ? GAN_RGB_COLOUR_IMAGE : GAN_GREY_LEVEL_IMAGE, GAN_FLOAT, H, W));
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x)
                for (int k = 0; k < ch; ++k)
                    static_cast<float*>(window->row.v[y])[x * ch + k] =
                        linear ? float(0.2 + 0.009 * x - 0.006 * y + 0.1 * k)
                               : float(0.5 + 0.2 * std::sin(0.21 * x + 0.05 * y + k) + 0.15 * std::cos(0.17 * y - 0.09 * x));
        ASSERT_TRUE(pSumoForm(&sumo, nullptr));
        ASSERT_TRUE(pWorkspaceForm(&ws));
        sumo.user_data = &g;
        motion = pSumoStateVectorNew(&sumo, sumo.root, 3, nullptr, nullptr);
        ASSERT_TRUE(motion);
        const Gan_Matrix33 R = Matrix33FromEulerAngles(0.004, -0.003, 0.02);
        ASSERT_TRUE(bSumoHomog33Init(&sumo, &ws, motion, &R.xx, 5));
        illum = illuminationState(&sumo, motion, nullptr);
        ASSERT_TRUE(illum);
        // 6 x 4 blocks of 5 x 5 samples over the window's middle (one block partly outside it).
        const int B = 5;
        samples.resize(24);
        blocks.resize(24);
        for (int b = 0; b < 24; ++b) {
            std::vector<double> z;
            for (int y = 0; y < B; ++y)
                for (int x = 0; x < B; ++x) {
                    const float sx = float(8 + (b % 6) * B + x) + 0.5f - W / 2 + (b == 5 ? 30.0f : 0.0f);
                    const float sy = float(10 + (b / 6) * B + y) + 0.5f - H / 2;
                    samples[b].insert(samples[b].end(), {sx, sy});
                    for (int k = 0; k < ch; ++k) z.push_back(0.5 + 0.01 * (x + y + k));
                }
            blocks[b] = PixelBlock{g, float(g), window.get(), nullptr, samples[b].data(), B * B, 0.03};
            Sumo_StateVector* states[2] = {motion, illum};
            Sumo_Obs* o = pixelObservation(&sumo, z, 400.0, colour ? bPixelMatchCamRotRGBH : bPixelMatchCamRotH,
                                           states, 2, &blocks[b]);
            ASSERT_TRUE(o);
            obs.push_back(o);
        }
    }

    ~CamRotProblem()
    {
        vWorkspaceFree(&ws);
        vSumoFree(&sumo, nullptr);
    }
};

// The one-at-a-time evaluation: h and the two Jacobians (column-major).
struct Eval {
    std::vector<double> h, Jm, Ji;
};

Eval evaluate(Sumo_ObsFunc fn, CamRotProblem& p, Sumo_Obs* o)
{
    Gan_Vector out{};
    Gan_Matrix Jm{}, Ji{};
    gan_vec_form_gen(&out, 0, nullptr, 0);
    gan_mat_form_gen(&Jm, 0, 0, nullptr, 0);
    gan_mat_form_gen(&Ji, 0, 0, nullptr, 0);
    Gan_Matrix* J[2] = {&Jm, &Ji};
    Sumo_StateVector* states[2] = {p.motion, p.illum};
    Eval e;
    if (fn(&p.sumo, &p.ws, states, 2, &o->z, &out, J, nullptr)) {
        e.h.assign(out.data, out.data + out.rows);
        e.Jm.assign(Jm.data, Jm.data + Jm.rows * Jm.cols);
        e.Ji.assign(Ji.data, Ji.data + Ji.rows * Ji.cols);
    }
    gan_vec_free(&out);
    gan_mat_free(&Jm);
    gan_mat_free(&Ji);
    return e;
}

class CamRotPixelMatch : public ::testing::TestWithParam<bool> {};

TEST_P(CamRotPixelMatch, BatchedRowsEqualTheOneAtATimeFunctionAndTheProjectiveValues)
{
    const bool colour = GetParam();
    CamRotProblem p;
    p.build(colour);
    ASSERT_FALSE(HasFatalFailure());
    const unsigned n = unsigned(p.obs.size()), rowsPer = colour ? 3 : 1;
    std::vector<unsigned> offset(n + 1, 0);
    for (unsigned i = 0; i < n; ++i) offset[i + 1] = offset[i] + unsigned(p.blocks[i].sampleCount) * rowsPer;
    const size_t R = offset[n];
    std::vector<double> h(R), jm(R * 4, 7.0), ji(R * 2, 7.0);
    Sumo_BatchRows rows{offset.data(), h.data(), {jm.data(), ji.data()}, {4, 2}};
    const Sumo_BatchFunc batch = pPixelMatchBatchFunction(p.obs[0]->fn);
    ASSERT_TRUE(batch);
    ASSERT_TRUE(batch(&p.sumo, p.obs.data(), n, &rows));
    bool outside = false;
    for (unsigned i = 0; i < n; ++i) {
        const Eval one = evaluate(p.obs[i]->fn, p, p.obs[i]);
        const Eval proj = evaluate(colour ? bPixelMatchProjRGBH : bPixelMatchProjH, p, p.obs[i]);
        const unsigned r = offset[i + 1] - offset[i];
        ASSERT_EQ(one.h.size(), r);
        ASSERT_EQ(one.Jm.size(), size_t(r) * 3);
        ASSERT_EQ(one.Ji.size(), size_t(r) * 2);
        EXPECT_EQ(std::memcmp(one.h.data(), proj.h.data(), sizeof(double) * r), 0) << "values of block " << i;
        for (unsigned k = 0; k < r; ++k) {
            const size_t row = offset[i] + k;
            EXPECT_EQ(std::memcmp(&h[row], &one.h[k], sizeof(double)), 0);
            for (unsigned c = 0; c < 3; ++c) EXPECT_EQ(std::memcmp(&jm[row * 4 + c], &one.Jm[c * r + k], sizeof(double)), 0);
            EXPECT_EQ(jm[row * 4 + 3], 0.0);  // the pad
            for (unsigned c = 0; c < 2; ++c) EXPECT_EQ(std::memcmp(&ji[row * 2 + c], &one.Ji[c * r + k], sizeof(double)), 0);
            outside = outside || (jm[row * 4] == 0.0 && ji[row * 2 + 1] == 0.0);
        }
    }
    EXPECT_TRUE(outside);  // block 5 reaches past the window: its rows there are zero

    // The portable copy of the angle chain gives the same bits as the one the processor takes.
    std::vector<double> h2(R), jm2(R * 4, 7.0), ji2(R * 2, 7.0);
    Sumo_BatchRows rows2{offset.data(), h2.data(), {jm2.data(), ji2.data()}, {4, 2}};
    vexa::setRowKernelsUseAvx2(false);
    const bool portable = batch(&p.sumo, p.obs.data(), n, &rows2);
    vexa::setRowKernelsUseAvx2(true);
    ASSERT_TRUE(portable);
    EXPECT_EQ(std::memcmp(h.data(), h2.data(), sizeof(double) * R), 0);
    EXPECT_EQ(std::memcmp(jm.data(), jm2.data(), sizeof(double) * R * 4), 0);
    EXPECT_EQ(std::memcmp(ji.data(), ji2.data(), sizeof(double) * R * 2), 0);
}

// The analytic Jacobians against central differences of the values over the samples inside the
// window, on a planar texture (no kinks of the bilinear reads between the two positions). The step
// is large enough for the rounding of the single-precision values not to count: with the steps the
// optimiser's numeric path took (1e-6 for the angles, 1e-7 for the illumination) that rounding
// makes up to 80 % of a column's norm here.
TEST_P(CamRotPixelMatch, AnalyticJacobiansAgreeWithNumericDifferences)
{
    const bool colour = GetParam();
    CamRotProblem p;
    p.build(colour, true);
    ASSERT_FALSE(HasFatalFailure());
    const double d = 1e-3;
    double worst = 0.0;
    for (Sumo_Obs* o : p.obs) {
        if (o == p.obs[5]) continue;  // its samples at the window's edge leave it between the two
        const Eval a = evaluate(o->fn, p, o);
        const size_t r = a.h.size();
        ASSERT_GT(r, 0u);
        for (int s = 0; s < 2; ++s) {
            Sumo_StateVector* state = s ? p.illum : p.motion;
            const std::vector<double>& J = s ? a.Ji : a.Jm;
            for (int k = 0; k < int(state->x.values.rows); ++k) {
                double* x = &state->x.values.data[k];
                const double keep = *x;
                *x = keep + d;
                const Eval plus = evaluate(o->fn, p, o);
                *x = keep - d;
                const Eval minus = evaluate(o->fn, p, o);
                *x = keep;
                double diff = 0.0, norm = 0.0;
                for (size_t q = 0; q < r; ++q) {
                    const double numeric = (plus.h[q] - minus.h[q]) / (2 * d), analytic = J[k * r + q];
                    diff += (numeric - analytic) * (numeric - analytic);
                    norm += analytic * analytic;
                }
                ASSERT_GT(norm, 0.0);
                worst = std::max(worst, std::sqrt(diff / norm));
            }
        }
    }
    EXPECT_LT(worst, 2e-3);  // about 1e-3 from the rounding of the values at this step
}

INSTANTIATE_TEST_SUITE_P(Grey, CamRotPixelMatch, ::testing::Values(false));
INSTANTIATE_TEST_SUITE_P(Colour, CamRotPixelMatch, ::testing::Values(true));

// A run the batched form cannot take is declined, for the optimiser to evaluate one at a time;
// the one-at-a-time function reports what is wrong.
TEST(CamRotRefusals, DeclineTheRunAndReportOneAtATime)
{
    CamRotProblem p;
    p.build(false);
    ASSERT_FALSE(HasFatalFailure());
    const Sumo_BatchFunc batch = pPixelMatchBatchFunction(bPixelMatchCamRotH);
    ASSERT_TRUE(batch);
    EXPECT_EQ(pPixelMatchCamRotBatchFunction(bPixelMatchProjH), nullptr);
    const unsigned r = unsigned(p.blocks[0].sampleCount);
    std::vector<double> h(r + 1), jm((r + 1) * 4), ji((r + 1) * 2);
    unsigned offset[2] = {0, r};
    Sumo_BatchRows rows{offset, h.data(), {jm.data(), ji.data()}, {4, 2}};
    ASSERT_TRUE(batch(&p.sumo, p.obs.data(), 1, &rows));
    offset[1] = r + 1;  // rows that do not fit the block
    EXPECT_FALSE(batch(&p.sumo, p.obs.data(), 1, &rows));
    offset[1] = r;
    rows.stride[0] = 2;  // no room for the three angles
    EXPECT_FALSE(batch(&p.sumo, p.obs.data(), 1, &rows));
    rows.stride[0] = 4;

    // A motion state that is no camera rotation.
    p.motion->x.type = SUMO_HOMOG33;
    EXPECT_FALSE(batch(&p.sumo, p.obs.data(), 1, &rows));
    gan_err_flush_trace();
    EXPECT_TRUE(evaluate(bPixelMatchCamRotH, p, p.obs[0]).h.empty());
    Gan_ErrorRecord rec{};
    ASSERT_TRUE(gan_err_get_error(0, &rec));
    EXPECT_STREQ(rec.func_name, "bPixelMatchCamRotH");
    EXPECT_EQ(rec.code, GAN_ERROR_INCOMPATIBLE);
    p.motion->x.type = SUMO_HOMOG33_ROTATION;

    // A block without its sample record.
    p.obs[0]->z.user_data = nullptr;
    EXPECT_FALSE(batch(&p.sumo, p.obs.data(), 1, &rows));
    gan_err_flush_trace();
    EXPECT_TRUE(evaluate(bPixelMatchCamRotH, p, p.obs[0]).h.empty());
    EXPECT_EQ(gan_err_get_top_code(), GAN_ERROR_ILLEGAL_ARGUMENT);
    gan_err_flush_trace();
    p.obs[0]->z.user_data = &p.blocks[0];
}

// The sampling kernel's chained rows: in every copy this processor runs, each row is that copy's
// nine-entry projective row times the derivative, summed from zero in entry order (NaN for NaN),
// for the optimiser's even stride and the one-at-a-time form's stride of three, with samples
// outside the window, its mask and a non-finite pixel among them.
TEST(CamRotChainedKernel, RowsAreTheProjectiveRowsChainedInOrder)
{
    const int W = 45, H = 21;
    const double g = 40.0;
    const Gan_Matrix33 R = Matrix33FromEulerAngles(0.01, -0.02, 0.15);
    const float Hf[9] = {float(R.xx), float(R.xy), float(R.xz), float(R.yx), float(R.yy),
                         float(R.yz), float(R.zx), float(R.zy), float(R.zz)};
    // Centred positions scattered over the window and a little past its edges.
    std::vector<float> xy;
    unsigned seed = 7;
    auto next = [&seed](float lo, float hi) {
        seed = seed * 1103515245u + 12345u;
        return lo + (hi - lo) * float((seed >> 8) & 0xffff) / 65535.0f;
    };
    for (int i = 0; i < 80; ++i) xy.insert(xy.end(), {next(-W / 2 - 3.0f, W / 2 + 3.0f), next(-H / 2 - 3.0f, H / 2 + 3.0f)});
    const int n = int(xy.size() / 2);
    std::vector<double> meas(size_t(n), 0.25);
    // The window pixel a sample's bilinear read starts at.
    auto pixelOf = [&](int i, int& c, int& r) {
        const double X = xy[size_t(2 * i)], Y = xy[size_t(2 * i + 1)];
        const double w = R.zx * X + R.zy * Y + R.zz * g;
        c = int(std::floor(g * (R.xx * X + R.xy * Y + R.xz * g) / w + W / 2 - 0.5));
        r = int(std::floor(g * (R.yx * X + R.yy * Y + R.yz * g) / w + H / 2 - 0.5));
        return c >= 1 && r >= 1 && c + 2 < W && r + 2 < H;
    };
    ImagePtr window(gan_image_alloc(GAN_GREY_LEVEL_IMAGE, GAN_FLOAT, H, W));
    ImagePtr mask(gan_image_alloc(GAN_GREY_LEVEL_IMAGE, GAN_BOOL, H, W));
    gan_image_fill_zero(mask.get());
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            static_cast<float*>(window->row.v[y])[x] = float(0.5 + 0.3 * std::sin(0.37 * x - 0.21 * y));
            gan_image_set_bit(mask.get(), y, x, GAN_TRUE);
        }
    // A non-finite pixel under one sample and a masked-out one under another.
    int pc = 0, pr = 0, marked = 0;
    for (int i = 0; i < n && marked < 2; ++i) {
        if (!pixelOf(i, pc, pr)) continue;
        if (marked++ == 0) static_cast<float*>(window->row.v[pr])[pc] = NAN;
        else gan_image_set_bit(mask.get(), pr + 1, pc, GAN_FALSE);
    }
    ASSERT_EQ(marked, 2);
    Gan_Matrix33 d[3];
    vMatrix33EulerAngleDerivatives(0.01, -0.02, 0.15, d);
    double chain[27];
    for (int j = 0; j < 9; ++j)
        for (int k = 0; k < 3; ++k) chain[3 * j + k] = (&d[k].xx)[j];

    auto run = [&](vexa::PixelMatchCopy copy, const double* withChain, size_t stride, std::vector<double>& h,
                   std::vector<double>& jm, std::vector<double>& ji) {
        h.assign(size_t(n), 7.0);
        jm.assign(size_t(n) * stride, 7.0);
        ji.assign(size_t(n) * 2, 7.0);
        vexa::PixelGreyBlock b;
        b.H = Hf;
        b.g = float(g);
        b.gain = 1.1f;
        b.offset = 0.01f;
        b.zh = float(g);
        b.centred = true;
        b.window = window.get();
        b.mask = mask.get();
        b.outside = 0.02;
        b.samples = xy.data();
        b.count = n;
        b.meas = meas.data();
        b.h = h.data();
        b.jm = jm.data();
        b.jmStride = stride;
        b.ji = ji.data();
        b.jiStride = 2;
        b.chain = withChain;
        return vexa::pixelMatchGreyBlockWith(copy, vexa::PIXEL_MATCH_PROJECTIVE, b);
    };
    auto same = [](double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0 || (std::isnan(a) && std::isnan(b)); };
    int ran = 0, inside = 0, nan = 0;
    for (vexa::PixelMatchCopy copy : {vexa::PIXEL_MATCH_PORTABLE, vexa::PIXEL_MATCH_AVX2, vexa::PIXEL_MATCH_AVX512}) {
        std::vector<double> h9, jm9, ji9;
        if (!run(copy, nullptr, 10, h9, jm9, ji9)) continue;
        ++ran;
        for (size_t stride : {size_t(4), size_t(3)}) {
            std::vector<double> h, jm, ji;
            ASSERT_TRUE(run(copy, chain, stride, h, jm, ji));
            for (int i = 0; i < n; ++i) {
                ASSERT_TRUE(same(h[size_t(i)], h9[size_t(i)])) << copy << " h " << i;
                for (int c = 0; c < 2; ++c) {
                    ASSERT_TRUE(same(ji[size_t(2 * i + c)], ji9[size_t(2 * i + c)]));
                }
                for (int c = 0; c < 3; ++c) {
                    double s = 0.0;
                    for (int j = 0; j < 9; ++j) s += jm9[size_t(10 * i + j)] * chain[3 * j + c];
                    ASSERT_TRUE(same(jm[i * stride + c], s)) << copy << " stride " << stride << " row " << i << " " << c;
                }
                if (stride == 4) {
                    EXPECT_EQ(jm[size_t(4 * i + 3)], 0.0);
                }
                if (copy == vexa::PIXEL_MATCH_PORTABLE && stride == 4) {
                    inside += ji[size_t(2 * i + 1)] == 1.0;
                    nan += std::isnan(jm[size_t(4 * i)]);
                }
            }
        }
    }
    ASSERT_GT(ran, 0);
    EXPECT_GT(inside, 20);  // both sides of the window's edge
    EXPECT_LT(inside, n - 10);
    EXPECT_GT(nan, 0);
}

}  // namespace
