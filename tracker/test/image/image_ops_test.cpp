// Down-resolution, threaded smoothing, field doubling and the chamfer map.
#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <utility>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "image/chamfer.h"
#include "image/downres.h"
#include "image/threaded_smoothing.h"
#include "image/utils.h"
#include "testing/posix_callbacks.h"
#include "testing/processor_test_util.h"

using namespace proctest;

namespace {

// A float image whose rows sit inside a block of NaN: NaN rows above and below, NaN columns either
// side, so a read beyond the first or last row or past a row's ends spoils the output.
struct NanFramed {
    // Holds the pixels that image points into, so it must live as long as image does. Members are
    // destroyed in reverse order, which releases the image before its memory.
    std::vector<float> block;
    ImagePtr image;
};

// Copies m into the middle of a larger NaN block and lays an image over that middle part. The
// image's row pitch spans the NaN columns too, so stepping from row to row skips them.
NanFramed nanFramed(const cv::Mat& m, Gan_ImageFormat format)
{
    constexpr size_t kRows = 3, kFloats = 8;
    // Counted in floats, not pixels: 83 colour columns give a width of 249 and a pitch of 249 + 16
    // = 265.
    const size_t width = size_t(m.cols) * size_t(m.channels()), pitch = width + 2 * kFloats;
    NanFramed f;
    f.block.assign((size_t(m.rows) + 2 * kRows) * pitch, std::nanf(""));
    float* first = f.block.data() + kRows * pitch + kFloats;
    for (int r = 0; r < m.rows; ++r) std::copy_n(m.ptr<float>(r), width, first + size_t(r) * pitch);
    // The pitch and the size are passed in bytes. Counted from first, rows * pitch floats end
    // inside the first NaN row below the image, so the stated size stays within the block.
    f.image.reset(gan_image_form_data(nullptr, format, GAN_FLOAT, unsigned(m.rows), unsigned(m.cols),
                                      pitch * sizeof(float), first, size_t(m.rows) * pitch * sizeof(float)));
    return f;
}

}  // namespace

// Judges each smoothed image in three ways: where it is NaN, how close it comes to OpenCV's blur,
// and whether it equals the unthreaded passes exactly. The last must hold for every thread count,
// so the way the rows are split may not change even the rounding.
TEST(Smoothing, MatchesGaussianBlurAndThreadCounts)
{
    vexatest::PosixHost host;
    // The short image is thinner than the longest mask: every row's support wraps both borders. The
    // colour image interleaves its channels in the rows the float kernels filter. The 3-tap mask is
    // shorter than the block of output rows the filter along y makes at once.
    // With NaN spots, the source also lies inside a block of NaN: NaN must cover each spot's support
    // (in its own channel) and nothing else, so a row, tap or column read outside an output pixel's
    // support shows. The spots sit on four consecutive rows, so some block of output rows starts at
    // each offset from them, and their supports do not share columns.
    for (int cvType : {CV_32FC1, CV_32FC3})
    for (int rows : {57, 5})
    for (double sigma : {0.3, 0.5, 1.0, 2.3})
    for (bool spots : {false, true}) {
        const cv::Mat src = texturedMat(rows, 83, cvType, 17);
        const Gan_ImageFormat format = CV_MAT_CN(cvType) == 3 ? GAN_RGB_COLOUR_IMAGE : GAN_GREY_LEVEL_IMAGE;
        ImagePtr g = fromMat(src, format);
        // The mask reaches floor(4 * sigma) pixels to each side. Sigma 0.3 gives 3 taps and 2.3
        // gives 2 * 9 + 1 = 19, far more than the 5 rows of the short image.
        const int taps = 2 * int(std::floor(4 * sigma)) + 1, half = taps / 2, ch = CV_MAT_CN(cvType);
        cv::Mat ref;
        cv::GaussianBlur(src, ref, cv::Size(taps, taps), sigma, sigma, cv::BORDER_REPLICATE);
        // The separable passes over the whole image, which the bands must equal bit for bit.
        Gan_Mask1D* mask = gan_gauss_mask_new(GAN_FLOAT, sigma, unsigned(taps), 1.0, nullptr);
        // Along x first, then along y. Float rounding depends on the order of the passes, so the
        // reference has to use the same one for the exact comparison below.
        ImagePtr across(gan_image_convolve1Dx_q(g.get(), GAN_ALL_CHANNELS, GAN_EDGE_BEHAVIOUR_REPEAT, mask, nullptr));
        ImagePtr whole(gan_image_convolve1Dy_q(across.get(), GAN_ALL_CHANNELS, GAN_EDGE_BEHAVIOUR_REPEAT, mask, nullptr));
        gan_mask1D_free(mask);
        const cv::Mat first = toMat(whole.get(), cvType).reshape(1);
        // One channel with ch times the columns, so that channel c of pixel u sits at column u *
        // ch + c, the index spoilt uses.
        ref = ref.reshape(1);
        cv::Mat spotted = src.clone(), spoilt = cv::Mat::zeros(rows, 83 * ch, CV_8U);
        for (int k = 0; spots && k < 4; ++k) {
            // The spots start at row 26 of 57 or row 0 of 5. Their columns are 9, 30, 51 and 72;
            // with the widest reach of 9 they cover 0..18, 21..39, 42..60 and 63..81, so none
            // overlap.
            const int y = rows / 2 - 2 + k, x = 9 + 21 * k, c = k % ch;
            spotted.ptr<float>(y)[x * ch + c] = std::nanf("");
            for (int v = std::max(0, y - half); v <= std::min(rows - 1, y + half); ++v)
                for (int u = std::max(0, x - half); u <= std::min(82, x + half); ++u)
                    spoilt.at<uint8_t>(v, u * ch + c) = 1;
        }
        NanFramed framed = nanFramed(spotted, format);
        ASSERT_TRUE(framed.image);
        // 15 threads are more than the short image has rows, so this also covers a split with less
        // than one row per thread.
        for (unsigned n : {1u, 2u, 8u, 15u}) {
            vexatest::posixCounters().threadCount = n;
            // Both start as 1 x 1, so the call itself has to give them the source's size.
            ImagePtr dst = makeImage(format, GAN_FLOAT, 1, 1), tmp = makeImage(format, GAN_FLOAT, 1, 1);
            Gan_Image* source = spots ? framed.image.get() : g.get();
            ASSERT_EQ(pgiThreadedSmoothImage(host.callbacks(), source, dst.get(), tmp.get(), sigma), dst.get());
            cv::Mat ours = toMat(dst.get(), cvType).reshape(1);
            cv::Mat isNan(ours.size(), CV_8U);  // by hand: OpenCV finds NaN != NaN false in its vector loops
            for (int v = 0; v < ours.rows; ++v)
                for (int u = 0; u < ours.cols; ++u) isNan.at<uint8_t>(v, u) = std::isnan(ours.at<float>(v, u));
            // Both images hold 0 or 1, so this counts the floats that are NaN without reason as
            // well as those that should be NaN and are not. Without spots spoilt is all zero and
            // no NaN may appear.
            EXPECT_EQ(cv::countNonZero(isNan != spoilt), 0) << sigma << " " << n << " " << spots;
            // The pixels already judged as NaN are set to zero on both sides, since a norm over
            // NaN says nothing. The references are cloned because the next thread count needs them
            // unchanged.
            ours.setTo(0.0f, spoilt);
            cv::Mat sameRef = ref.clone(), sameFirst = first.clone();
            sameRef.setTo(0.0f, spoilt);
            sameFirst.setTo(0.0f, spoilt);
            EXPECT_LT(cv::norm(ours, sameRef, cv::NORM_INF), 2e-5) << sigma << " " << n << " " << spots;
            // Zero tolerance, unlike the OpenCV comparison above: the bands have to repeat the
            // arithmetic of the whole-image passes.
            EXPECT_EQ(cv::norm(ours, sameFirst, cv::NORM_INF), 0.0) << sigma << " " << n << " " << spots;
        }
    }
    // The count is shared state outside this test, so it is put back to 4 for whatever runs next.
    vexatest::posixCounters().threadCount = 4;
}

