// The grading parameter in the reference host: stacks kept in the parameter's value, cubes rendered
// by the example grading effect through its mask, the cube cache, undo, presets and host writes,
// canvas events reaching the grading window, frame grabs and grading groups.
#include <dlfcn.h>
#include <stdlib.h>

#include <cmath>
#include <thread>

#include <gtest/gtest.h>

#include "appkit/AppKitScript.h"
#include "appkit/NSAlert.h"
#include "appkit/NSButton.h"
#include "appkit/NSImage.h"
#include "appkit/NSMenu.h"
#include "appkit/NSTextField.h"
#include "effect/BaseEffect.h"
#include "foundation/files.h"
#include "foundation/run_loop.h"
#include "fxhost/Host.h"
#include "grading/CGRGradingGroup.h"
#include "grading/CGRGradingParameter.h"
#include "grading/CGRLiftGammaGainEffect.h"
#include "grading/CGRRenderer.h"
#include "testsupport/TempDir.h"

// Runs the grading parameter inside a real host with the test plug-in bundle loaded. The fixture
// redirects the user folders to a temporary one, starts the host and makes one instance; tests
// then edit stacks through the instance's controller, render, and compare the pixels with the cube
// the controller holds or with the value the host stores. Code inside the bundle is reached by
// symbol name, so that tests and plug-in share the same window link and group registry. Delays,
// such as the one before a group edit spreads, follow a manual clock.
#define DORVIX_PLUGIN_BUNDLE GRADING_TEST_BUNDLE
#include "engine_fixture.h"

