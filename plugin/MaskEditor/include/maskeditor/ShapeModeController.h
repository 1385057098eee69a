// The editor mode switcher: a horizontal on-screen menu of the modes Track, Surface and Mask for the
// products that have them (none for the others, whose document has no mode). The mode itself is the
// document's; the switcher changes it and marks it as the highlighted item.
#pragma once

#include <optional>
#include <string>

#include "maskeditor/ShapeManager.h"
#include "osc/OSCMenu.h"

class ComQuenlarFxShapeModeController : public ComQuenlarFxOSCMenu {
 public:
  static constexpr std::int32_t kFirstPart = 920;

  explicit ComQuenlarFxShapeModeController(ComQuenlarFxShapeManager& document);
  ~ComQuenlarFxShapeModeController() override;

  std::optional<std::string> currentMode() const { return doc_.currentShapeMode(); }
  // Changes the document's mode unless it is already that one; answers whether it changed.
  bool setMode(const std::optional<std::string>& mode);
  void menuItemSelected(const NSMenuItem& item);
  NSMenuItem::Ref highlightedItem() const override;
  // Below the player view's top-left corner until moved; unplaced while the view is unknown.
  NSPoint position() const override;
  void drawMenuOutline(const NSRect& r) const override;

 private:
  ComQuenlarFxShapeManager& doc_;
  std::shared_ptr<NSObject> target_;
};
