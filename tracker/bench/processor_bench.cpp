// Processor-core primitives against their OpenCV peers, both measured in the same run. Each
// benchmark reports ours_ms, opencv_ms and ratio (our time over OpenCV's) as counters. The threaded
// primitives run twice: on one thread (ours and OpenCV's), which measures the code, and on the host's
// threads (both sides), which also measures how each copes with the machine's load.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "image/downres.h"
#include "image/projective_warp.h"
#include "image/threaded_smoothing.h"
#include "testing/posix_callbacks.h"
#include "track/correlate2D.h"

namespace {

using Clock = std::chrono::steady_clock;

Gan_Image* imageFromMat(const cv::Mat& m, Gan_ImageFormat format, Gan_Type type)
{
    Gan_Image* img = gan_image_alloc(format, type, unsigned(m.rows), unsigned(m.cols));
    for (int r = 0; r < m.rows; ++r) std::memcpy(img->row.v[r], m.ptr(r), m.cols * m.elemSize());
    return img;
}

cv::Mat pattern(int rows, int cols, int type)
{
    cv::Mat noise(rows, cols, CV_32F), m(rows, cols, CV_32F);
    cv::RNG(7).fill(noise, cv::RNG::UNIFORM, 0, 1);
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c)
            m.at<float>(r, c) = 0.5f + 0.25f * std::sin(r * 0.05f) * std::cos(c * 0.04f) + 0.2f * noise.at<float>(r, c);
    cv::Mat out;
    m.convertTo(out, type, CV_MAT_DEPTH(type) == CV_8U ? 255.0 : 1.0);
    return out;
}

unsigned hostThreads()
{
    const unsigned n = std::thread::hardware_concurrency();
    return n ? n : 4;
}

// Both sides get the benchmark's thread count (0 stands for the host's) for the benchmark's life;
// OpenCV's own count is given back after it, for the other benchmarks of the binary.
class Threads {
public:
    explicit Threads(int64_t arg) : m_saved(cv::getNumThreads())
    {
        const unsigned n = arg > 0 ? unsigned(arg) : hostThreads();
        vexatest::posixCounters().threadCount = n;
        cv::setNumThreads(int(n));
    }
    ~Threads() { cv::setNumThreads(m_saved); }
    Threads(const Threads&) = delete;
    Threads& operator=(const Threads&) = delete;

private:
    int m_saved;
};

// Runs ours and the peer once per iteration and reports the two times and their ratio.
template <typename Ours, typename Peer>
void runPair(benchmark::State& state, Ours ours, Peer peer)
{
    double tOurs = 0, tPeer = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        ours();
        const auto t1 = Clock::now();
        peer();
        const auto t2 = Clock::now();
        tOurs += std::chrono::duration<double>(t1 - t0).count();
        tPeer += std::chrono::duration<double>(t2 - t1).count();
    }
    const double n = double(state.iterations());
    state.counters["ours_ms"] = 1e3 * tOurs / n;
    state.counters["opencv_ms"] = 1e3 * tPeer / n;
    state.counters["ratio"] = tPeer > 0 ? tOurs / tPeer : 0.0;
    char label[64];
    std::snprintf(label, sizeof label, "ours/opencv=%.2f threads=%u", tPeer > 0 ? tOurs / tPeer : 0.0,
                  vexatest::posixCounters().threadCount.load());
    state.SetLabel(label);
}

// Third argument 1: a boolean template mask keeping about half the pixels (as the gradient mask of a
// tracked region does), beside matchTemplate with the same mask.
void BM_CorrelationVsMatchTemplate(benchmark::State& state)
{
    const Threads threads(state.range(1));
    vexatest::PosixHost host;
    const int t = int(state.range(0));
    const cv::Mat S = pattern(t + 80, t + 80, CV_8U), T = S(cv::Rect(40, 40, t, t)).clone();
    cv::Mat M(t, t, CV_8U);
    cv::RNG(11).fill(M, cv::RNG::UNIFORM, 0, 2);
    Gan_Image* gs = imageFromMat(S, GAN_GREY_LEVEL_IMAGE, GAN_UCHAR);
    Gan_Image* gt = imageFromMat(T, GAN_GREY_LEVEL_IMAGE, GAN_UCHAR);
    Gan_Image* gm = nullptr;
    if (state.range(2)) {
        gm = gan_image_alloc(GAN_GREY_LEVEL_IMAGE, GAN_BOOL, unsigned(t), unsigned(t));
        for (int r = 0; r < t; ++r)
            for (int c = 0; c < t; ++c) vexa::bitSet(gm, r, c, M.at<uint8_t>(r, c) != 0);
    }
    Gan_Image* out = gan_image_alloc(GAN_GREY_LEVEL_IMAGE, GAN_FLOAT, 1, 1);
    cv::Mat ref;
    runPair(
        state,
        [&] { benchmark::DoNotOptimize(pgiTrackImageCorrelate2D_q(host.callbacks(), gt, gm, gs, nullptr, out, 0.0, 1.0, nullptr)); },
        [&] {
            if (gm)
                cv::matchTemplate(S, T, ref, cv::TM_CCORR_NORMED, M);
            else
                cv::matchTemplate(S, T, ref, cv::TM_CCORR_NORMED);
        });
    gan_image_free(out);
    if (gm) gan_image_free(gm);
    gan_image_free(gt);
    gan_image_free(gs);
}
BENCHMARK(BM_CorrelationVsMatchTemplate)->ArgsProduct({{32, 64}, {1, 0}, {0, 1}})->Unit(benchmark::kMillisecond);

