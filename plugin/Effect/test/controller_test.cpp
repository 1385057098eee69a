// The custom-parameter controller, deferred parameter-change work, notifications and the heartbeat,
// on a live instance in the reference host.
#include "effect/BaseEffect.h"
#include "parameters/BaseParameter.h"
#include "parameters/CustomParamController.h"
#include "engine_fixture.h"
#include "foundation/run_loop.h"

#include <thread>

namespace enginetest {
namespace {

// Parameter 11 is the custom one the controllers below write to, and its default already has the
// version and data keys. Parameter 1 is an ordinary one feeding the composition's "amount" input.
// The tests refer to both by these numbers.
fnd::Dictionary customConfig() {
  return fnd::dict(
      {{"Name", "Custom"},
       {"ControlsRoot",
        fnd::array(
            {node(fnd::dict({{"ControlType", 18},
                             {"Name", "Look Data"},
                             {"paramID", 11},
                             {"customDefault", fnd::dict({{"version", 1}, {"data", "start"}})},
                             {"paramFlags", 2}})),
             node(fnd::dict({{"ControlType", 0}, {"Name", "Amount"}, {"paramID", 1}, {"QCInput", "amount"}}))})}});
}

// Replaces the refresh with a counter, so a test can tell how many refreshes the run loop has
// carried out and when.
class CountingController : public ComQuenlarFxCustomParamController {
 public:
  using ComQuenlarFxCustomParamController::ComQuenlarFxCustomParamController;
  void updateCustomUI() override { ++updates; }
  int updates = 0;
};

// Gives each test a loaded host with one live instance of the custom effect, on a clock that moves
// only when the test advances it.
class ControllerTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // The main loop has to belong to this thread and run on the manual clock before the host
    // loads, because the heartbeat timer is started during loading.
    fnd::RunLoop::main().makeCurrentThreadMain();
    fnd::RunLoop::main().useManualClock(0);
    // Written before loadHost, so the bundle is in place when the host loads its effects.
    writeBundle(userEffects(), "Custom", plugin("E0000000-0000-4000-8000-000000000005", "Custom"), customConfig());
    loadHost();
    instance = make("E0000000-0000-4000-8000-000000000005");
    ASSERT_TRUE(instance);
    // A plain pointer into the plug-in that the instance holds. It must not be used once the
    // instance is gone.
    effect = dynamic_cast<ComQuenlarFxBaseEffect*>(instance->plugIn());
    ASSERT_TRUE(effect);
  }
  void TearDown() override {
    // The instance goes first, while the host still exists. Work left on the loop is then run
    // under the manual clock, before the real clock returns for later tests.
    instance.reset();
    EngineTest::TearDown();
    fnd::RunLoop::main().runUntilIdle();
    fnd::RunLoop::main().useRealClock();
  }
  std::shared_ptr<fxhost::EffectInstance> instance;
  ComQuenlarFxBaseEffect* effect = nullptr;
};

TEST_F(ControllerTest, GenericCustomParameterIsAddedAsConfigured) {
  const auto* p = instance->parameter(11);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->kind, fxhost::ParameterKind::Custom);
  // The configured paramFlags value of 2 has to arrive at the host as the hidden flag.
  EXPECT_TRUE(p->flags & kFxParameterFlag_HIDDEN);
  EXPECT_EQ(instance->customValueAt(11, 0)["data"].stringValue(), "start");
}

