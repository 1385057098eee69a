// The editor's overlay as the reference host draws it, written as a PNG among the test artefacts.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "fxhost/Host.h"
#include "fxhost/Output.h"

namespace masktest {

inline std::filesystem::path writeOverlayPNG(const fxhost::Host& host, fxhost::EffectInstance& effect, double frame,
                                             const std::string& name) {
  const auto rgba = effect.drawOSC(frame);
  auto bitmap = std::make_shared<FxBitmap>(host.canvasWidth, host.canvasHeight, 8);
  std::memcpy(bitmap->data(), rgba.data(), rgba.size());
  const std::filesystem::path dir = MASKEDITOR_ARTEFACTS;
  std::filesystem::create_directories(dir);
  fnd::Error error;
  EXPECT_TRUE(fxhost::writePNG(*bitmap, (dir / name).string(), &error)) << error.description();
  return dir / name;
}

}  // namespace masktest
