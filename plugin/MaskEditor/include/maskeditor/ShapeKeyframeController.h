// The keyframe navigator: a small horizontal on-screen menu that steps the playhead to the previous
// or next keyframe of the selected shapes (also the keys J and K) and deletes their keyframes at the
// playhead or altogether. It shows only while a selected shape keyframes.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "appkit/NSBezierPath.h"
#include "maskeditor/ShapeManager.h"
#include "osc/OSCMenu.h"

namespace maskeditor {
// The look the editor's small menus share: a dark translucent gradient behind items that are not
// highlighted, and a rounded grey outline scaled with the viewer.
std::shared_ptr<NSGradient> menuItemGradient();
void strokeMenuOutline(const NSRect& r);
// How they behave: a horizontal strip the user can drag, placed by the effect on first draw, with no
// hover highlight and no state marks.
void setUpViewerStrip(ComQuenlarFxOSCMenu& menu);
// The menus' item images, from the plug-in bundle's resources: each loaded once for the process,
// absent when missing.
std::shared_ptr<NSImage> menuImage(const std::string& name, const std::string& type);
}  // namespace maskeditor

class ComQuenlarFxShapeKeyframeController : public ComQuenlarFxOSCMenu {
 public:
  enum Tag : NSInteger { kPrevious = 1, kNext = 2, kDeleteAtCurrentTime = 3, kDeleteAll = 4 };
  static constexpr std::int32_t kFirstPart = 900;
  static constexpr std::uint16_t kKeyPrevious = 'J', kKeyNext = 'K';

  explicit ComQuenlarFxShapeKeyframeController(ComQuenlarFxShapeManager& document);
  ~ComQuenlarFxShapeKeyframeController() override;

  // Moving the playhead belongs to the host's project; the effect installs how (a timeline frame).
  using GotoHandler = std::function<void(double frame)>;
  void setGotoHandler(GotoHandler handler) { goto_ = std::move(handler); }

  void menuItemSelected(const NSMenuItem& item);
  // Upper-case J and K only, whatever the modifiers.
  bool keyDown(NSPoint p, std::uint16_t key, std::uint32_t modifiers, bool* force, FxTime time) override;
  bool isVisible() const override;
  // Redraws when the selection changed.
  void globalPropertyChanged(const fnd::Dictionary& info);
  // Placed beside the document's left edge until moved.
  NSPoint position() const override;
  void drawWithActivePart(std::int32_t activePart, FxTime time) override;
  void drawItemBackground(const NSMenuItem& item, const NSRect& r, bool highlight) const override;
  void drawMenuOutline(const NSRect& r) const override;
  // Tool tip of the item under a part; empty for none.
  std::string infoForActivePart(std::int32_t part) const;

  // The steps the items take; each answers whether it did anything.
  bool stepToPreviousKeyframe();
  bool stepToNextKeyframe();
  bool deleteKeyframesAtCurrentTime();
  bool deleteAllKeyframes();
  // Refreshes the items' enabled states; answers whether any changed.
  bool updateItemStates();

 private:
  ComQuenlarFxShapeManager::Shapes selectedShapes() const;

  ComQuenlarFxShapeManager& doc_;
  std::shared_ptr<NSObject> target_;
  std::shared_ptr<NSGradient> background_;
  GotoHandler goto_;
};
