// The perturbation protocol of Baker and Matthews on public photographs from the opencv-doc package
// (image 0: aero1.jpg, an aerial view, 640x480; image 1: graf1.png, a wall of fine graffiti, 800x640):
// a square region's four corners are moved by Gaussian noise
// of the given sigma, the frame is warped by the homography that moves them, and the region is
// tracked back from the identity on one thread. findTransformECC (MOTION_HOMOGRAPHY, 50 iterations,
// eps 1e-6, the cropped template against the whole frame) runs on the same trials, interleaved: with
// its default Gaussian pre-filter (5 taps), the peer of the time ratio, and without one (1 tap),
// which is the more accurate of the two on these bilinearly warped frames.
// What bounds our error here: the frame's own bilinear resampling moves the minimum of a bilinear
// matching cost off the truth (unsmoothed, all pixels, started at the truth: 0.05 px on a 100x100
// aerial region, 0.1 px on the graffiti, at a lower 1 - correlation than the truth's), and the
// template, smoothed inside its region, differs from the target in a band of two or three pixels
// along the region's edge. ECC's result is not the minimum of its own criterion and lies nearer.
// The corners are those of the region's pixel extent (OpenCV centres pixels on integers, so the
// region [x0, x0 + side) of pixels spans x0 - 0.5 to x0 + side - 0.5), for the truth and every
// result alike. Counters per cell (region side, sigma): success rates (corner RMSE below 1 px), the
// mean corner RMSE of each one's successes and of the trials all three solved, median times and
// the ratio of ours to ECC's.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include <vexacore/vexacore.h>

#include "Tracker/TrackRequest.h"
#include "bench_tracker.h"
#include "testing/posix_callbacks.h"
#include "track/track_road.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kImages[] = {"/usr/share/doc/opencv-doc/examples/data/aero1.jpg",
                                    "/usr/share/doc/opencv-doc/examples/data/graf1.png"};
constexpr int kTrials = 100;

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

const cv::Mat& photograph(int index)
{
    static const cv::Mat grey[] = {cv::imread(kImages[0], cv::IMREAD_GRAYSCALE),
                                   cv::imread(kImages[1], cv::IMREAD_GRAYSCALE)};
    return grey[index];
}

double cornerRmse(const cv::Matx33d& H, const std::vector<cv::Point2f>& from, const std::vector<cv::Point2f>& to)
{
    double s = 0;
    for (size_t i = 0; i < from.size(); ++i) {
        const cv::Vec3d p = H * cv::Vec3d(from[i].x, from[i].y, 1);
        s += std::pow(p[0] / p[2] - to[i].x, 2) + std::pow(p[1] / p[2] - to[i].y, 2);
    }
    return std::sqrt(s / double(from.size()));
}

double median(std::vector<double> v)
{
    if (v.empty()) return 0;
    std::nth_element(v.begin(), v.begin() + long(v.size() / 2), v.end());
    return v[v.size() / 2];
}

struct Tally {
    int successes = 0;
    double errorSum = 0, commonSum = 0;
    std::vector<double> errors, times;
    void add(double rmse, double ms)
    {
        errors.push_back(rmse);
        times.push_back(ms);
        if (rmse < 1.0) ++successes, errorSum += rmse;
    }
    double successRate() const { return double(successes) / double(errors.size()); }
    double meanError() const { return successes ? errorSum / successes : -1; }
};

// Mean errors over the trials every tally solved, so that no one is scored on easier trials.
int scoreCommon(std::vector<Tally*> tallies)
{
    int common = 0;
    for (size_t t = 0; t < tallies[0]->errors.size(); ++t) {
        bool all = true;
        for (const Tally* k : tallies) all = all && k->errors[t] < 1.0;
        if (!all) continue;
        ++common;
        for (Tally* k : tallies) k->commonSum += k->errors[t];
    }
    return common;
}

// ECC from the identity start; eccRmse is 1e9 when it throws (no convergence).
double runEcc(const cv::Mat& templ, const cv::Mat& target, int x0, int y0, int filterSize,
              const std::vector<cv::Point2f>& local, const std::vector<cv::Point2f>& moved, double& ms)
{
    // ECC maps template coordinates into the frame; the identity start places the template
    // where the region was.
    cv::Mat warp = (cv::Mat_<float>(3, 3) << 1, 0, x0, 0, 1, y0, 0, 0, 1);
    double rmse = 1e9;
    const auto t0 = Clock::now();
    try {
        cv::findTransformECC(templ, target, warp, cv::MOTION_HOMOGRAPHY,
                             cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 50, 1e-6),
                             cv::noArray(), filterSize);
        ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        cv::Mat w64;
        warp.convertTo(w64, CV_64F);
        rmse = cornerRmse(cv::Matx33d(w64.ptr<double>()), local, moved);
    } catch (const cv::Exception&) {
        ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    }
    return rmse;
}

