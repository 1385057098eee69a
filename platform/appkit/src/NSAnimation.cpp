/*
 * Drives a progress value from 0 to 1 over a duration, using the main run loop's clock.
 * startAnimation() either loops until done or schedules a repeating timer; both call frame(),
 * which derives progress from elapsed time and passes it to setCurrentProgress() to report marks.
 */
#include "appkit/NSAnimation.h"

#include <algorithm>
#include <cmath>

#include "foundation/run_loop.h"

NSAnimation::~NSAnimation() {
  if (timer_) timer_->invalidate();
}
void NSAnimation::addProgressMark(NSAnimationProgress p) {
  p = std::clamp(p, 0.0f, 1.0f);
  if (std::find(marks_.begin(), marks_.end(), p) != marks_.end()) return;
  marks_.push_back(p);
  std::sort(marks_.begin(), marks_.end());
  // reached_ runs parallel to marks_, and sorting may have shifted the entries, so the flags are
  // rebuilt together.
  reached_.assign(marks_.size(), false);
}
void NSAnimation::removeProgressMark(NSAnimationProgress p) {
  marks_.erase(std::remove(marks_.begin(), marks_.end(), p), marks_.end());
  reached_.assign(marks_.size(), false);
}
float NSAnimation::currentValue() const {
  if (delegate_) {
    const float v = delegate_->valueForProgress(const_cast<NSAnimation*>(this), progress_);
    // A negative value from the delegate means "no opinion" and falls through to the curve. At
    // progress 0.5, ease-in gives 0.25 and ease-out 0.75.
    if (v >= 0) return v;
  }
  const double t = progress_;
  switch (curve_) {
    case NSAnimationEaseIn: return float(t * t);
    case NSAnimationEaseOut: return float(1 - (1 - t) * (1 - t));
    case NSAnimationLinear: return float(t);
    default: return float((1 - std::cos(M_PI * t)) / 2);
  }
}
void NSAnimation::setCurrentProgress(NSAnimationProgress p) {
  progress_ = std::clamp(p, 0.0f, 1.0f);
  for (std::size_t i = 0; i < marks_.size(); ++i)
    if (!reached_[i] && progress_ >= marks_[i]) {
      reached_[i] = true;
      if (delegate_) delegate_->didReachProgressMark(this, marks_[i]);
    }
}
void NSAnimation::frame() {
  auto& loop = fnd::RunLoop::main();
  const double t = duration_ > 0 ? (loop.now() - startTime_) / duration_ : 1;
  setCurrentProgress(float(std::min(1.0, t)));
  if (progress_ >= 1 && animating_) {
    // Cleared before the delegate is told, so that it can start the animation again from
    // animationDidEnd().
    animating_ = false;
    if (timer_) timer_->invalidate();
    timer_.reset();
    if (delegate_) delegate_->animationDidEnd(this);
  }
}
void NSAnimation::startAnimation() {
  if (animating_) return;
  if (delegate_ && !delegate_->animationShouldStart(this)) return;
  auto& loop = fnd::RunLoop::main();
  reached_.assign(marks_.size(), false);
  if (progress_ >= 1) progress_ = 0;
  // Backdates the start so a stopped animation resumes where it was: progress 0.25 of 2 seconds
  // puts the start 0.5 seconds ago.
  startTime_ = loop.now() - double(progress_) * duration_;
  animating_ = true;
  setCurrentProgress(progress_);
  const double step = 1.0 / frameRate_;
  if (mode_ == NSAnimationBlocking) {
    while (animating_) {
      if (loop.hasManualClock())
        loop.advance(step);
      else
        loop.runUntil(loop.now() + step);
      frame();
    }
    return;
  }
  timer_ = loop.scheduledTimer(step, true, [this](fnd::Timer&) { frame(); });
}
void NSAnimation::stopAnimation() {
  if (!animating_) return;
  animating_ = false;
  if (timer_) timer_->invalidate();
  timer_.reset();
  if (delegate_) delegate_->animationDidStop(this);
}
