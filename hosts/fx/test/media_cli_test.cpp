/*
 * Checks media decoding, PNG writing and the command-line tool end to end, using the ffmpeg and
 * ffprobe programs as outside partners. They make an input clip, decode a written PNG back to raw
 * bytes and count the frames of a rendered video, so the host's own code is not its only judge.
 * The command-line tests start the binary named by FXHOST_CLI as a separate process and judge it
 * by exit status, captured text and the files it leaves. Files the tests create go into a TempDir
 * of their own.
 */
#include "fixture.h"

#include "fxhost/Output.h"

#include <cstdio>
#include <sys/wait.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

using fxtest::TempDir;
using fxtest::run;

TEST(MediaClip, DecodesAGeneratedClipWithItsTiming) {
  TempDir dir;
  const std::string clipPath = dir / "clip.mkv";
  // FFV1 is lossless. One second at 25 fps gives 25 frames, so 24 is the last valid index below.
  ASSERT_EQ(run("ffmpeg -nostdin -loglevel error -f lavfi -i testsrc2=size=64x48:rate=25:duration=1 "
                "-c:v ffv1 -pix_fmt rgb24 " + clipPath), 0);
  fnd::Error error;
  auto clip = fxhost::Clip::fromMediaFile(clipPath, &error);
  ASSERT_TRUE(clip) << error.description();
  EXPECT_EQ(clip->width(), 64);
  EXPECT_EQ(clip->height(), 48);
  EXPECT_EQ(clip->frameCount(), 25);
  // CMTimeCompare compares values, not fields, so an equal duration in another timescale, such as
  // 40/1000, would pass too.
  EXPECT_EQ(CMTimeCompare(clip->frameDuration(), CMTimeMake(1, 25)), 0);
  // Frames differ over time (testsrc2 moves) and are opaque.
  fxhost::Frame a = clip->frame(0), b = clip->frame(24);
  EXPECT_NE(a.rgba, b.rgba);
  EXPECT_FLOAT_EQ(a.pixel(10, 10)[3], 1.0f);
  EXPECT_EQ(clip->frame(1000).rgba, b.rgba) << "indices clamp into the clip";

  // The same frames through the host's temporal-image protocol.
  fxhost::Host host;
  ASSERT_TRUE(host.loadBundle(fxtest::bundle("TestEffects")));
  host.setClip(clip);
  auto tint = host.instantiate("Tint");
  ASSERT_TRUE(tint);
  std::shared_ptr<FxBitmap> bitmap;
  FxRenderInfo info{};
  ASSERT_TRUE(tint->getInputBitmap(&bitmap, info, 24));
  float px[4];
  bitmap->pixelAt(10, 10, px);
  // One 8-bit step of tolerance, since the bitmap may have been quantised on its way through the
  // host.
  EXPECT_NEAR(px[0], b.pixel(10, 10)[0], 1.0 / 255);
}

TEST(MediaClip, UnreadableFilesAreClearErrors) {
  TempDir dir;
  std::ofstream(dir / "noise.mp4") << "this is not a movie";
  // One file exists but holds no media, the other does not exist; both must give the same error
  // code and name the path.
  for (const std::string& path : {dir / "noise.mp4", dir / "missing.mov"}) {
    fnd::Error error;
    EXPECT_FALSE(fxhost::Clip::fromMediaFile(path, &error));
    EXPECT_EQ(error.code(), fxhost::kFxHostError_MediaUnreadable);
    EXPECT_NE(error.localizedDescription().find(path), std::string::npos) << error.localizedDescription();
  }
}

