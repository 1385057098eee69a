/*
 * Formats messages with their function and line, keeps the latest 400 in memory, and hands each to
 * the installed sink or, without one, to the platform log. log and logCode both go through emit;
 * one mutex guards the kept lines and the sink.
 */
#include "misc/Log.h"

#include "foundation/process.h"

#include <deque>
#include <mutex>

namespace dorvix {
namespace {
std::mutex gMutex;
std::deque<std::string> gLines;
LogSink gSink;
constexpr size_t kKeep = 400;

void emit(const std::string& text) {
  LogSink sink;
  {
    std::lock_guard<std::mutex> g(gMutex);
    gLines.push_back(text);
    while (gLines.size() > kKeep) gLines.pop_front();
    sink = gSink;
  }
  // Outside the lock: a sink may log again or read the recent lines.
  if (sink) sink(text);
  else fnd::logMessage(text);
}
}  // namespace

void log(const std::string& message, const char* function, int line) {
  emit("'" + message + "' in " + (function ? function : "?") + " line " + std::to_string(line));
}

void logCode(const std::string& message, long long code, const char* function, int line) {
  emit("'" + message + "': " + std::to_string(code) + " in " + (function ? function : "?") + " line " +
       std::to_string(line));
}

// Affects messages that copy the sink after this point. Another thread may still be inside the old
// sink when this returns, so what that sink captured must outlive such calls.
void setLogSink(LogSink sink) {
  std::lock_guard<std::mutex> g(gMutex);
  gSink = std::move(sink);
}

void resetLogSink() { setLogSink(nullptr); }

std::vector<std::string> recentLogLines() {
  std::lock_guard<std::mutex> g(gMutex);
  return {gLines.begin(), gLines.end()};
}

void clearRecentLogLines() {
  std::lock_guard<std::mutex> g(gMutex);
  gLines.clear();
}

bool recentLogContains(const std::string& text) {
  std::lock_guard<std::mutex> g(gMutex);
  for (const auto& l : gLines)
    if (l.find(text) != std::string::npos) return true;
  return false;
}

}  // namespace dorvix
