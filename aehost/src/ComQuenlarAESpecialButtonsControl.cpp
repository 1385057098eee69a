/*
 * Implements a parameter row with a settings button, an optional custom button and a version text,
 * together with the cells that draw controls to match the host's interface brightness.
 * copyWithInfo makes a control and has setupUI load its views, wire the button actions and apply
 * the configuration; setEffect later refreshes the version text once an effect is known. The cells
 * share one scheme: greys are computed from the current brightness level at each draw, the bezel
 * goes down first, and the text is centred vertically on top.
 */
#include "aehost/ComQuenlarAESpecialButtonsControl.h"

#include "aehost/ComQuenlarAEEffect.h"
#include "aehost/ComQuenlarAESettingsController.h"
#include "aehost/ComQuenlarAEUIUtils.h"
#include "aehost/Log.h"
#include "appkit/NSBezierPath.h"
#include "foundation/bundle.h"
#include "foundation/run_loop.h"

#include <mutex>

namespace {

std::mutex gVersionLock;
// While set, this replaces the version read from the bundle. Access it only under gVersionLock, as
// it may be written and read from different threads.
std::optional<std::string> gFrameworkVersion;

std::string frameworkVersionString() {
  {
    std::lock_guard g(gVersionLock);
    if (gFrameworkVersion) return *gFrameworkVersion;
  }
  // The address of this very function finds the bundle that contains this code, which need not be
  // the application's main bundle. No bundle gives an empty string.
  auto bundle = fnd::Bundle::bundleContainingAddress(reinterpret_cast<const void*>(&frameworkVersionString));
  return bundle ? bundle->objectForInfoDictionaryKey("CFBundleVersion").stringValue() : std::string();
}

std::shared_ptr<NSColor> white(double level, double alpha) { return NSColor::colorWithDeviceWhite(level, alpha); }

}  // namespace

void ComQuenlarAESpecialButtonsControl::setFrameworkVersionString(const std::string& version) {
  std::lock_guard g(gVersionLock);
  gFrameworkVersion = version;
}

ComQuenlarAESpecialButtonsControl::ComQuenlarAESpecialButtonsControl(fnd::Dictionary nodeData)
    : ComQuenlarAECustomControl(std::move(nodeData)) {
  // Flags are added with |= to keep those the base constructor has set.
  flags_ |= PF_ParamFlag_CANNOT_TIME_VARY;
  uiFlags_ |= PF_PUI_TOPIC;
  paramType_ = PF_Param_NO_DATA;  // the interface comes from withInterface (see the makers)
}

std::shared_ptr<ComQuenlarAEControl> ComQuenlarAESpecialButtonsControl::copyWithInfo(ComQuenlarAEAEInfo&) const {
  // The copy starts from the node data alone; copyBaseInto must run before setupUI, so that the
  // interface is built on a control whose base state is already in place.
  auto copy = std::make_shared<ComQuenlarAESpecialButtonsControl>(nodeData_);
  copyBaseInto(*copy);
  return withInterface<ComQuenlarAESpecialButtonsControl>(copy, [](ComQuenlarAESpecialButtonsControl& c) { c.setupUI(); });
}

void ComQuenlarAESpecialButtonsControl::setupUI() {
  if (!isMain()) return;
  // When loading fails the outlets stay as they were, which is why the other methods test each
  // view before using it.
  auto o = loadNib("SpecialButtonsParameter");
  if (!o) {
    AELOG("Couldn't instantiate special buttons nib");
    return;
  }
  containerView_ = o->outlet<NSView>("_containerView");
  globalButton_ = o->outlet<NSButton>("_globalButton");
  customButton_ = o->outlet<NSButton>("_customButton");
  versionString_ = o->outlet<NSTextField>("_versionString");
  // The handlers capture this as a raw pointer, so they may run only while this control is alive.
  o->setActionHandler("globalButtonPressed:", [this](NSObject*) { globalButtonPressed(); });
  o->setActionHandler("customButtonPressed:", [this](NSObject*) { customButtonPressed(); });
  // Shown only for a configured integer above 0.
  if (globalButton_) globalButton_->setHidden(!(config("showGlobalButton").integerValue() > 0));
  const std::string title = config("customButtonTitle").stringValue();
  if (customButton_ && !title.empty()) customButton_->setTitle(title);
  customFunction_ = config("customFunction").stringValue();
  // Without a function to call the custom button would do nothing, so it is hidden, even if a
  // title was configured.
  if (customButton_) customButton_->setHidden(customFunction_.empty());
  updateVersionString();
}