namespace {

constexpr int kW = 48, kH = 32;
const char* kGrade = "Color Grade";

// A ramp over red and green with blue from the row: every lattice cell sees some pixel.
void fill(std::int64_t, fxhost::Frame& f) {
    for (int y = 0; y < f.height; ++y)
        for (int x = 0; x < f.width; ++x) {
            float* p = &f.rgba[(size_t(y) * f.width + x) * 4];
            // Rounded to whole steps of 1/255, so an 8-bit frame holds the input exactly and the
            // comparison measures the grade alone. At x = 24, 255 · 24 / 47 = 130.2 becomes
            // 130/255.
            p[0] = std::round(255.0f * x / (f.width - 1)) / 255.0f;
            p[1] = std::round(255.0f * (f.width - 1 - x) / (f.width - 1)) / 255.0f;
            p[2] = std::round(255.0f * y / (f.height - 1)) / 255.0f;
            p[3] = 1;
        }
}

// The cube applied to a colour the way the composition does it: trilinear between lattice entries.
std::array<float, 3> applyCube(const fnd::Data& cube, std::array<float, 3> c) {
    // An entry takes 16 bytes: 4194304 / 16 = 262144 entries, whose cube root is 64. Rounding
    // matters because cbrt may come out just below the whole number.
    const int n = int(std::lround(std::cbrt(double(cube.size() / 16))));
    const CGRColor* e = ComQuenlarFxCGRRenderer::colors(cube);
    float p[3], f[3];
    int i0[3];
    for (int k = 0; k < 3; ++k) {
        p[k] = std::clamp(c[k], 0.0f, 1.0f) * float(n - 1);
        // Keeps the upper neighbour inside the lattice. For an input of 1 with n = 64, p is 63,
        // the cell is 62 and the fraction 1, which picks entry 63. An input of 0.5 gives p = 31.5,
        // cell 31 and fraction 0.5.
        i0[k] = std::min(int(std::floor(p[k])), n - 2);
        f[k] = p[k] - float(i0[k]);
    }
    auto at = [&](int dx, int dy, int dz, int ch) {
        // Red runs fastest in the cube, then green, then blue.
        const CGRColor& q = e[(i0[0] + dx) + n * (i0[1] + dy) + n * n * (i0[2] + dz)];
        return ch == 0 ? q.red : ch == 1 ? q.green : q.blue;
    };
    std::array<float, 3> out{};
    for (int ch = 0; ch < 3; ++ch) {
        auto lerp = [](float a, float b, float t) { return a + t * (b - a); };
        const float x00 = lerp(at(0, 0, 0, ch), at(1, 0, 0, ch), f[0]), x10 = lerp(at(0, 1, 0, ch), at(1, 1, 0, ch), f[0]);
        const float x01 = lerp(at(0, 0, 1, ch), at(1, 0, 1, ch), f[0]), x11 = lerp(at(0, 1, 1, ch), at(1, 1, 1, ch), f[0]);
        // Four blends along red, two along green and one along blue.
        out[size_t(ch)] = lerp(lerp(x00, x10, f[1]), lerp(x01, x11, f[1]), f[2]);
    }
    return out;
}

std::shared_ptr<ComQuenlarFxCGRLiftGammaGainEffect> lgg(double gainRed, double gammaBlue) {
    auto e = ComQuenlarFxCGRLiftGammaGainEffect::init();
    // The dictionaries are read whole, changed in one entry and set back whole, so the other
    // entries keep their defaults.
    fnd::Dictionary gain = e->gainValues(), gamma = e->gammaValues();
    gain["red"] = gainRed;
    gamma["blue"] = gammaBlue;
    // The adjustment has no owner yet, so these sets leave no undo step and no report in the
    // controller.
    e->setValueForKey(fnd::Value(gain), "gainValues");
    e->setValueForKey(fnd::Value(gamma), "gammaValues");
    return e;
}

// Stands in for the grading window: it serves one client at a time and records the events it is
// given.
struct Window : ComQuenlarFxCGRWindowLink {
    ComQuenlarFxCGRControllerClient* client = nullptr;
    int shown = 0;
    std::vector<ComQuenlarFxOSCEvent> events;
    fnd::Dictionary buffers;
    fnd::Dictionary compareBuffers() override { return buffers; }
    void show() override { ++shown; }
    void attachClient(ComQuenlarFxCGRControllerClient* c) override {
        // The former client is told before the new one takes its place, so two controllers do not
        // both believe they hold the window.
        if (client && client != c) client->detachedFromController();
        client = c;
        c->attachedToController(nullptr);  // the client finds the link it registered
    }
    void detachClient(ComQuenlarFxCGRControllerClient* c) override {
        // A client that was already replaced must not clear the one that followed it.
        if (client == c) client = nullptr;
    }
    void handleOSCEvent(const ComQuenlarFxOSCEvent& e) override { events.push_back(e); }
    bool containsOSCPart(std::int32_t part, std::uint32_t) override { return part == 11234; }
};

class GradingParameter : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = dorvixtest::makeTemporaryFolder("dorvix-grading-param");
        // The bundle must be in the user folder before the host loads the plug-in, and the
        // environment below points there.
        writeVariant();
        // Set before the host exists, so that user data and settings are looked up in the
        // temporary folder and not in the home of whoever runs the tests.
        setenv("HOME", (root_ + "/home").c_str(), 1);
        setenv("XDG_DATA_HOME", (root_ + "/user").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (root_ + "/config").c_str(), 1);
        setenv("XDG_DATA_DIRS", DORVIX_EXAMPLE_SHARE, 1);
        fnd::RunLoop::main().makeCurrentThreadMain();
        // Starts at 0 and moves by advance, which lets the group tests stop just before the
        // one-second delay ends.
        fnd::RunLoop::main().useManualClock(0);
        host_ = std::make_unique<fxhost::Host>();
        fnd::Error error;
        ASSERT_TRUE(host_->loadBundle(GRADING_TEST_BUNDLE, &error)) << error.description();
        host_->setClip(fxhost::Clip::generated(kW, kH, CMTimeMake(1, 25), 10, fill));
        a_ = make();
        ASSERT_TRUE(a_);
    }
    void TearDown() override {
        // A window given to the plug-in is a local of the test body and is gone by now. The link
        // is cleared before the instances close, so that they cannot reach it. The lookup gives
        // null when the bundle did not load.
        if (auto set = fn<void (*)(ComQuenlarFxCGRWindowLink*)>("GradingTestSetWindow")) set(nullptr);
        // Instances go before the host that made them.
        instances_.clear();
        a_.reset();
        // Work queued by the closing instances runs while the host still exists.
        fnd::RunLoop::main().runUntilIdle();
        host_.reset();
        fnd::RunLoop::main().useRealClock();
        fnd::FileManager::defaultManager().removeItemAtPath(root_);
    }
    // A filter whose first grading parameter keeps no presets and whose second has no composition
    // input; the composition echoes what it received.
    void writeVariant() {
        const std::string contents = root_ + "/user/Dorvix/Effects/Variant.bundle/Contents";
        auto& fm = fnd::FileManager::defaultManager();
        ASSERT_TRUE(fm.createDirectoryAtPath(contents + "/Resources", true));
        fnd::Dictionary info{{"CFBundleIdentifier", "com.test.Variant"},
                             {"group", fnd::dict({{"name", "Test"}, {"uuid", "G-1"}})},
                             {"plugin", fnd::dict({{"uuid", "E0000000-0000-4000-8000-0000000000C5"},
                                                   {"name", "Variant"},
                                                   {"type", "filter"},
                                                   {"version", "1.0"}})}};
        ASSERT_TRUE(fnd::writePropertyListFile(info, contents + "/Info.plist", fnd::PropertyListFormat::XML));
        // Two controls of type 19, the grading parameter. They differ in the two keys the second
        // leaves out, QCInput and restoreWithPreset.
        const fnd::Dictionary config = fnd::dict(
            {{"Name", "Variant"},
             {"ControlsRoot",
              fnd::array({enginetest::node(fnd::dict({{"ControlType", 19},
                                                      {"Name", "Grade"},
                                                      {"paramID", 1},
                                                      {"QCInput", "grading"},
                                                      {"restoreWithPreset", false}})),
                          enginetest::node(fnd::dict({{"ControlType", 19}, {"Name", "Silent"}, {"paramID", 2}}))})}});
        // The output echo names the input grading as its source, so a test can read back what the
        // parameter sent to the composition.
        const fnd::Dictionary composition = fnd::dict(
            {{"inputs", fnd::array({fnd::dict({{"key", "grading"}, {"type", "structure"}})})},
             {"outputs", fnd::array({fnd::dict({{"key", "echo"}, {"type", "structure"}, {"source", "grading"}})})},
             {"fragment", "void main(){ gl_FragColor = vec4(1.0); }"}});
        ASSERT_TRUE(fnd::writeFile(contents + "/Resources/Configuration.plist", enginetest::encipher(enginetest::xml(config))));
        ASSERT_TRUE(
            fnd::writeFile(contents + "/Resources/Composition.qcplist", enginetest::encipher(enginetest::xml(composition))));
    }
    template <class F>
    static F fn(const char* symbol) {
        const std::string path = std::string(GRADING_TEST_BUNDLE) + "/Contents/Linux/GradingTestPlugIn.so";
        // RTLD_NOLOAD gives a handle only if the host has already loaded this file, so the
        // function works on the plug-in's own statics. Before loading, or after a failed load, the
        // answer is null.
        void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
        if (!h) return nullptr;
        auto f = reinterpret_cast<F>(dlsym(h, symbol));
        // Drops the reference taken just above. The address stays valid because the host keeps the
        // library loaded.
        dlclose(h);
        return f;
    }
    std::shared_ptr<fxhost::EffectInstance> make() {
        fnd::Error error;
        auto i = host_->instantiate(kGrade, &error);
        EXPECT_TRUE(i) << error.description();
        // The fixture keeps a reference too, so TearDown decides when instances end, even for
        // those a test holds in a local.
        if (i) instances_.push_back(i);
        return i;
    }
    static ComQuenlarFxColorGradingParamController* controller(const std::shared_ptr<fxhost::EffectInstance>& i) {
        auto get = fn<void* (*)(FxPlugIn*)>("GradingTestController");
        // The bundle hands out a bare pointer, so this cast is right only while
        // GradingTestController returns exactly this type.
        return get ? static_cast<ComQuenlarFxColorGradingParamController*>(get(i->plugIn())) : nullptr;
    }
    static void addTo(ComQuenlarFxColorGradingParamController* c, const char* stack, CGREffectPtr e) {
        auto root = c->rootEffectForStack(std::string(stack));
        std::vector<CGREffectPtr> list{std::move(e)};
        // An insert goes after its anchor, and one without an anchor goes to the start. Anchoring
        // on the last adjustment therefore appends, and an empty stack needs no anchor.
        root->insertEffects(&list, root->effects().empty() ? nullptr : root->effects().back());
    }
    // Every pixel of a render against the cube chosen per pixel.
    template <class CubeFor>
    static void expectGraded(const FxBitmap& out, const CubeFor& cubeFor, double tolerance) {
        // Builds the input again with the function that fed the clip, so the expected colours do
        // not depend on the host.
        fxhost::Frame in{kW, kH, std::vector<float>(size_t(kW) * kH * 4)};
        fill(0, in);
        double worst = 0;
        for (int y = 0; y < kH; ++y)
            for (int x = 0; x < kW; ++x) {
                // A null cube leaves the pixel out, for places where the expected side is not
                // certain.
                const fnd::Data* cube = cubeFor(x, y);
                if (!cube) continue;
                const float* p = in.pixel(x, y);
                auto want = applyCube(*cube, {p[0], p[1], p[2]});
                // Integer outputs hold 0…1.
                if (out.depth() != 32)
                    for (float& w : want) w = std::clamp(w, 0.0f, 1.0f);
                float got[4];
                out.pixelAt(std::uint32_t(x), std::uint32_t(y), got);
                for (int k = 0; k < 3; ++k) {
                    const double d = std::abs(double(got[k]) - want[size_t(k)]);
                    // Reports a pixel only if it is worse than those before it, so a wrong cube
                    // gives a few lines and not one for each of 1536 pixels.
                    if (d > worst && d > tolerance) ADD_FAILURE() << "pixel " << x << "," << y << " channel " << k
                                                                  << ": " << got[k] << " for " << want[size_t(k)];
                    worst = std::max(worst, d);
                }
            }
        EXPECT_LE(worst, tolerance);
    }

    std::string root_;
    std::unique_ptr<fxhost::Host> host_;
    std::shared_ptr<fxhost::EffectInstance> a_;
    // Holds the instances made by make() or added by hand until TearDown.
    std::vector<std::shared_ptr<fxhost::EffectInstance>> instances_;
};

