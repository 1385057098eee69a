// Whole planar tracks through the exported interface on 1080p frame pairs, against OpenCV's
// findTransformECC (MOTION_HOMOGRAPHY, identity start) on the same pairs and region. Counters:
// ours_ms, ecc_ms, ratio (our time over ECC's), ours_err and ecc_err (largest corner error, px).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include <vexacore/vexacore.h>

#include "Tracker/TrackRequest.h"
#include "testing/posix_callbacks.h"
#include "track/track_road.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kW = 1920, kH = 1080;

struct ImageDeleter {
    void operator()(Gan_Image* i) const { gan_image_free(i); }
};
using ImagePtr = std::unique_ptr<Gan_Image, ImageDeleter>;

ImagePtr fromMat(const cv::Mat& m)
{
    ImagePtr img(gan_image_alloc(GAN_GREY_LEVEL_IMAGE, GAN_UCHAR, unsigned(m.rows), unsigned(m.cols)));
    for (int r = 0; r < m.rows; ++r) std::memcpy(img->row.v[r], m.ptr(r), size_t(m.cols));
    return img;
}

cv::Matx33d motion(int side)
{
    // A small perspective motion about the region's centre: every model fits it approximately,
    // the projective model exactly.
    const double cx = kW / 2.0, cy = kH / 2.0, a = 0.01, s = 1.01;
    const cv::Matx33d T1(1, 0, -cx, 0, 1, -cy, 0, 0, 1), T2(1, 0, cx + 3.2, 0, 1, cy - 2.1, 0, 0, 1);
    const cv::Matx33d R(s * std::cos(a), -s * std::sin(a), 0, s * std::sin(a), s * std::cos(a), 0,
                        0.02 / side, -0.01 / side, 1);
    return T2 * R * T1;
}

struct PairData {
    cv::Mat src, dst;
    ImagePtr in, out, mask;
    cv::Rect region;
    cv::Matx33d H;  // OpenCV pixels
    double eccMs = 0, eccErr = 0;
};

double cornerError(const cv::Matx33d& A, const cv::Matx33d& B, const cv::Rect& r)
{
    double e = 0;
    for (cv::Point2d p : {cv::Point2d(r.x, r.y), cv::Point2d(r.x + r.width, r.y), cv::Point2d(r.x, r.y + r.height),
                          cv::Point2d(r.x + r.width, r.y + r.height)}) {
        const cv::Vec3d a = A * cv::Vec3d(p.x, p.y, 1), b = B * cv::Vec3d(p.x, p.y, 1);
        e = std::max(e, std::hypot(a[0] / a[2] - b[0] / b[2], a[1] / a[2] - b[1] / b[2]));
    }
    return e;
}

PairData& pairFor(int side)
{
    static std::map<int, std::unique_ptr<PairData>> cache;
    auto& slot = cache[side];
    if (slot) return *slot;
    slot = std::make_unique<PairData>();
    PairData& p = *slot;
    cv::RNG rng(3);
    cv::Mat a(kH, kW, CV_32F), b(kH, kW, CV_32F);
    rng.fill(a, cv::RNG::UNIFORM, 0, 255);
    rng.fill(b, cv::RNG::UNIFORM, 0, 255);
    cv::GaussianBlur(a, a, cv::Size(0, 0), 6);
    cv::GaussianBlur(b, b, cv::Size(0, 0), 1.5);
    cv::Mat t = a * 0.5 + b * 0.5;
    cv::normalize(t, t, 20, 235, cv::NORM_MINMAX);
    t.convertTo(p.src, CV_8U);
    p.H = motion(side);
    cv::Mat f, w;
    p.src.convertTo(f, CV_32F);
    cv::warpPerspective(f, w, cv::Mat(p.H), p.src.size(), cv::INTER_CUBIC, cv::BORDER_REFLECT);
    w = w * 0.9 + 12.0;
    cv::Mat noise(w.size(), CV_32F);
    rng.fill(noise, cv::RNG::NORMAL, 0, 1.0);
    w += noise;
    w.convertTo(p.dst, CV_8U);
    p.region = cv::Rect(kW / 2 - side / 2, kH / 2 - side / 2, side, side);
    p.in = fromMat(p.src);
    p.out = fromMat(p.dst);
    p.mask.reset(gan_image_alloc(GAN_GREY_LEVEL_IMAGE, GAN_BOOL, kH, kW));
    gan_image_fill_zero(p.mask.get());
    for (int y = p.region.y; y < p.region.y + side; ++y) gan_image_bit_fill_row(p.mask.get(), y, p.region.x, side, 1);

    // ECC on a crop around the region (its mask is the region), identity start.
    const int m = 40;
    const cv::Rect crop(p.region.x - m, p.region.y - m, side + 2 * m, side + 2 * m);
    cv::Mat tmask = cv::Mat::zeros(crop.size(), CV_8U);
    tmask(cv::Rect(m, m, side, side)).setTo(255);
    // The median of three runs, so that OpenCV's first-call costs do not count.
    std::vector<double> times;
    cv::Mat W;
    for (int run = 0; run < 3; ++run) {
        W = cv::Mat::eye(3, 3, CV_32F);
        const auto t0 = Clock::now();
        try {
            cv::findTransformECC(p.src(crop), p.dst(crop), W, cv::MOTION_HOMOGRAPHY,
                                 cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 100, 1e-6), tmask,
                                 5);
        } catch (const cv::Exception&) {
            W = cv::Mat::eye(3, 3, CV_32F);
        }
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    std::sort(times.begin(), times.end());
    p.eccMs = times[1];
    cv::Mat W64;
    W.convertTo(W64, CV_64F);
    const cv::Matx33d Wd(W64.ptr<double>());
    const cv::Matx33d C(1, 0, crop.x, 0, 1, crop.y, 0, 0, 1);
    p.eccErr = cornerError(C * Wd * C.inv(), p.H, p.region);
    return p;
}