void ComQuenlarAESpecialButtonsControl::updateVersionString() {
  if (!versionString_) return;
  std::string effectVersion;
  if (effect_ && effect_->pluginDict()) effectVersion = effect_->pluginDict()->get("effectVersion").stringValue();
  std::string framework = frameworkVersionString();
  // Keeps the part before the first space: "4.2 (118)" becomes "4.2". With no space, find returns
  // npos and substr keeps the whole string.
  framework = framework.substr(0, framework.find(' '));
  versionString_->setStringValue((effectVersion.empty() ? "-" : effectVersion) + " / " +
                                 (framework.empty() ? "-" : framework));
}

void ComQuenlarAESpecialButtonsControl::setEffect(ComQuenlarAEEffect* effect) {
  ComQuenlarAECustomControl::setEffect(effect);
  // Setting a null effect leaves the last version text on display.
  if (effect) updateVersionString();
}

void ComQuenlarAESpecialButtonsControl::globalButtonPressed() { ComQuenlarAESettingsController::showWindow(); }

void ComQuenlarAESpecialButtonsControl::setEnabled(bool enabled, ComQuenlarAEAEInfo& info) {
  ComQuenlarAECustomControl::setEnabled(enabled, info);
  if (globalButton_) globalButton_->setEnabled(enabled);
  if (customButton_) customButton_->setEnabled(enabled);
}

// ---------------------------------------------------------------------------------------------
// Cells

namespace {

// Black on a bright interface, white on a dark one.
std::shared_ptr<NSColor> titleColor(bool enabled) { return white(ComQuenlarAEUIUtils::isBright() ? 0 : 1, enabled ? 1 : 0.4); }

}  // namespace

void ComQuenlarAETextFieldCell::drawWithFrame(const NSRect& f, NSView* v) {
  if (isBezeled()) {
    const double l = ComQuenlarAEUIUtils::uiBrightnessLevel();
    const bool bright = ComQuenlarAEUIUtils::isBright();
    // The field stands out by a small step and its border by a larger one, darker on a bright
    // interface and lighter on a dark one. At level 0.8, if bright, the fill is 0.75 and the
    // border 0.55.
    white(bright ? l - 0.05 : l + 0.05, 1)->setFill();
    NSRectFill(f);
    white(bright ? l - 0.25 : l + 0.25, 1)->setFill();
    NSFrameRect(f);
  }
  drawInteriorWithFrame(f, v);
}

void ComQuenlarAETextFieldCell::drawInteriorWithFrame(const NSRect& f, NSView*) {
  const std::string s = stringValue();
  if (s.empty()) return;
  NSStringAttributes a = textAttributes();
  a.foregroundColor = titleColor(isEnabled());
  // With a bezel the text moves in by 1 at the left and right, clear of the border; the height is
  // left alone because the text is centred on midY.
  const NSRect t = titleRectForBounds(f.insetBy(isBezeled() ? 1 : 0, 0));
  const double h = NSStringSize(s, a).height;
  NSStringDrawInRect(s, {{t.origin.x, t.midY() - h / 2}, {t.width(), h}}, a);
}

void ComQuenlarAEButtonCell::drawWithFrame(const NSRect& f, NSView* v) {
  // Painting order matters: the bezel is filled, so drawing it later would cover the image and
  // title.
  if (isBordered()) drawBezelWithFrame(f, v);
  if (image()) drawImage(image(), f, v);
  if (!title().empty()) drawTitle(title(), f, v);
}

void ComQuenlarAEButtonCell::fillBezel(const std::shared_ptr<NSBezierPath>& path, bool pressed, const NSRect& f) {
  const double l = ComQuenlarAEUIUtils::uiBrightnessLevel();
  const double a = opacity();
  // At level 0.5 these are 0.65 and 0.475, with an outline of 0.35. Pressing swaps the two ends of
  // the gradient, so the button looks sunken without needing other colours.
  const double hi = 0.8 * l + 0.25, lo = 0.65 * l + 0.15;
  auto gradient = NSGradient::gradientWithColors({white(pressed ? lo : hi, a), white(pressed ? hi : lo, a)});
  if (gradient) gradient->drawInBezierPath(*path, 90);
  white(0.7 * l, a)->setStroke();
  path->stroke();
  (void)f;
}

void ComQuenlarAEButtonCell::drawBezelWithFrame(const NSRect& f, NSView*) {
  // The outline is centred on the path, so the half-point inset keeps a stroke of width 1 inside
  // the frame.
  fillBezel(NSBezierPath::bezierPathWithRoundedRect(f.insetBy(0.5, 0.5), 6, 6), isPressed(), f);
}

