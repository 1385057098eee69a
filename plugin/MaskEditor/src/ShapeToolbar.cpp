/*
 * Builds the mask editor's on-screen tool menu and turns clicks on its items into changes of the
 * shape document. Each clickable item carries an integer tag, which links the image table, the
 * tips, the document's current tool and the switch in toolItemSelected. The current tool is kept
 * by the document, while the toolbar swaps between a full and a collapsed item list. The outline
 * colour is one value for the whole process behind its own mutex, loaded from the settings on
 * first use and written back when the colour panel changes it. Toggle images are brought up to
 * date just before a draw.
 */
#include "maskeditor/ShapeToolbar.h"

#include <algorithm>

#include "appkit/NSBezierPath.h"
#include "appkit/NSColorPanel.h"
#include "appkit/NSWorkspace.h"
#include "foundation/archive.h"
#include "foundation/notification.h"
#include "maskeditor/ShapeClipboard.h"
#include "maskeditor/ShapeKeyframeController.h"
#include "misc/BundleResources.h"
#include "misc/Log.h"
#include "misc/Settings.h"

namespace {

// Written by outlineColorChanged and read by colorSlot, so both must agree on the stored form: an
// archived array of four numbers, red, green, blue and alpha.
constexpr const char* kOutlineColorKey = "shapeOutlineColor";

struct Tip {
  NSInteger tag;
  const char* text;
};
// Searched from front to back by infoForActivePart, so the order is free, and a tag without an
// entry simply gets an empty tip.
constexpr Tip kTips[] = {{1, "Edit Shape & Bezier Points"},
                         {2, "Create Oval, Rectangular, or Rounded-Rectangular Shape"},
                         {3, "Create Polygonal Shape"},
                         {4, "Create Bezier Shape"},
                         {5, "Create Arbitrary Shape"},
                         {6, "Choose Default Shape"},
                         {7, "Enable/disable Keyframing for Shape Transform and Points"},
                         {8, "Enable/disable Fennick Tracker"},
                         {9, "Adjust Outline Color"},
                         {10, "Show Mask Editor Documentation"},
                         {11, "Hide Mask Editor"},
                         {12, "Show Mask Editor"},
                         {13, "Color Picker. Open Davor Irizudu Browser to Use"}};

// The tool items' images (type "pdf") by tag.
struct ToolImage {
  NSInteger tag;
  const char* name;
};
// Tags 7, 8 and 9 have no entry because their pictures depend on state: the two toggles are set in
// refreshToggleImages, the colour swatch in the constructor and in outlineColorChanged.
constexpr ToolImage kToolImages[] = {{1, "ArrowShapeTool"},        {2, "RoundedRectShapeTool"}, {3, "PolygonShapeTool"},
                                     {4, "BezierShapeTool"},       {5, "ArbitraryShapeTool"},   {6, "ChooseDefaultShapeTool"},
                                     {13, "ColorPickerTool"},      {10, "HelpShapeTool"}};

// The toggles' images, loaded once for the class.
std::shared_ptr<NSImage> keyframeImage(const char* state) {
  return maskeditor::menuImage(std::string("ShapeTool_Keyframe_") + state, "pdf");
}
std::shared_ptr<NSImage> trackerImage(bool enabled) {
  return maskeditor::menuImage(enabled ? "STFennickLogoSmall_Enabled" : "STFennickLogoSmall_Disabled", "png");
}

// Guards the reference that colorSlot returns. Take it before calling colorSlot and hold it while
// the reference is in use. It is not recursive, so code that holds it must not call outlineColor.
std::mutex& colorLock() {
  static std::mutex m;
  return m;
}

// The stored colour is a non-keyed archive of its sRGB components; anything else is green.
std::shared_ptr<NSColor>& colorSlot() {
  // The lambda runs once, on the first call, so the settings are read a single time per process
  // and later changes go through the returned reference.
  static std::shared_ptr<NSColor> color = [] {
    const fnd::Value stored = ComQuenlarFxSettingsController::defaultDataForKey(kOutlineColorKey);
    if (stored.data()) {
      fnd::Error err;
      const fnd::ClassSet none;
      const fnd::Value v = fnd::Unarchiver::unarchiveObjectWithData(*stored.data(), &err, &none);
      if (v.count() == 4 && v.array()) {
        double c[4];
        bool ok = true;
        for (int i = 0; i < 4; ++i) {
          // The default of -1 lies outside 0...1, so an entry that is not a number fails the next
          // test just like one out of range. With {0.2, 1.5, 0, 1} the second entry clears ok and
          // the result is green.
          c[i] = v.at(i).doubleValue(-1);
          ok = ok && c[i] >= 0 && c[i] <= 1;
        }
        if (ok) return NSColor::colorWithDeviceRed(c[0], c[1], c[2], c[3]);
      }
      DXLOG("stored outline colour unreadable: " + err.localizedDescription());
    }
    return NSColor::greenColor();
  }();
  return color;
}

}  // namespace

