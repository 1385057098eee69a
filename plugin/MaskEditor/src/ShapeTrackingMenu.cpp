// The tracking controller on screen: its menu of track commands, the track-data context menu, the
// tracking-options dialog, help, the debug listing and copy and paste of track data.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>

#include "appkit/NSApplication.h"
#include "appkit/NSBezierPath.h"
#include "appkit/NSBox.h"
#include "appkit/NSButton.h"
#include "appkit/NSColor.h"
#include "appkit/NSFont.h"
#include "appkit/NSNib.h"
#include "appkit/NSSlider.h"
#include "appkit/NSTextField.h"
#include "appkit/NSWindow.h"
#include "appkit/NSWorkspace.h"
#include "foundation/archive.h"
#include "foundation/run_loop.h"
#include "maskeditor/ShapeClipboard.h"
#include "maskeditor/ShapeKeyframeController.h"
#include "maskeditor/ShapeTrackingController.h"
#include "misc/BundleResources.h"
#include "misc/Log.h"
#include "osc/Pasteboard.h"

namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

// The key under which buildOptions registers itself below and by which runTrackingOptionsDialog
// loads the window, so both uses must go through this constant.
constexpr const char* kOptionsNib = "STTrackerOptions";
constexpr const char* kHelpResource = "STFennickTrackerHelp";

// The pattern must consume exactly one double. The result is cut at 63 characters, which is ample
// for the slider labels it serves.
std::string format(const char* f, double v) {
  char s[64];
  std::snprintf(s, sizeof s, f, v);
  return s;
}

// Rounds to the nearest hundredth, halves upwards: 1.237 becomes floor(123.7 + 0.5) = 124, hence
// 1.24. The scale label and the stored scale both go through here, so the user gets the value that
// was displayed.
double hundredths(double v) { return std::floor(v * 100 + 0.5) * 0.01; }

// One menu button. The tag ties it to its action in menuItemSelected and to its tip in
// infoForActivePart; an empty image name means that no picture is loaded for it.
struct ItemInfo {
  NSInteger tag;
  const char* image;
  const char* tip;
};
// On screen left to right.
constexpr ItemInfo kItems[] = {
    {ComQuenlarFxShapeTrackingController::kIndicator, "STTrackIndicatorNone", ""},
    {ComQuenlarFxShapeTrackingController::kTrackBackward, "STTrackBackward", "Track in Backward Direction"},
    {ComQuenlarFxShapeTrackingController::kStop, "", "Stop Tracking"},
    {ComQuenlarFxShapeTrackingController::kTrackForward, "STTrackForward", "Track in Forward Direction"},
    {ComQuenlarFxShapeTrackingController::kOptions, "STOptions", "Tracking Options"},
    {ComQuenlarFxShapeTrackingController::kApplyTransform, "STApplyTransform_Enabled", "Apply Transformation"},
    {ComQuenlarFxShapeTrackingController::kHelp, "STHelp", "Help"}};

// These names serve twice: as image resources and as the remembered state of the indicator, from
// which indicatorTip picks its text.
constexpr const char* kIndicatorOk = "STTrackIndicatorOk";
constexpr const char* kIndicatorInterpolated = "STTrackIndicatorInterpolated";
constexpr const char* kIndicatorNone = "STTrackIndicatorNone";
// Takes a std::string so that the comparisons go by content rather than by pointer. An empty name,
// as before the first drawing, falls through to the "No Tracking Data" text.
const char* indicatorTip(const std::string& image) {
  if (image == kIndicatorOk) return "Tracking Data Ok\nClick to Delete Tracking Data ...";
  if (image == kIndicatorInterpolated) return "Tracking Data Interpolated\nClick to Delete Tracking Data ...";
  return "No Tracking Data at this Frame\nClick to Delete Tracking Data ...";
}

std::shared_ptr<NSTextField> label(NSRect f, const std::string& text) {
  auto l = NSTextField::labelWithString(text);
  l->setFrame(f);
  return l;
}

// Each entry carries its own tag, so callers can read a choice by value as well as by position.
std::shared_ptr<NSPopUpButton> popup(NSRect f, const std::vector<std::pair<std::string, NSInteger>>& items) {
  auto p = std::make_shared<NSPopUpButton>(f);
  for (const auto& [title, tag] : items) {
    p->addItemWithTitle(title);
    p->lastItem()->setTag(tag);
  }
  return p;
}

