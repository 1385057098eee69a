// Batched evaluation of pixel-match observations against the one-at-a-time path: the same outlier
// flags and accepted steps, and information blocks, gradients, cost and states that differ only by
// the rounding of the batch kernels' fused sums.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "testing/posix_callbacks.h"
#include "sumo/rotation_angles.h"
#include "track/homog_track.h"
#include "track/pixel_match_camrot.h"
#include "track/pixel_match_simd.h"
#include "track/pixel_obs_util.h"

namespace {

struct ImageDeleter {
    void operator()(Gan_Image* i) const { gan_image_free(i); }
};
using ImagePtr = std::unique_ptr<Gan_Image, ImageDeleter>;

// The tracker's model codes.
enum Model { kAffine, kProjective, kTranslation, kTransRotScale, kTransScale, kCameraRotation };

struct BatchCase {
    const char* name;
    Model model;
    bool colour;
    bool windowMask;   // a hole in the window's mask
    bool robust;       // robust weights, some blocks outlying
    bool nanPixel;     // a window pixel that makes some Jacobians non-finite
    unsigned threads;  // 0: no callbacks
    bool illumination = true;  // a gain and offset state below the motion
    int block = 4;             // samples a side of a block
    // The blocks' samples and measurements laid out one after another in list order, as a level
    // makes them, so that a run's blocks reach the sampling kernel as one stream.
    bool laidOut = false;
};

float texture(int x, int y, int k)
{
    return 0.5f + 0.2f * std::sin(0.31f * x + 0.07f * y + k) + 0.15f * std::cos(0.23f * y - 0.11f * x);
}

// The batch kernels fuse each product into its sum: entries within kTol of the size their terms
// can have (sqrt(A_ii A_jj) for information, sqrt(A_ii e) for a gradient over a cost e).
constexpr double kTol = 1e-12;

bool near(double x, double y, double scale)
{
    if (!std::isfinite(x) || !std::isfinite(y)) return std::isnan(x) ? std::isnan(y) : x == y;
    return std::fabs(x - y) <= kTol * scale;
}

double diagonalOf(const Gan_SquMatrix& A, unsigned i) { return A.data[i * (i + 1) / 2 + i]; }

// Information blocks (packed lower) and gradients.
void expectNearInformation(const Gan_SquMatrix& A1, const Gan_SquMatrix& A2, const double* b1, const double* b2, double e,
                           const char* what)
{
    const unsigned n = A1.size;
    for (unsigned i = 0; i < n; ++i) {
        for (unsigned j = 0; j <= i; ++j)
            EXPECT_TRUE(near(A1.data[i * (i + 1) / 2 + j], A2.data[i * (i + 1) / 2 + j],
                             std::sqrt(diagonalOf(A1, i) * diagonalOf(A1, j))))
                << what << " information " << i << "," << j;
        EXPECT_TRUE(near(b1[i], b2[i], std::sqrt(diagonalOf(A1, i) * e))) << what << " gradient " << i;
    }
}

// The cross block Y (illumination x motion, column-major).
void expectNearCross(const Gan_Matrix& Y1, const Gan_Matrix& Y2, const Gan_SquMatrix& Ai, const Gan_SquMatrix& Am,
                     const char* what)
{
    for (unsigned c = 0; c < Y1.cols; ++c)
        for (unsigned q = 0; q < Y1.rows; ++q)
            EXPECT_TRUE(near(Y1.data[c * Y1.rows + q], Y2.data[c * Y1.rows + q],
                             std::sqrt(diagonalOf(Ai, q) * diagonalOf(Am, c))))
                << what << " " << q << "," << c;
}

// One level's problem: a motion state, its illumination on a sub-branch, a prior in the middle of
// the list (so the pixel observations form two runs) and pixel blocks over a textured window.
struct Problem {
    const BatchCase& c;
    ImagePtr window, mask;
    double zh = 1.0;
    Sumo sumo{};
    Sumo_Workspace ws{};
    Sumo_StateVector* motion = nullptr;
    Sumo_StateVector* illum = nullptr;
    std::vector<PixelBlock> blocks;
    std::vector<std::vector<float>> samples;
    std::vector<std::vector<double>> values;
    std::vector<float> laidSamples;
    std::vector<double> laidValues;
    std::vector<Sumo_Obs*> obs;
    QuillonCallbackStruct* callbacks = nullptr;
    int first = 0, last = -1;

    Problem(const BatchCase& bc, QuillonCallbackStruct* host) : c(bc), callbacks(host) {}

