// Hostile and unlucky inputs to the reference host: bundles whose code lies outside them or is cut
// short, long clips, huge parameter lists, full disks, loose command lines and broken compositions.
#include "fixture.h"

#include "foundation/property_list.h"
#include "fxhost/Output.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <fstream>
#include <random>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using fxtest::run;
using fxtest::HostTest;
using fxtest::TempDir;

// The tests copy this library and alter the copies. The original stays as it is, because other
// tests load it.
const std::string kTestCode = fxtest::bundle("TestEffects") + "/Contents/Linux/TestEffects.so";

// A bundle folder whose Info.plist names `executable`.
void makeBundle(const std::string& bundle, const std::string& executable) {
  fs::create_directories(bundle + "/Contents/Linux");
  // The stream is a temporary, so the file is written and closed when the statement ends.
  std::ofstream(bundle + "/Contents/Info.plist")
      << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleExecutable</key><string>" << executable
      << "</string></dict></plist>";
}

TEST(HostileBundles, CodeOutsideTheBundleOrCutShortIsRefusedBeforeLoading) {
  TempDir dir;
  // Working code, but named through a path that leaves the bundle.
  fs::create_directories(dir / "Elsewhere");
  // From Climbing.bundle/Contents/Linux, three steps up reach the temporary folder and then
  // Elsewhere/evil.so. The file exists and is complete, so only the rule about the name can refuse
  // it.
  fs::copy_file(kTestCode, dir / "Elsewhere/evil.so");
  makeBundle(dir / "Climbing.bundle", "../../../Elsewhere/evil");
  // The real code cut in half (dlopen would fault on the missing pages), and a FIFO in its place.
  makeBundle(dir / "Truncated.bundle", "Truncated");
  fs::copy_file(kTestCode, dir / "Truncated.bundle/Contents/Linux/Truncated.so");
  // The beginning of the file stays valid, so a look at the header alone would accept it. The host
  // has to compare the file's size with what the header promises.
  fs::resize_file(dir / "Truncated.bundle/Contents/Linux/Truncated.so", fs::file_size(kTestCode) / 2);
  makeBundle(dir / "Fifo.bundle", "Fifo");
  // Opening a FIFO for reading waits for a writer, and none ever comes here. The host has to check
  // the kind of file first, or the test would hang.
  ASSERT_EQ(::mkfifo((dir / "Fifo.bundle/Contents/Linux/Fifo.so").c_str(), 0600), 0);
  struct Case {
    const char* bundle;
    const char* says;
  } cases[] = {{"Climbing.bundle", "not a plain file name inside Contents/Linux"},
               {"Truncated.bundle", "is truncated"},
               {"Fifo.bundle", "not a regular file"}};
  for (const Case& c : cases) {
    fxhost::Host host;
    fnd::Error error;
    // All three share one error code, so the message is what tells the reasons apart.
    EXPECT_FALSE(host.loadBundle(dir / c.bundle, &error)) << c.bundle;
    EXPECT_EQ(error.code(), fxhost::kFxHostError_BundleNotLoadable) << c.bundle;
    EXPECT_NE(error.localizedDescription().find(c.says), std::string::npos) << error.localizedDescription();
    EXPECT_TRUE(host.effects().empty());
  }
  std::string out;
  // The command-line tool has to pass the same reason on and leave with status 1. A crash would
  // give another status, or -1 from run().
  EXPECT_EQ(run(std::string(FXHOST_CLI) + " list " + (dir / "Truncated.bundle"), &out), 1) << out;
  EXPECT_NE(out.find("is truncated"), std::string::npos) << out;
}