void BM_Warp1080pVsWarpPerspective(benchmark::State& state)
{
    const Threads threads(state.range(0));
    vexatest::PosixHost host;
    const cv::Mat src = pattern(1080, 1920, CV_8U);
    Gan_Image* gsrc = imageFromMat(src, GAN_GREY_LEVEL_IMAGE, GAN_UCHAR);
    Gan_Image* dst = gan_image_alloc(GAN_GREY_LEVEL_IMAGE, GAN_UCHAR, 1080, 1920);
    Gan_Camera cam{};
    gan_camera_build_linear(&cam, 1.0, 1.0, 1.0, 0.0, 0.0);
    const Gan_Matrix33 H = {0.995, 0.01, 4.0, -0.008, 1.003, -3.0, 2e-6, -1e-6, 1.0};
    const cv::Mat Hm = (cv::Mat_<double>(3, 3) << H.xx, H.xy, H.xz, H.yx, H.yy, H.yz, H.zx, H.zy, H.zz);
    cv::Mat out;
    runPair(
        state,
        [&] {
            benchmark::DoNotOptimize(bImageProjectiveWarpThreaded(dst, nullptr, &cam, gsrc, nullptr, &cam, &H, nullptr, dst,
                                                                  nullptr, host.callbacks(), nullptr, 0));
        },
        [&] { cv::warpPerspective(src, out, Hm, src.size(), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP); });
    gan_image_free(dst);
    gan_image_free(gsrc);
}
BENCHMARK(BM_Warp1080pVsWarpPerspective)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

void BM_SmoothingVsGaussianBlur(benchmark::State& state)
{
    const Threads threads(state.range(1));
    vexatest::PosixHost host;
    const double sigma = double(state.range(0));
    const cv::Mat src = pattern(1080, 1920, CV_32F);
    Gan_Image* g = imageFromMat(src, GAN_GREY_LEVEL_IMAGE, GAN_FLOAT);
    Gan_Image* dst = gan_image_alloc(GAN_GREY_LEVEL_IMAGE, GAN_FLOAT, 1, 1);
    Gan_Image* tmp = gan_image_alloc(GAN_GREY_LEVEL_IMAGE, GAN_FLOAT, 1, 1);
    const int taps = 2 * int(std::floor(4 * sigma)) + 1;
    cv::Mat out;
    runPair(
        state, [&] { benchmark::DoNotOptimize(pgiThreadedSmoothImage(host.callbacks(), g, dst, tmp, sigma)); },
        [&] { cv::GaussianBlur(src, out, cv::Size(taps, taps), sigma, sigma, cv::BORDER_REPLICATE); });
    gan_image_free(tmp);
    gan_image_free(dst);
    gan_image_free(g);
}
BENCHMARK(BM_SmoothingVsGaussianBlur)->ArgsProduct({{1, 2}, {1, 0}})->Unit(benchmark::kMillisecond);

// Halving beside resize INTER_AREA; the windowed sinc (diameter 4) beside resize INTER_LANCZOS4, its
// nearest peer.
void BM_DownResVsResize(benchmark::State& state)
{
    // The down-resolution runs on the calling thread: so does the peer.
    const Threads threads(1);
    const cv::Mat src = pattern(1080, 1920, CV_8U);
    Gan_Image* g = imageFromMat(src, GAN_GREY_LEVEL_IMAGE, GAN_UCHAR);
    Gan_Image* dst = gan_image_alloc(GAN_GREY_LEVEL_IMAGE, GAN_UCHAR, 540, 960);
    const int method = int(state.range(0));
    cv::Mat out;
    runPair(
        state, [&] { benchmark::DoNotOptimize(pgiDownResImage(g, 540, 960, method, dst, method == DOWNRES_SINC ? 4.0f : 1.0f)); },
        [&] { cv::resize(src, out, cv::Size(960, 540), 0, 0, method == DOWNRES_SINC ? cv::INTER_LANCZOS4 : cv::INTER_AREA); });
    gan_image_free(dst);
    gan_image_free(g);
}
BENCHMARK(BM_DownResVsResize)->Arg(DOWNRES_HALVE)->Arg(DOWNRES_SINC)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