void ComQuenlarAEButtonCell::drawImage(const std::shared_ptr<NSImage>& image, const NSRect& f, NSView*) {
  const NSSize s = image->size();
  image->drawInRect({{f.midX() - s.width / 2, f.midY() - s.height / 2}, s}, {}, NSCompositingOperationSourceOver,
                    opacity());
}

void ComQuenlarAEButtonCell::drawTitle(const std::string& t, const NSRect& f, NSView*) {
  NSStringAttributes a = textAttributes();
  a.foregroundColor = titleColor(isEnabled());
  a.alignment = NSTextAlignmentCenter;
  const double h = NSStringSize(t, a).height;
  NSStringDrawInRect(t, {{f.minX() + 2, f.midY() - h / 2}, {f.width() - 4, h}}, a);
}

void ComQuenlarAERoundButtonCell::drawBezelWithFrame(const NSRect& f, NSView*) {
  fillBezel(NSBezierPath::bezierPathWithOvalInRect(f.insetBy(0.5, 0.5)), isPressed(), f);
}

void ComQuenlarAERoundButtonCell::drawImage(const std::shared_ptr<NSImage>& image, const NSRect& f, NSView* v) {
  // The image is inverted on a dark interface, except while pressed, when the original is shown.
  // If the inversion yields no image, nothing is drawn.
  const bool invert = !ComQuenlarAEUIUtils::isBright() && !isPressed();
  auto shown = invert ? ComQuenlarAEUIUtils::invertedImage(image) : image;
  if (shown) ComQuenlarAEButtonCell::drawImage(shown, f, v);
}

void ComQuenlarAERoundButtonCell::drawTitle(const std::string& t, const NSRect& f, NSView*) {
  NSStringAttributes a = textAttributes();
  const bool bright = ComQuenlarAEUIUtils::isBright();
  // White text is softened to 0.8 of its opacity: on a dark interface enabled text gets 0.8 and
  // disabled text 0.32, against 1 and 0.4 on a bright one.
  a.foregroundColor = white(bright ? 0 : 1, (isEnabled() ? 1 : 0.4) * (bright ? 1 : 0.8));
  a.alignment = NSTextAlignmentCenter;
  const double h = NSStringSize(t, a).height;
  NSStringDrawInRect(t, {{f.minX() + 2, f.midY() - h / 2}, {f.width() - 4, h}}, a);
}

void ComQuenlarAEPopUpButtonCell::drawWithFrame(const NSRect& f, NSView* v) {
  drawBezelWithFrame(f, v);
  // The selected item's title comes from the pop-up button being drawn; with another kind of view
  // the cell's own title is used.
  auto* popup = dynamic_cast<NSPopUpButton*>(v);
  const std::string t = popup ? popup->title() : title();
  if (t.empty()) return;
  NSStringAttributes a = textAttributes();
  a.foregroundColor = titleColor(isEnabled());
  const double h = NSStringSize(t, a).height;
  // Text starts 8 from the left and ends 16 before the right edge, leaving a gap of 4 before the
  // arrows, which start 12 from that edge.
  NSStringDrawInRect(t, {{f.minX() + 8, f.midY() - h / 2}, {f.width() - 24, h}}, a);
}

void ComQuenlarAEPopUpButtonCell::drawBezelWithFrame(const NSRect& f, NSView*) {
  fillBezel(NSBezierPath::bezierPathWithRoundedRect(f.insetBy(0.5, 0.5), 4, 4), isPressed(), f);
  // Two triangles, 6 wide and 4 high, point away from the middle line with a gap of 3 between
  // their bases. Both are subpaths of one path, so a single fill paints them.
  const double x0 = f.maxX() - 12, cy = f.midY();
  auto arrows = NSBezierPath::bezierPath();
  arrows->moveToPoint({x0, cy - 1.5});
  arrows->lineToPoint({x0 + 6, cy - 1.5});
  arrows->lineToPoint({x0 + 3, cy - 5.5});
  arrows->closePath();
  arrows->moveToPoint({x0, cy + 1.5});
  arrows->lineToPoint({x0 + 6, cy + 1.5});
  arrows->lineToPoint({x0 + 3, cy + 5.5});
  arrows->closePath();
  white(ComQuenlarAEUIUtils::isBright() ? 0.2 : 0.8, opacity())->setFill();
  arrows->fill();
}

aehost::CellPopUpButton::CellPopUpButton(NSRect frame) : NSPopUpButton(frame) {
  auto cell = std::make_shared<ComQuenlarAEPopUpButtonCell>();
  setCell(cell);
}

// Draws the full bounds whatever part was asked for, and passes this so that the cell can find the
// button's title.
void aehost::CellPopUpButton::drawRect(const NSRect&) { cell()->drawWithFrame(bounds(), this); }
