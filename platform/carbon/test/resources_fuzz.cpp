// Any bytes: the reader either refuses them or yields resources that write and read back unchanged.
#include "carbon/Resources.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parsed = carbon::parseResourceFile(data, size);
  if (!parsed) return 0;
  const auto written = carbon::writeResourceFile(*parsed);
  auto again = carbon::parseResourceFile(written.data(), written.size());
  if (!again || again->size() != parsed->size()) std::abort();
  for (size_t i = 0; i < parsed->size(); ++i) {
    const auto &a = (*parsed)[i], &b = (*again)[i];
    if (a.type != b.type || a.id != b.id || a.attributes != b.attributes || a.name != b.name || a.data != b.data)
      std::abort();
  }
  return 0;
}
