// The tracker's device operations against independent references: squared gradients against filter2D
// with [-1 0 1], correlation against matchTemplate (TM_CCORR_NORMED with a mask), halving against an area
// resize, mask bounds against boundingRect(findNonZero), and the uploads' conversions.
#include <cstring>
#include <random>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "gpu_env.h"

namespace {

using GPU::CLBuffer2D;
using GPU::CLBuffer2DMask;
using Modes = GPU::CLBufferModes;

// Helpers and tests call this again and again and rely on getting the same object: searchOver sets
// the search window through one call and getBestCorrelation reads it through another. State set on
// the tracker therefore outlives a test, so each test sets the fields it depends on before using
// them.
GPU::Tracker& tracker()
{
    return gputest::tracker();
}

// The channel count is ignored, so callers pass single-channel matrices. CV_32S maps to the
// unsigned type, and a reader has to cast the values back to uint32_t. Depths without a case,
// doubles included, fall to float, whose 4-byte elements would not match an 8-byte matrix.
int clTypeOf(const cv::Mat& m)
{
    switch (m.depth()) {
    case CV_8U: return GPU::CL_TYPE_UCHAR;
    case CV_16U: return GPU::CL_TYPE_USHORT;
    case CV_32S: return GPU::CL_TYPE_UINT;
    default: return GPU::CL_TYPE_FLOAT;
    }
}

// Copies a matrix into a new read-write buffer of the same shape. The write is checked with EXPECT
// because ASSERT needs a function that returns void; a failed upload is reported and the test goes
// on.
std::shared_ptr<CLBuffer2D> device(const cv::Mat& m)
{
    auto b = std::make_shared<CLBuffer2D>(size_t(m.rows), size_t(m.cols), clTypeOf(m), Modes::ReadWrite,
                                          tracker().context.get());
    // The write takes one unbroken block of bytes, so a matrix with gaps between its rows, such as
    // a region of a larger one, is packed first.
    const cv::Mat packed = m.isContinuous() ? m : m.clone();
    EXPECT_EQ(b->write(packed.data, packed.total() * packed.elemSize()), CL_SUCCESS);
    return b;
}

// Masks hold one byte a pixel: total() is passed as the byte count, so the matrix has to be CV_8U.
// Zero means excluded, and other values count as set.
std::shared_ptr<CLBuffer2DMask> deviceMask(const cv::Mat& m)
{
    auto b = std::make_shared<CLBuffer2DMask>(size_t(m.rows), size_t(m.cols), tracker().context.get());
    const cv::Mat packed = m.clone();
    EXPECT_EQ(b->write(packed.data, packed.total()), CL_SUCCESS);
    return b;
}

// Shape and type come from the caller and are not compared with the buffer. The buffer must hold
// at least rows * cols elements of this type, or the read fails and the returned matrix keeps
// unset values.
cv::Mat host(const GPU::CLBufferBase& b, int rows, int cols, int type)
{
    cv::Mat m(rows, cols, type);
    // Kernels are queued without waiting for their results, so the queue is drained before the
    // content is read.
    EXPECT_EQ(clFinish(tracker().context->queue()), CL_SUCCESS);
    // Read past the buffer's own transfer, which would empty its content key.
    EXPECT_EQ(clEnqueueReadBuffer(tracker().context->queue(), b.mem(), CL_TRUE, 0, m.total() * m.elemSize(), m.data, 0,
                                  nullptr, nullptr),
              CL_SUCCESS);
    return m;
}

// The fixed seed gives the same values in each run. The upper bound is exclusive for integer
// types: bytes with the default bound run from 0 to 254.
cv::Mat random(int rows, int cols, int type, unsigned seed, double high = 255)
{
    cv::Mat m(rows, cols, type);
    cv::RNG rng(seed);
    rng.fill(m, cv::RNG::UNIFORM, 0, high);
    return m;
}

// 1 + dx^2 + dy^2 by filter2D inside the image, 1 on its border, in 64-bit arithmetic.
cv::Mat referenceGrad2(const cv::Mat& image)
{
    cv::Mat f, dx, dy;
    image.convertTo(f, CV_64F);
    // filter2D correlates rather than convolves, so the kernel gives right minus left, without
    // halving. Horizontal neighbours 10 and 14 with vertical neighbours 3 and 0 give 1 + 16 + 9 =
    // 26.
    const cv::Mat kx = (cv::Mat_<double>(1, 3) << -1, 0, 1);
    cv::filter2D(f, dx, CV_64F, kx, {-1, -1}, 0, cv::BORDER_CONSTANT);
    cv::filter2D(f, dy, CV_64F, kx.t(), {-1, -1}, 0, cv::BORDER_CONSTANT);
    cv::Mat g = 1 + dx.mul(dx) + dy.mul(dy);
    // The outermost pixels lack a neighbour on one side. Overwriting them also removes whatever
    // the constant border put into the filter results there.
    g.row(0) = 1;
    g.row(g.rows - 1) = 1;
    g.col(0) = 1;
    g.col(g.cols - 1) = 1;
    return g;
}

// Compares each pixel of the window with the double-precision reference, and requires the columns
// beside the window to stay as they were filled.
TEST(TrackerPreparation, SquaredGradientsAgainstFilter2D)
{
    struct Case {
        const char* name;
        cv::Mat image;
    };
    // Neighbours in the 16-bit case can differ by almost 257, and 257 squared is 66049. In the
    // saturating case a difference near 1e6 squares to about 1e12, far above the 32-bit maximum of
    // 4294967295.
    const Case cases[] = {
        {"bytes", random(37, 53, CV_8U, 1)},
        {"floats", random(37, 53, CV_32F, 2)},
        // 16-bit frames arrive as floats of value / 255; their squares pass 2^16.
        {"16-bit range", random(37, 53, CV_32F, 3, 65535.0 / 255)},
        // Floats of a high range saturate instead of wrapping around.
        {"saturating", random(37, 53, CV_32F, 4, 1e6)},
    };
    const Gan_ImageWindow window{5, 0, 40, 37};  // touches the top and bottom rows
    for (const Case& c : cases) {
        auto image = device(c.image);
        auto out = device(cv::Mat(37, 53, CV_32S, cv::Scalar(7)));
        out = std::make_shared<CLBuffer2D>(37, 53, GPU::CL_TYPE_UINT, Modes::ReadWrite, tracker().context.get());
        // A known zero everywhere lets the loop below tell untouched pixels from written ones,
        // since a computed value is at least 1.
        tracker().fillBuffer(*out, 0);
        auto mask = deviceMask(cv::Mat::zeros(37, 53, CV_8U));
        tracker().computeGrad2(*out, *image, *mask, window, nullptr);
        const cv::Mat got = host(*out, 37, 53, CV_32S);
        const cv::Mat want = referenceGrad2(c.image);
        double worst = 0;
        for (int y = 0; y < 37; ++y)
            for (int x = 0; x < 53; ++x) {
                // The matrix type is signed, so a saturated 4294967295 is read as -1; the cast
                // restores it before the comparison.
                const double g = double(uint32_t(got.at<int>(y, x)));
                // The window spans columns 5 to 44 and all 37 rows, so columns alone decide what
                // lies outside it.
                if (x < 5 || x >= 45) {
                    EXPECT_EQ(g, 0.0) << "outside the window";
                    continue;
                }
                // The reference does not saturate by itself, so it is clamped to the largest value
                // the 32-bit output can hold.
                double w = std::min(want.at<double>(y, x), 4294967295.0);
                // Float input has its sum of squares cut to an integer before the 1 is added: a
                // reference of 8.7 becomes floor(7.7) + 1 = 8.
                if (c.image.depth() == CV_32F) w = std::min(std::floor(w - 1) + 1, 4294967295.0);
                // Float differences and the floor may move a float result by one step.
                const double allowed = c.image.depth() == CV_8U ? 0.0 : 1.0 + 1e-6 * w;
                // Keeps the largest excess over the tolerance, so one check per case covers all
                // pixels. It starts at 0 and stays there while each pixel is within bounds. Bytes
                // must match exactly; a float result at the 32-bit maximum may be off by about
                // 4296.
                worst = std::max(worst, std::abs(g - w) - allowed);
            }
        EXPECT_LE(worst, 0.0) << c.name;
    }
    auto image = device(random(8, 8, CV_8U, 5));
    auto out = std::make_shared<CLBuffer2D>(8, 8, GPU::CL_TYPE_UINT, Modes::ReadWrite, tracker().context.get());
    auto mask = deviceMask(cv::Mat::zeros(8, 8, CV_8U));
    // Columns 4 to 8 are asked for, but the image ends at column 7. The window has to be refused,
    // not clipped.
    EXPECT_THROW(tracker().computeGrad2(*out, *image, *mask, {4, 4, 5, 4}, nullptr), GPU::Exception);
}

// Builds a Gan image holding a copy of the matrix. The stride is in bytes; 0 means rows without
// padding, and a larger value leaves unused bytes at the end of each row.
Vnt::GanImageCPtr ganImage(const cv::Mat& m, Gan_ImageFormat format, Gan_Type type, size_t stride = 0)
{
    const size_t row = m.cols * m.elemSize();
    Gan_Image* i = gan_image_form_gen(nullptr, format, type, unsigned(m.rows), unsigned(m.cols), stride ? stride : row, GAN_TRUE);
    // Rows are copied one at a time because the matrix step and the image stride may differ. The
    // padding bytes are not written.
    for (int y = 0; y < m.rows; ++y) std::memcpy(static_cast<char*>(i->pix_data_ptr) + y * i->stride, m.ptr(y), row);
    return Vnt::GanImageCPtr(i);
}

// Checks the conversions for each pixel format, the channel choice for colour frames, the skipping
// of a frame whose key the buffer already carries, and the return codes for frames that cannot be
// taken.
TEST(TrackerPreparation, UploadsConvertAndSkipKnownFrames)
{
    GPU::Tracker& t = tracker();
    // This test runs without a pyramid allocation, so it supplies the scratch buffer itself. 80
    // floats are more than the 42 pixels of a 6 x 7 frame, and also cover the 240 bytes of the
    // padded float frame below.
    t.scratchFloat = std::make_shared<GPU::CLBuffer>(80, GPU::CL_TYPE_FLOAT, Modes::ReadWrite, Modes::HostAccessible,
                                                     tracker().context.get());
    // 16-bit grey as floats: value / 255, so 65535 gives 257.
    cv::Mat grey16 = random(6, 7, CV_16U, 6, 65535);
    // The random fill stops at 65534, so the top value is placed by hand to check the upper end of
    // the range.
    grey16.at<uint16_t>(0, 0) = 65535;
    CLBuffer2D f(6, 7, GPU::CL_TYPE_FLOAT, Modes::ReadWrite, tracker().context.get());
    const MVT::KeyedImage k16(ganImage(grey16, GAN_GREY_LEVEL_IMAGE, GAN_USHORT));
    ASSERT_EQ(t.uploadImageFloat(f, k16), CL_SUCCESS);
    cv::Mat want;
    grey16.convertTo(want, CV_32F, 1.0 / 255);
    EXPECT_LT(cv::norm(host(f, 6, 7, CV_32F), want, cv::NORM_INF), 1e-4);
    EXPECT_FLOAT_EQ(host(f, 6, 7, CV_32F).at<float>(0, 0), 257.0f);
    // A finished upload leaves the frame's key on the buffer, and the next upload compares against
    // it.
    EXPECT_EQ(f.contentKey(), k16.key);

    // The same key again sends nothing: the device keeps what it holds.
    t.fillBuffer(f, 0);
    ASSERT_EQ(t.uploadImageFloat(f, k16), CL_SUCCESS);
    EXPECT_EQ(cv::countNonZero(host(f, 6, 7, CV_32F)), 0);

    // Floats times 255, from padded rows (packed before the transfer, so nothing shears).
    const cv::Mat grey32 = random(6, 7, CV_32F, 7, 1.0);
    // A row is 28 bytes and the stride 40. Read as if it were unpadded, each row would start 3
    // floats too early relative to the one before.
    ASSERT_EQ(t.uploadImageFloat(f, MVT::KeyedImage(ganImage(grey32, GAN_GREY_LEVEL_IMAGE, GAN_FLOAT, 7 * 4 + 12))), CL_SUCCESS);
    EXPECT_LT(cv::norm(host(f, 6, 7, CV_32F), grey32 * 255, cv::NORM_INF), 1e-3);

    // RGB bytes: the channel of largest spread (green here), as bytes and as floats.
    cv::Mat rgb(6, 7, CV_8UC3);
    cv::RNG rng(8);
    // Red stays within 100 to 104, green runs from 0 to 254 and blue is a constant 9, so the
    // spread of green is the largest by a wide margin.
    for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 7; ++x) rgb.at<cv::Vec3b>(y, x) = {uchar(100 + rng.uniform(0, 5)), uchar(rng.uniform(0, 255)), 9};
    std::vector<cv::Mat> planes;
    cv::split(rgb, planes);
    CLBuffer2D bytes(6, 7, GPU::CL_TYPE_UCHAR, Modes::ReadWrite, tracker().context.get());
    ASSERT_EQ(t.uploadImage(bytes, MVT::KeyedImage(ganImage(rgb, GAN_RGB_COLOUR_IMAGE, GAN_UCHAR))), CL_SUCCESS);
    EXPECT_EQ(cv::countNonZero(host(bytes, 6, 7, CV_8U) != planes[1]), 0);
    ASSERT_EQ(t.uploadImageFloat(f, MVT::KeyedImage(ganImage(rgb, GAN_RGB_COLOUR_IMAGE, GAN_UCHAR))), CL_SUCCESS);
    cv::Mat greenF;
    planes[1].convertTo(greenF, CV_32F);
    // Bytes are exact in float, so no tolerance is needed. Colour bytes are also not scaled here,
    // unlike the 16-bit and float frames above.
    EXPECT_EQ(cv::norm(host(f, 6, 7, CV_32F), greenF, cv::NORM_INF), 0.0);

