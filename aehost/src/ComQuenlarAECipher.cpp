// Only the Blowfish types come from the header; the functions are looked up at run time.
#define OPENSSL_SUPPRESS_DEPRECATED 1
#include "aehost/ComQuenlarAECipher.h"

#include "aehost/ComQuenlarAESettingsController.h"
#include "aehost/Log.h"

#include <openssl/blowfish.h>

#include <dlfcn.h>

#include <new>

namespace {
constexpr const char* kCryptoLibrary = "libcrypto.so.3";
using SetKeyFn = void (*)(BF_KEY*, int, const unsigned char*);
using EcbFn = void (*)(const unsigned char*, unsigned char*, const BF_KEY*, int);

void crypt(ComQuenlarAECipherContext* ctx, fnd::Data& buffer, int direction);
}  // namespace

// setKey and ecb point into library, so they may be called only while that handle is open.
struct ComQuenlarAECipherContext {
  void* library = nullptr;
  SetKeyFn setKey = nullptr;
  EcbFn ecb = nullptr;
  BF_KEY key{};
};

namespace {
// Works on whole 8-byte blocks, each on its own. Callers pad the buffer to a multiple of 8 first,
// because leftover bytes would come out as zeros.
void crypt(ComQuenlarAECipherContext* ctx, fnd::Data& buffer, int direction) {
  fnd::Data out(buffer.size());
  for (size_t i = 0; i + 8 <= buffer.size(); i += 8) ctx->ecb(&buffer[i], &out[i], &ctx->key, direction);
  buffer.swap(out);
}
}  // namespace

ComQuenlarAECipherContext* D142185IR07I4556(const char* passphrase) {
  if (!passphrase) return nullptr;
  unsigned char ascii[256] = {};
  int n = 0;
  for (const char* p = passphrase; *p && n < 255; ++p) ascii[n++] = (static_cast<unsigned char>(*p) < 0x80) ? *p : '?';
  void* library = dlopen(kCryptoLibrary, RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    AELOG(std::string("Couldn't open ") + kCryptoLibrary);
    return nullptr;
  }
  auto setKey = reinterpret_cast<SetKeyFn>(dlsym(library, "BF_set_key"));
  auto ecb = reinterpret_cast<EcbFn>(dlsym(library, "BF_ecb_encrypt"));
  // From here on, each failure path closes the library, as no context owns it yet.
  if (!setKey || !ecb) {
    AELOG(!setKey ? "Couldn't find symbol BF_set_key" : "Couldn't find symbol BF_ecb_encrypt");
    dlclose(library);
    return nullptr;
  }
  auto* ctx = new (std::nothrow) ComQuenlarAECipherContext;
  if (!ctx) {
    AELOG("Could not allocate encryption struct");
    dlclose(library);
    return nullptr;
  }
  ctx->library = library;
  ctx->setKey = setKey;
  ctx->ecb = ecb;
  ctx->setKey(&ctx->key, n, ascii);
  return ctx;
}

// Reverses encipherBundleData, whose output is the ciphertext followed by the plain length as four
// big-endian bytes. For 13 plain bytes the block is 16 + 4 = 20 bytes long and the length reads
// 13.
std::optional<fnd::Data> R87I11Z3A33D2083(ComQuenlarAECipherContext* ctx, const fnd::Data& block) {
  if (!ctx || block.size() < 8) return std::nullopt;
  const size_t n = block.size();
  const uint32_t length = (uint32_t(block[n - 4]) << 24) | (uint32_t(block[n - 3]) << 16) |
                          (uint32_t(block[n - 2]) << 8) | uint32_t(block[n - 1]);
  if (length > n - 4) return std::nullopt;  // a stated length past the ciphertext would read beyond it
  fnd::Data buffer(block);
  // The length bytes are still attached, so 20 bytes are padded to 24 and the last block decrypts
  // to meaningless bytes. Cutting back to the stated length drops them together with the padding.
  buffer.resize((n + 7) / 8 * 8, 0);
  crypt(ctx, buffer, BF_DECRYPT);
  buffer.resize(length);
  return buffer;
}

// The handle is read from ctx, so the library is closed before ctx is deleted.
void R0E0Z1841O52VO11(ComQuenlarAECipherContext* ctx) {
  if (!ctx) return;
  dlclose(ctx->library);
  delete ctx;
}

namespace aehost {

std::optional<fnd::Data> encipherBundleData(ComQuenlarAECipherContext* ctx, const fnd::Data& plain) {
  // The length must fit in the four bytes appended below.
  if (!ctx || plain.size() > 0xFFFFFFFFu) return std::nullopt;
  fnd::Data buffer(plain);
  buffer.resize((plain.size() + 7) / 8 * 8, 0);
  crypt(ctx, buffer, BF_ENCRYPT);
  const auto n = uint32_t(plain.size());
  buffer.insert(buffer.end(), {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
  return buffer;
}

// A non-empty string in the settings takes precedence over the built-in passphrase; a missing,
// empty or non-string value selects the built-in one.
std::string configurationPassphrase() {
  auto v = ComQuenlarAESettingsController::defaultDataForKey("ConfigurationPassphrase");
  return v.isString() && !v.string()->empty() ? *v.string() : std::string(DORVIXFX_CONFIG_PASSPHRASE);
}

std::string compositionPassphrase() {
  auto v = ComQuenlarAESettingsController::defaultDataForKey("CompositionPassphrase");
  return v.isString() && !v.string()->empty() ? *v.string() : std::string(DORVIXFX_COMPOSITION_PASSPHRASE);
}

}  // namespace aehost
