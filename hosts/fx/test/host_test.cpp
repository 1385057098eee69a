/*
 * Drives the reference host through its public classes and through the interfaces it hands to a
 * plug-in, with the TestEffects bundle on the other side. Tests on the HostTest fixture start with
 * a loaded host and the pattern clip, make an effect instance, change parameters and compare
 * values or pixels with numbers worked out from the pattern. Tests that need another host identity
 * build their own Host, and there loading the bundle comes before instantiating an effect.
 * Parameters are addressed by the numbers the test effect gave them, so these numbers have to
 * match the plug-in's declarations. The last test renders several instances on threads while the
 * main thread edits them.
 */
#include "fixture.h"

#include "fxplug/FxPlugIn.h"
#include "testsupport/TempDir.h"

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

namespace {

using fxtest::HostTest;
namespace fs = std::filesystem;

// --- loading -----------------------------------------------------------------------------------------

TEST(HostLoading, RegistersTheBundlesEffectsAndRefusesDuplicates) {
  fxhost::Host host(fxtest::identity("com.apple.FinalCut"));
  fnd::Error error;
  ASSERT_TRUE(host.loadBundle(fxtest::bundle("TestEffects"), &error)) << error.description();
  std::vector<std::string> names;
  for (const auto& e : host.effects()) names.push_back(e.description.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Tint", "Ramp", "Mix"}));
  // effect() is asked by identifier here, while instantiate() gets names elsewhere. An unknown key
  // gives null from the first, and null with an error code from the second.
  EXPECT_EQ(host.effect("7D2A0001-0000-4000-8000-000000000002")->description.kind, FxEffectKind::Generator);
  EXPECT_EQ(host.effect("Nothing"), nullptr);
  EXPECT_FALSE(host.instantiate("Nothing", &error));
  EXPECT_EQ(error.code(), fxhost::kFxHostError_NoSuchEffect);
}

TEST(HostLoading, ThePlugInSeesTheHostItIsLoadedIn) {
  // Frame-time hosts get no generator from this plug-in; a host it refuses fails the load.
  fxhost::Host fcp7(fxtest::identity("com.apple.FinalCutApp", "7.0.3"));
  EXPECT_FALSE(fcp7.usesRationalTimes());
  ASSERT_TRUE(fcp7.loadBundle(fxtest::bundle("TestEffects")));
  // Two of the three effects remain, because the plug-in leaves out its generator for a host with
  // frame times.
  EXPECT_EQ(fcp7.effects().size(), 2u);

  // The bundle identifier alone does not settle the kind of time: with FxPlug 3.1 set in the
  // identity, the same identifier has to answer rational times.
  fxhost::HostIdentity modern = fxtest::identity("com.apple.FinalCutApp");
  modern.fxplugMajor = 3;
  modern.fxplugMinor = 1;
  fxhost::Host overridden(modern);
  EXPECT_TRUE(overridden.usesRationalTimes());

  fxhost::Host refusing(fxtest::identity("com.example.refusing"));
  fnd::Error error;
  EXPECT_FALSE(refusing.loadBundle(fxtest::bundle("TestEffects"), &error));
  EXPECT_EQ(error.code(), fxhost::kFxHostError_PrincipalFailed);
  // A refused load leaves nothing registered, so a caller sees either the bundle's effects or
  // none.
  EXPECT_TRUE(refusing.effects().empty());
}

TEST(HostLoading, BadBundlesGiveClearErrors) {
  dorvixtest::TempDir tmpDir("fxhost-bad");
  const fs::path tmp = tmpDir.path();
  fs::create_directories(tmp / "Empty.bundle/Contents");
  fs::create_directories(tmp / "Garbage.bundle/Contents/Linux");
  // The temporary stream is closed at the end of the statement, so the text is on disk before the
  // host opens the file.
  std::ofstream(tmp / "Garbage.bundle/Contents/Linux/Garbage.so") << "not a shared object";
  struct Case {
    std::string path;
    std::int64_t code;
    const char* says;
  };
  // The cases fail at successively later stages: no folder, a folder without code, code the loader
  // rejects, and a loadable library without the entry function.
  const std::vector<Case> cases = {
      {(tmp / "Missing.bundle").string(), fxhost::kFxHostError_BundleMissing, "does not exist"},
      {(tmp / "Empty.bundle").string(), fxhost::kFxHostError_BundleNotLoadable, "has no code"},
      {(tmp / "Garbage.bundle").string(), fxhost::kFxHostError_BundleNotLoadable, "cannot be loaded"},
      {fxtest::bundle("NoEntry"), fxhost::kFxHostError_NoEntryPoint, "FxPlugPrincipalMain"},
  };
  for (const Case& c : cases) {
    // A new host and error for each case keep an earlier failure from satisfying a later check.
    fxhost::Host host;
    fnd::Error error;
    EXPECT_FALSE(host.loadBundle(c.path, &error)) << c.path;
    EXPECT_EQ(error.code(), c.code) << c.path;
    EXPECT_NE(error.localizedDescription().find(c.says), std::string::npos) << error.localizedDescription();
    // The message also has to name the path, since the code alone does not tell which bundle
    // failed.
    EXPECT_NE(error.localizedDescription().find(c.path), std::string::npos) << error.localizedDescription();
  }
}

// --- protocols ---------------------------------------------------------------------------------------

TEST_F(HostTest, FindsProtocolsByNameAndDropsMissingOnes) {
  auto tint = make("Tint");
  ASSERT_TRUE(tint);
  // The instance is used through the interface a plug-in sees, so the lookups below take the
  // plug-in's route.
  PROAPIAccessing* api = tint.get();
  EXPECT_TRUE(api->apiFor<FxParameterRetrievalAPI_v5>());
  EXPECT_TRUE(api->apiFor<FxParameterRetrievalAPI_v4>());
  EXPECT_TRUE(api->apiFor<FxTimingAPI_v3>());
  EXPECT_TRUE(api->apiFor<FxProjectObjectsAPI>());
  EXPECT_EQ(api->apiForProtocol("FxNoSuchAPI"), nullptr);
  // The instance already exists when the protocol is withdrawn. The next lookup has to miss it, so
  // the answer follows the host's current set, and v4 stays available without v5.
  host->offeredProtocols().erase("FxParameterRetrievalAPI_v5");
  EXPECT_EQ(api->apiFor<FxParameterRetrievalAPI_v5>(), nullptr);
  EXPECT_TRUE(api->apiFor<FxParameterRetrievalAPI_v4>());
  auto* caps = api->apiFor<FxHostCapabilities>();
  ASSERT_TRUE(caps);
  EXPECT_EQ(caps->hostBundleIdentifier(), "com.apple.FinalCut");
  EXPECT_EQ(caps->hostVersion(), "10.6");
  // Packs the FxPlug version into one number: 3 * 10 + 1 = 31 stands for 3.1.
  EXPECT_EQ(caps->majorVersion() * 10 + caps->minorVersion(), 31u);
  EXPECT_FALSE(caps->supportsClearingRenderCache());
}

TEST_F(HostTest, DeclaredParametersKeepKindsGroupsAndFlags) {
  auto tint = make("Tint");
  ASSERT_TRUE(tint);
  const fxhost::Parameter* amount = tint->parameter(1);
  ASSERT_TRUE(amount);
  EXPECT_EQ(amount->kind, fxhost::ParameterKind::Float);
  // A colour holds one channel for each component, and every channel can have its own keyframes.
  EXPECT_EQ(tint->parameter(2)->channels.size(), 4u);
  // A parent is the identifier of the enclosing group, and 0 means the top level.
  EXPECT_EQ(tint->parameter(3)->parent, 7u) << "Invert sits in the Options group";
  EXPECT_EQ(tint->parameter(4)->parent, 0u);
  EXPECT_EQ(tint->parameter(6)->entries, (std::vector<std::string>{"Multiply", "Replace"}));
  EXPECT_EQ(tint->parameter(5)->flags, static_cast<std::uint32_t>(kFxParameterFlag_HIDDEN));
  EXPECT_TRUE(tint->customViewForParameter(9)) << "the effect makes the view of its custom-UI parameter";
  EXPECT_FALSE(tint->customViewForParameter(5)) << "hidden, not custom UI";
  // Identifiers are unique per instance.
  EXPECT_FALSE(tint->addFloatSliderWithName("Again", 1, 0, 0, 1, 0, 1, 0.1, 0));
  // Identifier 0 is refused, which keeps it free to mean "no group" as a parent.
  EXPECT_FALSE(tint->addFloatSliderWithName("Zero", 0, 0, 0, 1, 0, 1, 0.1, 0));
  double v = 0;
  EXPECT_FALSE(tint->getFloatValue(&v, 99, 0)) << "unknown parameter";
  double x, y;
  // A getter of the wrong kind answers false rather than converting the value.
  EXPECT_FALSE(tint->getXValue(&x, &y, 1, 0)) << "a slider is not a point";
}

// --- values, keyframes and time ----------------------------------------------------------------------

struct InterpolationCase {
  std::int32_t interpolation;
  double frame;
  double expected;
};

TEST(ChannelInterpolation, FollowsTheTable) {
  // Keyframes (0, 0), (10, 10), (20, 0), all of one interpolation.
  const std::vector<InterpolationCase> cases = {
      {kFxKeyframeInterpolation_LINEAR, -5, 0},
      {kFxKeyframeInterpolation_LINEAR, 0, 0},
      {kFxKeyframeInterpolation_LINEAR, 2.5, 2.5},
      {kFxKeyframeInterpolation_LINEAR, 15, 5},
      {kFxKeyframeInterpolation_LINEAR, 30, 0},
      {kFxKeyframeInterpolation_CONSTANT, 9.99, 0},
      {kFxKeyframeInterpolation_CONSTANT, 10, 10},
      {kFxKeyframeInterpolation_CONSTANT, 19, 10},
      // Smooth: flat tangents at the ends and at the peak (Catmull-Rom slope (0-0)/20 = 0).
      {kFxKeyframeInterpolation_SMOOTH, 5, 5},
      {kFxKeyframeInterpolation_SMOOTH, 2.5, 1.5625},
      {kFxKeyframeInterpolation_SMOOTH, 15, 5},
      {kFxKeyframeInterpolation_SMOOTH, 10, 10},
  };
  // Linear at 15 lies halfway from 10 down to 0, giving 5. Constant at 9.99 still holds the key at
  // 0. Smooth at 2.5 has t = 0.25 and flat tangents, so 10 * (3t^2 - 2t^3) = 10 * 0.15625 =
  // 1.5625. Outside the keys the nearest end value holds.
  for (const InterpolationCase& c : cases) {
    fxhost::Channel ch;
    // A value none of the keys can produce: if the constant leaked through while keyframes exist,
    // 42 would show up at once, even before the first key.
    ch.constant = 42;
    for (double f : {0.0, 10.0, 20.0}) {
      fxhost::Keyframe k;
      k.frame = f;
      k.value = f == 10.0 ? 10 : 0;
      k.info.interpolation = c.interpolation;
      // Keys are appended in rising frame order, 0, 10, 20.
      ch.keys.push_back(k);
    }
    EXPECT_NEAR(ch.valueAt(c.frame), c.expected, 1e-9) << "interpolation " << c.interpolation << " at " << c.frame;
  }
  fxhost::Channel flat;
  flat.constant = 42;
  EXPECT_EQ(flat.valueAt(7), 42) << "no keyframes: the constant";
}

TEST_F(HostTest, KeyframesThroughTheHostInterfaceInRationalTime) {
  auto tint = make("Tint");
  ASSERT_TRUE(tint);
  FxKeyframeAPI_v2* keys = tint->apiFor<FxKeyframeAPI_v2>();
  FxParameterSettingAPI_v4* set = tint->apiFor<FxParameterSettingAPI_v4>();
  FxParameterRetrievalAPI_v5* get = tint->apiFor<FxParameterRetrievalAPI_v5>();
  ASSERT_TRUE(keys && set && get);
  // 25 fps: frame 10 is 10/25 s.
  CMTime t0 = CMTimeMake(0, 25), t10 = CMTimeMake(10, 25), t5 = CMTimeMake(5, 25);
  // No keyframe exists yet, so this sets the parameter's plain value, which the first keyframe
  // then takes over as 0.2.
  ASSERT_TRUE(set->setFloatValueAtFxTime(0.2, 1, FxTimeWithCMTime(&t0)));
  FxKeyframeInfo info{};
  info.interpolation = kFxKeyframeInterpolation_LINEAR;
  info.flags = 1;
  info.time = FxTimeWithCMTime(&t0);
  // Keyframe calls answer an error object that tests false on success, the opposite of the setters
  // and getters, which answer true. EXPECT_FALSE therefore means the call worked.
  EXPECT_FALSE(keys->addKeyframe(info, 1, 0));
  info.time = FxTimeWithCMTime(&t10);
  EXPECT_FALSE(keys->addKeyframe(info, 1, 0));
  // A keyframe already stands at frame 10, so the write changes its value and leaves the count at
  // two. Frame 5 is then halfway from 0.2 to 0.8, which is 0.5.
  ASSERT_TRUE(set->setFloatValueAtFxTime(0.8, 1, FxTimeWithCMTime(&t10)));
  double v = 0;
  ASSERT_TRUE(get->getFloatValueAtFxTime(&v, 1, FxTimeWithCMTime(&t5)));
  EXPECT_NEAR(v, 0.5, 1e-9);
  std::uint32_t count = 0;
  EXPECT_FALSE(keys->keyframeCount(&count, 1, 0));
  EXPECT_EQ(count, 2u);
  CMTime out{};
  // The FxTime carries a pointer to the CMTime, so the host's answer arrives in out, which has to
  // outlive the call.
  FxTime outTime = FxTimeWithCMTime(&out);
  // The arguments after the result are the keyframe index, the parameter and the channel. Indices
  // start at 0, so index 1 is the key at frame 10.
  EXPECT_FALSE(keys->keyframeTime(&outTime, 1, 1, 0));
  EXPECT_EQ(CMTimeCompare(out, t10), 0) << CMTimeCopyDescription(out);
  EXPECT_FALSE(keys->keyframeValue(&v, 1, 1, 0));
  EXPECT_DOUBLE_EQ(v, 0.8);
  // Errors name what is wrong.
  EXPECT_EQ(keys->keyframeCount(&count, 1, 3).code(), kFxKeyframeError_BadChannel);
  EXPECT_EQ(keys->removeKeyframeAtIndex(5, 1, 0).code(), kFxKeyframeError_BadIndex);
  EXPECT_EQ(keys->addKeyframe(info, 8, 0).code(), kFxKeyframeError_BadChannel)
      << "the string parameter has no channels";
  EXPECT_EQ(keys->addKeyframe(info, 99, 0).code(), kFxKeyframeError_UnknownParameter);
  // A zeroed record carries no usable time, and the host reports that instead of placing a key at
  // frame 0.
  FxKeyframeInfo noTime{};
  EXPECT_EQ(keys->addKeyframe(noTime, 1, 0).code(), kFxKeyframeError_BadTime);
  // Order matters for the last check: once the key at 0 is gone, the remaining one holds 0.8 at
  // every frame, so clearing all keys has to leave 0.8 as the plain value wherever the playhead
  // is.
  EXPECT_FALSE(keys->removeKeyframeAtIndex(0, 1, 0));
  EXPECT_FALSE(keys->removeAllKeyframesForParam(1, 0));
  EXPECT_FALSE(keys->keyframeCount(&count, 1, 0));
  EXPECT_EQ(count, 0u);
  ASSERT_TRUE(get->getFloatValue(&v, 1, 40));
  EXPECT_NEAR(v, 0.8, 1e-9) << "removing all keyframes keeps the value shown at the playhead";
}

TEST_F(HostTest, NotAnimatableParametersNeverKeyframe) {
  auto tint = make("Tint");
  ASSERT_TRUE(tint);
  FxKeyframeInfo info{};
  info.time.frame = 0;
  CMTime t = CMTimeMake(3, 25);
  info.time = FxTimeWithCMTime(&t);
  // The flag is set after the parameter was created, so keyframe calls have to look at the current
  // flags and not at the declared ones.
  ASSERT_TRUE(tint->setParameterFlags(kFxParameterFlag_NOT_ANIMATABLE, 1));
  EXPECT_EQ(tint->addKeyframe(info, 1, 0).code(), kFxKeyframeError_NotAnimatable);
  // Written at frame 5 and read at frame 0: without keyframes both frames share one value, so the
  // time of the write has no effect.
  EXPECT_TRUE(tint->setFloatValue(0.3, 1, 5));
  EXPECT_EQ(tint->valuesAt(1, 0), std::vector<double>{0.3});
}

struct MappingCase {
  fxhost::Placement placement;
  double timelineFrame;
  double inputFrame;
};

TEST(HostTimeMapping, FollowsTheTable) {
  // Placements list start, duration, media start and reversed. Forward, the input frame is
  // mediaStart + (t - start): 5 + 103.5 - 100 = 8.5. Reversed, it counts back from the last media
  // frame, mediaStart + duration - 1 - (t - start): 10 + 20 - 1 - 5 = 24.
  const std::vector<MappingCase> cases = {
      {{0, 10, 0, false}, 0, 0},         {{0, 10, 0, false}, 9, 9}, {{100, 10, 5, false}, 100, 5},
      {{100, 10, 5, false}, 103.5, 8.5}, {{0, 10, 0, true}, 0, 9},  {{0, 10, 0, true}, 9, 0},
      {{50, 20, 10, true}, 55, 24},
  };
  for (const MappingCase& c : cases) {
    fxhost::Host host;
    host.setClip(fxtest::patternClip(), c.placement);
    EXPECT_DOUBLE_EQ(host.inputFrameForTimelineFrame(c.timelineFrame), c.inputFrame)
        << "start " << c.placement.start << " media " << c.placement.mediaStart << " reversed " << c.placement.reversed;
    // The two mappings have to be exact inverses, fractions included, so each row is also read
    // backwards.
    EXPECT_DOUBLE_EQ(host.timelineFrameForInputFrame(c.inputFrame), c.timelineFrame);
  }
}

TEST(HostTimeMapping, TimingAnswersInTheHostsTimeKind) {
  // The same questions go to one host for each kind of time, and the branch below reads the
  // answers in the form that host uses.
  for (const char* id : {"com.apple.FinalCut", "com.apple.FinalCutApp"}) {
    fxhost::Host host(fxtest::identity(id));
    ASSERT_TRUE(host.loadBundle(fxtest::bundle("TestEffects")));
    // The clip has 50 frames, but only 20 of them are placed, from timeline frame 100 and media
    // frame 5. Different numbers keep clip length, placement length and offsets from being
    // mistaken for each other.
    host.setClip(fxtest::patternClip(8, 4, 50, 25), {100, 20, 5, false});
    auto tint = host.instantiate("Tint");
    ASSERT_TRUE(tint);
    FxTimingAPI_v3* timing = tint->apiFor<FxTimingAPI_v3>();
    ASSERT_TRUE(timing);
    EXPECT_EQ(timing->timelineFpsNumeratorForEffect(tint->plugIn()), 25u);
    EXPECT_EQ(timing->timelineFpsDenominatorForEffect(tint->plugIn()), 1u);
    // The placement's length counts, not the 50 frames of the media.
    EXPECT_EQ(timing->durationForEffect(tint->plugIn()), 20);
    CMTime a{}, b{};
    FxTime fa = FxTimeWithCMTime(&a), fb = FxTimeWithCMTime(&b);
    if (host.usesRationalTimes()) {
      timing->frameDuration(&fa);
      EXPECT_EQ(CMTimeCompare(a, CMTimeMake(1, 25)), 0);
      timing->startFxTimeForEffect(&fa, tint->plugIn());
      EXPECT_EQ(CMTimeCompare(a, CMTimeMake(100, 25)), 0);
      // Timeline frame 102 is two frames into the placement, and 5 + 2 = 7.
      CMTime in = CMTimeMake(102, 25);
      timing->inputTimeForTimelineTime(&fb, FxTimeWithCMTime(&in), tint->plugIn());
      EXPECT_EQ(CMTimeCompare(b, CMTimeMake(7, 25)), 0) << CMTimeCopyDescription(b);
    } else {
      // In frame times the number is stored in the FxTime itself, so no CMTime is needed behind
      // it.
      FxTime frame = FxTimeWithFrame(0);
      timing->frameDuration(&frame);
      EXPECT_EQ(frame.frame, 1.0);
      timing->startFxTimeForEffect(&frame, tint->plugIn());
      EXPECT_EQ(frame.frame, 100.0);
      timing->inputTimeForTimelineTime(&frame, FxTimeWithFrame(102), tint->plugIn());
      EXPECT_EQ(frame.frame, 7.0);
    }
  }
}

// --- custom values, actions, undo and callbacks ------------------------------------------------------

TEST_F(HostTest, CustomValuesComeBackEqualAndUndoInOneStep) {
  auto tint = make("Tint");
  ASSERT_TRUE(tint);
  ASSERT_TRUE(tint->addCustomParameterWithName("Counter", 21, 0, kFxParameterFlag_HIDDEN));
  // A nested value with an integer, a fraction and a string, so the comparison below covers mixed
  // types at more than one depth.
  const fnd::Value record = fnd::dict({{"shapes", fnd::array({1, 2.5, "three"})}, {"version", 4}});
  // Writes between startAction and endAction form one undo step. Both calls get the same sender.
  tint->startAction(this);
  EXPECT_EQ(tint->openActions(), 1);
  ASSERT_TRUE(tint->setCustomParameterValue(record, 5));
  ASSERT_TRUE(tint->setCustomParameterValue(7, 21));
  // The bracket is closed before undo() is called, so both writes are complete as one step by
  // then.
  tint->endAction(this);
  fnd::Value back;
  ASSERT_TRUE(tint->getCustomParameterValue(&back, 5));
  EXPECT_EQ(back, record);
  ASSERT_TRUE(tint->undo());
  ASSERT_TRUE(tint->getCustomParameterValue(&back, 5));
  // The record has no "count" entry, while the parameter's default has one equal to 0.
  EXPECT_EQ(back["count"].integerValue(), 0) << "the default came back";
  ASSERT_TRUE(tint->getCustomParameterValue(&back, 21));
  EXPECT_EQ(back.integerValue(), 0) << "both writes of the bracket were undone together";
  ASSERT_TRUE(tint->redo());
  // One redo brings back the whole bracket too, as seen on the second of the two parameters.
  ASSERT_TRUE(tint->getCustomParameterValue(&back, 21));
  EXPECT_EQ(back.integerValue(), 7);
  EXPECT_FALSE(tint->setCustomParameterValue(1, 1)) << "a slider takes no custom value";
}

TEST_F(HostTest, HostChangesCallTheEffectAndCountRerenders) {
  auto tint = make("Tint");
  ASSERT_TRUE(tint);
  // Making the instance may already have asked for renders, so only the difference from here is
  // checked.
  const std::int64_t before = tint->rerenderRequests();
  // userSetValue stands for the user working in the host, and it notifies the effect.
  // setFloatValue further down is the effect's own call, which must not notify it, or a write made
  // inside parameterChanged would call itself again.
  ASSERT_TRUE(tint->userSetValue(1, {0.25}, 0));
  ASSERT_TRUE(tint->userSetValue(1, {0.5}, 0));
  EXPECT_EQ(tint->parameterChangedCalls(), 2);
  // The effect counted the changes in its hidden state from its parameterChanged.
  EXPECT_EQ(tint->customValueAt(5, 0)["count"].integerValue(), 2);
  // Each user write makes the effect store its counter in parameter 5, so two user writes give 2 +
  // 2 = 4 requests.
  EXPECT_EQ(tint->rerenderRequests() - before, 4) << "two user writes and two writes of the effect";
  // The effect's own writes do not call it back.
  ASSERT_TRUE(tint->setFloatValue(0.1, 1, 0));
  EXPECT_EQ(tint->parameterChangedCalls(), 2);
  // NaN is refused at the door, before it can reach a channel or a render.
  EXPECT_FALSE(tint->userSetValue(1, {std::nan("")}, 0));
}

// --- rendering ---------------------------------------------------------------------------------------

struct TintCase {
  double amount;
  std::vector<double> tint;
  bool invert;
  // Index into the entries of the mode parameter: 0 is Multiply, 1 is Replace.
  int mode;
};

// HostTest already derives from testing::Test, so only the parameter interface is added.
// TestWithParam would bring in a second Test base.
class TintRender : public HostTest, public ::testing::WithParamInterface<int> {};

TEST_P(TintRender, PixelsFollowTheParameters) {
  auto tint = make("Tint");
  ASSERT_TRUE(tint);
  const std::vector<TintCase> cases = {
      {1.0, {1, 1, 1, 1}, false, 0},
      {0.5, {1, 0.5, 0.25, 1}, false, 0},
      {1.0, {1, 1, 1, 1}, true, 0},
      {0.3, {0.2, 0.4, 0.6, 1}, false, 1},
  };
  const int depth = GetParam();
  // Eight bits step by 1/255, so 1.5 steps allow for rounding. The deeper formats get
  // correspondingly tighter limits.
  const float tolerance = depth == 8 ? 1.5f / 255 : depth == 16 ? 1e-3f : 1e-5f;
  const double frame = 12;
  // One instance serves all the cases and keeps its values between them, so each case sets all
  // four parameters.
  for (const TintCase& c : cases) {
    ASSERT_TRUE(tint->userSetValue(1, {c.amount}, frame));
    ASSERT_TRUE(tint->userSetValue(2, c.tint, frame));
    ASSERT_TRUE(tint->userSetValue(3, {c.invert ? 1.0 : 0.0}, frame));
    ASSERT_TRUE(tint->userSetValue(6, {double(c.mode)}, frame));
    fxhost::RenderOptions options;
    options.depth = depth;
    fnd::Error error;
    auto out = tint->render(frame, options, &error);
    ASSERT_TRUE(out) << error.description();
    ASSERT_EQ(out->width(), 8u);
    ASSERT_EQ(out->height(), 4u);
    EXPECT_EQ(out->depth(), static_cast<std::uint32_t>(depth));
    for (std::uint32_t y = 0; y < 4; ++y)
      for (std::uint32_t x = 0; x < 8; ++x) {
        // The pattern clip's colour at this pixel. At (4, 2) in frame 12 it is (0.5, 0.5, 0.12),
        // and the second case gives red 0.5 * 1 * 0.5 = 0.25, green 0.5 * 0.5 * 0.5 = 0.125 and
        // blue 0.12 * 0.25 * 0.5 = 0.015.
        const double in[3] = {x / 8.0, y / 4.0, frame / 100.0};
        float px[4];
        out->pixelAt(x, y, px);
        for (int ch = 0; ch < 3; ++ch) {
          // Replace ignores both the input and the amount, so the last case expects the plain tint
          // although its amount is 0.3.
          double want = c.mode == 1 ? c.tint[ch] : in[ch] * c.tint[ch] * c.amount;
          // Inversion comes last, on the tinted result, and leaves alpha alone.
          if (c.invert) want = 1.0 - want;
          EXPECT_NEAR(px[ch], want, tolerance) << "x " << x << " y " << y << " channel " << ch;
        }
        EXPECT_NEAR(px[3], 1.0, tolerance);
      }
  }
  EXPECT_EQ(fxtest::plugInDiagnostic("TestEffectsWriteDuringRender"), 0) << "writes during a render are refused";
}

// The generator names the variants 8bit, 16bit and 32bit. Test names may hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Depth, TintRender, ::testing::Values(8, 16, 32),
                         [](const auto& info) { return std::to_string(info.param) + "bit"; });

TEST_F(HostTest, GeneratorAndTransitionRender) {
  auto ramp = make("Ramp");
  ASSERT_TRUE(ramp);
  fxhost::RenderOptions options;
  // Float pixels carry no 8-bit rounding, which allows the tolerance of 1e-6 below.
  options.depth = 32;
  auto out = ramp->render(25, options);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->width(), 8u) << "the generator chose its size";
  float px[4];
  // Pixel (4, 2) of an 8 x 4 frame sits at half of both axes, and frame 25 gives 25 / 100 = 0.25
  // in blue.
  out->pixelAt(4, 2, px);
  EXPECT_NEAR(px[0], 0.5, 1e-6);
  EXPECT_NEAR(px[1], 0.5, 1e-6);
  EXPECT_NEAR(px[2], 0.25, 1e-6) << "frame 25 reached the generator as a rational time";

