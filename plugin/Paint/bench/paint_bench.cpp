// Brush-mask dabs per second in a 1080p document, beside libmypaint drawing the same dab list onto its
// own tiled surface in the same run; and the stroke walker's cost against stroke length.
#include <benchmark/benchmark.h>

extern "C" {
#include <mypaint-fixed-tiled-surface.h>
#include <mypaint-surface.h>
}

#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "gl/CGL.h"
#include "paint/DBXBrushEffect.h"

namespace {

constexpr double W = 1920, H = 1080;

cgl::Context& glContext() {
    static cgl::Context ctx = [] {
        std::string error;
        return cgl::Context::create(8, 0, nullptr, &error);
    }();
    return ctx;
}

// A wavy stroke across the document, 3 units between points.
DBXPathPtr strokeOf(int points) {
    std::vector<NSPoint> p;
    double x = 40, y = H / 2, dir = 0;
    for (int i = 0; i < points; ++i) {
        p.push_back({x, y});
        dir += 0.05;
        x += 3 * std::cos(0.6 * std::sin(dir)), y += 3 * std::sin(0.6 * std::sin(dir)) + 0.3 * std::sin(i * 0.01);
        if (x > W - 40) x = 40;
    }
    return ComQuenlarFxDBXFreeDrawPath::initWithPoints(p, nullptr, nullptr);
}

DBXRadialGradientBrushPtr brushOf(double size) {
    auto b = ComQuenlarFxDBXRadialGradientBrush::getDefault();
    b->setSize(size);
    b->setSoftness(0.5);
    return b;
}

// The dab centres the mask render places: the walker at the brush's spacing.
std::vector<NSPoint> dabsOf(ComQuenlarFxDBXPath& path, const ComQuenlarFxDBXBrush& brush) {
    std::vector<NSPoint> out;
    auto walker = ComQuenlarFxDBXPathIterator::pathIteratorWithPath(&path);
    const double step = std::max(1.0, 0.25 * brush.preferredIterationWidth());
    while (auto p = walker->nextPathPointAfterDist(step)) out.push_back(*p);
    return out;
}

// libmypaint drawing a dab list onto a 1080p tiled surface: one pass, with the dab's outer radius and
// the solid core as its hardness.
void myPaintPass(MyPaintSurface* surface, const std::vector<NSPoint>& dabs, const ComQuenlarFxDBXRadialGradientBrush& b) {
    const float r1 = float(b.outerRadius()), hardness = float(std::max(0.0, b.innerRadius()) / r1);
    mypaint_surface_begin_atomic(surface);
    for (const NSPoint& p : dabs)
        mypaint_surface_draw_dab(surface, float(p.x), float(H - p.y), r1, 1, 1, 1, 1, hardness, 1, 1, 0, 0, 0);
    MyPaintRectangle roi;
    mypaint_surface_end_atomic(surface, &roi);
}

// Seconds per libmypaint pass over the dab list, measured here in the same process.
double myPaintSeconds(const std::vector<NSPoint>& dabs, const ComQuenlarFxDBXRadialGradientBrush& b) {
    MyPaintFixedTiledSurface* fixed = mypaint_fixed_tiled_surface_new(int(W), int(H));
    MyPaintSurface* surface = mypaint_fixed_tiled_surface_interface(fixed);
    using clock = std::chrono::steady_clock;
    const auto start = clock::now();
    int passes = 0;
    do {
        myPaintPass(surface, dabs, b);
        ++passes;
    } while (clock::now() - start < std::chrono::milliseconds(50));
    const double seconds = std::chrono::duration<double>(clock::now() - start).count() / passes;
    mypaint_surface_unref(surface);
    return seconds;
}

void BM_BrushMaskDabs(benchmark::State& state) {
    const int points = int(state.range(0));
    const double size = double(state.range(1));
    const std::string title = "Brush";
    auto effect = ComQuenlarFxDBXBrushEffect::initWithTitle<ComQuenlarFxDBXBrushMaskEffect>(&title, brushOf(size),
                                                                                             strokeOf(points));
    ComQuenlarFxDBXRenderContext context;
    context.setGlContext(glContext().get());
    const std::vector<NSPoint> list = dabsOf(*effect->paths()[0], *effect->brush());
    const std::size_t dabs = list.size();
    using clock = std::chrono::steady_clock;
    double ours = 0;
    for (auto _ : state) {
        const auto t0 = clock::now();
        DBXTexturePtr mask = effect->renderBrushMaskWithContext(&context, kCMTimeZero);
        benchmark::DoNotOptimize(mask);
        ours += std::chrono::duration<double>(clock::now() - t0).count();
    }
    ours /= double(state.iterations());
    const double theirs = myPaintSeconds(list, static_cast<const ComQuenlarFxDBXRadialGradientBrush&>(*effect->brush()));
    // Above 1: our mask is built faster than libmypaint draws the same dabs.
    state.counters["vs_libmypaint"] = theirs / ours;
    state.counters["dabs"] = double(dabs);
    state.counters["dabs_per_s"] = benchmark::Counter(double(dabs), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_MyPaintDabs(benchmark::State& state) {
    const int points = int(state.range(0));
    const double size = double(state.range(1));
    auto brush = brushOf(size);
    DBXPathPtr path = strokeOf(points);
    const std::vector<NSPoint> dabs = dabsOf(*path, *brush);
    MyPaintFixedTiledSurface* fixed = mypaint_fixed_tiled_surface_new(int(W), int(H));
    MyPaintSurface* surface = mypaint_fixed_tiled_surface_interface(fixed);
    for (auto _ : state) myPaintPass(surface, dabs, *brush);
    mypaint_surface_unref(surface);
    state.counters["dabs"] = double(dabs.size());
    state.counters["dabs_per_s"] = benchmark::Counter(double(dabs.size()), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_WalkerLength(benchmark::State& state) {
    DBXPathPtr path = strokeOf(int(state.range(0)));
    path->fullLength();  // the polyline is made once, outside the timing
    for (auto _ : state) {
        auto walker = ComQuenlarFxDBXPathIterator::pathIteratorWithPath(path.get());
        std::size_t n = 0;
        while (walker->nextPathPointAfterDist(2.0)) ++n;
        benchmark::DoNotOptimize(n);
    }
    state.SetComplexityN(state.range(0));
}

void dabArgs(benchmark::internal::Benchmark* b) {
    for (int points : {200, 2000})
        for (int size : {8, 32, 128}) b->Args({points, size});
    b->Unit(benchmark::kMillisecond)->UseRealTime();  // the GL work runs on the driver's threads
}

}  // namespace

BENCHMARK(BM_BrushMaskDabs)->Apply(dabArgs);
BENCHMARK(BM_MyPaintDabs)->Apply(dabArgs);
BENCHMARK(BM_WalkerLength)->RangeMultiplier(4)->Range(256, 65536)->Complexity(benchmark::oN);
BENCHMARK_MAIN();
