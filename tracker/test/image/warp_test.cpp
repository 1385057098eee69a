// The projective warp, its threaded and supersampled forms.
#include <cmath>
#include <cstring>
#include <limits>

#include <opencv2/imgproc.hpp>

#include "FenPaint/fixed_corner_warp.h"
#include "image/projective_warp.h"
#include "testing/posix_callbacks.h"
#include "testing/processor_test_util.h"

using namespace proctest;

namespace {

// Base coefficients for the corner warp. DistortedSourceCameraPath halves them before storing them
// in the source camera, so the distortion that is actually tested is half of what stands here.
const float kK[12] = {0.02f, -0.015f, 0.01f, 0.025f, -0.02f, 0.012f, 0.018f, -0.01f, 0.05f, -0.04f, 0.03f, 0.06f};

// Camera with K = I: homographies act on pixel-centre coordinates directly.
Gan_Camera unitCamera()
{
    Gan_Camera cam{};
    // Focal lengths of one and a principal point of zero make a camera coordinate equal to the
    // pixel-centre position, so pixel 3 sits at 3.5 and a test homography can be written directly
    // in pixels.
    gan_camera_build_linear(&cam, 1.0, 1.0, 1.0, 0.0, 0.0);
    return cam;
}

}  // namespace

namespace {

// float64 bilinear reference of the single-sample path for a homography acting on pixel centres.
// Pixels whose 2x2 block is not interior are NaN.
cv::Mat referenceWarp(const cv::Mat& src, const Gan_Matrix33& H, int rows, int cols)
{
    // NaN marks pixels without a reference value. Callers must test with std::isnan before
    // comparing, since a NaN equals nothing, not even itself.
    cv::Mat out(rows, cols, CV_64F, cv::Scalar(std::numeric_limits<double>::quiet_NaN()));
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < cols; ++x) {
            const double px = x + 0.5, py = y + 0.5;
            // H maps destination to source, so each output pixel looks up its own sample position.
            // For kH at pixel (0, 0), w is 1.000025 and sx is 3.005 / 1.000025, about 3.0049.
            const double w = H.zx * px + H.zy * py + H.zz;
            const double sx = (H.xx * px + H.xy * py + H.xz) / w, sy = (H.yx * px + H.yy * py + H.yz) / w;
            // Going back from centre positions to array indices takes off the half pixel added
            // above. Under the identity, x = 3 gives px = 3.5 and X = 3, so fx is 0 and the source
            // value comes back unchanged.
            const double X = sx - 0.5, Y = sy - 0.5;
            // std::floor is needed because a plain cast rounds towards zero: X = -0.3 would become
            // column 0 and pass the test below, while floor gives -1 and the pixel is skipped.
            const int c0 = int(std::floor(X)), r0 = int(std::floor(Y));
            // The block also reads r0 + 1 and c0 + 1, so the last usable corner is rows - 2 and
            // cols - 2. With kH the top left pixel gives Y of about -1.755, hence r0 = -2, and
            // stays NaN.
            if (r0 < 0 || c0 < 0 || r0 > src.rows - 2 || c0 > src.cols - 2) continue;
            const double fx = X - c0, fy = Y - r0;
            out.at<double>(y, x) = (1 - fx) * (1 - fy) * src.at<float>(r0, c0) + fx * (1 - fy) * src.at<float>(r0, c0 + 1) +
                                   (1 - fx) * fy * src.at<float>(r0 + 1, c0) + fx * fy * src.at<float>(r0 + 1, c0 + 1);
        }
    return out;
}

// Members are listed row by row, from xx to zz. The small zx and zy terms make the mapping truly
// projective while w stays close to 1 over the image sizes used here, so no pixel comes near a
// division by zero.
const Gan_Matrix33 kH = {0.98, 0.03, 2.5, -0.02, 1.01, -1.75, 1e-4, -5e-5, 1.0};

}  // namespace