TEST_F(GradingParameter, EditsAreArchivedRenderedCachedAndUndone) {
    auto* c = controller(a_);
    ASSERT_TRUE(c);
    // A fresh instance: three empty stacks, nothing archived yet.
    EXPECT_EQ(c->stacks(), (std::vector<std::string>{"spatialOverall", "spatialInside", "spatialOutside"}));
    // Asking for the stacks must not by itself write an archive into the host's value.
    EXPECT_FALSE(a_->customValueAt(1, 0)["data"]["rootEffects"].isData());

    auto first = lgg(2.0, 0.5);
    addTo(c, kCGRStackOverall, first);
    const fnd::Value stored = a_->customValueAt(1, 0)["data"]["rootEffects"];
    ASSERT_TRUE(stored.isData());
    // Decodes the stored bytes independently of the controller, which shows that the edit reached
    // the host.
    auto reader = ComQuenlarFxCGRUnarchiver::unarchiverWithData(stored.data());
    ASSERT_TRUE(reader && reader->effects().count(kCGRStackOverall));
    EXPECT_EQ(reader->effects().at(kCGRStackOverall)->effects().size(), 1u);

    // The tests compare with this count, since earlier steps may have baked cubes already.
    const std::int64_t bakes = c->cubeBakeCount();
    auto out8 = a_->render(0);
    ASSERT_TRUE(out8);
    EXPECT_EQ(c->cubeBakeCount(), bakes + 1);
    // The call wants the address of a string. The temporary lives until the end of the full
    // expression, long enough for the call.
    auto cube = c->cachedColorCubeDataForStack(&*std::make_unique<std::string>(kCGRStackOverall));
    ASSERT_TRUE(cube);
    // The cube is the adjustment's own transform at the lattice points.
    const int n = 64;
    // 64 · 64 · 64 entries of 16 bytes make 4194304 bytes.
    ASSERT_EQ(cube->size(), size_t(n) * n * n * 16);
    // The first entry, one step of red, full red, an inner point and the last entry. 64 · 17 + 5 =
    // 1093 splits into red 5, green 17 and blue 0.
    for (int idx : {0, 1, 63, 64 * 17 + 5, n * n * n - 1}) {
        const int r = idx % n, g = (idx / n) % n, b = idx / (n * n);
        auto want = first->transformColor(CGRColorObject{{float(r) / (n - 1), float(g) / (n - 1), float(b) / (n - 1), 1}});
        const CGRColor& got = ComQuenlarFxCGRRenderer::colors(*cube)[idx];
        // Red and blue are the channels that lgg changes, by gain and by gamma.
        EXPECT_NEAR(got.red, want->components[0], 1e-5) << idx;
        EXPECT_NEAR(got.blue, want->components[2], 1e-5) << idx;
    }
    // One step of an 8-bit output is allowed; the float render below has to match more closely.
    expectGraded(*out8, [&](int, int) { return &*cube; }, 1.0 / 255 + 1e-6);
    fxhost::RenderOptions f32;
    f32.depth = 32;
    auto outF = a_->render(0, f32);
    ASSERT_TRUE(outF);
    expectGraded(*outF, [&](int, int) { return &*cube; }, 1e-4);
    EXPECT_EQ(c->cubeBakeCount(), bakes + 1) << "a repeat render reuses the cached cube";

    // A further edit re-archives, and the next render bakes anew.
    addTo(c, kCGRStackOverall, lgg(0.5, 1.0));
    // The edit drops the cached cube at once, before a render asks for a new one.
    EXPECT_FALSE(c->cachedColorCubeDataForStack(&*std::make_unique<std::string>(kCGRStackOverall)));
    a_->render(0);
    EXPECT_EQ(c->cubeBakeCount(), bakes + 2);
    EXPECT_EQ(c->rootEffectForStack(std::string(kCGRStackOverall))->effects().size(), 2u);

    // Undo in the host brings back the previous archive, and the grade follows it.
    ASSERT_TRUE(a_->undo());
    // The whole archive matches the one saved after the first edit.
    EXPECT_EQ(a_->customValueAt(1, 0)["data"]["rootEffects"], stored);
    auto undone = a_->render(0);
    EXPECT_EQ(c->rootEffectForStack(std::string(kCGRStackOverall))->effects().size(), 1u);
    // The cube kept from the first render describes the grade again, so the pixels must match it.
    expectGraded(*undone, [&](int, int) { return &*cube; }, 1.0 / 255 + 1e-6);
}