    // Constant channels choose red; equal spreads keep the earlier channel.
    // Green and blue spread exactly alike here (sums chosen so no division rounds).
    cv::Mat flat(6, 7, CV_8UC4, cv::Scalar(3, 0, 1, 6));
    // Over 42 pixels green sums to 42 and blue to 84, so the means are exactly 1 and 2. Both
    // channels then deviate by -1 at 41 pixels and by 41 at this one. Reading back 42 rather than
    // 43 shows that green, the earlier channel, won the tie.
    flat.at<cv::Vec4b>(1, 1) = {3, 42, 43, 6};
    ASSERT_EQ(t.uploadImage(bytes, MVT::KeyedImage(ganImage(flat, GAN_RGB_COLOUR_ALPHA_IMAGE, GAN_UCHAR))), CL_SUCCESS);
    EXPECT_EQ(host(bytes, 6, 7, CV_8U).at<uchar>(1, 1), 42);
    ASSERT_EQ(t.uploadImage(bytes, MVT::KeyedImage(ganImage(cv::Mat(6, 7, CV_8UC3, cv::Scalar(1, 2, 3)),
                                                            GAN_RGB_COLOUR_IMAGE, GAN_UCHAR))),
              CL_SUCCESS);
    EXPECT_EQ(host(bytes, 6, 7, CV_8U).at<uchar>(0, 0), 1);

