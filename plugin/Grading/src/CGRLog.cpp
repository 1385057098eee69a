/*
 * Formats printf-style arguments into a std::string, measuring the length first and writing
 * second; an empty or failed result gives an empty string.
 */
#include "grading/CGRLog.h"

#include <cstdarg>
#include <cstdio>

namespace cgr {

std::string format(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    va_list copy;
    // Each pass consumes its argument list, so measuring needs a copy.
    va_copy(copy, ap);
    int n = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    std::string out;
    if (n > 0) {
        // The extra byte holds the terminator and is trimmed afterwards.
        out.resize(static_cast<std::size_t>(n) + 1);
        std::vsnprintf(out.data(), out.size(), fmt, ap);
        out.resize(static_cast<std::size_t>(n));
    }
    va_end(ap);
    return out;
}

}  // namespace cgr
