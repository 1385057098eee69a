// The cube and dat readers on arbitrary text: they must refuse, never crash or grow without bound.
// The first byte picks the reader; a LUT that comes out is built and hashed like an imported one.
#include "colorlut/LUTReader.h"
#include "foundation/process.h"

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    fnd::setLogSink([](const std::string&) {});
    return true;
  }();
  (void)quiet;
  if (size == 0) return 0;
  bool dat = data[0] & 1;
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  auto reader = ComQuenlarLUTReader::readerWithText(text, dat);
  if (auto lut = reader->createColorLut()) {
    (void)lut->uuid();
    (void)lut->pluginInfo();
  }
  return 0;
}