// Each write wraps the object in a dictionary with "data", "changeCount" and "version". The count
// is how the controller tells its own last write from a change made elsewhere.
TEST_F(ControllerTest, WritesCountChangesAndReadsBack) {
  auto c = ComQuenlarFxCustomParamController::create<CountingController>(
      fnd::dict({{"Name", "Look Data"}, {"paramID", 11}}), effect);
  // Creation only schedules the refresh, so the loop must turn once before the count is 1.
  fnd::RunLoop::main().runUntilIdle();
  EXPECT_EQ(c->updates, 1);  // scheduled on creation
  const auto before = instance->rerenderRequests();
  ASSERT_TRUE(c->setParamObjectAtCurrentTime(fnd::Value("first")));
  fnd::Value v = instance->customValueAt(11, 0);
  EXPECT_EQ(v["data"].stringValue(), "first");
  // The default has no changeCount, so the first write gives 1 and the next one 2.
  EXPECT_EQ(v["changeCount"].integerValue(), 1);
  EXPECT_EQ(v["version"].integerValue(), 1);  // kept from the previous value
  EXPECT_GT(instance->rerenderRequests(), before);
  ASSERT_TRUE(c->setParamObjectAtCurrentTime(fnd::array({1, 2})));
  EXPECT_EQ(instance->customValueAt(11, 0)["changeCount"].integerValue(), 2);
  EXPECT_EQ(c->getParamObjectAtCurrentTime(), fnd::Value(fnd::array({1, 2})));
  // A null object is refused. It leaves no undo step either, since the undo below goes straight
  // back to "first".
  EXPECT_FALSE(c->setParamObjectAtCurrentTime(fnd::Value()));
  // The refresh comes half a second after a write.
  fnd::RunLoop::main().advance(0.4);
  // Both writes fell at the same clock time. At 0.4 s nothing has run, and at 0.6 s one refresh
  // has covered the two, taking the count from 1 to 2 and not to 3.
  EXPECT_EQ(c->updates, 1);
  fnd::RunLoop::main().advance(0.2);
  EXPECT_EQ(c->updates, 2);
  // A change made elsewhere (an undo) is noticed on the next read.
  ASSERT_TRUE(instance->undo());
  // The undo restores the value with changeCount 1 while the controller last saw 2. The read
  // notices the difference, takes over 1 and schedules a refresh, which needs no clock advance,
  // unlike the one after a write.
  EXPECT_EQ(c->getParamObjectAtCurrentTime().stringValue(), "first");
  EXPECT_EQ(c->lastChangeCount(), 1);
  fnd::RunLoop::main().runUntilIdle();
  EXPECT_EQ(c->updates, 3);
}

TEST_F(ControllerTest, AddsWithVersionedDefaultAndForgetsAReleasedEffect) {
  // The messages go to standard error, so capturing has to start before the controller without an
  // ID is created.
  testing::internal::CaptureStderr();
  auto c = ComQuenlarFxCustomParamController::create(fnd::dict({{"Name", "No id"}}), effect);
  // A missing paramID still yields a controller, with ID 0.
  EXPECT_EQ(c->paramID(), 0u);
  // An empty info offers no creation interface, so adding must fail with a message and not crash.
  AddParamInfo none;
  EXPECT_FALSE(c->addCustomParameter(none, fnd::Value(1), 96));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("No paramID specified"), std::string::npos);
  EXPECT_NE(log.find("Couldn't get creationApi"), std::string::npos);

  auto d = ComQuenlarFxCustomParamController::create(fnd::dict({{"Name", "Look Data"}, {"paramID", 11}}), effect);
  EXPECT_EQ(d->effect(), effect);
  // The fixture and its instances list both hold the instance, and both must let go before the
  // effect is released. After that the fixture's effect pointer dangles, so only the controller is
  // asked.
  instance.reset();
  instances.clear();  // the host drops the instance: the effect announces its release
  EXPECT_EQ(d->effect(), nullptr);
  // With the effect gone, a write reports failure and a read gives null.
  EXPECT_FALSE(d->setParamObjectAtCurrentTime(fnd::Value("late")));
  EXPECT_TRUE(d->getParamObjectAtCurrentTime().isNull());
}

// A move into or out of a window is announced only after a delay, and a move back within that
// delay cancels the announcement.
TEST_F(ControllerTest, ContainerViewAnnouncesOnlyLastingMoves) {
  auto view = std::make_shared<ComQuenlarFxParameterContainerView>();
  std::vector<std::string> seen;
  auto& nc = fnd::NotificationCenter::defaultCenter();
  auto t1 = nc.addObserverForName(kContainerViewWasAdded, view.get(),
                                  [&](const fnd::Notification& n) { seen.push_back(n.name); });
  auto t2 = nc.addObserverForName(kContainerViewWasRemoved, view.get(),
                                  [&](const fnd::Notification& n) { seen.push_back(n.name); });
  // Only the address matters: non-null means the view is in a window, null that it has left one.
  int window = 0;
  view->viewDidMoveToWindow(&window);
  fnd::RunLoop::main().advance(0.6);
  view->viewDidMoveToWindow(nullptr);
  // 0.2 s is too short for the removal to be announced, whereas the 0.6 s waits are long enough
  // for an addition.
  fnd::RunLoop::main().advance(0.2);
  view->viewDidMoveToWindow(&window);  // back before the removal was announced
  fnd::RunLoop::main().advance(0.6);
  // The return is announced as a second addition, with no removal between the two.
  EXPECT_EQ(seen, (std::vector<std::string>{kContainerViewWasAdded, kContainerViewWasAdded}));
  // The observers capture local variables by reference, so they must be gone before the test
  // returns.
  nc.removeObserverToken(t1);
  nc.removeObserverToken(t2);
}