    // Another format is not uploaded; a frame of another size is refused rather than written past.
    const Vnt::HashSHA1 before = bytes.contentKey();
    // Success here does not mean that pixels arrived. The unchanged key is what tells a caller
    // that the buffer still holds the earlier frame.
    EXPECT_EQ(t.uploadImage(bytes, MVT::KeyedImage(ganImage(cv::Mat(6, 7, CV_8UC2), GAN_GREY_LEVEL_ALPHA_IMAGE, GAN_UCHAR))),
              CL_SUCCESS);
    EXPECT_EQ(bytes.contentKey(), before);
    EXPECT_NE(t.uploadImage(bytes, MVT::KeyedImage(ganImage(cv::Mat(7, 7, CV_8U), GAN_GREY_LEVEL_IMAGE, GAN_UCHAR))),
              CL_SUCCESS);
    // The size fits, but double pixels have no conversion, and this is reported as an error
    // instead of being passed over like the two-channel format.
    EXPECT_NE(t.uploadImage(bytes, MVT::KeyedImage(ganImage(cv::Mat(6, 7, CV_64F), GAN_GREY_LEVEL_IMAGE, GAN_DOUBLE))),
              CL_SUCCESS);
}

// Covers the unpacking of one-bit mattes into byte masks, then the pixel count and bounding window
// taken from a mask.
TEST(TrackerPreparation, OneBitMattesAndMaskBounds)
{
    // 33 pixels wide: two words a row; pixel 32 is bit 0 of the second word.
    const int w = 33, h = 5;
    Gan_Image* bits = gan_image_alloc(GAN_GREY_LEVEL_IMAGE, GAN_BOOL, h, w);
    // The bit addressing below assumes rows of two 32-bit words, so the test stops if the library
    // pads them differently.
    ASSERT_EQ(bits->stride, 8u);
    cv::Mat want = cv::Mat::zeros(h, w, CV_8U);
    std::mt19937 rng(9);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            if (rng() % 3 == 0) {
                // Row, word, byte within the word, then bit, lowest bit first. Pixel 13 is bit 5
                // of byte 1; pixel 32 is bit 0 of byte 4.
                static_cast<uint8_t*>(bits->pix_data_ptr)[y * 8 + (x / 32) * 4 + (x % 32) / 8] |= uint8_t(1 << (x % 8));
                // The mask keeps the isolated bit, not 1: pixel 13 is expected as 32. Code that
                // reads such a mask has to test for nonzero.
                want.at<uchar>(y, x) = uchar(1 << (x % 8));
            }
    CLBuffer2D raw(h, 8, GPU::CL_TYPE_UCHAR, Modes::ReadWrite, tracker().context.get());
    ASSERT_EQ(raw.write(bits->pix_data_ptr, 8 * h), CL_SUCCESS);
    CLBuffer2DMask mask(h, w, tracker().context.get());
    tracker().fillBuffer(mask, 0);
    tracker().convertGanMask(raw, mask);
    EXPECT_EQ(cv::countNonZero(host(mask, h, w, CV_8U) != want), 0);
    gan_image_free(bits);

    // A matte taller than the mask would be written past it.
    CLBuffer2D tall(h + 1, 8, GPU::CL_TYPE_UCHAR, Modes::ReadWrite, tracker().context.get());
    EXPECT_THROW(tracker().convertGanMask(tall, mask), GPU::Exception);

    for (double density : {0.0, 0.0005, 0.3}) {
        // Values above 255 saturate, so a zero turns up with a chance of about the density: at
        // 0.0005 some 3 of the 5400 pixels are set, and at 0.3 about a third. The comparison
        // writes 255 for set pixels, and they must still count as one each.
        cv::Mat m = random(60, 90, CV_8U, 10, 1.0 / density) == 0;
        if (density == 0.0) m = cv::Mat::zeros(60, 90, CV_8U);
        auto d = deviceMask(m);
        Gan_ImageWindow box{};
        const int count = tracker().getSubWindowFromMask(*d, box);
        EXPECT_EQ(count, cv::countNonZero(m));
        std::vector<cv::Point> points;
        cv::findNonZero(m, points);
        // An empty mask has to give a count of 0 and a window of four zeros.
        const cv::Rect r = points.empty() ? cv::Rect() : cv::boundingRect(points);
        EXPECT_EQ((std::vector<int>{box.c0, box.r0, box.width, box.height}), (std::vector<int>{r.x, r.y, r.width, r.height}));
    }
}

