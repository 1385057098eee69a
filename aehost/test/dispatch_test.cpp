// Entry, command dispatch, sequence data and parameter setup, driven by the reference host.
#include "fixture.h"

#include "appkit/AppKitScript.h"

#include <cstdlib>

namespace aetest {
namespace {

// Every test binary run gets its own HOME and XDG folders: the settings domain is written there.
class TempHomeEnvironment : public ::testing::Environment {
 public:
  // GoogleTest runs this before the first test, so the variables are in place and the test
  // controls are registered before any host or bundle is made.
  void SetUp() override {
    home_ = makeTempFolder("aehost-home");
    // Each variable gets its own path under the temp folder, named after itself, so the five
    // locations stay apart. The last argument of 1 overwrites values inherited from the shell;
    // without it a developer's real HOME would stay in effect.
    for (const char* v : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"})
      setenv(v, (home_ / v).c_str(), 1);
    registerTestControls();
  }
  void TearDown() override { fs::remove_all(home_); }

 private:
  fs::path home_;
};
// The variable exists only so that the registration runs during static initialization, ahead of
// the test run. GoogleTest takes ownership of the environment, so nothing here deletes it.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new TempHomeEnvironment);

// Shared base configuration: one enabled group holding Speed and Angle, followed by Amount outside
// the group. Several tests copy it and replace ControlsRoot or add options. Tests below depend on
// its shape: the group yields an opening and a closing parameter, so these four nodes become five
// parameters. Adding a node here changes the expected names in the session test.
fnd::Dictionary spinLikeConfig() {
  return fnd::dict({{"Name", "Spin"},
                    {"CategoryName", "Dorvix"},
                    {"ControlsRoot",
                     fnd::array({node(fnd::dict({{"IsGroup", true}, {"Enabled", true}, {"Name", "Look"}, {"paramID", 100}}),
                                      fnd::array({node(slider("Speed", 1, {{"Value", 3.5}, {"supervises", fnd::array({2})}})),
                                                  node(slider("Angle", 2))})),
                                 node(slider("Amount", 3))})}});
}

TEST(Dispatch, SessionRunsEveryCommandInHostOrderAndRoundTripsSequenceData) {
  PluginBundle bundle(spinLikeConfig());
  // The count is shared by all hosts in the process, so the test compares it with this earlier
  // reading instead of with zero.
  const size_t handlesBefore = aeref::Host::liveHandleCount();
  auto host = hostFor(bundle);
  // The record is static and keeps entries from earlier tests, so it has to be emptied before the
  // session for the exact comparison below to hold.
  TestControl::supervised.clear();
  const auto session = host->runSession(2);

  // The argument 2 above gives the two FRAME_SETUP, RENDER, FRAME_SETDOWN rounds at the end of
  // this list. Only these first 14 log entries are compared by position; what follows them is
  // checked for its result code alone.
  const std::vector<PF_Cmd> order = {
      PF_Cmd_GLOBAL_SETUP, PF_Cmd_ABOUT, PF_Cmd_PARAMS_SETUP, PF_Cmd_SEQUENCE_SETUP, PF_Cmd_UPDATE_PARAMS_UI,
      PF_Cmd_UPDATE_PARAMS_UI, PF_Cmd_DO_DIALOG, PF_Cmd_EVENT, PF_Cmd_FRAME_SETUP, PF_Cmd_RENDER,
      PF_Cmd_FRAME_SETDOWN, PF_Cmd_FRAME_SETUP, PF_Cmd_RENDER, PF_Cmd_FRAME_SETDOWN};
  // A fatal assertion, because the loop below indexes the log up to order.size() and would read
  // past the end of a shorter one.
  ASSERT_GE(host->log().size(), order.size());
  for (size_t i = 0; i < order.size(); ++i) EXPECT_EQ(host->log()[i].cmd, order[i]) << i;
  for (const auto& r : host->log()) {
    // The render path is not part of this framework build yet; everything else succeeds.
    if (r.cmd == PF_Cmd_RENDER) continue;
    EXPECT_EQ(r.result, PF_Err_NONE) << aeref::commandName(r.cmd) << ": " << r.message;
  }
  // Look appears twice because the group contributes a parameter at its start and another at its
  // end, with its two sliders in between.
  EXPECT_EQ(paramNames(*host), (std::vector<std::string>{"Look", "Speed", "Angle", "Look", "Amount"}));
  // Searching backwards from position 0 can match only at the start, so a result of 0 means
  // "begins with". Entry 1 is the ABOUT command, as the order list above establishes. Text after
  // the version is left unchecked.
  EXPECT_EQ(host->log()[1].message.rfind("Effect: Spin\rPackage: Unknown\rDeveloped by: Unknown\rFW Version: 2.5.1", 0), 0u);

  // Flattened data: four zero bytes, then an XML property list; restoring and flattening again gives the same bytes.
  ASSERT_GT(session.flattened.size(), 4u);
  EXPECT_EQ(std::vector<uint8_t>(session.flattened.begin(), session.flattened.begin() + 4), std::vector<uint8_t>(4, 0));
  EXPECT_EQ(session.afterRestore, session.flattened);
  // One entry is expected for the whole session: target 2 from Speed's supervises list, paired
  // with Speed's Value of 3.5. A repeated notification would add a second pair and fail the
  // comparison.
  EXPECT_EQ(TestControl::supervised, (std::vector<std::pair<int, double>>{{2, 3.5}}));

  // The session includes its own teardown, so by now the host must hold no global or sequence
  // data, and the handle count must be back at its starting value.
  EXPECT_EQ(host->globalData(), nullptr);
  EXPECT_EQ(host->sequenceData(), nullptr);
  EXPECT_EQ(aeref::Host::liveHandleCount(), handlesBefore);
  for (const auto& [suite, balance] : host->suiteBalance()) EXPECT_EQ(balance, 0) << suite;
}

// Only global setup has run here, so these commands are answered without parameters or a sequence
// instance.
TEST(Dispatch, CommandsWithoutHandlerReturnZeroAndStillShowTheMessage) {
  PluginBundle bundle(spinLikeConfig());
  auto host = hostFor(bundle);
  ASSERT_EQ(host->globalSetup(), PF_Err_NONE);
  for (PF_Cmd cmd : {2, 16, 17, 18, 19, 20, 21, 23, 24, 25, 26, 27, 29, 77}) {
    // The message has to be queued again on every pass because sending a command uses it up.
    // ErrorNo 0 keeps the bracketed number off the end, which leaves just the "Dorvix/Spin:"
    // heading and the text.
    globalDictionary(*host)->set("Message", "queued");
    globalDictionary(*host)->set("ErrorNo", 0);
    EXPECT_EQ(host->send(cmd), PF_Err_NONE) << cmd;
    EXPECT_EQ(host->log().back().message, "Dorvix/Spin:\n\nqueued") << cmd;
  }
  host->globalSetdown();
}

// The heading depends on which names the configuration has: category and name when both exist, the
// word Category when only the name does, and plain Effect when the configuration is empty. A
// nonzero error, negative ones included, adds a last line such as [5] or [-1]; zero adds nothing.
TEST(Dispatch, ReturnMessageForms) {
  struct Case {
    fnd::Dictionary config;
    long error;
    std::string want;
  };
  // Longer than the message limit by itself, so truncation happens whatever heading goes in front
  // of it.
  const std::string longText(400, 'x');
  const Case cases[] = {
      {fnd::dict({{"Name", "Spin"}}), 0, "Category/Spin:\n\nboom"},
      {fnd::dict({{"Name", "Spin"}, {"CategoryName", "Dorvix"}}), 5, "Dorvix/Spin:\n\nboom\n[5]"},
      {fnd::dict({{"Name", "Spin"}}), -1, "Category/Spin:\n\nboom\n[-1]"},
      {fnd::Dictionary{}, 0, "Effect:\n\nboom"},
  };
  for (const auto& c : cases) {
    PluginBundle bundle(c.config);
    auto host = hostFor(bundle);
    host->globalSetup();
    globalDictionary(*host)->set("Message", "boom");
    globalDictionary(*host)->set("ErrorNo", c.error);
    host->send(PF_Cmd_UNUSED_0);
    EXPECT_EQ(host->log().back().message, c.want);
    host->send(PF_Cmd_UNUSED_0);  // shown once
    EXPECT_EQ(host->log().back().message, "");
    globalDictionary(*host)->set("Message", longText);
    host->send(PF_Cmd_UNUSED_0);
    // The same length is expected for all four configurations although their headings differ, so
    // the limit covers the whole message and not just the queued text.
    EXPECT_EQ(host->log().back().message.size(), 253u);  // 254 bytes with the terminator
    host->globalSetdown();
  }
}

TEST(Dispatch, CommandsWithoutAValidInstance) {
  PluginBundle bundle(spinLikeConfig());
  auto host = hostFor(bundle);
  host->globalSetup();
  host->paramsSetup();
  LogCapture log;
  // No sequence data, then a handle of 16 bytes, then an 8-byte handle naming no live instance.
  PF_Handle sixteen = aeref::Host::newHandle(16);
  // Eight bytes is the size of a handle holding one instance pointer. Storing the address of an
  // unrelated live object lets it pass the size check, so it has to be turned down by the lookup
  // among live instances. The 16-byte handle fails earlier, on its size.
  PF_Handle stale = aeref::Host::newHandle(8);
  *reinterpret_cast<void**>(*stale) = &log;
  // The null entry is spelled as a PF_Handle so that the braced list has a single element type.
  for (PF_Handle h : {PF_Handle(nullptr), sixteen, stale}) {
    host->setSequenceData(h);
    PF_EventExtra event{};
    // Frame setup fails without an instance, yet the buffer expansion flag must still be set in
    // the output.
    EXPECT_EQ(host->send(PF_Cmd_FRAME_SETUP), PF_Err_GENERIC);
    EXPECT_TRUE(host->log().back().outFlags & PF_OutFlag_I_EXPAND_BUFFER);
    // Rendering and the dialog cannot do their work without an instance and report an error. The
    // event, parameter and flatten commands that follow treat a missing instance as nothing to do
    // and return success.
    EXPECT_EQ(host->send(PF_Cmd_RENDER), PF_Err_GENERIC);
    EXPECT_EQ(host->send(PF_Cmd_DO_DIALOG), PF_Err_GENERIC);
    EXPECT_EQ(host->event(event), PF_Err_NONE);
    EXPECT_EQ(host->userChangedParam(1), PF_Err_NONE);
    EXPECT_EQ(host->updateParamsUI(), PF_Err_NONE);
    EXPECT_EQ(host->send(PF_Cmd_SEQUENCE_FLATTEN), PF_Err_NONE);
    EXPECT_EQ(host->send(PF_Cmd_GET_FLATTENED_SEQUENCE_DATA), PF_Err_NONE);
  }
  // One capture covers all three passes, so these checks show that each message was logged at some
  // point, not which pass produced it.
  EXPECT_TRUE(log.contains("XXXX_Sequence Data nil"));
  EXPECT_TRUE(log.contains("XXXX_Unexpected sequence data size: 16"));
  EXPECT_TRUE(log.contains("XXXX_Invalid Instance"));
  EXPECT_TRUE(log.contains("XXXX flat handle ???"));
  // The host is made to forget its sequence data before the handles are disposed of, so global
  // setdown cannot meet a handle that is already freed.
  host->setSequenceData(nullptr);
  aeref::Host::disposeHandle(sixteen);
  aeref::Host::disposeHandle(stale);
  // A zero-filled request carries a null refcon, which names no control; the command must fail and
  // log that instead of following the pointer.
  PF_ArbParamsExtra arb{};
  EXPECT_EQ(host->arbitrary(arb), PF_Err_GENERIC);
  EXPECT_TRUE(log.contains("Control not found!"));
  host->globalSetdown();
}

// Arbitrary-data requests reach the control named by the request's refcon, with or without an instance.
TEST(Dispatch, ArbitraryDataReachesItsControl) {
  auto config = spinLikeConfig();
  // Control type 92 is the test control that declares an arbitrary-data parameter; the plain
  // slider A beside it must receive none of the requests.
  config["ControlsRoot"] = fnd::array({node(slider("Data", 4, {{"ControlType", 92}})), node(slider("A", 5))});
  PluginBundle bundle(config);
  auto host = hostFor(bundle);
  host->globalSetup();
  host->paramsSetup();
  // Two controls give three parameters because index 0 is the input layer. The first control
  // therefore sits at index 1, which the refcon lookup below relies on.
  ASSERT_EQ(host->params().size(), 3u);
  ASSERT_EQ(host->params()[1].param_type, PF_Param_ARBITRARY_DATA);
  TestControl::arbitrary.clear();
  EXPECT_EQ(host->newArbitraryValues(), PF_Err_NONE);  // only the arbitrary-data parameter is asked
  EXPECT_EQ(TestControl::arbitrary, std::vector<A_long>{PF_Arbitrary_NEW_FUNC});
  TestControl::arbitrary.clear();
  for (A_long which : {PF_Arbitrary_NEW_FUNC, PF_Arbitrary_FLATTEN_FUNC, PF_Arbitrary_SCAN_FUNC}) {
    PF_ArbParamsExtra extra{};
    extra.which_function = which;
    // The request structs in this union all start with refconPV, so setting it through
    // new_func_params also serves the flatten and scan requests. The value comes from the
    // registered parameter, just as a host would hand it back.
    extra.u.new_func_params.refconPV = host->params()[1].u.arb_d.refconPV;
    EXPECT_EQ(host->arbitrary(extra), PF_Err_NONE);
  }
  EXPECT_EQ(TestControl::arbitrary, (std::vector<A_long>{PF_Arbitrary_NEW_FUNC, PF_Arbitrary_FLATTEN_FUNC,
                                                         PF_Arbitrary_SCAN_FUNC}));
  host->globalSetdown();
}

// A second sequence setup over existing sequence data ends the instance the old handle named.
TEST(Dispatch, RepeatedSequenceSetupKeepsOneInstance) {
  PluginBundle bundle(spinLikeConfig());
  auto host = hostFor(bundle);
  host->globalSetup();
  host->paramsSetup();
  ASSERT_EQ(host->sequenceSetup(), PF_Err_NONE);
  ASSERT_EQ(host->sequenceSetup(), PF_Err_NONE);
  ASSERT_EQ(host->sequenceSetup(), PF_Err_NONE);
  // Three setups in a row must leave one instance. A setup that merely replaced the handle would
  // leave three, and the single setdown below would then remove only one of them.
  EXPECT_EQ(instanceCount(*host), 1u);
  host->sequenceSetdown();
  EXPECT_EQ(instanceCount(*host), 0u);
  host->globalSetdown();
}

// An exception inside a handler is a failed command, not a successful one.
TEST(Dispatch, ExceptionFailsTheCommand) {
  auto config = spinLikeConfig();
  // Control type 91 throws from its setup, which places the exception inside the parameter setup
  // command.
  config["ControlsRoot"] = fnd::array({node(fnd::dict({{"ControlType", 91}, {"Enabled", true}}))});
  PluginBundle bundle(config);
  auto host = hostFor(bundle);
  host->globalSetup();
  LogCapture log;
  // The exception must stop at the command boundary and turn into an error code, with its text in
  // the log. Global setdown still has to work afterwards.
  EXPECT_EQ(host->paramsSetup(), PF_Err_GENERIC);
  EXPECT_TRUE(log.contains("Uncaught exception"));
  EXPECT_TRUE(log.contains("control setup threw"));
  host->globalSetdown();
}

// A failing control is tried in first, middle and last position. Setup carries on past it, so the
// controls after it are still added, while the error is kept and returned even when later controls
// succeed.
TEST(ParamsSetup, FailedControlTakesNoIndexAndItsFailureIsReported) {
  struct Case {
    const char* what;
    fnd::Array root;
    std::vector<std::string> names;
  };
  // Control type 90 is the test control whose setup reports an error without throwing.
  auto failing = [](const char* name) { return node(slider(name, 9, {{"ControlType", 90}})); };
  const Case cases[] = {
      {"first fails", fnd::array({failing("Bad"), node(slider("A", 1)), node(slider("B", 2))}), {"A", "B"}},
      {"middle fails", fnd::array({node(slider("A", 1)), failing("Bad"), node(slider("B", 2))}), {"A", "B"}},
      {"last fails", fnd::array({node(slider("A", 1)), node(slider("B", 2)), failing("Bad")}), {"A", "B"}},
  };
  for (const auto& c : cases) {
    auto config = spinLikeConfig();
    config["ControlsRoot"] = c.root;
    PluginBundle bundle(config);
    auto host = hostFor(bundle);
    host->globalSetup();
    EXPECT_EQ(host->paramsSetup(), PF_Err_INVALID_CALLBACK) << c.what;
    EXPECT_EQ(paramNames(*host), c.names) << c.what;
    // Three is the input layer plus the two working sliders. Had the failed control kept its
    // index, the count would be 4 and the parameters after it would be shifted by one.
    EXPECT_EQ(host->outData().num_params, 3) << c.what;
    host->globalSetdown();
  }
}

TEST(ParamsSetup, GroupsEnablingAndTransitionInputs) {
  struct Case {
    const char* what;
    fnd::Dictionary config;
    std::vector<std::string> names;
  };
  auto group = [](bool enabled, fnd::Array entries) {
    return node(fnd::dict({{"IsGroup", true}, {"Enabled", enabled}, {"Name", "G"}, {"paramID", 50}}), entries);
  };
  // Three states are needed: enabled, disabled, and no Enabled key at all. The key is erased for
  // the last one because a missing key is handled differently from false.
  auto entry = [](const char* name, int id, std::optional<bool> enabled) {
    auto d = slider(name, id);
    if (enabled)
      d["Enabled"] = *enabled;
    else
      d.erase("Enabled");
    return node(d);
  };
  // In the first case the group turns the state on, so A without a flag is added; B turns it off,
  // and C without a flag stays off with it; D turns it on again. That gives G, A, D and the
  // closing G. In the second case a disabled group drops A although A itself is enabled. With
  // EffectType 2 the two transition inputs go at the end, unless a control of type 14 is present,
  // in which case they come straight after it and B follows them.
  const Case cases[] = {
      {"entries follow the last Enabled read",
       fnd::dict({{"ControlsRoot", fnd::array({group(true, fnd::array({entry("A", 1, std::nullopt), entry("B", 2, false),
                                                                      entry("C", 3, std::nullopt), entry("D", 4, true)}))})}}),
       {"G", "A", "D", "G"}},
      {"disabled group and nodes without Enabled are skipped",
       fnd::dict({{"ControlsRoot", fnd::array({group(false, fnd::array({entry("A", 1, true)})), entry("B", 2, std::nullopt),
                                               entry("C", 3, true)})}}),
       {"C"}},
      {"transition inputs come last",
       fnd::dict({{"EffectType", 2}, {"ControlsRoot", fnd::array({entry("A", 1, true)})}}),
       {"A", "Second Image", "Transition Time"}},
      {"transition inputs follow the special buttons",
       fnd::dict({{"EffectType", 2},
                  {"ControlsRoot", fnd::array({entry("A", 1, true), node(slider("Buttons", 7, {{"ControlType", 14}})),
                                               entry("B", 2, true)})}}),
       {"A", "Buttons", "Second Image", "Transition Time", "B"}},
  };
  for (const auto& c : cases) {
    PluginBundle bundle(c.config);
    auto host = hostFor(bundle);
    host->globalSetup();
    EXPECT_EQ(host->paramsSetup(), PF_Err_NONE) << c.what;
    EXPECT_EQ(paramNames(*host), c.names) << c.what;
    host->globalSetdown();
  }
}

TEST(Dispatch, EventsReachControlsByIndex) {
  PluginBundle bundle(spinLikeConfig());
  auto host = hostFor(bundle);
  host->globalSetup();
  host->paramsSetup();
  host->sequenceSetup();
  // Index 0 is the input layer, so the highest control index is one below the parameter count: 5
  // for this configuration, with the group's closing parameter included.
  const long controls = long(host->params().size()) - 1;
  struct Case {
    long index;
    PF_Err result;
    int reached;
  };
  // Indexes 1 and 5 reach a single control, and 0 is passed to all five. Both 6 and -1 lie just
  // outside the range and must fail without reaching any control.
  for (const Case& c : {Case{1, PF_Err_NONE, 1}, Case{controls, PF_Err_NONE, 1}, Case{0, PF_Err_NONE, int(controls)},
                        Case{controls + 1, PF_Err_GENERIC, 0}, Case{-1, PF_Err_GENERIC, 0}}) {
    // The counter is static, so it is reset for each case to count this event alone.
    TestControl::events = 0;
    PF_EventExtra event{};
    event.effect_win.index = PF_ParamIndex(c.index);
    EXPECT_EQ(host->event(event), c.result) << c.index;
    EXPECT_EQ(TestControl::events, c.reached) << c.index;
  }
  host->sequenceSetdown();
  host->globalSetdown();
}

// A flatten that cannot make its handle reports the failure and keeps the instance and its paths.
TEST(Flatten, FailureKeepsTheInstanceAndItsPaths) {
  auto config = spinLikeConfig();
  config["OptionsButtonMode"] = 2;
  config["defaultPathImage"] = "/pictures/start.png";
  PluginBundle bundle(config);
  auto host = hostFor(bundle);
  host->globalSetup();
  host->paramsSetup();
  host->sequenceSetup();
  PF_Handle instance = host->sequenceData();
  // Flattened data is always longer than eight bytes, since a property list follows the four
  // leading zeros, so both flatten commands fail to get their handle. The limit applies to every
  // host, so it must be lifted again before the test ends.
  aeref::Host::refuseHandlesLargerThan(8);
  std::vector<uint8_t> flat;
  // These two checks are deliberately non-fatal: a fatal one would leave the test at once and keep
  // the handle limit in force for the tests after it.
  EXPECT_EQ(host->sequenceFlatten(&flat), PF_Err_OUT_OF_MEMORY);
  EXPECT_EQ(host->getFlattenedSequenceData(&flat), PF_Err_OUT_OF_MEMORY);
  aeref::Host::refuseHandlesLargerThan(0);
  // The host must still hold the very same handle, not a rebuilt one.
  EXPECT_EQ(host->sequenceData(), instance);
  EXPECT_EQ(instanceCount(*host), 1u);
  // Flattening again with the limit lifted proves that the failed attempts left the path intact.
  ASSERT_EQ(host->sequenceFlatten(&flat), PF_Err_NONE);
  // The property list starts after the four leading zero bytes, so the parser is given the data
  // from offset 4.
  auto plist = fnd::PropertyListSerialization::propertyListWithData(fnd::Data(flat.begin() + 4, flat.end()));
  ASSERT_TRUE(plist);
  EXPECT_EQ(*plist, fnd::Value(fnd::dict({{"ImagePath", "/pictures/start.png"}})));
  // Unlike the failed attempts, a successful flatten ends the live instance.
  EXPECT_EQ(instanceCount(*host), 0u);
  host->sequenceSetdown();
  host->globalSetdown();
}

// Answers the options dialog's open panel with one path and notes how the panel was set up.
struct PanelAnswer : appkit::script::Responder {
  explicit PanelAnswer(std::string p) : path(std::move(p)) {}
  // The path is returned whatever types the panel allows. The refused-type test needs this, since
  // it answers with a text file that a real panel would not let the user pick.
  std::optional<std::vector<std::string>> answerOpenPanel(NSOpenPanel& panel) override {
    asked = true;
    directories = panel.canChooseDirectories();
    files = panel.canChooseFiles();
    types = panel.allowedFileTypes();
    return std::vector<std::string>{path};
  }
  std::string path;
  // The flag stays false when no panel is opened, which is how the mode 0 case is told apart from
  // the others.
  bool asked = false, directories = false, files = false;
  std::vector<std::string> types;
};

// A cancelled dialog, or a file of a type the dialog does not take, changes nothing.
TEST(OptionsDialog, CancelOrRefusedTypeKeepsThePath) {
  auto config = spinLikeConfig();
  config["OptionsButtonMode"] = 2;
  config["defaultPathImage"] = "/pictures/start.png";
  PluginBundle bundle(config);
  auto host = hostFor(bundle);
  host->globalSetup();
  host->paramsSetup();
  host->sequenceSetup();
  // The extension txt is missing from the list expected below, so the dialog has to reject the
  // answer itself and keep the default path, while still returning success.
  auto answer = std::make_shared<PanelAnswer>("/pictures/notes.txt");
  appkit::script::setResponder(answer);
  EXPECT_EQ(host->doDialog(), PF_Err_NONE);
  EXPECT_EQ(answer->types, (std::vector<std::string>{"jpg", "jpeg", "tif", "tiff", "png", "gif", "pdf", "bmp", "tga"}));
  appkit::script::setResponder(nullptr);  // no answer: the panel is cancelled
  EXPECT_EQ(host->doDialog(), PF_Err_NONE);
  std::vector<uint8_t> flat;
  // The path is read through the flattened data, after both the refused answer and the cancelled
  // panel, so one comparison covers the two.
  host->getFlattenedSequenceData(&flat);
  auto plist = fnd::PropertyListSerialization::propertyListWithData(fnd::Data(flat.begin() + 4, flat.end()));
  ASSERT_TRUE(plist);
  EXPECT_EQ(*plist, fnd::Value(fnd::dict({{"ImagePath", "/pictures/start.png"}})));
  host->sequenceSetdown();
  host->globalSetdown();
}

// Modes and paths: what a dialog chooses is flattened and restored; a path written in mode 2 is the
// folder when read back in mode 3.
TEST(Flatten, OptionsPathsSurviveFlattenAndRestore) {
  struct Case {
    long mode;
    std::string chosen;
    fnd::Dictionary flattened;
  };
  // The folder modes answer with a folder that exists on disk; the file modes use made-up paths.
  const fs::path folder = makeTempFolder("aehost-images");
  const Case cases[] = {
      {1, "/compositions/other.qtz", fnd::dict({{"CompPath", "/compositions/other.qtz"}})},
      {2, "/pictures/a.png", fnd::dict({{"ImagePath", "/pictures/a.png"}})},
      {3, folder.string(), fnd::dict({{"ImagePath", folder.string()}})},
      {6, folder.string(), fnd::dict({{"ImagePath", folder.string()}})},
      {0, "/ignored", fnd::Dictionary{}},
  };
  for (const auto& c : cases) {
    auto config = spinLikeConfig();
    config["OptionsButtonMode"] = c.mode;
    PluginBundle bundle(config);
    auto answer = std::make_shared<PanelAnswer>(c.chosen);
    appkit::script::setResponder(answer);
    auto host = hostFor(bundle);
    host->globalSetup();
    host->paramsSetup();
    host->sequenceSetup();
    EXPECT_EQ(host->doDialog(), PF_Err_NONE);
    EXPECT_EQ(answer->asked, c.mode != 0) << c.mode;
    if (c.mode != 0) {
      // Modes 1 and 2 ask for a file, modes 3 and 6 for a folder, and never both at once.
      EXPECT_EQ(answer->directories, c.mode >= 3) << c.mode;
      EXPECT_EQ(answer->files, c.mode < 3) << c.mode;
    }
    std::vector<uint8_t> flat, again;
    ASSERT_EQ(host->sequenceFlatten(&flat), PF_Err_NONE);
    auto plist = fnd::PropertyListSerialization::propertyListWithData(fnd::Data(flat.begin() + 4, flat.end()));
    ASSERT_TRUE(plist) << c.mode;
    EXPECT_EQ(*plist, fnd::Value(c.flattened)) << c.mode;
    // The flattened data is released first, so the resetup below has only the saved bytes to
    // restore from.
    host->sequenceSetdown();
    ASSERT_EQ(host->sequenceResetup(flat), PF_Err_NONE) << c.mode;
    host->getFlattenedSequenceData(&again);
    // Comparing bytes rather than dictionaries also covers the leading zeros and the way the
    // property list is written.
    EXPECT_EQ(again, flat) << c.mode;
    host->sequenceSetdown();
    host->globalSetdown();
  }
  // The responder is shared by the whole process; left in place, it would answer panels opened by
  // later tests.
  appkit::script::setResponder(nullptr);

  auto imageConfig = spinLikeConfig();
  imageConfig["OptionsButtonMode"] = 2;
  imageConfig["defaultPathImage"] = "/pictures/b.png";
  PluginBundle imageBundle(imageConfig);
  auto writer = hostFor(imageBundle);
  writer->globalSetup();
  writer->paramsSetup();
  writer->sequenceSetup();
  std::vector<uint8_t> flat;
  writer->sequenceFlatten(&flat);
  writer->sequenceSetdown();
  writer->globalSetdown();

  // This configuration has no default path and the reader never opens the dialog, so the path it
  // flattens can only have come from the writer's bytes.
  auto folderConfig = spinLikeConfig();
  folderConfig["OptionsButtonMode"] = 3;
  PluginBundle folderBundle(folderConfig);
  auto reader = hostFor(folderBundle);
  reader->globalSetup();
  reader->paramsSetup();
  ASSERT_EQ(reader->sequenceResetup(flat), PF_Err_NONE);
  std::vector<uint8_t> back;
  reader->getFlattenedSequenceData(&back);
  // Equal bytes mean that mode 3 kept the path from mode 2 unchanged and wrote it under the same
  // ImagePath key.
  EXPECT_EQ(back, flat);
  reader->sequenceSetdown();
  reader->globalSetdown();
  fs::remove_all(folder);
}

TEST(Flatten, ResetupRefusesDataThatIsNoPropertyList) {
  PluginBundle bundle(spinLikeConfig());
  auto host = hostFor(bundle);
  host->globalSetup();
  host->paramsSetup();
  // The first input has the four leading zeros but a body that cannot be parsed. The second is
  // shorter than those four bytes, so the length has to be checked before they are skipped.
  for (const std::vector<uint8_t>& bad : {std::vector<uint8_t>{0, 0, 0, 0, 'n', 'o', 'p', 'e', '!'},
                                          std::vector<uint8_t>{0, 0}}) {
    EXPECT_EQ(host->sequenceResetup(bad), PF_Err_GENERIC);
    // A refused restore must not leave a half-built instance behind. The same host takes both
    // inputs, so the second also shows that one failure does not disturb the next attempt.
    EXPECT_EQ(instanceCount(*host), 0u);
  }
  host->globalSetdown();
}

}  // namespace
}  // namespace aetest
