// dorvix-grade-demo [out folder]: the reference host loads DorvixFxPlugIn and grades a generated clip
// with the example grading effect: a Lift Gamma Gain and an RGB curves adjustment in the overall
// stack, written into the grading parameter as the host would restore a saved grade. Writes the
// graded video and a before/after PNG.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "demo_host.h"
#include "fxhost/Host.h"
#include "fxhost/Output.h"
#include "grading/CGRCurvesEffect.h"
#include "grading/CGRGroupEffect.h"
#include "grading/CGRLiftGammaGainEffect.h"

namespace {

// 48 frames at 24 per second make a two-second clip. The video and the generated clip share these
// sizes, and the PNG is twice as wide.
constexpr int kWidth = 320, kHeight = 180, kFrames = 48, kFps = 24;

// Soft colour ramps with a grey step wedge at the bottom and a drifting bright disc.
void fillFrame(std::int64_t index, fxhost::Frame& f) {
    for (int y = 0; y < f.height; ++y)
        for (int x = 0; x < f.width; ++x) {
            // Pixels are four floats each with no padding between rows. The cast comes before the
            // multiplication so that the offset is computed in size_t.
            float* p = &f.rgba[(static_cast<size_t>(y) * f.width + x) * 4];
            // Dividing by the size minus one makes u and v reach exactly 1 at the last column and
            // row, so a frame needs at least two pixels each way.
            const float u = float(x) / float(f.width - 1), v = float(y) / float(f.height - 1);
            if (y < f.height / 6) {
                // Rounds u down to flat steps a tenth of the width wide: u = 0.55 gives 5/9, about
                // 0.56.
                p[0] = p[1] = p[2] = std::floor(u * 10) / 9.0f;
            } else {
                p[0] = 0.2f + 0.6f * u;
                p[1] = 0.25f + 0.5f * v;
                p[2] = 0.6f - 0.4f * u * v;
            }
            // The disc's centre moves from u = 0.2 towards 0.8 and stands at 0.5 in frame 24.
            // 0.5625 is 180/320, which turns dy into units of the width, so the disc comes out
            // round with a radius of 0.1, or 32 pixels.
            const float cx = 0.2f + 0.6f * float(index) / kFrames, dx = u - cx, dy = (v - 0.6f) * 0.5625f;
            if (dx * dx + dy * dy < 0.01f) p[0] = p[1] = p[2] = 0.95f;
            p[3] = 1.0f;
        }
}

// The grade: warmer highlights, lifted shadows, and an S-curve on the master channel.
fnd::Data gradeArchive() {
    auto lgg = ComQuenlarFxCGRLiftGammaGainEffect::init();
    // The dictionaries are read out, edited and set back whole, so the entries not touched here
    // keep the values the effect started with.
    fnd::Dictionary lift = lgg->liftValues(), gamma = lgg->gammaValues(), gain = lgg->gainValues();
    lift["blue"] = 0.04;
    gamma["luma"] = 1.15;
    gain["red"] = 1.2;
    gain["blue"] = 0.85;
    lgg->setValueForKey(fnd::Value(lift), "liftValues");
    lgg->setValueForKey(fnd::Value(gamma), "gammaValues");
    lgg->setValueForKey(fnd::Value(gain), "gainValues");

    auto curves = ComQuenlarFxCGRRGBCurvesEffect::init();
    // The end points pin black and white. Between them 0.25 drops to 0.18 and 0.75 rises to 0.84,
    // which makes the S.
    const std::vector<CGRCurvePointPtr> points{
        ComQuenlarFxCGRCurvePoint::curvePointWithPoint({0, 0}), ComQuenlarFxCGRCurvePoint::curvePointWithPoint({0.25, 0.18}),
        ComQuenlarFxCGRCurvePoint::curvePointWithPoint({0.75, 0.84}), ComQuenlarFxCGRCurvePoint::curvePointWithPoint({1, 1})};
    const std::string title = "Master", channel = "masterChannel";
    curves->setCurve(ComQuenlarFxCGRCurve::initWithPoints(&points, &title, &channel));

    const std::string empty;
    std::vector<CGREffectPtr> list{lgg, curves};
    CGRStacks stacks{{"spatialOverall", ComQuenlarFxCGRRootEffect::initWithTitle(&empty)}};
    // The effects have to be in the stack before the archiver below is made from it.
    stacks["spatialOverall"]->setEffects(&list);
    auto archiver = ComQuenlarFxCGRArchiver::archiverWithEffects(&stacks);
    // Empty data stands for a failed archive, and main tests for it.
    return archiver ? archiver->archiveData() : fnd::Data{};
}

}  // namespace

