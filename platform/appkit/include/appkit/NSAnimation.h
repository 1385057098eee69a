// Animations on the main run loop's clock. A non-blocking animation advances on a timer at its
// frame rate; a blocking one runs its frames before startAnimation returns (advancing the manual
// clock when the run loop has one). Progress marks are reported once each as progress passes them.
#pragma once

#include <memory>
#include <vector>

#include "appkit/NSGeometry.h"
#include "appkit/NSObject.h"

namespace fnd {
class Timer;
}

enum NSAnimationCurve : NSUInteger {
  NSAnimationEaseInOut = 0,
  NSAnimationEaseIn = 1,
  NSAnimationEaseOut = 2,
  NSAnimationLinear = 3,
};
enum NSAnimationBlockingMode : NSUInteger {
  NSAnimationBlocking = 0,
  NSAnimationNonblocking = 1,
  NSAnimationNonblockingThreaded = 2,
};
using NSAnimationProgress = float;

class NSAnimation;
class APPKIT_EXPORT NSAnimationDelegate {
 public:
  virtual ~NSAnimationDelegate() = default;
  virtual bool animationShouldStart(NSAnimation* a) { return true; }
  // The value for a progress; a negative answer means "use the curve".
  virtual float valueForProgress(NSAnimation* a, NSAnimationProgress p) { return -1; }
  virtual void didReachProgressMark(NSAnimation* a, NSAnimationProgress mark) {}
  virtual void animationDidEnd(NSAnimation* a) {}
  virtual void animationDidStop(NSAnimation* a) {}
};

class APPKIT_EXPORT NSAnimation : public NSObject {
 public:
  NSAnimation(double duration, NSAnimationCurve curve) : duration_(duration), curve_(curve) {}
  ~NSAnimation() override;
  double duration() const { return duration_; }
  void setDuration(double d) { duration_ = d; }
  NSAnimationCurve animationCurve() const { return curve_; }
  void setAnimationCurve(NSAnimationCurve c) { curve_ = c; }
  NSAnimationBlockingMode animationBlockingMode() const { return mode_; }
  void setAnimationBlockingMode(NSAnimationBlockingMode m) { mode_ = m; }
  float frameRate() const { return frameRate_; }
  void setFrameRate(float r) { frameRate_ = r > 0 ? r : 30; }
  NSAnimationDelegate* delegate() const { return delegate_; }
  void setDelegate(NSAnimationDelegate* d) { delegate_ = d; }
  void addProgressMark(NSAnimationProgress p);
  void removeProgressMark(NSAnimationProgress p);
  const std::vector<NSAnimationProgress>& progressMarks() const { return marks_; }
  void startAnimation();
  void stopAnimation();
  bool isAnimating() const { return animating_; }
  NSAnimationProgress currentProgress() const { return progress_; }
  void setCurrentProgress(NSAnimationProgress p);
  // The curve (or the delegate's value) at the current progress.
  float currentValue() const;
  std::string className() const override { return "NSAnimation"; }

 private:
  void frame();
  double duration_;
  NSAnimationCurve curve_;
  NSAnimationBlockingMode mode_ = NSAnimationBlocking;
  float frameRate_ = 30;
  NSAnimationDelegate* delegate_ = nullptr;
  std::vector<NSAnimationProgress> marks_;
  std::vector<bool> reached_;
  bool animating_ = false;
  NSAnimationProgress progress_ = 0;
  double startTime_ = 0;
  std::shared_ptr<fnd::Timer> timer_;
};
