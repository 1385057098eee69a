// Controls with their own interface in the host's effect-controls panel: registration, clicks and
// drags through the reference host's event records, values committed at the end of a click, what
// the panel shows (Drawbot pixels), and the banner, file chooser and special buttons.
#include "aehost/ComQuenlarAECustomControl.h"
#include "aehost/ComQuenlarAERenderer.h"
#include "aehost/ComQuenlarAESettingsController.h"
#include "aehost/ComQuenlarAESpecialButtonsControl.h"
#include "aehost/ComQuenlarAETextFontControl.h"
#include "aehost/ComQuenlarAEStringControl.h"
#include "aehost/ComQuenlarAEFolderScanner.h"
#include "aehost/ComQuenlarAEImageSelectorControl.h"
#include "aehost/ComQuenlarAEUtils.h"
#include "aehost/ComQuenlarAEUIUtils.h"
#include "foundation/run_loop.h"
#include "appkit/NSFont.h"
#include "aehost/ComQuenlarAEStandardControls.h"
#include "appkit/AppKitScript.h"
#include "appkit/NSWorkspace.h"
#include "fixture.h"
#include "foundation/files.h"

#include <thread>

namespace {

using namespace aetest;

// A container of 300 × 40 with one button at (10, 10, 100, 20): mouse calls are logged, a press
// prepares the value {value: presses}.
class ProbeControl : public ComQuenlarAECustomControl {
 public:
  // The button's frame is in the container's bottom-up coordinates and covers x 10 to 110 and y 10
  // to 30. A point such as (20, 15) is therefore on the button, and (250, 35) is on the bare
  // container.
  explicit ProbeControl(fnd::Dictionary d) : ComQuenlarAECustomControl(std::move(d)) {
    container = std::make_shared<NSView>(NSRect{{0, 0}, {300, 40}});
    button = std::make_shared<NSButton>(NSRect{{10, 10}, {100, 20}});
    container->addSubview(button);
  }
  // The copy is built from the node's dictionary, so it gets its own container and button and an
  // empty call log. A test has to look at the effect's own instance, which Panel::control returns,
  // or it would read the log of another copy.
  std::shared_ptr<ComQuenlarAEControl> copyWithInfo(ComQuenlarAEAEInfo&) const override {
    auto c = std::make_shared<ProbeControl>(nodeData_);
    copyBaseInto(*c);
    return c;
  }
  NSView* getContainerView() override { return container.get(); }
  // This is the value the parameter holds until a click is committed, and the background-click
  // test relies on finding this 0 again.
  void newArbData(fnd::Dictionary& d) override { d["value"] = 0; }
  // The point is logged as the control receives it. The value is the length of the log after the
  // push, so the first press in an empty log prepares 1. It is handed over here but reaches the
  // host's parameter at the release.
  void mouseDownInView(NSView*, NSPoint p, ComQuenlarAEAEInfo&) override {
    calls.push_back("down " + std::to_string(int(p.x)) + "," + std::to_string(int(p.y)));
    paramChangedWithParamDict(fnd::dict({{"value", int(calls.size())}}));
  }
  // A drag is logged without preparing a value, so what gets committed is still the value from the
  // press.
  void mouseDragginInView(NSView*, NSPoint p, ComQuenlarAEAEInfo&) override {
    calls.push_back("drag " + std::to_string(int(p.x)) + "," + std::to_string(int(p.y)));
  }
  // The release is logged without its point, and the base class's handling of it still runs.
  // Leaving that call out would cut the probe off from the behaviour the click test is about.
  void mouseUpInView(NSView* v, NSPoint p, ComQuenlarAEAEInfo& info) override {
    calls.push_back("up");
    ComQuenlarAECustomControl::mouseUpInView(v, p, info);
  }
  NSView::Ref container;
  std::shared_ptr<NSButton> button;
  std::vector<std::string> calls;
};

// Keeps the control types registered for as long as it lives. Registration goes through static
// functions and is not tied to a panel, so the destructor has to undo it for the tests that
// follow.
struct CustomKinds {
  CustomKinds() {
    aehost::registerStandardControls(true);
    aehost::registerCustomControls(true);
    // The factory returns a list because a node may yield several controls; the probe yields one.
    ComQuenlarAEControl::registerControlType(93, [](const fnd::Dictionary& d, ComQuenlarAEAEInfo&) {
      return std::vector<std::shared_ptr<ComQuenlarAEControl>>{std::make_shared<ProbeControl>(d)};
    });
  }
  ~CustomKinds() {
    // An empty function takes the place of the probe's factory, then the fixture's own controls
    // are registered again, and last the scripted answers and queued actions of AppKit are reset.
    ComQuenlarAEControl::registerControlType(93, {});
    registerTestControls();
    appkit::script::reset();
  }
};

// Builds the dictionary of one control node. It feeds the input "in", the same key that Panel's
// composition declares, so the value of any control made here can be read back with
// Panel::input("in").
fnd::Dictionary kind(int type, const char* name, int id, fnd::Dictionary extra = {}) {
  fnd::Dictionary d{{"ControlType", type}, {"Name", name}, {"paramID", id}, {"Enabled", true}, {"QCInput", "in"}};
  // The extra entries are written last and replace the defaults on equal keys, so a test can pass
  // its own "Enabled" or "QCInput".
  for (auto& [k, v] : extra) d[k] = v;
  return d;
}

// A plug-in with the given controls, loaded into the reference host and taken through its setup.
// The member order matters: the kinds are registered before the bundle and host exist, and are
// unregistered after both are gone, because members are destroyed in reverse order.
struct Panel {
  CustomKinds kinds;
  PluginBundle bundle;
  std::unique_ptr<aeref::Host> host;
  PF_Err setupResult = PF_Err_NONE;
  Panel(fnd::Array controls, aeref::HostOptions options = {}, fnd::Dictionary extra = {})
      : bundle([&] {
          fnd::Dictionary config{{"Name", "Panel"}, {"ControlsRoot", controls}};
          // Entries of extra go on top of the name and the controls, which is how tests add
          // settings such as "effectVersion" or "DeveloperRootFolderPath".
          for (auto& [k, v] : extra) config[k] = v;
          return config;
        }(),
               [] {
                 PluginBundle::Options o;
                 // The one input is of type "structure", since the tests feed it strings (paths,
                 // font names) as well as dictionaries (marker values). The shader ignores it and
                 // paints black: what counts is the value that arrives, not the picture.
                 o.composition = fnd::dict({{"inputs", fnd::Array{fnd::dict({{"key", "in"}, {"type", "structure"}})}},
                                            {"fragment", "void main() { gl_FragColor = vec4(0.0, 0.0, 0.0, 1.0); }"}});
                 return o;
               }()) {
    host = hostFor(bundle, options);
    EXPECT_EQ(host->globalSetup(), PF_Err_NONE);
    // The result is kept instead of being expected to be clean, because one test passes a control
    // that has to be refused and checks for the error itself.
    setupResult = host->paramsSetup();
    EXPECT_EQ(host->sequenceSetup(), PF_Err_NONE);
    // This creates the handles with the starting values, so value() has something to read as soon
    // as the constructor returns. It comes after the parameters have been set up, as they hold
    // those handles.
    EXPECT_EQ(host->newArbitraryValues(), PF_Err_NONE);
  }
  // Setdown runs in the reverse order of setup, while host, bundle and registrations are still
  // alive. Being in the destructor, it also runs when an ASSERT leaves a test early.
  ~Panel() {
    host->sequenceSetdown();
    host->globalSetdown();
  }
  std::shared_ptr<ComQuenlarAEEffect> effect() {
    return globalDictionary(*host)->get("EffectInstances").at(0).objectAs<ComQuenlarAEEffect>();
  }
  template <class T>
  T* control(size_t hostIndex) {
    // The host's parameter 0 is the input layer, so its index 1 is the effect's control 0. Passing
    // 0 would wrap around. A control of another type gives null, which is why the tests assert the
    // result before using it. The pointer is not owned and must not outlive the panel.
    return dynamic_cast<T*>(effect()->controls().at(hostIndex - 1).get());
  }
  // Reads the stored value back from the property list in the parameter's handle. It is meant for
  // arbitrary-data parameters, as it reads that member of the union. Bytes that are no dictionary
  // give an empty one, so a comparison fails instead of the test crashing. The result is a copy
  // and has to be fetched again after a click.
  fnd::Dictionary value(PF_ParamIndex i) {
    auto bytes = aeref::Host::handleBytes(host->params()[size_t(i)].u.arb_d.value);
    auto v = fnd::PropertyListSerialization::propertyListWithData(bytes, nullptr, nullptr);
    return v && v->isDictionary() ? *v->dictionary() : fnd::Dictionary{};
  }
  // Gives what the renderer holds for the key, so a frame has to be rendered first for a changed
  // parameter value to show up here.
  fnd::Value input(const char* key) { return effect()->renderer()->valueForInputKey(key); }
};

// An opaque white picture, 20 pixels wide. The fill uses bytesPerRow rather than 20 × 4, because
// rows may be padded.
fnd::Data pngOfHeight(int height) {
  auto rep = NSBitmapImageRep::initWithBitmapDataPlanes(nullptr, 20, height, 8, 4, true, false, "NSDeviceRGBColorSpace");
  std::memset(rep->bitmapData(), 255, size_t(rep->bytesPerRow() * rep->pixelsHigh()));
  return *rep->representationUsingType(NSBitmapImageFileTypePNG);
}

TEST(CustomControls, RegistrationSizesTypesAndRefusals) {
  // The refused control stands fourth in the list, so "Buttons", fifth here, ends up at host index
  // 4.
  Panel panel({node(kind(93, "Probe", 1)), node(kind(13, "File", 2)), node(kind(12, "Banner", 3)),
               node(kind(93, "Too far", 40000)), node(kind(14, "Buttons", 4))});
  // The id beyond the host's 16 bits is refused: it takes no host index and the setup says so.
  EXPECT_EQ(panel.setupResult, PF_Err_BAD_CALLBACK_PARAM);
  ASSERT_EQ(paramNames(*panel.host), (std::vector<std::string>{"Probe", "File", "Banner", "Buttons"}));
  struct Expected {
    size_t index;
    PF_ParamType type;
    int16_t width, height;
    A_long flags;
  };
  // Flags are compared as a whole, so an additional flag fails as well. The probe's size comes
  // from its container. The two PF_Param_NO_DATA kinds store nothing in the project, so value()
  // must not be used on them.
  for (const Expected& e : {Expected{1, PF_Param_ARBITRARY_DATA, 300, 40, 0},
                            Expected{2, PF_Param_ARBITRARY_DATA, 300, 28, PF_ParamFlag_CANNOT_TIME_VARY | PF_ParamFlag_CANNOT_INTERP},
                            Expected{3, PF_Param_NO_DATA, 300, 40, PF_ParamFlag_CANNOT_TIME_VARY | PF_ParamFlag_COLLAPSE_TWIRLY},
                            Expected{4, PF_Param_NO_DATA, 300, 28, PF_ParamFlag_CANNOT_TIME_VARY}}) {
    const PF_ParamDef& p = panel.host->params()[e.index];
    EXPECT_EQ(p.param_type, e.type) << e.index;
    EXPECT_EQ(p.ui_width, e.width) << e.index;
    EXPECT_EQ(p.ui_height, e.height) << e.index;
    EXPECT_EQ(p.flags, e.flags) << e.index;
  }
  // Only this one bit is looked at, since the parameter may carry other interface flags.
  EXPECT_EQ(panel.host->params()[2].ui_flags & PF_PUI_TOPIC, PF_PUI_TOPIC);
  EXPECT_EQ(panel.host->params()[1].u.arb_d.id, 1);
  // Five controls were passed and one was refused, and each accepted one registers its interface.
  EXPECT_EQ(panel.host->uiRegistrations(), 4);
  EXPECT_EQ(panel.host->uiEventFlags(), PF_CustomEFlag_EFFECT);
  // Without a default path in the node, a new file chooser starts with an empty path, not with an
  // empty dictionary.
  EXPECT_EQ(panel.value(2), fnd::dict({{"filePath", ""}}));
}

TEST(CustomControls, ClickTracksSubviewAndCommitsAtRelease) {
  Panel panel({node(kind(93, "Probe", 1))});
  auto* probe = panel.control<ProbeControl>(1);
  ASSERT_TRUE(probe);
  // y is measured up from the area's bottom: 40 − 25 = 15 lies in the button.
  ASSERT_EQ(panel.host->clickControl(1, {20, 25}, {{30, 24}, {40, 20}}), PF_Err_NONE);
  // One click and two drags. The last drag is the release: its point (40, 20) appears in the log
  // as "up", while (30, 24) before it appears as a drag at y = 40 − 24 = 16.
  EXPECT_EQ(panel.host->lastClickEventCount(), 3);
  EXPECT_EQ(probe->calls, (std::vector<std::string>{"down 20,15", "drag 30,16", "up"}));
  // Tracking has to end with the release, or the next click's events would go to the view that was
  // pressed before.
  EXPECT_EQ(probe->trackingView(), nullptr);
  EXPECT_EQ(panel.host->lastEvent().evt_out_flags, PF_EO_HANDLED_EVENT);
  // The press was the first entry in the log, so it prepared 1, and the drag and the release did
  // not change that.
  EXPECT_EQ(panel.value(1), fnd::dict({{"value", 1}}));
  EXPECT_FALSE(probe->button->isHighlighted());

  // Only the release stores the prepared value: a click whose drags never end stores nothing.
  probe->calls.clear();
  // The click is sent as a single raw event, because clickControl would go on to the release and
  // commit the value.
  PF_EventExtra first{};
  first.e_type = PF_Event_DO_CLICK;
  first.effect_win = {1, PF_EA_CONTROL, panel.host->controlFrame(1), {}, 0};
  first.u.do_click.screen_point = {16 + 20, 25};
  ASSERT_EQ(panel.host->event(first), PF_Err_NONE);
  // The control asks for drag events here, which means that the click is still open and its value
  // is still waiting.
  EXPECT_TRUE(first.u.do_click.send_drag);
  EXPECT_EQ(panel.value(1), fnd::dict({{"value", 1}}));
  EXPECT_TRUE(panel.host->log().back().outFlags & PF_OutFlag_REFRESH_UI);
}

TEST(CustomControls, ClicksOutsideTheAreaOrOnNoSubview) {
  Panel panel({node(kind(93, "Probe", 1))});
  auto* probe = panel.control<ProbeControl>(1);
  // On the parameter's title: ignored.
  ASSERT_EQ(panel.host->clickControl(1, {20, 25}, {}, PF_EA_PARAM_TITLE), PF_Err_NONE);
  EXPECT_EQ(panel.host->lastClickEventCount(), 1);
  EXPECT_FALSE(panel.host->log().back().outFlags & PF_OutFlag_REFRESH_UI);
  // On the background: no tracking, nothing committed, the UI refreshed.
  ASSERT_EQ(panel.host->clickControl(1, {250, 5}), PF_Err_NONE);
  EXPECT_EQ(panel.host->lastClickEventCount(), 1);
  EXPECT_TRUE(probe->calls.empty());
  EXPECT_TRUE(panel.host->log().back().outFlags & PF_OutFlag_REFRESH_UI);
  EXPECT_EQ(panel.value(1), fnd::dict({{"value", 0}}));
}

// One drawing case: the host application's id and the panel's grey as a 16-bit component, used for
// red, green and blue alike.
struct DrawCase {
  A_long app;
  uint16_t grey;
};

// Draws a file chooser on each background and checks its pixels. A skip leaves the function, so
// later cases are not run either. Cases for the two applications cannot share a process, which is
// why they sit in separate tests. The corner check for Premiere expects 0x33 literally, so a case
// for it needs the grey 0x3333.
void checkDrawing(std::initializer_list<DrawCase> cases) {
  for (const DrawCase& c : cases) {
    aeref::HostOptions options;
    options.applID = c.app;
    options.background = {c.grey, c.grey, c.grey};
    Panel panel({node(kind(13, "File", 2))}, options);
    // The host is the process's first host: one process sees only one.
    if (ComQuenlarAEAEInfo::hostID() != c.app) GTEST_SKIP() << "another host was seen first in this process";
    ASSERT_EQ(panel.host->drawControl(1), PF_Err_NONE);
    EXPECT_EQ(panel.host->lastEvent().evt_out_flags, PF_EO_HANDLED_EVENT);
    EXPECT_EQ(aeref::Host::liveDrawbotImages(), 0);  // the image is released after drawing
    const aeref::DrawnImage& img = panel.host->lastDrawnImage();
    ASSERT_EQ(img.width, 300);
    ASSERT_EQ(img.height, 28);
    // Uncovered pixels: transparent in After Effects, the host's background in Premiere.
    const uint8_t* corner = img.rgba.data();
    if (c.app == PF_APPL_ID_PREMIERE)
      EXPECT_EQ((std::array<int, 4>{corner[0], corner[1], corner[2], corner[3]}), (std::array<int, 4>{0x33, 0x33, 0x33, 255}));
    else
      EXPECT_EQ(corner[3], 0);
    // The text field's bezel is a little brighter than a dark panel and a little darker than a
    // bright one; its text ("Not specified") is white on dark and black on bright.
    const PF_LRect f = panel.host->controlFrame(1);
    // The sample lies 6 pixels above the area's lower edge and at x 150, to the right of the
    // stretch that is searched for text below, so it meets the field's bezel and no letter.
    const auto inside = panel.host->panelPixel(f.left + 150, f.top + 28 - 6);
    // The panel's pixels have 8 bits, so the high byte is the grey to compare with: 0x3333 gives
    // 51 and 0xcccc gives 204.
    const int bg = c.grey >> 8;
    if (c.grey < 0x8000)
      EXPECT_GT(inside[0], bg);
    else
      EXPECT_LT(inside[0], bg);
    // The search starts at the opposite end of the scale, 0 for the brightest pixel on dark and
    // 255 for the darkest on bright. One fully covered pixel inside a letter is enough, so the
    // smoothed edges of the text don't matter.
    int extreme = c.grey < 0x8000 ? 0 : 255;
    for (int x = f.left + 6; x < f.left + 90; ++x)
      for (int y = f.top + 6; y < f.top + 22; ++y) {
        const int v = panel.host->panelPixel(x, y)[0];
        extreme = c.grey < 0x8000 ? std::max(extreme, v) : std::min(extreme, v);
      }
    EXPECT_EQ(extreme, c.grey < 0x8000 ? 255 : 0) << "text colour";
  }
}

TEST(CustomControls, DrawingFollowsBrightness) {
  // Both cases use the After Effects id, so they can run one after the other in the same process.
  checkDrawing({{PF_APPL_ID_AFTER_EFFECTS, 0x3333}, {PF_APPL_ID_AFTER_EFFECTS, 0xcccc}});
}
TEST(CustomControls, DrawingInPremiereFillsBackground) { checkDrawing({{PF_APPL_ID_PREMIERE, 0x3333}}); }

TEST(CustomControls, BitmapHelpers) {
  auto rep = NSBitmapImageRep::initWithBitmapDataPlanes(nullptr, 4, 2, 8, 4, true, false, "NSDeviceRGBColorSpace");
  ComQuenlarAECustomControl::fillBitmapImageRep(rep, *NSColor::colorWithDeviceRed(1.0, 0.5, 0.2, 1.0));
  // This is the second pixel, bytes 4 to 7, which shows that the fill goes past the first.
  // Components are cut off and not rounded: 0.5 × 255 = 127.5 becomes 127, and 0.2 × 255 is 51.
  EXPECT_EQ((std::array<int, 4>{rep->bitmapData()[4], rep->bitmapData()[5], rep->bitmapData()[6], rep->bitmapData()[7]}),
            (std::array<int, 4>{255, 127, 51, 255}));
  // Red and blue change places inside the same bitmap: 255, 127, 51 becomes 51, 127, 255.
  ComQuenlarAECustomControl::swapRGBA2BGRA(rep);
  EXPECT_EQ(rep->bitmapData()[0], 51);
  EXPECT_EQ(rep->bitmapData()[2], 255);
  EXPECT_EQ(ComQuenlarAECustomControl::rescaleBitMap(rep), rep);  // already one pixel per point
  // The size is in points and leaves the 4 × 2 pixels as they are, so there are now two pixels per
  // point in both directions. Rescaling then returns a bitmap of 2 × 1 pixels, where before it
  // handed back the same object.
  rep->setSize({2, 1});
  auto half = ComQuenlarAECustomControl::rescaleBitMap(rep);
  ASSERT_TRUE(half);
  EXPECT_EQ(half->pixelsWide(), 2);
  EXPECT_EQ(half->pixelsHigh(), 1);
  // Byte 7 is the alpha of the second pixel, which was 255 until here, so a zero shows that the
  // bitmap has become transparent there.
  ComQuenlarAECustomControl::clearBitmapImageRep(rep);
  EXPECT_EQ(rep->bitmapData()[7], 0);
  LogCapture log;
  EXPECT_EQ(ComQuenlarAECustomControl::rescaleBitMap(nullptr), nullptr);
  EXPECT_TRUE(log.contains("srcBitMap must not be nil"));
}

TEST(CustomControls, BannerPictureHeightAndClickModes) {
  // The area takes the picture's height, limited to the range from 16 to 128: 200 is cut to 128, 8
  // is raised to 16, and 60 stays.
  for (auto [height, area] : {std::pair{200, 128}, std::pair{8, 16}, std::pair{60, 60}}) {
    Panel panel({node(kind(12, "Banner", 3, {{"bannerImageImageData", pngOfHeight(height)}}))});
    EXPECT_EQ(panel.host->params()[1].ui_height, area) << height;
  }
  PluginBundle other(fnd::dict({{"Name", "x"}}));  // an existing file that is no URL
  const std::string file = other.path + "/Contents/Info.plist";
  appkit::script::answerAlertsWith(NSAlertFirstButtonReturn);
  struct Case {
    fnd::Dictionary extra;
    std::vector<std::string> requests;
    std::string alert;
  };
  // Mode 1 tries the address as a URL and then as a file, mode 0 the other way round, and the
  // first success ends the attempt. That is why the web address makes one request and the plain
  // path two. When both fail there is an alert. An address without a mode gives an alert and no
  // request, and mode 2 without an address gives neither.
  const Case cases[] = {
      {{{"bannerImageMode", 1}, {"bannerImageURL", file}}, {"openURL " + file, "openFile " + file}, ""},
      {{{"bannerImageMode", 1}, {"bannerImageURL", "https://dorvix.example"}}, {"openURL https://dorvix.example"}, ""},
      {{{"bannerImageMode", 0}, {"bannerImageURL", "/no/such/file"}}, {"openFile /no/such/file", "openURL /no/such/file"},
       "Couldn't open File"},
      {{{"bannerImageURL", file}}, {}, "Error"},
      {{{"bannerImageMode", 2}}, {}, ""},
  };
  for (const Case& c : cases) {
    Panel panel({node(kind(12, "Banner", 3, c.extra))});
    NSWorkspace::sharedWorkspace().clearRequests();
    // The count is taken after the panel has been made and is compared as a difference, so alerts
    // from before the click don't disturb the check.
    const size_t alerts = appkit::script::alertLog().size();
    ASSERT_EQ(panel.host->clickControl(1, {150, 20}), PF_Err_NONE);
    EXPECT_EQ(NSWorkspace::sharedWorkspace().requests(), c.requests);
    if (c.alert.empty()) {
      EXPECT_EQ(appkit::script::alertLog().size(), alerts);
    } else {
      ASSERT_EQ(appkit::script::alertLog().size(), alerts + 1);
      EXPECT_EQ(appkit::script::alertLog().back().message, c.alert);
      EXPECT_EQ(appkit::script::alertLog().back().buttons, std::vector<std::string>{"Ok"});
    }
  }
}

TEST(CustomControls, FileChooserChoosesFeedsAndReportsMissingFiles) {
  // This bundle is never loaded into a host. It supplies a file that really exists and a folder
  // around it.
  PluginBundle files(fnd::dict({{"Name", "x"}}));
  const std::string chosen = files.path + "/Contents/Info.plist";
  // The types are one string separated by spaces, which the open panel must receive as a list of
  // two.
  Panel panel({node(kind(13, "Clip", 2, {{"fileChooserFileTypes", "plist xml"}, {"fileChooserDefaultPath", "/defaults/a.plist"}}))});
  auto* chooser = panel.control<ComQuenlarAEFileChooserControl>(1);
  ASSERT_TRUE(chooser);
  // Answers the open panel in the user's place and records how it was set up. An empty list is
  // still an answer and stands for Cancel.
  struct Seen : appkit::script::Responder {
    std::string title, directory;
    std::vector<std::string> types;
    std::vector<std::string> answer;
    std::optional<std::vector<std::string>> answerOpenPanel(NSOpenPanel& p) override {
      title = p.title(), directory = p.directoryURL(), types = p.allowedFileTypes();
      return answer;
    }
  };
  // The test shares the responder with the script, so it can change the answer between clicks
  // without installing a new one.
  auto seen = std::make_shared<Seen>();
  seen->answer = {chosen};
  appkit::script::setResponder(seen);
  // The button sits right of the text field.
  ASSERT_EQ(panel.host->clickControl(1, {250, 14}), PF_Err_NONE);
  EXPECT_EQ(seen->title, "Choose a File");
  EXPECT_EQ(seen->directory, fnd::homeDirectory());  // the value is the default path
  EXPECT_EQ(seen->types, (std::vector<std::string>{"plist", "xml"}));
  EXPECT_EQ(panel.value(1), fnd::dict({{"filePath", chosen}}));

  ASSERT_EQ(panel.host->renderFrame(0), PF_Err_NONE);
  EXPECT_EQ(panel.input("in"), fnd::Value(chosen));
  // The text field is brought up to date when the control is drawn, so the drawing has to come
  // before the two checks of its text.
  ASSERT_EQ(panel.host->drawControl(1), PF_Err_NONE);
  EXPECT_EQ(chooser->textField()->stringValue(), chosen);
  EXPECT_EQ(chooser->textField()->toolTip(), chosen);

  // Cancelling changes nothing; a second choice opens in the current file's folder.
  seen->answer.clear();
  ASSERT_EQ(panel.host->clickControl(1, {250, 14}), PF_Err_NONE);
  EXPECT_EQ(seen->directory, files.path + "/Contents");
  EXPECT_EQ(panel.value(1), fnd::dict({{"filePath", chosen}}));

  // A file that went missing: one message, an empty path for that render.
  auto other = chosen + ".gone";
  auto bytes = *fnd::PropertyListSerialization::dataWithPropertyList(fnd::dict({{"filePath", other}}),
                                                                     fnd::PropertyListFormat::XML);
  // The parameter owns its handle, so the old one is disposed of before the new one takes its
  // place; otherwise it would leak.
  PF_Handle h = aeref::Host::newHandle(bytes.size());
  std::memcpy(*h, bytes.data(), bytes.size());
  aeref::Host::disposeHandle(panel.host->params()[1].u.arb_d.value);
  panel.host->params()[1].u.arb_d.value = h;
  ASSERT_EQ(panel.host->renderFrame(1), PF_Err_NONE);
  EXPECT_EQ(panel.input("in"), fnd::Value(std::string()));
  bool reported = false;
  for (const auto& r : panel.host->log())
    if (r.message.find("In parameter 'Clip' the file/folder 'Info.plist.gone' was not found.") != std::string::npos) reported = true;
  EXPECT_TRUE(reported);
}

TEST(CustomControls, FileChooserValuesStepAtTheEnd) {
  // The control is used directly, without a panel, because interpolation needs nothing from the
  // host.
  ComQuenlarAEFileChooserControl c(kind(13, "Clip", 2));
  fnd::Dictionary out;
  const fnd::Dictionary l{{"filePath", "/a"}}, r{{"filePath", "/b"}};
  // Two paths cannot be blended. The left one holds for the whole span, here still at 0.999, and
  // the right one takes over at exactly 1.0. The second call reuses out, so it also shows that the
  // earlier entry is replaced.
  c.interpolateArbData(l, r, out, 0.999);
  EXPECT_EQ(out, l);
  c.interpolateArbData(l, r, out, 1.0);
  EXPECT_EQ(out, r);
}

TEST(CustomControls, SpecialButtonsShowVersionAndOpenSettings) {
  // The version is set on the class and not on an instance, so it has to be in place before the
  // panels below are made. The label shows the part before the space: "2.1 4711" becomes "2.1".
  ComQuenlarAESpecialButtonsControl::setFrameworkVersionString("2.1 4711");
  struct Case {
    fnd::Dictionary extra;
    bool global, custom;
    std::string customTitle;
  };
  // The global button appears when its entry is 1. The custom button appears when there is a
  // function for it, so a title alone, as in the second case, is taken over but leaves it hidden.
  // An empty title falls back to "Custom".
  for (const Case& c : {Case{{}, false, false, "Custom"},
                        Case{{{"showGlobalButton", 1}, {"customButtonTitle", "Help"}}, true, false, "Help"},
                        Case{{{"showGlobalButton", 0}, {"customFunction", "help"}, {"customButtonTitle", ""}}, false, true, "Custom"}}) {
    Panel panel({node(kind(14, "Buttons", 4, c.extra))}, {}, {{"effectVersion", "1.3"}});
    auto* b = panel.control<ComQuenlarAESpecialButtonsControl>(1);
    ASSERT_TRUE(b);
    EXPECT_EQ(!b->globalButton()->isHidden(), c.global);
    EXPECT_EQ(!b->customButton()->isHidden(), c.custom);
    EXPECT_EQ(b->customButton()->title(), c.customTitle);
    EXPECT_EQ(b->versionString()->stringValue(), "1.3 / 2.1");
  }
  Panel panel({node(kind(14, "Buttons", 4, {{"showGlobalButton", 1}}))});
  // With no "effectVersion" in the configuration, a dash takes the place of the effect's version.
  EXPECT_EQ(panel.control<ComQuenlarAESpecialButtonsControl>(1)->versionString()->stringValue(), "- / 2.1");
  ASSERT_EQ(panel.host->clickControl(1, {14, 14}), PF_Err_NONE);  // the round settings button
  ASSERT_TRUE(ComQuenlarAESettingsController::settingsPanel());
  EXPECT_TRUE(ComQuenlarAESettingsController::settingsPanel()->isVisible());
  // The settings panel is reached through a static function and doesn't go away with this test's
  // panel, so it is hidden again here.
  ComQuenlarAESettingsController::settingsPanel()->orderOut();
}

// --- the text font control --------------------------------------------------------------------

void setValue(aeref::Host& host, PF_ParamIndex i, const fnd::Dictionary& d) {
  auto bytes = *fnd::PropertyListSerialization::dataWithPropertyList(d, fnd::PropertyListFormat::XML);
  PF_Handle h = aeref::Host::newHandle(bytes.size());
  std::memcpy(*h, bytes.data(), bytes.size());
  if (host.params()[size_t(i)].u.arb_d.value) aeref::Host::disposeHandle(host.params()[size_t(i)].u.arb_d.value);
  host.params()[size_t(i)].u.arb_d.value = h;
}

// A family of the machine with several members, and one with a single member.
std::pair<std::string, std::string> families() {
  std::string several, single;
  for (const auto& f : NSFontManager::sharedFontManager().availableFontFamilies()) {
    const size_t n = NSFontManager::sharedFontManager().availableMembersOfFontFamily(f).size();
    if (n > 1 && several.empty()) several = f;
    if (n == 1 && single.empty()) single = f;
  }
  return {several, single};
}

TEST(TextFontControl, MenuOfFamiliesAndStyles) {
  ComQuenlarAETextFontControl c(kind(8, "Font", 5));
  EXPECT_EQ(c.fontMenu()->title(), "Font menu");
  const auto [several, single] = families();
  ASSERT_FALSE(several.empty());
  const auto& dict = c.fontDictionary();
  // Geneva is the font used when nothing else is given or found, so the tests depend on it being
  // in the list.
  ASSERT_TRUE(dict.count("Geneva"));
  const auto& family = dict.at(several);
  ASSERT_TRUE(family.mainMenuItem->submenu());
  EXPECT_EQ(family.mainMenuItem->representedObject(), fnd::Value(several));
  const auto members = NSFontManager::sharedFontManager().availableMembersOfFontFamily(several);
  EXPECT_EQ(family.mainMenuItem->submenu()->numberOfItems(), NSInteger(members.size()));
  // A member that is not the family's plain name is entered under its PostScript name (the last
  // member of a name, where faces share one).
  std::map<std::string, std::string> styles;
  // Entry 0 of a member is its PostScript name and entry 1 its style. Assigning into the map lets
  // a later member replace an earlier one with the same name, which matches what the control
  // keeps.
  for (const auto& m : members) styles[m[0].stringValue()] = m[1].stringValue();
  for (const auto& [ps, style] : styles) {
    if (ps == several) continue;
    ASSERT_TRUE(dict.count(ps));
    EXPECT_EQ(ComQuenlarAETextFontControl::displayNameForFont(dict.at(ps)), several + " (" + style + ")");
    // A style has no top-level item of its own. It points to its family's item, so the main menu
    // can select the family for either name.
    EXPECT_EQ(dict.at(ps).mainMenuItem, family.mainMenuItem);
  }
  EXPECT_EQ(ComQuenlarAETextFontControl::displayNameForFont(family), several);
  if (!single.empty()) {
    EXPECT_FALSE(dict.at(single).mainMenuItem->submenu());
  }

  fnd::Dictionary fresh;
  c.newArbData(fresh);
  EXPECT_EQ(fresh, fnd::dict({{"textFont", "Geneva"}}));
  // The key in the node is "TextFont" and the key in the stored value is "textFont"; they differ
  // in case and are not interchangeable.
  ComQuenlarAETextFontControl withDefault(kind(8, "Font", 5, {{"TextFont", several}}));
  withDefault.newArbData(fresh);
  EXPECT_EQ(fresh, fnd::dict({{"textFont", several}}));
}

TEST(TextFontControl, ShowsFeedsAndReportsMissingFonts) {
  const auto [several, single] = families();
  std::string member;
  // A member whose name equals the family's would be shown like the family itself, so it is passed
  // over. The last suitable member wins.
  for (const auto& m : NSFontManager::sharedFontManager().availableMembersOfFontFamily(several))
    if (m[0].stringValue() != several) member = m[0].stringValue();
  Panel panel({node(kind(8, "Font", 5))});
  auto* font = panel.control<ComQuenlarAETextFontControl>(1);
  ASSERT_TRUE(font);
  struct Case {
    std::string value, shown, fed;
  };
  const std::string styleOf = ComQuenlarAETextFontControl::displayNameForFont(font->fontDictionary().at(member));
  // What is shown and what is fed differ on purpose: a style is shown as "Family (Style)" but fed
  // under its PostScript name. An unknown font keeps its name on display, with a note, while the
  // renderer gets Geneva.
  for (const Case& c : {Case{several, several, several}, Case{member, styleOf, member},
                        Case{"No Such Font", "No Such Font NOT found", "Geneva"}}) {
    setValue(*panel.host, 1, fnd::dict({{"textFont", c.value}}));
    ASSERT_EQ(panel.host->drawControl(1), PF_Err_NONE);
    // The popup that is drawn holds just the current title. The full list of families is in the
    // other one, onScreenPopup.
    ASSERT_EQ(font->offScreenPopup()->numberOfItems(), 1);
    EXPECT_EQ(font->offScreenPopup()->title(), c.shown);
    ASSERT_EQ(panel.host->renderFrame(0), PF_Err_NONE);
    EXPECT_EQ(panel.input("in"), fnd::Value(c.fed));
  }
  // Reported once for the missing name, not on the next render.
  auto count = [&] {
    int n = 0;
    // The comparison counts as 1 or 0, so n is the number of log entries that contain the message.
    for (const auto& r : panel.host->log()) n += r.message.find("The text font 'No Such Font' was not found.") != std::string::npos;
    return n;
  };
  EXPECT_EQ(count(), 1);
  ASSERT_EQ(panel.host->renderFrame(1), PF_Err_NONE);
  EXPECT_EQ(count(), 1);
}

TEST(TextFontControl, ChoosingFromTheMenu) {
  const auto [several, single] = families();
  Panel panel({node(kind(8, "Font", 5, {{"TextFont", "Geneva"}}))});
  auto* font = panel.control<ComQuenlarAETextFontControl>(1);
  ASSERT_TRUE(font);
  ASSERT_EQ(panel.host->drawControl(1), PF_Err_NONE);
  const PF_Point onPopup{150, 12};

  // Dismissed: the value is untouched and Geneva was offered.
  NSInteger offered = -1;
  // The menu runs inside clickControl, which doesn't return until the menu is closed. What the
  // user does must therefore be queued before the click, and the action has to end the menu
  // itself, here with Escape.
  appkit::script::queueAction([&] {
    offered = font->onScreenPopup()->indexOfSelectedItem();
    appkit::script::pressKey(NSEscapeCharacter);
  });
  ASSERT_EQ(panel.host->clickControl(1, onPopup), PF_Err_NONE);
  EXPECT_EQ(offered, font->onScreenPopup()->indexOfItemWithRepresentedObject(std::string("Geneva")));
  EXPECT_EQ(panel.value(1), fnd::dict({{"textFont", "Geneva"}}));
  EXPECT_FALSE(font->auxWindow()->isVisible());
  // The menu opened at the area's bottom-left corner on the screen.
  const PF_LRect area = panel.host->controlFrame(1);
  // The panel's y runs down and the screen's runs up, so the area's lower edge is subtracted from
  // the screen's height to get the window's origin.
  EXPECT_EQ(font->auxWindow()->frame().origin,
            (NSPoint{double(area.left + 100), NSScreen::mainScreen()->frame().height() - (area.bottom + 200)}));
  EXPECT_EQ(font->auxWindow()->frame().width(), 300);

  // A family clicked in the menu becomes the value when the click ends.
  const NSInteger index = font->onScreenPopup()->indexOfItemWithRepresentedObject(several);
  appkit::script::queueAction([&] {
    // The position is asked for inside the action, while the menu is open on the screen. Pressing
    // and releasing at the same point makes a click on the item.
    const NSPoint at = appkit::script::popUpItemLocation(font->onScreenPopup(), index);
    appkit::script::mouseAtScreen(NSEventTypeLeftMouseDown, at);
    appkit::script::mouseAtScreen(NSEventTypeLeftMouseUp, at);
  });
  ASSERT_EQ(panel.host->clickControl(1, onPopup), PF_Err_NONE);
  EXPECT_EQ(panel.value(1), fnd::dict({{"textFont", several}}));

  // A style from a family's submenu arrives through the menu's notification; the current
  // family's style carries a check mark while the menu runs.
  auto sub = font->fontDictionary().at(several).mainMenuItem->submenu();
  const NSInteger last = sub->numberOfItems() - 1;
  bool marked = false;
  // The marks are read before the style is chosen, because they exist while the menu runs. Escape
  // then closes the main menu, and the style chosen in the submenu must still become the value.
  appkit::script::queueAction([&] {
    for (const auto& item : sub->itemArray()) marked = marked || item->state() == NSControlStateValueOn;
    sub->performActionForItemAtIndex(last);
    appkit::script::pressKey(NSEscapeCharacter);
  });
  setValue(*panel.host, 1, fnd::dict({{"textFont", sub->itemAtIndex(0)->representedObject().stringValue()}}));
  ASSERT_EQ(panel.host->clickControl(1, onPopup), PF_Err_NONE);
  // When the first member bears the family's plain name, the value stands for the family and no
  // style is marked. So a mark is expected only when the two names differ.
  EXPECT_EQ(marked, sub->itemAtIndex(0)->representedObject().stringValue() != several);
  EXPECT_EQ(panel.value(1), fnd::dict({{"textFont", sub->itemAtIndex(last)->representedObject()}}));
  // The submenu's items outlive the click, so the mark has to be taken off again or it would still
  // be there the next time the menu opens.
  for (const auto& item : sub->itemArray()) EXPECT_EQ(item->state(), NSControlStateValueOff);
}

// --- image selector and multi-slider ------------------------------------------------------------

// User and local Application Support folders inside a temporary folder while alive.
struct Domains {
  fs::path root = makeTempFolder("aehost-domains");
  // The member initialisers run before the constructor's body, so these copies hold the values
  // from before the change. A variable that was not set is saved as an empty string and put back
  // as one, which the XDG rules treat like an unset one.
  std::string savedHome = getenv("XDG_DATA_HOME") ? getenv("XDG_DATA_HOME") : "";
  std::string savedDirs = getenv("XDG_DATA_DIRS") ? getenv("XDG_DATA_DIRS") : "";
  Domains() {
    setenv("XDG_DATA_HOME", (root / "user").c_str(), 1);
    setenv("XDG_DATA_DIRS", (root / "local").c_str(), 1);
    // The scanner is reset after the variables have changed, so folders it knew before don't carry
    // over into the temporary ones. The destructor does the same after restoring them, and then
    // deletes the files. A Domains object has to be declared before the panels that use it, so
    // that it outlives them.
    ComQuenlarAEFolderScanner::resetForTesting();
  }
  ~Domains() {
    setenv("XDG_DATA_HOME", savedHome.c_str(), 1);
    setenv("XDG_DATA_DIRS", savedDirs.c_str(), 1);
    ComQuenlarAEFolderScanner::resetForTesting();
    fs::remove_all(root);
  }
  // Domain 2 is the local root and domain 1 the user's. The path is worked out at each call, so it
  // follows the variables set above.
  std::string local(const std::string& rel) { return ComQuenlarAEUtils::appSupportFolderInDomain(2) + "/" + rel; }
  std::string user(const std::string& rel) { return ComQuenlarAEUtils::appSupportFolderInDomain(1) + "/" + rel; }
};

void writePicture(const std::string& path, int w, int h) {
  auto rep = NSBitmapImageRep::initWithBitmapDataPlanes(nullptr, w, h, 8, 4, true, false, "NSDeviceRGBColorSpace");
  std::memset(rep->bitmapData(), 200, size_t(rep->bytesPerRow() * rep->pixelsHigh()));
  writeBytes(path, *rep->representationUsingType(NSBitmapImageFileTypePNG));
}

// Separators become "-", so one comparison covers the titles, their order and the grouping.
std::vector<std::string> menuTitles(NSPopUpButton* p) {
  std::vector<std::string> t;
  for (const auto& i : p->itemArray()) t.push_back(i->isSeparatorItem() ? "-" : i->title());
  return t;
}

TEST(ImageSelector, FoldersMenuThumbnailsAndPicking) {
  Domains domains;
  const std::string pictures = domains.local("Dorvix/Pictures");
  // b is written before a, so the menu's order below comes from sorting and not from the order of
  // creation.
  writePicture(pictures + "/b.png", 8, 4);
  writePicture(pictures + "/a.png", 4, 4);
  // A folder with a picture's extension: it is listed in the menu like a picture but must not be
  // fed as one.
  fs::create_directories(pictures + "/folder.png");
  writePicture(domains.user("Dorvix/Pictures") + "/mine.png", 4, 8);
  // Given under the local developer root, the folder is kept relative and looked up under both roots.
  Panel panel({node(kind(16, "Picture", 6, {{"imageSelectorDefaultFolderPath", domains.local("Dorvix") + "/Pictures"},
                                             {"imageSelectorDefaultImageName", "a.png"}}))},
              {}, {{"DeveloperRootFolderPath", "Dorvix"}});
  auto* sel = panel.control<ComQuenlarAEImageSelectorControl>(1);
  ASSERT_TRUE(sel);
  ASSERT_TRUE(sel->getContainerView());  // each copy loads its views on first use
  EXPECT_EQ(sel->defaultImageFolder(), pictures);
  EXPECT_EQ(sel->userImageFolder(), domains.user("Dorvix/Pictures"));
  EXPECT_EQ(panel.value(1), fnd::dict({{"imageDefaultImagePath", pictures + "/a.png"}}));
  EXPECT_EQ(panel.host->params()[1].ui_height, 56);
  // The user's pictures come first, then a separator, then those of the default folder. Titles
  // drop the extension.
  EXPECT_EQ(menuTitles(sel->onScreenPopup()), (std::vector<std::string>{"mine", "-", "a", "b", "folder"}));

  // Thumbnails come on the main loop; the finished scan asks for one re-render at the next draw.
  fnd::RunLoop::main().runUntilIdle();
  EXPECT_TRUE(sel->rerenderPending());
  ASSERT_EQ(panel.host->drawControl(1), PF_Err_NONE);
  // The request to render again travels in the draw command's flags and is cleared by it, so the
  // finished scan causes one new render and not one for each draw.
  EXPECT_TRUE(panel.host->log().back().outFlags & PF_OutFlag_FORCE_RERENDER);
  EXPECT_FALSE(sel->rerenderPending());
  auto thumb = sel->onScreenPopup()->itemAtIndex(3)->image();  // b: 8 × 4
  ASSERT_TRUE(thumb);
  // A thumbnail is 48 high and keeps the proportions: 48 / 4 = 12, so the width is 8 × 12 = 96.
  EXPECT_EQ(thumb->size(), (NSSize{96, 48}));
  EXPECT_EQ(sel->offScreenButton()->title(), "a");

  // Feeding: the picture, a folder as nothing (no message), a missing picture as nothing (message).
  struct Case {
    std::string path, fed;
    bool message;
  };
  for (const Case& c : {Case{pictures + "/b.png", pictures + "/b.png", false}, Case{pictures + "/folder.png", "", false},
                        Case{pictures + "/gone.png", "", true}}) {
    setValue(*panel.host, 1, fnd::dict({{"imageDefaultImagePath", c.path}}));
    ASSERT_EQ(panel.host->renderFrame(0), PF_Err_NONE);
    EXPECT_EQ(panel.input("in"), fnd::Value(c.fed)) << c.path;
    bool said = false;  // on one of the frame's three commands
    // Looking at the last three entries keeps a message from an earlier case out of this one.
    for (size_t i = panel.host->log().size() - 3; i < panel.host->log().size(); ++i)
      said = said || panel.host->log()[i].message.find("the image 'gone.png' was not found") != std::string::npos;
    EXPECT_EQ(said, c.message) << c.path;
  }
  // A value whose picture is not in the menu shows "No image".
  ASSERT_EQ(panel.host->drawControl(1), PF_Err_NONE);
  EXPECT_EQ(sel->offScreenButton()->title(), "No image");

  // Picking "mine" from the menu stores it at the end of the click; "No image" does not exist here.
  const NSInteger mine = sel->onScreenPopup()->indexOfItemWithRepresentedObject(domains.user("Dorvix/Pictures") + "/mine.png");
  appkit::script::queueAction([&] {
    const NSPoint at = appkit::script::popUpItemLocation(sel->onScreenPopup(), mine);
    appkit::script::mouseAtScreen(NSEventTypeLeftMouseDown, at);
    appkit::script::mouseAtScreen(NSEventTypeLeftMouseUp, at);
  });
  ASSERT_EQ(panel.host->clickControl(1, {60, 28}), PF_Err_NONE);
  EXPECT_EQ(panel.value(1), fnd::dict({{"imageDefaultImagePath", domains.user("Dorvix/Pictures") + "/mine.png"}}));
}

TEST(ImageSelector, EmptyFoldersOfferOnlyNoImage) {
  Domains domains;
  fs::create_directories(domains.local("Dorvix/Empty"));
  // With the user domain switched off, the default folder is the only source. It exists but is
  // empty, so the menu has to fall back to its one placeholder item.
  Panel panel({node(kind(16, "Picture", 6, {{"imageSelectorDefaultFolderPath", "Empty"}, {"imageSelectorSearchUserDomain", false}}))},
              {}, {{"DeveloperRootFolderPath", "Dorvix"}});
  auto* sel = panel.control<ComQuenlarAEImageSelectorControl>(1);
  ASSERT_TRUE(sel);
  ASSERT_TRUE(sel->getContainerView());  // each copy loads its views on first use
  EXPECT_EQ(sel->userImageFolder(), "");
  EXPECT_EQ(menuTitles(sel->onScreenPopup()), std::vector<std::string>{"No image"});
  // The placeholder carries this tag in place of a path, which sets it apart from the items for
  // pictures.
  EXPECT_EQ(sel->onScreenPopup()->itemAtIndex(0)->tag(), -10);
  EXPECT_EQ(panel.value(1), fnd::dict({{"imageDefaultImagePath", ""}}));
  // Picking "No image" changes nothing: it has no path.
  appkit::script::queueAction([&] {
    const NSPoint at = appkit::script::popUpItemLocation(sel->onScreenPopup(), 0);
    appkit::script::mouseAtScreen(NSEventTypeLeftMouseDown, at);
    appkit::script::mouseAtScreen(NSEventTypeLeftMouseUp, at);
  });
  ASSERT_EQ(panel.host->clickControl(1, {60, 28}), PF_Err_NONE);
  EXPECT_EQ(panel.value(1), fnd::dict({{"imageDefaultImagePath", ""}}));

  // A missing folder is reported when the control is made.
  Panel missing({node(kind(16, "Picture", 6, {{"imageSelectorDefaultFolderPath", "Nowhere"}}))}, {},
                {{"DeveloperRootFolderPath", "Dorvix"}});
  bool reported = false;
  for (const auto& r : missing.host->log())
    reported = reported || r.message.find("In parameter 'Picture' the image folder was not found.") != std::string::npos;
  EXPECT_TRUE(reported);
  // The user domain is searched here because this node doesn't switch it off, so its folder is
  // created even though the default one was not found.
  EXPECT_TRUE(fs::is_directory(domains.user("Dorvix/Nowhere")));  // the user's folder is made
}

TEST(ImageSelector, ThumbnailsRefuseUnreadablePictures) {
  Domains domains;
  LogCapture log;
  EXPECT_EQ(ComQuenlarAEFolderScanner::thumbnailFromPath(domains.root.string() + "/none.png"), nullptr);
  EXPECT_TRUE(log.contains("Couldn't load image: "));
  writePicture(domains.root.string() + "/wide.png", 30, 10);
  auto t = ComQuenlarAEFolderScanner::thumbnailFromPath(domains.root.string() + "/wide.png");
  ASSERT_TRUE(t);
  // 48 / 10 = 4.8, so the width of 30 becomes 144.
  EXPECT_EQ(t->size(), (NSSize{144, 48}));
}

TEST(MultiSlider, ValuesInterpolateAndFollowTheDrag) {
  const fnd::Dictionary definition{
      {"markers", fnd::Array{fnd::dict({{"key", "low"}, {"value", 0.25}}), fnd::dict({{"key", "high"}, {"value", 0.75}})}},
      {"height", 30}};
  Panel panel({node(kind(17, "Range", 7, {{"multiSliderDefinition", definition},
                                          {"multiSliderValues", fnd::dict({{"low", 0.25}, {"high", 0.75}})}}))});
  auto* ms = panel.control<ComQuenlarAEMultiSliderControl>(1);
  ASSERT_TRUE(ms);
  EXPECT_EQ(panel.host->params()[1].ui_height, 30);
  fnd::Dictionary out;
  // The left value decides which keys there are. "a" goes halfway from 0 to 1, "b" has no partner
  // on the right and is blended with 0, so 2.0 becomes 1.0, and "c", which is only on the right,
  // is dropped.
  ms->interpolateArbData(fnd::dict({{"qcInputDict", fnd::dict({{"a", 0.0}, {"b", 2.0}})}}),
                         fnd::dict({{"qcInputDict", fnd::dict({{"a", 1.0}, {"c", 5.0}})}}), out, 0.5);
  EXPECT_EQ(out, fnd::dict({{"qcInputDict", fnd::dict({{"a", 0.5}, {"b", 1.0}})}}));

  // Drag the low marker from its place to the middle; the value follows every drag.
  ASSERT_EQ(panel.host->drawControl(1), PF_Err_NONE);
  // The press has to land on the marker, so its place is asked from the view once the control has
  // been drawn, instead of being worked out here.
  const double x = ms->multiSliderView()->xForValue(0.25);
  std::vector<fnd::Value> seen;
  ASSERT_EQ(panel.host->clickControl(1, {A_long(x), 15}, {{100, 15}, {150, 15}}), PF_Err_NONE);
  const auto v = panel.value(1);
  // The track leaves 8 points free at either end of the 300, so x = 150 stands for 142 / 284 =
  // 0.5.
  const double mid = (150 - 8) / (300.0 - 16);
  EXPECT_NEAR(fnd::Value(v)["qcInputDict"]["low"].doubleValue(), mid, 1e-9);
  // The other marker was not touched, so its value is compared exactly and without a tolerance.
  EXPECT_EQ(fnd::Value(v)["qcInputDict"]["high"].doubleValue(), 0.75);
  EXPECT_FALSE(ms->multiSliderView()->userIsDragging());
  ASSERT_EQ(panel.host->renderFrame(0), PF_Err_NONE);
  // The renderer gets the contents of "qcInputDict" and not the wrapper around it, together with
  // the drag state, which has to be false once the click is over.
  const fnd::Value fed = panel.input("in");
  EXPECT_NEAR(fed["low"].doubleValue(), mid, 1e-9);
  EXPECT_EQ(fed["userIsDragging"], fnd::Value(false));
}

}  // namespace

