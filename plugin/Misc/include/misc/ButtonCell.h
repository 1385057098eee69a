// The button cell of the plug-in's dark interface: a dark bezel with light text, pressed lighter.
#pragma once

#include <memory>
#include <string>

#include "appkit/NSButton.h"

class ComQuenlarFxButtonCell : public NSButtonCell {
 public:
  explicit ComQuenlarFxButtonCell(const std::string& title = "") : NSButtonCell(title) {}
  static std::shared_ptr<ComQuenlarFxButtonCell> initTextCell(const std::string& title) {
    return std::make_shared<ComQuenlarFxButtonCell>(title);
  }
  void drawWithFrame(const NSRect& frame, NSView* view) override;
  NSCell::Ref copyCell() const override { return std::make_shared<ComQuenlarFxButtonCell>(*this); }
  std::string className() const override { return "ComQuenlarFxButtonCell"; }
};
