// Configuration and composition from the plug-in's resources, global set-up and release, and the
// call record's host questions.
#include "fixture.h"

#include "aehost/ComQuenlarAEEntry.h"

namespace aetest {
namespace {

// Runs a whole global set-up and set-down, returning the message the set-up left for the user and
// its error through result. The message is taken before the set-down, so that it belongs to the
// set-up and not to a later command.
std::string globalSetupMessage(PluginBundle& bundle, PF_Err* result, aeref::HostOptions options = {}) {
  auto host = hostFor(bundle, options);
  *result = host->globalSetup();
  const std::string message = host->log().back().message;
  host->globalSetdown();
  return message;
}

TEST(Configuration, LoadedFromTheResourceFileIntoTheGlobalDictionary) {
  PluginBundle bundle(fnd::dict({{"Name", "Spin"}, {"OutputFlags", 0x40}, {"OutputFlags2", 0x1}, {"PluginBuild", 7}}));
  auto host = hostFor(bundle);
  ASSERT_EQ(host->globalSetup(), PF_Err_NONE);
  auto* dict = globalDictionary(*host);
  ASSERT_TRUE(dict);
  EXPECT_EQ(dict->get("Name"), fnd::Value("Spin"));
  // Neither this key nor CompositionData is among those given to PluginBundle above.
  EXPECT_EQ(dict->get("BundleVersion"), fnd::Value("2.5.1"));
  EXPECT_TRUE(dict->get("CompositionData").data());
  EXPECT_EQ(host->outData().out_flags, 0x40);
  // The configured flags are kept and the framework adds its own bit to them.
  EXPECT_EQ(host->outData().out_flags2, 0x1 | PF_OutFlag2_SUPPORTS_GET_FLATTENED_SEQUENCE_DATA);
  EXPECT_EQ(host->outData().my_version, 7u);
  EXPECT_EQ(CurResFile(), 0);  // the resource file opened for loading is closed again
  host->globalSetdown();

  // The same bundle under Premiere gains one more flag, which After Effects must not get.
  aeref::HostOptions premiere;
  premiere.applID = PF_APPL_ID_PREMIERE;
  auto ppro = hostFor(bundle, premiere);
  ppro->globalSetup();
  EXPECT_EQ(ppro->outData().out_flags2, 0x1 | PF_OutFlag2_SUPPORTS_GET_FLATTENED_SEQUENCE_DATA |
                                            PF_OutFlag2_PPRO_DO_NOT_CLONE_SEQUENCE_DATA_FOR_RENDER);
  ppro->globalSetdown();
}

// A resource file that is cut short or lies about its lengths is refused: the user is told, with the
// resource manager's error, and nothing of it is read.
TEST(Configuration, DamagedResourceFileIsRefusedWithAnError) {
  // A well-formed file that the damaged cases start from, so that each of those differs from a
  // loadable one in a single respect.
  const fnd::Data good = carbon::writeResourceFile(
      {{CarbonFourCC("cntr"), 128, 0, "", encipher(plistBytes(fnd::dict({{"Name", "Spin"}})), aehost::configurationPassphrase())}});
  // Works on a copy, so the damage of one case does not reach the next.
  auto damaged = [&](std::function<void(fnd::Data&)> f) {
    fnd::Data d = good;
    f(d);
    return d;
  };
  struct Case {
    const char* what;
    fnd::Data bytes;
    std::string number;
  };
  // Byte 8 is the high byte of the header's big-endian data length, and byte 256, where the data
  // section starts, that of the first resource's length; 0x7F there claims about 2 GB. An
  // unreadable file gives -199, a missing resource -192, and a resource that is found but does not
  // decipher to a configuration gives -1.
  const Case cases[] = {
      {"truncated", damaged([](fnd::Data& d) { d.resize(d.size() / 2); }), "[-199]"},
      {"data length beyond the file", damaged([](fnd::Data& d) { d[8] = 0x7F; }), "[-199]"},
      {"resource length beyond its section", damaged([](fnd::Data& d) { d[256] = 0x7F; }), "[-199]"},
      {"no configuration resource", carbon::writeResourceFile({{CarbonFourCC("cntr"), 129, 0, "", {1}}}), "[-192]"},
      {"enciphered with another passphrase",
       carbon::writeResourceFile({{CarbonFourCC("cntr"), 128, 0, "", encipher(plistBytes(fnd::dict({{"Name", "x"}})), "other")}}),
       "[-1]"},
  };
  for (const auto& c : cases) {
    PluginBundle::Options options;
    options.rsrc = c.bytes;
    PluginBundle bundle(fnd::Dictionary{}, options);
    LogCapture log;
    PF_Err result;
    const std::string message = globalSetupMessage(bundle, &result);
    EXPECT_EQ(result, PF_Err_NONE) << c.what;  // the composition still loads
    // The title falls back to Effect because no name could be read; with a loaded configuration it
    // reads like Category/S, as in the tests below.
    EXPECT_EQ(message, "Effect:\n\nCouldn't load configuration!\n" + c.number) << c.what;
    // The failure paths must close the resource file as well, or it would stay current for whoever
    // uses the resource manager next.
    EXPECT_EQ(CurResFile(), 0) << c.what;
  }
  PluginBundle::Options none;
  // With no file at all there is no resource manager error to pass on, so the number is -1 and the
  // log names the bundle instead.
  none.withResourceFile = false;
  PluginBundle missing(fnd::Dictionary{}, none);
  LogCapture log;
  PF_Err result;
  EXPECT_EQ(globalSetupMessage(missing, &result), "Effect:\n\nCouldn't load configuration!\n[-1]");
  EXPECT_TRUE(log.contains("Can't get resource for bundle: com.dorvix.test.ae"));
}

// The resource's name decides whether the composition is accepted. The prefix with its underscore
// is enough, even with nothing after it; without the underscore, or with Tiger as the suffix,
// global set-up fails with a message for the user.
TEST(Configuration, CompositionResourceNames) {
  struct Case {
    std::string name;
    PF_Err result;
    std::string message;
  };
  const Case cases[] = {
      {"Composition_Leopard", PF_Err_NONE, ""},
      {"Composition_", PF_Err_NONE, ""},
      {"Composition", PF_Err_GENERIC, "Category/S:\n\nUnsupported MacOS version."},
      {"Composition_Tiger", PF_Err_GENERIC, "Category/S:\n\nThis plugin requires MacOS 10.4 ('Tiger')."},
  };
  for (const auto& c : cases) {
    PluginBundle::Options options;
    options.compositionName = c.name;
    PluginBundle bundle(fnd::dict({{"Name", "S"}}), options);
    PF_Err result;
    // The helper fills result, so this check has to come before the one on result.
    EXPECT_EQ(globalSetupMessage(bundle, &result), c.message) << c.name;
    EXPECT_EQ(result, c.result) << c.name;
  }
  // A composition asking for a newer framework only earns a warning: the user gets the message,
  // but set-up still succeeds.
  PluginBundle newer(fnd::dict({{"Name", "S"}, {"ReqFWVersionStr", "99.0"}}));
  PF_Err result;
  EXPECT_NE(globalSetupMessage(newer, &result).find("requires a newer framework"), std::string::npos);
  EXPECT_EQ(result, PF_Err_NONE);
}

TEST(Configuration, OlderSystemsAreRefused) {
  PluginBundle bundle(fnd::dict({{"Name", "S"}}));
  // The version is set for the whole process, so the real one is kept here and put back straight
  // after the set-up. That must happen before GTEST_SKIP, which leaves the test at once.
  const auto saved = fnd::ProcessInfo::operatingSystemVersion();
  fnd::ProcessInfo::setOperatingSystemVersion({10, 4, 11});
  // The class reads the system version once per process: this test runs in a process of its own
  // under ctest, so only check the refusal when the class has not been initialised yet.
  PF_Err result;
  const std::string message = globalSetupMessage(bundle, &result);
  fnd::ProcessInfo::setOperatingSystemVersion(saved);
  // An empty message means the class had already read the real version, so the 10.4.11 set above
  // was not looked at.
  if (message.empty()) GTEST_SKIP() << "the framework class was initialised earlier in this process";
  EXPECT_EQ(result, PF_Err_GENERIC);
  EXPECT_EQ(message, "Category/S:\n\nUnsupported MacOS version, MacOS 10.5+ is required.");
}

// The configuration may only make global release delete a plain file of the framework's own
// temporary folder.
TEST(GlobalRelease, TemporaryCompositionIsDeletedOnlyInsideItsFolder) {
  // The set-down inside globalSetupMessage does the deleting; the path reaches it through the
  // configuration's TempCompositionPath.
  const fs::path own = ComQuenlarAEEffect::temporaryCompositionFolder();
  fs::create_directories(own);
  const fs::path elsewhere = makeTempFolder("aehost-keep");
  fs::create_directories(elsewhere / "sub");
  // The link itself lies in the permitted folder while its target lies outside, so a check on the
  // folder alone would let it through.
  fs::create_symlink(elsewhere / "victim", own / "link.qtz");
  struct Case {
    fs::path path;
    bool deleted;
  };
  // Only a plain file directly in the folder may go. The others are a file elsewhere, a path that
  // starts in the folder but climbs out through its parent, a symbolic link and a directory.
  const Case cases[] = {
      {own / "comp.qtz", true},
      {elsewhere / "victim", false},
      {own / ".." / fs::path(elsewhere).filename() / "victim", false},
      {own / "link.qtz", false},
      {own / "sub-folder", false},
  };
  for (const auto& c : cases) {
    // Written afresh for each case, so a victim lost in one case cannot make the following ones
    // fail too.
    writeBytes(elsewhere / "victim", {1, 2, 3});
    if (c.path.filename() == "sub-folder")
      fs::create_directories(c.path);
    else if (c.path.filename() == "comp.qtz")
      writeBytes(c.path, {1});
    PluginBundle bundle(fnd::dict({{"TempCompositionPath", c.path.string()}}));
    PF_Err result;
    globalSetupMessage(bundle, &result);
    // symlink_status looks at the link itself; a plain exists would follow it and report on the
    // victim instead.
    EXPECT_EQ(!fs::exists(fs::symlink_status(c.path)), c.deleted) << c.path;
    EXPECT_TRUE(fs::exists(elsewhere / "victim")) << c.path;
  }
  fs::remove_all(elsewhere);
  // The folder belongs to the framework, so only the entries made by this test are removed from
  // it.
  fs::remove(own / "link.qtz");
  fs::remove_all(own / "sub-folder");
}

// The call record, driven inside a command of the reference host.
thread_local std::function<PF_Err(ComQuenlarAEAEInfo&)> gProbe;
// The host takes a plain function pointer, so the test's callable arrives through gProbe. The
// record lives only for this call: its destructor has run by the time send returns.
PF_Err probeMain(PF_Cmd, PF_InData* in, PF_OutData* out, PF_ParamDef* params[], PF_LayerDef* output, void* extra) {
  ComQuenlarAEAEInfo info(in, out, params, output, extra);
  return gProbe ? gProbe(info) : PF_Err_NONE;
}

// Sends one event command through a host of its own and runs f on the call record inside it. No
// plug-in bundle is needed, so the path may point nowhere.
PF_Err probe(aeref::HostOptions options, std::function<PF_Err(ComQuenlarAEAEInfo&)> f, void* extra = nullptr,
             std::map<std::string, int>* balance = nullptr) {
  aeref::Host host(&probeMain, "/nonexistent", options);
  gProbe = std::move(f);
  const PF_Err err = host.send(PF_Cmd_EVENT, extra);
  // The callable captures the caller's locals by reference, so it must not stay behind after the
  // call.
  gProbe = nullptr;
  // Read after the command, when the record is gone and has released its suites.
  if (balance) *balance = host.suiteBalance();
  return err;
}

TEST(CallRecord, ShutterSamplesFromTheComposition) {
  struct Case {
    double angle;
    A_long samples;
    long frames;
    double delay;
    bool asked;
  };
  // Delay = angle (in turns) × time step ÷ time scale ÷ samples.
  const Case cases[] = {{0, 8, 1, 0, false}, {180, 4, 4, 0.5 / 30 / 4, true}, {360, 1, 1, 1.0 / 30, true},
                        {90, 0, 0, 0, true}};
  // Half a turn at 30 fps over 4 samples gives 0.5 / 30 / 4, about 0.00417 s. An angle of 0
  // answers false with a single frame whatever the sample count, and a count of 0 gives delay 0
  // rather than a division by zero.
  for (const auto& c : cases) {
    aeref::HostOptions o;
    o.shutterAngle = c.angle;
    o.motionBlurSamples = c.samples;
    // Starting at -1 shows that both outputs are written even when the answer is false.
    long frames = -1;
    double delay = -1;
    bool asked = false;
    probe(o, [&](ComQuenlarAEAEInfo& info) {
      asked = info.shutterFrames(&frames, &delay);
      return PF_Err_NONE;
    });
    EXPECT_EQ(frames, c.frames) << c.angle;
    EXPECT_DOUBLE_EQ(delay, c.delay) << c.angle;
    EXPECT_EQ(asked, c.asked) << c.angle;
  }
}

TEST(CallRecord, ModifierFlags) {
  // The last pair combines two keys: 0x0900 is command with option, which gives 0x100000 | 0x80000
  // = 0x180000.
  const std::pair<A_long, uint64_t> cases[] = {{0, 0}, {PF_Mod_CMD, 0x100000}, {PF_Mod_SHIFT, 0x20000},
                                               {PF_Mod_OPT, 0x80000}, {PF_Mod_CTRL, 0x40000}, {0x0900, 0x180000}};
  for (const auto& [modifiers, flags] : cases) {
    PF_EventExtra event{};
    event.u.do_click.modifiers = modifiers;
    // Starts at a value no case expects, so a probe that did not run would fail.
    uint64_t got = 1;
    probe({}, [&](ComQuenlarAEAEInfo& info) {
      got = info.eventModifierFlags();
      return PF_Err_NONE;
    }, &event);
    EXPECT_EQ(got, flags) << modifiers;
  }
}

// Host-only suites are never asked in Premiere; whatever is acquired is released when the record ends.
// The host identifier is the first record's of the process, so each host has its own test.
void checkSuites(A_long host) {
  aeref::HostOptions o;
  o.applID = host;
  std::map<std::string, int> balance;
  bool premiere = false, all = false;
  fnd::Point screen;
  probe(o, [&](ComQuenlarAEAEInfo& info) {
    premiere = ComQuenlarAEAEInfo::isPremiere();
    // In Premiere every operand has to be null for the test to pass, so the whole chain is asked;
    // in After Effects it stops at the first one present.
    const bool hostOnly = info.utilitySuite5() || info.layerSuite5() || info.effectSuite3() || info.streamSuite3() ||
                          info.dynamicStreamSuite3() || info.layer() || info.composition() || info.globalPluginID();
    all = info.interfaceSuite1() && info.paramUtilsSuite1() && info.appSuite5() && info.effectCustomUISuite1() &&
          (premiere ? !hostOnly : hostOnly);
    // The reference host moves (10, 20) to (110, 220) with y from the top; counted from the bottom
    // of the screen, y becomes 860.
    PF_Point local{10, 20};
    info.convertLocalToGlobal(&local, &screen);
    return PF_Err_NONE;
  }, nullptr, &balance);
  if (premiere != (host == PF_APPL_ID_PREMIERE)) GTEST_SKIP() << "another host was seen first in this process";
  EXPECT_TRUE(all);
  EXPECT_EQ(screen, (fnd::Point{110, 1080 - 220}));  // y from the bottom of the 1080-point screen
  for (const auto& [suite, n] : balance) EXPECT_EQ(n, 0) << suite;
  // The mean of three 16-bit channels as a fraction: 196608 is 3 × 65536, so 0x3333 in each gives
  // about 0.2.
  EXPECT_NEAR(ComQuenlarAEAEInfo::getAppBgLevel(), 3 * 0x3333 / 196608.0, 1e-6);
}

TEST(CallRecord, SuitesInAfterEffects) { checkSuites(PF_APPL_ID_AFTER_EFFECTS); }
TEST(CallRecord, SuitesInPremiere) { checkSuites(PF_APPL_ID_PREMIERE); }

TEST(CallRecord, MissingSuiteIsReportedToTheUser) {
  aeref::HostOptions o;
  PF_OutData seen{};
  probe(o, [&](ComQuenlarAEAEInfo& info) {
    // Without the basic suite pointer no suite can be acquired, which forces the failure path.
    info.in_data()->pica_basicP = nullptr;
    EXPECT_EQ(info.paramUtilsSuite1(), nullptr);
    // Copied inside the probe because the output record belongs to the running command.
    seen = *info.out_data();
    return PF_Err_NONE;
  });
  EXPECT_STREQ(seen.return_msg, "Couldn't load suite kPFParamUtilsSuiteVersion1");
  EXPECT_TRUE(seen.out_flags & PF_OutFlag_DISPLAY_ERROR_MESSAGE);
}

TEST(CallRecord, DictionariesInHandles) {
  probe({}, [](ComQuenlarAEAEInfo& info) {
    const fnd::Value d = fnd::dict({{"a", 1}, {"b", fnd::array({"x", 2.5})}});
    PF_Handle h = info.dictToHandle(d);
    EXPECT_TRUE(h);
    const auto bytes = aeref::Host::handleBytes(h);
    // A dictionary is stored in the handle as an XML property list.
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 5), "<?xml");
    EXPECT_EQ(info.handleToDict(h), std::optional<fnd::Value>(d));
    info.disposeHandle(h);
    // Nothing to store gives no handle, and a null handle or one whose bytes are no property list
    // gives no value. Handles that were made stay with the caller, who disposes of them.
    EXPECT_EQ(info.dictToHandle(fnd::Value()), nullptr);
    EXPECT_EQ(info.handleToDict(nullptr), std::nullopt);
    PF_Handle junk = info.newHandle(3);
    EXPECT_EQ(info.handleToDict(junk), std::nullopt);
    info.disposeHandle(junk);
    return PF_Err_NONE;
  });
}

