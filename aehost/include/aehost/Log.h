// The framework's log forms: "'<message>' in <operation> line <n>" for failures it only logs.
#pragma once

#include <string>

namespace aehost {

void logFailure(const std::string& message, const char* function, long line);
// printf-style message, then the failure form.
void logFailuref(const char* function, long line, const char* format, ...) __attribute__((format(printf, 3, 4)));

}  // namespace aehost

#define AELOG(msg) ::aehost::logFailure((msg), __func__, __LINE__)
#define AELOGF(...) ::aehost::logFailuref(__func__, __LINE__, __VA_ARGS__)