TEST_F(GradingParameter, MaskComposesInsideAndOutsideStacks) {
    auto* c = controller(a_);
    ASSERT_TRUE(c);
    addTo(c, kCGRStackOverall, lgg(1.5, 1.0));
    // Parameter 2 switches the mask.
    EXPECT_EQ(a_->valuesAt(2, 0), std::vector<double>{0}) << "the overall stack leaves the mask off";
    addTo(c, kCGRStackOutside, lgg(0.3, 2.0));
    a_->fireParameterChanged(1);  // the host's next change runs the queued switch
    EXPECT_EQ(a_->valuesAt(2, 0), std::vector<double>{1});
    auto out = a_->render(0);
    ASSERT_TRUE(out);
    const std::string inside = kCGRStackInside, outside = kCGRStackOutside, overall = kCGRStackOverall;
    // The inside stack has no adjustment, yet its cube is needed too: with the mask on, a pixel
    // takes its colour from one side or the other.
    auto in = c->cachedColorCubeDataForStack(&inside), outCube = c->cachedColorCubeDataForStack(&outside);
    ASSERT_TRUE(in && outCube) << "both sides are baked when either is graded";
    // With the mask on the overall stack is not rendered, so it has no cube.
    EXPECT_FALSE(c->cachedColorCubeDataForStack(&overall));
    // Centre (0.5, 0.5), radius 0.3 of the height; pixels on the edge are left out.
    expectGraded(*out,
                 [&](int x, int y) -> const fnd::Data* {
                     // Measures from the pixel's centre, hence the added half. The circle is
                     // centred on (24, 16) with radius 0.3 · 32 = 9.6. Pixel (24, 16) lies 0.71
                     // away and is inside; pixel (33, 16) lies 9.51 away, within one pixel of the
                     // edge, and is skipped.
                     const double dx = x + 0.5 - kW / 2.0, dy = y + 0.5 - kH / 2.0, r = 0.3 * kH;
                     const double d = std::sqrt(dx * dx + dy * dy);
                     if (std::abs(d - r) < 1.0) return nullptr;
                     return d < r ? &*in : &*outCube;
                 },
                 1.0 / 255 + 1e-6);
    // Switching the mask off falls back to the overall stack alone.
    a_->userSetValue(2, {0}, 0);
    // The render bakes the overall cube that was not needed while the mask was on.
    a_->render(0);
    EXPECT_TRUE(c->cachedColorCubeDataForStack(&overall));
}

TEST_F(GradingParameter, PresetsAndHostWrittenValuesReachTheGrade) {
    auto* c = controller(a_);
    addTo(c, kCGRStackOverall, lgg(3.0, 1.0));
    // The complete value as the host keeps it, used below as if a project or a paste had written
    // it.
    const fnd::Value value = a_->customValueAt(1, 0);
    auto* effect = dynamic_cast<ComQuenlarFxBaseEffect*>(a_->plugIn());
    ASSERT_TRUE(effect && effect->savePreset("Warm"));

    auto b = make();
    auto* cb = controller(b);
    b->render(0);  // the stacks are read before the value changes
    EXPECT_TRUE(cb->rootEffectForStack(std::string(kCGRStackOverall))->effects().empty());
    ASSERT_TRUE(b->userSetCustomValue(1, value, 0));
    // The stacks were already read as empty, so the host's write must make the controller read
    // them again.
    EXPECT_EQ(cb->rootEffectForStack(std::string(kCGRStackOverall))->effects().size(), 1u);
    auto out = b->render(0);
    const std::string overall = kCGRStackOverall;
    auto cube = cb->cachedColorCubeDataForStack(&overall);
    ASSERT_TRUE(cube);
    expectGraded(*out, [&](int, int) { return &*cube; }, 1.0 / 255 + 1e-6);
    // An edit after that keeps the written grade and adds to it.
    addTo(cb, kCGRStackOverall, lgg(1.0, 2.0));
    EXPECT_EQ(cb->rootEffectForStack(std::string(kCGRStackOverall))->effects().size(), 2u);

    // A preset saved with one instance and loaded into another is rendered there.
    auto d = make();
    auto* cd = controller(d);
    // Renders before the preset arrives, so that loading it has to replace a cube which is already
    // in use.
    d->render(0);
    auto* de = dynamic_cast<ComQuenlarFxBaseEffect*>(d->plugIn());
    ASSERT_TRUE(de->loadPreset("Warm"));
    EXPECT_EQ(d->customValueAt(1, 0)["data"]["rootEffects"], value["data"]["rootEffects"]);
    d->render(0);
    auto dcube = cd->cachedColorCubeDataForStack(&overall);
    ASSERT_TRUE(dcube);
    // Equal archives give equal cubes, byte for byte, though two instances baked them.
    EXPECT_EQ(*dcube, *cube);
}