    void build(bool batched)
    {
        const int W = 48, H = 40;
        window.reset(gan_image_alloc(c.colour ? GAN_RGB_COLOUR_IMAGE : GAN_GREY_LEVEL_IMAGE, GAN_FLOAT, H, W));
        const int ch = c.colour ? 3 : 1;
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x)
                for (int k = 0; k < ch; ++k) static_cast<float*>(window->row.v[y])[x * ch + k] = texture(x, y, k);
        if (c.nanPixel) static_cast<float*>(window->row.v[20])[21 * ch] = NAN;
        if (c.windowMask) {
            mask.reset(gan_image_alloc(GAN_GREY_LEVEL_IMAGE, GAN_BOOL, H, W));
            gan_image_fill_zero(mask.get());
            for (int y = 0; y < H; ++y)
                for (int x = 0; x < W; ++x)
                    if (!(x >= 14 && x < 20 && y >= 10 && y < 16)) gan_image_set_bit(mask.get(), y, x, GAN_TRUE);
        }
        ASSERT_TRUE(pSumoForm(&sumo, callbacks));
        ASSERT_TRUE(pWorkspaceForm(&ws));
        sumo.user_data = &zh;
        motion = pSumoStateVectorNew(&sumo, sumo.root, 9, nullptr, callbacks);
        ASSERT_TRUE(motion);
        const double A[6] = {1.01, -0.02, 0.7, 0.02, 1.01, -0.4};
        const double T[6] = {1, 0, 0.7, 0, 1, -0.4};
        const double S[6] = {1.01, 0, 0.7, 0, 1.01, -0.4};
        const double P[9] = {1.01, -0.02, 0.7, 0.02, 1.01, -0.4, 0.0005, -0.0004, 1.0};
        const Gan_Matrix33 R = Matrix33FromEulerAngles(0.004, -0.003, 0.02);
        Sumo_ObsFunc fn = nullptr;
        switch (c.model) {
            case kAffine:
                ASSERT_TRUE(bSumoAffHomog33Init(&sumo, motion, A));
                fn = c.colour ? bPixelMatchAffineRGBH : bPixelMatchAffineH;
                break;
            case kProjective:
                ASSERT_TRUE(bSumoHomog33Init(&sumo, &ws, motion, P, 1));
                fn = c.colour ? bPixelMatchProjRGBH : bPixelMatchProjH;
                break;
            case kTranslation:
                ASSERT_TRUE(bSumoAffHomog33InitTranslation(&sumo, motion, T));
                fn = c.colour ? bPixelMatchTranslateRGBH : bPixelMatchTranslateH;
                break;
            case kTransRotScale:
                ASSERT_TRUE(bSumoAffHomog33InitTransRotScale(&sumo, motion, A));
                fn = bPixelMatchTransRotScaleH;
                break;
            case kTransScale:
                ASSERT_TRUE(bSumoAffHomog33InitTransScale(&sumo, motion, S));
                fn = bPixelMatchTransScaleH;
                break;
            case kCameraRotation:
                ASSERT_TRUE(bSumoHomog33Init(&sumo, &ws, motion, &R.xx, 5));
                fn = c.colour ? bPixelMatchCamRotRGBH : bPixelMatchCamRotH;
                break;
        }
        if (c.illumination) {
            illum = illuminationState(&sumo, motion, callbacks);
            ASSERT_TRUE(illum);
        }

        // Blocks of B x B samples (4 x 4 ones thinned in some), one block partly past the window's
        // edge, one with an odd number of samples; the measurement is the texture moved by a pixel
        // or so.
        const int B = c.block, blocksX = 10, blocksY = 8;
        blocks.resize(size_t(blocksX * blocksY));
        samples.resize(blocks.size());
        values.resize(blocks.size());
        for (int by = 0; by < blocksY; ++by)
            for (int bx = 0; bx < blocksX; ++bx) {
                const size_t b = size_t(bx + by * blocksX);
                std::vector<float>& s = samples[b];
                std::vector<double>& z = values[b];
                for (int y = by * B; y < by * B + B; ++y)
                    for (int x = bx * B; x < bx * B + B; ++x) {
                        if (B > 1 && (b % 3 == 1) && ((x + y) & 1)) continue;
                        if (B > 1 && b == 7 && x == bx * B) continue;
                        // A camera rotation's samples are centred on the window's middle.
                        const float cx = c.model == kCameraRotation ? float(W / 2) : 0.0f;
                        const float cy = c.model == kCameraRotation ? float(H / 2) : 0.0f;
                        const float sx = float(x) + 0.5f + (b == 9 ? 8.0f : 0.0f) - cx, sy = float(y) + 0.5f - cy;
                        s.insert(s.end(), {sx, sy});
                        for (int k = 0; k < (c.colour ? 3 : 1); ++k)
                            z.push_back(texture(x + 1, y, k) + ((b % 5 == 2 && c.robust) ? 0.4 : 0.0));
                    }
            }
        if (c.laidOut) {
            // The list holds the last block made first.
            for (size_t b = blocks.size(); b-- > 0;) {
                laidSamples.insert(laidSamples.end(), samples[b].begin(), samples[b].end());
                laidValues.insert(laidValues.end(), values[b].begin(), values[b].end());
            }
        }
        const double info = 1.0 / (0.05 * 0.05);
        size_t laidAt = laidSamples.size(), valueAt = laidValues.size();
        for (int by = 0; by < blocksY; ++by)
            for (int bx = 0; bx < blocksX; ++bx) {
                const size_t b = size_t(bx + by * blocksX);
                const std::vector<float>& s = samples[b];
                const std::vector<double>& z = values[b];
                blocks[b] = PixelBlock{zh, float(zh), window.get(), mask.get(), samples[b].data(), int(s.size() / 2),
                                       0.03};
                if (c.laidOut) {
                    laidAt -= s.size();
                    valueAt -= z.size();
                    blocks[b].samples = laidSamples.data() + laidAt;
                    blocks[b].values = laidValues.data() + valueAt;
                    blocks[b].windowStep = vexa::pixelMatchRowStep(window.get());
                    blocks[b].maskStep = mask ? vexa::pixelMatchRowStep(mask.get()) : 0;
                }
                Sumo_StateVector* states[2] = {motion, illum};
                Sumo_Obs* o = pixelObservation(&sumo, z, info, fn, states, illum ? 2 : 1, &blocks[b],
                                               c.robust ? 9.0 : 0.0, double(z.size()) * 4.0);
                ASSERT_TRUE(o);
                if (batched) o->batch_fn = pPixelMatchBatchFunction(fn);
                obs.push_back(o);
                if (b == 30 && c.model != kCameraRotation) {
                    // The level-start prior of the region, between two runs (a camera rotation has
                    // none; its 80 blocks make two runs all the same).
                    Gan_Matrix33 G;
                    ASSERT_TRUE(bPixelMatchMatRead(motion, &G));
                    Gan_SquMatrix prior{};
                    gan_symmat_form_gen(&prior, 0, nullptr, 45);
                    ASSERT_TRUE(bHomogPriorInformation(int(c.model), &G, 0.1, zh, W, H, &prior));
                    ASSERT_TRUE(bHomogObs(&sumo, &ws, nullptr, motion, int(c.model), &G, &prior));
                    gan_squmat_free(&prior);
                }
            }
        ASSERT_TRUE(bSumoCreateOffdiagBlocksBranch(&sumo, sumo.root, &first, &last));
    }

