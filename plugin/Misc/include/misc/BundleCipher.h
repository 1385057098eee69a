// The bundle-file cipher: effect bundles keep their configuration and composition enciphered with
// Blowfish in ECB mode. The crypto library is looked up at run time so the plug-in loads without it.
//
// A framed block is the ciphertext (a multiple of 8 bytes) followed by the plain length L as a
// big-endian 32-bit number. Deciphering pads the whole block, trailer included, with zeros to a
// multiple of 8, deciphers it 8 bytes at a time and cuts the result to L bytes. A block shorter than
// 8 bytes, or one whose L exceeds the ciphertext before the trailer, is refused.
#pragma once

#include "foundation/value.h"

#include <optional>
#include <string>

struct DorvixCipherContext;

// Makes a cipher context from a passphrase (converted to ASCII, at most 255 bytes). Null for no
// passphrase, or with a log line when the library or one of its functions is missing.
DorvixCipherContext* D142185IR07I4556(const char* passphrase);
// Deciphers a framed block; nullopt when it is refused.
std::optional<fnd::Data> R87I11Z3A33D2083(DorvixCipherContext* context, const fnd::Data& block);
// Releases a context; null is ignored.
void R0E0Z1841O52VO11(DorvixCipherContext* context);

namespace dorvix {

// The inverse of R87I11Z3A33D2083, for the build tool and tests: ciphertext of the zero-padded data
// followed by its length.
std::optional<fnd::Data> encipherBundleData(DorvixCipherContext* context, const fnd::Data& plain);

// The passphrase of effect bundles: the global setting "BundleCipherPassphrase" when set, else the
// shipped default (kept so existing bundles still open).
std::string bundleCipherPassphrase();
inline constexpr const char* kDefaultBundleCipherPassphrase = "Qu3nlar.DorvixFx.Bundles";
inline constexpr const char* kBundleCipherPassphraseKey = "BundleCipherPassphrase";

// Deciphers a bundle file with the current passphrase; nullopt with a reason when it cannot.
std::optional<fnd::Data> decipherBundleFile(const std::string& path, std::string* why = nullptr);

}  // namespace dorvix
