/*
 * Builds the viewer menu that switches the shape mode. The entries come from the product rules,
 * and each one carries its mode string as represented object. A pick runs through the action
 * target to menuItemSelected and setMode, which passes the mode on to the shape manager. The
 * highlighted entry is looked up from the manager's current mode, so this class keeps no copy of
 * its own.
 */
#include "maskeditor/ShapeModeController.h"

#include "maskeditor/ShapeKeyframeController.h"
#include "maskeditor/ShapeProductController.h"

ComQuenlarFxShapeModeController::ComQuenlarFxShapeModeController(ComQuenlarFxShapeManager& document)
    : ComQuenlarFxOSCMenu(kFirstPart), doc_(document), target_(std::make_shared<NSObject>()) {
  target_->setActionHandler("menuItemSelected:", [this](NSObject* sender) {
    if (auto* item = dynamic_cast<NSMenuItem*>(sender)) menuItemSelected(*item);
  });
  std::vector<NSMenuItem::Ref> items;
  for (const auto& [title, mode] : ComQuenlarFxShapeProductController::modeControllerMenuForEffect(doc_.traits())) {
    if (title == "-") {
      items.push_back(NSMenuItem::separatorItem());
      continue;
    }
    auto item = std::make_shared<NSMenuItem>(title, "menuItemSelected:", "");
    item->setRepresentedObject(fnd::Value(mode));
    // The item gets a raw pointer, so target_ has to stay alive as long as the items can fire.
    item->setTarget(target_.get());
    items.push_back(item);
  }
  setMenuItems(items);
  maskeditor::setUpViewerStrip(*this);
}

ComQuenlarFxShapeModeController::~ComQuenlarFxShapeModeController() = default;

bool ComQuenlarFxShapeModeController::setMode(const std::optional<std::string>& mode) {
  const auto current = doc_.currentShapeMode();
  // Stopping here keeps an unchanged mode from marking the document dirty; false tells the caller
  // that nothing changed.
  if (mode == current) return false;
  doc_.setMode(mode);  // stores, tells every menu and the product rules, marks the document dirty
  invalidateTexture();
  return true;
}

void ComQuenlarFxShapeModeController::menuItemSelected(const NSMenuItem& item) {
  // Separators carry no mode string, and a click with didDrag set does not count as a choice.
  if (didDrag || !item.representedObject().isString()) return;
  setMode(*item.representedObject().string());
}

NSMenuItem::Ref ComQuenlarFxShapeModeController::highlightedItem() const {
  const auto mode = doc_.currentShapeMode();
  if (!mode) return nullptr;
  const NSInteger i = indexOfItemWithRepresentedObject(fnd::Value(*mode));
  return i < 0 ? nullptr : itemAtIndex(i);
}

NSPoint ComQuenlarFxShapeModeController::position() const {
  NSPoint p = ComQuenlarFxOSCMenu::position();
  // A coordinate of -1 means the menu has no place yet. For a frame at (0, 0) of 800 by 600 and a
  // scale of 2, the result is (160, 1120). An empty frame returns the unset position without
  // storing it, so a later call can still compute one.
  if (p.x != -1 && p.y != -1) return p;
  const NSRect frame = ComQuenlarFxOSC::playerModuleViewFrame();
  if (frame.size.width <= 0 || frame.size.height <= 0) return p;
  const double s = ComQuenlarFxOSC::backScalingFactor();
  p = {(frame.origin.x + 80) * s, (frame.origin.y + frame.size.height - 40) * s};
  const_cast<ComQuenlarFxShapeModeController*>(this)->setPosition(p);
  return p;
}

void ComQuenlarFxShapeModeController::drawMenuOutline(const NSRect& r) const { maskeditor::strokeMenuOutline(r); }