// Checks the single-sample path twice: closely against the double precision reference above, then
// more loosely against OpenCV, which guards against a mistake shared by the warp and the
// reference.
TEST(ProjectiveWarp, MatchesFloat64ReferenceAndWarpPerspective)
{
    const cv::Mat src = texturedMat(90, 110, CV_32FC1, 8);
    ImagePtr gsrc = fromMat(src, GAN_GREY_LEVEL_IMAGE);
    // The value -7 is a marker. The same image is passed as destination and as result, so a pixel
    // the warp does not write still holds -7 afterwards and can be told apart.
    ImagePtr dst = fromMat(cv::Mat(80, 100, CV_32F, cv::Scalar(-7.0f)), GAN_GREY_LEVEL_IMAGE);
    const Gan_Camera cam = unitCamera();
    int count = 0;
    ASSERT_TRUE(bImageProjectiveWarp(dst.get(), nullptr, &cam, gsrc.get(), nullptr, &cam, &kH, nullptr, dst.get(), nullptr,
                                     nullptr, &count, 0));
    const cv::Mat ours = toMat(dst.get(), CV_32F), ref = referenceWarp(src, kH, 80, 100);
    int compared = 0;
    for (int y = 0; y < 80; ++y)
        for (int x = 0; x < 100; ++x) {
            const double r = ref.at<double>(y, x);
            const float o = ours.at<float>(y, x);
            if (std::isnan(r)) continue;
            if (o == -7.0f) continue;  // on a block boundary by rounding
            EXPECT_NEAR(o, r, 1e-4) << y << "," << x;
            ++compared;
        }
    // Without this floor the loop could skip nearly everything and still pass. The image has 8000
    // pixels, so at least seven eighths must really have been compared.
    EXPECT_GT(compared, 7000);
    // The warp's own count may exceed the compared pixels, because the loop also leaves out pixels
    // where the reference has no value.
    EXPECT_GE(count, compared);
    // OpenCV's map is for pixel indices: shift by half a pixel on both sides.
    cv::Mat Hm = (cv::Mat_<double>(3, 3) << kH.xx, kH.xy, kH.xz, kH.yx, kH.yy, kH.yz, kH.zx, kH.zy, kH.zz);
    // Read from the right, the product Tm * Hm * Tp moves an index to its pixel centre, applies
    // the homography, and moves back to an index. Index 0 enters Hm as 0.5, just as in
    // referenceWarp.
    cv::Mat Tp = (cv::Mat_<double>(3, 3) << 1, 0, 0.5, 0, 1, 0.5, 0, 0, 1), Tm = (cv::Mat_<double>(3, 3) << 1, 0, -0.5, 0, 1, -0.5, 0, 0, 1);
    cv::Mat cvOut;
    // WARP_INVERSE_MAP tells OpenCV that the matrix already runs from destination to source.
    // Without the flag it would invert the matrix first and sample in the opposite direction.
    cv::warpPerspective(src, cvOut, Tm * Hm * Tp, cv::Size(100, 80), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP);
    for (int y = 5; y < 75; ++y)
        for (int x = 5; x < 95; ++x)
            if (!std::isnan(ref.at<double>(y, x)) && ours.at<float>(y, x) != -7.0f) {
                // The tolerance is a hundred times wider than against the reference, because
                // OpenCV may round the interpolation fractions. The five pixel margin keeps its
                // border handling out of the comparison.
                EXPECT_NEAR(ours.at<float>(y, x), cvOut.at<float>(y, x), 1e-2);
            }
}

