// Instances: the configuration tree in the host, supervision, rendering the composition with the
// parameters' values, shutter samples and oversampling, renderer renewal, errors drawn into the
// output, presets.
#include "effect/BaseEffect.h"
#include "effectinterface/EffectTypes.h"
#include "engine_fixture.h"
#include "foundation/notification.h"
#include "foundation/run_loop.h"

#include <cmath>

namespace enginetest {
namespace {

// Flag (2) supervises both Mode (3) and the group Extras (200). The link is written at both ends:
// Flag lists the ids it affects, and each of them names 2 as its supervisor with the value 1 to
// compare against. Action 1 shows up in the tests as enabling and action 2 as showing. Tint has a
// QCInput that probeComposition() does not declare, and rendering must cope with that.
fnd::Dictionary probeConfig() {
  return fnd::dict(
      {{"Name", "Probe"},
       {"ControlsRoot",
        fnd::array({
            node(
                fnd::dict({{"IsGroup", true}, {"Name", "Main"}, {"paramID", 100}}),
                fnd::array({node(fnd::dict({{"ControlType", 0},
                                            {"Name", "Amount"},
                                            {"paramID", 1},
                                            {"QCInput", "amount"},
                                            {"Slider_Val", 0.25},
                                            {"Slider_Min", 0.0},
                                            {"Slider_Max", 1.0}})),
                            node(fnd::dict({{"ControlType", 2},
                                            {"Name", "Flag"},
                                            {"paramID", 2},
                                            {"QCInput", "flag"},
                                            {"Checkbox_Val", 0},
                                            {"superVisionParamIDArray", fnd::array({3, 200})}})),
                            node(fnd::dict({{"ControlType", 4},
                                            {"Name", "Mode"},
                                            {"paramID", 3},
                                            {"QCInput", "mode"},
                                            {"Popup_Dict", fnd::dict({{"Popup_Items", fnd::array({"a", "b", "c", "d"})},
                                                                      {"Popup_Value", 1}})},
                                            {"superVisionParamID", 2},
                                            {"superVisionCondition", 0},
                                            {"superVisionValue", 1},
                                            {"superVisionAction", 1}}))})),
            node(
                fnd::dict({{"IsGroup", true},
                           {"Name", "Extras"},
                           {"paramID", 200},
                           {"superVisionParamID", 2},
                           {"superVisionCondition", 0},
                           {"superVisionValue", 1},
                           {"superVisionAction", 2}}),
                fnd::array(
                    {node(fnd::dict({{"ControlType", 1},
                                     {"Name", "Tint"},
                                     {"paramID", 4},
                                     {"QCInput", "tint"},
                                     {"Color_Dict", fnd::dict({{"Color_Val_Red", 0.5}})}})),
                     node(fnd::dict({{"ControlType", 6}, {"Name", "Center"}, {"paramID", 5}, {"x", 0.5}, {"y", -0.5}})),
                     node(fnd::dict({{"ControlType", 3}, {"Name", "Turn"}, {"paramID", 6}, {"Angle_Val", 45.0}})),
                     node(fnd::dict({{"ControlType", 7},
                                     {"Name", "Count"},
                                     {"paramID", 7},
                                     {"IdxSlider_Val", 3},
                                     {"IdxSlider_Min", 1},
                                     {"IdxSlider_Max", 9}}))})),
            // Unknown kinds and nodes without a type are left out, the rest still builds.
            node(fnd::dict({{"ControlType", 77}, {"Name", "Unknown"}, {"paramID", 8}})),
            node(fnd::dict({{"Name", "No type"}, {"paramID", 9}})),
        })}});
}

// A missing parameter answers false as well, so a check that a flag is off means something only
// beside one that finds the same parameter.
bool hasFlag(const fxhost::Parameter* p, std::uint32_t flag) { return p && (p->flags & flag); }

// The host's parameter list is compared with the configuration node by node: id, name, kind,
// parent and then default value.
TEST_F(EngineTest, ConfigurationTreeAppearsInTheHost) {
  writeBundle(userEffects(), "Probe", plugin("E0000000-0000-4000-8000-000000000015", "Probe"), probeConfig());
  loadHost();
  auto e = make("E0000000-0000-4000-8000-000000000015");
  ASSERT_TRUE(e);
  struct Row {
    FxParameterID id;
    const char* name;
    fxhost::ParameterKind kind;
    FxParameterID parent;
  };
  // Parent 0 stands for the top level. The controls' parents come from the nesting of Entries,
  // since the nodes themselves do not name a parent.
  const Row rows[] = {
      {100, "Main", fxhost::ParameterKind::GroupStart, 0},   {1, "Amount", fxhost::ParameterKind::Float, 100},
      {2, "Flag", fxhost::ParameterKind::Toggle, 100},       {3, "Mode", fxhost::ParameterKind::Popup, 100},
      {200, "Extras", fxhost::ParameterKind::GroupStart, 0}, {4, "Tint", fxhost::ParameterKind::Color, 200},
      {5, "Center", fxhost::ParameterKind::Point, 200},      {6, "Turn", fxhost::ParameterKind::Angle, 200},
      {7, "Count", fxhost::ParameterKind::Int, 200}};
  for (const auto& r : rows) {
    const auto* p = e->parameter(r.id);
    ASSERT_TRUE(p) << r.name;
    EXPECT_EQ(p->name, r.name);
    EXPECT_EQ(p->kind, r.kind) << r.name;
    EXPECT_EQ(p->parent, r.parent) << r.name;
  }
  // Id 8 has a ControlType nobody knows and id 9 has none. Both lie after the groups in the tree,
  // and neither may leave a parameter behind.
  EXPECT_FALSE(e->parameter(8));
  EXPECT_FALSE(e->parameter(9));
  // Defaults from the nodes.
  EXPECT_EQ(e->valuesAt(1, 0), (std::vector<double>{0.25}));
  EXPECT_EQ(e->valuesAt(3, 0), (std::vector<double>{1}));
  // The node counts from -1 to 1 around the centre and the host from 0 to 1, so each coordinate
  // becomes (v + 1) / 2: 0.5 gives 0.75 and -0.5 gives 0.25.
  EXPECT_EQ(e->valuesAt(5, 0), (std::vector<double>{0.75, 0.25}));
  EXPECT_EQ(e->valuesAt(6, 0), (std::vector<double>{45}));
  // Red is the only component the node sets, so it is the only one compared.
  EXPECT_EQ(e->valuesAt(4, 0)[0], 0.5);
}

// The flags have to be right as soon as the instance is made, before anything is touched, and then
// follow Flag in both directions.
TEST_F(EngineTest, SupervisionEnablesAndShows) {
  writeBundle(userEffects(), "Probe", plugin("E0000000-0000-4000-8000-000000000015", "Probe"), probeConfig());
  loadHost();
  auto e = make("E0000000-0000-4000-8000-000000000015");
  ASSERT_TRUE(e);
  // Flag starts off: Mode disabled, Extras hidden.
  EXPECT_TRUE(hasFlag(e->parameter(3), kFxParameterFlag_DISABLED));
  EXPECT_TRUE(hasFlag(e->parameter(200), kFxParameterFlag_HIDDEN));
  EXPECT_FALSE(hasFlag(e->parameter(1), kFxParameterFlag_DISABLED));
  // The checks come straight after the call, with no run loop in between, so supervision has to be
  // finished when userSetValue() returns.
  ASSERT_TRUE(e->userSetValue(2, {1}, 0));
  EXPECT_FALSE(hasFlag(e->parameter(3), kFxParameterFlag_DISABLED));
  EXPECT_FALSE(hasFlag(e->parameter(200), kFxParameterFlag_HIDDEN));
  // Switching back shows that the flags are derived anew from the value and not merely cleared
  // once.
  ASSERT_TRUE(e->userSetValue(2, {0}, 0));
  EXPECT_TRUE(hasFlag(e->parameter(3), kFxParameterFlag_DISABLED));
  EXPECT_TRUE(hasFlag(e->parameter(200), kFxParameterFlag_HIDDEN));
}

TEST_F(EngineTest, ParameterChangesReachTheComposition) {
  writeBundle(userEffects(), "Probe", plugin("E0000000-0000-4000-8000-000000000015", "Probe"), probeConfig());
  loadHost();
  auto e = make("E0000000-0000-4000-8000-000000000015");
  ASSERT_TRUE(e);
  fxhost::RenderOptions opts;
  // Float output is needed for the 1e-4 tolerance: with 8 bits a channel moves in steps of 1/255,
  // about 0.004.
  opts.depth = 32;
  fnd::Error error;
  auto out = e->render(0, opts, &error);
  ASSERT_TRUE(out) << error.description();
  float px[4];
  // The composition paints a single colour, so any pixel will do.
  out->pixelAt(3, 3, px);
  EXPECT_NEAR(px[0], 0.25, 1e-4);
  EXPECT_NEAR(px[1], 0.0, 1e-4);
  EXPECT_NEAR(px[2], 0.25, 1e-4);  // popup index 1 of 4
  // All three inputs change before one render, and each lands in its own channel, so a mix-up of
  // inputs would show. Mode 3 gives 3 / 4 = 0.75.
  ASSERT_TRUE(e->userSetValue(1, {0.75}, 0));
  ASSERT_TRUE(e->userSetValue(2, {1}, 0));
  ASSERT_TRUE(e->userSetValue(3, {3}, 0));
  out = e->render(0, opts, &error);
  ASSERT_TRUE(out) << error.description();
  out->pixelAt(3, 3, px);
  EXPECT_NEAR(px[0], 0.75, 1e-4);
  EXPECT_NEAR(px[1], 1.0, 1e-4);
  EXPECT_NEAR(px[2], 0.75, 1e-4);
  // Keyframes: the value at each frame's own time.
  ASSERT_TRUE(e->userAddKeyframe(1, 0, 0, 0.0));
  // The value runs in a straight line from 0 at frame 0 to 1 at frame 10, so frame 4 must see 0.4.
  // The 0.75 set before no longer counts.
  ASSERT_TRUE(e->userAddKeyframe(1, 0, 10, 1.0));
  out = e->render(4, opts, &error);
  ASSERT_TRUE(out) << error.description();
  out->pixelAt(0, 0, px);
  EXPECT_NEAR(px[0], 0.4, 1e-4);
}

// The Tags entry is what marks a slider as the control for samples or oversampling; the names are
// only labels. The samples value goes into both the configuration key and the slider's default, so
// the two agree until a test moves the slider.
fnd::Dictionary clockConfig(int samples, double angle) {
  auto slider = [](FxParameterID id, const char* name, const char* tag, int value) {
    return node(fnd::dict({{"ControlType", 7},
                           {"Name", name},
                           {"paramID", id},
                           {"IdxSlider_Val", value},
                           {"IdxSlider_Min", 1},
                           {"IdxSlider_Max", 16},
                           {"Tags", fnd::array({tag})}}));
  };
  return fnd::dict({{"Name", "Clock"},
                    {"ShutterSamples", samples},
                    {"ShutterAngle", angle},
                    {"ControlsRoot", fnd::array({slider(1, "Samples", "ShutterSamples", samples),
                                                 slider(2, "Oversampling", "Oversampling", 1)})}});
}

TEST_F(EngineTest, ShutterSamplesAverageOverTheShutter) {
  writeBundle(userEffects(), "Clock", plugin("E0000000-0000-4000-8000-000000000003", "Clock", "generator"),
              clockConfig(1, 360), clockComposition());
  loadHost();
  auto e = make("E0000000-0000-4000-8000-000000000003");
  ASSERT_TRUE(e);
  fxhost::RenderOptions opts;
  opts.depth = 32;
  fnd::Error error;
  float px[4];
  // The means are 0.4, 0.41 and 0.415 seconds. They differ by far more than the 1e-4 tolerance,
  // and every sample time is below one second, so fract() leaves them unchanged.
  struct Case {
    int samples;
    double expected;  // mean of fract(t) over the sample times (frame 10 at 25 fps, 360 degrees)
  } cases[] = {{1, 10.0 / 25}, {2, (10.0 + 10.5) / 2 / 25}, {4, (10.0 + 10.25 + 10.5 + 10.75) / 4 / 25}};
  for (const auto& c : cases) {
    // The count is changed through the slider on a living instance, so it has to be read again for
    // each render.
    ASSERT_TRUE(e->userSetValue(1, {double(c.samples)}, 0));
    auto out = e->render(10, opts, &error);
    ASSERT_TRUE(out) << error.description();
    out->pixelAt(1, 1, px);
    EXPECT_NEAR(px[0], c.expected, 1e-4) << c.samples << " samples";
  }
}

// The picture cannot show sub-frames, because only the last one before each sample counts. An
// observer therefore records the time of every composition render, and those times are compared
// with a list worked out here.
TEST_F(EngineTest, OversamplingRendersSubFramesLeadingUpToEachSample) {
  writeBundle(userEffects(), "Clock", plugin("E0000000-0000-4000-8000-000000000003", "Clock", "generator"),
              clockConfig(1, 360), clockComposition());
  // Only the configuration key, beyond its range.
  writeBundle(userEffects(), "Over", plugin("E0000000-0000-4000-8000-000000000011", "Over", "generator"),
              fnd::dict({{"Name", "Over"}, {"Oversampling", 40}, {"ControlsRoot", fnd::Array{}}}), clockComposition());
  loadHost();
  fxhost::RenderOptions opts;
  opts.depth = 32;
  fnd::Error error;
  std::vector<double> frames, seconds;
  // The observer writes into frames and seconds by reference, so an effect observed here must not
  // render after the test body has ended. An ASSERT inside the lambda leaves only the lambda.
  auto observe = [&](const std::shared_ptr<fxhost::EffectInstance>& e) {
    auto* effect = dynamic_cast<ComQuenlarFxBaseEffect*>(e->plugIn());
    ASSERT_TRUE(effect);
    effect->setCompositionRenderObserver([&](double f, double s) {
      frames.push_back(f);
      seconds.push_back(s);
    });
  };
  // Frame 10 at 25 fps, shutter 360 degrees: sample i of n at 10 + i/n, sub-frame j of m 1/m frame apart
  // before it, the last at the sample.
  auto expectedFrames = [](int n, int m) {
    std::vector<double> out;
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < m; ++j) out.push_back(10.0 + double(i) / n - double(m - 1 - j) / m);
    return out;
  };
  auto expectFrames = [&](const std::vector<double>& expected, const std::string& what) {
    // The sizes have to agree first, because the loop indexes the recorded vectors by the expected
    // length.
    ASSERT_EQ(frames.size(), expected.size()) << what;
    for (size_t k = 0; k < expected.size(); ++k) {
      EXPECT_NEAR(frames[k], expected[k], 1e-9) << what << " render " << k;
      EXPECT_NEAR(seconds[k], expected[k] / 25, 1e-9) << what << " render " << k;
    }
  };
  auto e = make("E0000000-0000-4000-8000-000000000003");
  ASSERT_TRUE(e);
  observe(e);
  struct Case {
    int samples, oversampling;
  } cases[] = {{1, 1}, {1, 4}, {2, 3}, {4, 2}};
  float plain[4], over[4];
  for (const auto& c : cases) {
    const std::string what = std::to_string(c.samples) + "x" + std::to_string(c.oversampling);
    ASSERT_TRUE(e->userSetValue(1, {double(c.samples)}, 0));
    // Oversampling goes back to 1 first, since the slider still holds the last case's value; this
    // render supplies the reference colour.
    ASSERT_TRUE(e->userSetValue(2, {1}, 0));
    auto out = e->render(10, opts, &error);
    ASSERT_TRUE(out) << error.description();
    out->pixelAt(1, 1, plain);
    ASSERT_TRUE(e->userSetValue(2, {double(c.oversampling)}, 0));
    // The reference render was recorded too, so the lists are emptied to hold the oversampled
    // render alone.
    frames.clear();
    seconds.clear();
    out = e->render(10, opts, &error);
    ASSERT_TRUE(out) << error.description();
    expectFrames(expectedFrames(c.samples, c.oversampling), what);
    // Sub-frames before the last leave no trace: the output is the plain render of the samples.
    out->pixelAt(1, 1, over);
    // Had the earlier sub-frames been averaged in, red would be lower, because they all lie at
    // earlier times than their sample.
    EXPECT_FLOAT_EQ(over[0], plain[0]) << what;
  }
  auto o = make("E0000000-0000-4000-8000-000000000011");
  ASSERT_TRUE(o);
  observe(o);
  frames.clear();
  seconds.clear();
  ASSERT_TRUE(o->render(10, opts, &error)) << error.description();
  // One sample with 16 sub-frames: the times run from 10 - 15/16 = 9.0625 up to 10.
  expectFrames(expectedFrames(1, 16), "configured 40");
}

// Two things are needed for renewal: a positive period in the plug-in's Info.plist and
// PeriodicReinitQC in the effect's configuration. The cases take away one of them at a time.
TEST_F(EngineTest, RenderersAreRemadeOnceOlderThanTheReinitPeriod) {
  auto& loop = fnd::RunLoop::main();
  // The main run loop's clock is shared by the whole process. Restoring it in a destructor also
  // covers the case where an ASSERT leaves the test early.
  struct RealClockAfter {
    ~RealClockAfter() { fnd::RunLoop::main().useRealClock(); }
  } restore;
  const std::string copy = root + "/Reinit.bundle";
  ASSERT_TRUE(fnd::FileManager::defaultManager().copyItemAtPath(plugInBundle(), copy));
  auto info = fnd::readPropertyListFile(copy + "/Contents/Info.plist");
  ASSERT_TRUE(info && info->isDictionary());
  writeBundle(userEffects(), "Periodic", plugin("E0000000-0000-4000-8000-000000000013", "Periodic", "generator"),
              fnd::dict({{"Name", "Periodic"}, {"PeriodicReinitQC", true}, {"ControlsRoot", fnd::Array{}}}),
              clockComposition());
  writeBundle(userEffects(), "Steady", plugin("E0000000-0000-4000-8000-000000000019", "Steady", "generator"),
              fnd::dict({{"Name", "Steady"}, {"ControlsRoot", fnd::Array{}}}), clockComposition());
  struct Case {
    const char* name;
    // The period is read from the plug-in's Info.plist, so every case rewrites the copied bundle
    // and loads a new host from it.
    fnd::Value period;  // null: no key
    const char* uuid;
    bool renewed;
  } cases[] = {{"absent", fnd::Value(), "E0000000-0000-4000-8000-000000000013", false},
               {"-1", -1, "E0000000-0000-4000-8000-000000000013", false},
               {"10 s", 10, "E0000000-0000-4000-8000-000000000013", true},
               {"10 s, not asked for", 10, "E0000000-0000-4000-8000-000000000019", false}};
  for (const auto& c : cases) {
    // Each case starts from the Info.plist as it was first read, so a period set by one case does
    // not leak into the next.
    fnd::Dictionary d = *info->dictionary();
    if (c.period.isNull()) d.erase("RendererReinitPeriod");
    else d["RendererReinitPeriod"] = c.period;
    ASSERT_TRUE(fnd::writePropertyListFile(d, copy + "/Contents/Info.plist", fnd::PropertyListFormat::XML));
    // The manual clock has to be in place before the host and instance are made; otherwise an age
    // could be measured between real and manual time.
    loop.useManualClock(0);
    loadHost("com.apple.FinalCut", copy);
    auto e = make(c.uuid);
    ASSERT_TRUE(e) << c.name;
    auto* effect = dynamic_cast<ComQuenlarFxBaseEffect*>(e->plugIn());
    ASSERT_TRUE(effect);
    fnd::Error error;
    // Renders at clock times; answers the renderer used, kept alive so its address is not reused.
    auto renderAt = [&](double t) {
      loop.setTime(t);
      EXPECT_TRUE(e->render(3, {}, &error)) << c.name << " at " << t << ": " << error.description();
      return effect->currentRenderer();
    };
    const auto first = renderAt(0);
    ASSERT_TRUE(first) << c.name;
    // 9.5 seconds is still below the period of 10, so even the renewing case has to keep its
    // renderer here.
    EXPECT_EQ(renderAt(9.5), first) << c.name << ": younger than the period";
    const auto second = renderAt(10.5);
    // 10.5 seconds is past the period. The three other cases must still answer the very first
    // renderer.
    EXPECT_EQ(second != first, c.renewed) << c.name;
    // The renewed renderer dates from 10.5 and is 9.5 seconds old at 20, so it stays. If age were
    // counted from the first renderer, a third one would appear here.
    EXPECT_EQ(renderAt(20), second) << c.name << ": a new renderer's age starts when it is made";
    // The next pass replaces the host, so this host's instances are let go first.
    instances.clear();
  }
}

// A broken composition must not fail the render: the call succeeds, the effect reports at least
// one error, and the message appears in the picture.
TEST_F(EngineTest, RenderErrorsAreDrawnIntoTheOutput) {
  // The composition's program does not compile.
  auto broken = fnd::dict({{"inputs", fnd::Array{}}, {"fragment", "void main(){ this is not glsl }"}});
  writeBundle(userEffects(), "Broken", plugin("E0000000-0000-4000-8000-000000000002", "Broken"),
              fnd::dict({{"Name", "Broken"}, {"ControlsRoot", fnd::Array{}}}), broken);
  // The composition file is garbage.
  const fnd::Data garbage = encipher(fnd::Data{'n', 'o', 'p', 'e'});
  writeBundle(userEffects(), "Garbage", plugin("E0000000-0000-4000-8000-000000000008", "Garbage"),
              fnd::dict({{"Name", "Garbage"}}), fnd::Value(), nullptr, &garbage);
  loadHost();
  // The fixture's 16 by 8 clip has no room for text. The generator function leaves the frames as
  // they are, so the background gives nothing that could be mistaken for the message.
  host->setClip(fxhost::Clip::generated(240, 120, CMTimeMake(1, 25), 10, [](std::int64_t, fxhost::Frame& f) {}));
  auto errors = plugInFunction<int (*)(FxPlugIn*, char*, int)>("DorvixEffectErrors");
  ASSERT_TRUE(errors);
  for (const char* uuid : {"E0000000-0000-4000-8000-000000000002", "E0000000-0000-4000-8000-000000000008"}) {
    auto e = make(uuid);
    ASSERT_TRUE(e);
    fnd::Error error;
    auto out = e->render(0, {}, &error);
    ASSERT_TRUE(out) << error.description();
    char buf[1024];
    // The function returns the number of errors, and the same instance must report them after its
    // render.
    EXPECT_GE(errors(e->plugIn(), buf, sizeof buf), 1) << uuid;
    // White text over a dark red band at the top; the rest stays as rendered (black).
    int white = 0, band = 0;
    float px[4];
    // Rows count upwards from the bottom, so the top band is the last 20 rows.
    for (std::uint32_t y = out->height() - 20; y < out->height(); ++y)
      for (std::uint32_t x = 0; x < out->width(); ++x) {
        out->pixelAt(x, y, px);
        // The counts are loose lower bounds over the whole band, so the test does not depend on
        // the wording or the exact shape of the letters. White pixels fail the low-green condition
        // and are not counted as band.
        if (px[0] > 0.9f && px[1] > 0.9f && px[2] > 0.9f) ++white;
        if (px[0] > 0.2f && px[0] < 0.45f && px[1] < 0.05f) ++band;
      }
    EXPECT_GT(white, 20) << uuid;
    EXPECT_GT(band, 200) << uuid;
    // Row 2 is close to the bottom, well away from the band, and shows that the message does not
    // cover the whole picture.
    out->pixelAt(out->width() / 2, 2, px);
    EXPECT_EQ(px[0], 0.0f) << uuid;
  }
}

// Three ways into a composition are covered: the filter's source image, the two images of a
// transition, and the progress of the transition. Between them the test also checks that a filter
// announces a change of its time range.
TEST_F(EngineTest, InputImagesAndTransitionTimeReachTheComposition) {
  // A number input "t" always follows the images. For "Pass" it is declared but never fed or used,
  // which must do no harm.
  auto inputs = [](std::initializer_list<const char*> images) {
    fnd::Array a;
    // Built in place: gcc 12 warns falsely when a temporary value is moved into the array.
    for (const char* k : images) a.emplace_back(fnd::dict({{"key", k}, {"type", "image"}}));
    a.emplace_back(fnd::dict({{"key", "t"}, {"type", "number"}}));
    return a;
  };
  writeBundle(userEffects(), "Pass", plugin("E0000000-0000-4000-8000-000000000012", "Pass"),
              fnd::dict({{"Name", "Pass"}, {"ImageInput", "src"}, {"ControlsRoot", fnd::Array{}}}),
              fnd::dict({{"inputs", inputs({"src"})},
                         {"fragment",
                          "void main(){ gl_FragColor = src_present ? texture2D(src, qc_texCoord) : vec4(1.0); }"}}));
  writeBundle(
      userEffects(), "Mix", plugin("E0000000-0000-4000-8000-00000000000E", "Mix", "transition"),
      fnd::dict({{"Name", "Mix"},
                 {"ImageInput", "a"},
                 {"ImageInputB", "b"},
                 {"TransitionTimeInput", "t"},
                 {"ControlsRoot", fnd::Array{}}}),
      fnd::dict({{"inputs", inputs({"a", "b"})},
                 {"fragment",
                  "void main(){ gl_FragColor = mix(texture2D(a, qc_texCoord), texture2D(b, qc_texCoord), t); }"}}));
  loadHost();
  fxhost::RenderOptions opts;
  opts.depth = 32;
  fnd::Error error;
  float px[4];
  auto pass = make("E0000000-0000-4000-8000-000000000012");
  auto out = pass->render(20, opts, &error);
  ASSERT_TRUE(out) << error.description();
  out->pixelAt(5, 5, px);
  EXPECT_NEAR(px[0], 0.25, 1e-3);
  EXPECT_NEAR(px[1], 0.5, 1e-3);
  EXPECT_NEAR(px[2], 0.20, 1e-3);  // the clip frame's own blue

  int moved = 0;
  auto token = fnd::NotificationCenter::defaultCenter().addObserverForName(
      ComQuenlarFxEffectTimeRangeChanged, pass->plugIn() ? dynamic_cast<const void*>(pass->plugIn()) : nullptr,
      [&](const fnd::Notification&) { ++moved; });
  // The clip stays the same and only its placement changes, to 11 frames. The notice is expected
  // from the next render, so the count is checked after it.
  host->setClip(host->clip(), fxhost::Placement{0, 11, 0, false});
  ASSERT_TRUE(pass->render(2, opts, &error));
  EXPECT_EQ(moved, 1);  // the filter's duration changed between its renders
  // The lambda holds a reference to the local counter, so the observer is removed while that
  // counter still exists.
  fnd::NotificationCenter::defaultCenter().removeObserverToken(token);
  auto mix = make("E0000000-0000-4000-8000-00000000000E");
  // The second clip is pure red and so differs from the first in every colour channel; the mix
  // shows how much of each was used.
  mix->setTransitionClip(fxhost::Clip::generated(16, 8, CMTimeMake(1, 25), 50, [](std::int64_t, fxhost::Frame& f) {
    for (size_t k = 0; k < f.rgba.size(); k += 4) {
      f.rgba[k] = 1.0f;
      f.rgba[k + 1] = 0.0f;
      f.rgba[k + 2] = 0.0f;
      f.rgba[k + 3] = 1.0f;
    }
  }));
  // The placement of 11 frames set above still holds, and its frames run from 0 to 10, so frame 4
  // is at 0.4.
  out = mix->render(4, opts, &error);  // progress 4 / 10
  ASSERT_TRUE(out) << error.description();
  out->pixelAt(5, 5, px);
  // Red is 0.25 * 0.6 + 0.4 = 0.55 and green is 0.3. Swapped images would give 0.7 and 0.2
  // instead.
  EXPECT_NEAR(px[0], 0.25 * 0.6 + 1.0 * 0.4, 1e-3);
  EXPECT_NEAR(px[1], 0.5 * 0.6, 1e-3);
}

// Values go from one instance to a file and from there into a second instance, which starts with
// the defaults, so whatever matches must have come through the file.
TEST_F(EngineTest, PresetsRoundTrip) {
  writeBundle(userEffects(), "Probe", plugin("E0000000-0000-4000-8000-000000000015", "Probe"), probeConfig());
  loadHost();
  // The exported functions can only be looked up once loadHost() has loaded the plug-in.
  auto save = plugInFunction<bool (*)(FxPlugIn*, const char*)>("DorvixEffectSavePreset");
  auto load = plugInFunction<bool (*)(FxPlugIn*, const char*)>("DorvixEffectLoadPreset");
  ASSERT_TRUE(save && load);
  auto a = make("E0000000-0000-4000-8000-000000000015");
  ASSERT_TRUE(a->userSetValue(1, {0.6}, 0));
  ASSERT_TRUE(a->userSetValue(2, {1}, 0));
  // Tint and Center have four and two components, so the preset has to keep whole value lists and
  // their order.
  ASSERT_TRUE(a->userSetValue(4, {0.1, 0.2, 0.3, 0.4}, 0));
  ASSERT_TRUE(a->userSetValue(5, {0.9, 0.1}, 0));
  ASSERT_TRUE(save(a->plugIn(), "Warm Look"));
  // Presets lie in the user's Effects folder under the effect's uuid, which is why registration
  // insists on the form of that uuid.
  const std::string file = userEffects() + "/Presets/E0000000-0000-4000-8000-000000000015/Warm Look.preset";
  // Presets are read here directly as property lists; unlike the files in a bundle they are not
  // enciphered.
  auto plist = fnd::readPropertyListFile(file);
  ASSERT_TRUE(plist) << file;
  EXPECT_EQ((*plist)["effectUUID"].stringValue(), "E0000000-0000-4000-8000-000000000015");
  // Names that would leave the folder are refused.
  EXPECT_FALSE(save(a->plugIn(), "../escape"));
  EXPECT_FALSE(save(a->plugIn(), ".hidden"));

  auto b = make("E0000000-0000-4000-8000-000000000015");
  ASSERT_TRUE(load(b->plugIn(), "Warm Look"));
  // The comparison is exact, so storing a value must not round it.
  EXPECT_EQ(b->valuesAt(1, 0), (std::vector<double>{0.6}));
  EXPECT_EQ(b->valuesAt(2, 0), (std::vector<double>{1}));
  EXPECT_EQ(b->valuesAt(4, 0), (std::vector<double>{0.1, 0.2, 0.3, 0.4}));
  EXPECT_EQ(b->valuesAt(5, 0), (std::vector<double>{0.9, 0.1}));
  // Loading re-derives supervision: Mode follows Flag.
  EXPECT_FALSE(hasFlag(b->parameter(3), kFxParameterFlag_DISABLED));
  // A missing preset is reported by false and not by an instance put back to its defaults.
  EXPECT_FALSE(load(b->plugIn(), "No Such Preset"));
}

}  // namespace
}  // namespace enginetest
