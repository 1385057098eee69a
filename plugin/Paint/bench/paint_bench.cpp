// Brush-mask dabs per second in a 1080p document, beside libmypaint drawing the same dab list onto its
// own tiled surface in the same run; layer blending of 1080p images beside pixman's operators; and the
// stroke walker's cost against stroke length.
#include <benchmark/benchmark.h>
#include <pixman.h>

extern "C" {
#include <mypaint-fixed-tiled-surface.h>
#include <mypaint-surface.h>
}

#include <chrono>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "gl/CGL.h"
#include "paint/DBXBlending.h"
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

// A 1080p premultiplied a8r8g8b8 image (pixman's layout) with a smooth pattern and partial alpha.
std::vector<std::uint32_t> blendImage1080(unsigned phase) {
    std::vector<std::uint32_t> px(std::size_t(W) * std::size_t(H));
    for (int y = 0; y < int(H); ++y)
        for (int x = 0; x < int(W); ++x) {
            const unsigned a = 128 + unsigned(127 * (0.5 + 0.5 * std::sin(0.01 * (x + y) + phase)));
            auto c = [&](double f) { return unsigned(a * (0.5 + 0.5 * std::sin(f * x + 0.02 * y + phase))); };
            px[std::size_t(y) * std::size_t(W) + std::size_t(x)] = (a << 24) | (c(0.013) << 16) | (c(0.021) << 8) | c(0.034);
        }
    return px;
}

CIImageRef ciImageOf(const std::vector<std::uint32_t>& px) {
    std::vector<std::uint8_t> rgba(px.size() * 4);
    for (std::size_t i = 0; i < px.size(); ++i) {
        rgba[i * 4 + 0] = std::uint8_t(px[i] >> 16), rgba[i * 4 + 1] = std::uint8_t(px[i] >> 8);
        rgba[i * 4 + 2] = std::uint8_t(px[i]), rgba[i * 4 + 3] = std::uint8_t(px[i] >> 24);
    }
    return CIImage::imageWithBitmapData(rgba.data(), rgba.size(), std::size_t(W) * 4, CGSize{W, H}, kCIFormatRGBA8,
                                        nullptr);
}

// One layer blended over another (the blend and its render into pixels) beside pixman compositing the
// same images with its operator for the mode, in the same run.
void BM_BlendVsPixman(benchmark::State& state) {
    const std::int64_t mode = state.range(0);
    pixman_op_t op = PIXMAN_OP_OVER;
    switch (mode) {
        case 2: op = PIXMAN_OP_ADD; break;
        case 5: op = PIXMAN_OP_SCREEN; break;
        case 6: op = PIXMAN_OP_DIFFERENCE; break;
        case 7: op = PIXMAN_OP_COLOR_DODGE; break;
        default: break;
    }
    const std::vector<std::uint32_t> src = blendImage1080(0), dst = blendImage1080(3);
    const CIImageRef top = ciImageOf(src), bottom = ciImageOf(dst);
    auto context = CIContext::contextWithOptions();
    using clock = std::chrono::steady_clock;
    double ours = 0, theirs = 0;
    std::vector<std::uint32_t> work = dst, s = src;
    for (auto _ : state) {
        auto t0 = clock::now();
        CIImageRef out = ComQuenlarFxDBXBlending::blendImage(top, bottom, nullptr, mode);
        benchmark::DoNotOptimize(context->renderRGBAf(out, CGRectMake(0, 0, W, H)));
        ours += std::chrono::duration<double>(clock::now() - t0).count();
        work = dst;
        t0 = clock::now();
        pixman_image_t* ps = pixman_image_create_bits(PIXMAN_a8r8g8b8, int(W), int(H), s.data(), int(W) * 4);
        pixman_image_t* pd = pixman_image_create_bits(PIXMAN_a8r8g8b8, int(W), int(H), work.data(), int(W) * 4);
        pixman_image_composite32(op, ps, nullptr, pd, 0, 0, 0, 0, 0, 0, int(W), int(H));
        pixman_image_unref(ps);
        pixman_image_unref(pd);
        theirs += std::chrono::duration<double>(clock::now() - t0).count();
    }
    const double n = double(state.iterations());
    state.SetLabel(ComQuenlarFxDBXBlending::nameForBlendMode(mode).value_or("?"));
    state.counters["ours_ms"] = 1e3 * ours / n;
    state.counters["pixman_ms"] = 1e3 * theirs / n;
    state.counters["ours/pixman"] = ours / theirs;
    state.counters["ours_Mpx_per_s"] = W * H * n / ours / 1e6;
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
BENCHMARK(BM_BlendVsPixman)->Arg(1)->Arg(2)->Arg(5)->Arg(6)->Arg(7)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WalkerLength)->RangeMultiplier(4)->Range(256, 65536)->Complexity(benchmark::oN);
BENCHMARK_MAIN();