// Images without masks take a direct row path; an all-valid source mask sends the same call through
// the general per-pixel path. Both must write the same pixels, bit for bit, for every type, channel
// count and mapping kind, including pixels mapped off the source or behind the camera.
TEST(ProjectiveWarp, DirectRowsEqualGeneralPath)
{
    const Gan_Camera cam = unitCamera();
    // For the mapping with zx = -0.02, w is 1 - 0.02 * px. At column 49 it is 0.01 and the source
    // position shoots out to 4950; from column 50 on it is negative, so those pixels are behind
    // the camera.
    const Gan_Matrix33 mappings[] = {
        kH,                                                   // projective
        {0.97, 0.04, 3.25, -0.03, 1.02, -2.5, 0.0, 0.0, 1.0},  // affine
        {1, 0, 0, 0, 1, 0, 0, 0, 1},                          // identity
        {1.0, 0.0, 0.0, 0.0, 1.0, 0.0, -0.02, 0.0, 1.0},      // half the destination behind the camera
        {0.4, 0.0, -20.0, 0.0, 0.4, -15.0, 0.0, 0.0, 1.0},    // reaching past every edge
    };
    // Each OpenCV type is paired with the image format of the same channel count. Together they
    // cover 8-bit, 16-bit and float samples and one, three and four channels.
    const struct {
        int cvType;
        Gan_ImageFormat format;
    } kinds[] = {{CV_8UC1, GAN_GREY_LEVEL_IMAGE}, {CV_16UC1, GAN_GREY_LEVEL_IMAGE}, {CV_32FC1, GAN_GREY_LEVEL_IMAGE},
                 {CV_8UC3, GAN_RGB_COLOUR_IMAGE}, {CV_16UC4, GAN_RGB_COLOUR_ALPHA_IMAGE}, {CV_32FC4, GAN_BGR_COLOUR_ALPHA_IMAGE}};
    for (const auto& kind : kinds)
        for (const Gan_Matrix33& H : mappings) {
            const cv::Mat src = texturedMat(61, 75, kind.cvType, 21);
            ImagePtr gsrc = fromMat(src, kind.format);
            ImagePtr allValid = boolFromMat(cv::Mat(61, 75, CV_8U, cv::Scalar(1)));
            // Both results start from the same fill of 7, so pixels that neither path writes
            // compare equal, and a pixel written by just one of them shows up unless its value
            // happens to be 7.
            const cv::Mat start(53, 67, kind.cvType, cv::Scalar::all(7));
            ImagePtr direct = fromMat(start, kind.format), general = fromMat(start, kind.format);
            int directCount = -1, generalCount = -1;
            ASSERT_TRUE(bImageProjectiveWarp(direct.get(), nullptr, &cam, gsrc.get(), nullptr, &cam, &H, nullptr,
                                             direct.get(), nullptr, nullptr, &directCount, 0));
            ASSERT_TRUE(bImageProjectiveWarp(general.get(), nullptr, &cam, gsrc.get(), allValid.get(), &cam, &H,
                                             nullptr, general.get(), nullptr, nullptr, &generalCount, 0));
            const cv::Mat a = toMat(direct.get(), kind.cvType), b = toMat(general.get(), kind.cvType);
            // memcmp compares bits, so even 0.0 and -0.0 would differ. It reads each Mat as one
            // block, which relies on toMat returning continuous storage of the same size for both.
            EXPECT_EQ(std::memcmp(a.data, b.data, a.total() * a.elemSize()), 0) << kind.cvType << " " << H.zx;
            EXPECT_EQ(directCount, generalCount) << kind.cvType << " " << H.zx;
        }
}

