// The plug-in's alert: a message, up to three buttons and a text, shown modally on the main thread.
#pragma once

#include <memory>
#include <string>

#include "appkit/NSAlert.h"

class ComQuenlarFxAlert {
 public:
  // An empty button title gives no button. With no title at all the alert gets an "OK" button, so
  // that it can always be dismissed.
  static std::shared_ptr<ComQuenlarFxAlert> alertWithMessageText(const std::string& message,
                                                                const std::string& defaultButton,
                                                                const std::string& alternateButton,
                                                                const std::string& otherButton,
                                                                const std::string& informativeText);
  // Shows the alert modally on the main thread, hopping to it (and waiting) when called elsewhere.
  void runModal();
  // The button the person pressed at the last run (NSAlertFirstButtonReturn + index, or
  // NSModalResponseAbort).
  NSModalResponse lastResponse() const { return response_; }
  const std::shared_ptr<NSAlert>& alert() const { return alert_; }

 private:
  std::shared_ptr<NSAlert> alert_;
  NSModalResponse response_ = NSModalResponseAbort;
};