TEST_F(GradingParameter, CanvasEventsReachTheGradingWindow) {
    Window window;
    // Passes the local window to the plug-in's side of the process, where the controller looks for
    // it.
    fn<void (*)(ComQuenlarFxCGRWindowLink*)>("GradingTestSetWindow")(&window);
    // The function gives a new item as a bare pointer, and the unique_ptr takes over deleting it.
    std::unique_ptr<ComQuenlarFxOSCItem> item(fn<ComQuenlarFxOSCItem* (*)(FxPlugIn*)>("GradingTestNewControlItem")(a_->plugIn()));
    ASSERT_TRUE(item);
    auto* c = controller(a_);
    bool force = false;
    const FxTime t = FxTimeWithFrame(0);
    // The first click opens the window on this instance; later events go to the window.
    EXPECT_FALSE(item->itemForPart(11234, 0)) << "no window attached: the canvas part is not ours";
    item->mouseDown({300, 150}, 0, kFxModifierKey_SHIFT, &force, t);
    EXPECT_EQ(window.shown, 1);
    EXPECT_EQ(window.client, c);
    EXPECT_EQ(c->attachedWindow(), &window);
    // The click that opens the window is used up by opening it and is not passed on.
    EXPECT_TRUE(window.events.empty());
    // The same question as above now gets yes, because the attached window answers for the part.
    EXPECT_TRUE(item->itemForPart(11234, 0));
    item->mouseDown({300, 150}, 11234, kFxModifierKey_OPTION, &force, t);
    item->mouseDragged({320, 160}, 11234, 0, &force, t);
    item->mouseUp({320, 160}, 11234, 0, &force, t);
    item->keyDown({0, 0}, 51, kFxModifierKey_COMMAND, &force, t);
    ASSERT_EQ(window.events.size(), 4u);
    EXPECT_EQ(window.events[0].eventType, kOSCEventLeftMouseDown);
    // The host's modifier bits arrive as AppKit's flags: 0x80000 is Option, 0x100000 Command and
    // 0x40000 Control.
    EXPECT_EQ(window.events[0].modifierFlags, 0x80000u);
    EXPECT_EQ(window.events[2].eventType, kOSCEventLeftMouseUp);
    EXPECT_EQ(window.events[3].keyCode, 51);
    EXPECT_EQ(window.events[3].modifierFlags, 0x100000u);
    // The host shows the frame at half size in the middle of its canvas.
    const NSPoint image = window.events[0].locationInInputImage();
    // Converting to the image and back must return the canvas point of the click, which fails if
    // the two directions use different scales or origins.
    const NSPoint back = window.events[0].drawing->imageToViewPt(image);
    EXPECT_NEAR(back.x, 300, 1e-9);
    EXPECT_NEAR(back.y, 150, 1e-9);
    // Both sides have to let go, the window of its client and the controller of its window. The
    // second half can then show again that a first click opens the window.
    window.detachClient(c);
    c->detachedFromController();

    // Through the host's canvas: the first click opens the window, later events reach it with
    // image points of the frame the host shows zoomed in the middle of its canvas.
    ASSERT_TRUE(a_->hasOnScreenControls());
    window.events.clear();
    window.shown = 0;
    a_->mouseDown(320, 180, kFxModifierKey_SHIFT, 0);
    EXPECT_EQ(window.shown, 1);
    EXPECT_EQ(c->attachedWindow(), &window);
    a_->mouseDragged(330, 190, 0, 0);
    a_->mouseUp(330, 190, 0, 0);
    a_->keyDown(330, 190, 49, kFxModifierKey_CONTROL, 0);
    // Drag, release and key. The opening click is missing here as well.
    ASSERT_EQ(window.events.size(), 3u);
    EXPECT_EQ(window.events[0].eventType, kOSCEventLeftMouseDragged);
    EXPECT_EQ(window.events[1].eventType, kOSCEventLeftMouseUp);
    EXPECT_EQ(window.events[2].eventType, kOSCEventKeyDown);
    EXPECT_EQ(window.events[2].keyCode, 49);
    EXPECT_EQ(window.events[2].modifierFlags, 0x40000u);
    // Canvas x 320 is the middle of the frame, image x 24. Ten canvas points to the right are 10 /
    // zoom image pixels, so a zoom of 2 would give 29.
    EXPECT_NEAR(window.events[0].locationInInputImage().x, kW / 2.0 + (330 - 320) / host_->canvasZoom, 1e-6);
    window.detachClient(c);
    c->detachedFromController();
}