// Sets the tracker's search window and result buffer directly, as the pyramid allocation does.
void searchOver(const Gan_ImageWindow& shifts)
{
    // The window lists shifts, not pixels, so its origin may be negative: {-6, -5, 13, 11} covers
    // -6 to 6 across and -5 to 5 down. The buffer gets one float per shift and starts without
    // defined content, so scores must be written or computed before the best one is sought.
    tracker().searchWindow = shifts;
    tracker().correlationImage = std::make_shared<CLBuffer2D>(size_t(shifts.height), size_t(shifts.width),
                                                              GPU::CL_TYPE_FLOAT, Modes::ReadWrite,
                                                              tracker().context.get());
}

// Compares the score of each shift with OpenCV's masked normalised correlation, then feeds the
// same scores to the search for the best shift.
TEST(TrackerCorrelation, MaskedWindowAgainstMatchTemplate)
{
    for (int depth : {CV_8U, CV_32F}) {
        const cv::Mat target = random(60, 70, depth, 11);
        cv::Mat ref = target.clone();
        // The reference region, shifted by (3, -2) in the target, under a ragged mask.
        const Gan_ImageWindow R{20, 18, 25, 20};
        cv::Mat refMask = cv::Mat::zeros(60, 70, CV_8U);
        refMask(cv::Rect(R.c0, R.r0, R.width, R.height)) = 1;
        refMask.at<uchar>(18, 20) = 0;
        refMask(cv::Rect(30, 25, 6, 4)) = 0;
        // Reference pixel (20, 18) receives target pixel (23, 16), so the two images agree
        // perfectly at shift (3, -2) and the score there has to be 1.
        target(cv::Rect(R.c0 + 3, R.r0 - 2, R.width, R.height)).copyTo(ref(cv::Rect(R.c0, R.r0, R.width, R.height)));
        const Gan_ImageWindow W{-6, -5, 13, 11};
        CLBuffer2D result(size_t(W.height), size_t(W.width), GPU::CL_TYPE_FLOAT, Modes::ReadWrite, tracker().context.get());
        // With the whole target valid, the reference mask alone decides which pixels count,
        // matching matchTemplate, which takes a mask for the template only.
        const cv::Mat ones(60, 70, CV_8U, cv::Scalar(1));
        tracker().xCorrelationImage(device(ref).get(), deviceMask(refMask).get(), R, W, device(target).get(),
                                    deviceMask(ones).get(), &result);
        const cv::Mat got = host(result, W.height, W.width, CV_32F);

        cv::Mat tf, rf, scores;
        target.convertTo(tf, CV_32F);
        ref.convertTo(rf, CV_32F);
        const cv::Rect rr(R.c0, R.r0, R.width, R.height);
        cv::Mat templMask;
        refMask(rr).convertTo(templMask, CV_32F);
        cv::matchTemplate(tf, rf(rr), scores, cv::TM_CCORR_NORMED, templMask);
        for (int y = 0; y < W.height; ++y)
            for (int x = 0; x < W.width; ++x)
                EXPECT_NEAR(got.at<float>(y, x), scores.at<float>(R.r0 + W.r0 + y, R.c0 + W.c0 + x), 2e-5)
                    << "shift " << x + W.c0 << "," << y + W.r0;

        // The best shift is the one the reference was cut at.
        searchOver(W);
        // searchOver has just replaced the result buffer with a new one, so the scores are copied
        // into it first.
        ASSERT_EQ(tracker().correlationImage->write(got.data, got.total() * 4), CL_SUCCESS);
        Quillon::GanVector2 shift;
        EXPECT_NEAR(tracker().getBestCorrelation(&shift), 1.0, 1e-5);
        EXPECT_EQ(shift.x, 3);
        EXPECT_EQ(shift.y, -2);
    }
}

