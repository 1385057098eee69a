#include "grading/CGRLog.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace cgr {
namespace {
std::mutex& sinkMutex() {
    static std::mutex m;
    return m;
}
LogSink& sink() {
    static LogSink s;
    return s;
}
void emit(const std::string& line) {
    std::lock_guard<std::mutex> lock(sinkMutex());
    if (sink()) {
        sink()(line);
    } else {
        std::fprintf(stderr, "%s\n", line.c_str());
    }
}
}  // namespace

void setLogSink(LogSink s) {
    std::lock_guard<std::mutex> lock(sinkMutex());
    sink() = std::move(s);
}

void resetLogSink() { setLogSink(nullptr); }

void log(const std::string& message, const char* function, int line) {
    emit(format("'%s' in %s line %d", message.c_str(), function, line));
}

void logCode(const std::string& message, long long code, const char* function, int line) {
    emit(format("'%s': %lld in %s line %d", message.c_str(), code, function, line));
}

std::string format(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    va_list copy;
    va_copy(copy, ap);
    int n = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    std::string out;
    if (n > 0) {
        out.resize(static_cast<std::size_t>(n) + 1);
        std::vsnprintf(out.data(), out.size(), fmt, ap);
        out.resize(static_cast<std::size_t>(n));
    }
    va_end(ap);
    return out;
}

}  // namespace cgr
