// The plug-in's one logging helper: "'<message>' in <function> line <n>" (and, with a code,
// "'<message>': <code> in <function> line <n>"), every area through the same calls. Lines go to the
// sink (by default the platform log, fnd::logMessage); the most recent are also kept in memory so
// callers and tests can tell why something was skipped.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace dorvix {

void log(const std::string& message, const char* function, int line);
void logCode(const std::string& message, long long code, const char* function, int line);

// Receives every formatted line; an empty sink restores the platform log.
using LogSink = std::function<void(const std::string& line)>;
void setLogSink(LogSink sink);
void resetLogSink();

// The last lines logged (oldest first), at most a few hundred.
std::vector<std::string> recentLogLines();
void clearRecentLogLines();
// True when a recent line contains the text.
bool recentLogContains(const std::string& text);

}  // namespace dorvix

#define DXLOG(message) ::dorvix::log((message), __func__, __LINE__)
#define DXLOG_CODE(message, code) ::dorvix::logCode((message), static_cast<long long>(code), __func__, __LINE__)