// The options window: tracking settings on top, the processing of the tracked transforms below.
bool buildOptions(NSNibLoadContext& ctx) {
  auto window = std::make_shared<NSPanel>(NSMakeRect(200, 200, 440, 330), NSWindowStyleMaskTitled);
  NSView* content = window->contentView();
  // Puts a view into the window and, when an outlet name is given, hands it to the controller
  // under that name. The name must be one that setDialogOutlet knows, or the controller never gets
  // hold of the view.
  auto add = [&](const std::shared_ptr<NSView>& v, const char* outlet) {
    content->addSubview(v);
    if (outlet) ctx.connectOutlet(outlet, v);
  };
  add(label(NSMakeRect(20, 292, 140, 20), "Motion Model:"), nullptr);
  // The dialog stores the index of the chosen entry as trackModel_, not its tag. Reordering or
  // inserting entries would therefore change the meaning of values already stored.
  add(popup(NSMakeRect(170, 290, 250, 24), {{"Affine", 0},
                                           {"Perspective", 1},
                                           {"Translation", 2},
                                           {"Translation, Rotation & Scale", 3},
                                           {"Translation & Scale", 4},
                                           {"Rotation", 5}}),
      "trackModelPopup");
  add(label(NSMakeRect(20, 262, 140, 20), "Quality:"), nullptr);
  // Read by index too, like the motion model.
  add(popup(NSMakeRect(170, 260, 250, 24), {{"Fast", 0}, {"Normal", 1}, {"Best", 2}}), "trackQualityPopup");
  add(label(NSMakeRect(20, 232, 140, 20), "Drift Compensation:"), nullptr);
  // Here the tag counts: it is the interval in frames, with 0 for off. "Every 10 Frames" sits at
  // index 2 but is stored as 10, so entries may be reordered freely.
  add(popup(NSMakeRect(170, 230, 250, 24), {{"Off", 0}, {"Every 5 Frames", 5}, {"Every 10 Frames", 10},
                                           {"Every 20 Frames", 20}, {"Every 50 Frames", 50}}),
      "driftCompensationPopup");
  // The caption has an outlet, unlike the other captions, because the dialog hides it together
  // with its popup.
  add(label(NSMakeRect(20, 202, 140, 20), "Device:"), "trackDeviceLabel");
  add(std::make_shared<NSPopUpButton>(NSMakeRect(170, 200, 250, 24)), "trackDevicePopup");

  // Builds one row: a fixed caption, the slider, and at the right an empty label that the slider's
  // action fills with the current value. The row goes into the given view, so y counts from the
  // bottom of that view.
  auto slider = [&](double y, const char* title, double lo, double hi, const SEL& action, const char* outlet,
                    const char* labelOutlet, NSView* into) {
    into->addSubview(label(NSMakeRect(20, y + 2, 140, 20), title));
    auto s = std::make_shared<NSSlider>(NSMakeRect(170, y, 180, 24));
    s->setMinValue(lo);
    s->setMaxValue(hi);
    into->addSubview(s);
    ctx.connectAction(s.get(), action);
    ctx.connectOutlet(outlet, s);
    auto l = label(NSMakeRect(360, y + 2, 70, 20), "");
    into->addSubview(l);
    ctx.connectOutlet(labelOutlet, l);
  };
  slider(166, "Scale:", 0.5, 2.0, "trackingDataScaleSliderAction:", "trackingDataScaleSlider",
         "trackingDataScaleLabel", content);
  slider(136, "Smooth:", 0.0, 5.0, "trackingDataSmoothSliderAction:", "trackingDataSmoothSlider",
         "trackingDataSmoothLabel", content);
  add(label(NSMakeRect(20, 108, 140, 20), "Motion Blur:"), nullptr);
  // The tags are running numbers, not sample counts: "8 Samples" is stored as 2. Tag 0 is what
  // trackingDataMotionBlurPopupAction takes as off.
  auto blur = popup(NSMakeRect(170, 106, 250, 24), {{"Off", 0}, {"4 Samples", 1}, {"8 Samples", 2}, {"16 Samples", 3}});
  ctx.connectAction(blur.get(), "trackingDataMotionBlurPopupAction:");
  add(blur, "trackingDataMotionBlurPopup");
  // The shutter-angle row gets a box of its own so that the motion-blur popup can grey out the
  // whole row by walking the box's subviews.
  auto box = std::make_shared<NSBox>(NSMakeRect(0, 62, 440, 40));
  box->setTitle("");
  add(box, "shutterAngleBox");
  // The 4 is measured inside the box, which itself starts at 62 in the window.
  slider(4, "Shutter Angle:", 0.0, 720.0, "trackingDataShutterAngleAction:", "trackingDataShutterAngleSlider",
         "trackingDataShutterAngleLabel", box->contentView());

  // The button is made without target and action; connectAction supplies them by name. Each name
  // must match a handler that setUpMenu registers on the owner.
  auto button = [&](NSRect f, const char* title, const SEL& action, const char* outlet) {
    auto b = NSButton::buttonWithTitle(title, nullptr, "");
    b->setFrame(f);
    ctx.connectAction(b.get(), action);
    add(b, outlet);
  };
  button(NSMakeRect(20, 16, 100, 28), "Reset", "trackDataProcessOptionsDialogReset:", nullptr);
  button(NSMakeRect(230, 16, 90, 28), "Cancel", "trackingOptionsDialogCancel:", nullptr);
  button(NSMakeRect(330, 16, 90, 28), "OK", "trackingOptionsDialogOk:", "okButton");
  // This outlet sets optionsWindow_, which runTrackingOptionsDialog tests after loading to see
  // whether the window arrived.
  ctx.connectOutlet("window", window);
  ctx.addTopLevelObject(window);
  return true;
}
// Registered during static initialisation, so the window can be loaded by name without this file
// being called first.
NSNibRegistration gOptionsNib(kOptionsNib, buildOptions);

// A mapper object, or one from the dictionary of its keys (files and the pasteboard).
SampleTimeMapperRef mapperFromValue(const fnd::Value& v) {
  if (auto m = v.objectAs<ComQuenlarFxSampleTimeMapper>()) return m;
  const fnd::Dictionary* d = v.dictionary();
  if (!d) return nullptr;
  auto get = [&](const char* k) {
    auto it = d->find(k);
    return it == d->end() ? fnd::Value() : it->second;
  };
  // A time scale that is absent, zero or negative gives no mapper, and a paste then keeps the
  // mapper already in use.
  const std::int32_t scale = get("timeScale").intValue(0);
  if (scale <= 0) return nullptr;
  // Explicit sample times take precedence over a constant frame duration; frameDuration is looked
  // at only when there is no such array.
  if (const fnd::Array* values = get("sampleTimeValues").array()) {
    std::vector<std::int64_t> times;
    for (const fnd::Value& t : *values) times.push_back(t.integerValue());
    return ComQuenlarFxVariableDurSampleTimeMapper::initWithSampleTimeValues(times, scale);
  }
  const std::int64_t duration = get("frameDuration").integerValue(0);
  return duration > 0 ? ComQuenlarFxEqualDurSampleTimeMapper::initWithFrameDuration(duration, scale) : nullptr;
}

}  // namespace