TEST(Smoothing, ColourEightBitAndThreadCountZero)
{
    vexatest::PosixHost host;
    vexatest::posixCounters().threadCount = 3;
    const cv::Mat src = texturedMat(40, 41, CV_8UC3, 5);
    ImagePtr g = fromMat(src, GAN_RGB_COLOUR_IMAGE);
    ImagePtr dst = makeImage(GAN_RGB_COLOUR_IMAGE, GAN_UCHAR, 1, 1), tmp = makeImage(GAN_RGB_COLOUR_IMAGE, GAN_UCHAR, 1, 1);
    ASSERT_TRUE(pgiThreadedSmoothImage(host.callbacks(), g.get(), dst.get(), tmp.get(), 1.0));
    cv::Mat ref;
    // Sigma 1.0 gives 2 * 4 + 1 = 9 taps, the size passed to OpenCV here.
    cv::GaussianBlur(src, ref, cv::Size(9, 9), 1.0, 1.0, cv::BORDER_REPLICATE);
    // Our two passes round to 8 bits in between, OpenCV does not: one level apart at most.
    EXPECT_LE(cv::norm(toMat(dst.get(), CV_8UC3), ref, cv::NORM_INF), 1.0);
    QuillonCallbackStruct zero = zeroThreadTable(host.callbacks());
    // Already as large as the source, so its pixels can be examined after a call that succeeds
    // without writing any. The zero norm below relies on makeImage handing out zeroed pixels.
    ImagePtr d0 = makeImage(GAN_RGB_COLOUR_IMAGE, GAN_UCHAR, 40, 41);
    EXPECT_EQ(pgiThreadedSmoothImage(&zero, g.get(), d0.get(), tmp.get(), 1.0), d0.get());
    EXPECT_EQ(cv::norm(toMat(d0.get(), CV_8UC3), cv::NORM_INF), 0.0);  // unwritten
    vexatest::posixCounters().threadCount = 4;
    // A sigma that is not a number must be refused with a null result. The thread count is back at
    // 4 by now, so zero threads cannot be the cause.
    EXPECT_EQ(pgiThreadedSmoothImage(host.callbacks(), g.get(), d0.get(), tmp.get(), std::nan("")), nullptr);
}

TEST(DownRes, HalvingMatchesInterArea)
{
    for (int cvType : {CV_8UC1, CV_32FC3}) {
        const cv::Mat src = texturedMat(60, 80, cvType, 3);
        const Gan_ImageFormat fmt = CV_MAT_CN(cvType) == 3 ? GAN_RGB_COLOUR_IMAGE : GAN_GREY_LEVEL_IMAGE;
        ImagePtr g = fromMat(src, fmt);
        ImagePtr out(pgiDownResImage(g.get(), 30, 40, DOWNRES_HALVE, nullptr, 0.0f));
        ASSERT_TRUE(out);
        cv::Mat ref;
        cv::resize(src, ref, cv::Size(40, 30), 0, 0, cv::INTER_AREA);
        // With a factor of exactly 2, INTER_AREA takes the mean of each 2 x 2 block. The 8-bit
        // result must match it exactly, rounding included, while float may differ by 1e-6.
        EXPECT_LE(cv::norm(toMat(out.get(), cvType), ref, cv::NORM_INF), CV_MAT_DEPTH(cvType) == CV_8U ? 0.0 : 1e-6);
    }
}

