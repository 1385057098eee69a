/*
 * Supplies process-level helpers: hex and UUID text, digests, facts about the system and logging.
 * The version override and the log sink are process-wide state, each behind its own mutex. The
 * logging variants all end in logMessage, which picks the sink or standard error.
 */
#include "foundation/process.h"

#include "foundation/error.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>

namespace fnd {

std::string hexString(const std::uint8_t* bytes, std::size_t n, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string s;
  s.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    s += digits[bytes[i] >> 4];
    s += digits[bytes[i] & 15];
  }
  return s;
}

std::string uuidString() {
  std::uint8_t b[16];
  // Falls back to random_device when OpenSSL cannot deliver random bytes.
  if (RAND_bytes(b, sizeof b) != 1) {
    std::random_device rd;
    for (auto& x : b) x = std::uint8_t(rd());
  }
  // Overwrites the version and variant bits of a random UUID: 0xAB in byte 6 becomes 0x4B, and
  // 0xFF in byte 8 becomes 0xBF. Six of the 128 bits are therefore fixed.
  b[6] = std::uint8_t((b[6] & 0x0f) | 0x40);
  b[8] = std::uint8_t((b[8] & 0x3f) | 0x80);
  std::string h = hexString(b, 16, true);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

namespace {
// N must equal the digest size of md; a mismatch throws, as does a failing OpenSSL call.
template <std::size_t N>
std::array<std::uint8_t, N> digest(const EVP_MD* md, const void* bytes, std::size_t length) {
  std::array<std::uint8_t, N> out{};
  unsigned len = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx && EVP_DigestInit_ex(ctx, md, nullptr) == 1 &&
            EVP_DigestUpdate(ctx, length ? bytes : "", length) == 1 && EVP_DigestFinal_ex(ctx, out.data(), &len) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok || len != N) throw std::runtime_error("digest failed");
  return out;
}
}  // namespace

std::array<std::uint8_t, 16> md5(const void* bytes, std::size_t length) {
  return digest<16>(EVP_md5(), bytes, length);
}
std::array<std::uint8_t, 20> sha1(const void* bytes, std::size_t length) {
  return digest<20>(EVP_sha1(), bytes, length);
}
std::string md5Hex(const void* bytes, std::size_t length) {
  auto d = md5(bytes, length);
  return hexString(d.data(), d.size());
}
std::string sha1Hex(const void* bytes, std::size_t length) {
  auto d = sha1(bytes, length);
  return hexString(d.data(), d.size());
}

double ProcessInfo::systemUptime() {
  // This clock keeps counting while the system is suspended, unlike CLOCK_MONOTONIC.
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return double(ts.tv_sec) + ts.tv_nsec * 1e-9;
}

namespace {
// Guards the two variables below; gVersion means something only once gVersionSet is true.
std::mutex gVersionMutex;
bool gVersionSet = false;
ProcessInfo::Version gVersion;
}  // namespace

// An explicitly set version wins, then the environment variable, then the kernel release.
ProcessInfo::Version ProcessInfo::operatingSystemVersion() {
  std::lock_guard<std::mutex> g(gVersionMutex);
  if (gVersionSet) return gVersion;
  Version v;
  const char* env = std::getenv("DORVIX_OS_VERSION");
  // Major and minor are both required, so "12" alone is not accepted. The reset below clears the
  // 12 it left behind.
  if (env && std::sscanf(env, "%d.%d.%d", &v.major, &v.minor, &v.patch) >= 2) return v;
  v = {};
  utsname u{};
  // Parsing stops at the first character that does not fit, so "6.1.0-13-amd64" gives 6, 1 and 0.
  if (uname(&u) == 0) std::sscanf(u.release, "%d.%d.%d", &v.major, &v.minor, &v.patch);
  return v;
}

void ProcessInfo::setOperatingSystemVersion(Version v) {
  std::lock_guard<std::mutex> g(gVersionMutex);
  gVersion = v;
  gVersionSet = true;
}

std::string ProcessInfo::operatingSystemVersionString() {
  utsname u{};
  if (uname(&u) != 0) return "Linux";
  return std::string(u.sysname) + " " + u.release;
}

unsigned ProcessInfo::processorCount() {
  // The library may answer 0 when the count is unknown; callers get at least 1.
  unsigned n = std::thread::hardware_concurrency();
  return n ? n : 1;
}

std::string ProcessInfo::processName() {
  // The kernel cuts this name to 15 characters. An unreadable file gives an empty string.
  std::ifstream f("/proc/self/comm");
  std::string name;
  std::getline(f, name);
  return name;
}

int ProcessInfo::processIdentifier() { return int(getpid()); }

namespace {
// Mutex and sink are built on first use, so logging works even from static initialisers in other
// files.
std::mutex& logMutex() {
  static std::mutex m;
  return m;
}
std::function<void(const std::string&)>& logSink() {
  static std::function<void(const std::string&)> sink;
  return sink;
}
}  // namespace

void setLogSink(std::function<void(const std::string&)> sink) {
  std::lock_guard<std::mutex> g(logMutex());
  logSink() = std::move(sink);
}

void logMessage(const std::string& line) {
  std::lock_guard<std::mutex> g(logMutex());
  if (logSink()) {
    // Runs with the mutex held, which keeps lines from mixing. A sink must not log or replace the
    // sink itself, as the mutex is not recursive.
    logSink()(line);
    return;
  }
  std::fprintf(stderr, "%s\n", line.c_str());
}

void logf(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  va_list ap2;
  // The first vsnprintf only measures and uses up ap, so the second one needs its own copy.
  va_copy(ap2, ap);
  int n = std::vsnprintf(nullptr, 0, format, ap);
  va_end(ap);
  std::string s(n > 0 ? std::size_t(n) : 0, '\0');
  // The size includes the terminator, which lands on the string's own: for "abc" n is 3 and four
  // bytes are written.
  if (n > 0) std::vsnprintf(s.data(), s.size() + 1, format, ap2);
  va_end(ap2);
  logMessage(s);
}

void logException(const std::string& description, const char* function, int line) {
  // The text goes in as an argument, so a percent sign in it is not read as a format.
  logf("'%s' in %s line %d", description.c_str(), function ? function : "?", line);
}

void logException(const std::exception& e, const char* function, int line) {
  // The library's own exceptions carry a name and a reason, which are logged together; others
  // offer only what().
  if (auto fe = dynamic_cast<const Exception*>(&e))
    logException(fe->name() + ": " + fe->reason(), function, line);
  else
    logException(std::string(e.what()), function, line);
}

}  // namespace fnd
