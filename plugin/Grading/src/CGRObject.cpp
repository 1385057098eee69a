#include "grading/CGRObject.h"

#include <cstring>

#include "grading/CGRLog.h"

namespace cgr {

fnd::ClassSet& gradingClasses() {
    static fnd::ClassSet classes;
    return classes;
}

void requireKeyed(fnd::Coder& coder, const std::string& className, const char* function, int line) {
    if (coder.allowsKeyedCoding()) return;
    ::cgr::log("No keyed coding supported", function, line);
    throw fnd::ArchiveError("No keyed coding supported: " + className);
}

// Whether a binary property list holds a string object with a NUL character. The property-list
// reader below us aborts on such dictionary keys instead of failing, and no grade contains one, so
// such data is refused here first. Malformed tables answer false: the reader's own checks refuse them.
bool binaryPlistHasNulInStrings(const fnd::Data& d) {
    if (d.size() < 40 || std::memcmp(d.data(), "bplist00", 8) != 0) return false;
    auto be = [&](std::size_t at, std::size_t n, std::uint64_t& out) {
        if (n == 0 || n > 8 || at > d.size() || d.size() - at < n) return false;
        out = 0;
        for (std::size_t k = 0; k < n; ++k) out = (out << 8) | d[at + k];
        return true;
    };
    const std::size_t t = d.size() - 32;
    const std::size_t offsetSize = d[t + 6];
    std::uint64_t count = 0, table = 0;
    if (!be(t + 8, 8, count) || !be(t + 24, 8, table)) return false;
    if (offsetSize == 0 || count > d.size() || table > d.size()) return false;
    for (std::uint64_t i = 0; i < count; ++i) {
        std::uint64_t at = 0;
        if (!be(static_cast<std::size_t>(table + i * offsetSize), offsetSize, at) || at >= t) return false;
        std::size_t p = static_cast<std::size_t>(at);
        const unsigned type = d[p] >> 4, info = d[p] & 0xF;
        if (type != 5 && type != 6) continue;
        std::uint64_t length = info;
        ++p;
        if (info == 0xF) {
            if (p >= t || (d[p] >> 4) != 1) return false;
            const std::size_t n = std::size_t(1) << (d[p] & 0xF);
            if (!be(p + 1, n, length)) return false;
            p += 1 + n;
        }
        const std::uint64_t unit = type == 6 ? 2 : 1;
        if (length > d.size() || p > t || (t - p) / unit < length) return false;
        for (std::uint64_t k = 0; k < length; ++k) {
            if (d[p + k * unit] == 0 && (unit == 1 || d[p + k * unit + 1] == 0)) return true;
        }
    }
    return false;
}

}  // namespace cgr
