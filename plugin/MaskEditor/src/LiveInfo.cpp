/*
 * Shows a small translucent text window near the pointer and lets it fade out by itself. The
 * factory places the window and queues a timed hide on the main run loop; setting text resizes the
 * window to fit and orders it to the front if it is not visible. When the delay runs out, a
 * non-blocking animation lowers the window's alpha at each progress mark, and its end callback
 * clears the fade state. A recursive lock guards the text field and the fade state. The window
 * must be owned by a shared_ptr, because the timer and the fade both take references from it.
 */
#include "maskeditor/LiveInfo.h"

#include <cmath>

#include "appkit/NSBezierPath.h"
#include "appkit/NSColor.h"
#include "appkit/NSEvent.h"
#include "appkit/NSFont.h"

namespace {
constexpr double kWidth = 120, kHeight = 24;
constexpr double kHideDelay = 4.0;
constexpr double kFadeDuration = 0.5;
constexpr double kOffset = 16;
const char* const kHideSelector = "_hideWithAnimation:";
}  // namespace

void LiveInfoBackView::drawRect(const NSRect&) {
  const NSRect f = frame();
  // Inset by 1 because a stroke is centred on its path: at 120 by 24 the rectangle is 118 by 22,
  // and the outer edge of the 2-wide stroke just meets the view's bounds.
  const NSRect r{{1, 1}, {f.size.width - 2, f.size.height - 2}};
  auto path = NSBezierPath::bezierPathWithRoundedRect(r, 4, 4);
  NSColor::colorWithCalibratedWhite(0, 0.34)->set();
  path->fill();
  path->setLineWidth(2);
  NSColor::colorWithCalibratedWhite(1, 0.6)->set();
  path->stroke();
}

std::shared_ptr<ComQuenlarFxLiveInfo> ComQuenlarFxLiveInfo::liveInfo() {
  auto info = std::make_shared<ComQuenlarFxLiveInfo>();
  info->updatePosition();
  // Has to wait until make_shared has returned: inside the constructor weak_from_this() is still
  // empty, so the queued hide would find no window.
  info->triggerTimedHide();
  return info;
}

ComQuenlarFxLiveInfo::ComQuenlarFxLiveInfo()
    : NSWindow({NSEvent::mouseLocation(), {kWidth, kHeight}}, 0, NSBackingStoreBuffered, true) {
  setReleasedWhenClosed(false);
  setOpaque(false);
  setHasShadow(true);
  setIgnoresMouseEvents(true);
  setAlphaValue(1.0);
  setLevel(3);
  backView_ = std::make_shared<LiveInfoBackView>(NSRect{{0, 0}, {kWidth, kHeight}});
  backView_->setAutoresizingMask(63);
  textField_ = std::make_shared<NSTextField>(NSRect{{0, 0}, {kWidth, kHeight}});
  textField_->setBackgroundColor(NSColor::colorWithCalibratedWhite(0, 0));
  textField_->setTextColor(NSColor::colorWithCalibratedWhite(1, 1));
  textField_->setEditable(false);
  textField_->setBordered(false);
  textField_->setFont(NSFont::fontWithName("Helvetica", 12));
  backView_->addSubview(textField_);
  setContentView(backView_);
  setBackgroundColor(NSColor::colorWithCalibratedWhite(0, 0));
}

ComQuenlarFxLiveInfo::~ComQuenlarFxLiveInfo() { fnd::RunLoop::main().cancelPreviousPerformRequestsWithTarget(this); }

void ComQuenlarFxLiveInfo::setString(const std::string& text) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  textField_->setStringValue(text);
  textField_->sizeToFit();
  const NSSize s = textField_->frame().size;
  setContentSize({s.width + 10, s.height + 10});
  textField_->setFrameOrigin({5, 5});
  if (!isVisible()) orderFront();
}