TEST(DownRes, ChecksAndCodes)
{
    ImagePtr g = fromMat(texturedMat(10, 8, CV_8UC1, 1), GAN_GREY_LEVEL_IMAGE);
    ImagePtr ok(pgiDownResImage(g.get(), 5, 4, DOWNRES_HALVE, nullptr, 0.0f));
    EXPECT_TRUE(ok);
    // The source is 10 high and 8 wide. In turn: width 3 is not half of 8, width 8 is not halved
    // at all, height 0 is empty, height 11 exceeds the source, and 7 is no known method.
    struct { int h, w, method; int code; } bad[] = {{5, 3, DOWNRES_HALVE, GAN_ERROR_INCOMPATIBLE},
                                                    {5, 8, DOWNRES_HALVE, GAN_ERROR_INCOMPATIBLE},
                                                    {0, 4, DOWNRES_HALVE, GAN_ERROR_INCOMPATIBLE},
                                                    {11, 4, DOWNRES_GAUSSIAN, GAN_ERROR_INCOMPATIBLE},
                                                    {5, 4, 7, GAN_ERROR_ILLEGAL_TYPE}};
    for (const auto& b : bad) {
        EXPECT_EQ(pgiDownResImage(g.get(), b.h, b.w, b.method, nullptr, 1.0f), nullptr);
        EXPECT_EQ(topRecord().code, b.code);
        EXPECT_STREQ(topRecord().func_name, "pgiDownResImage");
    }
    // The size is right but the type is float while the source is 8-bit, so the type alone causes
    // the refusal.
    ImagePtr wrongDest = makeImage(GAN_GREY_LEVEL_IMAGE, GAN_FLOAT, 5, 4);
    EXPECT_EQ(pgiDownResImage(g.get(), 5, 4, DOWNRES_HALVE, wrongDest.get(), 0.0f), nullptr);
    EXPECT_EQ(topRecord().code, GAN_ERROR_INCOMPATIBLE);
}

TEST(DownRes, GaussianMasks)
{
    // The masks keep their taps in this buffer instead of owning them, as the check against block
    // + 3 below shows, so it has to outlive them. The largest use here is 3 masks of 3 taps.
    float block[64];
    // 8 -> 4: shared mask centred between pixels, last tap 0.
    Gan_Mask1D** m = apCreateMasks(5, 4, 8, block, 1.0f);
    ASSERT_NE(m, nullptr);
    // First and last output hold the same pointer: with a whole ratio every output sees its source
    // pixels at the same offsets, so one mask serves them all.
    EXPECT_EQ(m[0], m[3]);
    EXPECT_EQ(block[4], 0.0f);
    // The four used taps lie at -1.5, -0.5, 0.5 and 1.5 from the centre. Tap 1 is therefore
    // exp(-0.5 * 0.5 * 0.5), and taps 0 and 3 are equal.
    EXPECT_FLOAT_EQ(block[1], float(std::exp(-0.5 * 0.25)));
    EXPECT_FLOAT_EQ(block[0], block[3]);
    vFreeMasks(m, 4);
    // 9 -> 3: odd ratio, taps centred on a pixel.
    m = apCreateMasks(5, 3, 9, block, 1.0f);
    // Five taps at -2..2, so the centre is tap 2 with weight exp(0) = 1 and its neighbour is
    // exp(-0.5).
    EXPECT_FLOAT_EQ(block[2], 1.0f);
    EXPECT_FLOAT_EQ(block[1], float(std::exp(-0.5)));
    vFreeMasks(m, 3);
    // 5 -> 3: every output its own mask.
    m = apCreateMasks(3, 3, 5, block, 1.0f);
    EXPECT_NE(m[0], m[1]);
    // The masks lie one after another in the buffer, three taps each, so the second starts at
    // float 3.
    EXPECT_EQ(m[1]->data.f, block + 3);
    vFreeMasks(m, 3);
}

TEST(DownRes, GaussianAndSincResample)
{
    // A constant image stays constant under both methods; one axis kept leaves it untouched.
    cv::Mat c(40, 60, CV_32FC1, cv::Scalar(0.625));
    ImagePtr g = fromMat(c, GAN_GREY_LEVEL_IMAGE);
    ImagePtr gauss(pgiDownResImage(g.get(), 40, 20, DOWNRES_GAUSSIAN, nullptr, 1.0f));
    ASSERT_TRUE(gauss);
    // Pixels near the border lose part of their mask. The result stays at 0.625 there only if the
    // weights that remain are scaled to a sum of 1.
    EXPECT_LT(cv::norm(toMat(gauss.get(), CV_32F) - 0.625, cv::NORM_INF), 1e-6);
    ImagePtr src100 = fromMat(cv::Mat(100, 100, CV_32FC1, cv::Scalar(0.25)), GAN_GREY_LEVEL_IMAGE);
    ImagePtr sinc(pgiDownResImage(src100.get(), 10, 10, DOWNRES_SINC, nullptr, 20.0f));
    ASSERT_TRUE(sinc);
    EXPECT_LT(cv::norm(toMat(sinc.get(), CV_32F) - 0.25, cv::NORM_INF), 1e-5);
    // Exact odd ratio refused; a cropped source is centred.
    ImagePtr src30 = fromMat(cv::Mat(30, 30, CV_32FC1, cv::Scalar(0.5)), GAN_GREY_LEVEL_IMAGE);
    // 30 / 10 = 3 is odd and refused, whereas 100 / 10 = 10 above is even and accepted.
    EXPECT_EQ(pgiDownResImage(src30.get(), 10, 10, DOWNRES_SINC, nullptr, 4.0f), nullptr);
    bool sawSize = false;
    // Searches the whole trace, as the size error may lie beneath records added by the outer
    // calls.
    for (const auto& r : traceRecords()) sawSize |= r.code == GAN_ERROR_INCOMPATIBLE;
    EXPECT_TRUE(sawSize);
    ImagePtr src105 = fromMat(cv::Mat(105, 100, CV_32FC1, cv::Scalar(0.5)), GAN_GREY_LEVEL_IMAGE);
    ImagePtr dst10 = makeImage(GAN_GREY_LEVEL_IMAGE, GAN_FLOAT, 10, 10);
    // 105 rows over 10 outputs give a ratio of 10, so 100 rows are used and 5 are left over. Half
    // of these, rounded down, is the offset of 2. The caller frees the returned view.
    Gan_Image* view = pgiResampledSincImage(src105.get(), dst10.get());
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->height, 100u);
    EXPECT_EQ(view->offset_y, 2);
    EXPECT_EQ(view->offset_x, 0);
    gan_image_free(view);
    // A diameter below 1 gives an empty mask and an all-zero result.
    ImagePtr z(pgiDownResImage(src100.get(), 10, 10, DOWNRES_SINC, nullptr, 0.5f));
    ASSERT_TRUE(z);
    EXPECT_EQ(cv::norm(toMat(z.get(), CV_32F), cv::NORM_INF), 0.0);
}

