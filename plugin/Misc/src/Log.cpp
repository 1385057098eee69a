#include "misc/Log.h"

#include <cstdio>
#include <deque>
#include <mutex>

namespace dorvix {
namespace {
std::mutex gMutex;
std::deque<std::string> gLines;
constexpr size_t kKeep = 400;
}  // namespace

void log(const char* function, int line, const std::string& message) {
  const std::string text = "'" + message + "' in " + (function ? function : "?") + " line " + std::to_string(line);
  std::fprintf(stderr, "DorvixFx: %s\n", text.c_str());
  std::lock_guard<std::mutex> g(gMutex);
  gLines.push_back(text);
  while (gLines.size() > kKeep) gLines.pop_front();
}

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