// Work handed to performParamChangedSelector waits for the next parameter change outside a custom
// undo group, and keeps its target alive until then.
TEST_F(ControllerTest, DeferredWorkRunsAtTheNextParameterChange) {
  std::vector<std::string> calls;
  fnd::Dictionary lastInfo;
  auto token = fnd::NotificationCenter::defaultCenter().addObserverForName(ComQuenlarFxEffectParamValueChanged, effect,
                                                                           [&](const fnd::Notification& n) {
                                                                             lastInfo = n.userInfo;
                                                                             calls.push_back("notified");
                                                                           });
  auto target = std::make_shared<int>(7);
  std::weak_ptr<int> weakTarget = target;
  effect->performParamChangedSelector(
      [&](const fnd::Value& a, const fnd::Value& b) {
        // The second argument was not passed and arrives as null, so this call records "x/nil".
        calls.push_back(a.stringValue() + "/" + (b.isNull() ? "nil" : "?"));
      },
      target, fnd::Value("x"));
  // An empty function, and below it a null target, are both dropped. That is why just one item is
  // pending afterwards.
  effect->performParamChangedSelector({}, target);
  effect->performParamChangedSelector([&](const fnd::Value&, const fnd::Value&) { calls.push_back("no target"); },
                                      nullptr);
  target.reset();
  EXPECT_FALSE(weakTarget.expired());  // kept until it runs
  EXPECT_EQ(effect->pendingParamChangeCount(), 1u);
  // Inside the undo group a change is still notified, but the deferred work stays queued.
  effect->beginCustomUndoGroup();
  instance->fireParameterChanged(1);
  EXPECT_EQ(effect->pendingParamChangeCount(), 1u);
  effect->endCustomUndoGroup();
  instance->fireParameterChanged(1);
  // The first "notified" comes from the change inside the group, the second from the one after it.
  // The deferred call follows its notification, so observers hear of the change first.
  EXPECT_EQ(calls, (std::vector<std::string>{"notified", "notified", "x/nil"}));
  EXPECT_EQ(lastInfo["paramID"].integerValue(), 1);
  // Running the work also drops the last reference to the target.
  EXPECT_TRUE(weakTarget.expired());
  EXPECT_EQ(ComQuenlarFxBaseEffect::effectForApiManager(instance.get()), nullptr)
      << "the test binary's registry is its own; the plug-in's is reached through the effect";
  fnd::NotificationCenter::defaultCenter().removeObserverToken(token);
}

TEST_F(ControllerTest, HeartbeatPostsEverySecond) {
  // The principal started its timer on the manual clock at load.
  int beats = 0;
  auto token = fnd::NotificationCenter::defaultCenter().addObserverForName(ComQuenlarFxEffectIdleTask, nullptr,
                                                                           [&](const fnd::Notification&) { ++beats; });
  // Beats fall at 1, 2 and 3 s. Stopping at 3.5 s keeps the count clear of a beat's exact moment.
  fnd::RunLoop::main().advance(3.5);
  EXPECT_EQ(beats, 3);
  fnd::NotificationCenter::defaultCenter().removeObserverToken(token);
}