    ~Problem()
    {
        vWorkspaceFree(&ws);
        vSumoFree(&sumo, callbacks);
    }

    Sumo_Offdiag* cross() const { return illum ? illum->row : nullptr; }
    std::vector<Sumo_StateVector*> states() const
    {
        return illum ? std::vector<Sumo_StateVector*>{motion, illum} : std::vector<Sumo_StateVector*>{motion};
    }
};

class PixelBatch : public ::testing::TestWithParam<BatchCase> {};

TEST_P(PixelBatch, AgreesWithOneAtATimeEvaluation)
{
    const BatchCase& c = GetParam();
    const unsigned keep = vexatest::posixCounters().threadCount.load();
    vexatest::posixCounters().threadCount = c.threads ? c.threads : 1;
    vexatest::PosixHost host;
    QuillonCallbackStruct* callbacks = c.threads ? host.callbacks() : nullptr;
    struct Restore {
        unsigned n;
        ~Restore() { vexatest::posixCounters().threadCount = n; }
    } restore{keep};
    Problem one(c, callbacks), run(c, callbacks);
    one.build(false);
    ASSERT_FALSE(HasFatalFailure());
    run.build(true);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(run.cross() != nullptr, c.illumination);

    const double e1 = dSumoComputeResidualBranch(&one.sumo, one.sumo.root, one.callbacks);
    const double e2 = dSumoComputeResidualBranch(&run.sumo, run.sumo.root, run.callbacks);
    EXPECT_TRUE(near(e1, e2, e1)) << e1 << " " << e2;
    ASSERT_TRUE(bSumoBuildInformationBlocksBranch(&one.sumo, one.sumo.root, 1, one.first, one.last, one.callbacks));
    ASSERT_TRUE(bSumoBuildInformationBlocksBranch(&run.sumo, run.sumo.root, 1, run.first, run.last, run.callbacks));
    int outliers = 0;
    for (size_t i = 0; i < one.obs.size(); ++i) {
        EXPECT_EQ(one.obs[i]->outlier, run.obs[i]->outlier) << "block " << i;
        outliers += one.obs[i]->outlier;
    }
    if (c.robust) {
        EXPECT_GT(outliers, 0);
    }
    const std::vector<Sumo_StateVector*> s1 = one.states(), s2 = run.states();
    for (size_t i = 0; i < s1.size(); ++i) {
        expectNearInformation(s1[i]->Awork, s2[i]->Awork, s1[i]->bwork.data, s2[i]->bwork.data, e1, "state");
    }
    if (c.illumination) {
        const Gan_Matrix& y1 = one.cross()->Ywork;
        expectNearCross(y1, run.cross()->Ywork, one.illum->Awork, one.motion->Awork, "cross block");
    }
    bool finite = true;
    for (size_t k = 0; k < one.motion->Awork.size; ++k) finite = finite && std::isfinite(one.motion->Awork.data[k]);
    EXPECT_EQ(finite, !c.nanPixel);

    // Whole damped steps from the same start: the same acceptances, states and residual.
    double lambda = 1e-3;
    for (int it = 0; it < (c.nanPixel ? 0 : 3); ++it) {
        int acc1 = 0, acc2 = 0;
        double d1 = 0, d2 = 0;
        ASSERT_TRUE(bSumoLevMarqIterationBranchGen(&one.sumo, one.sumo.root, nullptr, 1, 1, one.first, lambda,
                                                   one.last, &acc1, &d1, one.callbacks));
        ASSERT_TRUE(bSumoLevMarqIterationBranchGen(&run.sumo, run.sumo.root, nullptr, 1, 1, run.first, lambda,
                                                   run.last, &acc2, &d2, run.callbacks));
        EXPECT_EQ(acc1, acc2);
        EXPECT_TRUE(near(one.sumo.residual, run.sumo.residual, one.sumo.residual));
        // Parameters of order one: the steps move them apart by the rounding of the sums only.
        for (unsigned k = 0; k < one.motion->x.values.rows; ++k)
            EXPECT_TRUE(near(one.motion->x.values.data[k], run.motion->x.values.data[k],
                             1.0 + std::fabs(one.motion->x.values.data[k])))
                << "motion parameter " << k;
        if (c.illumination) {
            for (unsigned k = 0; k < 2; ++k)
                EXPECT_TRUE(near(one.illum->x.values.data[k], run.illum->x.values.data[k],
                                 1.0 + std::fabs(one.illum->x.values.data[k])))
                    << "illumination parameter " << k;
        }
        lambda = acc1 ? lambda * 0.1 : lambda * 10;
    }

    // The pixel observations folded into the states' fixed information, at values no pass has
    // evaluated, so that the runs' rows are evaluated again (beforehand on the pool, with threads).
    for (Problem* p : {&one, &run}) p->motion->x.values.data[0] += 1e-3;
    auto pixels = [](Sumo_Obs* o) -> Gan_Bool { return pPixelMatchBatchFunction(o->fn) != nullptr; };
    ASSERT_TRUE(bSumoObsEliminateSelected(&one.sumo, &one.ws, pixels, one.callbacks));
    ASSERT_TRUE(bSumoObsEliminateSelected(&run.sumo, &run.ws, pixels, run.callbacks));
    for (size_t i = 0; i < s1.size(); ++i) {
        expectNearInformation(s1[i]->A, s2[i]->A, s1[i]->b.data, s2[i]->b.data, one.sumo.residual, "eliminated");
        EXPECT_EQ(uiSumoStateObsCount(s1[i]), uiSumoStateObsCount(s2[i]));
    }
    if (c.illumination) {
        const Gan_Matrix& y1 = one.cross()->Y;
        expectNearCross(y1, run.cross()->Y, one.illum->A, one.motion->A, "eliminated cross block");
    }
    size_t eliminated = 0;
    for (Sumo_Obs* o = run.sumo.eliminated; o; o = o->list_next) ++eliminated;
    EXPECT_EQ(eliminated, run.obs.size());
}

