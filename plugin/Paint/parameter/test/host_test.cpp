// The paint parameter in the reference host with the example paint effect: what the composition
// receives on every frame (the input with the saved document over it, blended, or the strokes alone
// as a mask), and the two document copies: edits reach the host only through Save Changes.
#include <dlfcn.h>
#include <stdlib.h>

#include <array>
#include <cmath>

#include <gtest/gtest.h>

#include "foundation/files.h"
#include "foundation/run_loop.h"
#include "fxhost/Host.h"
#include "testsupport/TempDir.h"

#define DORVIX_PLUGIN_BUNDLE PAINT_TEST_BUNDLE
#include "engine_fixture.h"

namespace {

constexpr int kW = 48, kH = 32;
const char* kPaint = "4F1C2A10-0000-4000-8000-00000000A007";
const char* kMaskProbe = "E0000000-0000-4000-8000-0000000000D1";
constexpr std::array<float, 4> kInput{0.25f, 0.5f, 0.75f, 1.0f};

// The sRGB transfer curve (IEC 61966-2-1).
double srgbToLinear(double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); }

template <class F>
F fn(const char* symbol) {
    const std::string path = std::string(PAINT_TEST_BUNDLE) + "/Contents/Linux/PaintTestPlugIn.so";
    void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!h) return nullptr;
    auto f = reinterpret_cast<F>(dlsym(h, symbol));
    dlclose(h);
    return f;
}

