// The framework's copy of the bundle-file cipher (Blowfish in ECB mode, the crypto library looked
// up at run time). A framed block is the ciphertext, a multiple of 8 bytes, followed by the plain
// length as a big-endian 32-bit number; a block shorter than 8 bytes, or whose length reaches into
// the trailer, is refused.
#pragma once

#include "foundation/value.h"

#include <optional>
#include <string>

struct ComQuenlarAECipherContext;

ComQuenlarAECipherContext* D142185IR07I4556(const char* passphrase);  // null for none, with a log line on failure
std::optional<fnd::Data> R87I11Z3A33D2083(ComQuenlarAECipherContext* context, const fnd::Data& block);
void R0E0Z1841O52VO11(ComQuenlarAECipherContext* context);  // null is ignored

namespace aehost {

// The inverse, for the build tool and tests.
std::optional<fnd::Data> encipherBundleData(ComQuenlarAECipherContext* context, const fnd::Data& plain);

// The two passphrases of the second host's plug-ins: the configuration's (15 lower-case letters and
// digits) and the composition's (18). Built in from the build configuration; the settings domain's
// "ConfigurationPassphrase" and "CompositionPassphrase" override them.
std::string configurationPassphrase();
std::string compositionPassphrase();

}  // namespace aehost