// What the menu's items, the context menu and the dialog's controls send their actions to.
class ComQuenlarFxShapeTrackingController::DialogOwner : public NSObject, public NSNibOwner {
 public:
  // The back pointer does not own the controller. The controller holds this object in owner_, and
  // the pointer must not be used once the controller is gone.
  explicit DialogOwner(ComQuenlarFxShapeTrackingController* c) : c_(c) {}
  // Outlets arrive here while the nib loads and are passed straight on, so the views end up in the
  // controller's members and not in this object.
  bool setOutlet(const std::string& name, const id& object) override { return c_->setDialogOutlet(name, object); }
  // Reports the controller's class name, since this object stands in for the controller as the
  // nib's owner.
  std::string className() const override { return "ComQuenlarFxShapeTrackingController"; }

 private:
  ComQuenlarFxShapeTrackingController* c_;
};

// Null until setUpMenu has run.
NSObject* ComQuenlarFxShapeTrackingController::dialogOwner() const { return owner_.get(); }

// Draws the face of the Stop button: a white plate set 2 points inside a 27 by 18 image, with the
// percentage centred on it when enabled. Text 15 points wide starts at x = (27 - 15) / 2 = 6.
std::shared_ptr<NSImage> ComQuenlarFxShapeTrackingController::imageForProgress(double progress, bool enable) {
  auto image = NSImage::imageWithSize({27, 18});
  image->lockFocus();
  NSColor::whiteColor()->setFill();
  NSBezierPath::bezierPathWithRoundedRect({{2, 2}, {23, 14}}, 2, 2)->fill();
  if (enable) {
    NSStringAttributes a;
    a.font = NSFont::fontWithName("Helvetica", 10);
    a.foregroundColor = NSColor::grayColor();
    char text[32];
    // Cuts instead of rounding, so 0.999 shows as 99% and 100% appears only once progress has
    // reached 1.
    std::snprintf(text, sizeof text, "%d%%", int(progress * 100));
    const NSSize s = NSStringSize(text, a);
    NSStringDrawAtPoint(text, {(27 - s.width) / 2, (18 - s.height) / 2}, a);
  }
  // Must balance lockFocus above, so no return may be put between the two.
  image->unlockFocus();
  return image;
}

// Creates the action target first, since the menu items made further down point at it. The
// handlers capture this, and their names must match the action strings used by the items, the
// context menu and the options window.
void ComQuenlarFxShapeTrackingController::setUpMenu() {
  owner_ = std::make_shared<DialogOwner>(this);
  background_ = maskeditor::menuItemGradient();
  // An action brings only its sender, so the modifier keys come from pressModifiers_, which
  // mouseUp sets just before the base class fires the action.
  owner_->setActionHandler("menuItemSelected:", [this](NSObject* sender) {
    if (auto* item = dynamic_cast<NSMenuItem*>(sender)) menuItemSelected(*item, pressModifiers_);
  });
  owner_->setActionHandler("deleteTrackDataAtCurrentTime", [this](NSObject*) { deleteTrackDataAtCurrentTime(); });
  owner_->setActionHandler("deleteTrackDataForwardFromCurrentTime",
                           [this](NSObject*) { deleteTrackDataForwardFromCurrentTime(); });
  owner_->setActionHandler("deleteTrackDataBackwardFromCurrentTime",
                           [this](NSObject*) { deleteTrackDataBackwardFromCurrentTime(); });
  owner_->setActionHandler("deleteAllTrackData", [this](NSObject*) { deleteAllTrackData(); });
  owner_->setActionHandler("trackingOptionsDialogOk:", [this](NSObject*) { trackingOptionsDialogOk(); });
  owner_->setActionHandler("trackingOptionsDialogCancel:", [this](NSObject*) { trackingOptionsDialogCancel(); });
  owner_->setActionHandler("trackDataProcessOptionsDialogReset:",
                           [this](NSObject*) { trackDataProcessOptionsDialogReset(); });
  owner_->setActionHandler("trackingDataScaleSliderAction:", [this](NSObject*) { trackingDataScaleSliderAction(); });
  owner_->setActionHandler("trackingDataSmoothSliderAction:", [this](NSObject*) { trackingDataSmoothSliderAction(); });
  owner_->setActionHandler("trackingDataShutterAngleAction:", [this](NSObject*) { trackingDataShutterAngleAction(); });
  owner_->setActionHandler("trackingDataMotionBlurPopupAction:",
                           [this](NSObject*) { trackingDataMotionBlurPopupAction(); });

  // The items share one action and are told apart by tag alone. setTarget gets a bare pointer;
  // owner_ keeps the target alive.
  auto make = [this](NSInteger tag, const std::string& title = "") {
    auto item = std::make_shared<NSMenuItem>(title, "menuItemSelected:", "");
    item->setTag(tag);
    item->setTarget(owner_.get());
    return item;
  };
  for (const ItemInfo& info : kItems) {
    // A separator goes before each item but the first, so the seven entries of kItems become 13
    // menu items.
    if (!standardItems_.empty()) standardItems_.push_back(NSMenuItem::separatorItem());
    auto item = make(info.tag);
    // Stop has no image resource, its name being empty; its picture is drawn just below and again
    // at every drawing.
    if (*info.image) item->setImage(maskeditor::menuImage(info.image, "pdf"));
    if (info.tag == kStop) {
      item->setImage(imageForProgress(0, false));
      item->setEnabled(false);  // only while a run goes on
    }
    standardItems_.push_back(item);
  }
  editDisabledItems_ = {make(kReenableEditing, "Re-enable Editing")};
  maskeditor::setUpViewerStrip(*this);
  showItems(true);
}

// The flag and the item list change under one lock, so another thread asking showsStandardItems
// does not see the flag half way through the switch.
void ComQuenlarFxShapeTrackingController::showItems(bool standard) {
  Lock g(lock_);
  showsStandard_ = standard;
  setMenuItems(standard ? standardItems_ : editDisabledItems_);
}

bool ComQuenlarFxShapeTrackingController::showsStandardItems() const {
  Lock g(lock_);
  return showsStandard_;
}

void ComQuenlarFxShapeTrackingController::setVisible(bool visible) {
  visible_ = visible;
  invalidateTexture();
}