// Sinc reduction of textured images: each output is the window's weighted mean with the function's
// own mask (computed here in double, borders included), and a grey image gives bit for bit the first
// channel of the colour image made of three copies of it (grey rows are summed several outputs at a
// time, colour ones one at a time).
TEST(DownRes, SincWeightedMeanAndGreyEqualsColour)
{
    for (int depth : {CV_8U, CV_16U, CV_32F})
        for (const auto& [factor, diameter] : {std::pair{2, 4.0f}, std::pair{4, 7.0f}}) {
            const cv::Mat grey = texturedMat(24 * factor, 40 * factor, CV_MAKETYPE(depth, 1), 9);
            cv::Mat colour;
            cv::merge(std::vector<cv::Mat>{grey, grey, grey}, colour);
            ImagePtr g = fromMat(grey, GAN_GREY_LEVEL_IMAGE), c = fromMat(colour, GAN_RGB_COLOUR_IMAGE);
            ImagePtr rg(pgiDownResImage(g.get(), 24, 40, DOWNRES_SINC, nullptr, diameter));
            ImagePtr rc(pgiDownResImage(c.get(), 24, 40, DOWNRES_SINC, nullptr, diameter));
            ASSERT_TRUE(rg && rc);
            const cv::Mat a = toMat(rg.get(), CV_MAKETYPE(depth, 1)), b = toMat(rc.get(), CV_MAKETYPE(depth, 3));
            std::vector<cv::Mat> planes;
            cv::split(b, planes);
            EXPECT_EQ(cv::norm(a, planes[0], cv::NORM_INF), 0.0) << depth << " " << factor;

            Gan_Matrix_f* mask = pResampledSincMask(g.get(), rg.get(), diameter);
            ASSERT_NE(mask, nullptr);
            // Places the mask so that its middle falls on the middle of the factor x factor block.
            // A mask 4 wide at factor 2 would give o = 1 - 2 = -1, so output 0 would cover source
            // pixels -1..2, centred between pixels 0 and 1.
            const int c2 = int(mask->rows), o = factor / 2 - c2 / 2;
            const double unit = depth == CV_8U ? 255.0 : depth == CV_16U ? 65535.0 : 1.0;
            // Zero marks float, where the mean is compared as it is and not cut into levels.
            const double levels = depth == CV_8U ? 256.0 : depth == CV_16U ? 65536.0 : 0.0;
            double worst = 0;
            cv::Mat gd;
            grey.convertTo(gd, CV_64F, 1.0 / unit);
            for (int r = 0; r < 24; ++r)
                for (int col = 0; col < 40; ++col) {
                    double acc = 0, wsum = 0;
                    for (int i = 0; i < c2; ++i)
                        for (int j = 0; j < c2; ++j) {
                            const int y = r * factor + o + i, x = col * factor + o + j;
                            // A tap outside the image adds neither value nor weight, so dividing
                            // by wsum gives the mean of the taps that remain.
                            if (y < 0 || x < 0 || y >= grey.rows || x >= grey.cols) continue;
                            // The mask is stored column by column: element (i, j) is at j * rows +
                            // i.
                            const double w = mask->data[size_t(j) * mask->rows + size_t(i)];
                            acc += w * gd.at<double>(y, x);
                            wsum += w;
                        }
                    const double mean = acc / wsum;
                    // Integer outputs divide 0..1 into equal levels and round down: at 8 bits a
                    // mean of 0.5 becomes 128. The clamp just below 1 makes a full-scale mean 255
                    // and not 256.
                    const double expected = levels ? std::floor(std::clamp(mean, 0.0, 1.0 - 1e-12) * levels) : mean;
                    const double got = depth == CV_32F ? a.at<float>(r, col)
                                                       : depth == CV_8U ? a.at<uint8_t>(r, col) : a.at<uint16_t>(r, col);
                    // Integer errors count in levels and float errors in units of 1e-5, so the
                    // single limit of 1.0 below serves both.
                    worst = std::max(worst, std::fabs(got - expected) / (levels ? 1.0 : 1e-5));
                }
            gan_matf_free(mask);
            // Integer outputs may fall one level off where float rounding crosses a level boundary.
            EXPECT_LE(worst, 1.0) << depth << " " << factor;
        }
}

TEST(FieldDoubling, RowsAndMasks)
{
    cv::Mat field = (cv::Mat_<uint8_t>(2, 3) << 0, 0, 0, 100, 100, 100);
    ImagePtr src = fromMat(field, GAN_GREY_LEVEL_IMAGE);
    ImagePtr dst = makeImage(GAN_GREY_LEVEL_IMAGE, GAN_UCHAR, 1, 1), dmask = makeImage(GAN_GREY_LEVEL_IMAGE, GAN_BOOL, 1, 1);
    ASSERT_TRUE(bDoubleHeightImage(src.get(), nullptr, dst.get(), dmask.get()));
    const cv::Mat out = toMat(dst.get(), CV_8U);
    ASSERT_EQ(out.rows, 4);
    EXPECT_EQ(out.at<uint8_t>(0, 1), 0);
    // Frame row r lies at source row (r + 0.5) / 2 - 0.5. Rows 1 and 2 lie at 0.25 and 0.75,
    // giving 25 and 75, while rows 0 and 3 fall outside and repeat the nearest source row.
    EXPECT_EQ(out.at<uint8_t>(1, 1), 25);
    EXPECT_EQ(out.at<uint8_t>(2, 1), 75);
    EXPECT_EQ(out.at<uint8_t>(3, 1), 100);
    // Full mask: every frame pixel valid; a hole invalidates the four frame rows around it.
    const cv::Mat big = texturedMat(6, 7, CV_8UC1, 3);
    ImagePtr bsrc = fromMat(big, GAN_GREY_LEVEL_IMAGE);
    cv::Mat m(6, 7, CV_8U, cv::Scalar(1));
    ImagePtr full = boolFromMat(m);
    ASSERT_TRUE(bDoubleHeightImage(bsrc.get(), full.get(), dst.get(), dmask.get()));
    EXPECT_EQ(cv::countNonZero(boolToMat(dmask.get())), 12 * 7);
    m.at<uint8_t>(3, 2) = 0;
    ImagePtr holed = boolFromMat(m);
    ASSERT_TRUE(bDoubleHeightImage(bsrc.get(), holed.get(), dst.get(), dmask.get()));
    const cv::Mat dm = boolToMat(dmask.get());
    // Frame rows 5 to 8 lie at source rows 2.25, 2.75, 3.25 and 3.75, and each blends in source
    // row 3, where the hole is. Row 4 lies at 1.75, between rows 1 and 2, and stays valid.
    for (int r = 5; r <= 8; ++r) EXPECT_EQ(dm.at<uint8_t>(r, 2), 0) << r;
    EXPECT_EQ(dm.at<uint8_t>(4, 2), 1);
    EXPECT_EQ(toMat(dst.get(), CV_8U).at<uint8_t>(6, 2), 0);  // cleared, not an earlier frame's pixel
    // An empty mask leaves an all-clear destination mask.
    ImagePtr none = makeImage(GAN_GREY_LEVEL_IMAGE, GAN_BOOL, 6, 7);
    ASSERT_TRUE(bDoubleHeightImage(bsrc.get(), none.get(), dst.get(), dmask.get()));
    EXPECT_EQ(cv::countNonZero(boolToMat(dmask.get())), 0);
    // Vector fields are refused with code 39; a mask of the wrong size with 7.
    ImagePtr vf = makeImage(GAN_VECTOR_FIELD_2D, GAN_FLOAT, 3, 3);
    EXPECT_FALSE(bDoubleHeightImage(vf.get(), nullptr, dst.get(), dmask.get()));
    EXPECT_EQ(topRecord().code, GAN_ERROR_ILLEGAL_IMAGE_FORMAT);
    ImagePtr small = makeImage(GAN_GREY_LEVEL_IMAGE, GAN_BOOL, 2, 3);
    EXPECT_FALSE(bDoubleHeightImage(bsrc.get(), small.get(), dst.get(), dmask.get()));
    EXPECT_EQ(topRecord().code, GAN_ERROR_INCOMPATIBLE);
}

