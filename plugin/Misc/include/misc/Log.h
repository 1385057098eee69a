// The plug-in's one logging helper: "'<message>' in <function> line <n>" to standard error. The most
// recent lines are also kept in memory so callers (and tests) can tell why something was skipped.
#pragma once

#include <string>
#include <vector>

namespace dorvix {

void log(const char* function, int line, const std::string& message);
// The last lines logged (oldest first), at most a few hundred.
std::vector<std::string> recentLogLines();
void clearRecentLogLines();
// True when a recent line contains the text.
bool recentLogContains(const std::string& text);

}  // namespace dorvix

#define DXLOG(message) ::dorvix::log(__func__, __LINE__, (message))