// The menu shows when it is switched on here and in the base class, tracking is enabled, and at
// least one shape of the current mode has the tracking feature. Without a shape manager it stays
// hidden.
bool ComQuenlarFxShapeTrackingController::isVisible() const {
  if (!visible_ || !ComQuenlarFxOSCMenu::isVisible() || !shapeManager_) return false;
  return shapeManager_->shapeTrackingEnabled() &&
         !shapeManager_->shapesWithFeature("featureTrackFennick", shapeManager_->currentShapeMode()).empty();
}

NSPoint ComQuenlarFxShapeTrackingController::position() const {
  NSPoint p = ComQuenlarFxOSCMenu::position();
  // A coordinate of -1 stands for "not placed yet", and one such coordinate is enough to bring in
  // the default place.
  if (p.x != -1 && p.y != -1) return p;
  const double s = ComQuenlarFxOSC::backScalingFactor();
  const double x0 = shapeManager_ ? shapeManager_->documentBounds().origin.x : 0;
  // The default lies 80 points right of the document's left edge and 24 up, in backing pixels:
  // with x0 = 10 and a scale of 2 it is {180, 48}.
  p = {(x0 + 80) * s, 24 * s};
  // Kept, so that a drag moves the menu from where it is shown.
  const_cast<ComQuenlarFxShapeTrackingController*>(this)->setPosition(p);
  return p;
}

void ComQuenlarFxShapeTrackingController::globalPropertyChanged(const fnd::Dictionary& info) {
  auto it = info.find("shapesFeaturesChanged");
  // isVisible depends on the features of the shapes, so a change there can make the menu appear or
  // vanish and needs a redraw.
  if (it != info.end() && it->second.boolValue()) invalidateTexture();
}

std::string ComQuenlarFxShapeTrackingController::infoForActivePart(std::int32_t part) const {
  auto item = menuItemForPart(part);
  if (!item || item->isSeparatorItem()) return {};
  // The indicator's tip follows the image chosen at the last drawing, not a fresh look at the
  // track data.
  if (item->tag() == kIndicator) return indicatorTip(indicatorImage_);
  if (item->tag() == kReenableEditing) return {};
  for (const ItemInfo& info : kItems)
    if (info.tag == item->tag()) return info.tip;
  return {};
}

void ComQuenlarFxShapeTrackingController::drawWithActivePart(std::int32_t activePart, FxTime time) {
  // The edit-disabled item stands in while the document hides its outlines; ours always shows them.
  const bool outlines = true;
  if (!showsStandardItems() && outlines) showItems(true);
  if (showsStandardItems()) {
    const auto* osc = ComQuenlarFxOSC::current();
    // Without a current on-screen control the frame is taken from the time as passed in.
    const double frame = osc ? osc->frameForTime(time) : time.frame;
    bool interpolated = false;
    const bool ok = hasAnyTrackTransformationAtTime(frame, &interpolated);
    // Real track data wins over interpolated data; the interpolated flag counts only when the
    // query itself returned false.
    const char* name = ok ? kIndicatorOk : interpolated ? kIndicatorInterpolated : kIndicatorNone;
    // Remembered for infoForActivePart, so that the tip agrees with the picture on screen.
    indicatorImage_ = name;
    if (auto item = itemWithTag(kIndicator)) item->setImage(maskeditor::menuImage(name, "pdf"));
    // The indicator follows the playhead.
    invalidateTexture();
  }
  ComQuenlarFxOSCMenu::drawWithActivePart(activePart, time);
}

void ComQuenlarFxShapeTrackingController::drawItemBackground(const NSMenuItem& item, const NSRect& r,
                                                             bool highlight) const {
  // Highlighted items, and all items when there is no gradient, keep the look of the base class.
  if (highlight || !background_) return ComQuenlarFxOSCMenu::drawItemBackground(item, r, highlight);
  background_->drawInRect(r, 270);
}

void ComQuenlarFxShapeTrackingController::drawMenuOutline(const NSRect& r) const { maskeditor::strokeMenuOutline(r); }

// Brings an item's picture and enabled state up to date just before the base class draws it. This
// happens at drawing time, hence the const casts: nothing else has to update the buttons when a
// run starts or ends.
void ComQuenlarFxShapeTrackingController::drawMenuItem(const NSMenuItem& item, const NSRect& r) const {
  auto* self = const_cast<ComQuenlarFxShapeTrackingController*>(this);
  const bool running = self->isTracking();
  auto& mutableItem = const_cast<NSMenuItem&>(item);
  switch (item.tag()) {
    case kStop: {
      double progress = 0;
      {
        // The lock covers only the look at the analyzer, which may go away on another thread; the
        // image is drawn after it is released.
        Lock g(lock_);
        if (videoAnalyzer_) progress = videoAnalyzer_->progress();
      }
      mutableItem.setImage(imageForProgress(progress, running));
      mutableItem.setEnabled(running);
      break;
    }
    case kApplyTransform:
      // Taken from the setting at each drawing, so the picture is right however the setting was
      // changed.
      mutableItem.setImage(
          maskeditor::menuImage(applyTransformation_ ? "STApplyTransform_Enabled" : "STApplyTransform_Disabled", "pdf"));
      break;
    case kTrackBackward:
    case kTrackForward:
    case kOptions:
      // No second run and no change of options while one is going on; Stop is enabled in exactly
      // the opposite case.
      mutableItem.setEnabled(!running);
      break;
    default:
      break;
  }
  ComQuenlarFxOSCMenu::drawMenuItem(item, r);
}

bool ComQuenlarFxShapeTrackingController::mouseDown(NSPoint p, std::int32_t part, std::uint32_t modifiers, bool* force,
                                                    FxTime time) {
  position();  // a drag moves the menu from where it is shown
  if (!ComQuenlarFxOSCMenu::mouseDown(p, part, modifiers, force, time)) return false;
  if (auto item = menuItemForPart(part)) setHighlightedMenuItem(item);
  return true;
}

