// dorvix-encipher <plain property list> <enciphered output> [passphrase]
// Checks that the source is a property list, then writes it enciphered the way effect bundles
// keep their configuration and composition.
#include "misc/BundleCipher.h"
#include "foundation/property_list.h"

#include <cstdio>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <plain> <enciphered> [passphrase]\n", argv[0]);
    return 2;
  }
  fnd::Error error;
  auto data = fnd::readFile(argv[1], &error);
  if (!data) {
    std::fprintf(stderr, "cannot read %s: %s\n", argv[1], error.description().c_str());
    return 1;
  }
  if (!fnd::PropertyListSerialization::propertyListWithData(*data, nullptr, &error)) {
    std::fprintf(stderr, "%s is not a property list: %s\n", argv[1], error.description().c_str());
    return 1;
  }
  DorvixCipherContext* ctx = D142185IR07I4556(argc > 3 ? argv[3] : dorvix::kDefaultBundleCipherPassphrase);
  if (!ctx) return 1;
  auto out = dorvix::encipherBundleData(ctx, *data);
  R0E0Z1841O52VO11(ctx);
  if (!out || !fnd::writeFileAtomically(argv[2], *out, &error)) {
    std::fprintf(stderr, "cannot write %s: %s\n", argv[2], error.description().c_str());
    return 1;
  }
  return 0;
}
