// The tracker's warps against OpenCV: window warps against warpPerspective (interior, with a tolerance
// for OpenCV's 1/32-pixel positions), radial warps against initUndistortRectifyMap and remap.
#include <cmath>
#include <cstring>

#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include "gpu_env.h"

namespace {

using GPU::CLBuffer2D;
using GPU::CLBuffer2DMask;
using Modes = GPU::CLBufferModes;

// The buffers made by the helpers below and the warps under test both reach the tracker through
// here, so that they share one OpenCL context; a kernel cannot use a buffer from another context.
GPU::Tracker& tracker()
{
    return gputest::tracker();
}

// Uploads the pixels as one block of total() * elemSize() bytes, so m must be continuous, as
// freshly created matrices are; a sub-rectangle of a larger matrix would be copied wrongly. The
// caller must pass a type whose element size matches that of m. A failed write is reported but
// does not stop the test.
std::shared_ptr<CLBuffer2D> device(const cv::Mat& m, int type)
{
    auto b = std::make_shared<CLBuffer2D>(size_t(m.rows), size_t(m.cols), type, Modes::ReadWrite, tracker().context.get());
    EXPECT_EQ(b->write(m.data, m.total() * m.elemSize()), CL_SUCCESS);
    return b;
}

// The byte count is total() without elemSize(), so m must be a single-channel CV_8U matrix, one
// byte per pixel.
std::shared_ptr<CLBuffer2DMask> deviceMask(const cv::Mat& m)
{
    auto b = std::make_shared<CLBuffer2DMask>(size_t(m.rows), size_t(m.cols), tracker().context.get());
    EXPECT_EQ(b->write(m.data, m.total()), CL_SUCCESS);
    return b;
}

// The read is blocking (CL_TRUE), so the matrix is filled when this returns. The caller states the
// shape and type again, and they must describe the same bytes that the buffer was created with.
cv::Mat host(const GPU::CLBufferBase& b, int rows, int cols, int type)
{
    cv::Mat m(rows, cols, type);
    EXPECT_EQ(clEnqueueReadBuffer(tracker().context->queue(), b.mem(), CL_TRUE, 0, m.total() * m.elemSize(), m.data, 0,
                                  nullptr, nullptr),
              CL_SUCCESS);
    return m;
}

// A smooth texture, so bilinear interpolation differences stay small.
cv::Mat texture(int rows, int cols, int type)
{
    cv::Mat f(rows, cols, CV_32F);
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < cols; ++x) f.at<float>(y, x) = float(127 + 60 * std::sin(x * 0.21) + 60 * std::cos(y * 0.17 + x * 0.05));
    cv::Mat out;
    // The values lie between 127 - 120 = 7 and 127 + 120 = 247, so a conversion to bytes rounds
    // but does not saturate, and a result of 0 or 1 cannot be mistaken for a texel.
    f.convertTo(out, type);
    return out;
}

// Lists the elements row by row and narrows them to float; the aggregate relies on its fields
// being declared in that order.
Gan_Matrix33_f matrixOf(const cv::Matx33d& m)
{
    return {float(m(0, 0)), float(m(0, 1)), float(m(0, 2)), float(m(1, 0)), float(m(1, 1)),
            float(m(1, 2)), float(m(2, 0)), float(m(2, 1)), float(m(2, 2))};
}