bool ComQuenlarFxShapeTrackingController::mouseDragged(NSPoint p, std::int32_t part, std::uint32_t modifiers,
                                                       bool* force, FxTime time) {
  const bool handled = ComQuenlarFxOSCMenu::mouseDragged(p, part, modifiers, force, time);
  // Once the press has become a drag it moves the menu and no longer chooses an item, so the
  // highlight goes. menuItemSelected ignores the release for the same reason.
  if (didDrag && highlightedItem()) setHighlightedMenuItem(nullptr);
  return handled;
}

bool ComQuenlarFxShapeTrackingController::mouseUp(NSPoint p, std::int32_t part, std::uint32_t modifiers, bool* force,
                                                  FxTime time) {
  // Must be set before the base class call, which may send menuItemSelected: from inside. It is
  // cleared afterwards so that an action sent some other way sees no modifiers.
  pressModifiers_ = modifiers;
  const bool handled = ComQuenlarFxOSCMenu::mouseUp(p, part, modifiers, force, time);
  pressModifiers_ = 0;
  setHighlightedMenuItem(nullptr);
  return handled;
}

void ComQuenlarFxShapeTrackingController::menuItemSelected(const NSMenuItem& item, std::uint32_t modifiers) {
  // Letting go after moving the menu must not trigger the button that happens to be under the
  // mouse.
  if (didDrag) return;
  switch (item.tag()) {
    case kIndicator:
      // With Option or Command held, a click writes the track data to the log instead of opening
      // the delete menu.
      if (modifiers & (kFxModifierKey_OPTION | kFxModifierKey_COMMAND)) printTrackData();
      else runTrackDataContextMenu();
      break;
    case kTrackBackward: trackShapeMotion(true); break;
    case kStop: cancelTracking(); break;
    case kTrackForward: trackShapeMotion(false); break;
    case kOptions: runTrackingOptionsDialog(); break;
    case kApplyTransform: {
      // Flips the setting, then rebuilds the animation. The new value has to be in place before
      // synchronizeAnimationAllTime runs.
      const bool apply = !applyTransformation();
      setApplyTransformation(apply);
      if (auto i = itemWithTag(kApplyTransform)) i->setState(apply ? NSControlStateValueOn : NSControlStateValueOff);
      invalidateTexture();
      synchronizeAnimationAllTime(true);
      setDirty();
      break;
    }
    case kHelp: showHelpFile(); break;
    case kReenableEditing:
      showItems(true);
      setDirty();
      break;
    default: break;
  }
}

// ---- track-data context menu ---------------------------------------------------------------------

std::shared_ptr<ComQuenlarFxOSCMenu> ComQuenlarFxShapeTrackingController::runTrackDataContextMenu() {
  // Taken once, so that the tests for the entries all refer to the same frame.
  const double now = currentHostFrame();
  const std::pair<const char*, const char*> entries[] = {
      {"Delete Track Data at this Frame ('Q')", "deleteTrackDataAtCurrentTime"},
      {"Delete Track Data Forward", "deleteTrackDataForwardFromCurrentTime"},
      {"Delete Track Data Backward", "deleteTrackDataBackwardFromCurrentTime"},
      {"Delete All Track Data", "deleteAllTrackData"}};
  // Runs parallel to entries: position i here enables entry i there. Adding an entry means
  // extending both arrays and the loop count.
  const bool enabled[] = {hasAnyTrackTransformationAtTime(now), hasAnyTrackTransformationForwardAtTime(now),
                          hasAnyTrackTransformationBackwardAtTime(now), hasTrackingData()};
  NSMenu menu("menu");
  // Otherwise the menu would work out the enabled state by itself and override the setEnabled
  // calls below.
  menu.setAutoenablesItems(false);
  for (int i = 0; i < 4; ++i) {
    auto item = menu.addItemWithTitle(entries[i].first, entries[i].second, "");
    item->setTarget(owner_.get());
    item->setEnabled(enabled[i]);
  }
  // The NSMenu serves only to build the items; what appears on screen is this OSC menu, which
  // takes them over.
  auto onScreen = std::make_shared<ComQuenlarFxOSCMenu>(osc_parts::kContextMenuBegin);
  onScreen->setMenuItems(menu.itemArray());
  auto shown = ComQuenlarFxOSC::runContextMenu(onScreen, ComQuenlarFxOSC::currentMouse());
  if (!shown) return nullptr;
  shown->setShowStateMark(false);
  // It hangs down from the click.
  const NSRect b = shown->bounds();
  // Lowers the menu by its height less 24, but not below 0. At y = 200 and a height of 96 it moves
  // to 128; at y = 50 it stops at 0.
  shown->setPosition({b.origin.x, std::max(0.0, b.origin.y - (b.size.height - 24))});
  return shown;
}

// ---- tracking-options dialog ---------------------------------------------------------------------

bool ComQuenlarFxShapeTrackingController::setDialogOutlet(const std::string& name, const std::shared_ptr<NSObject>& o) {
  // Casts the object to the type of the member it is meant for. An object of another type leaves
  // the member null and reports false, so the types built in buildOptions must agree with the
  // members.
  auto take = [&](auto& slot) {
    slot = std::dynamic_pointer_cast<typename std::decay_t<decltype(slot)>::element_type>(o);
    return slot != nullptr;
  };
  if (name == "window") return take(optionsWindow_);
  if (name == "okButton") return take(okButton_);
  if (name == "trackModelPopup") return take(modelPopup_);
  if (name == "trackQualityPopup") return take(qualityPopup_);
  if (name == "driftCompensationPopup") return take(driftPopup_);
  if (name == "trackDevicePopup") return take(devicePopup_);
  if (name == "trackDeviceLabel") return take(deviceLabel_);
  if (name == "trackingDataMotionBlurPopup") return take(motionBlurPopup_);
  if (name == "trackingDataScaleSlider") return take(scaleSlider_);
  if (name == "trackingDataSmoothSlider") return take(smoothSlider_);
  if (name == "trackingDataShutterAngleSlider") return take(shutterAngleSlider_);
  if (name == "trackingDataScaleLabel") return take(scaleLabel_);
  if (name == "trackingDataSmoothLabel") return take(smoothLabel_);
  if (name == "trackingDataShutterAngleLabel") return take(shutterAngleLabel_);
  if (name == "shutterAngleBox") return take(shutterAngleBox_);
  return false;
}

