// dorvix-ae-pack <configuration plist> <composition> <Resources folder> <bundle name>
// Writes a second-host plug-in's resources: "<bundle name>.rsrc" holding the enciphered
// configuration as resource 'cntr' 128, and "Composition_.qtz", the enciphered composition.
#include "aehost/ComQuenlarAECipher.h"
#include "carbon/Resources.h"
#include "foundation/property_list.h"

#include <cstdio>
#include <string>

namespace {

// Returns nothing when no context can be made from the passphrase. Once made, the context is
// released before the result goes back, whether or not the enciphering worked.
std::optional<fnd::Data> encipher(const fnd::Data& plain, const std::string& passphrase) {
  ComQuenlarAECipherContext* ctx = D142185IR07I4556(passphrase.c_str());
  if (!ctx) return std::nullopt;
  auto out = aehost::encipherBundleData(ctx, plain);
  R0E0Z1841O52VO11(ctx);
  return out;
}

// Returns 1 so that main can report and leave in one statement. Wrong usage is told apart by
// status 2.
int fail(const std::string& message) {
  std::fprintf(stderr, "dorvix-ae-pack: %s\n", message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s <configuration plist> <composition> <Resources folder> <bundle name>\n", argv[0]);
    return 2;
  }
  fnd::Error error;
  auto config = fnd::readFile(argv[1], &error);
  // The parsed list is thrown away, because parsing is just the check. The bytes enciphered below
  // are those read from the file.
  if (!config || !fnd::PropertyListSerialization::propertyListWithData(*config, nullptr, &error))
    return fail(std::string(argv[1]) + ": " + error.description());
  auto composition = fnd::readFile(argv[2], &error);
  if (!composition) return fail(std::string(argv[2]) + ": " + error.description());
  auto cntr = encipher(*config, aehost::configurationPassphrase());
  auto comp = encipher(*composition, aehost::compositionPassphrase());
  // Both results are needed before the first write, so a failure up to here leaves no output
  // behind.
  if (!cntr || !comp) return fail("cannot encipher");
  const std::string folder = argv[3];
  const auto rsrc = carbon::writeResourceFile({{CarbonFourCC("cntr"), 128, 0, "", *cntr}});
  // The resource file goes first, and the composition is not written if that fails. If the second
  // write fails, the first file stays.
  if (!fnd::writeFileAtomically(folder + "/" + argv[4] + ".rsrc", rsrc, &error) ||
      !fnd::writeFileAtomically(folder + "/Composition_.qtz", *comp, &error))
    return fail(error.description());
  return 0;
}