TEST_F(HostTest, ParameterLookupsStayFastWithManyParameters) {
  // Each access finds its parameter by id: with a scan, these reads take longer than the suite
  // allows a test (over ten minutes); by id they take a fraction of a second.
  auto tint = make("Tint");
  ASSERT_TRUE(tint);
  // Asks for the oldest, unversioned interfaces by name and casts the answer, which is null if the
  // object does not implement them.
  auto* create = dynamic_cast<FxParameterCreationAPI*>(tint->apiForProtocol(FxParameterCreationAPI::kProtocolName));
  auto* get = dynamic_cast<FxParameterRetrievalAPI*>(tint->apiForProtocol(FxParameterRetrievalAPI::kProtocolName));
  ASSERT_TRUE(create && get);
  constexpr FxParameterID kFirst = 1000, kCount = 40000;
  // Each parameter's default is its own identifier, so a lookup that returns a neighbour changes
  // the sum.
  for (FxParameterID id = kFirst; id < kFirst + kCount; ++id)
    ASSERT_TRUE(create->addFloatSliderWithName("p", id, double(id), 0, 1e9, 0, 1e9, 1, 0));
  // Identifier 1007 was used in the loop above.
  EXPECT_FALSE(create->addFloatSliderWithName("again", kFirst + 7, 0, 0, 1, 0, 1, 1, 0)) << "ids stay unique";
  double sum = 0;
  constexpr int kPasses = 30;
  for (int pass = 0; pass < kPasses; ++pass)
    for (FxParameterID id = kFirst; id < kFirst + kCount; ++id) {
      double v = 0;
      ASSERT_TRUE(get->getFloatValue(&v, id, 0));
      sum += v;
    }
  // One pass adds 1000 * 40000 + 40000 * 39999 / 2 = 839,980,000, and thirty passes add
  // 25,199,400,000. Whole numbers of this size are exact in a double.
  EXPECT_DOUBLE_EQ(sum, kPasses * (double(kFirst) * kCount + double(kCount) * (kCount - 1) / 2));
  // Undo swaps the whole list back in: lookups still answer from the restored state.
  ASSERT_TRUE(tint->userSetValue(kFirst + kCount - 1, {5}, 0));
  ASSERT_TRUE(tint->undo());
  double v = 0;
  ASSERT_TRUE(get->getFloatValue(&v, kFirst + kCount - 1, 0));
  EXPECT_EQ(v, double(kFirst + kCount - 1));
}

long residentBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  // The line looks like "VmRSS:   12345 kB". stol skips the blanks and stops before the unit, and
  // the factor turns kilobytes into bytes.
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6)) * 1024;
  return 0;
}