  auto mix = make("Mix");
  ASSERT_TRUE(mix);
  // Eleven frames run from 0 to 10, so frame 5 is exactly halfway: 5 / 10 = 0.5. Ten frames would
  // give 5 / 9.
  host->setClip(fxtest::patternClip(), {0, 11, 0, false});
  mix->setTransitionClip(fxhost::Clip::generated(8, 4, CMTimeMake(1, 25), 50, [](std::int64_t, fxhost::Frame& f) {
    for (size_t i = 0; i < f.rgba.size(); ++i) f.rgba[i] = 1.0f;
  }));
  out = mix->render(5, options);
  ASSERT_TRUE(out);
  out->pixelAt(0, 0, px);
  EXPECT_NEAR(px[0], 0.5, 1e-6) << "halfway from black-ish A (x = 0) to white B";
  // Input A has 5 / 100 = 0.05 in blue at this frame and B has 1, so the mix is 0.025 + 0.5 =
  // 0.525.
  EXPECT_NEAR(px[2], 0.5 * 0.05 + 0.5, 1e-6);
}

TEST_F(HostTest, FramesAtOtherTimesComeFromTheClip) {
  auto tint = make("Tint");
  ASSERT_TRUE(tint);
  FxTemporalImageAPI_v2* images = tint->apiFor<FxTemporalImageAPI_v2>();
  ASSERT_TRUE(images);
  // Timeline frames 100 to 109 show media frames 20 to 29. The cases test both ends of that range
  // and the first frame outside it on each side.
  host->setClip(fxtest::patternClip(), {100, 10, 20, false});
  FxRenderInfo info{};
  info.qualityLevel = kFxQuality_HIGH;
  info.scaleX = info.scaleY = 1;
  struct Case {
    double frame;
    bool delivered;
    double inputFrame;
  };
  for (const Case& c :
       std::vector<Case>{{100, true, 20}, {104, true, 24}, {109, true, 29}, {110, false, 0}, {99, false, 0}}) {
    CMTime t = host->timeForFrame(c.frame);
    // Starts empty for each case, so a refused request can be seen to leave it empty.
    std::shared_ptr<FxBitmap> bitmap;
    EXPECT_EQ(images->getSourceBitmap(&bitmap, info, FxTimeWithCMTime(&t)), c.delivered) << c.frame;
    if (!c.delivered) {
      EXPECT_FALSE(bitmap);
      continue;
    }
    ASSERT_TRUE(bitmap);
    EXPECT_EQ(bitmap->imageInfo().imageType, static_cast<std::uint32_t>(kFxImageType_BITMAP));
    EXPECT_EQ(bitmap->imageInfo().origin, static_cast<std::uint32_t>(kFxImageOrigin_BOTTOM_LEFT));
    EXPECT_TRUE(bitmap->imageInfo().isPremultiplied);
    // Eight pixels of four bytes, with no padding at the end of the row.
    EXPECT_EQ(bitmap->rowBytes(), 8u * 4u);
    float px[4];
    bitmap->pixelAt(2, 1, px);
    EXPECT_NEAR(px[0], 0.25, 1.0 / 255);
    // The blue channel encodes the frame number, so it shows which media frame was delivered:
    // timeline frame 104 has to give 24 / 100.
    EXPECT_NEAR(px[2], c.inputFrame / 100.0, 1.0 / 255) << c.frame;
  }
  // ARGB bitmaps put alpha first in memory.
  host->bitmapPixelFormat = kFxPixelFormat_ARGB;
  std::shared_ptr<FxBitmap> argb;
  ASSERT_TRUE(images->getInputBitmap(&argb, info, 100));
  // In the first pixel red is 0 and blue is 20 / 100 * 255 = 51, so a leading 255 can only be the
  // alpha byte.
  EXPECT_EQ(static_cast<const std::uint8_t*>(argb->data())[0], 255);
  // The input as a texture in the host's context.
  std::shared_ptr<FxTexture> texture;
  CMTime t = host->timeForFrame(101);
  ASSERT_TRUE(images->getInputTexture(&texture, info, FxTimeWithCMTime(&t)));
  EXPECT_EQ(texture->width(), 8u);
}

