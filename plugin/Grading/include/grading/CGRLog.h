// The grading engine logs through the plug-in's one logger (misc/Log.h): "'%@' in %s line %d" and
// "'%@': %d in %s line %d".
#pragma once

#include "misc/Log.h"

#include <string>

namespace cgr {

using ::dorvix::LogSink;
using ::dorvix::log;
using ::dorvix::logCode;
using ::dorvix::resetLogSink;
using ::dorvix::setLogSink;
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace cgr

#define CGR_LOG(msg) DXLOG(msg)
#define CGR_LOG_CODE(msg, code) DXLOG_CODE(msg, code)
