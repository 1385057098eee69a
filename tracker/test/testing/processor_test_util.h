// Helpers of the processor-core tests: images from OpenCV matrices and back, trace inspection.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "common/core_common.h"

namespace proctest {

// unique_ptr skips the deleter for null, so a failed allocation needs no special handling.
struct ImageDeleter {
    void operator()(Gan_Image* img) const { gan_image_free(img); }
};
using ImagePtr = std::unique_ptr<Gan_Image, ImageDeleter>;

// Returns null when the allocation fails; otherwise all pixels start at zero. Note that height
// comes before width.
inline ImagePtr makeImage(Gan_ImageFormat format, Gan_Type type, int height, int width)
{
    Gan_Image* img = gan_image_alloc(format, type, unsigned(height), unsigned(width));
    if (img && type != GAN_BOOL) gan_image_fill_zero(img);
    if (img && type == GAN_BOOL) gan_image_fill_zero(img);
    return ImagePtr(img);
}

// Grey or colour image of cv type (CV_8U, CV_16U, CV_32S, CV_32F, CV_64F) with 1, 3 or 4 channels.
inline ImagePtr fromMat(const cv::Mat& m, Gan_ImageFormat format)
{
    Gan_Type type;
    switch (m.depth()) {
    case CV_8U: type = GAN_UCHAR; break;
    case CV_16U: type = GAN_USHORT; break;
    case CV_32S: type = GAN_INT; break;
    case CV_32F: type = GAN_FLOAT; break;
    default: type = GAN_DOUBLE; break;
    }
    ImagePtr img = makeImage(format, type, m.rows, m.cols);
    // elemSize() covers all channels, so 10 columns of CV_16UC3 make 60 bytes. The format must
    // therefore have as many channels as the matrix. Rows are copied one by one because either
    // side may pad its rows.
    const size_t bytes = m.cols * m.elemSize();
    for (int r = 0; r < m.rows; ++r) std::memcpy(img->row.v[r], m.ptr(r), bytes);
    return img;
}

// Copies an image's raw rows into a cv::Mat of the given type.
inline cv::Mat toMat(const Gan_Image* img, int cvType)
{
    // cvType must match the image's pixel size, as the number of bytes read from each row is
    // derived from it.
    cv::Mat m(int(img->height), int(img->width), cvType);
    const size_t bytes = m.cols * m.elemSize();
    for (int r = 0; r < m.rows; ++r) std::memcpy(m.ptr(r), img->row.v[r], bytes);
    return m;
}

// Boolean image from a CV_8U 0/1 matrix, and back.
inline ImagePtr boolFromMat(const cv::Mat& m)
{
    // Pixels go through bitSet one at a time instead of a row copy as in fromMat. Any non-zero
    // byte becomes true.
    ImagePtr img = makeImage(GAN_GREY_LEVEL_IMAGE, GAN_BOOL, m.rows, m.cols);
    for (int r = 0; r < m.rows; ++r)
        for (int c = 0; c < m.cols; ++c) vexa::bitSet(img.get(), r, c, m.at<uint8_t>(r, c) != 0);
    return img;
}

// Writes exactly 0 or 1, so a 0/1 matrix passed through boolFromMat comes back equal.
inline cv::Mat boolToMat(const Gan_Image* img)
{
    cv::Mat m(int(img->height), int(img->width), CV_8U);
    for (int r = 0; r < m.rows; ++r)
        for (int c = 0; c < m.cols; ++c) m.at<uint8_t>(r, c) = vexa::bitGet(img, r, c) ? 1 : 0;
    return m;
}

// The same seed gives the same matrix, which keeps tests repeatable. The upper bound is exclusive,
// so the defaults reach at most 254 in integer types.
inline cv::Mat randomMat(int rows, int cols, int type, uint32_t seed, double lo = 0, double hi = 255)
{
    cv::Mat m(rows, cols, type);
    cv::RNG rng(seed);
    rng.fill(m, cv::RNG::UNIFORM, lo, hi);
    return m;
}

// A smooth pattern with texture, good for correlation and warps.
inline cv::Mat texturedMat(int rows, int cols, int type, uint32_t seed)
{
    // The waves stay between 0.25 and 0.75 and the noise adds less than 0.2, so values remain
    // below 0.95 and the scaling at the end cannot saturate.
    cv::Mat noise = randomMat(rows, cols, CV_32F, seed, 0, 1);
    cv::Mat m(rows, cols, CV_32F);
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c)
            m.at<float>(r, c) = 0.5f + 0.25f * std::sin(r * 0.21f) * std::cos(c * 0.17f) + 0.2f * noise.at<float>(r, c);
    const int channels = CV_MAT_CN(type);
    if (channels > 1) {
        std::vector<cv::Mat> planes;
        for (int k = 0; k < channels; ++k) {
            cv::Mat shifted;
            // Further channels are mirrored and dimmed copies, so channels differ: channel 1 is
            // flipped vertically and scaled by 0.65, channel 2 horizontally by 0.8.
            cv::flip(m, shifted, k % 2 == 0 ? 1 : 0);
            planes.push_back(k == 0 ? m : shifted * (0.5 + 0.15 * k));
        }
        // The first plane shares m's data, but merging gives m a new buffer and the plane keeps
        // the old one alive.
        cv::merge(planes, m);
    }
    cv::Mat out;
    // Maps 1.0 to the full range of the integer types; floating-point images keep the 0 to 1
    // range.
    const double scale = CV_MAT_DEPTH(type) == CV_8U ? 255.0 : CV_MAT_DEPTH(type) == CV_16U ? 65535.0 : 1.0;
    m.convertTo(out, CV_MAT_DEPTH(type), scale);
    return out;
}

