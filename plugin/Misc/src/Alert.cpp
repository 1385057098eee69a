/*
 * Builds an alert from the non-empty titles, runs it and keeps the answer for lastResponse;
 * separately, it paints the dark button cell, which the alert code here does not install.
 */
#include "misc/Alert.h"
#include "misc/ButtonCell.h"

#include "appkit/NSBezierPath.h"
#include "appkit/NSGraphicsContext.h"
#include "foundation/run_loop.h"

std::shared_ptr<ComQuenlarFxAlert> ComQuenlarFxAlert::alertWithMessageText(const std::string& message,
                                                                          const std::string& defaultButton,
                                                                          const std::string& alternateButton,
                                                                          const std::string& otherButton,
                                                                          const std::string& informativeText) {
  auto a = std::make_shared<ComQuenlarFxAlert>();
  a->alert_ = std::make_shared<NSAlert>();
  a->alert_->setMessageText(message);
  a->alert_->setInformativeText(informativeText);
  // Responses count added buttons, not arguments: with an empty alternate title, the other button
  // answers as NSAlertSecondButtonReturn.
  for (const std::string* t : {&defaultButton, &alternateButton, &otherButton})
    if (!t->empty()) a->alert_->addButtonWithTitle(*t);
  if (a->alert_->buttons().empty()) a->alert_->addButtonWithTitle("OK");
  return a;
}

void ComQuenlarFxAlert::runModal() {
  // Waiting keeps the captured this valid while the caller holds the alert, and sets response_
  // before returning.
  fnd::RunLoop::main().performOnMainThread([this] { response_ = alert_->runModal(); }, true);
}

void ComQuenlarFxButtonCell::drawWithFrame(const NSRect& f, NSView* v) {
  // A toggle that is on stays light after the mouse is released.
  const bool pressed = isHighlighted() || (isToggleKind() && state() == NSControlStateValueOn);
  // The inset leaves room for the outline, which straddles the path.
  auto bezel = NSBezierPath::bezierPathWithRoundedRect(f.insetBy(1.5, 1.5), 4, 4);
  NSColor::colorWithSRGBRed(pressed ? 0.38 : 0.22, pressed ? 0.38 : 0.22, pressed ? 0.38 : 0.22, 1)->setFill();
  bezel->fill();
  NSColor::colorWithSRGBRed(0.1, 0.1, 0.1, 1)->setStroke();
  bezel->stroke();
  NSStringAttributes a = textAttributes();
  a.foregroundColor = isEnabled() ? NSColor::colorWithSRGBRed(0.9, 0.9, 0.9, 1) : NSColor::colorWithSRGBRed(0.5, 0.5, 0.5, 1);
  const std::string t = title();
  // The early return keeps the centred title below from being drawn over the base class's
  // interior.
  if (image()) {
    NSButtonCell::drawInteriorWithFrame(f, v);
    return;
  }
  const NSSize s = NSStringSize(t, a);
  // A 40-wide title in a 100-wide frame at x 0 starts at 30; a wider one overhangs both sides
  // equally.
  NSStringDrawAtPoint(t, {f.midX() - s.width / 2, f.midY() - s.height / 2}, a);
}