// Takes the single-threaded result as the truth and requires the threaded call to give the same
// pixels, mask and count however the rows are divided. A final call covers a callback table from
// zeroThreadTable.
TEST(ProjectiveWarp, ThreadedMatchesSingleForEveryThreadCount)
{
    vexatest::PosixHost host;
    const cv::Mat src = texturedMat(70, 64, CV_8UC1, 12);
    ImagePtr gsrc = fromMat(src, GAN_GREY_LEVEL_IMAGE);
    const Gan_Camera cam = unitCamera();
    cv::Mat m(60, 64, CV_8U, cv::Scalar(1));
    // cv::Rect takes x, y, width and height, so the hole covers rows and columns 10 to 14. The bit
    // checked at 12, 12 is its middle.
    m(cv::Rect(10, 10, 5, 5)) = 0;
    // singleMask goes in as the destination mask and is also the result mask, so the call
    // overwrites it. That is why every round below builds a fresh mask from m.
    ImagePtr single = makeImage(GAN_GREY_LEVEL_IMAGE, GAN_UCHAR, 60, 64), singleMask = boolFromMat(m);
    int singleCount = 0;
    ASSERT_TRUE(bImageProjectiveWarp(single.get(), singleMask.get(), &cam, gsrc.get(), nullptr, &cam, &kH, nullptr,
                                     single.get(), singleMask.get(), nullptr, &singleCount, 0));
    for (unsigned n : {1u, 2u, 8u, 15u}) {
        // The thread count lives in shared counters outside the host object, so it keeps its value
        // until set again and must be set before the threaded call.
        vexatest::posixCounters().threadCount = n;
        ImagePtr out = makeImage(GAN_GREY_LEVEL_IMAGE, GAN_UCHAR, 60, 64), mask = boolFromMat(m);
        int count = 0;
        ASSERT_TRUE(bImageProjectiveWarpThreaded(out.get(), mask.get(), &cam, gsrc.get(), nullptr, &cam, &kH, nullptr,
                                                 out.get(), mask.get(), host.callbacks(), &count, 0));
        // NORM_INF is the largest absolute difference, so a value of 0 means that every pixel
        // agrees exactly.
        EXPECT_EQ(cv::norm(toMat(out.get(), CV_8U), toMat(single.get(), CV_8U), cv::NORM_INF), 0.0) << n;
        EXPECT_EQ(cv::norm(boolToMat(mask.get()), boolToMat(singleMask.get()), cv::NORM_INF), 0.0) << n;
        // The count has to be the total over all threads. A lost or doubled band would show here
        // even if the pixels happened to match.
        EXPECT_EQ(count, singleCount) << n;
        // The hole of the destination mask stays invalid in the result mask.
        EXPECT_FALSE(vexa::bitGet(mask.get(), 12, 12));
    }
    // Without masks the rows are shared out in many small bands, the calling thread taking some.
    const cv::Mat tall = texturedMat(300, 90, CV_8UC1, 5);
    ImagePtr gtall = fromMat(tall, GAN_GREY_LEVEL_IMAGE);
    ImagePtr plain = makeImage(GAN_GREY_LEVEL_IMAGE, GAN_UCHAR, 290, 90);
    // singleCount is reused and now holds the count for the tall image, which the loop below
    // compares against. The value from the masked case is no longer needed.
    ASSERT_TRUE(bImageProjectiveWarp(plain.get(), nullptr, &cam, gtall.get(), nullptr, &cam, &kH, nullptr, plain.get(),
                                     nullptr, nullptr, &singleCount, 0));
    for (unsigned n : {2u, 8u, 15u}) {
        vexatest::posixCounters().threadCount = n;
        ImagePtr out = makeImage(GAN_GREY_LEVEL_IMAGE, GAN_UCHAR, 290, 90);
        int count = 0;
        ASSERT_TRUE(bImageProjectiveWarpThreaded(out.get(), nullptr, &cam, gtall.get(), nullptr, &cam, &kH, nullptr,
                                                 out.get(), nullptr, host.callbacks(), &count, 0));
        EXPECT_EQ(cv::norm(toMat(out.get(), CV_8U), toMat(plain.get(), CV_8U), cv::NORM_INF), 0.0) << n;
        EXPECT_EQ(count, singleCount) << n;
    }
    vexatest::posixCounters().threadCount = 4;
    QuillonCallbackStruct zero = zeroThreadTable(host.callbacks());
    ImagePtr out = makeImage(GAN_GREY_LEVEL_IMAGE, GAN_UCHAR, 60, 64);
    // Starting at -1 shows that the call really stores a count. With this table it is expected to
    // succeed and yet report 0 pixels.
    int count = -1;
    EXPECT_TRUE(bImageProjectiveWarpThreaded(out.get(), nullptr, &cam, gsrc.get(), nullptr, &cam, &kH, nullptr, out.get(),
                                             nullptr, &zero, &count, 0));
    EXPECT_EQ(count, 0);
}