void ComQuenlarFxShapeTrackingController::trackingDataScaleSliderAction() {
  // Shows the rounded value, the same one that OK stores.
  if (scaleSlider_ && scaleLabel_) scaleLabel_->setStringValue(format("%2.2f", hundredths(scaleSlider_->doubleValue())));
}

void ComQuenlarFxShapeTrackingController::trackingDataSmoothSliderAction() {
  if (smoothSlider_ && smoothLabel_) smoothLabel_->setStringValue(format("%2.2f [s]", smoothSlider_->doubleValue()));
}

void ComQuenlarFxShapeTrackingController::trackingDataShutterAngleAction() {
  if (shutterAngleSlider_ && shutterAngleLabel_)
    shutterAngleLabel_->setStringValue(format("%2.0f \u00b0", shutterAngleSlider_->doubleValue()));
}

void ComQuenlarFxShapeTrackingController::trackingDataMotionBlurPopupAction() {
  if (!motionBlurPopup_ || !shutterAngleBox_) return;
  // Tag 0 is "Off". The shutter angle has no use without motion blur, so its row is greyed but
  // keeps its value.
  const bool on = motionBlurPopup_->selectedTag() != 0;
  // Goes over whatever is in the box, so a control added there later follows the popup without
  // further code.
  for (const auto& v : shutterAngleBox_->contentView()->subviews()) {
    if (auto* field = dynamic_cast<NSTextField*>(v.get())) field->setTextColor(on ? NSColor::blackColor() : NSColor::grayColor());
    if (auto* control = dynamic_cast<NSControl*>(v.get())) control->setEnabled(on);
  }
}

// Returns the processing settings to scale 1, no smoothing, 360 degrees and no motion blur. Motion
// model, quality, drift compensation and device stay as they are, and the stored options are not
// written before OK.
void ComQuenlarFxShapeTrackingController::trackDataProcessOptionsDialogReset() {
  if (scaleSlider_) scaleSlider_->setDoubleValue(1.0);
  if (smoothSlider_) smoothSlider_->setDoubleValue(0.0);
  if (shutterAngleSlider_) shutterAngleSlider_->setDoubleValue(360.0);
  if (motionBlurPopup_) motionBlurPopup_->selectItemWithTag(0);
  // Setting a value from code does not send the control's action, so the labels and the greyed
  // state are brought up to date by hand.
  trackingDataScaleSliderAction();
  trackingDataSmoothSliderAction();
  trackingDataShutterAngleAction();
  trackingDataMotionBlurPopupAction();
  Lock g(lock_);
  mustUpdateProcessedTrackingTransforms_ = true;
}

void ComQuenlarFxShapeTrackingController::trackingOptionsDialogOk() {
  // Kept beside the modal code because the session may end with a plain stop response;
  // runTrackingOptionsDialog then looks here to see whether OK was pressed.
  dialogResult_ = NSModalResponseOK;
  NSApp()->stopModalWithCode(NSModalResponseOK);
}

void ComQuenlarFxShapeTrackingController::trackingOptionsDialogCancel() {
  dialogResult_ = NSModalResponseAbort;
  NSApp()->abortModal();
}