void BM_PerturbationVsECC(benchmark::State& state)
{
    const int side = int(state.range(0));
    const double sigma = double(state.range(1));
    const int imageIndex = int(state.range(2));
    const cv::Mat& image = photograph(imageIndex);
    if (image.empty()) {
        state.SkipWithError("test photograph not found: install the opencv-doc package");
        return;
    }
    if (!vexabench::processorTrackerReady()) {
        state.SkipWithError("tracker not initialised");
        return;
    }
    vexatest::posixCounters().threadCount = 1;
    const int W = image.cols, H = image.rows;
    Gan_Camera cam;
    vexaGetCamera(W, H, &cam);
    // Our homographies act on camera coordinates of pixel centres; the truth acts on OpenCV pixels.
    const cv::Matx33d K(cam.fx / cam.zh, 0, cam.x0 / cam.zh, 0, cam.fy / cam.zh, cam.y0 / cam.zh, 0, 0, 1);
    const cv::Matx33d D(1, 0, 0, 0, 1, 0, 0, 0, 1 / cam.zh), Di(1, 0, 0, 0, 1, 0, 0, 0, cam.zh);
    const cv::Matx33d half(1, 0, 0.5, 0, 1, 0.5, 0, 0, 1);
    ImagePtr in = fromMat(image);
    std::vector<ImagePtr> temps;
    std::vector<Gan_Image*> raw;
    for (int i = 0; i < 17; ++i) {
        temps.emplace_back(gan_image_alloc(GAN_GREY_LEVEL_IMAGE, GAN_UCHAR, 0, 0));
        raw.push_back(temps.back().get());
    }
    VexaTrackerParameters prm{};
    prm.minPixelUsage = 1.0;
    prm.maxMotion = VexaMaxMotion{32, 32};
    prm.trackingModel = 1;
    VexaTrackerSupportInfo support{17, raw.data(), nullptr};
    Tally ours, ecc, eccUnfiltered;
    cv::RNG rng(uint64_t(1000 * side + sigma));
    for (auto _ : state) {
        for (int trial = 0; trial < kTrials; ++trial) {
            // The region somewhere inside the frame with room for the perturbation.
            const int margin = 40;
            const int x0 = rng.uniform(margin, W - side - margin), y0 = rng.uniform(margin, H - side - margin);
            const float l = float(x0) - 0.5f, t = float(y0) - 0.5f, e = float(side);
            const std::vector<cv::Point2f> corners = {{l, t}, {l + e, t}, {l + e, t + e}, {l, t + e}};
            std::vector<cv::Point2f> moved = corners;
            for (cv::Point2f& p : moved) p += cv::Point2f(float(rng.gaussian(sigma)), float(rng.gaussian(sigma)));
            const cv::Matx33d truth(cv::Mat(cv::getPerspectiveTransform(corners, moved)));
            cv::Mat target;
            cv::warpPerspective(image, target, cv::Mat(truth), image.size(), cv::INTER_LINEAR, cv::BORDER_REFLECT);
            ImagePtr out = fromMat(target);
            ImagePtr mask(gan_image_alloc(GAN_GREY_LEVEL_IMAGE, GAN_BOOL, unsigned(H), unsigned(W)));
            gan_image_fill_zero(mask.get());
            for (int y = y0; y < y0 + side; ++y) gan_image_bit_fill_row(mask.get(), unsigned(y), unsigned(x0), unsigned(side), 1);

            VexaTrackerImages images{in.get(), mask.get(), out.get(), nullptr};
            Gan_Matrix33 Hc{};
            const auto t0 = Clock::now();
            const VexaResult result = vexaTrackUsingPlanarModel(&images, &prm, &support, &Hc, nullptr);
            const double oursMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
            const cv::Matx33d Hpix = half.inv() * (D * K * cv::Matx33d(&Hc.xx) * K.inv() * Di) * half;
            ours.add(result == VEXA_SUCCESS ? cornerRmse(Hpix, corners, moved) : 1e9, oursMs);

            // The template's own coordinates of the same corners.
            std::vector<cv::Point2f> local = corners;
            for (cv::Point2f& p : local) p -= cv::Point2f(float(x0), float(y0));
            const cv::Mat templ = image(cv::Rect(x0, y0, side, side));
            double ms = 0;
            double rmse = runEcc(templ, target, x0, y0, 5, local, moved, ms);
            ecc.add(rmse, ms);
            rmse = runEcc(templ, target, x0, y0, 1, local, moved, ms);
            eccUnfiltered.add(rmse, ms);
        }
    }
    const int common = scoreCommon({&ours, &ecc, &eccUnfiltered});
    const double oursMed = median(ours.times), eccMed = median(ecc.times);
    state.counters["ours_success"] = ours.successRate();
    state.counters["ecc_success"] = ecc.successRate();
    state.counters["ecc1_success"] = eccUnfiltered.successRate();
    state.counters["ours_err"] = ours.meanError();
    state.counters["ecc_err"] = ecc.meanError();
    state.counters["ecc1_err"] = eccUnfiltered.meanError();
    state.counters["common"] = common;
    state.counters["ours_err_common"] = common ? ours.commonSum / common : -1;
    state.counters["ecc_err_common"] = common ? ecc.commonSum / common : -1;
    state.counters["ecc1_err_common"] = common ? eccUnfiltered.commonSum / common : -1;
    state.counters["ours_ms"] = oursMed;
    state.counters["ecc_ms"] = eccMed;
    state.counters["ecc1_ms"] = median(eccUnfiltered.times);
    state.counters["ratio"] = eccMed > 0 ? oursMed / eccMed : 0;
    vexatest::posixCounters().threadCount = 4;
}

void perturbationArgs(benchmark::internal::Benchmark* b)
{
    for (int image : {0, 1})
        for (int side : {100, 200})
            for (int sigma : {2, 4, 6, 8, 10, 12}) b->Args({side, sigma, image});
}

}  // namespace

BENCHMARK(BM_PerturbationVsECC)->Apply(perturbationArgs)->ArgNames({"side", "sigma", "image"})->Unit(benchmark::kMillisecond)
    ->Iterations(1);