// With the same camera on both sides and a null homography, each pixel maps onto itself. This
// isolates the rule for the image edge, where the 2x2 block no longer fits.
TEST(ProjectiveWarp, IdentityCopiesAndEdges)
{
    const cv::Mat src = texturedMat(12, 14, CV_32FC1, 2);
    ImagePtr gsrc = fromMat(src, GAN_GREY_LEVEL_IMAGE);
    ImagePtr dst = makeImage(GAN_GREY_LEVEL_IMAGE, GAN_FLOAT, 12, 14);
    const Gan_Camera cam = linearCamera(14, 12);
    int count = 0;
    ASSERT_TRUE(bImageProjectiveWarp(dst.get(), nullptr, &cam, gsrc.get(), nullptr, &cam, nullptr, nullptr, dst.get(),
                                     nullptr, nullptr, &count, 0));
    // A block corner may be at most row 10 and column 12 in a 12 by 14 image, which leaves 11 * 13
    // = 143 pixels.
    EXPECT_EQ(count, 11 * 13);  // the last row and column are edge pixels
    const cv::Mat out = toMat(dst.get(), CV_32F);
    EXPECT_LT(cv::norm(out(cv::Rect(0, 0, 13, 11)), src(cv::Rect(0, 0, 13, 11)), cv::NORM_INF), 1e-6);
    EXPECT_EQ(out.at<float>(11, 3), 0.0f);
    // With fillNearest the edge pixels take the nearest source pixel.
    ProjectiveWarpOptions opt;
    vProjectiveWarpOptionsInit(&opt);
    // The init call must come first, as it sets the defaults that this single change builds on.
    // Pixel (11, 3) was left at 0 above and must now equal the source.
    opt.fillNearest = 1;
    ASSERT_TRUE(bImageProjectiveWarp(dst.get(), nullptr, &cam, gsrc.get(), nullptr, &cam, nullptr, &opt, dst.get(),
                                     nullptr, nullptr, &count, 0));
    EXPECT_FLOAT_EQ(toMat(dst.get(), CV_32F).at<float>(11, 3), src.at<float>(11, 3));
}

// Each refused call must return false, and where a code is checked, the top error record must name
// the reason. The last case shows that an empty image counts as success.
TEST(ProjectiveWarp, CleanFailures)
{
    const cv::Mat src = texturedMat(12, 14, CV_32FC1, 2);
    ImagePtr gsrc = fromMat(src, GAN_GREY_LEVEL_IMAGE), dst = makeImage(GAN_GREY_LEVEL_IMAGE, GAN_FLOAT, 12, 14);
    ImagePtr rmask = makeImage(GAN_GREY_LEVEL_IMAGE, GAN_BOOL, 12, 14);
    const Gan_Camera cam = unitCamera();
    // A result mask without a destination mask has nothing to start from.
    EXPECT_FALSE(bImageProjectiveWarp(dst.get(), nullptr, &cam, gsrc.get(), nullptr, &cam, &kH, nullptr, dst.get(),
                                      rmask.get(), nullptr, nullptr, 0));
    EXPECT_EQ(topRecord().code, GAN_ERROR_INCOMPATIBLE);
    // Non-finite homography.
    Gan_Matrix33 bad = kH;
    // One infinite entry is enough to spoil the matrix. Only the return value is checked here, not
    // an error code.
    bad.xy = std::numeric_limits<double>::infinity();
    EXPECT_FALSE(bImageProjectiveWarp(dst.get(), nullptr, &cam, gsrc.get(), nullptr, &cam, &bad, nullptr, dst.get(),
                                      nullptr, nullptr, nullptr, 0));
    // A colour matrix on a grey source, and a grey-with-alpha source.
    ProjectiveWarpColorTransform t{1, {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}};
    ProjectiveWarpOptions opt;
    vProjectiveWarpOptionsInit(&opt);
    // The options hold just a pointer, so t has to stay alive for as long as opt is used in a
    // call.
    opt.colorTransform = &t;
    EXPECT_FALSE(bImageProjectiveWarp(dst.get(), nullptr, &cam, gsrc.get(), nullptr, &cam, &kH, &opt, dst.get(), nullptr,
                                      nullptr, nullptr, 0));
    EXPECT_EQ(topRecord().code, GAN_ERROR_ILLEGAL_TYPE);
    ImagePtr ga = makeImage(GAN_GREY_LEVEL_ALPHA_IMAGE, GAN_FLOAT, 12, 14);
    // The options are null here, so the colour transform from the case before cannot be what
    // causes the refusal; the source format alone must do it.
    EXPECT_FALSE(bImageProjectiveWarp(dst.get(), nullptr, &cam, ga.get(), nullptr, &cam, &kH, nullptr, dst.get(), nullptr,
                                      nullptr, nullptr, 0));
    EXPECT_EQ(topRecord().code, GAN_ERROR_ILLEGAL_IMAGE_FORMAT);
    // An empty destination is nothing to do.
    ImagePtr empty = makeImage(GAN_GREY_LEVEL_IMAGE, GAN_FLOAT, 0, 0);
    EXPECT_TRUE(bImageProjectiveWarp(empty.get(), nullptr, &cam, gsrc.get(), nullptr, &cam, &kH, nullptr, empty.get(),
                                     nullptr, nullptr, nullptr, 0));
}