std::string ComQuenlarFxLiveInfo::string() const {
  std::lock_guard<std::recursive_mutex> g(lock_);
  return textField_->stringValue();
}

void ComQuenlarFxLiveInfo::updatePosition() { setFrameOrigin(optimalPositionWithMousePosition(NSEvent::mouseLocation())); }

// The screen is looked up by its full frame, but fitting uses its visible part. With a visible
// width of 1440 from 0 and a window 120 wide, a pointer at x 1350 gives 1366 + 120 = 1486, too far
// right, so x becomes 1350 - 16 - 120 = 1214.
NSPoint ComQuenlarFxLiveInfo::optimalPositionWithMousePosition(NSPoint m) const {
  NSRect v{};
  for (const auto& screen : NSScreen::screens()) {
    const NSRect f = screen->frame();
    if (m.x >= f.origin.x && m.x < f.origin.x + f.size.width && m.y >= f.origin.y && m.y < f.origin.y + f.size.height) {
      v = screen->visibleFrame();
      break;
    }
  }
  const NSSize s = frame().size;
  NSPoint o{m.x + kOffset, m.y + kOffset};
  // Mirrored to the other side of the pointer on either axis, so the whole window stays in view.
  if (o.x + s.width > v.origin.x + v.size.width) o.x = m.x - kOffset - s.width;
  if (o.y + s.height > v.origin.y + v.size.height) o.y = m.y - kOffset - s.height;
  return o;
}

void ComQuenlarFxLiveInfo::triggerTimedHide() {
  std::lock_guard<std::recursive_mutex> g(lock_);
  auto& loop = fnd::RunLoop::main();
  // Dropping the pending request first restarts the countdown, so repeated calls leave a single
  // hide queued.
  loop.cancelPreviousPerformRequestsWithTarget(this, kHideSelector);
  std::weak_ptr<fnd::Object> weak = weak_from_this();
  loop.performSelector(
      this, kHideSelector,
      [weak] {
        if (auto self = std::dynamic_pointer_cast<ComQuenlarFxLiveInfo>(weak.lock())) self->hideWithAnimation(true);
      },
      kHideDelay);
}

bool ComQuenlarFxLiveInfo::isFading() const {
  std::lock_guard<std::recursive_mutex> g(lock_);
  return hideAnimation_ != nullptr;
}

void ComQuenlarFxLiveInfo::hideWithAnimation(bool animated) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  if (!animated) {
    if (hideAnimation_) hideAnimation_->stopAnimation();
    else setAlphaValue(0);
    return;
  }
  if (hideAnimation_ || alphaValue() == 0) return;
  hideAnimation_ = std::make_shared<NSAnimation>(kFadeDuration, NSAnimationEaseInOut);
  for (float mark = 0; mark <= 1.0f; mark = float(mark + 0.05f)) hideAnimation_->addProgressMark(mark);
  hideAnimation_->setAnimationBlockingMode(NSAnimationNonblocking);
  hideAnimation_->setDelegate(this);
  // The owner may drop the window right after asking for the fade.
  keepAlive_ = std::dynamic_pointer_cast<ComQuenlarFxLiveInfo>(shared_from_this());
  hideAnimation_->startAnimation();
}

void ComQuenlarFxLiveInfo::didReachProgressMark(NSAnimation*, NSAnimationProgress mark) { setAlphaValue(1.0 - mark); }

void ComQuenlarFxLiveInfo::animationDidEnd(NSAnimation* a) {
  // Both are declared outside the locked block so that they are released after the mutex is
  // unlocked: keep may hold the last reference to this window, and destroying a locked mutex is
  // undefined. No member may be touched after the block.
  std::shared_ptr<ComQuenlarFxLiveInfo> keep;
  std::shared_ptr<NSAnimation> ended;
  {
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (hideAnimation_.get() == a) ended.swap(hideAnimation_);
    setAlphaValue(0);
    keep.swap(keepAlive_);
  }
}
