// Cursors: system cursors by name, custom cursors from an image and hot spot, and the cursor stack.
// There is no pointer to show; the current cursor is state the script API and tests read.
#pragma once

#include <memory>
#include <string>

#include "appkit/NSGeometry.h"
#include "appkit/NSObject.h"

class NSImage;

class APPKIT_EXPORT NSCursor : public NSObject {
 public:
  using Ref = std::shared_ptr<NSCursor>;
  static Ref arrowCursor();
  static Ref crosshairCursor();
  static Ref IBeamCursor();
  static Ref pointingHandCursor();
  static Ref openHandCursor();
  static Ref closedHandCursor();
  static Ref resizeUpCursor();
  static Ref resizeDownCursor();
  static Ref resizeUpDownCursor();
  static Ref resizeLeftCursor();
  static Ref resizeRightCursor();
  static Ref resizeLeftRightCursor();
  static Ref operationNotAllowedCursor();
  static Ref dragCopyCursor();
  static Ref disappearingItemCursor();

  NSCursor(std::shared_ptr<NSImage> image, NSPoint hotSpot, std::string name = "custom");
  const std::shared_ptr<NSImage>& image() const { return image_; }
  NSPoint hotSpot() const { return hotSpot_; }
  // "arrow", "crosshair" … for system cursors, "custom" otherwise.
  const std::string& name() const { return name_; }

  // The stack: push makes this cursor current and remembers the previous one; pop restores it
  // (popping the last pushed cursor; an empty stack leaves the arrow).
  void push();
  void pop() { NSCursor::popCursor(); }
  static void popCursor();
  void set();
  static Ref currentCursor();
  static std::size_t stackDepth();
  static void hide();
  static void unhide();
  static bool isHidden();
  static void setHiddenUntilMouseMoves(bool on);
  static void resetState_();
  std::string className() const override { return "NSCursor"; }

 private:
  std::shared_ptr<NSImage> image_;
  NSPoint hotSpot_;
  std::string name_;
};