// Runs the supersampled path through one options object that is changed from step to step.
// Settings carry over, so supersample stays on throughout and a step that must not affect the next
// has to undo its own.
TEST(SupersampledWarp, MixedFillCoverageAndBlur)
{
    const cv::Mat src = texturedMat(30, 34, CV_32FC1, 6);
    ImagePtr gsrc = fromMat(src, GAN_GREY_LEVEL_IMAGE);
    const Gan_Camera cam = unitCamera();
    ProjectiveWarpOptions opt;
    vProjectiveWarpOptionsInit(&opt);
    opt.supersample = 1;
    // Interior pixels equal the single-sample bilinear result.
    ImagePtr single = makeImage(GAN_GREY_LEVEL_IMAGE, GAN_FLOAT, 24, 28), super = makeImage(GAN_GREY_LEVEL_IMAGE, GAN_FLOAT, 24, 28);
    ASSERT_TRUE(bImageProjectiveWarp(single.get(), nullptr, &cam, gsrc.get(), nullptr, &cam, &kH, nullptr, single.get(),
                                     nullptr, nullptr, nullptr, 0));
    int count = 0;
    ASSERT_TRUE(bImageProjectiveWarp(super.get(), nullptr, &cam, gsrc.get(), nullptr, &cam, &kH, &opt, super.get(),
                                     nullptr, nullptr, &count, 0));
    EXPECT_GT(count, 24 * 28 / 2);
    const cv::Mat a = toMat(single.get(), CV_32F), b = toMat(super.get(), CV_32F);
    int same = 0;
    for (int y = 0; y < 24; ++y)
        for (int x = 0; x < 28; ++x)
            if (a.at<float>(y, x) != 0.0f) {  // written by the single-sample path: an interior block
                EXPECT_NEAR(a.at<float>(y, x), b.at<float>(y, x), 1e-5) << y << "," << x;
                ++same;
            }
    EXPECT_GT(same, 300);
    // Without a result mask an RGBA result carries the coverage in alpha.
    ImagePtr rgba = makeImage(GAN_RGB_COLOUR_ALPHA_IMAGE, GAN_FLOAT, 24, 28);
    ASSERT_TRUE(bImageProjectiveWarp(rgba.get(), nullptr, &cam, gsrc.get(), nullptr, &cam, &kH, &opt, rgba.get(), nullptr,
                                     nullptr, nullptr, 0));
    // Channels are interleaved, so alpha of pixel 5 in row 5 is element 4 * 5 + 3 = 23. Under kH
    // this pixel lands near column 7.55 and row 3.19 of the source, well inside, so its coverage
    // is full.
    EXPECT_NEAR(rgba->row.f[5][4 * 5 + 3], 1.0f, 1e-6);
    // Blend over with coverage 0.25 (a source mask weight of a quarter).
    ImagePtr over = fromMat(cv::Mat(24, 28, CV_32FC3, cv::Scalar(1, 1, 1)), GAN_RGB_COLOUR_IMAGE);
    ImagePtr zeroSrc = makeImage(GAN_GREY_LEVEL_IMAGE, GAN_FLOAT, 30, 34);
    // A float source mask acts as a weight per pixel instead of a yes or no. The source is black
    // and the destination white, so the blend gives 0.25 * 0 + 0.75 * 1 = 0.75.
    ImagePtr quarter = fromMat(cv::Mat(30, 34, CV_32FC1, cv::Scalar(0.25)), GAN_GREY_LEVEL_IMAGE);
    opt.blendOver = 1;
    ASSERT_TRUE(bImageProjectiveWarp(over.get(), nullptr, &cam, zeroSrc.get(), quarter.get(), &cam, nullptr, &opt,
                                     over.get(), nullptr, nullptr, nullptr, 0));
    EXPECT_NEAR(over->row.f[5][3 * 5], 0.75f, 1e-5);
    // The options are used again below, and blending left on would mix the old destination into
    // the blur results.
    opt.blendOver = 0;
    // A degenerate blur footprint samples the nearest pixel only.
    ImagePtr cov = makeImage(GAN_RGB_COLOUR_IMAGE, GAN_FLOAT, 30, 34);
    opt.blurCovariance = cov.get();
    ImagePtr blurred = makeImage(GAN_GREY_LEVEL_IMAGE, GAN_FLOAT, 30, 34);
    ASSERT_TRUE(bImageProjectiveWarp(blurred.get(), nullptr, &cam, gsrc.get(), nullptr, &cam, nullptr, &opt, blurred.get(),
                                     nullptr, nullptr, nullptr, 0));
    // The whole image is compared, last row and column included. Nearest sampling needs no 2x2
    // block, so the edge pixels that plain bilinear sampling leaves out are filled as well.
    EXPECT_LT(cv::norm(toMat(blurred.get(), CV_32F), src, cv::NORM_INF), 1e-6);
    // A covariance image smaller than the destination leaves the rest uncovered instead of reading past it.
    ImagePtr small = makeImage(GAN_RGB_COLOUR_IMAGE, GAN_FLOAT, 5, 5);
    opt.blurCovariance = small.get();
    // A result mask is accepted only together with a destination mask, so an all-valid one is
    // supplied. Then the result mask shows coverage alone: set at 2, 2 within the 5 by 5
    // covariance image, clear at 20, 20 beyond it.
    ImagePtr dm = boolFromMat(cv::Mat(30, 34, CV_8U, cv::Scalar(1))), rm = makeImage(GAN_GREY_LEVEL_IMAGE, GAN_BOOL, 30, 34);
    ASSERT_TRUE(bImageProjectiveWarp(blurred.get(), dm.get(), &cam, gsrc.get(), nullptr, &cam, nullptr, &opt, blurred.get(),
                                     rm.get(), nullptr, nullptr, 0));
    EXPECT_TRUE(vexa::bitGet(rm.get(), 2, 2));
    EXPECT_FALSE(vexa::bitGet(rm.get(), 20, 20));
    // Unknown sample weightings are refused.
    opt.sampleWeighting = 5;
    EXPECT_FALSE(bImageProjectiveWarp(blurred.get(), nullptr, &cam, gsrc.get(), nullptr, &cam, nullptr, &opt, blurred.get(),
                                      nullptr, nullptr, nullptr, 0));
    EXPECT_EQ(topRecord().code, GAN_ERROR_ILLEGAL_TYPE);
}

