// The render path through the reference host: render size, information dictionary, audio input,
// output oversize, renderer reuse, cancel and the refusals of the output frame.
#include "aehost/ComQuenlarAERenderer.h"
#include "fixture.h"

namespace {

using namespace aetest;

// Records what reached it: its structure inputs echo to outputs after a render.
fnd::Value probeComposition() {
  return fnd::dict({{"inputs", fnd::array({fnd::dict({{"key", "info"}, {"type", "structure"}}),
                                           fnd::dict({{"key", "audio"}, {"type", "structure"}}),
                                           fnd::dict({{"key", "inputImage"}, {"type", "image"}}),
                                           fnd::dict({{"key", "level"}, {"type", "number"}})})},
                    {"fragment", "void main() { gl_FragColor = inputImage_present ? texture2D(inputImage, qc_texCoord) : vec4(level, 0.0, 0.0, 1.0); }"}});
}

fnd::Dictionary config(fnd::Dictionary extra = {}) {
  fnd::Dictionary d{{"Name", "Probe"}, {"InfoInput", "info"}, {"ImageInput", "inputImage"},
                    {"ControlsRoot", fnd::array({node(slider("Level", 1, {{"QCInput", "level"}}))})}};
  for (auto& [k, v] : extra) d[k] = v;
  return d;
}

std::shared_ptr<ComQuenlarAEEffect> instanceOf(aeref::Host& host) {
  return globalDictionary(host)->get("EffectInstances").at(0).objectAs<ComQuenlarAEEffect>();
}

struct Session {
  PluginBundle bundle;
  std::unique_ptr<aeref::Host> host;
  Session(const fnd::Dictionary& cfg, aeref::HostOptions options)
      : bundle(cfg, [] {
          PluginBundle::Options o;
          o.composition = probeComposition();
          return o;
        }()) {
    host = hostFor(bundle, options);
    EXPECT_EQ(host->globalSetup(), PF_Err_NONE);
    EXPECT_EQ(host->paramsSetup(), PF_Err_NONE);
    EXPECT_EQ(host->sequenceSetup(), PF_Err_NONE);
  }
  ~Session() {
    host->sequenceSetdown();
    host->globalSetdown();
  }
  fnd::Value input(const char* key) { return instanceOf(*host)->renderer()->valueForInputKey(key); }
};

TEST(RenderPath, SquarePixelsInformationAndInputImage) {
  aeref::HostOptions o;
  o.width = 80;
  o.height = 54;
  o.pixelAspect = {9, 10};
  o.timeScale = 25;
  Session s(config({{"SquarePixels", true}, {"DontScaleDown", true}}), o);
  ASSERT_EQ(s.host->renderFrame(3), PF_Err_NONE);
  auto r = instanceOf(*s.host)->renderer();
  ASSERT_TRUE(r);
  // The composition renders at the square-pixel width; the host frame keeps its size.
  EXPECT_EQ(r->renderWidth(), 72);
  EXPECT_EQ(r->renderHeight(), 54);
  EXPECT_EQ(r->bufferWidth(), 80);
  const fnd::Value info = s.input("info");
  EXPECT_EQ(info["_currFrame"].integerValue(), 3);
  EXPECT_EQ(info["_frameCount"].integerValue(), 30);
  EXPECT_DOUBLE_EQ(info["_currTime"].doubleValue(), 3.0 / 25);
  EXPECT_DOUBLE_EQ(info["_timeStep"].doubleValue(), 1.0 / 25);
  EXPECT_EQ(info["_width"].integerValue(), 72);
  EXPECT_EQ(info["_height"].integerValue(), 54);  // the height is not stretched by the pixel aspect
  EXPECT_DOUBLE_EQ(info["_aspectRatio"].doubleValue(), 1.0);
  EXPECT_EQ(info["_currField"].integerValue(), 1);
  EXPECT_EQ(info["_hostID"].integerValue(), 1);
  // The input layer reaches the composition: the host's ramp (red across, green down) comes back.
  const PF_EffectWorld& out = s.host->outputWorld();
  auto px = [&](int x, int y) { return reinterpret_cast<const PF_Pixel8*>(static_cast<const uint8_t*>(out.data) + size_t(y) * size_t(out.rowbytes))[x]; };
  EXPECT_LT(px(1, 27).red, 12);
  EXPECT_GT(px(78, 27).red, 243);
  EXPECT_LT(px(40, 1).green, 12);
  EXPECT_GT(px(40, 52).green, 243);
  EXPECT_EQ(px(40, 27).alpha, 255);

  // The renderer is kept between frames and rebuilt for a new depth.
  ASSERT_EQ(s.host->renderFrame(4), PF_Err_NONE);
  EXPECT_EQ(instanceOf(*s.host)->renderer(), r);
  EXPECT_EQ(instanceOf(*s.host)->renderCount(), 2);
}

TEST(RenderPath, AudioInputFromTheEffectsLayer) {
  aeref::HostOptions o;
  o.audioFrequency = 1000;
  Session s(config({{"AudioInput", "audio"}}), o);
  ASSERT_EQ(s.host->renderFrame(2), PF_Err_NONE);
  EXPECT_EQ(s.host->audioCheckouts(), 1);
  const fnd::Value left = s.input("audio")["_leftChannel"];
  const fnd::Array* spectrum = left["_spectrum"].array();
  ASSERT_TRUE(spectrum);
  ASSERT_EQ(spectrum->size(), 1024u);
  // 1000 Hz at 22254.5 Hz over 2048 points is FFT bin 92.
  size_t peak = 0;
  for (size_t i = 0; i < spectrum->size(); ++i)
    if ((*spectrum)[i].doubleValue() > (*spectrum)[peak].doubleValue()) peak = i;
  EXPECT_EQ(peak, 92u);
  EXPECT_NEAR(left["_totalPower"].doubleValue(), 0.125, 0.005);  // a sine at half amplitude
  EXPECT_TRUE(left["_waveform"].array());
}

TEST(RenderPath, OversizeCancelAndRefusedOutput) {
  registerTestControls();
  // Output oversize: 20 % of 1920 × 1080 grows each side by 10 %.
  {
    fnd::Dictionary cfg = config();
    cfg["ControlsRoot"] = fnd::array({node(fnd::dict({{"ControlType", 11}, {"Name", "Oversize"}, {"paramID", 2}, {"Enabled", true},
                                                       {"overSizeValue", 20.0}}))});
    aeref::HostOptions o;
    o.width = 1920;
    o.height = 1080;
    Session s(cfg, o);
    ASSERT_EQ(paramNames(*s.host), (std::vector<std::string>{"Oversize"}));
    ASSERT_TRUE(instanceOf(*s.host)->oversizeControl());
    ASSERT_EQ(s.host->send(PF_Cmd_FRAME_SETUP), PF_Err_NONE);
    EXPECT_EQ(s.host->outData().width, 2304);
    EXPECT_EQ(s.host->outData().height, 1296);
    EXPECT_EQ(s.host->outData().origin.h, 192);
    EXPECT_EQ(s.host->outData().origin.v, 108);
    EXPECT_TRUE(s.host->outData().out_flags & 0x40000);
  }
  LogCapture log;
  Session s(config(), {});
  s.host->setAborted(true);
  EXPECT_EQ(s.host->renderFrame(0), PF_Interrupt_CANCEL);
  s.host->setAborted(false);
  s.host->outputWorld().world_flags &= ~PF_WorldFlag_WRITEABLE;
  EXPECT_EQ(s.host->renderFrame(0), PF_Err_GENERIC);
  EXPECT_TRUE(log.contains("output not writable"));
}

}  // namespace