// The shared pointer is copied while the lock is held, so a caller keeps a valid colour even if
// outlineColorChanged replaces the slot right afterwards.
std::shared_ptr<NSColor> ComQuenlarFxShapeToolbar::outlineColor() {
  std::lock_guard<std::mutex> g(colorLock());
  return colorSlot();
}

std::shared_ptr<NSImage> ComQuenlarFxShapeToolbar::outlineColorMenuImageForColor(const std::shared_ptr<NSColor>& color) {
  auto image = NSImage::imageWithSize({32, 20});
  image->lockFocus();
  // The half-unit inset centres a one-unit stroke on 0.5 and 31.5 across and on 0.5 and 19.5
  // upwards, so the frame fills the 32 by 20 image without being cut at its edge.
  auto frame = NSBezierPath::bezierPathWithRect({{0.5, 0.5}, {31, 19}});
  NSColor::colorWithCalibratedWhite(1, 0.8)->setStroke();
  frame->stroke();
  // Leaves a margin of two units inside the image: 2 + 28 + 2 = 32 across and 2 + 16 + 2 = 20
  // upwards. The two triangles below share the diagonal from (2, 2) to (30, 18).
  const double x = 2, y = 2, w = 28, h = 16;
  auto lowerRight = std::make_shared<NSBezierPath>();
  lowerRight->moveToPoint({x + w, y + h});
  lowerRight->lineToPoint({x + w, y});
  lowerRight->lineToPoint({x, y});
  lowerRight->closePath();
  auto upperLeft = std::make_shared<NSBezierPath>();
  upperLeft->moveToPoint({x, y});
  upperLeft->lineToPoint({x, y + h});
  upperLeft->lineToPoint({x + w, y + h});
  upperLeft->closePath();
  // A translucent colour shows over white in one half and over black in the other.
  NSColor::whiteColor()->setFill();
  lowerRight->fill();
  color->setFill();
  lowerRight->fill();
  NSColor::blackColor()->setFill();
  upperLeft->fill();
  color->setFill();
  upperLeft->fill();
  image->unlockFocus();
  return image;
}

ComQuenlarFxShapeToolbar::ComQuenlarFxShapeToolbar(ComQuenlarFxShapeManager& document, bool finalCutHost)
    : ComQuenlarFxOSCMenu(kFirstPart), doc_(document), target_(std::make_shared<NSObject>()) {
  target_->setActionHandler("toolItemSelected:", [this](NSObject* sender) {
    if (auto* item = dynamic_cast<NSMenuItem*>(sender)) toolItemSelected(*item);
  });
  // Makes one clickable item. They all send the same action to target_, so the tag is what
  // toolItemSelected tells them apart by. A tag found in kToolImages also gets its picture here.
  auto make = [this](NSInteger tag, const std::string& title = "") {
    auto item = std::make_shared<NSMenuItem>(title, "toolItemSelected:", "");
    item->setTag(tag);
    item->setTarget(target_.get());
    for (const ToolImage& t : kToolImages)
      if (t.tag == tag) item->setImage(maskeditor::menuImage(t.name, "pdf"));
    return item;
  };
  const std::string product = doc_.traits().product;
  const bool tracks = finalCutHost && doc_.traits().hasShapeTracking();
  standard_ = {make(kCollapse, "Hide"), NSMenuItem::separatorItem(), make(1), NSMenuItem::separatorItem()};
  for (NSInteger tag : {2, 3, 4, 5, 6}) standard_.push_back(make(tag));
  if (finalCutHost && product == "FUPO") standard_.push_back(make(13));
  standard_.push_back(NSMenuItem::separatorItem());
  standard_.push_back(make(kKeyframing));
  if (tracks) standard_.push_back(make(kTracker));
  auto color = make(kOutlineColor);
  color->setImage(outlineColorMenuImageForColor(outlineColor()));
  standard_.push_back(color);
  standard_.push_back(make(kHelp));
  collapsedItems_ = {make(kExpand, "Show Mask Editor")};
  highlightWhenMouseOver = false;
  allowDragging = true;
  setMenuItems(standard_);
  // -1 stands for "not placed yet". position() replaces it with a real place once the viewer's
  // frame is known.
  setPosition({-1, -1});
  setShowStateMark(false);
  adjustToolbarMenu();
}

