/*
 * Runs a horizontal viewer strip that steps the playhead between keyframes of the selected shapes
 * and deletes those keyframes. Clicks come through target_ to menuItemSelected and keys through
 * keyDown, and both end in the same step methods. These work from the document's current frame and
 * its selected shapes, and deletions mark the document dirty. Before each draw the button states
 * are recomputed, and the cached texture is dropped if one changed.
 */
#include "maskeditor/ShapeKeyframeController.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "appkit/NSColor.h"
#include "misc/BundleResources.h"
#include "misc/Log.h"

namespace maskeditor {

void setUpViewerStrip(ComQuenlarFxOSCMenu& menu) {
  menu.highlightWhenMouseOver = false;
  menu.allowDragging = true;
  // Marks the position as not chosen yet; position() in the controller replaces it when first
  // asked.
  menu.setPosition({-1, -1});
  menu.setShowStateMark(false);
  menu.setHorizontal(true);
}

std::shared_ptr<NSGradient> menuItemGradient() {
  return NSGradient::gradientWithColors({NSColor::colorWithCalibratedWhite(0.25, 0.6),
                                         NSColor::colorWithCalibratedWhite(0.2, 0.6),
                                         NSColor::colorWithCalibratedWhite(0.1, 0.6)});
}

void strokeMenuOutline(const NSRect& r) {
  // Lengths are multiplied by the backing scale so the outline looks alike on every display: at
  // scale 2 the radius is 12 and the line width 4.
  const double s = ComQuenlarFxOSC::backScalingFactor();
  auto path = NSBezierPath::bezierPathWithRoundedRect(r, 6 * s, 6 * s);
  path->setLineWidth(2 * s);
  NSColor::grayColor()->setStroke();
  path->stroke();
}

std::shared_ptr<NSImage> menuImage(const std::string& name, const std::string& type) {
  // One cache for the whole process, guarded by the lock, which is also held during loading.
  // Whatever the load returns is kept, so each name and type is requested once.
  static std::mutex m;
  static std::map<std::string, std::shared_ptr<NSImage>> images;
  std::lock_guard<std::mutex> g(m);
  const std::string key = name + "." + type;
  auto it = images.find(key);
  if (it != images.end()) return it->second;
  return images[key] = dorvix::plugInImageResource(name, type);
}

}  // namespace maskeditor

namespace {
// The tag ties a button to its action in menuItemSelected and to its tip in infoForActivePart.
struct ItemInfo {
  NSInteger tag;
  const char* image;
  const char* tip;
};
// Left to right, separators between.
constexpr ItemInfo kItems[] = {
    {ComQuenlarFxShapeKeyframeController::kDeleteAll, "ShapeKeyframeController_DeleteAll", "Delete All Keyframes"},
    {ComQuenlarFxShapeKeyframeController::kDeleteAtCurrentTime, "ShapeKeyframeController_DeleteAtCurrentT",
     "Delete Keyframes at Current Time"},
    {ComQuenlarFxShapeKeyframeController::kNext, "ShapeKeyframeController_Next", "Step to Next Keyframe [K]"},
    {ComQuenlarFxShapeKeyframeController::kPrevious, "ShapeKeyframeController_Previous", "Step to Previous Keyframe [J]"}};
}  // namespace

ComQuenlarFxShapeKeyframeController::ComQuenlarFxShapeKeyframeController(ComQuenlarFxShapeManager& document)
    : ComQuenlarFxOSCMenu(kFirstPart), doc_(document), target_(std::make_shared<NSObject>()),
      background_(maskeditor::menuItemGradient()) {
  // The name must match the action string given to the items below.
  target_->setActionHandler("menuItemSelected:", [this](NSObject* sender) {
    if (auto* item = dynamic_cast<NSMenuItem*>(sender)) menuItemSelected(*item);
  });
  std::vector<NSMenuItem::Ref> items;
  for (const ItemInfo& info : kItems) {
    // A separator goes before each button except the first, so four buttons make seven items.
    if (!items.empty()) items.push_back(NSMenuItem::separatorItem());
    auto item = std::make_shared<NSMenuItem>("", "menuItemSelected:", "");
    item->setTag(info.tag);
    // The item gets a raw pointer; the target_ member keeps the object alive.
    item->setTarget(target_.get());
    item->setImage(maskeditor::menuImage(info.image, "pdf"));
    items.push_back(item);
  }
  setMenuItems(items);
  maskeditor::setUpViewerStrip(*this);
}

