// The small floating window near the pointer that shows one line of information while the user
// points at or drags something in the mask editor. It fades out on its own 4 s after it was made.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "appkit/NSAnimation.h"
#include "appkit/NSTextField.h"
#include "appkit/NSWindow.h"
#include "foundation/run_loop.h"

class LiveInfoBackView : public NSView {
 public:
  explicit LiveInfoBackView(NSRect frame) : NSView(frame) {}
  std::string className() const override { return "LiveInfoBackView"; }
  // A rounded rectangle inset by 1, black at 0.34 with a white 0.6 outline of width 2.
  void drawRect(const NSRect& dirty) override;
};

class ComQuenlarFxLiveInfo : public NSWindow, public NSAnimationDelegate {
 public:
  static std::shared_ptr<ComQuenlarFxLiveInfo> liveInfo();
  ComQuenlarFxLiveInfo();  // at the mouse location; call liveInfo() for one with its timed hide
  ~ComQuenlarFxLiveInfo() override;
  std::string className() const override { return "ComQuenlarFxLiveInfo"; }

  // Shows the text (empty for none) sized to fit, 5 points of margin on each side.
  void setString(const std::string& text);
  std::string string() const;
  NSTextField* textField() const { return textField_.get(); }
  // Moves the window next to the current mouse location.
  void updatePosition();
  // Near the point, inside the visible frame of the screen that holds it: right of and above the
  // pointer, or mirrored to its left / below where the window would leave that frame.
  NSPoint optimalPositionWithMousePosition(NSPoint mouse) const;
  // Fades out 4 s from now; a later call replaces an earlier pending one.
  void triggerTimedHide();
  void hideWithAnimation(bool animated);
  bool isFading() const;

  bool animationShouldStart(NSAnimation*) override { return true; }
  float valueForProgress(NSAnimation*, NSAnimationProgress p) override { return p; }
  void didReachProgressMark(NSAnimation* a, NSAnimationProgress mark) override;
  void animationDidEnd(NSAnimation* a) override;
  void animationDidStop(NSAnimation* a) override { animationDidEnd(a); }

 private:
  mutable std::recursive_mutex lock_;
  std::shared_ptr<LiveInfoBackView> backView_;
  std::shared_ptr<NSTextField> textField_;
  std::shared_ptr<NSAnimation> hideAnimation_;
  std::shared_ptr<ComQuenlarFxLiveInfo> keepAlive_;  // held while a fade runs
  fnd::PerformId hideRequest_{};
  bool hidePending_ = false;
};