TEST(TrackerWarps, WindowWarpsAgainstWarpPerspective)
{
    const int h = 60, w = 80;
    // Maps an output pixel to its source position. Output (10, 8) gives (13.4, 4.98) with divisor
    // 1.0012, so it samples the source near (13.38, 4.97).
    const cv::Matx33d a(0.98, 0.05, 3.2, -0.04, 1.01, -2.7, 0.0002, -0.0001, 1.0);
    for (int depth : {CV_8U, CV_32F}) {
        const cv::Mat src = texture(h, w, depth);
        cv::Mat mask(h, w, CV_8U, cv::Scalar(1));
        // A hole of 5 x 5 pixels that falls within the source area of the window, so the mask
        // comparison below meets both zeros and ones.
        mask(cv::Rect(40, 30, 5, 5)) = 0;
        // First column, first row, width and height: columns 10 to 64 and rows 8 to 47, the same
        // bounds that inWindow tests below.
        const Gan_ImageWindow window{10, 8, 55, 40};
        // The outputs start as zeros, so the zeros expected outside the window show that the warp
        // leaves nothing there.
        auto outImage = device(cv::Mat::zeros(h, w, depth), depth == CV_8U ? GPU::CL_TYPE_UCHAR : GPU::CL_TYPE_FLOAT);
        auto outMask = deviceMask(cv::Mat::zeros(h, w, CV_8U));
        Gan_ImageWindow outWindow{};
        tracker().warpImageMask(*device(src, depth == CV_8U ? GPU::CL_TYPE_UCHAR : GPU::CL_TYPE_FLOAT), *deviceMask(mask),
                                window, matrixOf(a), *outImage, *outMask, outWindow);
        cv::Mat srcF, want, got;
        src.convertTo(srcF, CV_32F);
        // WARP_INVERSE_MAP makes OpenCV take the matrix as output to source, as the tracker does;
        // without the flag it would invert it first. The float source keeps the reference free of
        // rounding.
        cv::warpPerspective(srcF, want, cv::Mat(a), src.size(), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_CONSTANT, 0);
        host(*outImage, h, w, depth).convertTo(got, CV_32F);
        const cv::Mat gotMask = host(*outMask, h, w, CV_8U);
        double worst = 0;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const bool inWindow = x >= 10 && y >= 8 && x < 65 && y < 48;
                if (!inWindow) {
                    EXPECT_EQ(got.at<float>(y, x), 0.0f);
                    EXPECT_EQ(gotMask.at<uchar>(y, x), 0);
                    continue;
                }
                const cv::Vec3d s = a * cv::Vec3d(x, y, 1);
                const double sx = s[0] / s[2], sy = s[1] / s[2];
                // Near the edge OpenCV blends with its constant border of 0 while the tracker
                // marks pixels as outside, so the two are compared only where the whole 2 x 2
                // footprint has real texels.
                if (sx < 1 || sy < 1 || sx > w - 2 || sy > h - 2) continue;  // the interior only
                worst = std::max(worst, double(std::abs(got.at<float>(y, x) - want.at<float>(y, x))));
                const int mx = int(std::lround(sx)), my = int(std::lround(sy));
                if (std::abs(sx - std::round(sx)) > 0.01 && std::abs(sy - std::round(sy)) > 0.01) {
                    EXPECT_EQ(gotMask.at<uchar>(y, x), mask.at<uchar>(my, mx)) << x << "," << y;
                }
            }
        // The byte warp gets the wider limit because its result is a whole number, while the
        // reference keeps its fraction.
        EXPECT_LT(worst, depth == CV_8U ? 1.6 : 0.6);  // positions quantised to 1/32 pixel by OpenCV
        EXPECT_GE(outWindow.c0, 0);
        EXPECT_LE(outWindow.c0 + outWindow.width, w);
    }

    // The identity copies the window, except where the footprint touches the last column or row.
    const cv::Mat src = texture(20, 30, CV_8U);
    auto outImage = device(cv::Mat::zeros(20, 30, CV_8U), GPU::CL_TYPE_UCHAR);
    auto outMask = deviceMask(cv::Mat::zeros(20, 30, CV_8U));
    Gan_ImageWindow outWindow{};
    // The window covers columns 20 to 29 of a 30-column image. Column 25 has a right-hand
    // neighbour to interpolate with; column 29 would need column 30, so it counts as outside
    // although its position is exact.
    tracker().warpImageMask(*device(src, GPU::CL_TYPE_UCHAR), *deviceMask(cv::Mat(20, 30, CV_8U, cv::Scalar(1))),
                            {20, 10, 10, 10}, matrixOf(cv::Matx33d::eye()), *outImage, *outMask, outWindow);
    const cv::Mat got = host(*outImage, 20, 30, CV_8U);
    EXPECT_EQ(got.at<uchar>(12, 25), src.at<uchar>(12, 25));
    EXPECT_EQ(got.at<uchar>(12, 29), 1);  // outside: the byte warp's mark
    EXPECT_EQ(host(*outMask, 20, 30, CV_8U).at<uchar>(12, 29), 0);
    // The resulting window is still the full one, even though its last column was masked out.
    EXPECT_EQ((std::vector<int>{outWindow.c0, outWindow.r0, outWindow.width, outWindow.height}),
              (std::vector<int>{20, 10, 10, 10}));
    // Columns 25 to 34 run past the 30 columns of the image, and such a window is refused with an
    // exception rather than clipped.
    EXPECT_THROW(tracker().warpImageMask(*device(src, GPU::CL_TYPE_UCHAR), *deviceMask(cv::Mat(20, 30, CV_8U, cv::Scalar(1))),
                                         {25, 10, 10, 10}, matrixOf(cv::Matx33d::eye()), *outImage, *outMask, outWindow),
                 GPU::Exception);
}