ComQuenlarFxShapeKeyframeController::~ComQuenlarFxShapeKeyframeController() = default;

ComQuenlarFxShapeManager::Shapes ComQuenlarFxShapeKeyframeController::selectedShapes() const {
  ComQuenlarFxShapeManager::Shapes out;
  for (const auto& s : doc_.shapesInCurrentMode())
    if (s->isSelected()) out.push_back(s);
  return out;
}

bool ComQuenlarFxShapeKeyframeController::stepToPreviousKeyframe() {
  const double now = doc_.currentFrame();
  // Each shape offers its nearest earlier key and the latest of them wins: at frame 50, keys at 10
  // and 40 lead to 40.
  std::optional<double> latest;
  for (const auto& s : selectedShapes())
    if (auto t = s->previousKeyFrameTime(now)) latest = latest ? std::max(*latest, *t) : *t;
  if (!latest) return false;
  // The callback may be unset. The result still says true, because it reports whether a keyframe
  // was found.
  if (goto_) goto_(*latest);
  else DXLOG("no playhead to move");
  return true;
}

bool ComQuenlarFxShapeKeyframeController::stepToNextKeyframe() {
  const double now = doc_.currentFrame();
  // The mirror case takes the smallest later key: at frame 50, keys at 60 and 90 lead to 60.
  std::optional<double> earliest;
  for (const auto& s : selectedShapes())
    if (auto t = s->nextKeyFrameTime(now)) earliest = earliest ? std::min(*earliest, *t) : *t;
  if (!earliest) return false;
  if (goto_) goto_(*earliest);
  else DXLOG("no playhead to move");
  return true;
}

bool ComQuenlarFxShapeKeyframeController::deleteKeyframesAtCurrentTime() {
  const double now = doc_.currentFrame();
  bool any = false;
  for (const auto& s : selectedShapes()) {
    bool isKey = false;
    // Called only for the isKey flag; the transform itself is not used. Shapes without a key at
    // exactly this frame are left alone.
    s->userTransformAtTime(now, &isKey);
    if (!isKey) continue;
    s->removeKeyFrameAtTime(now);
    any = true;
  }
  if (any) doc_.setDirty();
  return any;
}

bool ComQuenlarFxShapeKeyframeController::deleteAllKeyframes() {
  bool any = false;
  for (const auto& s : selectedShapes()) {
    if (!s->hasKeyframes()) continue;
    s->removeAllKeyFrames();
    any = true;
  }
  // The document is marked dirty only if some shape really lost keyframes.
  if (any) doc_.setDirty();
  return any;
}

void ComQuenlarFxShapeKeyframeController::menuItemSelected(const NSMenuItem& item) {
  // The strip can be dragged by its buttons, and letting go after a drag must not trigger the one
  // under the pointer.
  if (didDrag) return;
  switch (item.tag()) {
    case kPrevious: stepToPreviousKeyframe(); break;
    case kNext: stepToNextKeyframe(); break;
    case kDeleteAtCurrentTime: deleteKeyframesAtCurrentTime(); break;
    case kDeleteAll: deleteAllKeyframes(); break;
    default: break;
  }
}

bool ComQuenlarFxShapeKeyframeController::keyDown(NSPoint, std::uint16_t key, std::uint32_t, bool* force, FxTime) {
  if (key != kKeyPrevious && key != kKeyNext) return false;
  // The key counts as handled even when there is no keyframe to step to, so it is not passed on.
  key == kKeyNext ? stepToNextKeyframe() : stepToPreviousKeyframe();
  if (force) *force = true;
  return true;
}