// Top-most record of the calling thread's trace.
inline Gan_ErrorRecord topRecord()
{
    Gan_ErrorRecord rec{};
    gan_err_get_error(0, &rec);
    return rec;
}

// Index 0 is the top-most record, so the result starts with the one topRecord() returns.
inline std::vector<Gan_ErrorRecord> traceRecords()
{
    std::vector<Gan_ErrorRecord> out;
    for (int i = 0; i < gan_err_get_error_count(); ++i) {
        Gan_ErrorRecord rec{};
        gan_err_get_error(i, &rec);
        out.push_back(rec);
    }
    return out;
}

// The last two arguments are the image centre: 320 and 240 for a 640 by 480 image.
inline Gan_Camera linearCamera(int width, int height)
{
    Gan_Camera cam{};
    gan_camera_build_linear(&cam, 0.5 * width, 25.0, 25.0, 0.5 * width, 0.5 * height);
    return cam;
}

// ---- 3x3 matrices ----------------------------------------------------------------------------
inline Gan_Matrix33 mat(double a, double b, double c, double d, double e, double f, double g, double h, double i)
{
    return gan_mat33_fill_s(a, b, c, d, e, f, g, h, i);
}

// Largest absolute difference between matching elements, 0 for equal matrices. It walks nine
// values from xx onward, so it depends on the struct storing them consecutively.
inline double maxDiff(const Gan_Matrix33& A, const Gan_Matrix33& B)
{
    double m = 0;
    for (int i = 0; i < 9; ++i) m = std::max(m, std::fabs((&A.xx)[i] - (&B.xx)[i]));
    return m;
}

// The order matters: this is A times B.
inline Gan_Matrix33 mul(const Gan_Matrix33& A, const Gan_Matrix33& B) { return gan_mat33_rmultm33_s(&A, &B); }

// A near-identity drift homography, the real use of the roots.
inline const Gan_Matrix33 kDrift = mat(1.02, 0.01, 3.0, -0.015, 0.99, -2.0, 1e-5, -2e-5, 1.0);

// A copy of a callback table whose thread-count entry answers 0.
inline QuillonCallbackStruct zeroThreadTable(const QuillonCallbackStruct* base)
{
    // A shallow copy: the other entries still refer to what the base table uses, so its owner must
    // outlive the copy.
    QuillonCallbackStruct t = *base;
    t.numThreads = [](void*) -> unsigned { return 0; };
    return t;
}

}  // namespace proctest