// Only a change of flags is posted, together with the flags before it. Of the six reports here,
// three change something.
TEST_F(ControllerTest, ModifierFlagChangesArePostedOnTheMainLoop) {
  auto report = plugInFunction<void (*)(std::uint64_t)>("DorvixModifierFlagsChanged");
  ASSERT_TRUE(report);
  struct Post {
    std::int64_t now, old;
    bool onMain, noObject;
    bool operator==(const Post&) const = default;
  };
  std::vector<Post> posts;
  auto token = fnd::NotificationCenter::defaultCenter().addObserverForName(
      ComQuenlarFxEventModifierFlagsChanged, nullptr, [&](const fnd::Notification& n) {
        // The default of -1 makes a missing key differ from flags that are really 0.
        posts.push_back({n["newModifiers"].integerValue(-1), n["oldModifiers"].integerValue(-1),
                         fnd::RunLoop::isMainThread(), n.object == nullptr});
      });
  const std::uint64_t option = 0x80000, capsLock = 0x10000;
  report(0);  // nothing held, as at start
  report(option);
  EXPECT_TRUE(posts.empty()) << "posted on the main loop's turn, not in the call";
  fnd::RunLoop::main().runUntilIdle();
  report(option);
  report(option | capsLock);
  report(option | capsLock);
  // Joining makes sure the report is finished before the loop runs. The post must still arrive on
  // the main thread.
  std::thread([&] { report(0); }).join();  // an event source off the main thread
  fnd::RunLoop::main().runUntilIdle();
  // Old and new values chain: 0 to 0x80000, then 0x80000 | 0x10000 = 0x90000, then back to 0. The
  // repeated reports add nothing.
  EXPECT_EQ(posts,
            (std::vector<Post>{{0x80000, 0, true, true}, {0x90000, 0x80000, true, true}, {0, 0x90000, true, true}}));
  fnd::NotificationCenter::defaultCenter().removeObserverToken(token);
}

TEST_F(ControllerTest, VideoReaderTypeIsDecidedOnceAndFailuresExplain) {
  std::string error;
  // No factory is installed yet, so there is no reader, but the request already settles the type
  // as "intn".
  EXPECT_EQ(effect->videoReaderWithStartTime(kCMTimeZero, false, &error), nullptr);
  EXPECT_EQ(effect->videoReaderType(), fourCC("intn"));
  EXPECT_NE(error.find('#'), std::string::npos) << error;
  std::uint64_t seenType = 0;
  bool seenBackward = false;
  // The factory is set for the class, not for one effect, and captures locals by reference. It is
  // therefore cleared at the end of the test.
  ComQuenlarFxBaseEffect::setVideoReaderFactory(
      [&](ComQuenlarFxBaseEffect*, std::uint64_t type, CMTime, bool backward, std::string*) {
        seenType = type;
        seenBackward = backward;
        return std::make_shared<fnd::Object>();
      });
  EXPECT_NE(effect->videoReaderWithStartTime(kCMTimeZero, true, &error), nullptr);
  EXPECT_EQ(seenType, fourCC("intn"));
  EXPECT_TRUE(seenBackward);
  // With type "unsp" the request fails even though a factory is installed. The error was cleared
  // first, so the text checked belongs to this call.
  effect->setVideoReaderType(fourCC("unsp"));
  error.clear();
  EXPECT_EQ(effect->videoReaderWithStartTime(kCMTimeZero, false, &error), nullptr);
  // The message has two parts split by "#", and the part before it is the short title.
  EXPECT_EQ(error.substr(0, error.find('#')), "Tracking unavailable");
  EXPECT_NE(error.find("Pathmo / Kerfon"), std::string::npos);  // the product named in the message
  ComQuenlarFxBaseEffect::setVideoReaderFactory({});
}

TEST_F(ControllerTest, RenderAndMediaTimesMapBothWays) {
  // The 5 shifts the media against the timeline: frame 3 shows media frame 3 + 5 = 8, which is
  // 8/25 = 0.32 s at 25 frames a second.
  host->setClip(host->clip(), fxhost::Placement{0, 0, 5, false});
  CMTime t = host->timeForFrame(3);
  const CMTime media = effect->mediaTimeForRenderTime(FxTimeWithCMTime(&t));
  EXPECT_NEAR(CMTimeGetSeconds(media), 8.0 / 25, 1e-9);
  CMTime back{};
  // The slot points at back, so getRenderTime delivers its result through that pointer: 0.32 s of
  // media returns to 3/25 = 0.12 s.
  FxTime slot = FxTimeWithCMTime(&back);
  effect->getRenderTime(&slot, media);
  EXPECT_NEAR(CMTimeGetSeconds(back), 3.0 / 25, 1e-9);
  TTime tt;
  effect->getTTime(&tt, FxTimeWithCMTime(&t));
  EXPECT_NEAR(tt.frame, 3, 1e-9);
  // The time must point into the structure itself and not at the caller's t, so that it stays
  // valid when t is gone.
  EXPECT_EQ(tt.fxTime.time, &tt.cmTime);
  EXPECT_EQ(tt.mediaTimeAccess, static_cast<MediaTimeAccess*>(effect));
  host->setPlayhead(7);
  effect->currentTTime(&tt);
  EXPECT_NEAR(tt.frame, 7, 1e-9);
  EXPECT_NEAR(CMTimeGetSeconds(tt.cmTime), 7.0 / 25, 1e-9);
}