// Checks that a result pixel is valid only if it lies in the window and is also valid in the
// destination mask. The result mask is a separate image here, not the destination mask updated in
// place.
TEST(ProjectiveWarp, WindowModeKeepsDestinationMaskHoles)
{
    const cv::Mat src = texturedMat(20, 20, CV_32FC1, 3);
    ImagePtr gsrc = fromMat(src, GAN_GREY_LEVEL_IMAGE), dst = makeImage(GAN_GREY_LEVEL_IMAGE, GAN_FLOAT, 20, 20);
    cv::Mat m(20, 20, CV_8U, cv::Scalar(1));
    m.at<uint8_t>(5, 5) = 0;
    ImagePtr dmask = boolFromMat(m), rmask = makeImage(GAN_GREY_LEVEL_IMAGE, GAN_BOOL, 20, 20);
    const Gan_Camera cam = unitCamera();
    ProjectiveWarpOptions opt;
    vProjectiveWarpOptionsInit(&opt);
    opt.windowMode = 1;
    // The window covers half of the 400 pixels. The neighbours 5, 5 and 5, 6 both lie inside it,
    // so the difference between them can come only from the hole in the destination mask.
    opt.window = Gan_ImageWindow{0, 0, 20, 10};
    ASSERT_TRUE(bImageProjectiveWarp(dst.get(), dmask.get(), &cam, gsrc.get(), nullptr, &cam, nullptr, &opt, dst.get(),
                                     rmask.get(), nullptr, nullptr, 0));
    EXPECT_FALSE(vexa::bitGet(rmask.get(), 5, 5));
    EXPECT_TRUE(vexa::bitGet(rmask.get(), 5, 6));
    EXPECT_FALSE(vexa::bitGet(rmask.get(), 12, 6));  // outside the window: untouched
}

