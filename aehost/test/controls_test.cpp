// Standard controls as the host sees them (types, ids, names, flags, defaults), what they feed the
// composition, and supervision through the host's UI flags and stream flags.
#include "aehost/ComQuenlarAERenderer.h"
#include "aehost/ComQuenlarAEStandardControls.h"
#include "aehost/ComQuenlarAECustomControl.h"
#include "fixture.h"

namespace {

using namespace aetest;

// The standard kinds for the scope; the other suites' test kinds afterwards.
struct StandardKinds {
  StandardKinds() {
    aehost::registerStandardControls(true);
    aehost::registerCustomControls(true);
  }
  // Locals are destroyed in reverse order, so a Session declared after this object is set down
  // while the standard kinds are still registered.
  ~StandardKinds() { registerTestControls(); }
};

// Builds one control's configuration. The type number picks the kind: 0 slider, 1 colour, 2
// checkbox, 3 angle, 4 popup, 5 layer, 6 point, 7 index slider, 9 string, 11 fixed-point slider.
// Keys in extra replace the defaults set here.
fnd::Dictionary kind(int type, const char* name, int id, fnd::Dictionary extra = {}) {
  fnd::Dictionary d{{"ControlType", type}, {"Name", name}, {"paramID", id}, {"Enabled", true}};
  for (auto& [k, v] : extra) d[k] = v;
  return d;
}

// Every input a structure, so the renderer answers exactly what each control set.
fnd::Value echoComposition(const std::vector<const char*>& keys) {
  fnd::Array inputs;
  for (const char* k : keys) inputs.push_back(fnd::dict({{"key", k}, {"type", "structure"}}));
  return fnd::dict({{"inputs", inputs}, {"fragment", "void main() { gl_FragColor = vec4(0.0, 0.0, 0.0, 1.0); }"}});
}

// One plug-in taken through global, parameter and sequence set-up, and back down in reverse order
// by the destructor. The bundle is declared before the host made from it, so it also outlives the
// host.
struct Session {
  PluginBundle bundle;
  std::unique_ptr<aeref::Host> host;
  Session(fnd::Array controls, std::vector<const char*> keys)
      : bundle(fnd::dict({{"Name", "Controls"}, {"ControlsRoot", controls}}), [&] {
          PluginBundle::Options o;
          o.composition = echoComposition(keys);
          return o;
        }()) {
    host = hostFor(bundle);
    EXPECT_EQ(host->globalSetup(), PF_Err_NONE);
    // Kept instead of checked, since one test registers a control that is meant to fail.
    setupResult = host->paramsSetup();
    EXPECT_EQ(host->sequenceSetup(), PF_Err_NONE);
  }
  PF_Err setupResult = PF_Err_NONE;
  ~Session() {
    host->sequenceSetdown();
    host->globalSetdown();
  }
  // Looks a parameter up by its id, not its position. The reference points into the host's own
  // list, so writing to it changes what the next command sees. An unknown id fails the test and
  // yields the first entry, to have something to return.
  PF_ParamDef& param(A_long id) {
    for (auto& p : host->params())
      if (p.uu.id == id) return p;
    ADD_FAILURE() << "no parameter " << id;
    return host->params()[0];
  }
  // Reads what a control last set on the renderer of the first effect instance, so the tests call
  // it after renderFrame.
  fnd::Value input(const char* key) {
    auto e = globalDictionary(*host)->get("EffectInstances").at(0).objectAs<ComQuenlarAEEffect>();
    return e->renderer()->valueForInputKey(key);
  }
};

TEST(StandardControls, RegistrationAsTheHostSeesIt) {
  StandardKinds kinds;
  // Longer than the 255 bytes that a popup item may take.
  std::string longItem(300, 'x');
  fnd::Array manyItems;
  for (int i = 0; i < 6; ++i) manyItems.push_back(longItem);
  Session s(fnd::array({
                node(fnd::dict({{"IsGroup", true}, {"Enabled", true}, {"Name", "Group"}, {"paramID", 100}}),
                     fnd::array({node(kind(0, "Speed", 1, {{"Slider_Min", 0.0}, {"Slider_Max", 100.0}, {"Slider_Val", 5.0},
                                                           {"superVisionParamIDArray", fnd::array({2})}}))})),
                node(kind(1, "Tint", 4, {{"Color_Dict", fnd::dict({{"Color_Val_Red", 1.0}, {"Color_Val_Green", 0.5},
                                                                   {"Color_Val_Blue", 0.0}, {"Color_Val_Alpha", 0.25}})}})),
                node(kind(1, "Solid", 5, {{"Color_Use_Alpha", false}})),
                node(kind(3, "Angle", 6, {{"Angle_Val", 30.0}})),
                node(kind(4, "Edges", 7, {{"Popup_Dict", fnd::dict({{"Popup_Items", fnd::array({"A", "B", "C"})}})}})),
                node(kind(4, "Many", 8, {{"Popup_Dict", fnd::dict({{"Popup_Items", manyItems}, {"Popup_Value", 2}})}})),
                node(kind(6, "Corner", 9, {{"x", 1.0}, {"y", 1.0}})),
                node(kind(6, "Middle", 10)),
                node(kind(2, "Check", 11, {{"Checkbox_Val", 1}})),
                node(kind(7, "Count", 12, {{"IdxSlider_Val", 3}, {"IdxSlider_Max", 9}})),
                node(kind(11, "Oversize", 13, {{"overSizeValue", 20.0}})),
                node(kind(0, "A name longer than thirty-one characters", 14)),
            }),
            {});
  // The empty name is the group's end, which closes right after its one member. Tint is followed
  // by a slider for its alpha, while Solid, with alpha off, has none. The last name is cut to 31
  // characters.
  EXPECT_EQ(paramNames(*s.host),
            (std::vector<std::string>{"Group", "Speed", "", "Tint", "Tint alpha", "Solid", "Angle", "Edges", "Many",
                                      "Corner", "Middle", "Check", "Count", "Oversize",
                                      "A name longer than thirty-one c"}));
  EXPECT_EQ(s.param(100).param_type, PF_Param_GROUP_START);
  EXPECT_TRUE(s.param(100).flags & PF_ParamFlag_COLLAPSE_TWIRLY);  // no groupExpand: starts collapsed
  // Companion parameters take the control's id plus 1000: this is the end of group 100, and 1004
  // below is the alpha of Tint, id 4.
  EXPECT_EQ(s.param(1100).param_type, PF_Param_GROUP_END);
  const PF_ParamDef& speed = s.param(1);
  EXPECT_EQ(speed.param_type, PF_Param_FLOAT_SLIDER);
  EXPECT_EQ(speed.u.fs_d.precision, 1);
  EXPECT_DOUBLE_EQ(speed.u.fs_d.dephault, 5.0);
  EXPECT_TRUE(speed.flags & PF_ParamFlag_SUPERVISE);
  // Colour parts are truncated to 8 bits: 0.5 × 255 = 127.5 becomes 127.
  EXPECT_EQ(s.param(4).u.cd.dephault.green, 127);
  EXPECT_DOUBLE_EQ(s.param(1004).u.fs_d.dephault, 0.25);
  // Angles are 16.16 fixed-point degrees.
  EXPECT_EQ(s.param(6).u.ad.dephault, 30 * 65536);  // the configured sign
  EXPECT_EQ(s.param(7).u.pd.dephault, 1);           // no Popup_Value: the first item
  EXPECT_STREQ(s.param(7).u.pd.names, "A|B|C");
  EXPECT_EQ(s.param(8).u.pd.num_choices, 6);
  // Items are cut at 255 bytes; the fourth with its separator would pass 1023 characters, so it and
  // the rest stay as empty entries and the positions still match the items.
  const std::string cut = longItem.substr(0, 255);
  // Three cut items with their separators take 3 × 256 = 768 characters, and a fourth would make
  // it 1024. Five separators remain for the six items.
  EXPECT_EQ(std::string(s.param(8).u.pd.names), cut + "|" + cut + "|" + cut + "|||");
  // Points are fixed-point percentages of the layer. The configuration counts y from the bottom
  // and the host from the top, so (1, 1) becomes x 100 and y 0; without values the point sits at
  // 50.
  EXPECT_EQ(s.param(9).u.td.x_dephault, 100 << 16);
  EXPECT_EQ(s.param(9).u.td.y_dephault, 0);
  EXPECT_EQ(s.param(10).u.td.x_dephault, 50 << 16);
  EXPECT_EQ(s.param(13).u.fd.dephault, 20 << 16);
  EXPECT_TRUE(s.param(13).flags & PF_ParamFlag_CANNOT_TIME_VARY);

  // The wider the range, the fewer decimals: a span of 0.05 gets 5, 1 gets 3, 100 gets 1 and 1000
  // none. An empty or reversed range gets 0.
  for (auto [lo, hi, precision] : {std::tuple{0.0, 1.0, 3}, {0.0, 100.0, 1}, {0.0, 1000.0, 0}, {0.0, 0.05, 5},
                                   {2.0, 2.0, 0}, {3.0, 1.0, 0}})
    EXPECT_EQ(aehost::sliderPrecision(lo, hi), precision) << lo << " " << hi;
}

TEST(StandardControls, CompositionInputs) {
  StandardKinds kinds;
  Session s(fnd::array({
                node(kind(0, "Spatial", 1, {{"QCInput", "spatial"}, {"Slider_Val", 10.0}, {"Slider_Max", 100.0},
                                            {"Slider_Spatial", true}})),
                node(kind(1, "Tint", 2, {{"QCInput", "tint"}})),
                node(kind(1, "Solid", 3, {{"QCInput", "solid"}, {"Color_Use_Alpha", false}})),
                node(kind(3, "Angle", 4, {{"QCInput", "angle"}, {"Angle_Val", 30.0}})),
                node(kind(4, "Edges", 5, {{"QCInput", "edges"}, {"Popup_Dict", fnd::dict({{"Popup_Items", fnd::array({"A", "B"})}})}})),
                node(kind(2, "Check", 6, {{"QCInput", "check"}, {"Checkbox_Val", 1}})),
                node(kind(7, "Count", 7, {{"QCInput", "count"}, {"IdxSlider_Val", 3}, {"IdxSlider_Max", 9}})),
            }),
            {"spatial", "tint", "solid", "angle", "edges", "check", "count"});
  // Sets the alpha slider of Tint, id 2 plus 1000, which must come out as the fourth part of the
  // colour below.
  s.param(1002).u.fs_d.value = 0.25;
  ASSERT_EQ(s.host->renderFrame(0), PF_Err_NONE);
  EXPECT_DOUBLE_EQ(s.input("spatial").doubleValue(), 10.0);  // renderer as high as the layer
  EXPECT_DOUBLE_EQ(s.input("tint").at(3).doubleValue(), 0.25);
  // A colour without alpha reaches the composition fully opaque.
  EXPECT_DOUBLE_EQ(s.input("solid").at(3).doubleValue(), 1.0);
  EXPECT_DOUBLE_EQ(s.input("angle").doubleValue(), 30.0);
  // The host counts popup items from 1 and the composition from 0, so the default first item
  // arrives as 0.
  EXPECT_EQ(s.input("edges").integerValue(), 0);
  EXPECT_EQ(s.input("check").integerValue(), 1);
  EXPECT_EQ(s.input("count").integerValue(), 3);
}

// A transition's second image (disk id 1001) that the host leaves empty gets the framework's
// placeholder at the input's size; any other empty layer gets no image.
TEST(StandardControls, AnEmptySecondTransitionLayerGetsThePlaceholder) {
  StandardKinds kinds;
  // The two layers have the same options, so only the id can make the difference.
  Session s(fnd::array({node(kind(5, "Second", 1001, {{"QCInput", "b"}, {"LayerScaleToMatchInputSize", true}})),
                        node(kind(5, "Other", 7, {{"QCInput", "c"}, {"LayerScaleToMatchInputSize", true}}))}),
            {"b", "c"});
  ASSERT_EQ(s.host->renderFrame(0), PF_Err_NONE);
  const auto placeholder = s.input("b").objectAs<qc::QCImage>();
  ASSERT_TRUE(placeholder);
  // Session passes no host options, so the expected frame size is that of a default set.
  const aeref::HostOptions frame;
  EXPECT_EQ(placeholder->width(), frame.width) << "scaled to the input's size";
  EXPECT_EQ(placeholder->height(), frame.height);
  EXPECT_FALSE(s.input("c").objectAs<qc::QCImage>());
}

TEST(Supervision, EnablingHidingAndGroups) {
  StandardKinds kinds;
  LogCapture log;
  // A control governed by parameter 1. Action 1 switches it between enabled and disabled, action 2
  // between shown and hidden; condition 0 holds when the governing value equals the given one.
  auto governed = [](const char* name, int id, int action, int condition, double value) {
    return node(kind(0, name, id, {{"superVisionParamID", 1}, {"superVisionAction", action},
                                   {"superVisionCondition", condition}, {"superVisionValue", value}}));
  };
  // The link is written on both sides: the switch lists the ids it governs, and each of those
  // names the switch as its superVisionParamID. The group's member answers to a second switch, id
  // 7, which stays on throughout.
  Session s(fnd::array({
                node(kind(2, "Switch", 1, {{"Checkbox_Val", 1}, {"superVisionParamIDArray", fnd::array({2, 3, 4, 100, 5})}})),
                governed("Enabled when on", 2, 1, 0, 1.0),
                governed("Shown when on", 3, 2, 0, 1.0),
                governed("Never", 4, 1, 6, 0.0),
                node(fnd::dict({{"IsGroup", true}, {"Enabled", true}, {"Name", "Group"}, {"paramID", 100},
                                {"superVisionParamID", 1}, {"superVisionAction", 1}, {"superVisionValue", 1.0}}),
                     fnd::array({node(kind(0, "Member", 6, {{"superVisionParamID", 7}, {"superVisionAction", 1},
                                                            {"superVisionValue", 1.0}}))})),
                node(kind(0, "No action", 5, {{"superVisionParamID", 1}})),
                node(kind(1, "Colour", 8, {{"Color_Use_Alpha", false}, {"superVisionParamIDArray", fnd::array({9})}})),
                node(kind(0, "Under colour", 9, {{"superVisionParamID", 8}, {"superVisionAction", 1}})),
                node(kind(2, "Member switch", 7, {{"Checkbox_Val", 1}})),
            }),
            {});
  auto disabled = [&](A_long id) { return (s.param(id).ui_flags & PF_PUI_DISABLED) != 0; };
  // The host's calls and stream flags go by position, so the id is turned into an offset in the
  // parameter list.
  auto indexOf = [&](A_long id) { return PF_ParamIndex(&s.param(id) - s.host->params().data()); };
  // Settles the initial state from the default values, before the user has touched anything.
  ASSERT_EQ(s.host->updateParamsUI(), PF_Err_NONE);
  EXPECT_FALSE(disabled(2));
  EXPECT_TRUE(disabled(4));  // a condition outside 0-5 never holds
  EXPECT_FALSE(s.host->hiddenStreams()[indexOf(3)]);
  EXPECT_FALSE(disabled(6));

  s.param(1).u.bd.value = 0;  // the switch off
  // Changing the value alone has no effect on the other controls; this command makes the framework
  // evaluate them again.
  ASSERT_EQ(s.host->userChangedParam(indexOf(1)), PF_Err_NONE);
  EXPECT_TRUE(disabled(2));
  EXPECT_TRUE(s.host->hiddenStreams()[indexOf(3)]);
  // The group itself is disabled by the switch.
  EXPECT_TRUE(disabled(100));
  EXPECT_TRUE(disabled(6));  // a member of a disabled group stays disabled though its own condition holds
  EXPECT_TRUE(log.contains("Supervision action not specified"));

  s.param(1).u.bd.value = 1;
  ASSERT_EQ(s.host->userChangedParam(indexOf(1)), PF_Err_NONE);
  EXPECT_FALSE(disabled(2));
  EXPECT_FALSE(s.host->hiddenStreams()[indexOf(3)]);
  // With the group enabled again, the member's own condition decides, and that still holds.
  EXPECT_FALSE(disabled(6));

  // A colour has no numeric value: the governed control is left as it was.
  ASSERT_EQ(s.host->userChangedParam(indexOf(8)), PF_Err_NONE);
  EXPECT_TRUE(log.contains("Supervision value = nil"));
  EXPECT_FALSE(disabled(9));
}

}  // namespace