TEST(TrackerCorrelation, FeatureListsScoreLikeTheirPixels)
{
    const cv::Mat target = random(40, 50, CV_32F, 12);
    const cv::Mat ref = random(40, 50, CV_32F, 13);
    // The list mixes ordinary features with special ones: a zero coordinate marks an entry to
    // ignore, (12.7, 9.2) is sampled at pixel (12, 9), and (49, 39) leaves the 50 x 40 frame as
    // soon as it moves right or down.
    std::vector<cv::Vec2f> xy = {{0, 0}, {5, 7}, {12.7f, 9.2f}, {30, 20}, {49, 39}, {0, 10}, {20, 30}};
    GPU::CLBuffer positions(xy.size(), GPU::CL_TYPE_FLOAT2, Modes::ReadOnly, tracker().context.get());
    ASSERT_EQ(positions.write(xy.data(), xy.size() * 8), CL_SUCCESS);
    cv::Mat targetMask(40, 50, CV_8U, cv::Scalar(1));
    // Removes target pixel (10, 10), which feature (12, 9) reaches at shift (-2, 1); its pair must
    // drop out at that shift.
    targetMask.at<uchar>(9 + 1, 12 - 2) = 0;
    const Gan_ImageWindow W{-2, -1, 5, 3};
    // The feature version takes no window or result argument; it works from the tracker's own, so
    // they have to be set before the call.
    searchOver(W);
    tracker().xCorrelationImageXY(device(ref).get(), &positions, device(target).get(), deviceMask(targetMask).get());
    const cv::Mat got = host(*tracker().correlationImage, W.height, W.width, CV_32F);
    for (int sy = 0; sy < W.height; ++sy)
        for (int sx = 0; sx < W.width; ++sx) {
            double t11 = 0, t12 = 0, t22 = 0;
            for (const cv::Vec2f& p : xy) {
                const int xr = int(p[0]), yr = int(p[1]);
                const int xn = xr + sx + W.c0, yn = yr + sy + W.r0;
                if (xr == 0 || yr == 0 || xn < 0 || yn < 0 || xn >= 50 || yn >= 40 || !targetMask.at<uchar>(yn, xn))
                    continue;
                const double r = ref.at<float>(yr, xr), n = target.at<float>(yn, xn);
                // All three sums take in the same surviving pairs, so the normalisation changes
                // from shift to shift. A feature that falls outside at one shift must not weigh on
                // the reference energy there.
                t11 += r * r, t12 += r * n, t22 += n * n;
            }
            EXPECT_NEAR(got.at<float>(sy, sx), t22 > 0 ? t12 / std::sqrt(t11 * t22) : 0.0, 1e-5);
        }
}