TEST(TrackerWarps, OverlapCounts)
{
    cv::Mat mask = cv::Mat::zeros(50, 60, CV_8U);
    mask(cv::Rect(10, 10, 30, 20)) = 1;
    // The set block has 30 x 20 = 600 pixels. The first window contains it whole; the second
    // starts at column 45 and row 35, beyond the block's last column 39 and last row 29.
    auto m = deviceMask(mask);
    EXPECT_EQ(tracker().warpMaskAndOverlap(*m, {5, 5, 40, 30}, matrixOf(cv::Matx33d::eye())), 600);
    EXPECT_EQ(tracker().warpMaskAndOverlap(*m, {45, 35, 10, 10}, matrixOf(cv::Matx33d::eye())), 0);
    // A shift of 10 columns about the window's centre keeps 20 of the 30 columns.
    EXPECT_EQ(tracker().warpMaskAndOverlap(*m, {10, 10, 30, 20}, matrixOf(cv::Matx33d(1, 0, 10, 0, 1, 0, 0, 0, 1))), 400);
}

TEST(TrackerWarps, RadialWarpsAgainstUndistortRectifyMap)
{
    const int h = 48, w = 64;
    const cv::Mat src = texture(h, w, CV_8U);
    struct Case {
        double k1, k2;
    };
    // A zero k2 selects the one-coefficient warp and any other value the two-coefficient one. The
    // signs of k1 differ, so one case samples further from the centre than the output pixel and
    // the other nearer to it.
    for (const Case& c : {Case{0.08, 0.0}, Case{-0.05, 0.02}}) {
        Gan_Camera cam{};
        cam.fx = 70, cam.fy = 65, cam.x0 = 31.5, cam.y0 = 24.2, cam.zh = 1;
        cam.nonlinear.radial2.K1 = c.k1;
        cam.nonlinear.radial2.K2 = c.k2;
        auto out = device(cv::Mat::zeros(h, w, CV_32F), GPU::CL_TYPE_FLOAT);
        auto outMask = deviceMask(cv::Mat::zeros(h, w, CV_8U));
        auto image = device(src, GPU::CL_TYPE_UCHAR);
        if (c.k2 == 0.0)
            tracker().warpImageMaskRadialOneProjection(*image, nullptr, cam, *out, *outMask);
        else
            tracker().warpImageMaskRadialTwoProjection(*image, nullptr, cam, *out, *outMask);
        const cv::Matx33d k(cam.fx, 0, cam.x0, 0, cam.fy, cam.y0, 0, 0, 1);
        cv::Mat mapX, mapY, want, srcF;
        // The same matrix serves as the old and the new camera, so only the distortion moves
        // pixels. The two trailing zeros are OpenCV's tangential terms.
        cv::initUndistortRectifyMap(k, std::vector<double>{c.k1, c.k2, 0, 0}, cv::Matx33d::eye(), k, src.size(), CV_32FC1,
                                    mapX, mapY);
        // The radial warp turns byte input into floats from 0 to 1, so the reference is scaled by
        // 1/255 to match.
        src.convertTo(srcF, CV_32F, 1.0 / 255);
        cv::remap(srcF, want, mapX, mapY, cv::INTER_LINEAR, cv::BORDER_CONSTANT, 0);
        const cv::Mat got = host(*out, h, w, CV_32F), gotMask = host(*outMask, h, w, CV_8U);
        int compared = 0;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const float sx = mapX.at<float>(y, x), sy = mapY.at<float>(y, x);
                // Positions near the edge are left out because the border rules differ. With k1 =
                // 0.08, output (0, 0) samples about (-0.86, -0.66): too close to the image for the
                // outside check, too far out for the comparison.
                if (sx < 0.5f || sy < 0.5f || sx > w - 2.5f || sy > h - 2.5f) {
                    if (sx < -1 || sy < -1 || sx > w || sy > h) {
                        EXPECT_NEAR(got.at<float>(y, x), 0.00392f, 1e-6);
                        EXPECT_EQ(gotMask.at<uchar>(y, x), 0);
                    }
                    continue;
                }
                // Counts the compared pixels, so that the loop cannot pass by skipping nearly
                // everything: more than 1536 of the 3072 must take part.
                ++compared;
                EXPECT_NEAR(got.at<float>(y, x), want.at<float>(y, x), 0.01) << x << "," << y;
                EXPECT_EQ(gotMask.at<uchar>(y, x), 1);
            }
        EXPECT_GT(compared, h * w / 2);
    }
}

