// Process information, UUID strings, digests and the log.
#pragma once

#include "foundation_export.h"
#include <array>
#include <cstdarg>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <string_view>

#include "foundation/value.h"

namespace fnd {

// A random (version 4) UUID in upper case, 8-4-4-4-12: "E621E1F8-C36C-495A-93FC-0C247A3E6E5F".
FOUNDATION_EXPORT std::string uuidString();

// Digests through OpenSSL (EVP).
FOUNDATION_EXPORT std::array<std::uint8_t, 16> md5(const void* bytes, std::size_t length);
FOUNDATION_EXPORT std::array<std::uint8_t, 20> sha1(const void* bytes, std::size_t length);
FOUNDATION_EXPORT std::string md5Hex(const void* bytes, std::size_t length);  // lower-case hex
FOUNDATION_EXPORT std::string sha1Hex(const void* bytes, std::size_t length);
inline std::string md5Hex(const Data& d) { return md5Hex(d.data(), d.size()); }
inline std::string sha1Hex(const Data& d) { return sha1Hex(d.data(), d.size()); }
FOUNDATION_EXPORT std::string hexString(const std::uint8_t* bytes, std::size_t n, bool upper = false);

class FOUNDATION_EXPORT ProcessInfo {
 public:
  // Seconds since boot (monotonic).
  static double systemUptime();
  // The operating-system version triple: the running kernel's (e.g. 6.1.0) unless a host or a
  // test has set another one, or DORVIX_OS_VERSION ("10.15.7") names one.
  struct Version {
    int major = 0, minor = 0, patch = 0;
  };
  static Version operatingSystemVersion();
  static void setOperatingSystemVersion(Version v);
  static std::string operatingSystemVersionString();
  static unsigned processorCount();
  static std::string processName();
  static int processIdentifier();
};

// The log (NSLog's role). Lines go to stderr unless a sink is set (tests capture them).
FOUNDATION_EXPORT void logMessage(const std::string& line);
FOUNDATION_EXPORT void logf(const char* format, ...) __attribute__((format(printf, 1, 2)));
FOUNDATION_EXPORT void setLogSink(std::function<void(const std::string&)> sink);  // empty restores stderr
// Logs a caught exception as "'<description>' in <function> line <line>".
FOUNDATION_EXPORT void logException(const std::exception& e, const char* function, int line);
FOUNDATION_EXPORT void logException(const std::string& description, const char* function, int line);
#define FND_LOG_EXCEPTION(e) ::fnd::logException((e), __func__, __LINE__)

}  // namespace fnd
