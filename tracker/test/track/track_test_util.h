// Helpers of the planar-tracking tests: synthetic frame pairs under a known homography, tracked
// through the exported interface over the POSIX host callbacks.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <vexacore/vexacore.h>

#include "testing/posix_callbacks.h"

namespace tracktest {

struct ImageDeleter {
    void operator()(Gan_Image* img) const { gan_image_free(img); }
};
using ImagePtr = std::unique_ptr<Gan_Image, ImageDeleter>;

inline ImagePtr fromMat(const cv::Mat& m)
{
    const Gan_ImageFormat format = m.channels() == 1 ? GAN_GREY_LEVEL_IMAGE
                                   : m.channels() == 3 ? GAN_RGB_COLOUR_IMAGE : GAN_RGB_COLOUR_ALPHA_IMAGE;
    const Gan_Type type = m.depth() == CV_8U ? GAN_UCHAR : m.depth() == CV_16U ? GAN_USHORT : GAN_FLOAT;
    ImagePtr img(gan_image_alloc(format, type, unsigned(m.rows), unsigned(m.cols)));
    for (int r = 0; r < m.rows; ++r) std::memcpy(img->row.v[r], m.ptr(r), size_t(m.cols) * m.elemSize());
    return img;
}

inline ImagePtr maskFromRect(int height, int width, const cv::Rect& rect)
{
    ImagePtr m(gan_image_alloc(GAN_GREY_LEVEL_IMAGE, GAN_BOOL, unsigned(height), unsigned(width)));
    gan_image_fill_zero(m.get());
    for (int y = rect.y; y < rect.y + rect.height; ++y)
        for (int x = rect.x; x < rect.x + rect.width; ++x) gan_image_set_bit(m.get(), y, x, GAN_TRUE);
    return m;
}

// Smooth random texture (blurred noise at two scales), 8-bit.
inline cv::Mat texture(int height, int width, int channels, unsigned seed)
{
    cv::RNG rng(seed);
    cv::Mat coarse(height, width, CV_32FC(channels)), fine(height, width, CV_32FC(channels));
    rng.fill(coarse, cv::RNG::UNIFORM, 0.0, 255.0);
    rng.fill(fine, cv::RNG::UNIFORM, 0.0, 255.0);
    cv::GaussianBlur(coarse, coarse, cv::Size(0, 0), 6.0);
    cv::GaussianBlur(fine, fine, cv::Size(0, 0), 1.5);
    cv::Mat sum = coarse * 0.5 + fine * 0.5;
    cv::normalize(sum.reshape(1), sum, 20, 235, cv::NORM_MINMAX);
    cv::Mat out;
    sum.reshape(channels).convertTo(out, CV_8UC(channels));
    return out;
}

// Pixel-centre conventions: OpenCV's pixel x is centred at x, the tracker's at x + 0.5.
inline cv::Matx33d toTrackerPixels(const cv::Matx33d& Hcv)
{
    const cv::Matx33d T(1, 0, 0.5, 0, 1, 0.5, 0, 0, 1), Ti(1, 0, -0.5, 0, 1, -0.5, 0, 0, 1);
    return T * Hcv * Ti;
}

// The target frame: the source warped by H (source pixel -> target pixel), with gain, offset and
// Gaussian noise.
inline cv::Mat warpFrame(const cv::Mat& src, const cv::Matx33d& Hcv, double gain, double offset, double noise,
                         unsigned seed)
{
    cv::Mat f, w;
    src.convertTo(f, CV_32F);
    cv::warpPerspective(f, w, cv::Mat(Hcv), src.size(), cv::INTER_CUBIC, cv::BORDER_REFLECT);
    w = w * gain + cv::Scalar::all(offset);
    if (noise > 0) {
        cv::Mat n(w.size(), w.type());
        cv::RNG rng(seed);
        rng.fill(n, cv::RNG::NORMAL, 0.0, noise);
        w += n;
    }
    cv::Mat out;
    w.convertTo(out, src.type());
    return out;
}

// The camera the library uses for these frames, and its calibration conversions.
inline Gan_Camera camera(int width, int height)
{
    Gan_Camera c;
    vexaGetCamera(width, height, &c);
    return c;
}

inline cv::Matx33d calibration(const Gan_Camera& c)
{
    return cv::Matx33d(c.fx / c.zh, 0, c.x0 / c.zh, 0, c.fy / c.zh, c.y0 / c.zh, 0, 0, 1);
}

inline cv::Matx33d fromGan(const Gan_Matrix33& H)
{
    return cv::Matx33d(H.xx, H.xy, H.xz, H.yx, H.yy, H.yz, H.zx, H.zy, H.zz);
}

inline Gan_Matrix33 toGan(const cv::Matx33d& H)
{
    return Gan_Matrix33{H(0, 0), H(0, 1), H(0, 2), H(1, 0), H(1, 1), H(1, 2), H(2, 0), H(2, 1), H(2, 2)};
}

// Pixel homography (tracker pixels, third coordinate 1) of a calibrated result; the image frame
// itself acts on points (x, y, zh).
inline cv::Matx33d imageHomography(const Gan_Matrix33& Hcal, const Gan_Camera& c)
{
    const cv::Matx33d K = calibration(c);
    const cv::Matx33d D(1, 0, 0, 0, 1, 0, 0, 0, 1.0 / c.zh), Di(1, 0, 0, 0, 1, 0, 0, 0, c.zh);
    return D * K * fromGan(Hcal) * K.inv() * Di;
}

// The calibrated homography of a pixel homography.
inline Gan_Matrix33 calibratedHomography(const cv::Matx33d& Hpix, const Gan_Camera& c)
{
    const cv::Matx33d K = calibration(c);
    const cv::Matx33d D(1, 0, 0, 0, 1, 0, 0, 0, 1.0 / c.zh), Di(1, 0, 0, 0, 1, 0, 0, 0, c.zh);
    return toGan(K.inv() * Di * Hpix * D * K);
}

inline cv::Point2d apply(const cv::Matx33d& H, cv::Point2d p)
{
    const cv::Vec3d q = H * cv::Vec3d(p.x, p.y, 1.0);
    return {q[0] / q[2], q[1] / q[2]};
}

// Largest displacement of the rectangle's corners between two pixel homographies.
inline double cornerError(const cv::Matx33d& A, const cv::Matx33d& B, const cv::Rect& r)
{
    const cv::Point2d corners[4] = {{double(r.x), double(r.y)},
                                    {double(r.x + r.width), double(r.y)},
                                    {double(r.x), double(r.y + r.height)},
                                    {double(r.x + r.width), double(r.y + r.height)}};
    double e = 0;
    for (const cv::Point2d& p : corners) e = std::max(e, cv::norm(apply(A, p) - apply(B, p)));
    return e;
}

// Seventeen empty temporary images.
struct Temporaries {
    std::vector<ImagePtr> images;
    std::vector<Gan_Image*> raw;
    Temporaries()
    {
        for (int i = 0; i < 17; ++i) {
            images.emplace_back(gan_image_alloc(GAN_GREY_LEVEL_IMAGE, GAN_UCHAR, 0, 0));
            raw.push_back(images.back().get());
        }
    }
};

// Status callbacks over process-wide counters (the exported record has no context argument).
struct StatusLog {
    std::atomic<int> calls{0};
    std::atomic<int> cancelAfterCalls{-1};  // isCancelled answers true once progress was called this often
    std::atomic<unsigned> last{0};
    std::atomic<bool> monotone{true};
    std::atomic<bool> inRange{true};
    void reset()
    {
        calls = 0;
        cancelAfterCalls = -1;
        last = 0;
        monotone = true;
        inRange = true;
    }
};
StatusLog& statusLog();
const VexaStatusCallbacks* statusCallbacks();

// One track through the exported interface.
struct TrackResult {
    VexaResult result;
    Gan_Matrix33 homography;
    Vexa::MotionHeuristic heuristic;
    std::string lastError;
};

TrackResult trackPair(const Gan_Image* input, const Gan_Image* inputMask, const Gan_Image* output,
                      const Gan_Image* outputMask, const VexaTrackerParameters& parameters, bool withStatus = false);

VexaTrackerParameters defaultParameters(int model);

}  // namespace tracktest