bool ComQuenlarFxShapeTrackingController::runTrackingOptionsDialog() {
  if (!fnd::RunLoop::isMainThread()) DXLOG("Not main thread");
  // The modal loop below lets other work run, which could ask for the dialog again; the second
  // call is turned down.
  if (dialogRunning_) return false;
  // Loads the window on first use and keeps it for later calls. The second test is needed because
  // loading fills optionsWindow_ through the owner, and can succeed without delivering a window.
  if (!optionsWindow_ && (!NSNib::loadNibNamed(kOptionsNib, owner_.get()) || !optionsWindow_)) {
    DXLOG("Could not load STTrackingOptions.xib file.");
    return false;
  }
  // The device row is hidden but still filled and read below, so OK passes the current selection
  // on.
  if (devicePopup_) devicePopup_->setHidden(true);
  if (deviceLabel_) deviceLabel_->setHidden(true);
  const CMTime playhead = playheadMediaTime();
  // Fixed before the dialog opens: the scaling refers to the frame at which the user started, even
  // if the playhead moves meanwhile.
  const float referenceSample = sampleNumberAtMediaTime(playhead, true);
  optionsWindow_->setTitle("Tracking Options");
  double scaleAtOpen;
  {
    const fnd::Dictionary o = processingOptions();
    auto get = [&](const char* k, double def) {
      auto it = o.find(k);
      // An option that was never set falls back to the default given, the same values that Reset
      // uses.
      return it == o.end() ? def : it->second.doubleValue(def);
    };
    scaleAtOpen = get("trackTransformScale", 1.0);
    scaleSlider_->setDoubleValue(scaleAtOpen);
    smoothSlider_->setDoubleValue(get("trackTransformSmooth", 0.0));
    motionBlurPopup_->selectItemWithTag(NSInteger(get("trackMotionBlur", 0)));
    shutterAngleSlider_->setDoubleValue(get("trackShutterAngle", 360.0));
  }
  trackingDataScaleSliderAction();
  trackingDataSmoothSliderAction();
  trackingDataShutterAngleAction();
  trackingDataMotionBlurPopupAction();
  if (okButton_) optionsWindow_->setDefaultButtonCell(okButton_->buttonCell());
  // Model and quality are kept as positions, drift compensation as a tag, and OK reads them back
  // the same way.
  modelPopup_->selectItemAtIndex(trackModel_);
  qualityPopup_->selectItemAtIndex(trackQuality_);
  driftPopup_->selectItemWithTag(driftCompensation_);

  // The list is rebuilt at each opening, so it follows the devices present now.
  devicePopup_->removeAllItems();
  devicePopup_->setAutoenablesItems(false);
  devicePopup_->addItemWithTitle("None");
  // "None" stands for an empty dictionary, which is also how a track device that is not set looks.
  devicePopup_->lastItem()->setRepresentedObject(fnd::Value(fnd::Dictionary{}));
  devicePopup_->menu()->addItem(NSMenuItem::separatorItem());
  for (const fnd::Value& d : ComQuenlarFxHGFennickTracker::devices()) {
    devicePopup_->addItemWithTitle(d["deviceDisplayName"].stringValue());
    devicePopup_->lastItem()->setRepresentedObject(d);
  }
  const fnd::Value device = trackDevice();
  if (device.count() == 0) {
    devicePopup_->selectItemAtIndex(0);
  } else {
    NSInteger index = devicePopup_->indexOfItemWithRepresentedObject(device);
    // Index 0 is "None" and 1 the separator, so real devices start at 2. Anything lower, including
    // the -1 for a device no longer in the list, leads to the default device, and if that is not
    // found either, to "None".
    if (index < 2) index = devicePopup_->indexOfItemWithRepresentedObject(ComQuenlarFxHGFennickTracker::defaultDevice());
    devicePopup_->selectItemAtIndex(index < 0 ? 0 : index);
  }

  // One modal session, run a turn at a time. Here nobody sits in front of the screen: when neither
  // events nor the run loop's work are left the dialog counts as cancelled instead of waiting for ever.
  dialogRunning_ = true;
  dialogResult_ = NSModalResponseContinue;
  optionsWindow_->makeKeyAndOrderFront();
  NSModalSession session = NSApp()->beginModalSessionForWindow(optionsWindow_.get());
  auto& loop = fnd::RunLoop::main();
  NSModalResponse r;
  double idle = 0;
  while ((r = NSApp()->runModalSession(session)) == NSModalResponseContinue) {
    if (NSApp()->queuedEventCount() == 0) {
      // Idle time grows by 0.01 a turn, so the limit of 10 is reached after about 1000 turns
      // without events. An event starts the count afresh.
      const double limit = loop.hasManualClock() ? 60 : 10;
      if (loop.pendingCount() == 0 || idle >= limit) {
        DXLOG("tracking options: no more events, the dialog is cancelled");
        r = NSModalResponseAbort;
        break;
      }
      idle += 0.01;
    } else {
      idle = 0;
    }
    // With a manual clock the waiting is simulated by moving the clock on, which also lets due
    // timers run; otherwise the thread really sleeps 10 ms.
    if (loop.hasManualClock()) loop.advance(0.01);
    else std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A stop response counts as OK only if the OK handler ran. Every other ending, the idle timeout
  // included, leaves the settings untouched.
  const bool ok = r == NSModalResponseOK || (r == NSModalResponseStop && dialogResult_ == NSModalResponseOK);
  if (ok) {
    trackModel_ = std::int32_t(modelPopup_->indexOfSelectedItem());
    trackQuality_ = std::int32_t(qualityPopup_->indexOfSelectedItem());
    driftCompensation_ = std::int32_t(driftPopup_->selectedTag());
    const double scale = hundredths(scaleSlider_->doubleValue());
    HGTransformPtr refTransform;
    {
      // Looked up before optionsLock_ is taken, so the two locks are not held together here.
      Lock g(lock_);
      if (scaledTrackTransforms_) {
        auto it = scaledTrackTransforms_->find(referenceSample);
        if (it != scaledTrackTransforms_->end()) refTransform = it->second;
      }
    }
    {
      std::lock_guard<std::mutex> o(optionsLock_);
      auto& opts = trackingDataProcessingOptions_;
      opts["trackTransformScale"] = fnd::Value(scale);
      // The scale at opening is stored next to the new one, so that later processing can tell what
      // it changed from.
      opts["trackTransformScaleOld"] = fnd::Value(scaleAtOpen);
      opts["trackTransformSmooth"] = fnd::Value(smoothSlider_->doubleValue());
      opts["trackTransformScaleRefFrame"] = fnd::Value(double(referenceSample));
      // With no transform at the reference sample, an entry from an earlier OK stays in place.
      if (refTransform) opts["trackTransformScaleRefTransform"] = fnd::Value(refTransform);
      opts["trackMotionBlur"] = fnd::Value(double(motionBlurPopup_->selectedTag()));
      opts["trackShutterAngle"] = fnd::Value(shutterAngleSlider_->doubleValue());
    }
    auto selected = devicePopup_->selectedItem();
    setTrackDevice(selected ? selected->representedObject() : fnd::Value(fnd::Dictionary{}));
    {
      Lock g(lock_);
      // The options alone change nothing on the track; this flag marks the processed transforms as
      // out of date.
      mustUpdateProcessedTrackingTransforms_ = true;
    }
    setDirty();
  }
  // Resets the popup only; driftCompensation_ was read above and keeps its value, and the next
  // opening selects it again.
  driftPopup_->selectItemWithTag(0);
  // Must run however the loop ended, so there is no early return between beginning the session and
  // this point.
  NSApp()->endModalSession(session);
  optionsWindow_->orderOut();
  dialogRunning_ = false;
  return ok;
}

// ---- help and the debug listing ------------------------------------------------------------------

void ComQuenlarFxShapeTrackingController::showHelpFile() {
  // An empty path means the resource was not found, and nothing is opened.
  const std::string path = dorvix::plugInResourcePath(kHelpResource, "pdf");
  if (!path.empty()) NSWorkspace::sharedWorkspace().openFile(path);
}

// Returns a first line with the current time or frame and its sample range, then one line per
// stored transform. printTrackData sends the lines to the log.
std::vector<std::string> ComQuenlarFxShapeTrackingController::trackDataListing() {
  std::vector<std::string> out;
  const double frame = currentHostFrame();
  const auto [location, length] = mediaSampleRange(frame);
  char range[96];
  std::snprintf(range, sizeof range, "{%lld, %lld}", static_cast<long long>(location), static_cast<long long>(length));
  // Stays negative when the host gives no frame duration; the first line then states the frame
  // instead of seconds.
  double seconds = -1;
  if (auto* api = shapeManager_ ? shapeManager_->apiManager() : nullptr) {
    auto* caps = api->apiFor<FxHostCapabilities>();
    auto* timing = api->apiFor<FxTimingAPI_v3>();
    // Version 3.1 gives 31 and passes, 3.0 gives 30 and does not.
    if (caps && timing && caps->majorVersion() * 10 + caps->minorVersion() > 30) {
      CMTime d{};
      // Wraps the address of d, so the duration that the host writes into this FxTime is read from
      // d below. The name hides the list of lines within this block.
      FxTime out = FxTimeWithCMTime(&d);
      timing->frameDuration(&out);
      // Frame 48 at 1/24 s per frame gives 2.0 seconds.
      seconds = frame * CMTimeGetSeconds(d);
    }
  }
  char line[256];
  if (seconds >= 0) std::snprintf(line, sizeof line, "current time: %3.1f, %s", seconds, range);
  else std::snprintf(line, sizeof line, "current frame: %3.1f, %s", frame, range);
  out.push_back(line);
  for (const auto& [key, t] : trackTransforms()) {
    std::snprintf(line, sizeof line, "frame: %3.1f, ", double(key));
    // The description is appended as a string outside the fixed buffer, so a long one is not cut.
    out.push_back(line + (t ? t->description() : std::string("(null)")));
  }
  return out;
}

void ComQuenlarFxShapeTrackingController::printTrackData() {
  for (const std::string& line : trackDataListing()) DXLOG(line);
}

// ---- copy and paste ------------------------------------------------------------------------------

bool ComQuenlarFxShapeTrackingController::copyTrackDataToPasteBoard() {
  // With nothing to copy, the pasteboard keeps what it held.
  if (!hasTrackingData()) return false;
  auto archive = ComQuenlarFxShapeClipboard::trackDataArchive(trackingData());
  if (!archive) return false;
  ComQuenlarFxPasteboard::setData(*archive, maskeditor::kPbTypeTrackingData);
  return true;
}

bool ComQuenlarFxShapeTrackingController::pasteTrackDataFromPasteBoard() {
  const auto data = ComQuenlarFxPasteboard::getDataForType(maskeditor::kPbTypeTrackingData);
  if (!data) return false;
  std::string why;
  const auto dict = ComQuenlarFxShapeClipboard::trackDataFromArchive(*data, &why);
  // The archive is decoded completely before anything is applied, so unreadable data leaves the
  // present track as it was.
  if (!dict) {
    DXLOG("pasted track data unreadable: " + why);
    return false;
  }
  pasteTrackDataFromDict(*dict);
  return true;
}

// Replaces the track and re-anchors it so that the shape does not jump at the playhead. Each
// pasted transform is combined with the inverse of the pasted one at the playhead and with the old
// one there. With plain moves, old 10 and pasted 4 at the playhead, a later pasted 7 becomes 7 - 4
// + 10 = 13, and the playhead itself gives 10.
void ComQuenlarFxShapeTrackingController::pasteTrackDataFromDict(const fnd::Dictionary& d) {
  try {
    auto get = [&](const char* k) -> fnd::Value {
      auto it = d.find(k);
      return it == d.end() ? fnd::Value() : it->second;
    };
    const CMTime t = playheadMediaTime();
    // Has to be read first, while the old track and the old sample mapping are still in force.
    HGTransformPtr before = trackTransformAtMediaTime(t, false);
    if (before) before = before->copyTransform();
    {
      Lock g(lock_);
      // A key that is absent or not a dictionary leaves the present properties alone.
      if (fnd::Value v = get("trackProperties"); v.isDictionary()) trackingProperties_ = *v.dictionary();
    }
    {
      std::lock_guard<std::mutex> o(optionsLock_);
      if (fnd::Value v = get("trackDataProcessOptions"); v.isDictionary())
        for (const auto& [k, value] : *v.dictionary()) {
          // Binary values are tried as archived transforms; those that do not decode, and all
          // other kinds, are taken as they are. Options the pasted data does not mention keep
          // their present values.
          auto transform = value.data() ? ComQuenlarFxHGTransform::initWithData(*value.data()) : nullptr;
          trackingDataProcessingOptions_[k] = transform ? fnd::Value(transform) : value;
        }
    }
    // The new store gets transforms of its own: re-anchoring them must not change whoever else holds
    // the dictionary (the document that copied it, when pasting into itself).
    TrackTransformMap pasted;
    for (const auto& [k, transform] : transformsFromTrackData(get("trackTransformations")))
      pasted[k] = transform->copyTransform();
    // The pasted track is read with its own sample mapping from here on, "after" included.
    if (auto mapper = mapperFromValue(get("sampleTimeMapper"))) {
      Lock g(lock_);
      sampleTimeMapper_ = mapper;
    }
    // Must come after the mapper and before the next look-up, which reads the pasted track at the
    // same media time.
    setTrackTransforms(&pasted, true);
    HGTransformPtr after = trackTransformAtMediaTime(t, false);
    if (after) {
      // Inverting works in place, so it is done on a copy. If the transform has no inverse, that
      // half of the re-anchoring is left out.
      after = after->copyTransform();
      if (!after->invert()) after.reset();
    }
    {
      // The transforms are changed in place after being handed to the store, so the lock is held
      // until the change has been marked.
      Lock g(lock_);
      for (auto& [k, transform] : pasted) {
        if (after) transform->prependTransform(after.get());
        if (before) transform->appendTransform(before.get());
        // An invalid result is only logged; it stays in the track.
        if (!transform->isValid()) DXLOG("transform is invalid: " + transform->description());
      }
      markChangedLocked();
    }
    // Runs after the lock block has ended, once all transforms have their final values.
    synchronizeAnimationAllTime(true);
  } catch (const std::exception& e) {
    // Nothing is rolled back: the steps finished before the exception stay applied.
    DXLOG(e.what());
  }
}
