/*
 * Formats failure messages with their function and line for the framework's log; the printf-style
 * form builds its text first and then goes through the plain one.
 */
#include "aehost/Log.h"

#include "foundation/process.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

namespace aehost {

void logFailure(const std::string& message, const char* function, long line) {
  fnd::logf("'%s' in %s line %ld", message.c_str(), function, line);
}

void logFailuref(const char* function, long line, const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  // Measuring uses up a va_list, so the length pass runs on a copy and args stays fresh for the
  // second pass.
  va_copy(copy, args);
  const int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::vector<char> buf(size_t(n > 0 ? n : 0) + 1);
  std::vsnprintf(buf.data(), buf.size(), format, args);
  va_end(args);
  logFailure(buf.data(), function, line);
}

}  // namespace aehost