ComQuenlarFxShapeToolbar::~ComQuenlarFxShapeToolbar() {
  if (panelCloseToken_) fnd::NotificationCenter::defaultCenter().removeObserverToken(panelCloseToken_);
  fnd::NotificationCenter::defaultCenter().removeObserver(this);
  // The colour panel is shared, so its target is cleared just when it still points at this
  // toolbar's. Asking whether the panel exists first avoids creating one during teardown.
  if (NSColorPanel::sharedColorPanelExists() && NSColorPanel::sharedColorPanel()->target() == target_.get())
    NSColorPanel::sharedColorPanel()->setTarget(nullptr);
}

void ComQuenlarFxShapeToolbar::setTool(int tool) {
  doc_.setTool(tool);  // the document tells every shape and menu {"shapeTool": tool}
  invalidateTexture();
}

// Works because tool numbers and item tags are the same numbers: with tool 3 set in the document,
// the item tagged 3 is highlighted.
NSMenuItem::Ref ComQuenlarFxShapeToolbar::highlightedItem() const { return itemWithTag(doc_.shapeTool()); }

// Separators and parts without an item give -1, a tag that no tip uses, so infoForActivePart
// answers them with an empty string.
NSInteger ComQuenlarFxShapeToolbar::toolForActivePart(std::int32_t part) const {
  auto item = menuItemForPart(part);
  return item && !item->isSeparatorItem() ? item->tag() : -1;
}

std::string ComQuenlarFxShapeToolbar::infoForActivePart(std::int32_t part) const {
  const NSInteger tag = toolForActivePart(part);
  for (const Tip& t : kTips)
    if (t.tag == tag) return t.text;
  return {};
}

void ComQuenlarFxShapeToolbar::globalPropertyChanged(const fnd::Dictionary& info) {
  if (!info.count("shapeModeChanged")) return;
  adjustToolbarMenu();
  invalidateTexture();
}

// For one product the drawing tools 2 to 6 are switched off while the projection surface is
// adjusted, and tag 1 stays usable. For another, tags 1 to 12 are switched on. Other products keep
// their items as they are. Call it after setMenuItems, since it works on the items in the menu.
bool ComQuenlarFxShapeToolbar::adjustToolbarMenu() {
  const auto traits = doc_.traits();
  if (traits.isWBLE()) {
    const bool surface = doc_.currentShapeMode() == std::optional<std::string>(maskeditor::kModeAdjustProjection);
    for (NSInteger tag = 2; tag <= 6; ++tag)
      if (auto item = itemWithTag(tag)) item->setEnabled(!surface);
  } else if (traits.product == "QVRA") {
    for (const auto& item : menuItems())
      if (item->tag() >= 1 && item->tag() <= 12) item->setEnabled(true);
  }
  return true;
}

ComQuenlarFxShapeManager::Shapes ComQuenlarFxShapeToolbar::selectedShapes() const {
  ComQuenlarFxShapeManager::Shapes out;
  for (const auto& s : doc_.shapesInCurrentMode())
    if (s->isSelected()) out.push_back(s);
  return out;
}

