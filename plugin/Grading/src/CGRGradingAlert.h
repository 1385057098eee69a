// Windows and alerts in the grading look: the dark appearance on the window and its views, and the
// product icon on alerts.
#pragma once

#include <memory>
#include <string>
#include <vector>

class NSAlert;
class NSWindow;

void cgrDarken(NSWindow* window);
std::shared_ptr<NSAlert> cgrGradingAlert(const std::string& message, const std::string& informative,
                                         const std::vector<std::string>& buttons);