namespace {

// Exact 2-3 chamfer distance to the nearest outside pixel (the image's exterior counts as outside).
cv::Mat exactChamfer(const cv::Mat& mask)
{
    // A frame of zeros one pixel wide stands for the exterior, so the neighbour reads below need
    // no bounds tests.
    const int H = mask.rows + 2, W = mask.cols + 2;
    cv::Mat d(H, W, CV_32S, cv::Scalar(0));
    for (int r = 0; r < mask.rows; ++r)
        for (int c = 0; c < mask.cols; ++c)
            if (mask.at<uint8_t>(r, c)) d.at<int>(r + 1, c + 1) = 1 << 20;
    // The first pass goes down and right and takes distances from above and from the left. The
    // second runs the other way with s reversed and takes them from below and from the right.
    // Together they carry the distance in from all sides.
    for (int pass = 0; pass < 2; ++pass)
        for (int rr = 1; rr < H - 1; ++rr)
            for (int cc = 1; cc < W - 1; ++cc) {
                const int r = pass ? H - 1 - rr : rr, c = pass ? W - 1 - cc : cc, s = pass ? 1 : -1;
                int& v = d.at<int>(r, c);
                v = std::min({v, d.at<int>(r + s, c) + 2, d.at<int>(r, c + s) + 2, d.at<int>(r + s, c + s) + 3,
                              d.at<int>(r + s, c - s) + 3});
            }
    return d(cv::Rect(1, 1, mask.cols, mask.rows)).clone();
}

}  // namespace

TEST(Chamfer, InsideModeBoundsAndFixedCases)
{
    cv::Mat mask(40, 50, CV_8U, cv::Scalar(0));
    cv::circle(mask, cv::Point(24, 19), 14, cv::Scalar(1), -1);
    mask(cv::Rect(0, 30, 10, 10)) = 1;  // touches the border
    ImagePtr gm = boolFromMat(mask);
    ImagePtr map = makeImage(GAN_GREY_LEVEL_IMAGE, GAN_USHORT, 1, 1);
    int maximum = -1;
    // The arguments after the map are the inside mode, a cap where 0 means none, and the place for
    // the maximum.
    ASSERT_TRUE(bImageChamferMap(gm.get(), map.get(), GAN_TRUE, 0, &maximum));
    const cv::Mat ours = toMat(map.get(), CV_16U), exact = exactChamfer(mask);
    int worst = 0;
    for (int r = 0; r < mask.rows; ++r)
        for (int c = 0; c < mask.cols; ++c) {
            const int v = ours.at<uint16_t>(r, c);
            if (!mask.at<uint8_t>(r, c)) {
                EXPECT_EQ(v, 0);
                continue;
            }
            if (v == 65535) continue;  // deferred and never reached
            // The wave may put a pixel off and reach it later by a longer way, so a value can
            // exceed the exact distance but never fall below it.
            EXPECT_GE(v, exact.at<int>(r, c)) << r << "," << c;
            worst = std::max(worst, v);
            // Distances 2 and 3 belong to pixels with an outside neighbour beside them or at a
            // corner. They are set before the wave starts, so chance does not affect them.
            if (exact.at<int>(r, c) <= 3) {
                EXPECT_EQ(v, exact.at<int>(r, c));
            }
        }
    // The maximum is the largest value in the map, which includes 65535 if some pixel was never
    // reached.
    EXPECT_EQ(maximum, int(cv::norm(ours, cv::NORM_INF)));
    // Deterministic: the same map again.
    ImagePtr map2 = makeImage(GAN_GREY_LEVEL_IMAGE, GAN_USHORT, 1, 1);
    ASSERT_TRUE(bImageChamferMap(gm.get(), map2.get(), GAN_TRUE, 0, nullptr));
    EXPECT_EQ(cv::norm(toMat(map2.get(), CV_16U), ours, cv::NORM_INF), 0.0);
    // Cap 12.
    ASSERT_TRUE(bImageChamferMap(gm.get(), map2.get(), GAN_TRUE, 12, nullptr));
    EXPECT_LE(cv::norm(toMat(map2.get(), CV_16U), cv::NORM_INF), 12.0);
    // A 3x3 block: rim 2, centre 4.
    cv::Mat block(9, 9, CV_8U, cv::Scalar(0));
    block(cv::Rect(3, 3, 3, 3)) = 1;
    ImagePtr gb = boolFromMat(block);
    ASSERT_TRUE(bImageChamferMap(gb.get(), map2.get(), GAN_TRUE, 0, nullptr));
    const cv::Mat b = toMat(map2.get(), CV_16U);
    // The centre is reached from a rim pixel beside it: 2 + 2 = 4.
    EXPECT_EQ(b.at<uint16_t>(4, 4), 4);
    EXPECT_EQ(b.at<uint16_t>(3, 3), 2);
    EXPECT_EQ(b.at<uint16_t>(0, 0), 0);
    // Empty mask: all zero, maximum 0; null map gives only the maximum.
    ImagePtr empty = makeImage(GAN_GREY_LEVEL_IMAGE, GAN_BOOL, 9, 9);
    ASSERT_TRUE(bImageChamferMap(empty.get(), map2.get(), GAN_TRUE, 0, &maximum));
    EXPECT_EQ(maximum, 0);
    ASSERT_TRUE(bImageChamferMap(gb.get(), nullptr, GAN_TRUE, 0, &maximum));
    EXPECT_EQ(maximum, 4);
}