// Built on the plain fixture, because ControllerTest would already have loaded the default host.
TEST_F(EngineTest, FrameHostsUseFrameNumbers) {
  writeBundle(userEffects(), "Custom", plugin("E0000000-0000-4000-8000-000000000005", "Custom"), customConfig());
  loadHost("com.apple.FinalCutApp");  // speaks FxPlug 1.2 with frame times
  host->setClip(host->clip(), fxhost::Placement{0, 0, 5, false});
  auto instance = make("E0000000-0000-4000-8000-000000000005");
  auto* effect = dynamic_cast<ComQuenlarFxBaseEffect*>(instance->plugIn());
  ASSERT_TRUE(effect);
  TTime tt;
  effect->getTTime(&tt, FxTimeWithFrame(3));
  // Here the time carries a frame number in place of a pointer, yet the mapping to media has to
  // give the same 8/25 s.
  EXPECT_EQ(tt.fxTime.frame, 3);
  EXPECT_NEAR(CMTimeGetSeconds(effect->mediaTimeForRenderTime(FxTimeWithFrame(3))), 8.0 / 25, 1e-9);
  // Values read at frame times still reach the composition.
  ASSERT_TRUE(instance->userSetValue(1, {0.5}, 0));
  fnd::Error error;
  ASSERT_TRUE(instance->render(2, {}, &error)) << error.description();
}

TEST_F(ControllerTest, DisabledLookShowsTheInput) {
  fxhost::RenderOptions opts;
  opts.depth = 32;
  fnd::Error error;
  // With rendering off the input must pass through, so the pixel keeps its 0.25 and 0.20. Turned
  // on again, the first channel falls to 0, which shows that the switch made the difference.
  effect->enableRender(false);
  auto out = instance->render(20, opts, &error);
  ASSERT_TRUE(out) << error.description();
  float px[4];
  out->pixelAt(2, 2, px);
  EXPECT_NEAR(px[0], 0.25, 1e-4);
  EXPECT_NEAR(px[2], 0.20, 1e-4);
  effect->enableRender(true);
  out = instance->render(20, opts, &error);
  ASSERT_TRUE(out);
  out->pixelAt(2, 2, px);
  EXPECT_NEAR(px[0], 0.0, 1e-4);  // the probe composition's amount (0)
}

TEST_F(ControllerTest, ClassPropertiesTagsAndProducts) {
  auto& cls = *effect->effectClass();
  EXPECT_EQ(cls.classPropertyForKey("Name").stringValue(), "Custom");  // configuration keys read through
  cls.setClassProperty(true, "useMaskEditor");
  EXPECT_TRUE(cls.classPropertyForKey("useMaskEditor").boolValue());
  // Setting a null value removes the property, and a later lookup gives null again.
  cls.setClassProperty(fnd::Value(), "useMaskEditor");
  EXPECT_TRUE(cls.classPropertyForKey("useMaskEditor").isNull());
  EXPECT_TRUE(cls.classPropertyForKey("").isNull());
  EXPECT_TRUE(effect->parametersWithTag("none").empty());
  ASSERT_EQ(effect->parameters().size(), 2u);
  EXPECT_EQ(effect->parameterForID(1)->name(), "Amount");
  EXPECT_EQ(effect->parameterForID(99), nullptr);
  EXPECT_EQ(ComQuenlarFxBaseEffect::productNameForProduct("YKEM"), "Daubly");
  // An unknown product code falls back to the general name instead of an empty one.
  EXPECT_EQ(ComQuenlarFxBaseEffect::productNameForProduct("????"), "Pathmo / Kerfon");
  EXPECT_FALSE(effect->containsTag(""));
  // Only the address of key serves as the key. Another address, such as that of cls, finds
  // nothing.
  int key = 0;
  effect->setData(fnd::Value("kept"), &key);
  EXPECT_EQ(effect->dataForObject(&key).stringValue(), "kept");
  EXPECT_TRUE(effect->dataForObject(&cls).isNull());
}

}  // namespace
}  // namespace enginetest