// --- project objects and viewer ----------------------------------------------------------------------

TEST_F(HostTest, ProjectObjectsAnswerByMessage) {
  auto tint = make("Tint");
  ASSERT_TRUE(tint);
  // The last number comes back below as the answer to frameSampleMode.
  host->intrinsicEffects.push_back({"FFStabilizationEffect", true, 1});
  host->setClip(fxtest::patternClip(), {100, 10, 20, false});
  auto* objects = tint->apiFor<FxProjectObjectsAPI>();
  ASSERT_TRUE(objects);
  auto stack = objects->effectStackForEffect(tint->plugIn());
  ASSERT_TRUE(stack);
  // Project objects have no typed methods. Each message answers a value, and objectAs turns it
  // into the next object, so a chain works only while every link is present.
  auto clip = stack->perform("anchoredObject").objectAs<FxHostObject>();
  ASSERT_TRUE(clip);
  EXPECT_EQ(clip->perform("parentItem").object(), clip->perform("container").object()) << "not in a compound clip";
  // This range describes the whole media, 50 frames, although only 10 of them are placed.
  CMTimeRange media = CMTimeRangeMakeFromDictionary(clip->perform("mediaRange"));
  EXPECT_EQ(CMTimeCompare(media.duration, CMTimeMake(50, 25)), 0);
  // Media frame 22 is two frames after the media start of 20, so it lands on timeline frame 100 +
  // 2 = 102.
  CMTime global = CMTimeMakeFromDictionary(
      stack->perform("globalTimeFromMediaTime:", {fnd::Value(CMTimeCopyAsDictionary(CMTimeMake(22, 25)))}));
  EXPECT_EQ(CMTimeCompare(global, CMTimeMake(102, 25)), 0) << CMTimeCopyDescription(global);
  auto effects = stack->perform("intrinsicEffects");
  ASSERT_EQ(effects.count(), 1u);
  EXPECT_EQ(effects.at(0).objectAs<FxHostObject>()->perform("frameSampleMode").integerValue(), 1);
  EXPECT_EQ(clip->perform("project")
                .objectAs<FxHostObject>()
                ->perform("defaultMediaEvent")
                .objectAs<FxHostObject>()
                ->perform("persistentID")
                .stringValue(),
            host->projectPersistentID);
  EXPECT_FALSE(clip->respondsToSelector("noSuchSelector"));
  // An unknown message gives a null value instead of failing, so respondsToSelector is what tells
  // "unsupported" from "empty".
  EXPECT_TRUE(clip->perform("noSuchSelector").isNull());
  // The object obtained earlier is asked again after the change: it has to report the host's
  // present state and not what it was when handed out.
  host->clipRemoved = true;
  EXPECT_TRUE(clip->perform("container").isNull());

  auto controller = objects->effectControllerForEffect(tint->plugIn());
  auto module = controller->perform("activeEditorModule").objectAs<FxHostObject>();
  // The time travels as a dictionary, and 105/25 s at 25 frames a second puts the playhead on
  // frame 105.
  module->perform("setPlayheadTime:", {fnd::Value(CMTimeCopyAsDictionary(CMTimeMake(105, 25)))});
  EXPECT_DOUBLE_EQ(host->playhead(), 105);
  EXPECT_FALSE(module->perform("isPlaying").boolValue());
}