// Covers a linear destination camera with a nonlinear source camera, and rebuilds the expected
// value from the warp function itself instead of from a homography.
TEST(ProjectiveWarp, DistortedSourceCameraPath)
{
    const cv::Mat src = texturedMat(40, 50, CV_32FC1, 4);
    ImagePtr gsrc = fromMat(src, GAN_GREY_LEVEL_IMAGE), dst = makeImage(GAN_GREY_LEVEL_IMAGE, GAN_FLOAT, 40, 50);
    Gan_Camera destCam{}, srcCam{};
    gan_camera_build_linear(&destCam, 25.0, 50.0, 40.0, 25.0, 20.0);
    // The shared numbers match those of destCam, so the warp coefficients are the only difference
    // between the cameras. With all of them zero this would be a plain copy.
    ASSERT_TRUE(gan_camera_set_common_fields(&srcCam, GAN_FIXED_CORNER_WARP, 25.0, 50.0, 40.0, 25.0, 20.0));
    for (int i = 0; i < 12; ++i) srcCam.nonlinear.par[i] = 0.5 * kK[i];
    int count = 0;
    ASSERT_TRUE(bImageProjectiveWarp(dst.get(), nullptr, &destCam, gsrc.get(), nullptr, &srcCam, nullptr, nullptr, dst.get(),
                                     nullptr, nullptr, &count, 0));
    EXPECT_GT(count, 1500);
    // Reference: the same cameras, the warp applied in double precision.
    float k[12];
    // The displacement function takes floats, so the coefficients are read back from the camera
    // and narrowed. This keeps the halving in one place.
    for (int i = 0; i < 12; ++i) k[i] = float(srcCam.nonlinear.par[i]);
    const cv::Mat ours = toMat(dst.get(), CV_32F);
    int checked = 0;
    for (int y = 3; y < 37; ++y)
        for (int x = 3; x < 47; ++x) {
            // Pixel centres become normalised camera coordinates by taking off the principal point
            // and dividing by the focal length. Column 25 gives (25.5 - 25) / 50 = 0.01.
            const float nx = (x + 0.5f - 25.0f) / 50.0f, ny = (y + 0.5f - 20.0f) / 40.0f;
            const fcw::Warp d = fcw::displacement(k, nx, ny);
            // The displacement is added in normalised coordinates, before scaling to pixels. It
            // runs from the undistorted to the distorted position, which is the direction sampling
            // needs, so no inverse has to be solved.
            const double sx = 50.0 * (nx + d.dx) + 25.0, sy = 40.0 * (ny + d.dy) + 20.0;
            const double X = sx - 0.5, Y = sy - 0.5;
            const int c0 = int(std::floor(X)), r0 = int(std::floor(Y));
            // The limits 38 and 48 are the source size of 40 by 50 minus 2, the same block rule as
            // in referenceWarp, and must change along with the size of src.
            if (r0 < 0 || c0 < 0 || r0 > 38 || c0 > 48) continue;
            const double fx = X - c0, fy = Y - r0;
            const double ref = (1 - fx) * (1 - fy) * src.at<float>(r0, c0) + fx * (1 - fy) * src.at<float>(r0, c0 + 1) +
                               (1 - fx) * fy * src.at<float>(r0 + 1, c0) + fx * fy * src.at<float>(r0 + 1, c0 + 1);
            // The tolerance is ten times wider than in the homography test, as the normalised
            // coordinates and coefficients are floats here and their rounding is scaled up by the
            // focal lengths.
            EXPECT_NEAR(ours.at<float>(y, x), ref, 1e-3) << y << "," << x;
            ++checked;
        }
    // The loop visits 34 * 44 = 1496 pixels, so about two thirds must pass the bounds check for
    // the test to mean anything.
    EXPECT_GT(checked, 1000);
}