int main(int argc, char** argv) {
    const std::filesystem::path out = argc > 1 ? argv[1] : "out";
    fxhost::Host host;
    if (!demo::openHost(out, "grade-demo", host)) return 1;
    fnd::Error error;
    host.setClip(fxhost::Clip::generated(kWidth, kHeight, CMTimeMake(1, kFps), kFrames, fillFrame));
    auto grade = host.instantiate("Color Grade", &error);
    if (!grade) {
        std::fprintf(stderr, "cannot make the grading filter: %s\n", error.description().c_str());
        return 1;
    }
    const fnd::Data archive = gradeArchive();
    // The emptiness test runs first, so a failed archive is not handed to the filter. The archive
    // sits two dictionaries down, under "data" and then "rootEffects".
    if (archive.empty() ||
        !grade->userSetCustomValue(1, fnd::dict({{"version", 1}, {"data", fnd::dict({{"rootEffects", archive}})}}), 0)) {
        std::fprintf(stderr, "cannot set the grade\n");
        return 1;
    }

    const std::string video = (out / "grade-demo.mp4").string();
    fxhost::VideoWriter writer;
    // Opened before the first render, so an output path that cannot be written ends the run early.
    if (!writer.open(video, kWidth, kHeight, CMTimeMake(1, kFps), &error)) {
        std::fprintf(stderr, "cannot write %s: %s\n", video.c_str(), error.description().c_str());
        return 1;
    }
    FxBitmap beforeAfter(kWidth * 2, kHeight, 8);
    for (int f = 0; f < kFrames; ++f) {
        auto frame = grade->render(f, {}, &error);
        // The write is reached only when a frame came back. Both steps report through the same
        // error.
        if (!frame || !writer.write(*frame, &error)) {
            std::fprintf(stderr, "frame %d failed: %s\n", f, error.description().c_str());
            return 1;
        }
        if (f == kFrames / 2) {
            fxhost::Frame source{kWidth, kHeight, std::vector<float>(size_t(kWidth) * kHeight * 4)};
            // The source is drawn again from the same function and index as the clip, so it shows
            // the ungraded frame 24. fillFrame writes in place, which is why the vector is sized
            // beforehand.
            fillFrame(f, source);
            for (int y = 0; y < kHeight; ++y)
                for (int x = 0; x < kWidth; ++x) {
                    float px[4];
                    frame->pixelAt(std::uint32_t(x), std::uint32_t(y), px);
                    beforeAfter.setPixelAt(std::uint32_t(x), std::uint32_t(y), source.pixel(x, y));
                    // The shift by kWidth puts the graded pixel in the right half, level with its
                    // source on the left.
                    beforeAfter.setPixelAt(std::uint32_t(kWidth + x), std::uint32_t(y), px);
                }
        }
    }
    if (!writer.close(&error)) {
        std::fprintf(stderr, "cannot finish %s: %s\n", video.c_str(), error.description().c_str());
        return 1;
    }
    const std::string png = (out / "grade-demo-before-after.png").string();
    if (!fxhost::writePNG(beforeAfter, png, &error)) {
        std::fprintf(stderr, "cannot write %s: %s\n", png.c_str(), error.description().c_str());
        return 1;
    }
    std::printf("wrote %s (%d graded frames) and %s (before | after)\n", video.c_str(), kFrames, png.c_str());
    return 0;
}