bool ComQuenlarFxShapeKeyframeController::isVisible() const {
  // Beyond the base class's own conditions, at least one selected shape must be keyframing.
  if (!ComQuenlarFxOSCMenu::isVisible()) return false;
  const auto selected = selectedShapes();
  return std::any_of(selected.begin(), selected.end(), [](const auto& s) { return s->isKeyFraming(); });
}

void ComQuenlarFxShapeKeyframeController::globalPropertyChanged(const fnd::Dictionary& info) {
  // Other property changes, or a false flag, leave the texture as it is.
  auto it = info.find("shapeSelectionChanged");
  if (it != info.end() && it->second.boolValue()) invalidateTexture();
}

NSPoint ComQuenlarFxShapeKeyframeController::position() const {
  NSPoint p = ComQuenlarFxOSCMenu::position();
  // A -1 in either coordinate counts as unset. With an origin x of 100 and scale 2 the default is
  // (920, 48). It is stored, so later calls return the same place, and the const_cast is needed
  // because this query is const.
  if (p.x != -1 && p.y != -1) return p;
  const double s = ComQuenlarFxOSC::backScalingFactor();
  p = {(doc_.documentBounds().origin.x + 360) * s, 24 * s};
  const_cast<ComQuenlarFxShapeKeyframeController*>(this)->setPosition(p);
  return p;
}

bool ComQuenlarFxShapeKeyframeController::updateItemStates() {
  const double now = doc_.currentFrame();
  bool previous = false, next = false, atNow = false, any = false;
  for (const auto& s : selectedShapes()) {
    previous |= s->previousKeyFrameTime(now).has_value();
    next |= s->nextKeyFrameTime(now).has_value();
    bool isKey = false;
    s->userTransformAtTime(now, &isKey);
    // A key reported at this frame counts only if the shape really has keyframes, so the button
    // stays off for a constant transform.
    atNow |= isKey && s->hasKeyframes();
    any |= s->hasKeyframes();
  }
  const std::pair<NSInteger, bool> states[] = {
      {kPrevious, previous}, {kNext, next}, {kDeleteAtCurrentTime, atNow}, {kDeleteAll, any}};
  bool changed = false;
  for (const auto& [tag, enabled] : states) {
    auto item = itemWithTag(tag);
    // Only real changes are applied, so an unchanged strip keeps its texture from one draw to the
    // next.
    if (!item || item->isEnabled() == enabled) continue;
    item->setEnabled(enabled);
    changed = true;
  }
  if (changed) invalidateTexture();
  return changed;
}

void ComQuenlarFxShapeKeyframeController::drawWithActivePart(std::int32_t activePart, FxTime time) {
  // Must come before the base call, so that a changed state already shows in this draw.
  updateItemStates();
  ComQuenlarFxOSCMenu::drawWithActivePart(activePart, time);
}

void ComQuenlarFxShapeKeyframeController::drawItemBackground(const NSMenuItem& item, const NSRect& r,
                                                             bool highlight) const {
  // The base class draws highlighted items and also steps in when there is no gradient.
  if (highlight || !background_) return ComQuenlarFxOSCMenu::drawItemBackground(item, r, highlight);
  background_->drawInRect(r, 270);
}

void ComQuenlarFxShapeKeyframeController::drawMenuOutline(const NSRect& r) const {
  maskeditor::strokeMenuOutline(r);
}

std::string ComQuenlarFxShapeKeyframeController::infoForActivePart(std::int32_t part) const {
  auto item = menuItemForPart(part);
  if (!item) return {};
  // Separators are excluded explicitly, so a tag that happens to match cannot give them a tip.
  for (const ItemInfo& info : kItems)
    if (info.tag == item->tag() && !item->isSeparatorItem()) return info.tip;
  return {};
}
