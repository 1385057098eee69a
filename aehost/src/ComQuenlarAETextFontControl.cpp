/*
 * Stores a font name under textFont, offers the available fonts in a popup menu and passes a name
 * on to rendering. The constructor builds the menu together with fontDictionary_, which maps
 * family and member names to their menu items and answers the later lookups. A click opens the
 * menu, its notification puts the pick into newSelectedFont_, and mouseUpInView then stores that
 * in the parameter. For an unknown name, rendering falls back to kFallbackFont, while drawing
 * shows the name as not found.
 */
#include "aehost/ComQuenlarAETextFontControl.h"

#include "aehost/ComQuenlarAEAEInfo.h"
#include "aehost/Log.h"
#include "appkit/NSEvent.h"
#include "appkit/NSFont.h"
#include "foundation/run_loop.h"

#include <cstdio>

namespace {

fnd::Value at(const fnd::Dictionary& d, const char* key) {
  auto it = d.find(key);
  return it == d.end() ? fnd::Value() : it->second;
}

const char* kFallbackFont = "Geneva";

}  // namespace

ComQuenlarAETextFontControl::ComQuenlarAETextFontControl(fnd::Dictionary nodeData)
    : ComQuenlarAECustomControl(std::move(nodeData)) {
  uiFlags_ |= PF_PUI_TOPIC;
  // Built here and not with the views, because checkFont needs fontDictionary_ even when no nib
  // was ever loaded.
  fontMenu_ = createFontMenu();
}

ComQuenlarAETextFontControl::~ComQuenlarAETextFontControl() {
  // The observer blocks capture this, so they must be gone before the object is; a later menu
  // notification would otherwise call into a destroyed control.
  for (auto token : observers_) fnd::NotificationCenter::defaultCenter().removeObserverToken(token);
  if (auxWindow_) auxWindow_->orderOut();
}

std::shared_ptr<ComQuenlarAEControl> ComQuenlarAETextFontControl::copyWithInfo(ComQuenlarAEAEInfo&) const {
  // The constructor gives the copy its own menu, dictionary and observers, so a pick in one
  // control's menu does not reach the other.
  auto copy = std::make_shared<ComQuenlarAETextFontControl>(nodeData_);
  copyBaseInto(*copy);
  return copy;
}

// Makes one item per family, with a submenu when the family has several members. A family with
// four differently named members adds five entries to fontDictionary_: one per member and one for
// the family itself.
NSMenu::Ref ComQuenlarAETextFontControl::createFontMenu() {
  auto menu = std::make_shared<NSMenu>("Font menu");
  fontDictionary_.clear();
  menu->setAutoenablesItems(ComQuenlarAEAEInfo::isPremiere());
  // Observers are bound to the menu that sends the notification, so the main menu and each submenu
  // need one of their own.
  auto observe = [this](const NSMenu* m) {
    observers_.push_back(fnd::NotificationCenter::defaultCenter().addObserverForName(
        NSMenuDidSendActionNotification, m, [this](const fnd::Notification& n) { fontMenuItemSelected(n); }));
  };
  observe(menu.get());
  NSFontManager& fm = NSFontManager::sharedFontManager();
  for (const std::string& family : fm.availableFontFamilies()) {
    auto item = std::make_shared<NSMenuItem>(family);
    const std::vector<fnd::Array> members = fm.availableMembersOfFontFamily(family);
    // A family with a single member gets no submenu and is entered under its family name only.
    if (members.size() > 1) {
      auto sub = std::make_shared<NSMenu>("");
      sub->setAutoenablesItems(false);
      observe(sub.get());
      for (const fnd::Array& m : members) {
        // A member row is read by position, name first and style second; a short row gives empty
        // text instead of a read past its end.
        const std::string ps = m.size() > 0 ? m[0].stringValue() : std::string();
        const std::string style = m.size() > 1 ? m[1].stringValue() : std::string();
        auto member = std::make_shared<NSMenuItem>(style, "fontSelectorClicked:");
        member->setRepresentedObject(ps);
        sub->addItem(member);
        fontDictionary_[ps] = FontEntry{family, style, item, member};
      }
      item->setSubmenu(sub);
    }
    // Written after the members, so where a member has the same name as its family, the family
    // entry without a variant wins.
    fontDictionary_[family] = FontEntry{family, "", item, nullptr};
    item->setRepresentedObject(family);
    menu->addItem(item);
  }
  return menu;
}

// Only notes the pick; mouseUpInView stores it after the popup has closed. Items whose represented
// object is not a string are ignored.
void ComQuenlarAETextFontControl::fontMenuItemSelected(const fnd::Notification& n) {
  if (auto i = n["MenuItem"].objectAs<NSMenuItem>()) {
    const fnd::Value& font = i->representedObject();
    if (font.isString()) newSelectedFont_ = font.stringValue();
  }
}

NSView* ComQuenlarAETextFontControl::getContainerView() {
  if (containerView_) return containerView_.get();
  auto o = loadNib("TextFontParameter");
  if (!o) {
    if (fnd::RunLoop::isMainThread()) AELOG("Couldn't instantiate text font nib");
    return nullptr;
  }
  containerView_ = o->outlet<NSView>("_containerView");
  offScreenPopup_ = o->outlet<NSPopUpButton>("_offScreenPopup");
  onScreenPopup_ = o->outlet<NSPopUpButton>("_onScreenPopup");
  auxWindow_ = o->outlet<NSWindow>("_auxWindow");
  // mouseUpInView selects items through the pointers in fontDictionary_, so the popup must show
  // the menu those entries were made for.
  if (onScreenPopup_) onScreenPopup_->setMenu(fontMenu_);
  return containerView_.get();
}