TEST(TrackerWarps, AnamorphicEquirectangularAndSTmapCases)
{
    const int h = 40, w = 60;
    const cv::Mat src = texture(h, w, CV_32F) / 255.0f;
    auto image = device(src, GPU::CL_TYPE_FLOAT);
    auto out = device(cv::Mat::zeros(h, w, CV_32F), GPU::CL_TYPE_FLOAT);
    auto outMask = deviceMask(cv::Mat::zeros(h, w, CV_8U));

    // Anamorphic with zero terms is the identity away from the last column and row.
    Gan_Camera cam{};
    cam.fx = cam.fy = 50, cam.x0 = 30, cam.y0 = 20, cam.zh = 1;
    tracker().warpImageMaskAnamorphicProjection(*image, nullptr, cam, *out, *outMask);
    cv::Mat got = host(*out, h, w, CV_32F);
    EXPECT_FLOAT_EQ(got.at<float>(11, 13), src.at<float>(11, 13));
    // Row h - 1 has no row below it for the footprint, so it gets the outside mark although the
    // map is the identity.
    EXPECT_NEAR(got.at<float>(h - 1, 5), 0.00392f, 1e-7);
    // cxx: source x = x0 + (1 + cxx x^2 / fx^2) x, checked at one pixel against the formula.
    cam.nonlinear.xydist4.cxx = 0.3;
    tracker().warpImageMaskAnamorphicProjection(*image, nullptr, cam, *out, *outMask);
    got = host(*out, h, w, CV_32F);
    // Here x = 15, the factor is 1 + 0.3 * 225 / 2500 = 1.027 and sx = 45.405, so the result
    // blends columns 45 and 46 with weights 0.595 and 0.405. Row 20 equals y0, so no vertical
    // interpolation enters.
    const double x = 45 - 30, sx = 30 + (1 + 0.3 * x * x / 2500) * x;
    const double fx = sx - std::floor(sx);
    const double want = (1 - fx) * src.at<float>(20, int(sx)) + fx * src.at<float>(20, int(sx) + 1);
    EXPECT_NEAR(got.at<float>(20, 45), want, 1e-5);

    // Equirectangular with zero angles: the output centre looks at the input centre.
    Gan_Camera pano{};
    pano.nonlinear.equirect.fov = 1.2;
    tracker().warpImageMaskEquirectangularProjection(*image, nullptr, pano, *out, *outMask);
    got = host(*out, h, w, CV_32F);
    EXPECT_NEAR(got.at<float>(h / 2, w / 2), src.at<float>(h / 2, w / 2), 1e-5);
    EXPECT_EQ(host(*outMask, h, w, CV_8U).at<uchar>(h / 2, w / 2), 1);

    // A 2 x 1 float ST map: S and T in the X and Y maps; maps smaller than the frame leave a border.
    Gan_Image* map = gan_image_alloc(GAN_RGB_COLOUR_IMAGE, GAN_FLOAT, 1, 2);
    // Two pixels of three floats each. The third channel holds 9, a value that would stand out if
    // it got into either map.
    const float st[6] = {0.25f, 0.5f, 9, 0.75f, 0.125f, 9};
    std::memcpy(map->pix_data_ptr, st, sizeof st);
    Gan_Camera stCam{};
    stCam.type = GAN_ST_MAP_CAMERA;
    stCam.st_map[0] = map;
    Gan_Camera linear{};
    EXPECT_FALSE(tracker().readSTmap(linear));
    // An assertion, because the next lines dereference the maps that this call fills.
    ASSERT_TRUE(tracker().readSTmap(stCam));
    EXPECT_EQ(host(*tracker().stMapX, 1, 2, CV_32F).at<float>(0, 1), 0.75f);
    EXPECT_EQ(host(*tracker().stMapY, 1, 2, CV_32F).at<float>(0, 0), 0.5f);
    EXPECT_TRUE(tracker().readSTmap(stCam));
    tracker().warpImageMaskSTmapProjection(*image, nullptr, stCam, *out, *outMask);
    got = host(*out, h, w, CV_32F);
    // Map pixel (0, 0) sits at output (29, 20): input (0.25 * 2, 0.5 * 1) = (0, 0).
    EXPECT_EQ(got.at<float>(20, 29), src.at<float>(0, 0));
    EXPECT_EQ(got.at<float>(0, 0), 0.0f);
    EXPECT_EQ(host(*outMask, h, w, CV_8U).at<uchar>(0, 0), 0);
    // A map of the same size but other pixels is read again.
    Gan_Image* other = gan_image_alloc(GAN_RGB_COLOUR_IMAGE, GAN_FLOAT, 1, 2);
    const float st2[6] = {0.5f, 0, 0, 0, 0, 0};
    std::memcpy(other->pix_data_ptr, st2, sizeof st2);
    stCam.st_map[0] = other;
    ASSERT_TRUE(tracker().readSTmap(stCam));
    EXPECT_EQ(host(*tracker().stMapX, 1, 2, CV_32F).at<float>(0, 0), 0.5f);
    // Maps that are not float RGB are refused rather than over-read.
    Gan_Image* bytes = gan_image_alloc(GAN_RGB_COLOUR_IMAGE, GAN_UCHAR, 1, 2);
    // This image holds 6 bytes of pixels, where reading it as float RGB would take 24.
    stCam.st_map[0] = bytes;
    EXPECT_FALSE(tracker().readSTmap(stCam));
    // stCam holds plain pointers to these images, so they are freed after the last call that may
    // read them.
    gan_image_free(map);
    gan_image_free(other);
    gan_image_free(bytes);
}

}  // namespace