void ComQuenlarFxShapeToolbar::collapse(bool collapsed) {
  const NSRect before = bounds();
  doc_.setVisible(!collapsed);
  collapsed_ = collapsed;
  setMenuItems(collapsed ? collapsedItems_ : standard_);
  const NSRect after = bounds();
  // Keeps the top edge in place while the height changes. With the origin at y 100 and a height of
  // 300 the top is 400, so a collapsed height of 40 gives y 360. This is why the bounds are taken
  // before and after the items are swapped.
  setPosition({before.origin.x, before.origin.y + before.size.height - after.size.height});
}

void ComQuenlarFxShapeToolbar::toolItemSelected(const NSMenuItem& item) {
  if (NSColorPanel::sharedColorPanelExists()) NSColorPanel::sharedColorPanel()->orderOut();
  // The end of a drag arrives here like a click, so it must not choose a tool.
  if (didDrag) return;
  switch (const NSInteger tag = item.tag()) {
    case 1: case 2: case 3: case 4: case 5: case 13:
      setTool(int(tag));
      break;
    case 6: {
      setTool(6);
      auto menu = std::make_shared<ComQuenlarFxOSCMenu>(osc_parts::kContextMenuBegin);
      if (clipboard_) menu->setMenuItems(clipboard_->defaultShapes()->itemArray());
      menu->setShowStateMark(false);
      const NSRect b = bounds();
      // The tool goes back to selecting when the menu ends, chosen or dismissed.
      if (ComQuenlarFxOSC::runContextMenu(menu, {b.origin.x + b.size.width, 0})) {
        auto& nc = fnd::NotificationCenter::defaultCenter();
        // An observer left from an earlier menu is removed first, so that choosing this tool twice
        // does not leave two of them. The new one removes itself when it fires.
        nc.removeObserver(this, NSMenuDidEndTrackingNotification);
        nc.addObserver(
            this,
            [this](const fnd::Notification&) {
              fnd::NotificationCenter::defaultCenter().removeObserver(this, NSMenuDidEndTrackingNotification);
              setTool(1);
            },
            NSMenuDidEndTrackingNotification, menu.get());
      } else {
        // No menu was run, so no end notification will come and the tool has to be put back at
        // once.
        setTool(1);
      }
      break;
    }
    case kKeyframing: {
      const auto shapes = selectedShapes();
      // A mixed selection is switched off as a whole: if one of three selected shapes is
      // keyframing, all three end up off, and the next click turns all three on.
      const bool anyOn = std::any_of(shapes.begin(), shapes.end(), [](const auto& s) { return s->isKeyFraming(); });
      for (const auto& s : shapes) s->setKeyFraming(!anyOn);
      doc_.setDirty();
      invalidateTexture();
      break;
    }
    case kTracker:
      doc_.setShapeTrackingEnabled(!doc_.shapeTrackingEnabled());
      break;
    case kOutlineColor:
      // The item stays highlighted while the panel is open. colorPanelWillClose goes back to tool
      // 1.
      setTool(kOutlineColor);
      runOutlineColorPanel();
      break;
    case kHelp: showHelpFile(); break;
    case kCollapse: collapse(true); break;
    case kExpand: collapse(false); break;
    default: break;
  }
}

void ComQuenlarFxShapeToolbar::runOutlineColorPanel() {
  NSColorPanel* panel = NSColorPanel::sharedColorPanel();
  panel->setShowsAlpha(true);
  panel->setColor(outlineColor());
  target_->setActionHandler("outlineColorChanged:", [this](NSObject*) { outlineColorChanged(); });
  panel->setTarget(target_.get());
  panel->setAction("outlineColorChanged:");
  // Registered once and kept until the destructor, so opening the panel again does not add a
  // second close handler.
  if (!panelCloseToken_)
    panelCloseToken_ = fnd::NotificationCenter::defaultCenter().addObserverForName(
        NSWindowWillCloseNotification, panel, [this](const fnd::Notification&) { colorPanelWillClose(); });
  panel->orderFront();
}