namespace {

TEST(CustomControls, InterfaceMadeOffTheMainThreadIsQueued) {
  // The queue belongs to the main run loop, so the test's thread has to be the main one for
  // runUntilIdle to work it off here.
  fnd::RunLoop::main().makeCurrentThreadMain();
  CustomKinds kinds;
  // Makes the control on another thread and waits for that thread to end. The main thread is
  // blocked in join meanwhile, so a constructor that waited for the main loop would never return.
  auto makeElsewhere = [] {
    std::shared_ptr<ComQuenlarAEControl> made;
    std::thread([&] {
      ComQuenlarAEAEInfo info(nullptr, nullptr, nullptr, nullptr, nullptr);
      made = ComQuenlarAEControl::controlsWithDict(kind(14, "Buttons", 4), info).at(0);
    }).join();
    return made;
  };
  auto made = makeElsewhere();
  auto* buttons = dynamic_cast<ComQuenlarAESpecialButtonsControl*>(made.get());
  ASSERT_TRUE(buttons);
  EXPECT_FALSE(buttons->getContainerView());  // queued, not waited for
  fnd::RunLoop::main().runUntilIdle();
  EXPECT_TRUE(buttons->getContainerView());
  // A control released before its turn comes is skipped.
  auto gone = makeElsewhere();
  // The queued work still refers to this control when it is released. Running the loop must get
  // past that entry without touching the object; the check is that the test comes through.
  gone.reset();
  fnd::RunLoop::main().runUntilIdle();
}

}  // namespace