namespace {

TEST(StringControl, ArbitraryDataAndInput) {
  StandardKinds kinds;
  LogCapture log;
  Session s(fnd::array({node(kind(9, "Title", 3, {{"QCInput", "title"}, {"String", "hello"}})),
                        node(kind(9, "Too high", 40000))}),
            {"title"});
  // The id that does not fit the host's 16 bits registers nothing (and takes no index).
  EXPECT_EQ(paramNames(*s.host), (std::vector<std::string>{"Title"}));
  // Set-up reports the error, yet Title is registered and works in the rest of the test.
  EXPECT_EQ(s.setupResult, PF_Err_BAD_CALLBACK_PARAM);
  PF_ParamDef& p = s.param(3);
  ASSERT_EQ(p.param_type, PF_Param_ARBITRARY_DATA);
  // Gives the parameter its initial value, which the render below reads.
  ASSERT_EQ(s.host->newArbitraryValues(), PF_Err_NONE);
  ASSERT_TRUE(p.u.arb_d.value);
  ASSERT_EQ(s.host->renderFrame(0), PF_Err_NONE);
  EXPECT_EQ(s.input("title").stringValue(), "hello");

  // The fields common to the requests. The refcon goes in through new_func_params, and scanned
  // relies on that, since it does not set one of its own; the other requests pass it again with
  // their fields.
  auto request = [&](A_long which) {
    PF_ArbParamsExtra e{};
    e.which_function = which;
    e.id = 3;
    e.u.new_func_params.refconPV = p.u.arb_d.refconPV;
    return e;
  };
  // Turns text into a value handle through the control's scan function. The handle belongs to the
  // test, which disposes of it at the end.
  auto scanned = [&](const char* text, A_u_long length) {
    PF_Handle h = nullptr;
    PF_ArbParamsExtra e = request(PF_Arbitrary_SCAN_FUNC);
    e.u.scan_func_params.bufPC = text;
    e.u.scan_func_params.bytes_to_scanLu = length;
    e.u.scan_func_params.arbPH = &h;
    EXPECT_EQ(s.host->arbitrary(e), PF_Err_NONE);
    return h;
  };
  // Scanning takes exactly the given bytes: no terminator is read or needed.
  const char bytes[4] = {'a', 'b', 'c', 'd'};
  PF_Handle abcd = scanned(bytes, 4), abce = scanned("abce", 4);
  ASSERT_TRUE(abcd && abce);
  // Starts at -1 so that the comparison has to write its result.
  A_long order = -1;
  PF_ArbParamsExtra cmp = request(PF_Arbitrary_COMPARE_FUNC);
  cmp.u.compare_func_params = {p.u.arb_d.refconPV, abcd, abce, &order};
  ASSERT_EQ(s.host->arbitrary(cmp), PF_Err_NONE);
  EXPECT_EQ(order, PF_ArbCompare_LESS);  // same length, different text: not equal
  cmp.u.compare_func_params.b_arbH = abcd;
  ASSERT_EQ(s.host->arbitrary(cmp), PF_Err_NONE);
  EXPECT_EQ(order, PF_ArbCompare_EQUAL);

  // Room for the four characters and the terminator that the string check needs.
  char printed[8] = {};
  PF_ArbParamsExtra pr = request(PF_Arbitrary_PRINT_FUNC);
  pr.u.print_func_params = {p.u.arb_d.refconPV, 0, abcd, sizeof printed, printed};
  ASSERT_EQ(s.host->arbitrary(pr), PF_Err_NONE);
  EXPECT_STREQ(printed, "abcd");

  // A flatten buffer of the wrong size is refused and left as it was.
  std::vector<uint8_t> buffer(3, 0xEE);
  PF_ArbParamsExtra flat = request(PF_Arbitrary_FLATTEN_FUNC);
  flat.u.flatten_func_params = {p.u.arb_d.refconPV, abcd, A_u_long(buffer.size()), buffer.data()};
  EXPECT_NE(s.host->arbitrary(flat), PF_Err_NONE);
  // The filler bytes would show even a partial write.
  EXPECT_EQ(buffer, std::vector<uint8_t>(3, 0xEE));
  EXPECT_TRUE(log.contains("bad buffer size in 'PF_Arbitrary_FLATTEN_FUNC'"));
  // The right size copies the handle's bytes; unflattening gives the same value back.
  buffer.assign(aeref::Host::handleBytes(abcd).size(), 0);
  // Resizing may have moved the buffer, so the pointer has to be set again along with the size.
  flat.u.flatten_func_params.buf_sizeLu = A_u_long(buffer.size());
  flat.u.flatten_func_params.flat_dataPV = buffer.data();
  ASSERT_EQ(s.host->arbitrary(flat), PF_Err_NONE);
  EXPECT_EQ(buffer, aeref::Host::handleBytes(abcd));

  // Interpolation steps from the left value to the right one at 1.
  for (auto [t, want] : {std::pair{0.5, "abcd"}, std::pair{1.0, "abce"}}) {
    PF_Handle out = nullptr;
    PF_ArbParamsExtra in = request(PF_Arbitrary_INTERP_FUNC);
    in.u.interp_func_params = {p.u.arb_d.refconPV, abcd, abce, t, &out};
    ASSERT_EQ(s.host->arbitrary(in), PF_Err_NONE);
    // The parameter owns its value: the old handle is disposed of and the interpolated one takes
    // its place, so out must not be disposed of here.
    PF_Handle& value = p.u.arb_d.value;
    aeref::Host::disposeHandle(value);
    value = out;
    ASSERT_EQ(s.host->renderFrame(0), PF_Err_NONE);
    // Text cannot be blended, so halfway the left value still stands.
    EXPECT_EQ(s.input("title").stringValue(), want) << t;
  }
  for (PF_Handle h : {abcd, abce}) aeref::Host::disposeHandle(h);
}

}  // namespace