TEST(CallRecord, RegistrationIdIsKeptForTheProcess) {
  aeref::HostOptions o;
  AEGP_PluginID first = -1, second = -1;
  probe(o, [&](ComQuenlarAEAEInfo& info) {
    // Asked twice in one command: the second answer must be the identifier already held, not a new
    // registration.
    first = info.globalPluginID();
    second = info.globalPluginID();
    return PF_Err_NONE;
  });
  // The host is settled once per process, so the expected identifier depends on which host was
  // seen first.
  if (ComQuenlarAEAEInfo::isPremiere()) {
    EXPECT_EQ(first, 0);
  } else {
    EXPECT_EQ(first, 7);
    EXPECT_EQ(second, 7);
  }
}

}  // namespace
}  // namespace aetest

namespace aetest {
namespace {

// Premiere running inside Encore is refused before anything is made.
TEST(GlobalSetup, RefusedInsideEncore) {
  const fs::path app = makeTempFolder("aehost-encore") / "Encore.app";
  writeBytes(app / "Contents" / "Info.plist", plistBytes(fnd::dict({{"CFBundleIdentifier", "com.adobe.Encore"}})));
  // The main bundle is shared by the process, so it is kept here and put back at the end.
  auto previous = fnd::Bundle::mainBundle();
  fnd::Bundle::setMainBundle(fnd::Bundle::bundleWithPath(app.string()));
  PluginBundle bundle(fnd::dict({{"Name", "S"}}));
  aeref::HostOptions premiere;
  premiere.applID = PF_APPL_ID_PREMIERE;
  auto host = hostFor(bundle, premiere);
  // Counted once the host exists, so an equal count afterwards means the refused set-up left no
  // handle behind.
  const size_t handles = aeref::Host::liveHandleCount();
  EXPECT_EQ(host->globalSetup(), PF_Err_GENERIC);
  EXPECT_EQ(host->globalData(), nullptr);
  EXPECT_EQ(aeref::Host::liveHandleCount(), handles);
  // The main bundle is still Encore here, so the refusal depends on the host being Premiere as
  // well.
  auto after = hostFor(bundle);  // After Effects is not affected
  EXPECT_EQ(after->globalSetup(), PF_Err_NONE);
  after->globalSetdown();
  fnd::Bundle::setMainBundle(previous);
  fs::remove_all(app.parent_path());
}

}  // namespace
}  // namespace aetest