TEST(HostileClips, LongClipsDecodeOnDemandAndMatchFFmpeg) {
  TempDir dir;
  // Memory: 320 frames of 640x360 decoded up front would hold 1.2 GB of float pixels.
  const std::string big = dir / "big.mp4";
  ASSERT_EQ(run("ffmpeg -nostdin -loglevel error -f lavfi -i testsrc2=size=640x360:rate=25 -frames:v 320 "
                "-c:v mpeg4 -g 25 " + big), 0);
  const long before = residentBytes();
  fnd::Error error;
  // The last argument limits the frame cache to 16 MiB. One frame takes 640 * 360 * 16 = 3,686,400
  // bytes, so about four of them fit.
  auto clip = fxhost::Clip::fromMediaFile(big, &error, std::size_t(16) << 20);
  ASSERT_TRUE(clip) << error.description();
  EXPECT_EQ(clip->frameCount(), 320);
  // The order forces jumps in both directions, a step to the following frame and the very last
  // frame, none of which can rely on a clip held in memory.
  for (std::int64_t i : {300, 10, 11, 319, 160}) EXPECT_EQ(clip->frame(i).width, 640);
  // The limit of 500 MiB leaves plenty of room for the decoder but stays well under the 1.2 GB of
  // all the frames.
  EXPECT_LT(residentBytes() - before, 500l << 20) << "frames are decoded on demand, not all at once";

  // Content: frames asked for out of order are the ones FFmpeg decodes at those positions.
  const std::string small = dir / "small.mp4";
  // B-frames are stored in another order than they are shown, and there are up to 30 frames
  // between key frames, so seeking has to sort by time and decode forward from an earlier key
  // frame.
  ASSERT_EQ(run("ffmpeg -nostdin -loglevel error -f lavfi -i testsrc2=size=64x48:rate=25 -frames:v 120 "
                "-c:v libx264 -bf 3 -g 30 -pix_fmt yuv420p " + small), 0);
  // FFmpeg decodes the same file from start to end into raw pixels, which gives a reference that
  // involves no seeking.
  ASSERT_EQ(run("ffmpeg -nostdin -loglevel error -i " + small + " -f rawvideo -pix_fmt rgba " + (dir / "small.rgba")),
            0);
  std::ifstream in(dir / "small.rgba", std::ios::binary);
  // The extra parentheses keep the compiler from reading this as a function declaration.
  const std::vector<unsigned char> peer((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(peer.size(), 120u * 64 * 48 * 4);
  auto clipSmall = fxhost::Clip::fromMediaFile(small, &error, 0);  // the smallest cache: two frames
  ASSERT_TRUE(clipSmall) << error.description();
  ASSERT_EQ(clipSmall->frameCount(), 120);
  // Mean difference for each colour value, in steps of 0 to 255. Alpha is left out.
  auto distance = [&](const fxhost::Frame& f, int peerIndex) {
    double sum = 0;
    for (int y = 0; y < 48; ++y)
      for (int x = 0; x < 64; ++x)
        for (int c = 0; c < 3; ++c)
          sum += std::abs(f.pixel(x, 47 - y)[c] * 255.0 - peer[((size_t(peerIndex) * 48 + y) * 64 + x) * 4 + c]);
    return sum / (64 * 48 * 3);
  };
  // The list mixes long jumps, consecutive frames, the first and last frame, and steps backwards
  // from 61 to 59.
  for (int i : {100, 3, 4, 5, 119, 61, 0, 60, 59}) {
    const fxhost::Frame f = clipSmall->frame(i);
    const double here = distance(f, i);
    // The two decoders may convert colours with slightly different rounding, so a small mean
    // difference is accepted.
    EXPECT_LT(here, 3.0) << "frame " << i;
    // Neighbouring frames of the test picture look alike, so a small distance alone could hide a
    // wrong frame. The right one also has to be nearer than the frame seven later, counted round
    // the end: 119 is compared with 6.
    EXPECT_LT(here, distance(f, (i + 7) % 120)) << "frame " << i;
  }
}

TEST(HostileOutput, AFullDiskLeavesNoPartialPNG) {
  TempDir dir;
  FxBitmap bitmap(256, 256, 8);
  std::mt19937 noise(7);  // noise does not compress: the file is far larger than the limit
  for (std::uint32_t y = 0; y < 256; ++y)
    for (std::uint32_t x = 0; x < 256; ++x) {
      const float p[4] = {float(noise() % 256) / 255, float(noise() % 256) / 255, float(noise() % 256) / 255, 1};
      bitmap.setPixelAt(x, y, p);
    }
  const std::string path = dir / "frame.png";
  // Written before the limit is lowered, as the earlier good file that the second attempt below
  // must not damage.
  ASSERT_TRUE(fxhost::writePNG(bitmap, path));
  const auto good = fs::file_size(path);
  rlimit saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  // Without this, going past the size limit would kill the process. With the signal ignored, the
  // write fails with an error the host can report. It has to come before the limit is lowered.
  auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit full = saved;
  // Only the soft limit is lowered, so the process may raise it again afterwards without special
  // rights.
  full.rlim_cur = 4096;
  ::setrlimit(RLIMIT_FSIZE, &full);
  fnd::Error error;
  // The results are kept and checked later, once the limit is restored, so that the test's own
  // output is not cut at 4096 bytes.
  const bool wrote = fxhost::writePNG(bitmap, dir / "other.png", &error);
  const bool rewrote = fxhost::writePNG(bitmap, path, nullptr);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, oldHandler);
  EXPECT_FALSE(wrote);
  EXPECT_FALSE(rewrote);
  EXPECT_EQ(error.code(), fxhost::kFxHostError_WriteFailed);
  EXPECT_FALSE(fs::exists(dir / "other.png"));
  // An unchanged size shows that the failed write did not truncate the existing file in place.
  EXPECT_EQ(fs::file_size(path), good) << "the earlier frame stays whole";
  // Only frame.png may remain, so a temporary file left behind by either attempt would raise the
  // count.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1) << "no temporary left";
}

// ffprobe's answer for the first video stream: "codec,frames,duration" and whether every packet has a duration.
std::string probe(const std::string& file, bool* allPacketsTimed) {
  std::string out;
  // The frames are really decoded and counted, not taken from the header. ffprobe prints the
  // fields in its own order, for example h264,0.160000,4: codec, duration in seconds, frames.
  run("ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=codec_name,nb_read_frames,duration "
      "-of csv=p=0 " + file, &out);
  std::string packets;
  run("ffprobe -v error -select_streams v:0 -show_entries packet=duration -of csv=p=0 " + file, &packets);
  std::istringstream lines(packets);
  std::string line;
  *allPacketsTimed = true;
  // One packet without a duration is enough to clear the flag.
  while (std::getline(lines, line))
    if (line.empty() || line == "N/A" || line == "0") *allPacketsTimed = false;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

TEST(HostileOutput, VideosKeepEveryFrameAndDefaultToH264) {
  TempDir dir;
  // Ends with the option --video, so each case only appends its file name and, where it has one, a
  // codec.
  const std::string cli = std::string(FXHOST_CLI) + " render " + fxtest::bundle("TestEffects") +
                          " --effect Tint --generate 16x8:4 --video ";
  struct Case {
    const char* file;
    const char* codec;  // empty: the default
    const char* probed;
  } cases[] = {{"out.mp4", "", "h264,0.160000,4"}, {"mpeg4.mp4", "mpeg4", "mpeg4,0.160000,4"},
               {"out.mov", "", "h264,0.160000,4"}};
  for (const Case& c : cases) {
    std::string out;
    const std::string file = dir / c.file;
    ASSERT_EQ(run(cli + file + (*c.codec ? std::string(" --codec ") + c.codec : ""), &out), 0) << out;
    EXPECT_NE(out.find("rendered 4 of 4 frames"), std::string::npos) << "progress on stderr\n" << out;
    EXPECT_NE(out.find("wrote 4 frames to " + file), std::string::npos) << out;
    bool timed = false;
    // Four frames at 25 a second last 0.16 s. If the last frame lacked its duration, the stream
    // would come out shorter.
    EXPECT_EQ(probe(file, &timed), c.probed) << c.file;
    EXPECT_TRUE(timed) << c.file << ": packets without durations";
  }
}

TEST(HostileCommandLine, NumbersAreParsedStrictly) {
  const std::string cli = FXHOST_CLI;
  const std::string render = cli + " render " + fxtest::bundle("TestEffects") + " --effect Tint ";
  TempDir dir;
  const std::string png = " --png-dir " + dir.path().string();
  // Each command line has one bad argument and is otherwise complete, so the message can only come
  // from that argument. 4294967297 is 2^32 + 1 and would turn into parameter 1 if cut to 32 bits.
  // 9223372036854775807 is the largest 64-bit value, so adding to it would overflow. A clip of 3
  // frames has frames 0 to 2, which puts 3:1 outside it.
  struct Case {
    std::string args;
    const char* says;
  } cases[] = {
      {render + "--generate 4x4:1 --depth 16abc" + png, "--depth takes"},
      {render + "--generate 4x4:1 --depth 99999999999" + png, "--depth takes"},
      {render + "--generate 4x4:1 --depth 12" + png, "--depth takes 8, 16 or 32"},
      {render + "--generate 4x4:3 --frames 1:2x" + png, "--frames takes"},
      {render + "--generate 4x4:3 --frames 2:5" + png, "lies past the clip's 3 frames"},
      {render + "--generate 4x4:3 --frames 3:1" + png, "lies past the clip's 3 frames"},
      {render + "--generate 4x4:3 --frames 0:9223372036854775807" + png, "lies past the clip"},
      {render + "--generate 4x4:3 --frames 99999999999999999999:1" + png, "--frames takes"},
      {render + "--generate 4x4:1junk" + png, "--generate takes"},
      {render + "--generate 4x4:1:25:9" + png, "--generate takes"},
      {render + "--generate 99999999999x4:1" + png, "--generate takes"},
      {render + "--generate 4x4:1 --param 1=nan" + png, "--param takes"},
      {render + "--generate 4x4:1 --param -1=0.5" + png, "--param takes"},
      {render + "--generate 4x4:1 --param 4294967297=0.5" + png, "--param takes"},
      {render + "--generate 4x4:1 --param 1=0.5," + png, "--param takes"},
      {render + "--generate 4x4:1 --video " + (dir / "x.mp4") + " --codec nosuch", "no video encoder named 'nosuch'"},
      {cli + " list " + fxtest::bundle("TestEffects") + " --fxplug-version 99999999999.1", "--fxplug-version takes"},
      {cli + " list " + fxtest::bundle("TestEffects") + " --fxplug-version 1.2.3", "--fxplug-version takes"},
  };
  for (const Case& c : cases) {
    std::string out;
    // Status 1 is the tool's ordered refusal. A crash would not give it.
    EXPECT_EQ(run(c.args, &out), 1) << c.args << "\n" << out;
    EXPECT_NE(out.find(c.says), std::string::npos) << c.args << "\n" << out;
  }
  // The unknown codec has to be noticed before the output file is created.
  EXPECT_FALSE(fs::exists(dir / "x.mp4"));
  std::string out;
  // The counterpart to the refusals: the same options with proper values are accepted, including
  // the optional frame rate.
  EXPECT_EQ(run(render + "--generate 4x4:3:30 --frames 1:2 --depth 16" + png, &out), 0) << out;
  EXPECT_TRUE(fs::exists(dir / "frame00002.png"));
}

#ifdef DORVIX_PLUGIN_BUNDLE

// An XDG data folder holding one copy of the example generator, its composition replaced.
class BrokenComposition {
 public:
  // The bundle is copied because the tests overwrite its composition. share_ is set first, since
  // effects() builds its path from it.
  explicit BrokenComposition(const TempDir& dir) : share_(dir / "share") {
    fs::create_directories(effects());
    fs::copy(std::string(DORVIX_EXAMPLE_EFFECTS) + "/DorvixBars.bundle", effects() + "/DorvixBars.bundle",
             fs::copy_options::recursive);
  }
  std::string effects() const { return share_ + "/Dorvix/Effects"; }
  // The path of the file inside the copied bundle that the tests delete, overwrite or encipher
  // anew.
  std::string composition() const { return effects() + "/DorvixBars.bundle/Contents/Resources/Composition.qcplist"; }
  // Enciphers a plain property list into the bundle's composition.
  bool encipher(const std::string& plain) const {
    const std::string source = share_ + "/plain.plist";
    // The temporary stream closes here, so the enciphering tool started next finds the whole text.
    std::ofstream(source) << plain;
    return run(std::string(DORVIX_ENCIPHER) + " " + source + " " + composition()) == 0;
  }
  std::string render(const std::string& to, std::string* out) const {
    // Both search variables are set, and the home folder to one that does not exist, so an
    // installed copy of the effects cannot stand in for the altered one. The exit status is not
    // kept, so callers judge by the output.
    run("XDG_DATA_DIRS=" + share_ + " XDG_DATA_HOME=" + share_ + "/none " + FXHOST_CLI + " render " +
            DORVIX_PLUGIN_BUNDLE + " --effect 'Sliding Bars' --generate 32x16:2 " + to,
        out);
    return *out;
  }

 private:
  std::string share_;
};

std::string exampleComposition() {
  std::ifstream in(std::string(DORVIX_EXAMPLE_SOURCES) + "/DorvixBars.bundle/Composition.qcplist");
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(HostileCommandLine, ACompositionThatCannotRenderFailsTheRender) {
  TempDir dir;
  const std::string source = exampleComposition();
  // Checked first because replace() throws when given a position that was not found.
  ASSERT_NE(source.find("void main() {"), std::string::npos);
  std::string notCompiling = source;
  // Replaces the 13 characters of the opening of main and adds a call to a function that does not
  // exist. Its name then has to turn up in the error text.
  notCompiling.replace(notCompiling.find("void main() {"), 13, "void main() { undefinedFunction(bars);");
  struct Case {
    const char* what;
    // Prepares the failure in the copied bundle and answers whether that worked, so a case that
    // was not set up properly stops the test.
    std::function<bool(const BrokenComposition&)> breakIt;
    const char* says;
  } cases[] = {
      {"missing", [](const BrokenComposition& b) { return fs::remove(b.composition()); }, "cannot be read"},
      {"garbage", [](const BrokenComposition& b) { std::ofstream(b.composition()) << "garbage"; return true; },
       "cannot be read"},
      {"not a composition",
       [](const BrokenComposition& b) { return b.encipher("<plist version=\"1.0\"><array/></plist>"); }, "invalid"},
      {"not compiling", [&](const BrokenComposition& b) { return b.encipher(notCompiling); }, "undefinedFunction"},
  };
  for (const Case& c : cases) {
    // A new folder for each case, so files left by one cannot be taken for output of the next.
    TempDir place;
    BrokenComposition broken(place);
    ASSERT_TRUE(c.breakIt(broken)) << c.what;
    std::string out;
    // One case also into a video: the partial file is removed.
    std::vector<std::string> destinations = {" --png-dir " + place.path().string()};
    // The loop variable is a reference into the array, so comparing addresses picks out the fourth
    // case.
    if (&c == &cases[3]) destinations.push_back(" --video " + (place / "out.mp4"));
    for (const std::string& to : destinations) {
      broken.render(to, &out);
      EXPECT_NE(out.find("failed on frame 0"), std::string::npos) << c.what << to << "\n" << out;
      EXPECT_NE(out.find(c.says), std::string::npos) << c.what << "\n" << out;
      // The tool must not announce a finished output after a failed frame.
      EXPECT_EQ(out.find("wrote"), std::string::npos) << c.what << "\n" << out;
    }
    EXPECT_FALSE(fs::exists(place / "frame00000.png")) << c.what;
    EXPECT_FALSE(fs::exists(place / "out.mp4")) << c.what;
  }
  // The example itself renders.
  BrokenComposition intact(dir);
  std::string out;
  intact.render(" --video " + (dir / "bars.mp4"), &out);
  EXPECT_NE(out.find("wrote 2 frames"), std::string::npos) << out;
}

TEST(HostileCommandLine, InstalledTreeFindsItsEffectsAndSaysWhereItLooked) {
  TempDir dir;
  const std::string prefix = dir / "prefix";
  std::string out;
  // Installs the build into a temporary prefix, so the tool and the plug-in run from the places
  // they have after installation.
  ASSERT_EQ(run(std::string(DORVIX_CMAKE) + " --install " + DORVIX_BUILD_DIR + " --prefix " + prefix, &out), 0) << out;
  const std::string tool = prefix + "/bin/dorvix-fxhost", plugIn = prefix + "/lib/dorvix/DorvixFxPlugIn.bundle";
  // Only the prefix's share folder holds effects. The home folder is never created, so the names
  // below must come from the installed tree.
  ASSERT_EQ(run("XDG_DATA_DIRS=" + prefix + "/share XDG_DATA_HOME=" + (dir / "home") + " " + tool + " list " + plugIn,
                &out), 0) << out;
  for (const char* name : {"Sliding Bars", "Soft Wipe", "Spin"}) EXPECT_NE(out.find(name), std::string::npos) << out;
  // Nothing where it looks: it says so, and where it looked.
  EXPECT_EQ(run("XDG_DATA_DIRS=" + (dir / "nowhere") + " XDG_DATA_HOME=" + (dir / "home") + " " + tool + " list " +
                    plugIn, &out), 1) << out;
  EXPECT_NE(out.find("registered no effects"), std::string::npos) << out;
  // Both the home folder and the data folder have to be listed, each with the subfolder that is
  // searched, so the user can see where effects belong.
  EXPECT_NE(out.find((dir / "home") + "/Dorvix/Effects"), std::string::npos) << out;
  EXPECT_NE(out.find((dir / "nowhere") + "/Dorvix/Effects"), std::string::npos) << out;
}

#endif

}  // namespace
