// dorvix-paint-host-demo [out folder]: the reference host runs the example Paint effect on a generated
// clip where a textured card drifts over a still background. A layer on the card gets a colour stroke
// and a noise stroke and is tracked forward through the planar tracker; a second, untracked layer gets
// a blur stroke and a clone stroke on the background. After Save Changes every frame is rendered into
// paint-demo.mp4 and a contact sheet, paint-demo-contact-sheet.png; the tracked error of every frame
// (the track against the card's known motion) is printed.
#include <dlfcn.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "demo_host.h"
#include "foundation/run_loop.h"
#include "fxhost/Host.h"
#include "fxhost/Output.h"

namespace {

constexpr int kWidth = 320, kHeight = 180, kFrames = 24, kFps = 24;
// The card: its top-left corner at frame 0, its size and its motion per frame, in pixels.
constexpr double kCardX = 40, kCardY = 44, kCardW = 150, kCardH = 100, kStepX = 2.0, kStepY = -0.75;
// Document units are 1080 to the frame height.
constexpr double kDoc = 1080.0 / kHeight;

struct Blob {
    double x, y, weight;
};

std::vector<Blob> cardTexture() {
    std::vector<Blob> blobs;
    std::uint32_t seed = 11;
    auto next = [&] { seed = seed * 1664525u + 1013904223u; return double(seed >> 8) / double(1u << 24); };
    for (int k = 0; k < 90; ++k) blobs.push_back({next() * kCardW, next() * kCardH, 0.3 + 0.7 * next()});
    return blobs;
}

// Frame n: a still blue-grey gradient with faint diagonal lines, and the card moved by n steps.
void fillFrame(const std::vector<Blob>& blobs, std::int64_t n, fxhost::Frame& f) {
    const double ox = kCardX + kStepX * double(n), oy = kCardY + kStepY * double(n);
    for (int y = 0; y < f.height; ++y)
        for (int x = 0; x < f.width; ++x) {
            float* p = &f.rgba[(size_t(y) * size_t(f.width) + size_t(x)) * 4];
            const double line = 0.04 * std::sin((x + y) * 0.35);
            double r = 0.18 + 0.25 * x / kWidth + line, g = 0.22 + 0.2 * y / kHeight + line, b = 0.35 + line;
            const double cx = x + 0.5 - ox, cy = y + 0.5 - oy;
            if (cx >= 0 && cx < kCardW && cy >= 0 && cy < kCardH) {
                double v = 0.15;
                for (const auto& blob : blobs) {
                    const double dx = cx - blob.x, dy = cy - blob.y;
                    v += blob.weight * std::exp(-(dx * dx + dy * dy) / 20.0);
                }
                v = std::min(1.0, v * 0.8);
                r = 0.95 * v, g = 0.85 * v, b = 0.6 * v;
            }
            p[0] = float(r), p[1] = float(g), p[2] = float(b), p[3] = 1;
        }
}

template <class F>
F entry(void* module, const char* symbol) {
    return module ? reinterpret_cast<F>(dlsym(module, symbol)) : nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    const std::filesystem::path out = argc > 1 ? argv[1] : "out";
    fnd::RunLoop::main().makeCurrentThreadMain();
    fxhost::Host host;
    // The planar tracker reads 8-bit frames with alpha first, as hosts serve them for analysis.
    host.bitmapPixelFormat = kFxPixelFormat_ARGB;
    if (!demo::openHost(out, "paint-demo", host)) return 1;
    const std::vector<Blob> blobs = cardTexture();
    host.setClip(fxhost::Clip::generated(kWidth, kHeight, CMTimeMake(1, kFps), kFrames,
                                         [&blobs](std::int64_t n, fxhost::Frame& f) { fillFrame(blobs, n, f); }));
    fnd::Error error;
    auto paint = host.instantiate("Paint", &error);
    if (!paint) {
        std::fprintf(stderr, "cannot make the Paint filter: %s\n", error.description().c_str());
        return 1;
    }
    void* module = dlopen((std::string(DORVIX_PLUGIN_BUNDLE) + "/Contents/Linux/PaintDemoPlugIn.so").c_str(),
                          RTLD_NOW | RTLD_NOLOAD);
    auto open = entry<bool (*)(FxPlugIn*)>(module, "PaintDemoOpen");
    auto addLayer = entry<int (*)(FxPlugIn*)>(module, "PaintDemoAddLayer");
    auto addStroke = entry<bool (*)(FxPlugIn*, int, int, const double*, int, double, const double*)>(module, "PaintDemoAddStroke");
    auto track = entry<bool (*)(FxPlugIn*, int, bool)>(module, "PaintDemoTrack");
    auto tracking = entry<bool (*)(FxPlugIn*, int)>(module, "PaintDemoIsTracking");
    auto trackPoint = entry<bool (*)(FxPlugIn*, int, const CMTime*, double*)>(module, "PaintDemoTrackPoint");
    auto detach = entry<void (*)(FxPlugIn*, bool)>(module, "PaintDemoDetach");
    if (!open || !addLayer || !addStroke || !track || !tracking || !trackPoint || !detach) {
        std::fprintf(stderr, "the plug-in offers no paint editing handles\n");
        return 1;
    }
    FxPlugIn* fx = paint->plugIn();
    if (!open(fx)) {
        std::fprintf(stderr, "cannot open the paint editor\n");
        return 1;
    }

    // Strokes given in pixels of frame 0 (y downwards), painted in document units (y upwards).
    auto strokeIn = [&](int layer, int kind, std::vector<double> xy, double size, std::array<double, 3> arg) {
        for (std::size_t k = 0; k < xy.size(); ++k) xy[k] = (k % 2 ? kHeight - xy[k] : xy[k]) * kDoc;
        return addStroke(fx, layer, kind, xy.data(), int(xy.size() / 2), size * kDoc, arg.data());
    };
    const int card = addLayer(fx), background = addLayer(fx);
    bool painted = card >= 0 && background >= 0;
    // On the card: a red wave across its upper half and a band of noise along its lower edge.
    painted = painted && strokeIn(card, 0, {62, 70, 80, 60, 100, 72, 120, 62, 140, 74, 160, 66}, 9, {0.9, 0.1, 0.1});
    painted = painted && strokeIn(card, 2, {70, 124, 160, 124}, 12, {});
    // On the still background: a blur patch at the lower right, and a copy of the card's top taken
    // from 150 px to the left at the top right.
    painted = painted && strokeIn(background, 1, {250, 150, 290, 150}, 18, {});
    painted = painted && strokeIn(background, 3, {225, 52, 290, 52}, 16, {150 * kDoc, 0});
    if (!painted) {
        std::fprintf(stderr, "cannot paint the strokes\n");
        return 1;
    }

    fnd::RunLoop::main().useRealClock();
    if (!track(fx, card, true)) {
        std::fprintf(stderr, "the card layer's tracker did not start\n");
        return 1;
    }
    for (int turn = 0; turn < 60000 && tracking(fx, card); ++turn)
        fnd::RunLoop::main().runUntil(fnd::RunLoop::main().now() + 0.005);
    if (tracking(fx, card)) {
        std::fprintf(stderr, "the track did not finish\n");
        return 1;
    }
    // The card's centre at frame 0, carried by the track, against where the card really is.
    const double cx = kCardX + kCardW / 2, cy = kCardY + kCardH / 2;
    double worst = 0;
    std::printf("frame  tracked (x, y)      expected (x, y)     error px\n");
    for (int n = 0; n < kFrames; ++n) {
        const CMTime at = CMTimeMake(n, kFps);
        double p[2] = {cx, cy};
        if (!trackPoint(fx, card, &at, p)) {
            std::printf("%5d  no track\n", n);
            worst = INFINITY;
            continue;
        }
        const double ex = cx + kStepX * n, ey = cy + kStepY * n, e = std::hypot(p[0] - ex, p[1] - ey);
        worst = std::max(worst, e);
        std::printf("%5d  (%7.2f, %7.2f)  (%7.2f, %7.2f)  %.3f\n", n, p[0], p[1], ex, ey, e);
    }
    std::printf("largest tracked error: %.3f px\n", worst);
    detach(fx, true);  // Save Changes: the host's value now holds the document
    fnd::RunLoop::main().runUntilIdle();

    const std::string video = (out / "paint-demo.mp4").string();
    fxhost::VideoWriter writer;
    if (!writer.open(video, kWidth, kHeight, CMTimeMake(1, kFps), &error)) {
        std::fprintf(stderr, "cannot write %s: %s\n", video.c_str(), error.description().c_str());
        return 1;
    }
    // Every frame at half size, six to a row.
    constexpr int kColumns = 6, kThumbW = kWidth / 2, kThumbH = kHeight / 2, kGap = 4;
    constexpr int kRows = (kFrames + kColumns - 1) / kColumns;
    FxBitmap sheet(kColumns * (kThumbW + kGap) + kGap, kRows * (kThumbH + kGap) + kGap, 8);
    const float dark[4] = {0.08f, 0.08f, 0.08f, 1};
    for (std::uint32_t y = 0; y < sheet.height(); ++y)
        for (std::uint32_t x = 0; x < sheet.width(); ++x) sheet.setPixelAt(x, y, dark);
    for (int f = 0; f < kFrames; ++f) {
        auto frame = paint->render(f, {}, &error);
        if (!frame || !writer.write(*frame, &error)) {
            std::fprintf(stderr, "frame %d: %s\n", f, error.description().c_str());
            return 1;
        }
        const int x0 = kGap + (f % kColumns) * (kThumbW + kGap), y0 = kGap + (f / kColumns) * (kThumbH + kGap);
        for (int y = 0; y < kThumbH; ++y)
            for (int x = 0; x < kThumbW; ++x) {
                float sum[4] = {0, 0, 0, 0}, px[4];
                for (int k = 0; k < 4; ++k) {
                    frame->pixelAt(std::uint32_t(2 * x + k % 2), std::uint32_t(2 * y + k / 2), px);
                    for (int c = 0; c < 4; ++c) sum[c] += px[c] / 4;
                }
                sum[3] = 1;  // over black, as the video shows it
                sheet.setPixelAt(std::uint32_t(x0 + x), std::uint32_t(y0 + y), sum);
            }
    }
    if (!writer.close(&error)) {
        std::fprintf(stderr, "cannot finish %s: %s\n", video.c_str(), error.description().c_str());
        return 1;
    }
    const std::string png = (out / "paint-demo-contact-sheet.png").string();
    if (!fxhost::writePNG(sheet, png, &error)) {
        std::fprintf(stderr, "cannot write %s: %s\n", png.c_str(), error.description().c_str());
        return 1;
    }
    std::printf("wrote %s (%d frames) and %s\n", video.c_str(), kFrames, png.c_str());
    return 0;
}