// A case's problem evaluated one observation at a time and in runs, both moved away from the
// start so that the robust cases have outliers on both sides of the threshold.
struct MovedPair {
    explicit MovedPair(const BatchCase& c)
        : callbacks(c.threads ? host.callbacks() : nullptr), one(c, callbacks), run(c, callbacks)
    {
    }
    bool build()
    {
        one.build(false);
        if (::testing::Test::HasFatalFailure()) return false;
        run.build(true);
        if (::testing::Test::HasFatalFailure()) return false;
        for (Problem* p : {&one, &run}) p->motion->x.values.data[2] += 0.05;
        return true;
    }
    vexatest::PosixHost host;
    QuillonCallbackStruct* callbacks;
    Problem one, run;
};

// The region statistics' block residuals, in runs through the batched function, against one
// observation at a time: the same values and outlier flags bit for bit, blocks without an
// observation (null) left at zero.
TEST_P(PixelBatch, BlockResidualsEqualOneAtATime)
{
    const BatchCase& c = GetParam();
    MovedPair pair(c);
    ASSERT_TRUE(pair.build());
    Problem &one = pair.one, &run = pair.run;
    std::vector<Sumo_Obs*> blocks;
    std::vector<double> expected;
    for (size_t i = 0; i < run.obs.size(); ++i) {
        if (i % 9 == 4) {
            blocks.push_back(nullptr);
            expected.push_back(0.0);
        }
        blocks.push_back(run.obs[i]);
        expected.push_back(dSumoObsComputeResidual(&one.sumo, &one.ws, one.obs[i]));
    }
    std::vector<double> residuals(blocks.size(), 0.0);
    ASSERT_TRUE(bPixelBlockResiduals(&run.sumo, blocks.data(), blocks.size(), residuals.data(), pair.callbacks));
    int outliers = 0;
    for (size_t i = 0, k = 0; i < blocks.size(); ++i) {
        EXPECT_EQ(std::memcmp(&residuals[i], &expected[i], sizeof(double)), 0)
            << "block " << i << ": " << residuals[i] << " against " << expected[i];
        if (!blocks[i]) continue;
        EXPECT_EQ(blocks[i]->outlier, one.obs[k]->outlier) << "block " << i;
        outliers += one.obs[k++]->outlier;
    }
    if (c.robust) {
        EXPECT_GT(outliers, 0);
        EXPECT_LT(size_t(outliers), run.obs.size());
    }
}

// After an elimination the block residuals take the values its runs were evaluated to, and
// evaluate again once the state has moved: either way the values and outlier flags of one
// observation at a time, bit for bit. The kept values are found only for a run's members in the
// order the elimination moved them.
TEST_P(PixelBatch, BlockResidualsTakeAnEliminationsValues)
{
    const BatchCase& c = GetParam();
    MovedPair pair(c);
    ASSERT_TRUE(pair.build());
    Problem &one = pair.one, &run = pair.run;
    auto pixels = [](Sumo_Obs* o) -> Gan_Bool { return pPixelMatchBatchFunction(o->fn) != nullptr; };
    ASSERT_TRUE(bSumoObsEliminateSelected(&run.sumo, &run.ws, pixels, pair.callbacks));
    std::vector<Sumo_Obs*> blocks;
    for (size_t i = 0; i < run.obs.size(); ++i) {
        if (i % 9 == 4) blocks.push_back(nullptr);
        blocks.push_back(run.obs[i]);
    }
    // The newest block starts the first run, whose members are the blocks before it.
    const unsigned n = uiSumoObsKeptRun(&run.sumo, run.obs.back());
    if (!c.nanPixel) {
        ASSERT_GT(n, 1u);
        std::vector<Sumo_Obs*> members(run.obs.rbegin(), run.obs.rbegin() + n);
        EXPECT_NE(pSumoObsKeptValues(&run.sumo, members.data(), n), nullptr);
        std::swap(members[0], members[1]);
        EXPECT_EQ(pSumoObsKeptValues(&run.sumo, members.data(), n), nullptr);
        std::swap(members[0], members[1]);
        std::reverse(members.begin(), members.end());
        EXPECT_EQ(pSumoObsKeptValues(&run.sumo, members.data(), n), nullptr);
    }
    for (const char* step : {"kept", "moved"}) {
        SCOPED_TRACE(step);
        if (step[0] == 'm') {
            for (Problem* p : {&one, &run}) p->motion->x.values.data[0] += 1e-3;
            EXPECT_EQ(uiSumoObsKeptRun(&run.sumo, run.obs.back()), 0u);
        }
        std::vector<double> residuals(blocks.size(), 0.0);
        ASSERT_TRUE(bPixelBlockResiduals(&run.sumo, blocks.data(), blocks.size(), residuals.data(), pair.callbacks));
        for (size_t i = 0, k = 0; i < blocks.size(); ++i) {
            if (!blocks[i]) {
                EXPECT_EQ(residuals[i], 0.0);
                continue;
            }
            const double expected = dSumoObsComputeResidual(&one.sumo, &one.ws, one.obs[k]);
            EXPECT_EQ(std::memcmp(&residuals[i], &expected, sizeof(double)), 0)
                << "block " << i << ": " << residuals[i] << " against " << expected;
            EXPECT_EQ(blocks[i]->outlier, one.obs[k++]->outlier) << "block " << i;
        }
    }
}