TEST_F(GradingParameter, SourceGrabsWaitForTheRenderAndTimeOutEmpty) {
    auto* c = controller(a_);
    a_->render(0);
    std::atomic<bool> stop{false};
    // The grab blocks this thread until a render delivers its source, so renders have to come from
    // another one. They repeat every 20 ms or so because one that began before the request may not
    // serve it.
    std::thread renders([&] {
        while (!stop) {
            a_->render(0);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    auto bitmap = c->getSourceBitMap(true);
    // The thread is stopped and joined before the first ASSERT. A failed ASSERT returns from the
    // test, and destroying a thread that is still joinable ends the process.
    stop = true;
    renders.join();
    ASSERT_TRUE(bitmap);
    EXPECT_EQ(bitmap->pixelsWide, kW);
    fxhost::Frame in{kW, kH, std::vector<float>(size_t(kW) * kH * 4)};
    fill(0, in);
    // Whole-pixel picks, the bottom row and the left column included; outside answers nothing.
    auto reader = ComQuenlarFxFxPlugImagePixelReader::initWithNSBitmap(bitmap);
    struct Pick {
        double x, y;
        bool inside;
    };
    // Positions are cut down to whole pixels: (5.7, 3.2) reads pixel (5, 3). The width and the
    // height are already outside. -0.5 must be refused before the cut, which would turn it into 0.
    for (const Pick& p : {Pick{0, 0, true}, Pick{kW - 1, kH - 1, true}, Pick{5.7, 3.2, true}, Pick{kW, 0, false},
                          Pick{0, kH, false}, Pick{-0.5, 2, false}}) {
        auto col = reader->colorAtPosition({p.x, p.y});
        ASSERT_EQ(col.has_value(), p.inside) << p.x << "," << p.y;
        if (!col) continue;
        EXPECT_NEAR(col->red, in.pixel(int(p.x), int(p.y))[0], 1e-6);
        EXPECT_NEAR(col->blue, in.pixel(int(p.x), int(p.y))[2], 1e-6);
    }
    // No render comes: the grab answers no frame rather than the previous one.
    EXPECT_FALSE(c->getSourceBitMap(true));
}

TEST_F(GradingParameter, RenderValuesPresetsAndStackNamesAtTheirEdges) {
    Window window;
    // Holds a snapshot for A and none for B, which the compare modes below depend on.
    window.buffers = {{"compareBufferA", fnd::Value("snapshot A")}};
    fn<void (*)(ComQuenlarFxCGRWindowLink*)>("GradingTestSetWindow")(&window);
    fnd::Error error;
    auto v = host_->instantiate("Variant", &error);
    ASSERT_TRUE(v) << error.description();
    instances_.push_back(v);
    auto* effect = dynamic_cast<ComQuenlarFxBaseEffect*>(v->plugIn());
    ASSERT_TRUE(effect && v->render(0));
    // One input per spatial stack and the compare entry; with the mask off only the overall cube.
    fnd::Value echo = effect->renderOutForKey("echo", "CIImage");
    ASSERT_TRUE(echo.isDictionary()) << echo.description();
    // Three spatial stacks and the compare entry.
    EXPECT_EQ(echo.count(), 4u);
    EXPECT_TRUE(echo["spatialOverall"]["colorCubeEnabled"].boolValue());
    EXPECT_EQ(echo["spatialOverall"]["colorCubeSize"].integerValue(), 64);
    for (const char* side : {"spatialInside", "spatialOutside"}) {
        EXPECT_FALSE(echo[side]["colorCubeEnabled"].boolValue()) << side;
        // A disabled side carries no cube data but keeps its range, so a composition can read the
        // range without checking first.
        EXPECT_FALSE(echo[side].contains("colorCubeData")) << side;
        EXPECT_EQ(echo[side]["colorCubeInputRangeHigh"].doubleValue(), 1.0);
    }
    // Compare modes: 5 adds the snapshots held (only A here), 7 nothing but the mode.
    auto params = effect->parameters();
    ASSERT_EQ(params.size(), 2u);
    // Parameters follow the order of the configuration: Grade first, then Silent.
    auto grade = std::dynamic_pointer_cast<ComQuenlarFxColorGradingParameter>(params[0]);
    auto silent = std::dynamic_pointer_cast<ComQuenlarFxColorGradingParameter>(params[1]);
    ASSERT_TRUE(grade && silent);
    auto* c = controller(v);
    ASSERT_TRUE(c);
    struct Mode {
        std::uint64_t mode;
        std::vector<std::string> keys;
    };
    for (const Mode& m : {Mode{5, {"compareBufferA", "compareBufferMode"}}, Mode{7, {"compareBufferMode"}},
                          Mode{3, {"compareBufferMode"}}}) {
        // Counted afresh for each mode, as earlier modes have already asked for renders.
        const auto before = v->rerenderRequests();
        c->setCompareBuffersMode(m.mode);
        EXPECT_GT(v->rerenderRequests(), before) << "a new mode renders again";
        v->render(0);
        fnd::Value compare = effect->renderOutForKey("echo", "CIImage")["compareBuffers"];
        std::vector<std::string> keys;
        for (const auto& [k, val] : *compare.dictionary()) keys.push_back(k.string());
        EXPECT_EQ(keys, m.keys) << m.mode;
    }
    const auto before = v->rerenderRequests();
    // Mode 3 was the last one set in the loop, so this call repeats it.
    c->setCompareBuffersMode(3);
    EXPECT_EQ(v->rerenderRequests(), before) << "the same mode changes nothing";

    // No composition input: no render values at all.
    GetParamInfo info;
    // Filled in by hand because the parameter is asked directly, without a render by the host.
    info.effect = effect;
    info.apiManager = v.get();
    EXPECT_TRUE(silent->getParamValuesWithInfo(info).empty());
    // A parameter without presets keeps none and refuses to take one, leaving its value.
    addTo(c, kCGRStackOverall, lgg(2.0, 1.0));
    const fnd::Value value = v->customValueAt(1, 0);
    EXPECT_TRUE(grade->getPresetParamValuesWithInfo(info).isNull());
    EXPECT_FALSE(grade->setPresetValues(fnd::dict({{"presetData", fnd::Dictionary{}}}), info));
    // The edit above must survive the refused preset.
    EXPECT_EQ(v->customValueAt(1, 0), value);
    // A preset record without its data is refused too.
    EXPECT_TRUE(silent->getPresetParamValuesWithInfo(info).isDictionary());
    EXPECT_FALSE(silent->setPresetValues(fnd::dict({{"other", 1}}), info));

    // Only a Caps Lock change renders again.
    auto flags = [&](std::uint64_t now, std::uint64_t old) {
        const auto n = v->rerenderRequests();
        fnd::NotificationCenter::defaultCenter().postNotificationName(
            ComQuenlarFxEventModifierFlagsChanged, nullptr, fnd::dict({{"newModifiers", now}, {"oldModifiers", old}}));
        return v->rerenderRequests() > n;
    };
    // 0x10000 is Caps Lock. The second call adds Option, 0x80000, while Caps Lock stays down, so
    // nothing needs drawing.
    EXPECT_TRUE(flags(0x10000, 0));
    EXPECT_FALSE(flags(0x90000, 0x10000));

    // Stack names: titles of the four, none for others; a removed stack reads back empty.
    EXPECT_EQ(c->titleForStack("spatialInside"), "Inside Shape");
    EXPECT_FALSE(c->titleForStack("elsewhere"));
    const std::string overall = kCGRStackOverall;
    // A null root removes the stack, and the archive loses its entry rather than keeping an empty
    // one.
    c->setRootEffect(nullptr, &overall);
    EXPECT_FALSE(ComQuenlarFxCGRUnarchiver::unarchiverWithData(v->customValueAt(1, 0)["data"]["rootEffects"].data())
                     ->effects()
                     .count(kCGRStackOverall));
    // Asking for a removed stack gives an empty root, not null, so callers can add to it directly.
    EXPECT_TRUE(c->rootEffectForStack(overall)->effects().empty());
}

TEST_F(GradingParameter, GroupEditsReachEveryMemberOfEachGroupAfterTheDelay) {
    // The registry belongs to the loaded bundle and keeps the groups of earlier tests, whose
    // titles would count as taken.
    fn<void (*)()>("GradingTestResetGroups")();
    auto newGroup = fn<bool (*)(FxPlugIn*, const char*, long)>("GradingTestNewGroup");
    auto choose = fn<void (*)(FxPlugIn*, const char*)>("GradingTestChooseGroup");
    // Four instances for two groups: a_ and b will share Day, d and e will share Night.
    auto b = make(), d = make(), e = make();
    auto* ca = controller(a_);
    auto* cb = controller(b);
    auto* cd = controller(d);
    auto* ce = controller(e);
    addTo(ca, kCGRStackOverall, lgg(2.0, 1.0));
    ASSERT_TRUE(newGroup(a_->plugIn(), "Day", 3));
    // The other label does not help; the title alone decides within a project.
    EXPECT_FALSE(newGroup(b->plugIn(), "Day", 4)) << "a title of the project is taken";
    addTo(cd, kCGRStackOverall, lgg(0.5, 1.0));
    ASSERT_TRUE(newGroup(d->plugIn(), "Night", -1));
    auto day = ca->gradingGroup(), night = cd->gradingGroup();
    ASSERT_TRUE(day && night);
    EXPECT_EQ(ca->stacks().back(), kCGRStackGroupPost);
    // Making the group moves the overall grade into the group stack, so that grade is not applied
    // twice.
    EXPECT_TRUE(ca->rootEffectForStack(std::string(kCGRStackOverall))->effects().empty());
    choose(b->plugIn(), day->uuid()->c_str());
    choose(e->plugIn(), night->uuid()->c_str());
    // Joining brings the group's current grade, the one adjustment a_ had.
    EXPECT_EQ(cb->rootEffectForStack(std::string(kCGRStackGroupPost))->effects().size(), 1u);

    // Edits of both groups within a second: each group's members get their own group's edit.
    addTo(ca, kCGRStackGroupPost, lgg(1.0, 0.5));
    addTo(cd, kCGRStackGroupPost, lgg(1.0, 2.0));
    // The first advance stops at 0.9 s, before the one-second delay ends, and the next goes to 1.1
    // s. Until then B keeps the single adjustment it got on joining.
    fnd::RunLoop::main().advance(0.9);
    EXPECT_EQ(cb->rootEffectForStack(std::string(kCGRStackGroupPost))->effects().size(), 1u);
    fnd::RunLoop::main().advance(0.2);
    EXPECT_EQ(cb->rootEffectForStack(std::string(kCGRStackGroupPost))->effects().size(), 2u);
    EXPECT_EQ(ce->rootEffectForStack(std::string(kCGRStackGroupPost))->effects().size(), 2u);
    EXPECT_EQ(b->customValueAt(1, 0)["data"]["rootEffects"].isData(), true);
    // The member that received does not publish it back.
    fnd::RunLoop::main().advance(2);
    // Two more seconds would be enough for an echo from B to reach A and change its stack.
    EXPECT_EQ(ca->rootEffectForStack(std::string(kCGRStackGroupPost))->effects().size(), 2u);
    // Leaving the group removes the group stack and the record.
    choose(b->plugIn(), nullptr);
    EXPECT_FALSE(b->customValueAt(1, 0)["data"]["gradingGroup"]);
    EXPECT_EQ(cb->stacks().size(), 3u);
}

}  // namespace

namespace {

// Fills the new-group dialog: each answer is a title and a label item to choose, or none to cancel.
struct DialogAnswers : appkit::script::Responder {
    std::vector<std::optional<std::pair<std::string, int>>> answers;
    std::vector<std::string> messages;
    std::optional<NSModalResponse> answerAlert(NSAlert& alert) override {
        messages.push_back(alert.messageText());
        // Other alerts, such as the one about a taken title, are dismissed with their first button
        // and use up no answer.
        if (alert.messageText() != "Create New Grading Group") return NSAlertFirstButtonReturn;
        // An empty list or an empty entry presses the second button, which cancels.
        if (answers.empty() || !answers.front()) return NSAlertFirstButtonReturn + 1;
        // The pair is copied, so title and label remain valid after the entry is erased.
        auto [title, label] = *answers.front();
        answers.erase(answers.begin());
        dynamic_cast<NSTextField*>(alert.accessoryView()->viewWithTag(1))->setStringValue(title);
        // Takes the position in the label menu, not the label: item 7 is label 5.
        dynamic_cast<NSPopUpButton*>(alert.accessoryView()->viewWithTag(2))->selectItemAtIndex(label);
        return NSAlertFirstButtonReturn;
    }
};

TEST_F(GradingParameter, NewGroupDialogRefusesTakenTitlesAndThePopUpFollows) {
    fn<void (*)()>("GradingTestResetGroups")();
    auto* c = controller(a_);
    addTo(c, kCGRStackOverall, lgg(2.0, 1.0));
    ASSERT_TRUE(fn<bool (*)(FxPlugIn*, const char*, long)>("GradingTestNewGroup")(a_->plugIn(), "Day", 3));
    auto b = make();
    auto answers = std::make_shared<DialogAnswers>();
    // A taken title first, then a free one with label 5 (item 2 + 5 of the label menu).
    answers->answers = {std::make_pair(std::string("Day"), 0), std::make_pair(std::string("Dusk"), 7)};
    appkit::script::setResponder(answers);
    fn<void (*)(FxPlugIn*)>("GradingTestNewGroupDialog")(b->plugIn());
    // The responder is process-wide, so it is taken away once the dialog is done.
    appkit::script::setResponder(nullptr);
    // The refusal leads back to the dialog instead of ending it, which is why the second answer is
    // used.
    EXPECT_EQ(answers->messages, (std::vector<std::string>{"Create New Grading Group", "Grading Group Exists Already",
                                                           "Create New Grading Group"}));
    auto* cb = controller(b);
    auto group = cb->gradingGroup();
    ASSERT_TRUE(group);
    EXPECT_EQ(group->title(), "Dusk");
    EXPECT_EQ(group->labelColorIndex(), 5);
    // The pop-up lists both groups of the project and shows the instance's own.
    auto* popUp = fn<NSPopUpButton* (*)(FxPlugIn*)>("GradingTestGroupPopUp")(b->plugIn());
    ASSERT_TRUE(popUp);
    std::vector<std::string> titles;
    for (const auto& item : popUp->itemArray()) titles.push_back(item->title());
    // No Group, one item after it, then Day and Dusk.
    ASSERT_EQ(titles.size(), 4u);
    EXPECT_EQ(titles[0], "No Group");
    EXPECT_EQ(popUp->selectedItem()->title(), "Dusk");
    // Cancel creates nothing.
    auto d = make();
    // With no answers prepared, the dialog is cancelled the first time it appears.
    auto cancel = std::make_shared<DialogAnswers>();
    appkit::script::setResponder(cancel);
    fn<void (*)(FxPlugIn*)>("GradingTestNewGroupDialog")(d->plugIn());
    appkit::script::setResponder(nullptr);
    EXPECT_FALSE(controller(d)->gradingGroup());
    EXPECT_EQ(fn<NSPopUpButton* (*)(FxPlugIn*)>("GradingTestGroupPopUp")(d->plugIn())->indexOfSelectedItem(), 0);
}

TEST_F(GradingParameter, StackIconsDrawTheirShapes) {
    auto* c = controller(a_);
    auto alphaAt = [&](const char* stack, int x, int y) {
        const std::string s = stack;
        auto icon = c->iconForStack(&s);
        auto rep = icon ? icon->bitmapRepresentation() : nullptr;
        // Alpha starts at -1, so a missing icon gives -255 and counts as not painted. The unknown
        // stack in the table relies on this.
        double px[4] = {0, 0, 0, -1};
        if (rep) rep->getPixelComponents(x, y, px);
        return int(px[3] * 255);
    };
    struct Probe {
        const char* stack;
        int x, y;
        bool painted;
    };
    // Point (12, 8) lies in the shape and (3, 8) beside it, so inside and outside must answer in
    // opposite ways. 128 is about half coverage, which leaves room for smoothed edges.
    for (const Probe& p : {Probe{kCGRStackOverall, 12, 8, true}, Probe{kCGRStackOverall, 0, 0, false},
                           Probe{kCGRStackInside, 12, 8, true}, Probe{kCGRStackInside, 3, 8, false},
                           Probe{kCGRStackOutside, 12, 8, false}, Probe{kCGRStackOutside, 3, 8, true},
                           Probe{"elsewhere", 12, 8, false}})
        EXPECT_EQ(alphaAt(p.stack, p.x, p.y) > 128, p.painted) << p.stack << " " << p.x << "," << p.y;
    EXPECT_FALSE(c->iconForStack(nullptr));
}

}  // namespace

namespace {

TEST_F(GradingParameter, AfterARestartTheMembersRebuildTheRegistry) {
    fn<void (*)()>("GradingTestResetGroups")();
    auto* c = controller(a_);
    addTo(c, kCGRStackOverall, lgg(2.0, 1.0));
    ASSERT_TRUE(fn<bool (*)(FxPlugIn*, const char*, long)>("GradingTestNewGroup")(a_->plugIn(), "Day", 3));
    auto b = make();
    fn<void (*)(FxPlugIn*, const char*)>("GradingTestChooseGroup")(b->plugIn(), c->gradingGroup()->uuid()->c_str());
    addTo(c, kCGRStackGroupPost, lgg(1.0, 0.5));  // A publishes version 2
    // Passes the one-second delay, so that B holds version 2 before the registry is emptied.
    fnd::RunLoop::main().advance(1.5);
    ASSERT_EQ(controller(b)->gradingGroup()->dataVersion(), 2);
    // The registry lives in memory only: a new process starts without it.
    fn<void (*)()>("GradingTestResetGroups")();
    // Asking for the pop-up builds the project's table again, and the members register themselves
    // while that happens.
    auto* popUp = fn<NSPopUpButton* (*)(FxPlugIn*)>("GradingTestGroupPopUp")(b->plugIn());
    ASSERT_TRUE(popUp);
    // No Group, one item after it, and Day.
    ASSERT_EQ(popUp->numberOfItems(), 3) << "the members registered when the project's table was made";
    EXPECT_EQ(popUp->selectedItem()->title(), "Day");
    // A third instance joining now gets the newest grade the members held.
    auto d = make();
    fn<void (*)(FxPlugIn*, const char*)>("GradingTestChooseGroup")(d->plugIn(), c->gradingGroup()->uuid()->c_str());
    // One adjustment from the overall stack that became the group grade, and the one published as
    // version 2. A registry rebuilt from older data would give one.
    EXPECT_EQ(controller(d)->rootEffectForStack(std::string(kCGRStackGroupPost))->effects().size(), 2u);
}

}  // namespace