// Scores are written by hand, so that the search for the maximum is checked apart from the
// correlation.
TEST(TrackerCorrelation, BestShiftTiesAndEmptySearches)
{
    // Equal best scores in different work groups: the lower index wins.
    const Gan_ImageWindow W{-300, -2, 601, 5};
    searchOver(W);
    cv::Mat scores = cv::Mat::zeros(5, 601, CV_32F);
    // The two maxima have linear indices 1 * 601 + 7 = 608 and 4 * 601 + 590 = 2994. The first
    // must win however the 3005 scores are divided among work groups, giving shift (-293, -1).
    scores.at<float>(1, 7) = 0.75f;
    scores.at<float>(4, 590) = 0.75f;
    ASSERT_EQ(tracker().correlationImage->write(scores.data, scores.total() * 4), CL_SUCCESS);
    Quillon::GanVector2 shift;
    EXPECT_FLOAT_EQ(tracker().getBestCorrelation(&shift), 0.75f);
    EXPECT_EQ(shift.x, 7 - 300);
    EXPECT_EQ(shift.y, 1 - 2);
    // Nothing scored: no motion, not the far corner of the window.
    tracker().fillBuffer(*tracker().correlationImage, 0);
    EXPECT_EQ(tracker().getBestCorrelation(&shift), 0.0f);
    EXPECT_EQ(shift.x, 0);
    EXPECT_EQ(shift.y, 0);
}