void ComQuenlarFxShapeToolbar::outlineColorChanged() {
  auto color = NSColorPanel::sharedColorPanel()->color();
  if (!color) return;
  double c[4];
  color->getRed(&c[0], &c[1], &c[2], &c[3]);
  {
    // Released before the swatch is redrawn below, because outlineColor() takes the same mutex
    // again and would otherwise deadlock.
    std::lock_guard<std::mutex> g(colorLock());
    colorSlot() = NSColor::colorWithDeviceRed(c[0], c[1], c[2], c[3]);
  }
  if (auto data = fnd::Archiver::archivedDataWithRootObject(fnd::Value(fnd::array({c[0], c[1], c[2], c[3]}))))
    ComQuenlarFxSettingsController::setDefaultData(fnd::Value(*data), kOutlineColorKey);
  {
    std::lock_guard<std::mutex> g(lock_);
    if (auto item = itemWithTag(kOutlineColor)) item->setImage(outlineColorMenuImageForColor(outlineColor()));
    invalidateTexture();
  }
  if (rerender_) rerender_();
}

void ComQuenlarFxShapeToolbar::colorPanelWillClose() {
  setTool(1);
  if (rerender_) rerender_();
}

// Places the toolbar on first use. While either coordinate is -1 and the viewer has no size yet,
// the unplaced value is returned and the next call tries again.
NSPoint ComQuenlarFxShapeToolbar::position() const {
  NSPoint p = ComQuenlarFxOSCMenu::position();
  if (p.x != -1 && p.y != -1) return p;
  const NSRect frame = ComQuenlarFxOSC::playerModuleViewFrame();
  if (frame.size.width <= 0 || frame.size.height <= 0) return p;
  auto* self = const_cast<ComQuenlarFxShapeToolbar*>(this);
  // With {0, 0} stored, a call of position() made while bounds() measures returns at the first
  // test instead of starting to measure again.
  self->setPosition({0, 0});
  const double h = bounds().size.height;
  // Top left corner of the viewer: for a frame at (0, 0) with height 720 and a toolbar 300 high,
  // this gives x 4 and y 720 - 300 + 6 = 426.
  p = {frame.origin.x + 4, frame.origin.y + frame.size.height - h + 6};
  self->setPosition(p);
  return p;
}

void ComQuenlarFxShapeToolbar::showHelpFile() {
  const std::string path = dorvix::plugInResourcePath("MaskEditorDoc", "pdf");
  if (!path.empty()) NSWorkspace::sharedWorkspace().openFile(path);
}

NSSize ComQuenlarFxShapeToolbar::imageSizeForItem(const NSMenuItem& item) const {
  if (!item.image()) return ComQuenlarFxOSCMenu::imageSizeForItem(item);
  const double s = ComQuenlarFxOSC::backScalingFactor();
  // With a scaling factor of 2 a picture takes 100 by 72. Items without a picture are measured by
  // the base class.
  return {50 * s, 36 * s};
}

void ComQuenlarFxShapeToolbar::drawMenuOutline(const NSRect& r) const { maskeditor::strokeMenuOutline(r); }

void ComQuenlarFxShapeToolbar::refreshToggleImages() {
  auto update = [this](NSInteger tag, const std::shared_ptr<NSImage>& image) {
    auto item = itemWithTag(tag);
    // Called before each draw, so an unchanged picture must return here, or the texture would be
    // rebuilt every time.
    if (!item || item->image() == image) return;
    item->setImage(image);
    invalidateTexture();
  };
  if (auto keyframing = itemWithTag(kKeyframing)) {
    const auto shapes = selectedShapes();
    const bool on = std::any_of(shapes.begin(), shapes.end(), [](const auto& s) { return s->isKeyFraming(); });
    update(kKeyframing, keyframeImage(!keyframing->isEnabled() ? "Disabled" : on ? "On" : "Off"));
  }
  update(kTracker, trackerImage(doc_.shapeTrackingEnabled()));
}

void ComQuenlarFxShapeToolbar::drawWithActivePart(std::int32_t activePart, FxTime time) {
  refreshToggleImages();
  ComQuenlarFxOSCMenu::drawWithActivePart(activePart, time);
}