// An elimination shows each batched run it folds in, values kept, to the visitor: once per member,
// with the values the run's kept ones are after the move, and copies of the members' measurements,
// weights, robust constants, kind and states with the records' bits. The values are those of one
// observation at a time: the residual from them is the one-at-a-time one, bit for bit.
TEST_P(PixelBatch, EliminationShowsEachRunItsValuesAndData)
{
    const BatchCase& c = GetParam();
    MovedPair pair(c);
    ASSERT_TRUE(pair.build());
    Problem &one = pair.one, &run = pair.run;
    struct Seen {
        std::vector<Sumo_Obs*> members;
        std::vector<unsigned> offset;
        std::vector<double> h, z, d, robust;
        int type;
        Sumo_StateVector* states[2];
    };
    struct Visits {
        std::mutex lock;
        std::vector<Seen> runs;
    } visits;
    auto visit = [](void* user, Sumo_Obs* const* members, unsigned n, const Sumo_RunValues* v) {
        Seen seen{std::vector<Sumo_Obs*>(members, members + n), std::vector<unsigned>(v->offset, v->offset + n + 1),
                  std::vector<double>(v->h, v->h + v->offset[n]), std::vector<double>(v->z, v->z + v->offset[n]),
                  std::vector<double>(v->d, v->d + v->offset[n]), std::vector<double>(v->robust, v->robust + 3 * n),
                  v->type, {v->states[0], members[0]->count > 1 ? v->states[1] : nullptr}};
        Visits& all = *static_cast<Visits*>(user);
        std::lock_guard<std::mutex> hold(all.lock);
        all.runs.push_back(std::move(seen));
    };
    auto pixels = [](Sumo_Obs* o) -> Gan_Bool { return pPixelMatchBatchFunction(o->fn) != nullptr; };
    ASSERT_TRUE(bSumoObsEliminateSelectedVisit(&run.sumo, &run.ws, pixels, pair.callbacks, visit, &visits));
    ASSERT_FALSE(visits.runs.empty());
    std::vector<int> times(run.obs.size(), 0);
    size_t members = 0;
    for (const Seen& seen : visits.runs) {
        const unsigned n = unsigned(seen.members.size());
        members += n;
        // The run stays kept, its values those shown, under the layout the move leaves.
        const double* kept = pSumoObsKeptValues(&run.sumo, seen.members.data(), n);
        ASSERT_NE(kept, nullptr);
        EXPECT_EQ(std::memcmp(kept, seen.h.data(), sizeof(double) * seen.h.size()), 0);
        for (unsigned i = 0; i < n; ++i) {
            Sumo_Obs* o = seen.members[i];
            const size_t k = size_t(std::find(run.obs.begin(), run.obs.end(), o) - run.obs.begin());
            ASSERT_LT(k, run.obs.size());
            ++times[k];
            const unsigned first = seen.offset[i], rows = seen.offset[i + 1] - first;
            ASSERT_EQ(rows, unsigned(o->z.values.rows));
            EXPECT_EQ(std::memcmp(&seen.z[first], o->z.values.data, sizeof(double) * rows), 0) << k;
            EXPECT_EQ(std::memcmp(&seen.d[first], o->N_diagonal, sizeof(double) * rows), 0) << k;
            const double robust[3] = {o->a, o->t, o->c};
            EXPECT_EQ(std::memcmp(&seen.robust[3 * i], robust, sizeof robust), 0) << k;
            EXPECT_EQ(seen.type, o->type);
            for (int s = 0; s < o->count; ++s) EXPECT_EQ(seen.states[s], o->states[s]) << k;
            // Its residual from the values shown, as the statistics take it.
            double e = 0.0;
            for (unsigned r = 0; r < rows; ++r) {
                const double v = seen.z[first + r] - seen.h[first + r];
                e += v * (0.0 + seen.d[first + r] * v);
            }
            if (!std::isfinite(e)) continue;
            if (o->type == SUMO_OBS_H_ROBUST && e > o->t) e = e / o->a + o->c;
            const double expected = dSumoObsComputeResidual(&one.sumo, &one.ws, one.obs[k]);
            EXPECT_EQ(std::memcmp(&e, &expected, sizeof(double)), 0) << k << ": " << e << " against " << expected;
        }
    }
    EXPECT_EQ(std::count(times.begin(), times.end(), 1), ptrdiff_t(members));
    EXPECT_EQ(std::count_if(times.begin(), times.end(), [](int t) { return t > 1; }), 0);
    // Most members are in runs the values of which are kept.
    EXPECT_GT(members, run.obs.size() / 2);
}