// Gives the name to render with and reports a missing font. checkedFont_ holds the last name
// checked, so rendering many frames with the same missing font sets the message once; after a
// different name has been checked in between, it is set again.
std::optional<std::string> ComQuenlarAETextFontControl::checkFont(const std::optional<std::string>& name,
                                                                   ComQuenlarAEAEInfo& info) {
  if (!name) return std::nullopt;
  if (checkedFont_ && *checkedFont_ == *name) return fontDictionary_.count(*name) ? *name : std::string(kFallbackFont);
  checkedFont_ = name;
  if (fontDictionary_.count(*name)) return name;
  char text[1024];
  // A very long font name is cut so that the message fits the buffer with its terminator.
  std::snprintf(text, sizeof text,
                "Font not found\n\nThe text font '%s' was not found. Please choose another text font from the popup "
                "menu or install the missing font.",
                name->c_str());
  info.setErrMessage(std::string(text), 0);
  return std::string(kFallbackFont);
}

void ComQuenlarAETextFontControl::preRender(ComQuenlarAERenderContext& ctx, ComQuenlarAEAEInfo& info) {
  auto value = valueAtCurrentTime(info);
  std::optional<std::string> name;
  // A missing value, or one without a string under textFont, leaves name unset and so renders with
  // the fallback, without an error message.
  if (value && value->isDictionary() && (*value)["textFont"].isString()) name = (*value)["textFont"].stringValue();
  setInput(ctx, checkFont(name, info).value_or(kFallbackFont));
}

PF_Err ComQuenlarAETextFontControl::drawEventWithInfo(ComQuenlarAEAEInfo& info) {
  getContainerView();
  if (offScreenPopup_) {
    auto v = currentValueDict(info);
    const std::string name = v ? at(*v, "textFont").stringValue() : std::string();
    auto it = fontDictionary_.find(name);
    const std::string title = it != fontDictionary_.end() ? displayNameForFont(it->second) : name + " NOT found";
    // This popup gets just the current title, since the choice is made in onScreenPopup_.
    offScreenPopup_->removeAllItems();
    offScreenPopup_->addItemWithTitle(title);
  }
  return ComQuenlarAECustomControl::drawEventWithInfo(info);
}

void ComQuenlarAETextFontControl::mouseUpInView(NSView* view, NSPoint location, ComQuenlarAEAEInfo& info) {
  // Clicks on other views, and clicks while a needed outlet is missing, are left to the base
  // class.
  if (view != offScreenPopup_.get() || !onScreenPopup_ || !auxWindow_) {
    ComQuenlarAECustomControl::mouseUpInView(view, location, info);
    return;
  }
  const auto* e = static_cast<const PF_EventExtra*>(info.extra());
  // The frame's width is passed on to the popup; without event data it is 0.
  const PF_LRect area = e ? e->effect_win.current_frame : PF_LRect{};
  const fnd::Point anchor = menuAnchor(info, 0);
  // Pre-select the current font, else Geneva, else the first family.
  auto value = currentValueDict(info);
  const std::string current = value ? at(*value, "textFont").stringValue() : std::string();
  NSMenuItem* checked = nullptr;
  auto it = fontDictionary_.find(current);
  if (value && it != fontDictionary_.end()) {
    onScreenPopup_->selectItem(it->second.mainMenuItem.get());
    if (it->second.subMenuItem) {
      checked = it->second.subMenuItem.get();
      checked->setState(NSControlStateValueOn);
    }
  } else {
    const NSInteger geneva = onScreenPopup_->indexOfItemWithRepresentedObject(std::string(kFallbackFont));
    onScreenPopup_->selectItemAtIndex(geneva >= 0 ? geneva : 0);
  }
  // Cleared first, so that a value found after the popup closes can only come from this opening.
  newSelectedFont_.reset();
  runPopUpFromWindow(*onScreenPopup_, *auxWindow_, anchor, double(area.right - area.left));
  // The menu items are reused for each opening, so a mark left on would still show after another
  // font was chosen.
  if (checked) checked->setState(NSControlStateValueOff);
  if (newSelectedFont_) {
    // Starting from the current dictionary keeps its other keys.
    fnd::Dictionary dict = value.value_or(fnd::Dictionary{});
    dict["textFont"] = *newSelectedFont_;
    newSelectedFont_.reset();
    paramChangedWithParamDict(dict);
  }
}

void ComQuenlarAETextFontControl::newArbData(fnd::Dictionary& d) {
  const fnd::Value font = config("TextFont");
  d["textFont"] = font.isString() ? font.stringValue() : std::string(kFallbackFont);
}

void ComQuenlarAETextFontControl::interpolateArbData(const fnd::Dictionary& l, const fnd::Dictionary& r,
                                                     fnd::Dictionary& out, double t) {
  // The whole dictionary is held, not just the font name, until t reaches 1.0.
  out = t < 1.0 ? l : r;
}

void ComQuenlarAETextFontControl::setEnabled(bool enabled, ComQuenlarAEAEInfo& info) {
  ComQuenlarAECustomControl::setEnabled(enabled, info);
  if (offScreenPopup_) offScreenPopup_->setEnabled(enabled);
}

// Family "Helvetica" with variant "Bold" gives "Helvetica (Bold)"; a family entry has no variant
// and shows its bare name.
std::string ComQuenlarAETextFontControl::displayNameForFont(const FontEntry& e) {
  return e.fontVariant.empty() ? e.fontFamily : e.fontFamily + " (" + e.fontVariant + ")";
}