TEST(Chamfer, OutsideMode)
{
    cv::Mat mask(12, 12, CV_8U, cv::Scalar(0));
    mask.at<uint8_t>(6, 6) = 1;
    ImagePtr gm = boolFromMat(mask);
    ImagePtr map = makeImage(GAN_GREY_LEVEL_IMAGE, GAN_USHORT, 1, 1);
    // Outside mode swaps the roles: set pixels are 0 and each clear pixel gets its distance from
    // them, 2 for a side step and 3 for a diagonal one.
    ASSERT_TRUE(bImageChamferMap(gm.get(), map.get(), GAN_FALSE, 0, nullptr));
    const cv::Mat m = toMat(map.get(), CV_16U);
    EXPECT_EQ(m.at<uint16_t>(6, 6), 0);
    EXPECT_EQ(m.at<uint16_t>(6, 7), 2);
    EXPECT_EQ(m.at<uint16_t>(7, 7), 3);
    ImagePtr empty = makeImage(GAN_GREY_LEVEL_IMAGE, GAN_BOOL, 5, 5);
    int maximum = 0;
    ASSERT_TRUE(bImageChamferMap(empty.get(), map.get(), GAN_FALSE, 0, &maximum));
    // With no set pixel the wave has nowhere to start, so the whole map keeps the unreached value
    // 65535. A cap lowers that too, hence the 9 below.
    EXPECT_EQ(maximum, 65535);
    ASSERT_TRUE(bImageChamferMap(empty.get(), map.get(), GAN_FALSE, 9, nullptr));
    EXPECT_EQ(toMat(map.get(), CV_16U).at<uint16_t>(2, 2), 9);
}

// The map as a plain wave over the whole mask, tests against the image bounds and separate
// visited and queued images: the formulation the padded, cap-stopped map must equal bit for bit.
cv::Mat waveChamfer(const cv::Mat& mask, bool inside, unsigned cap, int* maximum)
{
    const int H = mask.rows, W = mask.cols;
    constexpr uint16_t U = 65535;
    struct Nb { int dx, dy; unsigned step; };
    // The four side steps come first because the rim test below tells them by k < 4. The order
    // also decides which neighbour uses which random number, so changing it changes the map.
    const Nb nbs[8] = {{0, -1, 2}, {-1, 0, 2}, {1, 0, 2}, {0, 1, 2}, {-1, -1, 3}, {1, -1, 3}, {-1, 1, 3}, {1, 1, 3}};
    int x0 = 0, y0 = 0, x1 = W, y1 = H;
    if (inside) {
        // Inside mode needs only the mask's bounding box, as pixels outside it are 0 already. For
        // an empty mask the box is empty and the loops over it do nothing.
        cv::Rect box = cv::boundingRect(mask);
        x0 = box.x, y0 = box.y, x1 = box.x + box.width, y1 = box.y + box.height;
    }
    auto in = [&](int x, int y) { return mask.at<uint8_t>(y, x) != 0; };
    cv::Mat value(H, W, CV_16U), work(H, W, CV_8U), queued(H, W, CV_8U, cv::Scalar(0));
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            value.at<uint16_t>(y, x) = inside ? 0 : (in(x, y) ? 0 : U);
            // Set to 1 while a pixel still waits for its final value. The wave moves through these
            // pixels alone.
            work.at<uint8_t>(y, x) = in(x, y) == inside;  // unvisited
        }
    if (inside)
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x)
                if (in(x, y)) value.at<uint16_t>(y, x) = U;
    std::vector<cv::Point> current, next;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) {
            if (in(x, y) != inside) continue;
            // In inside mode a pixel on the image border counts as a side neighbour of the
            // outside. In outside mode it does not, because nothing beyond the border is a set
            // pixel.
            bool straight = inside && (x == 0 || y == 0 || x == W - 1 || y == H - 1), diagonal = false;
            for (int k = 0; k < 8 && !straight; ++k) {
                const int nx = x + nbs[k].dx, ny = y + nbs[k].dy;
                if (nx < 0 || ny < 0 || nx >= W || ny >= H) continue;
                if (in(nx, ny) != in(x, y)) (k < 4 ? straight : diagonal) = true;
            }
            if (!straight && !diagonal) continue;
            value.at<uint16_t>(y, x) = straight ? 2 : 3;
            current.push_back({x, y});
        }
    // The rim values are final, so the wave may not touch these pixels again.
    for (const cv::Point& p : current) work.at<uint8_t>(p) = 0;
    // Seeded afresh on each call with the constant from chamfer.h, so equal masks draw equal
    // numbers and the two maps can be compared exactly.
    std::mt19937 generator(kChamferRandomSeed);
    auto open = [&](int x, int y) { return x >= 0 && y >= 0 && x < W && y < H && work.at<uint8_t>(y, x); };
    while (!current.empty()) {
        next.clear();
        // Runs from the last entry to the first. This order fixes the sequence of random draws and
        // is part of what has to agree.
        for (size_t n = current.size(); n-- > 0;) {
            const cv::Point p = current[n];
            const unsigned v = value.at<uint16_t>(p);
            for (const Nb& nb : nbs) {
                const int nx = p.x + nb.dx, ny = p.y + nb.dy;
                if (!open(nx, ny)) continue;
                uint16_t& M = value.at<uint16_t>(ny, nx);
                // A pixel seen for the first time joins the next wave by chance: 128 of the 255
                // remainders pass, about half. If it is seen again in the same wave it has a value
                // but is not queued, so it joins for certain. Only a pixel offered a single time
                // can be put off.
                const bool append = M == U ? (generator() % 255u) <= 127u : !queued.at<uint8_t>(ny, nx);
                if (append) {
                    next.push_back({nx, ny});
                    queued.at<uint8_t>(ny, nx) = 1;
                }
                // Limited to 65534 so that a long distance cannot be taken for the unreached value
                // 65535.
                if (v + nb.step < M) M = uint16_t(std::min(v + nb.step, unsigned(U - 1)));
            }
        }
        // A second loop, because a pixel may be closed only after the whole wave has made its
        // offers; a diagonal 2 + 3 = 5 can still drop to 2 + 2 = 4. Queued pixels are then final.
        // The others return to 65535 and stay open for a later wave.
        for (size_t n = current.size(); n-- > 0;)
            for (const Nb& nb : nbs) {
                const int nx = current[n].x + nb.dx, ny = current[n].y + nb.dy;
                if (!open(nx, ny)) continue;
                if (queued.at<uint8_t>(ny, nx)) work.at<uint8_t>(ny, nx) = 0;
                else value.at<uint16_t>(ny, nx) = U;
            }
        current.swap(next);
    }
    // Taken before the cap is applied, so the maximum can be larger than any value in the returned
    // map.
    if (maximum) {
        *maximum = 0;
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x) *maximum = std::max<int>(*maximum, value.at<uint16_t>(y, x));
    }
    // Unreached pixels come down to the cap as well. Caps of 65535 and above change nothing, since
    // no 16-bit value exceeds them.
    if (cap != 0)
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x)
                if (value.at<uint16_t>(y, x) > cap) value.at<uint16_t>(y, x) = uint16_t(std::min(cap, unsigned(U)));
    return value;
}