// A run keeps the sample streams it found in its members' blocks between passes; a changed layout
// makes it find them again. Blocks changed in place with the layout's version raised (an edge
// block's outside residual; a block's samples moved elsewhere, which splits a laid-out stream):
// the batched residual follows the one-at-a-time one, and the change is one a stale run would show.
TEST(PixelBatchKeptStreams, ChangedLayoutFindsTheBlocksAgain)
{
    for (const BatchCase& c : {BatchCase{"affineApart", kAffine, false, true, false, false, 0, true, 4, false},
                               BatchCase{"affineLaidOut", kAffine, false, true, false, false, 0, true, 4, true},
                               BatchCase{"cameraRotationApart", kCameraRotation, false, true, false, false, 0},
                               BatchCase{"cameraRotationLaidOut", kCameraRotation, false, true, false, false, 0, true,
                                         4, true}}) {
        SCOPED_TRACE(c.name);
        Problem one(c, nullptr), run(c, nullptr);
        one.build(false);
        ASSERT_FALSE(HasFatalFailure());
        run.build(true);
        ASSERT_FALSE(HasFatalFailure());
        const double before = dSumoComputeResidualBranch(&run.sumo, run.sumo.root, nullptr);
        EXPECT_TRUE(near(dSumoComputeResidualBranch(&one.sumo, one.sumo.root, nullptr), before, before));
        std::vector<float> moved[2];
        for (int i = 0; i < 2; ++i) {
            Problem& p = i ? run : one;
            p.blocks[9].outsideResidual = 0.5;
            PixelBlock& b = p.blocks[40];
            moved[i].assign(b.samples, b.samples + 2 * b.sampleCount);
            for (size_t k = 0; k < moved[i].size(); k += 2) moved[i][k] += 1.0f;
            b.samples = moved[i].data();
            ++p.sumo.layout_version;
        }
        // The states at the values of the last pass: only the layout tells the runs apart.
        const double e1 = dSumoComputeResidualBranch(&one.sumo, one.sumo.root, nullptr);
        const double e2 = dSumoComputeResidualBranch(&run.sumo, run.sumo.root, nullptr);
        EXPECT_TRUE(near(e1, e2, e1)) << e1 << " " << e2;
        EXPECT_FALSE(near(before, e2, before)) << before << " " << e2;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PixelBatch,
    ::testing::Values(BatchCase{"projective", kProjective, false, false, false, false, 0},
                      BatchCase{"projectiveRobustMasked", kProjective, false, true, true, false, 0},
                      BatchCase{"affineRobustThreeThreads", kAffine, false, false, true, false, 3},
                      BatchCase{"translationMasked", kTranslation, false, true, false, false, 0},
                      BatchCase{"transRotScaleRobust", kTransRotScale, false, false, true, false, 0},
                      BatchCase{"transScale", kTransScale, false, true, false, false, 2},
                      BatchCase{"projectiveNonFiniteJacobian", kProjective, false, false, true, true, 0},
                      BatchCase{"colourAffineRobust", kAffine, true, true, true, false, 0},
                      BatchCase{"colourProjective", kProjective, true, false, false, false, 3},
                      BatchCase{"colourTranslationNonFinite", kTranslation, true, false, false, true, 0},
                      BatchCase{"projectiveWithoutIllumination", kProjective, false, true, true, false, 0, false},
                      BatchCase{"affineWithoutIlluminationNonFinite", kAffine, false, false, false, true, 2, false},
                      BatchCase{"cameraRotationRobustMasked", kCameraRotation, false, true, true, false, 0},
                      BatchCase{"cameraRotationNonFiniteThreeThreads", kCameraRotation, false, false, true, true, 3},
                      BatchCase{"colourCameraRotation", kCameraRotation, true, false, false, false, 2},
                      BatchCase{"cameraRotationWithoutIllumination", kCameraRotation, false, false, false, false, 0,
                                false},
                      BatchCase{"projectiveLaidOutRobustMasked", kProjective, false, true, true, false, 0, true, 4,
                                true},
                      BatchCase{"affineOneSampleBlocksLaidOut", kAffine, false, true, false, false, 2, true, 1, true},
                      BatchCase{"translationOneSampleBlocks", kTranslation, false, false, true, false, 0, true, 1},
                      BatchCase{"cameraRotationLaidOutMasked", kCameraRotation, false, true, true, false, 0, true, 4,
                                true}),
    [](const ::testing::TestParamInfo<BatchCase>& i) { return std::string(i.param.name); });

}  // namespace

// The grey-block copies one against another: every copy this processor runs must write the
// portable copy's rows, entry for entry (NaN for NaN), and every entry of every row up to its stride.
namespace copies {

using vexa::PixelGreyBlock;
using vexa::PixelMatchKind;

struct CopyCase {
    const char* name;
    PixelMatchKind kind;
    bool identity;  // H the identity: samples land on the window's own pixel centres and edges
    bool mask;
    bool nanPixel;
    int channels;
    bool centred;
    bool jacobians = true;
    bool swapRows = false;  // window rows out of order: no common step
    // The samples as several blocks' parts of these sizes in turn (none: one block): vectors staged
    // across parts and read in place from a part at any offset.
    std::vector<int> parts = {};
    // The projective scale g of a tilted motion (a power of two takes the vector copies' product
    // with its reciprocal in place of the quotient).
    float g = 1.05f;
    // Window rows: a tall window is too large to stay cached, which the vector copies read ahead.
    int height = 17;
    // Samples in blocks of blockW x blockH pixels (blockW columns columnStep apart) tiled over the
    // window and past its edges, instead of the scattered ones: the vector copies read the pixels of
    // a vector whose samples lie in a few rows and a narrow span of columns from whole row spans.
    int blockW = 0, blockH = 0, columnStep = 1;
    int width = 71;
};

bool sameOrBothNaN(const std::vector<double>& a, const std::vector<double>& b, size_t& at)
{
    for (at = 0; at < a.size(); ++at)
        if (!(std::memcmp(&a[at], &b[at], sizeof(double)) == 0 || (std::isnan(a[at]) && std::isnan(b[at]))))
            return false;
    return true;
}

class GreyBlockCopies : public ::testing::TestWithParam<CopyCase> {};

TEST_P(GreyBlockCopies, VectorCopiesWriteThePortableRows)
{
    const CopyCase& c = GetParam();
    // Wider than two mask words, so that a pixel pair can straddle words and the row's last word.
    const int W = c.width, H = c.height;
    const Gan_ImageFormat format = c.channels == 3 ? GAN_RGB_COLOUR_IMAGE : GAN_GREY_LEVEL_IMAGE;
    ImagePtr window(gan_image_alloc(format, GAN_FLOAT, H, W)), mask;
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
            for (int k = 0; k < c.channels; ++k)
                static_cast<float*>(window->row.v[y])[x * c.channels + k] = texture(x, y, k);
    if (c.nanPixel) static_cast<float*>(window->row.v[8])[10 * c.channels] = NAN;
    if (c.swapRows) std::swap(window->row.v[3], window->row.v[11]);
    if (c.mask) {
        mask.reset(gan_image_alloc(GAN_GREY_LEVEL_IMAGE, GAN_BOOL, H, W));
        gan_image_fill_zero(mask.get());
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x)
                if (!(x >= 5 && x < 9 && y >= 4 && y < 7) && !(x == W - 1 && y == 12) && !(x == 31 && y == 9) &&
                    !(x == 64 && y == 2) && !(x == 32 && y == 14))
                    gan_image_set_bit(mask.get(), y, x, GAN_TRUE);
    }
    // Pixel centres and the last column and row, negative, far, non-finite and qw <= 0 positions,
    // then scattered ones.
    std::vector<float> s = {W - 1.5f, H - 1.5f, W - 1.0f, H - 1.0f, W - 0.5f, 3.2f, 2.3f, H - 0.5f, 0.5f, 0.5f,
                            0.49f, 2.0f, -0.3f, -0.7f, -2000.0f, 0.0f, -4000.0f, 3.0f, NAN, 1.0f, 1e30f, 1.0f,
                            INFINITY, 2.0f, 5.5f, 1e9f, W - 1.25f, 12.5f, 10.5f, 8.5f, 10.2f, 7.7f,
                            31.5f, 9.5f, 32.3f, 13.6f, 64.2f, 2.2f, 66.5f, 5.5f, 30.7f, 3.5f, 32.5f, 4.5f};
    unsigned seed = 12345;
    auto next = [&seed](float lo, float hi) {
        seed = seed * 1103515245u + 12345u;
        return lo + (hi - lo) * float((seed >> 8) & 0xffff) / 65535.0f;
    };
    while (s.size() < 2 * 53) s.insert(s.end(), {next(-3.0f, W + 3.0f), next(-3.0f, H + 3.0f)});
    if (c.blockW) {
        // Off the pixel centres, so that every one of the four pixels weighs in the value and slopes.
        s.clear();
        for (int y0 = -1; y0 < H + 1; y0 += c.blockH)
            for (int x0 = -2; x0 < W + 2; x0 += c.blockW * c.columnStep)
                for (int y = y0; y < y0 + c.blockH; ++y)
                    for (int k = 0; k < c.blockW; ++k)
                        s.insert(s.end(), {float(x0 + k * c.columnStep) + 0.8f, float(y) + 0.7f});
    }
    const int total = int(s.size() / 2);
    std::vector<double> meas(static_cast<size_t>(total));
    for (int i = 0; i < total; ++i) meas[size_t(i)] = 0.4 + 0.01 * i;

