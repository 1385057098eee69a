// Whole planar tracks through the exported interface on 1080p frame pairs, against OpenCV's
// findTransformECC (MOTION_HOMOGRAPHY, identity start) on the same pairs and region. Counters:
// ours_ms, ecc_ms (ECC timed after each track, so that both meet the same state of a shared machine),
// ratio (our time over ECC's), ours_err and ecc_err (largest corner error, px), and
// on several threads speedup (the same track's one-thread time over this one). The GPU road runs
// beside them on the same pairs, with the engine's stages and the gain of its content keys. The
// worker pool's hand-off (start and wait of empty jobs) is measured against OpenCV's parallel_for_.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include <vexacore/vexacore.h>

#include "GPU/Tracker/Tracker.h"
#include "bench_tracker.h"
#include "Tracker/TrackRequest.h"
#include "common/tworker_pool.h"
#include "support/Settings.h"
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
    cv::Rect crop;  // ECC's: the region with a margin
    cv::Mat tmask;  // ECC's template mask: the region within the crop
    cv::Matx33d H;  // OpenCV pixels
    double eccErr = 0;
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

// ECC on a crop around the region (its mask is the region), identity start: milliseconds.
double eccOnce(PairData& p, cv::Mat* result = nullptr)
{
    cv::Mat W = cv::Mat::eye(3, 3, CV_32F);
    const auto t0 = Clock::now();
    try {
        cv::findTransformECC(p.src(p.crop), p.dst(p.crop), W, cv::MOTION_HOMOGRAPHY,
                             cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 100, 1e-6), p.tmask, 5);
    } catch (const cv::Exception&) {
        W = cv::Mat::eye(3, 3, CV_32F);
    }
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (result) *result = W;
    return ms;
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
    const int m = 40;
    p.crop = cv::Rect(p.region.x - m, p.region.y - m, side + 2 * m, side + 2 * m);
    p.tmask = cv::Mat::zeros(p.crop.size(), CV_8U);
    p.tmask(cv::Rect(m, m, side, side)).setTo(255);

    // OpenCV's first-call costs are paid here; every cell then times ECC beside its own tracks.
    cv::Mat W;
    eccOnce(p, &W);
    cv::Mat W64;
    W.convertTo(W64, CV_64F);
    const cv::Matx33d Wd(W64.ptr<double>());
    const cv::Matx33d C(1, 0, p.crop.x, 0, 1, p.crop.y, 0, 0, 1);
    p.eccErr = cornerError(C * Wd * C.inv(), p.H, p.region);
    return p;
}

bool trackerReady() { return vexabench::processorTrackerReady(); }

// One track of the pair through the exported interface: milliseconds, and the corner error (px, -1
// when the track failed).
std::pair<double, double> trackOnce(PairData& p, int model)
{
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
    const auto t0 = Clock::now();
    const VexaResult result = vexaTrackUsingPlanarModel(&images, &prm, &support, &H, nullptr);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    Gan_Camera cam;
    vexaGetCamera(kW, kH, &cam);
    const cv::Matx33d K(cam.fx / cam.zh, 0, cam.x0 / cam.zh, 0, cam.fy / cam.zh, cam.y0 / cam.zh, 0, 0, 1);
    const cv::Matx33d D(1, 0, 0, 0, 1, 0, 0, 0, 1 / cam.zh), Di(1, 0, 0, 0, 1, 0, 0, 0, cam.zh);
    const cv::Matx33d Hpix = D * K * cv::Matx33d(&H.xx) * K.inv() * Di;
    const cv::Matx33d half(1, 0, 0.5, 0, 1, 0.5, 0, 0, 1);
    return {ms, result == VEXA_SUCCESS ? cornerError(half.inv() * Hpix * half, p.H, p.region) : -1};
}