class PaintHost : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = dorvixtest::makeTemporaryFolder("dorvix-paint-host");
        setenv("HOME", (root_ + "/home").c_str(), 1);
        setenv("XDG_DATA_HOME", (root_ + "/user").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (root_ + "/config").c_str(), 1);
        setenv("XDG_DATA_DIRS", DORVIX_EXAMPLE_SHARE, 1);
        writeMaskProbe();
        fnd::RunLoop::main().makeCurrentThreadMain();
        fnd::RunLoop::main().useManualClock(0);
        host_ = std::make_unique<fxhost::Host>();
        fnd::Error error;
        ASSERT_TRUE(host_->loadBundle(PAINT_TEST_BUNDLE, &error)) << error.description();
        host_->setClip(fxhost::Clip::generated(kW, kH, CMTimeMake(1, 25), 10, [](std::int64_t, fxhost::Frame& f) {
            for (size_t k = 0; k < f.rgba.size(); k += 4)
                for (int c = 0; c < 4; ++c) f.rgba[k + size_t(c)] = kInput[size_t(c)];
        }));
        use(kPaint);
    }
    // A filter that shows its mask input (magenta when it has none) and has no "Blend" parameter.
    void writeMaskProbe() {
        const std::string contents = root_ + "/user/Dorvix/Effects/MaskProbe.bundle/Contents";
        ASSERT_TRUE(fnd::FileManager::defaultManager().createDirectoryAtPath(contents + "/Resources", true));
        fnd::Dictionary info{{"CFBundleIdentifier", "com.test.MaskProbe"},
                             {"group", fnd::dict({{"name", "Test"}, {"uuid", "G-1"}})},
                             {"plugin", fnd::dict({{"uuid", kMaskProbe}, {"name", "Mask Probe"}, {"type", "filter"},
                                                   {"version", "1.0"}})}};
        ASSERT_TRUE(fnd::writePropertyListFile(info, contents + "/Info.plist", fnd::PropertyListFormat::XML));
        const fnd::Dictionary config = fnd::dict(
            {{"Name", "Mask Probe"},
             {"ImageInput", "inputImage"},
             {"maskImageInput", "paintMask"},
             {"ControlsRoot",
              fnd::array({enginetest::node(fnd::dict({{"ControlType", 25}, {"Name", "Paint"}, {"paramID", 1}, {"QCInput", "paint"}})),
                          enginetest::node(fnd::dict({{"ControlType", 2},
                                                      {"Name", "Paint Only"},
                                                      {"paramID", 3},
                                                      {"Tags", fnd::array({"Daubly_Mask_Options"})},
                                                      {"Checkbox_Val", false}}))})}});
        const fnd::Dictionary composition = fnd::dict(
            {{"inputs", fnd::array({fnd::dict({{"key", "inputImage"}, {"type", "image"}}),
                                    fnd::dict({{"key", "paint"}, {"type", "structure"}}),
                                    fnd::dict({{"key", "paintMask"}, {"type", "image"}})})},
             {"fragment",
              "void main(){ gl_FragColor = paintMask_present ? texture2D(paintMask, qc_texCoord) : vec4(1.0, 0.0, 1.0, 1.0); }"}});
        ASSERT_TRUE(fnd::writeFile(contents + "/Resources/Configuration.plist", enginetest::encipher(enginetest::xml(config))));
        ASSERT_TRUE(fnd::writeFile(contents + "/Resources/Composition.qcplist",
                                   enginetest::encipher(enginetest::xml(composition))));
    }
    void use(const char* uuid) {
        fnd::Error error;
        instance_ = host_->instantiate(uuid, &error);
        ASSERT_TRUE(instance_) << error.description();
        fx_ = instance_->plugIn();
    }
    void TearDown() override {
        instance_.reset();
        fnd::RunLoop::main().runUntilIdle();
        host_.reset();
        fnd::RunLoop::main().useRealClock();
        fnd::FileManager::defaultManager().removeItemAtPath(root_);
    }
    std::array<float, 4> pixel(int x, int y, double frame = 0) {
        fnd::Error error;
        fxhost::RenderOptions options;
        options.depth = 32;
        auto out = instance_->render(frame, options, &error);
        EXPECT_TRUE(out) << error.description();
        std::array<float, 4> p{};
        if (out) out->pixelAt(std::uint32_t(x), std::uint32_t(y), p.data());
        return p;
    }
    // A stroke across the middle row: document units are 1080 to the frame height.
    void paintStroke() {
        ASSERT_TRUE(fn<bool (*)(FxPlugIn*)>("PaintTestOpen")(fx_));
        ASSERT_TRUE(fn<bool (*)(FxPlugIn*, double, double, double, double)>("PaintTestAddStroke")(fx_, 300, 1300, 540, 150));
        fnd::RunLoop::main().runUntilIdle();
    }
    void detach(bool save) {
        fn<void (*)(FxPlugIn*, bool)>("PaintTestDetach")(fx_, save);
        fnd::RunLoop::main().runUntilIdle();
    }
    bool dirty() { return fn<bool (*)(FxPlugIn*)>("PaintTestDirty")(fx_); }
    fnd::Value data() { return instance_->customValueAt(1, 0)["data"]; }

    static void expectNear(const std::array<float, 4>& a, const std::array<float, 4>& b, float tol, const char* what) {
        for (int c = 0; c < 4; ++c) EXPECT_NEAR(a[size_t(c)], b[size_t(c)], tol) << what << " channel " << c;
    }

    std::string root_;
    std::unique_ptr<fxhost::Host> host_;
    std::shared_ptr<fxhost::EffectInstance> instance_;
    FxPlugIn* fx_ = nullptr;
};

TEST_F(PaintHost, ANewEffectRendersItsInputUnchangedAndAddsAnEmptyCustomValue) {
    const auto* p = instance_->parameter(1);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->kind, fxhost::ParameterKind::Custom);
    EXPECT_EQ(p->flags & 97u, 97u);
    EXPECT_EQ(data(), fnd::Value(fnd::Dictionary{}));
    expectNear(pixel(20, 16), kInput, 1e-4f, "centre");
    expectNear(pixel(2, 2), kInput, 1e-4f, "corner");
}

