// Alerts, answered without blocking. runModal first asks the script responder
// (appkit/AppKitScript.h); when it answers, that is the result. Otherwise the alert's panel runs
// modally over the event queue, so queued clicks and keys press its buttons (Return: the first,
// Escape: a button titled "Cancel"); a queue that runs dry aborts (NSModalResponseAbort), which no
// caller takes for the first button. Sheets behave the same, the handler running on the next turn
// of the run loop when the responder answered.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "appkit/NSButton.h"
#include "appkit/NSWindow.h"

inline constexpr NSModalResponse NSAlertFirstButtonReturn = 1000;
inline constexpr NSModalResponse NSAlertSecondButtonReturn = 1001;
inline constexpr NSModalResponse NSAlertThirdButtonReturn = 1002;
// Results of alerts made by alertWithMessageText.
inline constexpr NSModalResponse NSAlertDefaultReturn = 1;
inline constexpr NSModalResponse NSAlertAlternateReturn = 0;
inline constexpr NSModalResponse NSAlertOtherReturn = -1;

enum NSAlertStyle : NSUInteger { NSAlertStyleWarning = 0, NSAlertStyleInformational = 1, NSAlertStyleCritical = 2 };

class APPKIT_EXPORT NSAlert : public NSObject {
 public:
  using Ref = std::shared_ptr<NSAlert>;
  NSAlert();
  ~NSAlert() override;
  // Empty alternate or other titles give no button; an empty default title gives "OK".
  static Ref alertWithMessageText(const std::string& message, const std::string& defaultButton,
                                  const std::string& alternateButton, const std::string& otherButton,
                                  const std::string& informativeText);
  // An alert telling an error: its description as message, its recovery suggestion as information.
  static Ref alertWithError(const std::string& localizedDescription, const std::string& recoverySuggestion);

  const std::string& messageText() const { return message_; }
  void setMessageText(const std::string& s) { message_ = s; }
  const std::string& informativeText() const { return informative_; }
  void setInformativeText(const std::string& s) { informative_ = s; }
  NSAlertStyle alertStyle() const { return style_; }
  void setAlertStyle(NSAlertStyle s) { style_ = s; }
  const std::shared_ptr<NSImage>& icon() const { return icon_; }
  void setIcon(const std::shared_ptr<NSImage>& i) { icon_ = i; }
  const NSView::Ref& accessoryView() const { return accessory_; }
  void setAccessoryView(const NSView::Ref& v) { accessory_ = v; }
  bool showsHelp() const { return showsHelp_; }
  void setShowsHelp(bool on) { showsHelp_ = on; }
  const std::string& helpAnchor() const { return helpAnchor_; }
  void setHelpAnchor(const std::string& a) { helpAnchor_ = a; }
  // Buttons answer NSAlertFirstButtonReturn + their index.
  std::shared_ptr<NSButton> addButtonWithTitle(const std::string& title);
  const std::vector<std::shared_ptr<NSButton>>& buttons() const { return buttons_; }
  std::vector<std::string> buttonTitles() const;
  // The panel, laid out (made on first use).
  NSPanel* window();
  void layout();

  NSModalResponse runModal();
  void beginSheetModalForWindow(NSWindow* w, std::function<void(NSModalResponse)> handler);
  // The code of a button index in this alert's numbering (legacy alerts answer 1, 0, -1).
  NSModalResponse responseForButtonIndex(NSInteger i) const;
  std::string className() const override { return "NSAlert"; }

 private:
  std::string message_, informative_, helpAnchor_;
  NSAlertStyle style_ = NSAlertStyleWarning;
  std::shared_ptr<NSImage> icon_;
  NSView::Ref accessory_;
  bool showsHelp_ = false, legacy_ = false;
  std::vector<std::shared_ptr<NSButton>> buttons_;
  std::shared_ptr<NSPanel> panel_;
  NSModalResponse sheetCode_ = NSModalResponseAbort;
};