void BM_TrackVsECC(benchmark::State& state)
{
    const int side = int(state.range(0)), model = int(state.range(1));
    const unsigned threads = unsigned(state.range(2));
    if (!trackerReady()) {
        state.SkipWithError("tracker not initialised");
        return;
    }
    PairData& p = pairFor(side);
    vexatest::posixCounters().threadCount = threads;
    // One-thread times by side and model, for the speed-up of the runs on more threads after them.
    static std::map<std::pair<int, int>, double> oneThread;
    // ECC runs after each track, so that both meet the same state of a shared machine.
    double total = 0, error = 0, eccTotal = 0;
    int runs = 0;
    for (auto _ : state) {
        const auto [ms, err] = trackOnce(p, model);
        total += ms;
        error = err;
        ++runs;
        state.PauseTiming();
        eccTotal += eccOnce(p);
        state.ResumeTiming();
    }
    const double ours = runs ? total / runs : 0, ecc = runs ? eccTotal / runs : 0;
    state.counters["ours_ms"] = ours;
    state.counters["ecc_ms"] = ecc;
    state.counters["ratio"] = ecc > 0 ? ours / ecc : 0;
    state.counters["ours_err"] = error;
    state.counters["ecc_err"] = p.eccErr;
    if (threads == 1) oneThread[{side, model}] = ours;
    else if (oneThread.count({side, model}) && ours > 0) state.counters["speedup"] = oneThread[{side, model}] / ours;
    vexatest::posixCounters().threadCount = 4;
}

Gan_Bool emptyJob(void*) { return GAN_TRUE; }

// A batch of n empty jobs started on the pool and waited for, against OpenCV's parallel_for_ over n
// empty stripes on as many threads: what the caller pays for work far smaller than a thread's
// wake-up (the pool runs such jobs on the calling thread once it has seen one). Counters: ours_us
// and cv_us per batch, ratio.
void BM_PoolHandOffVsParallelFor(benchmark::State& state)
{
    const int n = int(state.range(0));
    vexatest::PosixHost host;
    vexatest::posixCounters().threadCount = unsigned(n);
    const int cvThreads = cv::getNumThreads();
    cv::setNumThreads(n);
    std::vector<ThreadedWorkerHandle> handles(static_cast<size_t>(n));
    double ours = 0, peer = 0;
    long batches = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        for (int i = 0; i < n; ++i) handles[size_t(i)] = pThreadedWorkerPoolStart(emptyJob, nullptr, host.callbacks());
        for (ThreadedWorkerHandle h : handles)
            if (!h || !gbThreadedWorkerPoolWaitUntilCompleted(h)) state.SkipWithError("hand-off failed");
        ours += std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
        t0 = Clock::now();
        cv::parallel_for_(cv::Range(0, n), [](const cv::Range&) {}, n);
        peer += std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
        ++batches;
    }
    cv::setNumThreads(cvThreads);
    vexatest::posixCounters().threadCount = 4;
    if (!batches) return;
    state.counters["ours_us"] = ours / double(batches);
    state.counters["cv_us"] = peer / double(batches);
    state.counters["ratio"] = peer > 0 ? ours / peer : 0;
}

// The GPU road (PoCL here) beside the processor road and ECC on the same pairs. Counters: gpu_ms,
// cpu_ms, ecc_ms, gpu_over_cpu, gpu_over_ecc, gpu_err and cpu_err (px; -1 for a failed track).
void BM_GpuRoadVsProcessorAndECC(benchmark::State& state)
{
    const int side = int(state.range(0)), model = int(state.range(1));
    Vnt::Settings::setAllowUnsupportedGPUDevices(true, true);
    if (!trackerReady() || vexaEnableGPUDevice(0) != VEXA_SUCCESS) {
        state.SkipWithError("no GPU device");
        return;
    }
    PairData& p = pairFor(side);
    trackOnce(p, model);  // the engine's first buffers
    double gpu = 0, cpu = 0, gpuErr = 0, cpuErr = 0;
    int runs = 0;
    for (auto _ : state) {
        const auto [ms, err] = trackOnce(p, model);
        gpu += ms;
        gpuErr = err;
        ++runs;
    }
    vexaDisableGPUDevice(0);
    double ecc = 0;
    for (int i = 0; i < runs; ++i) {
        const auto [ms, err] = trackOnce(p, model);
        cpu += ms;
        cpuErr = err;
        ecc += eccOnce(p);
    }
    if (!runs) return;
    state.counters["gpu_ms"] = gpu / runs;
    state.counters["cpu_ms"] = cpu / runs;
    state.counters["ecc_ms"] = ecc / runs;
    state.counters["gpu_over_cpu"] = cpu > 0 ? gpu / cpu : 0;
    state.counters["gpu_over_ecc"] = ecc > 0 ? gpu / ecc : 0;
    state.counters["gpu_err"] = gpuErr;
    state.counters["cpu_err"] = cpuErr;
}