TEST(HostKinds, MotionClearsRenderCachesAndHasNoProjectObjects) {
  fxhost::Host motion(fxtest::identity("com.apple.motionapp", "5.6"));
  ASSERT_TRUE(motion.loadBundle(fxtest::bundle("TestEffects")));
  motion.setClip(fxtest::patternClip());
  auto tint = motion.instantiate("Tint");
  ASSERT_TRUE(tint);
  EXPECT_EQ(tint->apiFor<FxProjectObjectsAPI>(), nullptr);
  auto* caps = tint->apiFor<FxHostCapabilities>();
  // Has to hold before clearRenderCache is called. The Final Cut identity of the fixture answers
  // false to the same question.
  ASSERT_TRUE(caps->supportsClearingRenderCache());
  const auto before = tint->rerenderRequests();
  caps->clearRenderCache(tint->plugIn());
  // Clearing the cache makes existing pictures stale, so it counts as one request to render again.
  EXPECT_EQ(tint->rerenderRequests(), before + 1);
}

// --- on-screen controls --------------------------------------------------------------------------------

TEST_F(HostTest, OnScreenControlsHitDragAndKeys) {
  auto tint = make("Tint");
  ASSERT_TRUE(tint && tint->hasOnScreenControls());
  // The image is centred on the canvas: (200 - 80) / 2 = 60 from the left and (100 - 40) / 2 = 30
  // from the bottom edge or top edge alike.
  host->canvasWidth = 200;
  host->canvasHeight = 100;
  host->canvasZoom = 10;  // the 8 x 4 frame fills 80 x 40 canvas pixels
  double x, y, w, h;
  tint->objectBounds(&x, &y, &w, &h);
  EXPECT_DOUBLE_EQ(w, 80);
  EXPECT_DOUBLE_EQ(x, 60);
  double cx, cy;
  // Object space runs from 0 to 1 across the image: 60 + 0.5 * 80 = 100 and 30 + 0.5 * 40 = 50.
  tint->convertPointFromSpace(kFxDrawingCoordinates_OBJECT, 0.5, 0.5, kFxDrawingCoordinates_CANVAS, &cx, &cy);
  EXPECT_DOUBLE_EQ(cx, 100);
  EXPECT_DOUBLE_EQ(cy, 50);
  // Document space has its origin in the middle of the image and counts unzoomed pixels: (140 -
  // 100) / 10 = 4 and (70 - 50) / 10 = 2.
  tint->convertPointFromSpace(kFxDrawingCoordinates_CANVAS, 140, 70, kFxDrawingCoordinates_DOCUMENT, &cx, &cy);
  EXPECT_DOUBLE_EQ(cx, 4);
  EXPECT_DOUBLE_EQ(cy, 2);

  EXPECT_EQ(tint->hitTest(100, 50, 0), 1) << "the handle at Center";
  // Part 0 means that no control lies under the point.
  EXPECT_EQ(tint->hitTest(20, 20, 0), 0);
  std::vector<std::uint8_t> canvas = tint->drawOSC(0);
  ASSERT_EQ(canvas.size(), 200u * 100u * 4u);
  // The canvas holds four bytes a pixel in rows of 200, and offset 1 is green. The next check
  // reads offset 3, the alpha, far from the handle, where nothing was drawn.
  EXPECT_EQ(canvas[(50 * 200 + 100) * 4 + 1], 255) << "the handle is drawn green";
  EXPECT_EQ(canvas[(10 * 200 + 10) * 4 + 3], 0);

  EXPECT_TRUE(tint->mouseDown(100, 50, 0, 0).forceUpdate);
  tint->mouseDragged(110, 55, 0, 0);
  // Released at (120, 60), which in object space is (120 - 60) / 80 = 0.75 and (60 - 30) / 40 =
  // 0.75.
  fxhost::OSCResult up = tint->mouseUp(120, 60, 0, 0);
  EXPECT_EQ(up.part, 1);
  std::vector<double> center = tint->valuesAt(4, 0);
  EXPECT_NEAR(center[0], 0.75, 1e-9);
  EXPECT_NEAR(center[1], 0.75, 1e-9);
  ASSERT_TRUE(tint->undo()) << "the drag is one undo step";
  center = tint->valuesAt(4, 0);
  EXPECT_NEAR(center[0], 0.5, 1e-9);
  // Brings the centre back to 0.75. Without this, the key press below would find 0.5 already there
  // and prove nothing.
  tint->redo();
  EXPECT_FALSE(tint->mouseDown(20, 20, 0, 0).forceUpdate) << "nothing under the pointer";
  // A press that hits nothing is still paired with its release, so no drag stays open before the
  // key events.
  tint->mouseUp(20, 20, 0, 0);
  EXPECT_TRUE(tint->keyDown(0, 0, 'r', 0, 0).handled);
  EXPECT_NEAR(tint->valuesAt(4, 0)[0], 0.5, 1e-9);
  // A key the effect does not use comes back unhandled.
  EXPECT_FALSE(tint->keyDown(0, 0, 'q', 0, 0).handled);
}

}  // namespace

namespace {

using fxtest::HostTest;

TEST_F(HostTest, InstancesRenderInParallelWhileTheUserEdits) {
  std::vector<std::shared_ptr<fxhost::EffectInstance>> instances;
  for (int i = 0; i < 3; ++i) instances.push_back(make("Tint"));
  // All instances are checked before any thread starts, because leaving the test with a thread not
  // yet joined would end the process.
  for (auto& instance : instances) ASSERT_TRUE(instance);
  // The workers only count failures, and the main thread judges the total after joining them.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  // The lambda copies the shared pointer, so each thread keeps its own instance alive.
  for (auto& instance : instances)
    threads.emplace_back([&failures, instance] {
      for (int frame = 0; frame < 4; ++frame)
        if (!instance->render(frame)) ++failures;
    });
  // The edits go round the three instances in turn while their threads may be rendering, so
  // reading and writing of parameters overlap.
  for (int n = 0; n < 50; ++n) instances[n % 3]->userSetValue(1, {n / 50.0}, 0);
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
