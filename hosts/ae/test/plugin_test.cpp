// The example plug-in of the second host, loaded with dlopen and driven by the reference host and
// its command-line tool.
#include "aeref/Host.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace {

namespace fs = std::filesystem;

const std::string kPlugin = std::string(AEREF_EXAMPLES) + "/DorvixSpin.plugin";

// Points the home and XDG directories at a fresh temporary directory, so that anything which looks
// them up works there and not in the user's own files. Each test declares it first: it is then
// destroyed last, after the host that may still use the directory.
struct TempHome {
  fs::path dir;
  TempHome() {
    std::string templ = (fs::temp_directory_path() / "aeref-home-XXXXXX").string();
    // mkdtemp writes the final name over the X characters in place, so it needs the writable
    // buffer of a named string.
    dir = mkdtemp(templ.data());
    for (const char* v : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"})
      setenv(v, (dir / v).c_str(), 1);
  }
  ~TempHome() { fs::remove_all(dir); }
};

TEST(ExamplePlugin, LoadsAndRunsTheWholeSessionInHostOrder) {
  TempHome home;
  std::string why;
  aeref::HostOptions options;
  options.shutterAngle = 180;
  options.motionBlurSamples = 4;
  auto host = aeref::Host::loadPlugin(kPlugin, options, &why);
  ASSERT_TRUE(host) << why;
  // The baseline is taken after loading, so handles that loading itself creates do not count as
  // leaks of the session compared further down.
  const size_t handles = aeref::Host::liveHandleCount();
  const auto session = host->runSession(2);
  std::vector<std::string> order;
  for (const auto& r : host->log()) order.push_back(aeref::commandName(r.cmd));
  // The frame trio appears twice because the session runs two frames.
  std::vector<std::string> expected = {"GLOBAL_SETUP", "ABOUT", "PARAMS_SETUP", "SEQUENCE_SETUP", "UPDATE_PARAMS_UI",
                                       "UPDATE_PARAMS_UI", "DO_DIALOG", "EVENT", "FRAME_SETUP", "RENDER", "FRAME_SETDOWN",
                                       "FRAME_SETUP", "RENDER", "FRAME_SETDOWN"};
  // Every parameter after the input layer is changed once.
  ASSERT_GT(host->params().size(), 5u);
  expected.insert(expected.end(), host->params().size() - 1, "USER_CHANGED_PARAM");
  // The first sequence is flattened and set down before SEQUENCE_RESETUP brings it back; the
  // restored one is then read out again ahead of its own setdown.
  expected.insert(expected.end(), {"GET_FLATTENED_SEQUENCE_DATA", "SEQUENCE_FLATTEN", "SEQUENCE_SETDOWN",
                                   "SEQUENCE_RESETUP", "UPDATE_PARAMS_UI", "GET_FLATTENED_SEQUENCE_DATA",
                                   "SEQUENCE_SETDOWN", "GLOBAL_SETDOWN"});
  EXPECT_EQ(order, expected);
  for (const auto& r : host->log()) {
    EXPECT_EQ(r.result, PF_Err_NONE) << aeref::commandName(r.cmd) << " " << r.message;
  }
  // Entry 1 is ABOUT, the second command of the order above. Searching backwards from position 0
  // can match only at the start, so this is a prefix test.
  EXPECT_EQ(host->log()[1].message.rfind("Effect: Spin\r", 0), 0u) << host->log()[1].message;
  // The size floor keeps the equality below from passing on two empty buffers.
  ASSERT_GT(session.flattened.size(), 4u);
  EXPECT_EQ(session.afterRestore, session.flattened);
  EXPECT_EQ(aeref::Host::liveHandleCount(), handles);
  for (const auto& [suite, balance] : host->suiteBalance()) EXPECT_EQ(balance, 0) << suite;
}

TEST(ExamplePlugin, MissingBundleOrEntryIsReported) {
  std::string why;
  EXPECT_FALSE(aeref::Host::loadPlugin("/no/such.plugin", {}, &why));
  EXPECT_NE(why.find("no plug-in bundle"), std::string::npos);
  // The bundle directory exists but holds no binary, so loading gets past the check for a bundle
  // and fails at the later step, with a different message.
  const fs::path empty = fs::temp_directory_path() / "aeref-empty.plugin";
  fs::create_directories(empty / "Contents");
  EXPECT_FALSE(aeref::Host::loadPlugin(empty.string(), {}, &why));
  EXPECT_NE(why.find("cannot load"), std::string::npos);
  fs::remove_all(empty);
}

TEST(ExamplePlugin, CommandLineToolFlattensAndRestores) {
  TempHome home;
  const std::string flat = (home.dir / "seq.bin").string(), again = (home.dir / "again.bin").string();
  const std::string tool = AEREF_CLI;
  // Appends the tool's standard output to the string and returns the wait status from pclose, not
  // the plain exit code: an exit code of 1 arrives as 256 on Linux. Compare it only with zero.
  auto run = [&](const std::string& args, std::string* out) {
    FILE* p = popen((tool + " run " + kPlugin + " " + args + " 2>/dev/null").c_str(), "r");
    char buf[512];
    while (size_t n = fread(buf, 1, sizeof buf, p)) out->append(buf, n);
    return pclose(p);
  };
  std::string first, second;
  // The first run stores the flattened sequence; the second starts from that file, renders nothing
  // and flattens again, so equal bytes show that restoring loses nothing.
  run("--frames 1 --depth 16 --shutter-angle 90 --flatten-out " + flat, &first);
  EXPECT_NE(first.find("GLOBAL_SETUP"), std::string::npos);
  EXPECT_NE(first.find("SEQUENCE_FLATTEN"), std::string::npos);
  run("--frames 0 --restore " + flat + " --flatten-out " + again, &second);
  // The spacing follows the tool's print format: the 16-letter name padded to 28, one space, then
  // the result right-aligned in 6 columns. Changing those widths breaks this match.
  EXPECT_NE(second.find("SEQUENCE_RESETUP                  0"), std::string::npos) << second;
  std::ifstream a(flat, std::ios::binary), b(again, std::ios::binary);
  const std::string x{std::istreambuf_iterator<char>(a), {}}, y{std::istreambuf_iterator<char>(b), {}};
  // Two files that were never written would also compare equal, so the first must have content.
  EXPECT_FALSE(x.empty());
  EXPECT_EQ(x, y);
  std::string usage;
  // A depth of 12 is refused while the arguments are parsed, before the plug-in is loaded.
  EXPECT_NE(run("--depth 12", &usage), 0);
}

// What an effect main sees of the host: records of a frame and the layer's audio.
PF_InData gSeen;
// Stands in for a plug-in's entry point. It copies the input record on every command, so
// afterwards the global holds the one from the last command, and it does its checks only on
// RENDER. The two error codes tell a wrong layer or output from wrong audio.
PF_Err recordingMain(PF_Cmd cmd, PF_InData* in, PF_OutData*, PF_ParamDef* params[], PF_LayerDef* output, void*) {
  gSeen = *in;
  if (cmd != PF_Cmd_RENDER) return PF_Err_NONE;
  if (!params[0] || params[0]->u.ld.width != output->width || !(output->world_flags & PF_WorldFlag_DEEP))
    return PF_Err_BAD_CALLBACK_PARAM;
  PF_LayerAudio audio = nullptr;
  // At 30 frames per second one frame spans 22254.5455 / 30 = 741.8 samples, hence the 742
  // expected below.
  const PF_Fixed rate = PF_Fixed_From_Double(22254.5455);
  if (PF_Err err = in->inter.checkout_layer_audio(in->effect_ref, 0, in->current_time, in->time_step, in->time_scale,
                                                   rate, 2, 1, 1, &audio))
    return err;
  PF_SndSamplePtr data = nullptr;
  A_long count = 0, bytes = 0, channels = 0, isSigned = 0;
  PF_Fixed gotRate = 0;
  in->inter.get_audio_data(in->effect_ref, audio, &data, &count, &gotRate, &bytes, &channels, &isSigned);
  // A 440 Hz sine at half amplitude: the first sample of frame 3 is sin(2π·440·0.1)/2.
  const int16_t first = static_cast<const int16_t*>(data)[0];
  // 440 · 0.1 is 44 whole cycles, so the expected sample is practically 0; one level of difference
  // is allowed for rounding.
  const bool ok = count == 742 && bytes == 2 && channels == 1 && gotRate == rate &&
                  std::abs(first - std::lround(0.5 * std::sin(2 * M_PI * 440 * 0.1) * 32767)) <= 1;
  // The samples are read before the checkin, and the checkin runs even when the comparison failed.
  in->inter.checkin_layer_audio(in->effect_ref, audio);
  return ok ? PF_Err_NONE : PF_Err_INTERNAL_STRUCT_DAMAGED;
}

// Builds the host straight around a function, with no bundle on disk. No setup command is sent
// first, which is why the log holds just the three commands of one frame.
TEST(ReferenceHost, FrameRecordsAndLayerAudio) {
  aeref::HostOptions options;
  options.depth = 16;
  options.shutterAngle = 180;
  options.shutterPhase = -90;
  aeref::Host host(&recordingMain, "/nonexistent", options);
  EXPECT_EQ(host.renderFrame(3), PF_Err_NONE);
  EXPECT_EQ(gSeen.current_time, 3);
  EXPECT_EQ(gSeen.time_scale, 30u);
  // Angles arrive as fixed-point fractions of a full turn: 180 / 360 is one half, and -90 / 360 is
  // minus one quarter.
  EXPECT_EQ(gSeen.shutter_angle, PF_FIXED_ONE / 2);
  EXPECT_EQ(gSeen.shutter_phase, -PF_FIXED_ONE / 4);
  EXPECT_EQ(host.audioCheckouts(), 1);
  std::vector<std::string> order;
  for (const auto& r : host.log()) order.push_back(aeref::commandName(r.cmd));
  EXPECT_EQ(order, (std::vector<std::string>{"FRAME_SETUP", "RENDER", "FRAME_SETDOWN"}));
}

}  // namespace