// The GPU engine's stages on one pair (milliseconds of the track that sends both frames), and the
// gain from content keys: keyed_over_sent is the time of a track whose frames the device already holds
// over one that sends them.
void BM_GpuStages(benchmark::State& state)
{
    const int side = int(state.range(0)), model = int(state.range(1));
    Vnt::Settings::setAllowUnsupportedGPUDevices(true, true);
    std::unique_ptr<GPU::Tracker> engine;
    try {
        engine = std::make_unique<GPU::Tracker>(QStringLiteral(":/GPU/Tracker/CL"), 0, 0, 0, 1, 0, 1);
    } catch (const GPU::Exception& e) {
        state.SkipWithError(e.messageText());
        return;
    }
    PairData& p = pairFor(side);
    const auto keep = [](const Gan_Image* i) { return Vnt::GanImageCPtr(i, [](const Gan_Image*) {}); };
    Gan_Camera cam;
    vexaGetCamera(kW, kH, &cam);
    const GPU::TrackMatte matte{keep(p.mask.get()), nullptr};
    GPU::Tracker::StageTimes sent;
    double sentMs = 0, keptMs = 0;
    int runs = 0;
    const auto run = [&](const char* a, const char* b) {
        MVT::KeyedImage in(keep(p.in.get())), out(keep(p.out.get()));
        in.key.reset();
        out.key.reset();
        in.key.addData(a, 1);
        out.key.addData(b, 1);
        engine->setTrackModel(GPU::TrackModel(model));
        engine->setMaxMotion(20, 20);
        engine->setMotionMode(GPU::ITracker::MotionSearch);
        engine->setConstantIllumination(0);
        engine->setSkipHomographyObservations(0);
        engine->setSkipImageObservations(0);
        engine->setMinPixelUsage(0.5);
        engine->setMinCoarseWindowSize(0);
        engine->resetHomography();
        engine->setRefineFromStart(false);
        const auto t0 = Clock::now();
        engine->track(in, matte, out, GPU::TrackMatte{}, cam);
        return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    };
    run("x", "y");
    for (auto _ : state) {
        // Fresh keys send both frames; the same keys again send nothing.
        const char names[2] = {char('a' + runs % 2), char('c' + runs % 2)};
        sentMs += run(&names[0], &names[1]);
        const GPU::Tracker::StageTimes s = engine->stageTimes();
        sent.uploads += s.uploads, sent.pyramid += s.pyramid, sent.features += s.features, sent.search += s.search,
            sent.fit += s.fit;
        keptMs += run(&names[0], &names[1]);
        ++runs;
    }
    if (!runs) return;
    state.counters["uploads_ms"] = 1000 * sent.uploads / runs;
    state.counters["pyramid_ms"] = 1000 * sent.pyramid / runs;
    state.counters["features_ms"] = 1000 * sent.features / runs;
    state.counters["search_ms"] = 1000 * sent.search / runs;
    state.counters["fit_ms"] = 1000 * sent.fit / runs;
    state.counters["sent_ms"] = sentMs / runs;
    state.counters["keyed_ms"] = keptMs / runs;
    state.counters["keyed_over_sent"] = sentMs > 0 ? keptMs / sentMs : 0;
}

// Every size and model on one thread, then on eight (the one-thread run first, for the speed-up).
void trackArgs(benchmark::internal::Benchmark* b)
{
    for (int side : {64, 128, 256, 512})
        for (int model = 0; model <= 5; ++model)
            for (int threads : {1, 8}) b->Args({side, model, threads});
}

}  // namespace

BENCHMARK(BM_GpuRoadVsProcessorAndECC)
    ->ArgsProduct({{128, 512}, {0, 1}})
    ->ArgNames({"side", "model"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK(BM_GpuStages)->ArgsProduct({{128, 512}, {0, 1}})->ArgNames({"side", "model"})->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK(BM_TrackVsECC)->Apply(trackArgs)->ArgNames({"side", "model", "threads"})->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK(BM_PoolHandOffVsParallelFor)->Arg(1)->Arg(8)->ArgName("jobs")->Unit(benchmark::kMicrosecond);
