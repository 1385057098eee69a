// The low-level Blowfish calls are deprecated in OpenSSL 3 but need no provider; only the types are
// taken from the header, the functions are looked up at run time.
#define OPENSSL_SUPPRESS_DEPRECATED 1
#include "misc/BundleCipher.h"

#include "misc/Log.h"
#include "misc/Settings.h"
#include "foundation/property_list.h"

#include <openssl/blowfish.h>

#include <dlfcn.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace {
// Resolved by dlopen at run time, so a machine without this library gets a null context and a log
// line instead of a plug-in that fails to load.
constexpr const char* kCryptoLibrary = "libcrypto.so.3";
using SetKeyFn = void (*)(BF_KEY*, int, const unsigned char*);
using EcbFn = void (*)(const unsigned char*, unsigned char*, const BF_KEY*, int);
}  // namespace

// Pairs the opened library with the functions found in it and one expanded key. The pointers stay
// usable only while handle is open, so the handle lives as long as the context.
struct DorvixCipherContext {
  void* handle = nullptr;
  SetKeyFn setKey = nullptr;
  EcbFn ecb = nullptr;
  BF_KEY key{};
};

// Opens the library, looks up both functions and expands the key once. Each failure after dlopen
// closes the handle before returning null; on success the context owns it, and the caller must
// release the context with R0E0Z1841O52VO11.
DorvixCipherContext* D142185IR07I4556(const char* passphrase) {
  if (!passphrase) return nullptr;
  // ASCII only, at most 255 bytes; other characters become '?'.
  char ascii[256] = {};
  size_t n = 0;
  // Works on bytes, not characters: a two-byte UTF-8 letter turns into two '?'.
  for (const char* p = passphrase; *p && n < 255; ++p) ascii[n++] = (static_cast<unsigned char>(*p) < 0x80) ? *p : '?';
  void* handle = dlopen(kCryptoLibrary, RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    DXLOG(std::string("Couldn't open ") + kCryptoLibrary);
    return nullptr;
  }
  auto setKey = reinterpret_cast<SetKeyFn>(dlsym(handle, "BF_set_key"));
  if (!setKey) {
    DXLOG("Couldn't find symbol BF_set_key");
    dlclose(handle);
    return nullptr;
  }
  auto ecb = reinterpret_cast<EcbFn>(dlsym(handle, "BF_ecb_encrypt"));
  if (!ecb) {
    DXLOG("Couldn't find symbol BF_ecb_encrypt");
    dlclose(handle);
    return nullptr;
  }
  auto* ctx = new (std::nothrow) DorvixCipherContext;
  if (!ctx) {
    DXLOG("Could not allocate encryption struct");
    dlclose(handle);
    return nullptr;
  }
  ctx->handle = handle;
  ctx->setKey = setKey;
  ctx->ecb = ecb;
  // Blowfish takes 4..56 key bytes; an empty passphrase still makes a (weak) schedule.
  ctx->setKey(&ctx->key, static_cast<int>(n), reinterpret_cast<const unsigned char*>(ascii));
  return ctx;
}

// Reads what encipherBundleData writes: whole cipher blocks, then the plain length as four
// big-endian bytes. The minimum of 8 keeps n - 4 from wrapping below zero.
std::optional<fnd::Data> R87I11Z3A33D2083(DorvixCipherContext* ctx, const fnd::Data& block) {
  if (!ctx || block.size() < 8) return std::nullopt;
  const size_t n = block.size();
  const std::uint32_t length = (std::uint32_t(block[n - 4]) << 24) | (std::uint32_t(block[n - 3]) << 16) |
                               (std::uint32_t(block[n - 2]) << 8) | std::uint32_t(block[n - 1]);
  // The stated length may not reach into the trailer or past the data.
  if (length > n - 4) return std::nullopt;
  fnd::Data padded(block);
  // The trailer is padded and deciphered along with the data, and the final resize cuts that part
  // away. For 10 plain bytes n is 20, three blocks cover 24 bytes, and the first 10 are kept.
  padded.resize((n + 7) / 8 * 8, 0);
  fnd::Data out(padded.size());
  for (size_t i = 0; i < padded.size(); i += 8) ctx->ecb(&padded[i], &out[i], &ctx->key, BF_DECRYPT);
  out.resize(length);
  return out;
}

// Accepts null. The function pointers die with the handle, so ctx must not be used for another
// block after this.
void R0E0Z1841O52VO11(DorvixCipherContext* ctx) {
  if (!ctx) return;
  if (ctx->handle) dlclose(ctx->handle);
  std::memset(&ctx->key, 0, sizeof ctx->key);
  delete ctx;
}

namespace dorvix {

std::optional<fnd::Data> encipherBundleData(DorvixCipherContext* ctx, const fnd::Data& plain) {
  if (!ctx || plain.size() > 0xffffffffu - 8) return std::nullopt;
  // At least one block, so even empty data frames into a block the reader accepts.
  fnd::Data padded(plain);
  // 10 bytes grow to 16 and 0 bytes to 8; with the trailer the results are 20 and 12 bytes long.
  padded.resize(std::max<size_t>(8, (plain.size() + 7) / 8 * 8), 0);
  fnd::Data out(padded.size());
  for (size_t i = 0; i < padded.size(); i += 8) ctx->ecb(&padded[i], &out[i], &ctx->key, BF_ENCRYPT);
  const auto L = static_cast<std::uint32_t>(plain.size());
  out.push_back(std::uint8_t(L >> 24));
  out.push_back(std::uint8_t(L >> 16));
  out.push_back(std::uint8_t(L >> 8));
  out.push_back(std::uint8_t(L));
  return out;
}

std::string bundleCipherPassphrase() {
  const fnd::Value v = ComQuenlarFxSettingsController::defaultDataForKey(kBundleCipherPassphraseKey);
  if (v.isString() && !v.string()->empty()) return *v.string();
  return kDefaultBundleCipherPassphrase;
}

// Opens a context for this one file and frees it before looking at the result, so both outcomes
// release it. why may be null and is written on failure only.
std::optional<fnd::Data> decipherBundleFile(const std::string& path, std::string* why) {
  fnd::Error error;
  auto data = fnd::readFile(path, &error);
  if (!data) {
    if (why) *why = "cannot read " + path;
    return std::nullopt;
  }
  const std::string pass = bundleCipherPassphrase();
  DorvixCipherContext* ctx = D142185IR07I4556(pass.c_str());
  if (!ctx) {
    if (why) *why = "no cipher available";
    return std::nullopt;
  }
  auto plain = R87I11Z3A33D2083(ctx, *data);
  R0E0Z1841O52VO11(ctx);
  if (!plain && why) *why = "enciphered block of " + path + " is truncated or states a wrong length";
  return plain;
}

}  // namespace dorvix