namespace {

// The plain button cell's bezel: a vertical gradient between 0.8 L + 0.25 and 0.65 L + 0.15 (reversed
// when pressed), at 0.4 opacity when disabled.
TEST(Cells, ButtonBezelFollowsBrightnessAndState) {
  const double l = ComQuenlarAEUIUtils::uiBrightnessLevel();
  // hi and lo are the two end colours on a scale of 255. At a brightness of 0.2, hi is 255 × 0.41
  // = 104.55 and lo is 255 × 0.28 = 71.4.
  const double hi = 255 * (0.8 * l + 0.25), lo = 255 * (0.65 * l + 0.15);
  auto button = std::make_shared<NSButton>(NSRect{{0, 0}, {80, 40}}, std::make_shared<ComQuenlarAEButtonCell>());
  // With an empty title, no letters can cover the middle column, where the pixels are read.
  button->setTitle("");
  struct Case {
    bool pressed, enabled;
    double bottom, top, alpha;
  };
  // Pressing swaps the two ends and leaves the opacity alone. Disabling keeps the colours and
  // brings the alpha down to 0.4 × 255 = 102.
  for (const Case& c : {Case{false, true, hi, lo, 255}, Case{true, true, lo, hi, 255}, Case{false, false, hi, lo, 0.4 * 255}}) {
    button->setHighlighted(c.pressed);
    button->setEnabled(c.enabled);
    auto rep = appkit::script::renderView(button.get());
    ASSERT_TRUE(rep);
    auto at = [&](int y) {  // row y from the top, in the middle column
      double px[4];
      rep->getPixelComponents(40, y, px);
      return std::array<double, 2>{px[0] * 255, px[3] * 255};
    };
    // Both rows lie four rows in from their edge, which keeps the samples off the border. The
    // centre of such a row is 4.5 / 40, about 0.11, of the way along the gradient, the share used
    // below.
    const auto top = at(4), bottom = at(35);
    EXPECT_NEAR(top[1], c.alpha, 2) << c.pressed << c.enabled;
    // Near the ends the gradient has gone about a tenth of the way from its end colours.
    EXPECT_NEAR(bottom[0], c.bottom + (c.top - c.bottom) * 0.11, 6) << c.pressed << c.enabled;
    EXPECT_NEAR(top[0], c.top + (c.bottom - c.top) * 0.11, 6) << c.pressed << c.enabled;
  }
}

}  // namespace

