// The same example effect, configuration and parameters through both reference hosts: the second
// host's frames (through the framework) equal the first host's command-line renders.
#include "aeref/Host.h"

#include <opencv2/imgcodecs.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;

struct TempDir {
  fs::path dir;
  TempDir() {
    std::string templ = (fs::temp_directory_path() / "crosshost-XXXXXX").string();
    dir = mkdtemp(templ.data());
    for (const char* v : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"})
      setenv(v, (dir / v).c_str(), 1);
  }
  ~TempDir() { fs::remove_all(dir); }
};

constexpr int kW = 64, kH = 36;

// The first host's generated clip: red = x / width, green = y / height counted from the bottom row,
// blue = (frame mod 25) / 25. Host frames store the top row first.
void fillInput(aeref::Host& host, int frame) {
  PF_EffectWorld& in = host.inputWorld();
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      auto* p = reinterpret_cast<PF_Pixel8*>(static_cast<uint8_t*>(in.data) + size_t(y) * size_t(in.rowbytes)) + x;
      p->alpha = 255;
      p->red = uint8_t(std::lround(255.0 * x / kW));
      p->green = uint8_t(std::lround(255.0 * (kH - 1 - y) / kH));
      p->blue = uint8_t(std::lround(255.0 * (frame % 25) / 25.0));
    }
}

PF_ParamDef* paramWithID(aeref::Host& host, A_long id) {
  for (auto& p : host.params())
    if (p.uu.id == id) return &p;
  return nullptr;
}

TEST(CrossHost, SpinFramesMatchTheFirstHostWithinOneLevel) {
  TempDir tmp;
  const fs::path pngs = tmp.dir / "fx";
  fs::create_directories(pngs);
  // Speed 0 keeps the image unturned (the two hosts' point conventions differ); the tint and the
  // frame-dependent input are what is compared. The first host's own motion blur is switched off.
  const std::string cmd = std::string("XDG_DATA_DIRS=") + DORVIX_EXAMPLE_SHARE + " " + FXHOST_CLI + " render " +
                          DORVIX_PLUGIN_BUNDLE + " --effect Spin --generate 64x36:3:30 --param 1=0 --param 6=0" +
                          " --param 4=0.5,0.75,1.0 --png-dir " + pngs.string() + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;

  std::string why;
  aeref::HostOptions options;
  options.width = kW;
  options.height = kH;
  options.timeScale = 30;
  auto host = aeref::Host::loadPlugin(std::string(AEREF_EXAMPLES) + "/DorvixSpin.plugin", options, &why);
  ASSERT_TRUE(host) << why;
  ASSERT_EQ(host->globalSetup(), PF_Err_NONE);
  ASSERT_EQ(host->paramsSetup(), PF_Err_NONE);
  ASSERT_EQ(host->sequenceSetup(), PF_Err_NONE);
  PF_ParamDef* speed = paramWithID(*host, 1);
  PF_ParamDef* tint = paramWithID(*host, 4);
  ASSERT_TRUE(speed && tint);
  speed->u.fs_d.value = 0;
  tint->u.cd.value = PF_Pixel8{255, 128, 191, 255};

  for (int frame = 0; frame < 3; ++frame) {
    char name[32];
    std::snprintf(name, sizeof name, "frame%05d.png", frame);
    cv::Mat fx = cv::imread((pngs / name).string(), cv::IMREAD_UNCHANGED);
    ASSERT_EQ(fx.cols, kW);
    ASSERT_EQ(fx.rows, kH);
    fillInput(*host, frame);
    ASSERT_EQ(host->renderFrame(frame), PF_Err_NONE);
    const PF_EffectWorld& out = host->outputWorld();
    int worst = 0;
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x) {
        const auto* p = reinterpret_cast<const PF_Pixel8*>(static_cast<const uint8_t*>(out.data) + size_t(y) * size_t(out.rowbytes)) + x;
        const auto* q = fx.ptr<uint8_t>(y) + x * fx.channels();  // blue, green, red[, alpha]
        worst = std::max({worst, std::abs(int(p->blue) - q[0]), std::abs(int(p->green) - q[1]), std::abs(int(p->red) - q[2])});
      }
    EXPECT_LE(worst, 1) << "frame " << frame;
  }
  host->sequenceSetdown();
  host->globalSetdown();
}

}  // namespace
