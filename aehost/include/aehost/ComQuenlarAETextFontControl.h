// ControlType 8: the text font control. Shows the current font's display name and opens a menu of
// the installed font families (a submenu of styles for families with several); its value is
// {textFont: name}, fed to the composition, "Geneva" standing in for a font that is not installed.
#pragma once

#include "aehost/ComQuenlarAECustomControl.h"
#include "appkit/NSButton.h"
#include "appkit/NSWindow.h"
#include "foundation/notification.h"

#include <map>
#include <vector>

class ComQuenlarAETextFontControl : public ComQuenlarAECustomControl {
 public:
  struct FontEntry {
    std::string fontFamily, fontVariant;  // variant: the member's style name; "" for a family entry
    NSMenuItem::Ref mainMenuItem, subMenuItem;
  };

  explicit ComQuenlarAETextFontControl(fnd::Dictionary nodeData);
  ~ComQuenlarAETextFontControl() override;
  std::string className() const override { return "ComQuenlarAETextFontControl"; }
  std::shared_ptr<ComQuenlarAEControl> copyWithInfo(ComQuenlarAEAEInfo& info) const override;
  NSView* getContainerView() override;
  void preRender(ComQuenlarAERenderContext& ctx, ComQuenlarAEAEInfo& info) override;
  // The name to feed: the name itself when installed, else "Geneva" (reported once per name).
  std::optional<std::string> checkFont(const std::optional<std::string>& name, ComQuenlarAEAEInfo& info);
  NSMenu::Ref createFontMenu();
  void fontMenuItemSelected(const fnd::Notification& n);
  void mouseUpInView(NSView* view, NSPoint location, ComQuenlarAEAEInfo& info) override;
  PF_Err drawEventWithInfo(ComQuenlarAEAEInfo& info) override;
  void newArbData(fnd::Dictionary& d) override;
  void interpolateArbData(const fnd::Dictionary& l, const fnd::Dictionary& r, fnd::Dictionary& out, double t) override;
  void setEnabled(bool enabled, ComQuenlarAEAEInfo& info) override;
  // "family (style)" for a member entry, "family" for a family entry.
  static std::string displayNameForFont(const FontEntry& entry);

  const std::map<std::string, FontEntry>& fontDictionary() const { return fontDictionary_; }
  const NSMenu::Ref& fontMenu() const { return fontMenu_; }
  NSPopUpButton* offScreenPopup() const { return offScreenPopup_.get(); }
  NSPopUpButton* onScreenPopup() const { return onScreenPopup_.get(); }
  NSWindow* auxWindow() const { return auxWindow_.get(); }

 private:
  NSView::Ref containerView_;
  std::shared_ptr<NSPopUpButton> offScreenPopup_, onScreenPopup_;
  std::shared_ptr<NSWindow> auxWindow_;
  NSMenu::Ref fontMenu_;
  std::map<std::string, FontEntry> fontDictionary_;
  std::optional<std::string> checkedFont_, newSelectedFont_;
  std::vector<fnd::ObserverToken> observers_;
};