TEST(Chamfer, EqualsThePlainWaveOverShapesCapsAndModes)
{
    struct Shape {
        const char* name;
        int rows, cols;
        std::function<void(cv::Mat&)> draw;
    };
    const std::vector<Shape> shapes = {
        {"disc", 50, 50, [](cv::Mat& m) { cv::circle(m, {25, 24}, 20, 1, -1); }},
        {"full", 23, 31, [](cv::Mat& m) { m = 1; }},
        {"corner block", 40, 33, [](cv::Mat& m) { m(cv::Rect(0, 20, 15, 20)) = 1; }},
        {"single pixel", 9, 9, [](cv::Mat& m) { m.at<uint8_t>(4, 4) = 1; }},
        {"one row", 1, 37, [](cv::Mat& m) { m(cv::Rect(3, 0, 30, 1)) = 1; }},
        {"lines", 48, 45, [](cv::Mat& m) { cv::line(m, {0, 3}, {44, 40}, 1, 3); cv::line(m, {40, 0}, {2, 47}, 1, 1); }},
        {"blobs", 70, 66, [](cv::Mat& m) {
             // A fixed seed, and draw runs again for each combination, so the blobs come out the
             // same each time.
             cv::RNG rng(3);
             for (int i = 0; i < 12; ++i)
                 cv::ellipse(m, {rng.uniform(0, 66), rng.uniform(0, 70)}, {rng.uniform(2, 18), rng.uniform(2, 18)},
                             rng.uniform(0, 180), 0, 360, 1, -1);
             m(cv::Rect(30, 30, 9, 7)) = 0;  // a hole
         }},
        {"empty", 7, 12, [](cv::Mat&) {}},
    };
    for (const Shape& shape : shapes)
        for (bool inside : {true, false})
            for (unsigned cap : {0u, 1u, 2u, 3u, 5u, 12u, 40u, 65534u, 65535u, 70000u})
                for (bool withMaximum : {false, true}) {
                    cv::Mat mask(shape.rows, shape.cols, CV_8U, cv::Scalar(0));
                    shape.draw(mask);
                    int refMax = -1, ourMax = -1;
                    const cv::Mat ref = waveChamfer(mask, inside, cap, withMaximum ? &refMax : nullptr);
                    ImagePtr gm = boolFromMat(mask);
                    ImagePtr map = makeImage(GAN_GREY_LEVEL_IMAGE, GAN_USHORT, 1, 1);
                    ASSERT_TRUE(bImageChamferMap(gm.get(), map.get(), inside ? GAN_TRUE : GAN_FALSE, cap,
                                                 withMaximum ? &ourMax : nullptr));
                    const cv::Mat ours = toMat(map.get(), CV_16U);
                    EXPECT_EQ(cv::countNonZero(ours != ref), 0)
                        << shape.name << " inside " << inside << " cap " << cap << " max " << withMaximum;
                    // Both start at -1, so without a request for the maximum this also checks that
                    // ourMax was left alone.
                    EXPECT_EQ(ourMax, refMax) << shape.name << " inside " << inside << " cap " << cap;
                }
}

