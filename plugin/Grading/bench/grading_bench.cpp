// Cube baking against OpenColorIO's CPU processor applying a CDL to the same lattice in the same run:
// a five-adjustment stack at 33³ and 64³ on 1, 8 and 15 threads, Lift Gamma Gain set to that same CDL,
// and each adjustment kind alone.
#include <benchmark/benchmark.h>

#include <OpenColorIO/OpenColorIO.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <optional>
#include <thread>
#include <time.h>
#include <vector>

#include "grading/CGRCurvesEffect.h"
#include "grading/CGRColorBalanceEVEffect.h"
#include "grading/CGRGroupEffect.h"
#include "grading/CGRHSLCurvesEffect.h"
#include "grading/CGRLiftGammaGainEffect.h"
#include "grading/CGRReplaceColorEffect.h"
#include "grading/CGRRenderer.h"

namespace OCIO = OCIO_NAMESPACE;

namespace {

// Red, green and blue terms of the one CDL that the curves, the Lift Gamma Gain and the
// OpenColorIO transform below are all built from; comparisons hold only while all three read these
// arrays. Red has slope and offset only, blue only a power, and green uses all three.
const double kSlope[3] = {1.1, 0.95, 1.0};
const double kOffset[3] = {0.02, 0.01, 0.0};
const double kPower[3] = {1.0, 1.1, 0.9};

// Slope, then offset, then power. Zero and negative values skip the power, because pow of a
// negative base with a fractional exponent is NaN; this goes with the no-clamp style chosen for
// OpenColorIO. Green at 0.5 gives 0.485, raised to 1.1, about 0.451.
double cdl(int c, double x) {
    const double v = x * kSlope[c] + kOffset[c];
    return v <= 0.0 ? v : std::pow(v, kPower[c]);
}

// A channel curve through the CDL of one component, sampled at 17 points.
CGRCurvePtr cdlCurve(const CGRCurvePtr& base, int channel) {
    std::vector<CGRCurvePointPtr> pts;
    // Points sit 1/16 apart and are exact there; between them the interpolator only approximates
    // the power function, which is the difference BM_BakeCdlCurvesAgainstOcio reports. Outputs may
    // pass 1: red at x = 1 is 1.12.
    for (int i = 0; i <= 16; ++i) {
        const double x = i / 16.0;
        pts.push_back(ComQuenlarFxCGRCurvePoint::curvePointWithPoint({x, cdl(channel, x)}));
    }
    // The title and channel key come from the curve being replaced, since setCurve is handed
    // nothing but the curve and has no other word of the channel it is for.
    const std::string title = base->title(), key = base->channelKey();
    auto c = ComQuenlarFxCGRCurve::initWithPoints(&pts, &title, &key);
    c->setInterpolator(ComQuenlarFxCGRCurve::defaultCurveInterpolator());
    return c;
}

// Edits a copy of the channel's current curve and sets it back, so calls add up: the second
// masterChannel point in stack() joins the first.
void addPoint(ComQuenlarFxCGRCurvesEffect& e, const std::string& channel, CGRPoint p) {
    auto copy = e.curveForChannelKey(channel)->copyCurve();
    copy->addPoint(ComQuenlarFxCGRCurvePoint::curvePointWithPoint(p));
    e.setCurve(copy);
}

// Starts from the effect's own three channel curves for their titles and keys, and replaces each
// with the sampled CDL of that component.
std::shared_ptr<ComQuenlarFxCGRRGBCurvesEffect> cdlEffect() {
    auto e = ComQuenlarFxCGRRGBCurvesEffect::init();
    const char* keys[3] = {"redChannel", "greenChannel", "blueChannel"};
    for (int c = 0; c < 3; ++c) e->setCurve(cdlCurve(e->curveForChannelKey(keys[c]), c));
    return e;
}

// The workload of the stack benchmarks: CDL curves, a Lab lightness curve, an RGB master curve
// with two points, a Lab a-channel curve at a mix of 0.7, and a group holding a blue curve. It
// thus covers per-channel curves, Lab, partial mixing and nesting in one bake.
std::shared_ptr<ComQuenlarFxCGRRootEffect> stack() {
    const std::string empty, group = "Finish";
    auto root = ComQuenlarFxCGRRootEffect::initWithTitle(&empty);
    auto lab1 = ComQuenlarFxCGRLabCurvesEffect::init();
    addPoint(*lab1, "lightnessChannel", {0.5, 0.55});
    auto rgb2 = ComQuenlarFxCGRRGBCurvesEffect::init();
    addPoint(*rgb2, "masterChannel", {0.25, 0.2});
    addPoint(*rgb2, "masterChannel", {0.75, 0.8});
    auto lab2 = ComQuenlarFxCGRLabCurvesEffect::init();
    addPoint(*lab2, "aChannel", {0.46, 0.47});
    lab2->setMix(0.7);
    auto rgb3 = ComQuenlarFxCGRRGBCurvesEffect::init();
    addPoint(*rgb3, "blueChannel", {0.5, 0.48});
    const std::vector<CGREffectPtr> inner{rgb3};
    auto finish = ComQuenlarFxCGRGroupEffect::initWithTitle(&group, &inner);
    const std::vector<CGREffectPtr> list{cdlEffect(), lab1, rgb2, lab2, finish};
    root->setEffects(&list);
    return root;
}

// The raw config brings in no colour management, so the processor applies the CDL alone.
// Saturation 1 is neutral, and float in and out matches the lattice buffer.
OCIO::ConstCPUProcessorRcPtr cdlProcessor() {
    auto config = OCIO::Config::CreateRaw();
    auto t = OCIO::CDLTransform::Create();
    t->setSlope(kSlope);
    t->setOffset(kOffset);
    t->setPower(kPower);
    t->setSat(1.0);
    // Without clamping, values above 1 such as red's 1.12 survive, as they do in cdl().
    t->setStyle(OCIO::CDL_NO_CLAMP);
    return config->getProcessor(t)->getOptimizedCPUProcessor(OCIO::BIT_DEPTH_F32, OCIO::BIT_DEPTH_F32,
                                                              OCIO::OPTIMIZATION_DEFAULT);
}

// The same lattice the renderer fills, red fastest, processed by OpenColorIO in blue slabs per thread.
void ocioLattice(const OCIO::ConstCPUProcessorRcPtr& cpu, int n, int threads, std::vector<float>& rgba) {
    // Sized before any thread starts, because the slabs write through pointers into this storage.
    // Callers pass the same vector again, so repeated runs of one size do not allocate anew.
    rgba.resize(static_cast<std::size_t>(n) * n * n * 4);
    // Rounded up so the slabs cover all n blue planes, which can take fewer threads than asked: 33
    // planes on 8 threads make slabs of 5, so 7 threads run and the last takes 3 planes.
    const int chunk = (n + threads - 1) / threads;
    auto slab = [&](int start, int count) {
        const float step = 1.0f / static_cast<float>(n - 1);
        // Each slab begins at its own blue plane, n x n x 4 floats apart, so threads write
        // disjoint ranges and need no lock.
        float* p = rgba.data() + static_cast<std::size_t>(start) * n * n * 4;
        for (int b = start; b < start + count; ++b)
            for (int g = 0; g < n; ++g)
                for (int r = 0; r < n; ++r) {
                    *p++ = r * step;
                    *p++ = g * step;
                    *p++ = b * step;
                    *p++ = 1.0f;
                }
        // The slab is presented as an image n wide and n x count high, and is converted in place.
        OCIO::PackedImageDesc img(rgba.data() + static_cast<std::size_t>(start) * n * n * 4, n, n * count, 4);
        cpu->apply(img);
    };
    std::vector<std::thread> pool;
    for (int start = 0; start < n; start += chunk) pool.emplace_back(slab, start, std::min(chunk, n - start));
    // The threads refer to this call's locals, so all must be joined before it returns.
    for (auto& t : pool) t.join();
}

// Runs f reps times and returns the median wall time, which a single slow run cannot shift much.
// With 5 runs it is the third shortest. reps must be at least 1, or the index below reads an empty
// vector.
double secondsOf(const std::function<void()>& f, int reps) {
    std::vector<double> times;
    for (int k = 0; k < reps; ++k) {
        const auto t0 = std::chrono::steady_clock::now();
        f();
        times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

void BM_BakeFiveAdjustmentStack(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const int threads = static_cast<int>(state.range(1));
    auto root = stack();
    const std::vector<CGREffectPtr> roots{root};
    // The thread limit is a setting of the renderer class, not of this run, so it is put back to 0
    // once the measurements are done.
    ComQuenlarFxCGRRenderer::setMaxThreadCount(threads);
    double ours = 0.0;
    std::int64_t runs = 0;
    for (auto _ : state) {
        // Timed by hand as well, because the mean is needed inside this function to form the ratio
        // against the peer.
        const auto t0 = std::chrono::steady_clock::now();
        // Transformers are snapshots made per bake, as the render path makes them.
        auto transformer = ComQuenlarFxCGRArrayColorTransformer::initWithEffects(&roots, {});
        auto cube = ComQuenlarFxCGRRenderer::colorCubeWithSize(n, transformer, nullptr);
        benchmark::DoNotOptimize(cube);
        ours += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        ++runs;
    }
    // The peer runs after the benchmark loop, so its time is not part of the reported one.
    auto cpu = cdlProcessor();
    std::vector<float> rgba;
    const double peer = secondsOf([&] { ocioLattice(cpu, n, threads, rgba); }, 9);
    ComQuenlarFxCGRRenderer::setMaxThreadCount(0);
    // The floor of 1 keeps the division defined if no iteration ran.
    const double mean = ours / static_cast<double>(std::max<std::int64_t>(runs, 1));
    // Millions of lattice points per second: 33³ is 35,937 points, so a mean of 10 ms gives about
    // 3.6.
    state.counters["lattice_Mpts_per_s"] = static_cast<double>(n) * n * n / mean / 1e6;
    state.counters["ocio_cdl_ms"] = peer * 1e3;
    // Above 1 means the whole stack takes longer than OpenColorIO's single CDL.
    state.counters["ratio_vs_ocio"] = mean / peer;
}

// Processor time of the whole process, all threads.
double processSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// The five-adjustment bake on 8 threads against the same bake on 1, interleaved in one run, beside
// OpenColorIO's CDL on the same lattice on 8 and 1 threads: on a loaded machine neither reaches 8×,
// and the peer's figure shows how much parallel room the run had. The processor-time ratio shows what
// splitting costs in work (1 when hand-offs and shared state add nothing).
void BM_FiveAdjustmentThreadScaling(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    auto root = stack();
    const std::vector<CGREffectPtr> roots{root};
    // Processor time summed by thread setting: slot 0 for one thread, slot 1 for eight.
    double cpu[2] = {0, 0};
    auto bake = [&](int threads) {
        ComQuenlarFxCGRRenderer::setMaxThreadCount(threads);
        const double c0 = processSeconds();
        const double t = secondsOf(
            [&] {
                auto transformer = ComQuenlarFxCGRArrayColorTransformer::initWithEffects(&roots, {});
                auto cube = ComQuenlarFxCGRRenderer::colorCubeWithSize(n, transformer, nullptr);
                benchmark::DoNotOptimize(cube);
            },
            5);
        // Covers all five repetitions, while the returned time is their median. Both thread
        // settings repeat equally often, so the ratio of the two slots is still fair.
        cpu[threads == 1 ? 0 : 1] += processSeconds() - c0;
        return t;
    };
    auto processor = cdlProcessor();
    std::vector<float> rgba;
    auto peer = [&](int threads) { return secondsOf([&] { ocioLattice(processor, n, threads, rgba); }, 5); };
    double one = 0, eight = 0, peerOne = 0, peerEight = 0;
    for (auto _ : state) {
        one += bake(1);
        peerOne += peer(1);
        eight += bake(8);
        peerEight += peer(8);
    }
    ComQuenlarFxCGRRenderer::setMaxThreadCount(0);
    // Wall time on one thread over wall time on eight: 100 ms against 20 ms gives 5.
    state.counters["speedup_8_vs_1"] = one / eight;
    state.counters["ocio_speedup_8_vs_1"] = peerOne / peerEight;
    state.counters["cpu_time_8_vs_1"] = cpu[1] / cpu[0];
}

// A Lift Gamma Gain whose transfer is exactly the CDL above: gain = slope, lift 0, offset/slope as
// the offset (applied before the gain), gamma = 1 / power.
std::shared_ptr<ComQuenlarFxCGRLiftGammaGainEffect> lggEffect() {
    auto e = ComQuenlarFxCGRLiftGammaGainEffect::init();
    auto rgb = [](double r, double g, double b, double l) {
        return fnd::Value(fnd::Dictionary{{"red", fnd::Value(r)}, {"green", fnd::Value(g)}, {"blue", fnd::Value(b)},
                                          {"luma", fnd::Value(l)}});
    };
    // The offset is added before the gain, so it is divided by the slope first: (x + 0.02 / 1.1) x
    // 1.1 = 1.1x + 0.02 for red. Luma stays neutral, 1 for gain and gamma and 0 for offset. Lift
    // is not set here, so the match relies on the effect's initial lift.
    e->setValueForKey(rgb(kSlope[0], kSlope[1], kSlope[2], 1), "gainValues");
    e->setValueForKey(rgb(kOffset[0] / kSlope[0], kOffset[1] / kSlope[1], kOffset[2] / kSlope[2], 0), "offsetValues");
    e->setValueForKey(rgb(1 / kPower[0], 1 / kPower[1], 1 / kPower[2], 1), "gammaValues");
    return e;
}

// Median time of baking one effect, with the transformer rebuilt in each repetition so that its
// set-up is counted. It sets the thread limit itself and returns it to 0, so callers need not.
double bakeSeconds(const CGREffectPtr& effect, int n, int threads, int reps) {
    const std::vector<CGREffectPtr> list{effect};
    ComQuenlarFxCGRRenderer::setMaxThreadCount(threads);
    const double t = secondsOf(
        [&] {
            auto transformer = ComQuenlarFxCGRArrayColorTransformer::initWithEffects(&list, {});
            auto cube = ComQuenlarFxCGRRenderer::colorCubeWithSize(n, transformer, nullptr);
            benchmark::DoNotOptimize(cube);
        },
        reps);
    ComQuenlarFxCGRRenderer::setMaxThreadCount(0);
    return t;
}

// The Lift Gamma Gain bake against OpenColorIO's CDL with the same numbers, and the largest difference.
void BM_BakeLiftGammaGainAgainstOcio(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const int threads = static_cast<int>(state.range(1));
    auto e = lggEffect();
    auto cpu = cdlProcessor();
    std::vector<float> rgba;
    double ours = 0, peer = 0;
    for (auto _ : state) {
        // Interleaved, so both see the same machine load.
        ours += bakeSeconds(e, n, threads, 5);
        peer += secondsOf([&] { ocioLattice(cpu, n, threads, rgba); }, 5);
    }
    // A separate bake after the timing, used only to compare values. The peer can run on one
    // thread here, since the thread count only divides the lattice and does not change its
    // contents.
    auto cube = e->colorCubeWithSize(n, nullptr);
    ocioLattice(cpu, n, 1, rgba);
    // The cube has to stay alive while these colours are read. Both lattices run red fastest, so
    // index k is the same point in each.
    const CGRColor* c = ComQuenlarFxCGRRenderer::colors(*cube);
    double maxRel = 0.0;
    for (std::size_t k = 0; k < static_cast<std::size_t>(n) * n * n; ++k) {
        const float ours3[3] = {c[k].red, c[k].green, c[k].blue};
        // The difference is relative to the peer's value, with a floor of 0.001 so that points at
        // or near zero do not divide by almost nothing: 0.0005 against 0 counts as 0.5.
        for (int ch = 0; ch < 3; ++ch)
            maxRel = std::max(maxRel, std::fabs(double(ours3[ch]) - rgba[4 * k + ch]) / std::max(1e-3, std::fabs(double(rgba[4 * k + ch]))));
    }
    // Each iteration added one median, so dividing by the iterations gives the mean of the
    // medians. The loop times bake and peer together, so these counters, not the benchmark's own
    // time, separate the two.
    state.counters["ocio_cdl_ms"] = peer / state.iterations() * 1e3;
    state.counters["ratio_vs_ocio"] = ours / peer;
    state.counters["max_rel_diff_vs_ocio"] = maxRel;
}

// Each adjustment kind baked alone at 33³ on one thread, beside the CDL's time on the same lattice.
void BM_BakePerAdjustmentKind(benchmark::State& state) {
    const int kind = static_cast<int>(state.range(0));
    CGREffectPtr e;
    // The benchmark's argument picks the kind; 0 to 4 have cases and 5 falls to the default.
    switch (kind) {
        case 0: e = lggEffect(); break;
        case 1: {
            auto cb = ComQuenlarFxCGRColorBalanceEVEffect::init();
            cb->setValueForKey(fnd::Value(5600.0), "colorTemperature");
            cb->setValueForKey(fnd::Value(1.2), "saturation");
            e = cb;
            break;
        }
        case 2: e = cdlEffect(); break;
        case 3: e = ComQuenlarFxCGRLabCurvesEffect::init(); break;
        case 4: e = ComQuenlarFxCGRHSLCurvesEffect::init(); break;
        default: {
            auto rc = ComQuenlarFxCGRReplaceColorEffect::init();
            fnd::Array colors;
            // Ten source colours with red rising, green falling and blue fixed: the fourth is 0.3,
            // 0.7, 0.5 with alpha 1.
            for (int i = 0; i < 10; ++i) {
                const double v = i / 10.0;
                colors.push_back(fnd::Value(fnd::Dictionary{
                    {"colorSpace", fnd::Value(kCGRGenericRGBColorSpace)},
                    {"components", fnd::Value(fnd::Array{fnd::Value(v), fnd::Value(1 - v), fnd::Value(0.5), fnd::Value(1.0)})}}));
            }
            rc->setValueForKey(fnd::Value(std::move(colors)), "sourceColors");
            e = rc;
        }
    }
    auto cpu = cdlProcessor();
    std::vector<float> rgba;
    double ours = 0, peer = 0;
    for (auto _ : state) {
        ours += bakeSeconds(e, 33, 1, 3);
        peer += secondsOf([&] { ocioLattice(cpu, 33, 1, rgba); }, 3);
    }
    // The label names the kind by its effect's title, as the argument alone is only a number.
    state.SetLabel(e->title().value_or("?"));
    state.counters["ocio_cdl_ms"] = peer / state.iterations() * 1e3;
    state.counters["ratio_vs_ocio"] = ours / peer;
}

// How close the curve form of the CDL comes to OpenColorIO's CDL on the lattice, and the one-adjustment
// bake against the same peer.
void BM_BakeCdlCurvesAgainstOcio(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    auto e = cdlEffect();
    // Declared outside the loop so that the last cube baked is still there to compare afterwards.
    std::optional<fnd::Data> cube;
    for (auto _ : state) {
        cube = e->colorCubeWithSize(n, nullptr);
        benchmark::DoNotOptimize(cube);
    }
    auto cpu = cdlProcessor();
    std::vector<float> rgba;
    ocioLattice(cpu, n, 1, rgba);
    const CGRColor* c = ComQuenlarFxCGRRenderer::colors(*cube);
    double maxDiff = 0.0;
    for (std::size_t k = 0; k < static_cast<std::size_t>(n) * n * n; ++k) {
        // The largest absolute difference over the three colour channels; alpha is left out.
        maxDiff = std::max({maxDiff, double(std::fabs(c[k].red - rgba[4 * k])), double(std::fabs(c[k].green - rgba[4 * k + 1])),
                            double(std::fabs(c[k].blue - rgba[4 * k + 2]))});
    }
    state.counters["max_abs_diff_vs_ocio"] = maxDiff;
}

}  // namespace

// Six runs, each size with each thread count. Real time is used because the work may be spread
// over other threads, which the main thread's processor time would miss.
BENCHMARK(BM_BakeFiveAdjustmentStack)
    ->ArgsProduct({{33, 64}, {1, 8, 15}})
    ->ArgNames({"N", "threads"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
// Two iterations are enough, since each already does twenty lattice runs: five for each side at
// each thread count.
BENCHMARK(BM_FiveAdjustmentThreadScaling)->Arg(33)->Arg(64)->ArgName("N")->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_BakeLiftGammaGainAgainstOcio)
    ->ArgsProduct({{33, 64}, {1, 8}})
    ->ArgNames({"N", "threads"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();
// The range includes both ends, so it must grow with the switch when a kind is added.
BENCHMARK(BM_BakePerAdjustmentKind)->DenseRange(0, 5)->ArgName("kind")->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_BakeCdlCurvesAgainstOcio)->Arg(33)->ArgName("N")->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