namespace {

// Looks through the window's direct subviews, not deeper. It gives null when no button bears the
// title, and the callers use the result at once, so the titles must match the dialog's. The button
// still belongs to its view.
NSButton* buttonTitled(NSWindow* w, const std::string& title) {
  for (const auto& v : w->contentView()->subviews())
    if (auto* b = dynamic_cast<NSButton*>(v.get()); b && b->title() == title) return b;
  return nullptr;
}

TEST(StringControl, DialogEditsTheText) {
  Panel panel({node(kind(9, "Title", 4, {{"String", "hello"}}))});
  auto* sc = panel.control<ComQuenlarAEStringControl>(1);
  // Asking for the container makes the control load its views, so it has to come before the window
  // and the text view are used.
  ASSERT_TRUE(sc && sc->getContainerView());
  EXPECT_EQ(sc->window()->title(), "Title");
  EXPECT_EQ(panel.host->params()[1].flags & PF_ParamFlag_CANNOT_INTERP, PF_ParamFlag_CANNOT_INTERP);
  const PF_Point onText{100, 12};
  // Reads the host's change flag. The value alone could not tell a cancelled dialog from one
  // confirmed with the same text.
  auto changed = [&] { return (panel.host->params()[1].uu.change_flags & PF_ChangeFlag_CHANGED_VALUE) != 0; };

  // Cancelled, and closed: nothing changes; the dialog keeps the place it was left at.
  std::string shown;
  // The dialog is modal and runs inside clickControl, so its user is queued beforehand. Moving the
  // window before Cancel shows that its place is kept even when the text is not.
  appkit::script::queueAction([&] {
    shown = sc->textView()->stringValue();
    sc->window()->setFrameOrigin({50, 60});
    buttonTitled(sc->window(), "Cancel")->performClick(nullptr);
  });
  ASSERT_EQ(panel.host->clickControl(1, onText), PF_Err_NONE);
  EXPECT_EQ(shown, "hello");
  EXPECT_FALSE(sc->window()->isVisible());
  EXPECT_EQ(sc->windowOrigin(), (NSPoint{50, 60}));
  // Closing the window counts as cancelling, so neither the text nor the change flag may be
  // affected.
  appkit::script::queueAction([&] { sc->window()->performClose(); });
  ASSERT_EQ(panel.host->clickControl(1, onText), PF_Err_NONE);
  EXPECT_FALSE(changed());
  EXPECT_EQ(panel.value(1), fnd::dict({{"StringValue", "hello"}}));

  // OK with the text unchanged still marks the value changed.
  NSPoint openedAt{};
  appkit::script::queueAction([&] {
    openedAt = sc->window()->frame().origin;
    buttonTitled(sc->window(), "OK")->performClick(nullptr);
  });
  ASSERT_EQ(panel.host->clickControl(1, onText), PF_Err_NONE);
  EXPECT_EQ(openedAt, (NSPoint{50, 60}));
  EXPECT_TRUE(changed());

  // Typed text replaces the value on OK; the parameter area shows it at the next draw.
  appkit::script::queueAction([&] {
    appkit::script::click(sc->textView(), {10, 10});
    appkit::script::typeText("world");
    // OK is queued from inside the action and not pressed right away, so that the click and the
    // typed keys are handled before the dialog closes.
    appkit::script::queueAction([&] { buttonTitled(sc->window(), "OK")->performClick(nullptr); });
  });
  ASSERT_EQ(panel.host->clickControl(1, onText), PF_Err_NONE);
  EXPECT_EQ(panel.value(1), fnd::dict({{"StringValue", "world"}}));
  ASSERT_EQ(panel.host->drawControl(1), PF_Err_NONE);
  EXPECT_EQ(sc->embeddedTextView()->stringValue(), "world");

  // Nobody to answer (the queue runs dry): the dialog is cancelled rather than waited for.
  ASSERT_EQ(panel.host->clickControl(1, onText), PF_Err_NONE);
  EXPECT_EQ(panel.value(1), fnd::dict({{"StringValue", "world"}}));
}

}  // namespace