void BM_TrackVsECC(benchmark::State& state)
{
    const int side = int(state.range(0)), model = int(state.range(1));
    const unsigned threads = unsigned(state.range(2));
    static const bool ready = [] {
        Vexa::setTrackRoad(Vexa::processorTrackRoad);
        return vexaInitTracker(vexatest::posixCallbacks()) == VEXA_SUCCESS;
    }();
    if (!ready) {
        state.SkipWithError("tracker not initialised");
        return;
    }
    PairData& p = pairFor(side);
    vexatest::posixCounters().threadCount = threads;
    std::vector<ImagePtr> temps;
    std::vector<Gan_Image*> raw;
    for (int i = 0; i < 17; ++i) {
        temps.emplace_back(gan_image_alloc(GAN_GREY_LEVEL_IMAGE, GAN_UCHAR, 0, 0));
        raw.push_back(temps.back().get());
    }
    VexaTrackerImages images{p.in.get(), p.mask.get(), p.out.get(), nullptr};
    VexaTrackerParameters prm{};
    prm.minPixelUsage = 0.5;
    prm.maxMotion = VexaMaxMotion{20, 20};
    prm.trackingModel = model;
    VexaTrackerSupportInfo support{17, raw.data(), nullptr};
    Gan_Matrix33 H{};
    VexaResult result = VEXA_SUCCESS;
    double total = 0;
    int runs = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        result = vexaTrackUsingPlanarModel(&images, &prm, &support, &H, nullptr);
        total += std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        ++runs;
    }
    Gan_Camera cam;
    vexaGetCamera(kW, kH, &cam);
    const cv::Matx33d K(cam.fx / cam.zh, 0, cam.x0 / cam.zh, 0, cam.fy / cam.zh, cam.y0 / cam.zh, 0, 0, 1);
    const cv::Matx33d D(1, 0, 0, 0, 1, 0, 0, 0, 1 / cam.zh), Di(1, 0, 0, 0, 1, 0, 0, 0, cam.zh);
    const cv::Matx33d Hpix = D * K * cv::Matx33d(&H.xx) * K.inv() * Di;
    const cv::Matx33d half(1, 0, 0.5, 0, 1, 0.5, 0, 0, 1);
    const double ours = runs ? total / runs : 0;
    state.counters["ours_ms"] = ours;
    state.counters["ecc_ms"] = p.eccMs;
    state.counters["ratio"] = p.eccMs > 0 ? ours / p.eccMs : 0;
    state.counters["ours_err"] = result == VEXA_SUCCESS ? cornerError(half.inv() * Hpix * half, p.H, p.region) : -1;
    state.counters["ecc_err"] = p.eccErr;
    vexatest::posixCounters().threadCount = 4;
}

void trackArgs(benchmark::internal::Benchmark* b)
{
    for (int side : {64, 128, 256, 512})
        for (int model = 0; model <= 5; ++model) b->Args({side, model, 8});
    for (int side : {64, 256, 512})
        for (int threads : {1, 15}) b->Args({side, 1, threads});
}

}  // namespace

BENCHMARK(BM_TrackVsECC)->Apply(trackArgs)->ArgNames({"side", "model", "threads"})->Unit(benchmark::kMillisecond)
    ->Iterations(3);