TEST(TrackerCorrelation, HalvingAgainstAreaResize)
{
    for (int depth : {CV_8U, CV_32F}) {
        const cv::Mat src = random(38, 52, depth, 14);
        cv::Mat mask = cv::Mat::zeros(38, 52, CV_8U);
        // One set pixel out of four is enough to set the halved pixel, and it is written as 1.
        mask.at<uchar>(3, 5) = 1;  // one set pixel of the block (2, 1)
        auto dst = device(cv::Mat::zeros(19, 26, depth));
        auto dstMask = deviceMask(cv::Mat::zeros(19, 26, CV_8U));
        tracker().halfSizeImageMask(device(src).get(), deviceMask(mask).get(), dst.get(), dstMask.get());
        cv::Mat want, srcF, gotF;
        src.convertTo(srcF, CV_32F);
        cv::resize(srcF, want, cv::Size(26, 19), 0, 0, cv::INTER_AREA);
        host(*dst, 19, 26, depth).convertTo(gotF, CV_32F);
        // Bytes are truncated where the area resize rounds.
        EXPECT_LE(cv::norm(gotF, want, cv::NORM_INF), depth == CV_8U ? 1.0 : 1e-4);
        const cv::Mat m = host(*dstMask, 19, 26, CV_8U);
        EXPECT_EQ(cv::countNonZero(m), 1);
        EXPECT_EQ(m.at<uchar>(1, 2), 1);
    }
    // An odd source halves into its rounded-up size; the last column and row repeat at the edge.
    const cv::Mat odd = (cv::Mat_<float>(1, 3) << 2, 4, 8);
    auto dst = device(cv::Mat::zeros(1, 2, CV_32F));
    auto dstMask = deviceMask(cv::Mat::zeros(1, 2, CV_8U));
    tracker().halfSizeImageMask(device(odd).get(), deviceMask(cv::Mat::ones(1, 3, CV_8U)).get(), dst.get(), dstMask.get());
    const cv::Mat got = host(*dst, 1, 2, CV_32F);
    EXPECT_FLOAT_EQ(got.at<float>(0, 0), 3.0f);
    EXPECT_FLOAT_EQ(got.at<float>(0, 1), 8.0f);
    auto big = device(cv::Mat::zeros(1, 3, CV_32F));
    // A destination three columns wide does not match the two columns that a three-column source
    // halves into, so the call has to throw.
    EXPECT_THROW(tracker().halfSizeImageMask(device(odd).get(), deviceMask(cv::Mat::ones(1, 3, CV_8U)).get(), big.get(),
                                             deviceMask(cv::Mat::zeros(1, 3, CV_8U)).get()),
                 GPU::Exception);
}

