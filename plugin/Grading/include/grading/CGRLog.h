// One logging helper for the grading engine: "'%@' in %s line %d" and "'%@': %d in %s line %d".
#pragma once

#include <functional>
#include <string>

namespace cgr {

// Receives every formatted line; the default writes to standard error. Tests install their own.
using LogSink = std::function<void(const std::string& line)>;
void setLogSink(LogSink sink);
void resetLogSink();

void log(const std::string& message, const char* function, int line);
void logCode(const std::string& message, long long code, const char* function, int line);
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace cgr

#define CGR_LOG(msg) ::cgr::log((msg), __func__, __LINE__)
#define CGR_LOG_CODE(msg, code) ::cgr::logCode((msg), static_cast<long long>(code), __func__, __LINE__)