    const float tilted[9] = {1.01f, -0.02f, 0.7f, 0.02f, 1.01f, -0.4f, 0.0005f, -0.0004f, 1.0f};
    const float identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    const size_t jmStride = (vexa::pixelMatchColumns(c.kind) + 1) & ~1u, jiStride = 2;
    struct Rows {
        std::vector<double> h, jm, ji;
    };
    auto evaluate = [&](vexa::PixelMatchCopy copy, int count, unsigned char fill, Rows& r) {
        r.h.assign(size_t(count), 0);
        r.jm.assign(c.jacobians ? size_t(count) * jmStride : 0, 0);
        r.ji.assign(c.jacobians ? size_t(count) * jiStride : 0, 0);
        for (std::vector<double>* v : {&r.h, &r.jm, &r.ji})
            if (!v->empty()) std::memset(v->data(), fill, v->size() * sizeof(double));
        PixelGreyBlock b;
        b.H = c.identity ? identity : tilted;
        b.g = c.kind == vexa::PIXEL_MATCH_PROJECTIVE && !c.identity ? c.g : 1.0f;
        b.gain = 1.05f;
        b.offset = -0.02f;
        b.zh = c.identity ? 1.0f : 0.8f;
        b.centred = c.centred;
        b.window = window.get();
        b.mask = mask.get();
        b.outside = 0.03;
        b.samples = s.data();
        b.count = count;
        b.meas = meas.data();
        std::vector<vexa::PixelGreyPart> parts;
        for (size_t at = 0, k = 0; !c.parts.empty() && copy != vexa::PIXEL_MATCH_PORTABLE && at < size_t(count); ++k) {
            const int n = std::min(c.parts[k % c.parts.size()], count - int(at));
            parts.push_back({s.data() + 2 * at, n, meas.data() + at});
            at += n;
        }
        b.parts = parts.empty() ? nullptr : parts.data();
        b.partCount = int(parts.size());
        b.h = r.h.data();
        b.jm = c.jacobians ? r.jm.data() : nullptr;
        b.jmStride = jmStride;
        b.ji = c.jacobians ? r.ji.data() : nullptr;
        b.jiStride = jiStride;
        return vexa::pixelMatchGreyBlockWith(copy, c.kind, b);
    };
    int inside = 0, ran = 0;
    // Every count of the scattered table; for the blocks, vectors cut short and the whole table.
    std::vector<int> counts;
    for (int count = 1; count <= total; ++count)
        if (!c.blockW || count < 2 * 16 || count > total - 2) counts.push_back(count);
    for (int count : counts) {
        Rows ref, again;
        ASSERT_TRUE(evaluate(vexa::PIXEL_MATCH_PORTABLE, count, 0x00, ref));
        ASSERT_TRUE(evaluate(vexa::PIXEL_MATCH_PORTABLE, count, 0xff, again));
        size_t at = 0;
        // Both fills give the same rows: every entry written.
        ASSERT_TRUE(sameOrBothNaN(ref.h, again.h, at)) << "h " << at;
        ASSERT_TRUE(sameOrBothNaN(ref.jm, again.jm, at)) << "jm " << at;
        ASSERT_TRUE(sameOrBothNaN(ref.ji, again.ji, at)) << "ji " << at;
        for (vexa::PixelMatchCopy copy : {vexa::PIXEL_MATCH_AVX2, vexa::PIXEL_MATCH_AVX512}) {
            for (unsigned char fill : {0x00, 0xff}) {
                Rows r;
                if (!evaluate(copy, count, fill, r)) continue;
                ++ran;
                ASSERT_TRUE(sameOrBothNaN(ref.h, r.h, at)) << "copy " << copy << " count " << count << " h " << at;
                ASSERT_TRUE(sameOrBothNaN(ref.jm, r.jm, at))
                    << "copy " << copy << " count " << count << " row " << at / jmStride << " column " << at % jmStride;
                ASSERT_TRUE(sameOrBothNaN(ref.ji, r.ji, at)) << "copy " << copy << " count " << count << " ji " << at;
            }
        }
        if (count == total && c.jacobians)
            for (int i = 0; i < total; ++i) inside += ref.ji[size_t(i) * jiStride + 1] == 1.0;
    }
    if (c.jacobians) {
        // The table reaches both sides of the window's edge.
        EXPECT_GT(inside, 10);
        EXPECT_LT(inside, total - 8);
    }
    if (ran == 0) GTEST_SKIP() << "no vector copy on this processor or build";
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, GreyBlockCopies,
    ::testing::Values(CopyCase{"projective", vexa::PIXEL_MATCH_PROJECTIVE, false, false, false, 1, false},
                      CopyCase{"projectiveMaskedNaN", vexa::PIXEL_MATCH_PROJECTIVE, false, true, true, 1, false},
                      CopyCase{"projectiveEdges", vexa::PIXEL_MATCH_PROJECTIVE, true, true, false, 1, false},
                      CopyCase{"projectiveCentred", vexa::PIXEL_MATCH_PROJECTIVE, false, false, false, 1, true},
                      CopyCase{"projectiveValuesOnly", vexa::PIXEL_MATCH_PROJECTIVE, false, true, false, 1, false,
                               false},
                      CopyCase{"projectiveRowsWithoutStep", vexa::PIXEL_MATCH_PROJECTIVE, false, false, false, 1,
                               false, true, true},
                      CopyCase{"projectiveParts", vexa::PIXEL_MATCH_PROJECTIVE, false, true, true, 1, false, true,
                               false, {3, 0, 7, 1, 16}},
                      CopyCase{"projectivePowerOfTwoScale", vexa::PIXEL_MATCH_PROJECTIVE, false, true, true, 1, false,
                               true, false, {}, 0.25f},
                      CopyCase{"projectiveTallWindow", vexa::PIXEL_MATCH_PROJECTIVE, false, true, true, 1, false,
                               true, false, {5, 30, 18}, 1.05f, 2000},
                      CopyCase{"affineTallWindowValuesOnly", vexa::PIXEL_MATCH_AFFINE, false, false, false, 1, false,
                               false, false, {}, 1.05f, 2000},
                      CopyCase{"projectiveCentredHalfScale", vexa::PIXEL_MATCH_PROJECTIVE, false, false, false, 1, true,
                               true, false, {}, 0.5f},
                      CopyCase{"affineOneSampleParts", vexa::PIXEL_MATCH_AFFINE, false, true, false, 1, false, true,
                               false, {1}},
                      CopyCase{"translationPartsReadInPlace", vexa::PIXEL_MATCH_TRANSLATION, false, true, true, 1,
                               false, true, false, {1, 40, 2, 33}},
                      CopyCase{"affine", vexa::PIXEL_MATCH_AFFINE, false, true, true, 1, false},
                      CopyCase{"affineEdgesThreeChannels", vexa::PIXEL_MATCH_AFFINE, true, false, false, 3, false},
                      CopyCase{"translationEdges", vexa::PIXEL_MATCH_TRANSLATION, true, true, true, 1, false},
                      CopyCase{"transScale", vexa::PIXEL_MATCH_TRANS_SCALE, false, true, false, 1, false},
                      CopyCase{"transRotScaleNaN", vexa::PIXEL_MATCH_TRANS_ROT_SCALE, false, false, true, 1, false},
                      // One row of 16 (a 17-pixel span) or 8; at the identity, then tilted across rows.
                      CopyCase{"projectiveRowBlocks", vexa::PIXEL_MATCH_PROJECTIVE, true, true, true, 1, false, true,
                               false, {}, 1.05f, 17, 16, 1},
                      CopyCase{"projectiveTiltedRowBlocks", vexa::PIXEL_MATCH_PROJECTIVE, false, false, true, 1, false,
                               true, false, {}, 1.05f, 17, 16, 1},
                      // Two rows of 8; four of 4 (and two of 4 a vector of 8); six of 2 with the next
                      // block's first rows; eight of 2 (more rows than a vector of 16 reads whole).
                      CopyCase{"projectiveTwoRowBlocks", vexa::PIXEL_MATCH_PROJECTIVE, true, false, true, 1, false,
                               true, false, {}, 1.05f, 17, 8, 2},
                      CopyCase{"projectiveFourRowBlocks", vexa::PIXEL_MATCH_PROJECTIVE, false, true, true, 1, false,
                               true, false, {}, 1.05f, 17, 4, 4},
                      CopyCase{"affineFourRowBlocksCentred", vexa::PIXEL_MATCH_AFFINE, true, false, false, 1, true, true,
                               false, {}, 1.05f, 17, 4, 4},
                      CopyCase{"projectiveSixRowBlocks", vexa::PIXEL_MATCH_PROJECTIVE, true, false, true, 1, false,
                               true, false, {}, 1.05f, 17, 2, 6},
                      CopyCase{"projectiveEightRowBlocks", vexa::PIXEL_MATCH_PROJECTIVE, false, false, false, 1, false,
                               true, false, {}, 1.05f, 17, 2, 8},
                      // Two rows of 8 pixels three apart: wider than a vector, within two.
                      CopyCase{"projectiveSpreadTwoRowBlocks", vexa::PIXEL_MATCH_PROJECTIVE, true, true, false, 1,
                               false, true, false, {}, 1.05f, 17, 8, 2, 3},
                      // Windows narrower than two vectors and than one: the spans do not fit.
                      CopyCase{"projectiveRowBlocksNarrowWindow", vexa::PIXEL_MATCH_PROJECTIVE, true, false, true, 1,
                               false, true, false, {}, 1.05f, 17, 16, 1, 1, 20},
                      CopyCase{"projectiveFourRowBlocksNarrowWindow", vexa::PIXEL_MATCH_PROJECTIVE, true, false, true,
                               1, false, true, false, {}, 1.05f, 17, 4, 4, 1, 11}),
    [](const ::testing::TestParamInfo<CopyCase>& i) { return std::string(i.param.name); });

}  // namespace copies