// Masks an image in place, then cuts a four-channel patch from it: x gradient, y gradient, value
// and a flag for valid pixels.
TEST(TrackerCorrelation, MaskingAndPatches)
{
    const cv::Mat values = random(12, 16, CV_32F, 15);
    cv::Mat mask(12, 16, CV_8U, cv::Scalar(1));
    mask(cv::Rect(0, 0, 4, 12)) = 0;
    auto image = device(values);
    tracker().maskingImage(image.get(), deviceMask(mask).get(), nullptr);
    const cv::Mat masked = host(*image, 12, 16, CV_32F);
    // Masked pixels become -1.01, below the image's range of 0 to 255, which lets the patch
    // recognise them later without the mask.
    EXPECT_FLOAT_EQ(masked.at<float>(5, 2), -1.01f);
    EXPECT_EQ(masked.at<float>(5, 9), values.at<float>(5, 9));

    const Gan_ImageWindow w{2, 3, 10, 6};
    GPU::CLWindowBuf::Ptr windowBuffer;
    const GPU::CLImagePtr patch = tracker().createImagePatch(w, *image, windowBuffer);
    std::vector<float> px(size_t(w.width * w.height) * 4);
    const size_t origin[3] = {0, 0, 0}, region[3] = {size_t(w.width), size_t(w.height), 1};
    ASSERT_EQ(clEnqueueReadImage(tracker().context->queue(), patch->mem(), CL_TRUE, origin, region, 0, 0, px.data(), 0,
                                 nullptr, nullptr),
              CL_SUCCESS);
    // Patch coordinates are relative to the window, buffer coordinates are not: patch pixel (4, 2)
    // is buffer pixel (6, 5), because the window starts at (2, 3).
    auto pixel = [&](int x, int y, int c) { return px[size_t((y * w.width + x) * 4 + c)]; };
    auto v = [&](int x, int y) { return masked.at<float>(y, x); };
    // Inside: central differences; on the border: one-sided where the buffer allows.
    EXPECT_FLOAT_EQ(pixel(4, 2, 0), (v(7, 5) - v(5, 5)) / 2);
    EXPECT_FLOAT_EQ(pixel(4, 2, 1), (v(6, 6) - v(6, 4)) / 2);
    EXPECT_FLOAT_EQ(pixel(4, 2, 2), v(6, 5));
    EXPECT_EQ(pixel(4, 2, 3), 1.0f);
    EXPECT_EQ(pixel(0, 2, 3), 0.0f);  // a masked pixel
    // Patch pixel (9, 0) is buffer pixel (11, 3), the last column of the window. The buffer goes
    // on to column 15, so the difference still uses the neighbour at column 12.
    EXPECT_FLOAT_EQ(pixel(9, 0, 0), (v(12, 3) - v(10, 3)) / 2);
    // Columns 10 to 19 would be needed from a buffer 16 columns wide.
    EXPECT_THROW(tracker().createImagePatch({10, 3, 10, 6}, *image, windowBuffer), GPU::Exception);
}

}  // namespace
