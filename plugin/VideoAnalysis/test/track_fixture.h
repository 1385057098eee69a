// The known-motion clips for the shape-tracking tests, in the clip cache of the build.
#pragma once

#include <gtest/gtest.h>

#include "known_motion.h"
#include "media_clips.h"

namespace tracktest {

using namespace knownmotion;

inline std::string makeClip(const ClipRecipe& c) {
  const ClipCommand make = clipCommand(c, clips::cacheFolder());
  if (std::filesystem::exists(make.path)) return make.path;
  const std::string out = clips::run(make.command);
  std::error_code ec;
  std::filesystem::rename(make.part, make.path, ec);
  EXPECT_TRUE(std::filesystem::exists(make.path)) << make.command << "\n" << out;
  return make.path;
}

}  // namespace tracktest