TEST_F(PaintHost, StrokesReachTheOutputOnlyAfterSaveAndCancelKeepsTheStoredValue) {
    paintStroke();
    // Editing: the render copy and the host value still hold the saved (empty) document.
    expectNear(pixel(20, 16), kInput, 1e-4f, "unsaved stroke");
    EXPECT_TRUE(dirty());
    const fnd::Value before = instance_->customValueAt(1, 0);
    detach(false);
    EXPECT_EQ(instance_->customValueAt(1, 0), before);
    EXPECT_FALSE(dirty()) << "nothing unsaved is left after Cancel";
    EXPECT_EQ(fn<long (*)(FxPlugIn*)>("PaintTestEditChildren")(fx_), -1);
    expectNear(pixel(20, 16), kInput, 1e-4f, "cancelled stroke");

    // Save Changes: the archive lands in the value and the stroke in the output; the rest is kept.
    fnd::Dictionary withOther{{"userNote", "keep me"}};
    ASSERT_TRUE(instance_->userSetCustomValue(1, fnd::dict({{"version", 1}, {"data", withOther}}), 0));
    paintStroke();
    detach(true);
    EXPECT_FALSE(dirty());
    const fnd::Value saved = data();
    EXPECT_EQ(saved["userNote"], fnd::Value("keep me"));
    ASSERT_TRUE(saved["rootNodes1"].data());
    const auto red = pixel(20, 16);
    EXPECT_GT(red[0], 0.9f);
    EXPECT_LT(red[2], 0.1f);
    expectNear(pixel(2, 2), kInput, 1e-4f, "outside the stroke");
}

TEST_F(PaintHost, AnUnsavedImportStaysOutOfTheOutput) {
    ASSERT_TRUE(fn<bool (*)(FxPlugIn*)>("PaintTestOpen")(fx_));
    ASSERT_TRUE(fn<bool (*)(FxPlugIn*, double, double, double, double)>("PaintTestImport")(fx_, 300, 1300, 540, 150));
    EXPECT_TRUE(dirty());
    expectNear(pixel(20, 16), kInput, 1e-4f, "unsaved import");
    detach(true);
    EXPECT_GT(pixel(20, 16)[0], 0.9f);
}

TEST_F(PaintHost, BlendMixesThePaintOverTheInput) {
    paintStroke();
    detach(true);
    const auto full = pixel(20, 16);
    ASSERT_TRUE(instance_->userSetValue(2, {0.0}, 0));
    expectNear(pixel(20, 16), kInput, 1e-4f, "blend 0");
    ASSERT_TRUE(instance_->userSetValue(2, {50.0}, 0));
    // Half in linear light: the host's frames are sRGB-encoded, the blend runs in the working space.
    const auto half = pixel(20, 16);
    for (int c = 0; c < 3; ++c)
        EXPECT_NEAR(srgbToLinear(half[size_t(c)]), 0.5 * (srgbToLinear(full[size_t(c)]) + srgbToLinear(kInput[size_t(c)])),
                    2e-3)
            << "channel " << c;
}

TEST_F(PaintHost, TheMaskOptionRendersTheStrokesOverTransparentBlack) {
    paintStroke();
    detach(true);
    ASSERT_TRUE(instance_->userSetValue(3, {1.0}, 0));
    EXPECT_GT(pixel(20, 16)[0], 0.9f);
    expectNear(pixel(2, 2), {0, 0, 0, 0}, 1e-4f, "outside the stroke");
}

TEST_F(PaintHost, TheMaskInputIsFilledOnlyWithTheMaskOption) {
    use(kMaskProbe);
    paintStroke();
    detach(true);
    expectNear(pixel(20, 16), {1, 0, 1, 1}, 1e-4f, "mask option off");
    ASSERT_TRUE(instance_->userSetValue(3, {1.0}, 0));
    EXPECT_GT(pixel(20, 16)[0], 0.9f);
    EXPECT_LT(pixel(20, 16)[2], 0.1f);
    expectNear(pixel(2, 2), {0, 0, 0, 0}, 1e-4f, "the strokes alone");
}

