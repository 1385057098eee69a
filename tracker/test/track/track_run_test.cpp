// The track run and the pyramid refinement on prepared regions: search outcomes, visibility and the
// level's checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "testing/posix_callbacks.h"
#include "track/homog_track.h"
#include "track_test_util.h"

namespace tracktest {
namespace {

struct TrackDeleter {
    void operator()(Track* t) const { vTrackFree(t); }
};
using TrackPtr = std::unique_ptr<Track, TrackDeleter>;

bool traceHasCode(int code)
{
    Gan_ErrorRecord rec;
    for (int i = 0; gan_err_get_error(i, &rec); ++i)
        if (rec.code == code) return true;
    return false;
}

struct Prepared {
    cv::Mat src, dst;
    ImagePtr in, out, mask, targetMask;
    Gan_Camera camera;
    TrackPtr track;
    TrackRegion* region = nullptr;
};

void prepare(Prepared& p, const cv::Mat& dst, int model, int searchRange, const cv::Rect& targetValid,
             const cv::Rect& region = cv::Rect(50, 40, 60, 40))
{
    p.src = texture(120, 160, 1, 5);
    p.dst = dst.empty() ? p.src.clone() : dst;
    p.in = fromMat(p.src);
    p.out = fromMat(p.dst);
    p.mask = maskFromRect(120, 160, region);
    p.targetMask = maskFromRect(120, 160, targetValid);
    gan_camera_build_linear(&p.camera, 80, 25, 25, 80, 60);
    p.track.reset(pTrackNew(p.in.get(), &p.camera, p.out.get(), &p.camera, 2, nullptr));
    ASSERT_TRUE(p.track);
    TrackRegionParameters prm{0, searchRange, 0, 0, 5, 10, 10, model, 0.3, 0, 0, 0, 0, 3, 0, 2, 0.1, 4, 0.02, 100, 5};
    const Gan_Matrix33 I = gan_mat33_ident_s();
    p.region = pTrackRegion(p.track.get(), p.mask.get(), p.in.get(), &p.camera, p.mask.get(), p.targetMask.get(), &prm,
                            &I, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                            nullptr, nullptr, nullptr);
    ASSERT_TRUE(p.region);
}

TEST(TrackRun, BlackTargetGivesNoPeakAndKeepsTheCalibratedFrame)
{
    Prepared p;
    prepare(p, cv::Mat::zeros(120, 160, CV_8U), 2, 40, cv::Rect(0, 0, 160, 120));
    vexatest::PosixHost host;
    ASSERT_TRUE(bTrackRegionOptimise(p.track.get(), 10, host.callbacks(), 1e9, 0.1));
    EXPECT_EQ(p.region->status, TRACK_REGION_NO_PEAK);
    // Even without a tracked region the result is back in the calibrated frame: the identity.
    Gan_Matrix33 H;
    vTrackRegionGetHomography(p.region, &H);
    EXPECT_NEAR(H.xz, 0.0, 1e-12);
    EXPECT_NEAR(H.yz, 0.0, 1e-12);
}

TEST(TrackRun, MotionEstimateMostlyOffTheUsableTargetIsNotVisible)
{
    Prepared p;
    // Only a thin strip of the target is usable.
    prepare(p, cv::Mat(), 2, -1, cv::Rect(0, 0, 160, 45));
    ASSERT_TRUE(bTrackRegionOptimise(p.track.get(), 10, nullptr, 1e9, 0.1));
    EXPECT_EQ(p.region->status, TRACK_REGION_NOT_VISIBLE);

    Prepared q;
    prepare(q, cv::Mat(), 2, -1, cv::Rect(0, 0, 160, 120));
    ASSERT_TRUE(bTrackRegionOptimise(q.track.get(), 10, nullptr, 1e9, 0.1));
    EXPECT_EQ(q.region->status, TRACK_REGION_OK);
    EXPECT_LT(q.region->outlierFraction, 0.05);
    ASSERT_TRUE(q.region->inlierMask);
    EXPECT_GT(gan_image_get_pixel_count(q.region->inlierMask, nullptr), 100u);
}

// The inlier bits that differ from the mask's pixels on the checkerboard of pixel step 2 (the
// samples of a track without gradient threshold), and how many bits are set.
std::pair<int, int> checkerboardMismatches(const Gan_Image* mask, const Gan_Image* inliers)
{
    int wrong = 0, set = 0;
    for (unsigned y = 0; y < inliers->height; ++y)
        for (unsigned x = 0; x < inliers->width; ++x) {
            const bool want = gan_image_get_bit(mask, y, x) && ((x + y) & 1) == 0;
            const bool got = gan_image_get_bit(inliers, y, x);
            wrong += want != got;
            set += got;
        }
    return {wrong, set};
}

TEST(TrackRun, InlierMaskHoldsEveryInlyingSample)
{
    // The target is the source: every block is an inlier, and the samples are the mask's pixels on
    // the checkerboard of pixel step 2 (no gradient threshold).
    Prepared p;
    prepare(p, cv::Mat(), 2, -1, cv::Rect(0, 0, 160, 120));
    ASSERT_TRUE(bTrackRegionOptimise(p.track.get(), 10, nullptr, 1e9, 0.1));
    ASSERT_EQ(p.region->status, TRACK_REGION_OK);
    ASSERT_EQ(p.region->outlierFraction, 0.0);
    const Gan_ImagePyramid& level = p.region->sourcePyramid[0];
    const Gan_Image* inliers = p.region->inlierMask;
    ASSERT_TRUE(inliers && level.mask);
    ASSERT_EQ(inliers->width, level.mask->width);
    ASSERT_EQ(inliers->height, level.mask->height);
    const auto [wrong, set] = checkerboardMismatches(level.mask, inliers);
    EXPECT_EQ(wrong, 0);
    EXPECT_GT(set, 1000);
}

// The samples are found in bands of block rows on the pool, each listing its blocks with samples.
// Holes in the mask leave blocks without samples in every band and whole block rows at a band's
// edges: the bands' lists still join up in block order, so that one thread and 3, 8 or 15 (bands
// of unequal rows) keep the same samples, each with its own block's measurement.
TEST(TrackRun, BandsWithEmptyBlocksKeepEverySampleOnAnyThreadCount)
{
    struct Restore {
        unsigned n = vexatest::posixCounters().threadCount.load();
        ~Restore() { vexatest::posixCounters().threadCount = n; }
    } restore;
    vexatest::PosixHost host;
    const unsigned counts[] = {1, 3, 8, 15};
    Gan_Matrix33 H[4];
    for (int k = 0; k < 4; ++k) {
        const unsigned threads = counts[k];
        vexatest::posixCounters().threadCount = threads;
        Prepared p;
        prepare(p, cv::Mat(), 2, -1, cv::Rect(0, 0, 160, 120), cv::Rect(0, 0, 160, 120));
        Gan_ImagePyramid& level = p.region->sourcePyramid[0];
        ASSERT_TRUE(level.mask);
        ASSERT_GE(level.mask->width * level.mask->height, 8u * kTrackSamplePixelsPerBand);  // eight bands
        for (unsigned y = 0; y < level.mask->height; ++y)
            for (unsigned x = 0; x < level.mask->width; ++x)
                if ((x >= 20 && x < 28) || (y >= 56 && y < 64)) gan_image_set_bit(level.mask, y, x, GAN_FALSE);
        ASSERT_TRUE(bTrackRegionOptimise(p.track.get(), 10, host.callbacks(), 1e9, 0.1));
        ASSERT_EQ(p.region->status, TRACK_REGION_OK) << threads;
        EXPECT_EQ(p.region->outlierFraction, 0.0) << threads;
        const Gan_Image* inliers = p.region->inlierMask;
        ASSERT_TRUE(inliers);
        const auto [wrong, set] = checkerboardMismatches(level.mask, inliers);
        EXPECT_EQ(wrong, 0) << threads;
        EXPECT_GT(set, 5000) << threads;
        H[k] = p.region->homography;
    }
    const double* a = &H[0].xx;
    for (int k = 1; k < 4; ++k) {
        const double* b = &H[k].xx;
        for (int i = 0; i < 9; ++i) EXPECT_NEAR(a[i], b[i], 1e-12) << i << ", " << counts[k] << " threads";
    }
}

// Regions of many blocks set their inlier mask on several jobs at once, whose blocks meet on mask
// words (blocks of two pixels); the mask, the RMS residual and the outlier fraction are those of
// one thread, with inlying and outlying blocks alike.
TEST(TrackRun, InlierMaskAndStatisticsDoNotDependOnTheThreadCount)
{
    const cv::Mat src = texture(120, 160, 1, 5);
    cv::Mat dst = src.clone();
    cv::Mat patch = dst(cv::Rect(60, 50, 30, 20));
    cv::randu(patch, 0, 255);  // no motion fits these blocks
    struct Result {
        std::vector<bool> bits;
        double rms = 0, outliers = 0;
        int status = -1;
    };
    auto run = [&](unsigned threads) {
        Result res;
        const unsigned keep = vexatest::posixCounters().threadCount.load();
        vexatest::posixCounters().threadCount = threads;
        ImagePtr in = fromMat(src), out = fromMat(dst);
        ImagePtr mask = maskFromRect(120, 160, cv::Rect(8, 8, 144, 104));
        ImagePtr all = maskFromRect(120, 160, cv::Rect(0, 0, 160, 120));
        Gan_Camera camera;
        gan_camera_build_linear(&camera, 80, 25, 25, 80, 60);
        TrackPtr track(pTrackNew(in.get(), &camera, out.get(), &camera, 2, nullptr));
        EXPECT_TRUE(track);
        TrackRegionParameters prm{0, -1, 0, 0, 5, 10, 10, 2, 0.3, 0, 0, 0, 0, 3, 0, 2, 0.1, 2, 0.02, 100, 5};
        const Gan_Matrix33 I = gan_mat33_ident_s();
        TrackRegion* region = pTrackRegion(track.get(), mask.get(), in.get(), &camera, mask.get(), all.get(), &prm, &I,
                                           nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                           nullptr, nullptr, nullptr, nullptr);
        vexatest::PosixHost host;
        if (region && bTrackRegionOptimise(track.get(), 10, host.callbacks(), 1e9, 0.1) && region->inlierMask) {
            for (unsigned y = 0; y < region->inlierMask->height; ++y)
                for (unsigned x = 0; x < region->inlierMask->width; ++x)
                    res.bits.push_back(gan_image_get_bit(region->inlierMask, y, x));
            res.rms = region->rmsResidual;
            res.outliers = region->outlierFraction;
            res.status = region->status;
        }
        vexatest::posixCounters().threadCount = keep;
        return res;
    };
    const Result one = run(1);
    ASSERT_EQ(one.status, TRACK_REGION_OK);
    ASSERT_GT(one.outliers, 0.0);  // both kinds of block
    ASSERT_GT(std::count(one.bits.begin(), one.bits.end(), true), 3000);
    for (unsigned threads : {3u, 8u}) {
        const Result many = run(threads);
        EXPECT_EQ(many.status, one.status) << threads;
        EXPECT_TRUE(many.bits == one.bits) << threads;
        EXPECT_EQ(many.rms, one.rms) << threads;
        EXPECT_EQ(many.outliers, one.outliers) << threads;
    }
}

// The smoothed images a level's regions match are their own, and a thread that has tracked
// before (a larger frame, more regions) gives what a fresh thread gives: two regions on different
// texture each match without outliers, bit for bit as on a new thread.
TEST(HomographyRefinement, RegionsAndLaterTracksOnAThreadMatchTheirOwnSmoothedImages)
{
    struct Run {
        Gan_Matrix33 H[2];
        double rms[2] = {-1, -1}, outliers[2] = {-1, -1};
    };
    auto track = [](int height, int width, const std::vector<cv::Rect>& rects, int model) {
        Run run;
        const cv::Mat src = texture(height, width, 1, 11);
        ImagePtr in = fromMat(src), out = fromMat(src);
        ImagePtr all = maskFromRect(height, width, cv::Rect(0, 0, width, height));
        std::vector<ImagePtr> masks;
        Gan_Camera camera;
        gan_camera_build_linear(&camera, 80, 25, 25, width / 2.0, height / 2.0);
        TrackPtr t(pTrackNew(in.get(), &camera, out.get(), &camera, 3, nullptr));
        EXPECT_TRUE(t);
        if (!t) return run;
        const TrackRegionParameters prm{0, -1, 0, 0, 5, 10, 10, model, 0.3, 0, 0, 0, 0, 3, 0, 1, 0.1, 4, 0.02, 100, 5};
        const Gan_Matrix33 I = gan_mat33_ident_s();
        std::vector<TrackRegion*> regions;
        for (const cv::Rect& r : rects) {
            masks.push_back(maskFromRect(height, width, r));
            regions.push_back(pTrackRegion(t.get(), masks.back().get(), in.get(), &camera, masks.back().get(),
                                           all.get(), &prm, &I, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                           nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
            EXPECT_TRUE(regions.back());
            if (!regions.back()) return run;
        }
        vexatest::PosixHost host;
        EXPECT_TRUE(bTrackRegionOptimise(t.get(), 10, host.callbacks(), 1e9, 0.1));
        for (size_t k = 0; k < regions.size() && k < 2; ++k) {
            EXPECT_EQ(regions[k]->status, TRACK_REGION_OK) << k;
            run.H[k] = regions[k]->homography;
            run.rms[k] = regions[k]->rmsResidual;
            run.outliers[k] = regions[k]->outlierFraction;
        }
        return run;
    };
    const std::vector<cv::Rect> two{cv::Rect(8, 10, 64, 48), cv::Rect(84, 60, 68, 52)};
    for (int model : {TRACK_MODEL_TRANSLATION, TRACK_MODEL_PROJECTIVE}) {
        Run fresh, later;
        std::thread([&] { fresh = track(120, 160, two, model); }).join();
        std::thread([&] {
            track(240, 320, {cv::Rect(20, 20, 280, 200), cv::Rect(4, 4, 40, 40), cv::Rect(260, 190, 40, 40)}, model);
            later = track(120, 160, two, model);
        }).join();
        for (int k = 0; k < 2; ++k) {
            EXPECT_EQ(fresh.outliers[k], 0.0) << model << " region " << k;
            EXPECT_LT(fresh.rms[k], 0.5) << model << " region " << k;
            EXPECT_EQ(later.rms[k], fresh.rms[k]) << model << " region " << k;
            EXPECT_EQ(later.outliers[k], fresh.outliers[k]) << model << " region " << k;
            EXPECT_EQ(std::memcmp(&later.H[k], &fresh.H[k], sizeof(Gan_Matrix33)), 0) << model << " region " << k;
        }
    }
}

TEST(HomographyRefinement, LevelChecks)
{
    Prepared p;
    prepare(p, cv::Mat(), 2, 40, cv::Rect(0, 0, 160, 120));
    Track* t = p.track.get();
    t->finestLevel = t->levels;
    EXPECT_TRUE(bTrackHomogOptimise(t, 10, nullptr, nullptr, 1e9, 0.1));
    t->finestLevel = 0;

    // A translation model whose start is not exactly a translation.
    p.region->homography.xx = 1.0000001;
    EXPECT_FALSE(bMatchImages(t, 10, 0, nullptr, nullptr, 1e9, 0.1));
    EXPECT_TRUE(traceHasCode(GAN_ERROR_INCOMPATIBLE));
    p.region->homography.xx = 1.0;
    EXPECT_EQ(p.region->camera.zh, 80.0);  // the level's camera scaling was undone

    // A projective region keeps a unit Frobenius norm after a level.
    p.region->trackingModel = TRACK_MODEL_PROJECTIVE;
    ASSERT_TRUE(bMatchImages(t, 3, 1, nullptr, nullptr, 1e9, 0.1));
    EXPECT_NEAR(gan_mat33_Fnorm_s(&p.region->homography), 1.0, 1e-9);

    // No regions: every level succeeds at once.
    TrackPtr empty(pTrackNew(p.in.get(), &p.camera, p.out.get(), &p.camera, 3, nullptr));
    EXPECT_TRUE(bTrackHomogOptimise(empty.get(), 10, nullptr, nullptr, 1e9, 0.1));
}

// A level's template measurements must be finite: a non-finite pixel the smoothing carries into
// the kept samples fails the level, one outside the mask changes nothing.
TEST(HomographyRefinement, NonFiniteTemplatePixelsFailOnlyInsideTheMask)
{
    Prepared p;
    prepare(p, cv::Mat(), 2, -1, cv::Rect(0, 0, 160, 120));
    Track* t = p.track.get();
    Gan_ImagePyramid& level = p.region->sourcePyramid[0];
    const Gan_Image* bytes = level.img;
    ASSERT_TRUE(level.mask);
    // A hole in the template's mask (in every run) for the pixel outside it.
    const int inside[2] = {int(bytes->height) / 2, int(bytes->width) / 2}, outside[2] = {3, 5};
    ASSERT_TRUE(gan_image_get_bit(level.mask, unsigned(inside[0]), unsigned(inside[1])));
    gan_image_set_bit(level.mask, unsigned(outside[0]), unsigned(outside[1]), GAN_FALSE);
    auto floats = [&](const int* nanAt) {
        ImagePtr f(gan_image_alloc(GAN_GREY_LEVEL_IMAGE, GAN_FLOAT, bytes->height, bytes->width));
        for (unsigned y = 0; y < bytes->height; ++y)
            for (unsigned x = 0; x < bytes->width; ++x) f->row.f[y][x] = float(bytes->row.uc[y][x]) / 255.0f;
        if (nanAt) f->row.f[nanAt[0]][nanAt[1]] = NAN;
        return f;
    };
    Gan_Image* const kept = level.img;
    const Gan_Matrix33 start = p.region->homography;
    auto run = [&](const int* nanAt, Gan_Matrix33* H) {
        ImagePtr f = floats(nanAt);
        level.img = f.get();
        p.region->homography = start;
        const bool ok = bMatchImages(t, 3, 0, nullptr, nullptr, 1e9, 0.1) != GAN_FALSE;
        level.img = kept;
        *H = p.region->homography;
        return ok;
    };
    Gan_Matrix33 clean, masked, bad;
    ASSERT_TRUE(run(nullptr, &clean));
    ASSERT_TRUE(run(outside, &masked));
    EXPECT_EQ(std::memcmp(&clean, &masked, sizeof clean), 0);
    EXPECT_FALSE(run(inside, &bad));
}

TEST(HomographyRefinement, ColourRegionsWithoutAColourFunctionFail)
{
    // The track's channel switch off: a colour region with the translation-scale model has no
    // colour pixel-match function.
    const cv::Mat src = texture(120, 160, 3, 5);
    ImagePtr in = fromMat(src), mask = maskFromRect(120, 160, cv::Rect(50, 40, 60, 40));
    Gan_Camera cam;
    gan_camera_build_linear(&cam, 80, 25, 25, 80, 60);
    TrackPtr t(pTrackNew(in.get(), &cam, in.get(), &cam, 1, nullptr));
    ImagePtr out = fromMat(src);
    t->targetImage = out.get();
    t->useActiveChannel = 0;
    TrackRegionParameters prm{0, -1, 0, 0, 5, 10, 10, 4, 0.3, 0, 0, 0, 0, 3, 0, 2, 0.1, 4, 0.02, 100, 5};
    const Gan_Matrix33 I = gan_mat33_ident_s();
    TrackRegion* r = pTrackRegion(t.get(), mask.get(), in.get(), &cam, mask.get(), nullptr, &prm, &I, nullptr, nullptr,
                                  nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                  nullptr);
    ASSERT_TRUE(r);
    EXPECT_FALSE(bMatchImages(t.get(), 3, 0, nullptr, nullptr, 1e9, 0.1));
    r->trackingModel = TRACK_MODEL_AFFINE;
    r->homography = gan_mat33_ident_s();
    EXPECT_TRUE(bMatchImages(t.get(), 3, 0, nullptr, nullptr, 1e9, 0.1));
}

}  // namespace
}  // namespace tracktest

namespace tracktest {
namespace {

TEST(ConstraintPoints, AngleConstraintPredictionAndDegenerateArms)
{
    Sumo sumo;
    ASSERT_TRUE(pSumoForm(&sumo, nullptr));
    Sumo_StateVector* P[3];
    const double xy[3][2] = {{1, 1}, {4, 1}, {1, 3}};
    for (int i = 0; i < 3; ++i) {
        P[i] = pSumoStateVectorNew(&sumo, sumo.root, 2, nullptr, nullptr);
        P[i]->x.values.data[0] = xy[i][0];
        P[i]->x.values.data[1] = xy[i][1];
    }
    double minArm = 0.0;
    Sumo_Vector z{};
    gan_vec_form_gen(&z.values, 1, nullptr, 1);
    z.values.data[0] = 0.7;
    z.user_data = &minArm;
    Gan_Vector out{};
    gan_vec_form_gen(&out, 0, nullptr, 1);
    Gan_Matrix J0{}, J1{}, J2{};
    gan_mat_form_gen(&J0, 0, 0, nullptr, 2);
    gan_mat_form_gen(&J1, 0, 0, nullptr, 2);
    gan_mat_form_gen(&J2, 0, 0, nullptr, 2);
    Gan_Matrix* J[3] = {&J0, &J1, &J2};
    ASSERT_TRUE(bAngleConstraintH(&sumo, nullptr, P, 3, &z, &out, J, nullptr));
    EXPECT_NEAR(std::fabs(out.data[0]), M_PI / 2, 1e-12);
    // Central differences of the prediction.
    for (int s = 0; s < 3; ++s)
        for (int k = 0; k < 2; ++k) {
            double& v = P[s]->x.values.data[k];
            const double keep = v, h = 1e-6;
            v = keep + h;
            bAngleConstraintH(&sumo, nullptr, P, 3, &z, &out, nullptr, nullptr);
            const double plus = out.data[0];
            v = keep - h;
            bAngleConstraintH(&sumo, nullptr, P, 3, &z, &out, nullptr, nullptr);
            v = keep;
            EXPECT_NEAR(gan_mat_get_el(J[s], 0, k), (plus - out.data[0]) / (2 * h), 1e-6) << s << " " << k;
        }
    // Arms on the apex: the prediction is the measurement and the Jacobians vanish.
    for (int i = 1; i < 3; ++i) std::memcpy(P[i]->x.values.data, P[0]->x.values.data, 2 * sizeof(double));
    ASSERT_TRUE(bAngleConstraintH(&sumo, nullptr, P, 3, &z, &out, J, nullptr));
    EXPECT_EQ(out.data[0], 0.7);
    EXPECT_EQ(gan_mat_get_el(&J1, 0, 0), 0.0);
    gan_vec_free(&out);
    gan_vec_free(&z.values);
    gan_mat_free(&J0);
    gan_mat_free(&J1);
    gan_mat_free(&J2);
    vSumoFree(&sumo, nullptr);
}

TEST(ConstraintPoints, OneImagePointNeedsAnAffineOrProjectiveMotion)
{
    Sumo sumo;
    ASSERT_TRUE(pSumoForm(&sumo, nullptr));
    double g = 10.0;
    sumo.user_data = &g;
    Sumo_StateVector* motion = pSumoStateVectorNew(&sumo, sumo.root, 9, nullptr, nullptr);
    Sumo_StateVector* point = pSumoStateVectorNew(&sumo, sumo.root, 2, nullptr, nullptr);
    const double T[6] = {1, 0, 0.5, 0, 1, 0.25};
    ASSERT_TRUE(bSumoAffHomog33InitTranslation(&sumo, motion, T));
    ConstraintPointData d{10.0, {0, 0}};
    Sumo_Vector z{};
    gan_vec_form_gen(&z.values, 2, nullptr, 2);
    z.values.data[0] = 3;
    z.values.data[1] = 4;
    z.user_data = &d;
    Gan_Vector out{};
    gan_vec_form_gen(&out, 0, nullptr, 2);
    Gan_Matrix J0{}, J1{}, Jz{};
    gan_mat_form_gen(&J0, 0, 0, nullptr, 1);
    gan_mat_form_gen(&J1, 0, 0, nullptr, 1);
    gan_mat_form_gen(&Jz, 0, 0, nullptr, 1);
    Gan_Matrix* J[2] = {&J0, &J1};
    Sumo_StateVector* states[2] = {motion, point};
    // Without Jacobians the translation model is fine: f = H p - point.
    ASSERT_TRUE(bConstraintPointOneImageF(&sumo, nullptr, states, 2, &z, &out, nullptr, nullptr));
    EXPECT_DOUBLE_EQ(out.data[0], 3 + 0.5 * 10);
    EXPECT_DOUBLE_EQ(out.data[1], 4 + 0.25 * 10);
    EXPECT_FALSE(bConstraintPointOneImageF(&sumo, nullptr, states, 2, &z, &out, J, &Jz));
    EXPECT_EQ(gan_err_get_top_code(), GAN_ERROR_INCOMPATIBLE);
    gan_vec_free(&out);
    gan_vec_free(&z.values);
    gan_mat_free(&J0);
    gan_mat_free(&J1);
    gan_mat_free(&Jz);
    vSumoFree(&sumo, nullptr);
}

TEST(ConstraintPoints, PointOfATrackedRegionIsEstimatedInTheTarget)
{
    const cv::Mat src = texture(120, 160, 1, 5);
    Prepared p;
    prepare(p, warpFrame(src, cv::Matx33d(1, 0, 3, 0, 1, 2, 0, 0, 1), 1.0, 0.0, 0.0, 1), 0, 40,
            cv::Rect(0, 0, 160, 120));
    auto* cp = static_cast<ConstraintPoint*>(std::calloc(1, sizeof(ConstraintPoint)));
    cp->regions = static_cast<TrackRegion**>(std::malloc(sizeof(TrackRegion*)));
    cp->regions[0] = p.region;
    cp->regionCount = 1;
    cp->x = 80.5;
    cp->y = 60.5;
    cp->information[0] = cp->information[2] = 1.0;
    ASSERT_TRUE(gan_list_insert_last(p.track->constraintPoints, cp));
    vexatest::PosixHost host;
    ASSERT_TRUE(bTrackRegionOptimise(p.track.get(), 10, host.callbacks(), 1e9, 0.1));
    EXPECT_EQ(p.region->status, TRACK_REGION_OK);
    // The tracker's pixel centres sit half a pixel right of and below OpenCV's.
    EXPECT_NEAR(cp->x2, 80.5 + 3, 0.1);
    EXPECT_NEAR(cp->y2, 60.5 + 2, 0.1);
}

}  // namespace
}  // namespace tracktest