TEST(Output, PNGFilesReadBackThroughFFmpeg) {
  TempDir dir;
  FxBitmap bitmap(4, 2, 8);
  const float red[4] = {1, 0, 0, 1}, half[4] = {0.25f, 0.25f, 0.25f, 0.5f};
  // Bitmap rows count from the bottom, so y = 1 is the top row of this two-row image and comes
  // first in the raw file.
  bitmap.setPixelAt(0, 1, red);   // top left
  bitmap.setPixelAt(3, 0, half);  // bottom right, premultiplied
  ASSERT_TRUE(fxhost::writePNG(bitmap, dir / "out.png"));
  // Decode with the independent ffmpeg CLI into raw RGBA.
  ASSERT_EQ(run("ffmpeg -nostdin -loglevel error -i " + (dir / "out.png") + " -f rawvideo -pix_fmt rgba " +
                (dir / "out.rgba")), 0);
  std::ifstream in(dir / "out.rgba", std::ios::binary);
  std::vector<unsigned char> raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(raw.size(), 4u * 2u * 4u);
  EXPECT_EQ(raw[0], 255);
  EXPECT_EQ(raw[3], 255);
  // Row 1, column 3 of a 4-pixel-wide RGBA image: (4 + 3) * 4 = byte 28.
  const size_t br = (1 * 4 + 3) * 4;
  // Dividing by alpha gives 0.25 / 0.5 = 0.5, stored as 128. Premultiplied data would have given
  // about 64.
  EXPECT_EQ(raw[br], 128) << "straight colour in the file";
  EXPECT_EQ(raw[br + 3], 128);
  fnd::Error error;
  EXPECT_FALSE(fxhost::writePNG(bitmap, dir / "no/such/folder.png", &error));
  EXPECT_EQ(error.code(), fxhost::kFxHostError_WriteFailed);
}

TEST(CommandLine, ListsEffectsAndRendersFrames) {
  TempDir dir;
  const std::string cli = FXHOST_CLI;
  std::string out;
  ASSERT_EQ(run(cli + " list " + fxtest::bundle("TestEffects"), &out), 0) << out;
  EXPECT_NE(out.find("7D2A0001-0000-4000-8000-000000000001\tfilter\tDorvix Tests\tTint"), std::string::npos) << out;
  EXPECT_NE(out.find("generator"), std::string::npos);
  // The plug-in registers its generator only above version 3.0, so this identity must make the
  // host report 3.0 or lower.
  ASSERT_EQ(run(cli + " list " + fxtest::bundle("TestEffects") + " --host-id com.apple.FinalCutApp", &out), 0);
  EXPECT_EQ(out.find("generator"), std::string::npos) << "frame-time hosts get no generator";

  ASSERT_EQ(run(cli + " render " + fxtest::bundle("TestEffects") + " --effect Tint --generate 16x8:3 --param 1=0.5" +
                " --param 2=1,0,0 --png-dir " + dir.path().string(), &out), 0) << out;
  for (const char* name : {"frame00000.png", "frame00001.png", "frame00002.png"})
    EXPECT_TRUE(fs::exists(dir.path() / name)) << name;

  ASSERT_EQ(run(cli + " render " + fxtest::bundle("TestEffects") + " --effect Tint --generate 16x8:4 --video " +
                (dir / "out.mkv"), &out), 0) << out;
  ASSERT_EQ(run("ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames "
                "-of default=nokey=1:noprint_wrappers=1 " + (dir / "out.mkv"), &out), 0);
  // atoi stops at the newline ffprobe prints after the number.
  EXPECT_EQ(std::atoi(out.c_str()), 4);
}

TEST(CommandLine, BadInputsFailWithAMessage) {
  const std::string cli = FXHOST_CLI;
  const std::string bundle = fxtest::bundle("TestEffects");
  struct Case {
    std::string args;
    const char* says;
  };
  const std::vector<Case> cases = {
      {"list /no/such.bundle", "does not exist"},
      {"list " + fxtest::bundle("NoEntry"), "no entry point"},
      {"render " + bundle + " --effect Tint --input /no/such/clip.mov --png-dir /tmp", "cannot read media file"},
      {"render " + bundle + " --effect Nope --generate 4x4:1 --png-dir /tmp", "no effect named 'Nope'"},
      {"render " + bundle + " --effect Tint --generate 4x4:1 --param 1=abc --png-dir /tmp", "--param takes"},
      {"render " + bundle + " --effect Tint --generate 4x4:1 --param 2=1 --png-dir /tmp", "parameter 2"},
      {"render " + bundle + " --effect Tint --generate 4x4:1", "one of --png-dir or --video"},
  };
  for (const Case& c : cases) {
    std::string out;
    // Status 1 means the command line was understood but the work failed; 2 is kept for usage
    // errors.
    EXPECT_EQ(run(cli + " " + c.args, &out), 1) << c.args << "\n" << out;
    EXPECT_NE(out.find(c.says), std::string::npos) << c.args << "\n" << out;
  }
  // With no bundle argument the tool prints its usage before it looks at the command name.
  EXPECT_EQ(run(cli + " frobnicate"), 2);
}

}  // namespace