// The clip's timing through the reference host: an interlaced 25 fps clip placed at timeline frame 10
// with its media from frame 3, drop-frame timecode.
TEST_F(PaintHost, VideoSourceTimingFollowsTheClipAndItsPlacement) {
    auto clip = fxhost::Clip::generated(kW, kH, CMTimeMake(1, 25), 20, [](std::int64_t, fxhost::Frame&) {});
    clip->fieldOrder = 1;
    clip->dropFrameTimecode = true;
    host_->setClip(clip, fxhost::Placement{10, 8, 3, false});
    ASSERT_TRUE(fn<bool (*)(FxPlugIn*)>("PaintTestOpen")(fx_));

    CMTime fd{};
    ASSERT_TRUE(fn<bool (*)(FxPlugIn*, CMTime*)>("PaintTestFrameDuration")(fx_, &fd));
    EXPECT_EQ(fd.value, 2);
    EXPECT_EQ(fd.timescale, 25) << "two fields of 1/25 s, not 1/12";

    // Timeline frame 12 shows media frame 5, sample 5 / 2 (two fields to a frame of the editor).
    auto sample = fn<long long (*)(FxPlugIn*, const CMTime*)>("PaintTestSampleNumber");
    const CMTime at12 = CMTimeMake(12, 25);
    EXPECT_EQ(sample(fx_, &at12), 2);
    CMTime back{};
    ASSERT_TRUE(fn<bool (*)(FxPlugIn*, long long, CMTime*)>("PaintTestTimeAtSample")(fx_, 2, &back));
    EXPECT_NEAR(CMTimeGetSeconds(back), 11.0 / 25, 1e-9) << "media 4/25 s sits at timeline frame 11";

    // Steps stay inside the clip's range the host gives at opening: media frames [3, 11).
    auto step = fn<bool (*)(FxPlugIn*, const CMTime*, int, CMTime*)>("PaintTestStep");
    CMTime next{};
    const CMTime first = CMTimeMake(3, 25), last = CMTimeMake(9, 25);
    ASSERT_TRUE(step(fx_, &first, 1, &next));
    EXPECT_NEAR(CMTimeGetSeconds(next), 5.0 / 25, 1e-9);
    ASSERT_TRUE(step(fx_, &first, -1, &next));
    EXPECT_TRUE(CMTIME_IS_INVALID(next));
    ASSERT_TRUE(step(fx_, &last, 1, &next));
    EXPECT_TRUE(CMTIME_IS_INVALID(next)) << "no frame after the last";

    char tc[64];
    const CMTime at = CMTimeMake(25 * 61 + 3, 25);
    fn<void (*)(FxPlugIn*, const CMTime*, char*, int)>("PaintTestTimeCode")(fx_, &at, tc, sizeof tc);
    EXPECT_STREQ(tc, "0:01:01;03");
}

// The viewer's frames come from the host upright, at the frame's size, and set the scale of the
// document on the thread that asked.
TEST_F(PaintHost, ViewerFramesAreTheHostFramesUpright) {
    host_->setClip(fxhost::Clip::generated(kW, kH, CMTimeMake(1, 25), 10, [](std::int64_t i, fxhost::Frame& f) {
        for (int y = 0; y < f.height; ++y)
            for (int x = 0; x < f.width; ++x) {
                float* p = &f.rgba[(size_t(y) * size_t(f.width) + size_t(x)) * 4];
                p[0] = float(x) / 64, p[1] = float(y) / 64, p[2] = float(i) / 16, p[3] = 1;
            }
    }));
    float rgba[4];
    double size[2], scale = 0;
    const CMTime at = CMTimeMake(3, 25);
    ASSERT_TRUE(fn<bool (*)(FxPlugIn*, const CMTime*, int, int, float*, double*, double*)>("PaintTestViewerFrame")(
        fx_, &at, 5, 20, rgba, size, &scale));
    EXPECT_EQ(size[0], kW);
    EXPECT_EQ(size[1], kH);
    EXPECT_NEAR(scale, kH / 1080.0, 1e-12);
    // The frame's values are sRGB-encoded; the viewer's image is in the linear working space.
    EXPECT_NEAR(rgba[0], srgbToLinear(5.0 / 64), 3e-3);
    EXPECT_NEAR(rgba[1], srgbToLinear(20.0 / 64), 3e-3) << "rows run bottom to top";
    EXPECT_NEAR(rgba[2], srgbToLinear(3.0 / 16), 3e-3);

    // The clip's colour space is the one of the host's input textures (this host's are linear).
    char space[64];
    fn<void (*)(FxPlugIn*, char*, int)>("PaintTestColorSpace")(fx_, space, sizeof space);
    EXPECT_STREQ(space, "kCGColorSpaceExtendedLinearSRGB");
}