// A map is made again whenever anything it depends on changes between calls: one pixel of the
// mask, its shape at the same pixel count, the mode, the cap, whether the maximum is asked for.
TEST(Chamfer, RepeatedCallsFollowTheMask)
{
    // full and turned both have 23 * 31 = 713 pixels, all set, so they differ in shape alone.
    cv::Mat full(23, 31, CV_8U, cv::Scalar(1)), holed = full.clone(), turned(31, 23, CV_8U, cv::Scalar(1));
    holed.at<uint8_t>(10, 12) = 0;
    struct Call {
        const cv::Mat* mask;
        bool inside;
        unsigned cap;
        bool withMaximum;
    };
    // Most calls differ from the one before in one respect. The second repeats the first, the
    // fourth goes back to the unbroken mask after the holed one, and the last two ask for the
    // maximum, first without and then with the hole.
    const Call calls[] = {{&full, true, 12, false},   {&full, true, 12, false}, {&holed, true, 12, false},
                          {&full, true, 12, false},   {&turned, true, 12, false}, {&full, false, 12, false},
                          {&full, true, 5, false},    {&full, true, 5, true},    {&holed, true, 5, true}};
    for (const Call& c : calls) {
        SCOPED_TRACE(testing::Message() << c.mask->rows << " x " << c.mask->cols << " holed "
                                        << (c.mask == &holed) << " inside " << c.inside << " cap " << c.cap
                                        << " max " << c.withMaximum);
        int refMax = -1, ourMax = -1;
        const cv::Mat ref = waveChamfer(*c.mask, c.inside, c.cap, c.withMaximum ? &refMax : nullptr);
        ImagePtr gm = boolFromMat(*c.mask);
        ImagePtr map = makeImage(GAN_GREY_LEVEL_IMAGE, GAN_USHORT, 1, 1);
        ASSERT_TRUE(bImageChamferMap(gm.get(), map.get(), c.inside ? GAN_TRUE : GAN_FALSE, c.cap,
                                     c.withMaximum ? &ourMax : nullptr));
        EXPECT_EQ(cv::countNonZero(toMat(map.get(), CV_16U) != ref), 0);
        EXPECT_EQ(ourMax, refMax);
    }
}

TEST(Smoothing, EmptyImageAndSameImageRefused)
{
    vexatest::PosixHost host;
    ImagePtr empty = makeImage(GAN_GREY_LEVEL_IMAGE, GAN_FLOAT, 0, 0);
    ImagePtr dst = makeImage(GAN_GREY_LEVEL_IMAGE, GAN_FLOAT, 1, 1), tmp = makeImage(GAN_GREY_LEVEL_IMAGE, GAN_FLOAT, 1, 1);
    ASSERT_EQ(pgiThreadedSmoothImage(host.callbacks(), empty.get(), dst.get(), tmp.get(), 1.0), dst.get());
    // The 1 x 1 destination has to shrink to the empty source's size; the call succeeds with
    // nothing to filter.
    EXPECT_EQ(dst->width, 0u);
    // In-place smoothing would read rows it already wrote.
    EXPECT_EQ(pgiThreadedSmoothImage(host.callbacks(), dst.get(), dst.get(), tmp.get(), 1.0), nullptr);
    EXPECT_EQ(topRecord().code, GAN_ERROR_ILLEGAL_ARGUMENT);
    // Zero is half of zero, yet an empty output size is refused where the smoothing above accepts
    // an empty image.
    EXPECT_EQ(pgiDownResImage(empty.get(), 0, 0, DOWNRES_HALVE, nullptr, 0.0f), nullptr);
    EXPECT_EQ(topRecord().code, GAN_ERROR_INCOMPATIBLE);
}

namespace {

// 1-D weights of the Gaussian reduction in source pixel units: a Gaussian of the output pixel's
// centre over the source pixels nearest to it (the shared mask of an even ratio drops its last tap).
std::vector<std::pair<int, double>> gaussianWeights(int out, int srcLen, int dstLen, double param)
{
    std::vector<std::pair<int, double>> w;
    // An axis that keeps its length is copied: one source pixel with weight 1.
    if (srcLen == dstLen) return {{out, 1.0}};
    // s is the spread in source pixels and b the factor 1 / (2 s^2). For 12 to 5 with 0.6, s is
    // 1.44 and the mask has 2 * 6 + 1 = 13 taps.
    const double s = param * srcLen / dstLen, b = 0.5 / (s * s);
    const int n = 2 * int(std::floor(4 * s + 0.5)) + 1;
    // The output pixel's centre on a scale where source pixel i has its centre at i + 0.5. For 12
    // to 5, output 0 has c = 1.2.
    const double c = (2.0 * out + 1) * srcLen / (2.0 * dstLen);
    // The source pixel that contains the centre, worked out in whole numbers so that a centre
    // exactly on a pixel boundary is not moved by rounding.
    const int k = int(((2LL * out + 1) * srcLen) / (2LL * dstLen));
    // For 16 to 8, output 0 has its centre at 1.0, between pixels 0 and 1, and k is 1. The 11 taps
    // would cover -4..6, which is lopsided; without the last they cover -4..5, evenly about the
    // centre.
    const bool evenShared = srcLen % dstLen == 0 && (srcLen / dstLen) % 2 == 0;
    for (int j = 0; j < n - (evenShared ? 1 : 0); ++j) {
        const int i = k - n / 2 + j;
        if (i < 0 || i >= srcLen) continue;
        w.push_back({i, std::exp(-b * (i + 0.5 - c) * (i + 0.5 - c))});
    }
    return w;
}

}  // namespace

TEST(DownRes, GaussianMatchesContinuousReference)
{
    const cv::Mat src = texturedMat(12, 16, CV_32FC1, 19);
    ImagePtr g = fromMat(src, GAN_GREY_LEVEL_IMAGE);
    // From 12 x 16, the first size gives ratios that are not whole, the second the even ratio 2 on
    // both axes, and the third the odd ratio 3 along y with the width kept.
    struct { int h, w; } sizes[] = {{5, 7}, {6, 8}, {4, 16}};
    for (const auto& sz : sizes) {
        ImagePtr out(pgiDownResImage(g.get(), sz.h, sz.w, DOWNRES_GAUSSIAN, nullptr, 0.6f));
        ASSERT_TRUE(out);
        const cv::Mat ours = toMat(out.get(), CV_32F);
        for (int r = 0; r < sz.h; ++r)
            for (int c = 0; c < sz.w; ++c) {
                double acc = 0, wsum = 0;
                for (const auto& [i, wr] : gaussianWeights(r, 12, sz.h, 0.6))
                    for (const auto& [j, wc] : gaussianWeights(c, 16, sz.w, 0.6)) {
                        // The two-dimensional weight is the product of the row and column weights.
                        // One division by their sum therefore equals scaling each axis on its own,
                        // at the borders too.
                        acc += wr * wc * src.at<float>(i, j);
                        wsum += wr * wc;
                    }
                EXPECT_NEAR(ours.at<float>(r, c), acc / wsum, 2e-5) << sz.h << "x" << sz.w << " " << r << "," << c;
            }
    }
}
