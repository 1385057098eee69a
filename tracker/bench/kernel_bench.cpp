// The optimiser's information kernel on the track's shapes: runs of 64 observations of one row (the
// coarse levels' single samples) or four or eight (the finer levels' blocks), the motion alone or
// with the two-value illumination, against OpenCV's mulTransposed forming the same rows' information (JᵀJ
// alone: no weights, gradient or cost), the robust decisions summing each cost or (costs:1) taking the
// residual pass's, as a build after an accepted step does. Counters: ns_per_row (ours), ours_us and opencv_us per run,
// ratio (our time over OpenCV's).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <random>
#include <vector>

#include <opencv2/core.hpp>

#include "sumo/sumo_batch_kernels.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace sumo_detail;

void BM_InformationKernelVsMulTransposed(benchmark::State& state)
{
    const unsigned n0 = unsigned(state.range(0)), n1 = unsigned(state.range(1)), r = unsigned(state.range(2));
    const bool given = state.range(3) != 0;
    const unsigned n = 64, R = n * r, S0 = (n0 + 1) & ~1u;
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<double> z(R), h(R), d(R), J0(size_t(R) * S0, 0.0), J1(size_t(R) * 2);
    cv::Mat J(int(R), int(n0 + n1), CV_64F);
    for (unsigned k = 0; k < R; ++k) {
        z[k] = u(rng);
        h[k] = z[k] + 0.01 * u(rng);
        d[k] = 1.0 + 0.5 * u(rng);
        for (unsigned a = 0; a < n0; ++a) J.at<double>(int(k), int(a)) = J0[size_t(k) * S0 + a] = u(rng);
        J1[2 * k] = 0.5 + 0.5 * u(rng), J1[2 * k + 1] = 1.0;
        for (unsigned a = 0; a < n1; ++a) J.at<double>(int(k), int(n0 + a)) = J1[2 * k + a];
    }
    // One observation in seven an outlier, as a robust level's would be.
    std::vector<KernelObs> obs(n);
    std::vector<unsigned> offset(n + 1);
    for (unsigned q = 0; q < n; ++q) {
        obs[q] = {z.data() + q * r, d.data() + q * r, q % 7 == 3 ? 0.0 : HUGE_VAL, 4.0};
        offset[q + 1] = (q + 1) * r;
    }
    bool downweighted[64];
    std::vector<double> costs(n);
    for (unsigned q = 0; q < n; ++q) costs[q] = costKernel()(obs[q].z, h.data() + q * r, obs[q].d, r, nullptr);
    const KernelRun run{obs.data(), offset.data(), n, h.data(), J0.data(), n1 ? J1.data() : nullptr, true, downweighted,
                        given ? costs.data() : nullptr};
    std::vector<double> A0(n0 * (n0 + 1) / 2), b0(n0), A1(3), b1(2), Y(n0 * 2);
    const KernelSums sums{A0.data(), b0.data(), A1.data(), b1.data(), Y.data()};
    const InformationKernel kernel = informationKernel(n0, n1);
    cv::Mat info;
    constexpr int kRepeats = 200;
    double tOurs = 0, tPeer = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        for (int i = 0; i < kRepeats; ++i) benchmark::DoNotOptimize(kernel.add(run, 0, sums));
        const auto t1 = Clock::now();
        for (int i = 0; i < kRepeats; ++i) {
            cv::mulTransposed(J, info, true);
            benchmark::DoNotOptimize(info.data);
        }
        const auto t2 = Clock::now();
        tOurs += std::chrono::duration<double>(t1 - t0).count();
        tPeer += std::chrono::duration<double>(t2 - t1).count();
    }
    const double runs = double(state.iterations()) * kRepeats;
    state.counters["ns_per_row"] = 1e9 * tOurs / (runs * R);
    state.counters["ours_us"] = 1e6 * tOurs / runs;
    state.counters["opencv_us"] = 1e6 * tPeer / runs;
    state.counters["ratio"] = tPeer > 0 ? tOurs / tPeer : 0.0;
}
BENCHMARK(BM_InformationKernelVsMulTransposed)
    ->ArgsProduct({{9, 8, 6, 3, 2}, {2, 0}, {1, 4, 8}, {0, 1}})
    ->ArgNames({"n0", "n1", "rows", "costs"})
    ->Unit(benchmark::kMillisecond);

}  // namespace