// A layer painted on a textured clip that moves by a known amount per frame: a forward run from
// frame 0 makes the layer follow the texture, and the saved document renders the stroke where the
// texture has moved to.
TEST_F(PaintHost, ATrackedLayerFollowsTheMovingRegion) {
    constexpr int W = 160, H = 120, kFrames = 10;
    constexpr double tx = 1.25, ty = -0.5;
    // Soft blobs at fixed pseudo-random places: texture the tracker can hold on to anywhere.
    std::vector<std::array<double, 3>> blobs;
    std::uint32_t seed = 7;
    auto next = [&] { seed = seed * 1664525u + 1013904223u; return double(seed >> 8) / double(1u << 24); };
    for (int k = 0; k < 160; ++k) blobs.push_back({next() * W * 1.5 - W * 0.25, next() * H * 1.5 - H * 0.25, 0.3 + 0.7 * next()});
    host_->setClip(fxhost::Clip::generated(W, H, CMTimeMake(1, 25), kFrames + 2, [&blobs](std::int64_t n, fxhost::Frame& f) {
        for (int y = 0; y < f.height; ++y)
            for (int x = 0; x < f.width; ++x) {
                // Frame n shows frame 0 moved by n steps: the content at p is at p + n·t.
                const double px = x + 0.5 - tx * double(n), py = y + 0.5 - ty * double(n);
                double v = 0.1;
                for (const auto& b : blobs) {
                    const double dx = px - b[0], dy = py - b[1];
                    v += b[2] * std::exp(-(dx * dx + dy * dy) / 18.0);
                }
                float* p = &f.rgba[(size_t(y) * size_t(f.width) + size_t(x)) * 4];
                p[0] = p[1] = p[2] = float(std::min(1.0, v * 0.5)), p[3] = 1;
            }
    }));
    // The planar tracker reads 8-bit frames with alpha first, as hosts serve them for analysis.
    host_->bitmapPixelFormat = kFxPixelFormat_ARGB;
    ASSERT_TRUE(fn<bool (*)(FxPlugIn*)>("PaintTestOpen")(fx_));
    // The viewer shows the first frame: the document's scale on the main thread is that frame's.
    float rgba[4];
    double size[2], scale = 0;
    const CMTime first = kCMTimeZero;
    ASSERT_TRUE(fn<bool (*)(FxPlugIn*, const CMTime*, int, int, float*, double*, double*)>("PaintTestViewerFrame")(
        fx_, &first, 0, 0, rgba, size, &scale));
    // A stroke from x 500 to 900 at y 540 in document units: about (55…100, 60) in pixels.
    ASSERT_TRUE(fn<bool (*)(FxPlugIn*, double, double, double, double)>("PaintTestAddStroke")(fx_, 500, 900, 540, 150));
    fnd::RunLoop::main().useRealClock();
    ASSERT_TRUE(fn<bool (*)(FxPlugIn*, bool)>("PaintTestTrack")(fx_, true));
    auto tracking = fn<bool (*)(FxPlugIn*)>("PaintTestIsTracking");
    for (int turn = 0; turn < 60000 && tracking(fx_); ++turn) fnd::RunLoop::main().runUntil(fnd::RunLoop::main().now() + 0.005);
    ASSERT_FALSE(tracking(fx_)) << "the run ends";
    EXPECT_GE(fn<long (*)(FxPlugIn*)>("PaintTestTrackedSamples")(fx_), kFrames);

    auto trackPoint = fn<bool (*)(FxPlugIn*, const CMTime*, double*)>("PaintTestTrackPoint");
    for (int n = 0; n < kFrames; ++n) {
        const CMTime at = CMTimeMake(n, 25);
        double p[2] = {78, 60};
        ASSERT_TRUE(trackPoint(fx_, &at, p)) << "frame " << n;
        EXPECT_NEAR(p[0], 78 + tx * n, 0.5) << "frame " << n;
        EXPECT_NEAR(p[1], 60 + ty * n, 0.5) << "frame " << n;
    }
    detach(true);
    fnd::RunLoop::main().useManualClock(0);
    // The stroke's right end (x 100 and the brush's 17 px) moved 11 px to the right by frame 9.
    const auto still = pixel(122, 60, 0);
    EXPECT_LT(still[0] - still[1], 0.2f) << "texture only at frame 0";
    const auto moved = pixel(122, 56, 9);
    EXPECT_GT(moved[0] - moved[1], 0.5f) << "the stroke at frame 9";
}

}  // namespace
