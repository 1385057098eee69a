// The media-file readers over clips made with ffmpeg: every frame once, in order, both ways, with
// ffprobe's times and ffmpeg's pixels; fields; partial ranges; failures with reasons.
#include "misc/Log.h"
#include "reader_fixture.h"

#include <thread>

namespace {

using namespace readertest;

// Pulls frames from both media-file readers through the fixture's make and readAll, and holds them
// against probed times, separately decoded pixels, or a second read of the same material. One
// parameterised test covers whole clips; the others take fields, partial ranges, failures,
// cancelling and turned pictures. A null image means either the end or a failure, so the tests
// look at the reader's error after the last frame to tell the two apart. Times are mostly compared
// as integers in the clip's own units, which makes a frame index a plain division.
struct ClipRead {
  Kind kind;
  const char* clip;
  bool backward;
};

class WholeClip : public ::testing::TestWithParam<ClipRead> {};

TEST_P(WholeClip, EveryFrameOnceInOrderWithFfprobeTimesAndFfmpegPixels) {
  const auto& c = GetParam();
  const std::string path = clips::clip(c.clip);
  fnd::Error e;
  auto reader = make(c.kind, path, properties(everything(), c.backward), &e);
  ASSERT_TRUE(reader) << e.localizedDescription();
  const clips::Probe p = clips::probe(path);
  const auto expected = clips::rawFrames(path, 96, 64);  // turned upright by the display matrix, as ours
  // Both lists are indexed by the same frame number below, so they must agree in length before
  // either is used.
  ASSERT_EQ(expected.size(), p.frames.size());
  const Read r = readAll(reader);
  EXPECT_FALSE(r.error) << r.error.localizedDescription();
  ASSERT_EQ(r.frames.size(), p.frames.size());
  // Starts at infinity because identical pictures have no finite ratio; the minimum then keeps the
  // worst frame, and a fully identical read is recorded as "exact".
  double worst = INFINITY;
  for (std::size_t k = 0; k < r.frames.size(); ++k) {
    // Backwards, the first image read is the last frame: with 50 frames, k = 0 maps to 49 and k =
    // 49 to 0.
    const std::size_t i = c.backward ? r.frames.size() - 1 - k : k;
    SCOPED_TRACE(i);
    const Frame& f = r.frames[k];
    // The value and the timescale are checked separately, so a reader that rescales a time fails
    // even if the instant is the same. With a time base of 1/12800, a pts of 1024 must come out as
    // 1024 over 12800.
    EXPECT_EQ(f.range.start.value, p.frames[i].pts * p.num);
    EXPECT_EQ(f.range.start.timescale, p.den);
    // Some frames may be probed without a duration; for those only the start is checked.
    if (p.frames[i].duration > 0) {
      EXPECT_EQ(f.range.duration.value, p.frames[i].duration * p.num);
    }
    // The comparison below assumes rows of 96 * 4 bytes and 64 rows, so a wrong size has to stop
    // the test before the pixels are read.
    ASSERT_EQ(f.width, 96);
    ASSERT_EQ(f.height, 64);
    worst = std::min(worst, clips::psnr(expected[i], f.pixels.data(), 96 * 4, 96, 64));
  }
  RecordProperty("worst_psnr_db", std::isinf(worst) ? "exact" : std::to_string(worst));
  // For 8-bit samples 50 dB is a mean squared error of about 0.65, enough room for rounding in
  // colour conversion but not for a neighbouring frame with visible motion.
  EXPECT_GT(worst, 50.0);
  // The mapper knows every sample of the track.
  auto mapper = reader->sampleTimeMapper();
  ASSERT_TRUE(mapper);
  // The last image read is sample 0 when going backwards and the highest sample number when going
  // forwards.
  EXPECT_EQ(mapper->sampleNumberAtTime(r.frames.back().range.start), c.backward ? 0 : std::int64_t(p.frames.size()) - 1);
  EXPECT_EQ(reader->naturalBounds(), fnd::makeRect(0, 0, 96, 64));
  EXPECT_EQ(reader->naturalTimeScale(), p.den);
  EXPECT_EQ(reader->nextImage(), nullptr) << "stays at the end";
}

INSTANTIATE_TEST_SUITE_P(
    Clips, WholeClip,
    ::testing::Values(ClipRead{Kind::AV, "h264.mp4", false}, ClipRead{Kind::AV, "h264.mp4", true},
                      ClipRead{Kind::AV, "prores.mov", false}, ClipRead{Kind::AV, "prores.mov", true},
                      ClipRead{Kind::AV, "vfr.mp4", false}, ClipRead{Kind::AV, "vfr.mp4", true},
                      ClipRead{Kind::AV, "rot180.mp4", false}, ClipRead{Kind::AV, "rot180.mp4", true},
                      ClipRead{Kind::AV, "clip.m2ts", false}, ClipRead{Kind::AVIG, "clip.m2ts", false},
                      ClipRead{Kind::AVIG, "clip.m2ts", true}, ClipRead{Kind::AVIG, "h264.mp4", true},
                      ClipRead{Kind::AVIG, "vfr.mp4", false}, ClipRead{Kind::AVIG, "rot180.mp4", false}),
    [](const auto& info) {
      // Test names may hold only letters, digits and underscores and must be unique, so the
      // extension is cut at the dot: h264.mp4 read backwards by the AV reader ends in
      // "exav_h264_backward".
      std::string n = info.param.clip;
      return std::string(name(info.param.kind)) + "_" + n.substr(0, n.find('.')) + (info.param.backward ? "_backward" : "_forward");
    });

// Fields from the stream's own field order, line-doubled, each half of its frame's range.
TEST(MediaReaderFields, InterlacedClipsGiveBothFieldsInTheStreamsOrder) {
  for (const char* name : {"interlaced.mov", "interlacedbff.mov"}) {
    const std::string path = clips::clip(name);
    const int order = videoReaderFieldOrderForFileURL(path);
    // Order 1 means the upper field comes first, 2 the lower.
    EXPECT_EQ(order, std::string(name) == "interlaced.mov" ? 1 : 2);
    const auto expected = clips::rawFrames(path, 96, 64);
    for (Kind kind : {Kind::AV, Kind::AVIG}) {
      SCOPED_TRACE(std::string(name) + " " + readertest::name(kind));
      auto reader = make(kind, path, properties(everything(), false, order), nullptr);
      ASSERT_TRUE(reader);
      const Read r = readAll(reader);
      EXPECT_FALSE(r.error);
      ASSERT_EQ(r.frames.size(), 2 * expected.size());
      for (std::size_t k = 0; k < r.frames.size(); ++k) {
        const std::size_t i = k / 2;
        // Even k is the first field of its frame. With order 1 that is the upper one; with order 2
        // the comparison flips, so k = 0 is lower and k = 1 upper.
        const bool first = k % 2 == 0, upper = first == (order == 1);
        const Frame& f = r.frames[k];
        // Starts are brought to units of 1/25600 s, so readers with different timescales can be
        // compared exactly. A frame is 1024 units and a field 512, so the second field of frame 3
        // starts at 3584.
        EXPECT_EQ(f.range.start.value * 2 * 12800 / f.range.start.timescale, std::int64_t(i * 1024 + (first ? 0 : 512)))
            << k;
        EXPECT_EQ(CMTimeCompare(f.range.duration, CMTimeMake(256, 12800)), 0) << k;
        EXPECT_GT(clips::psnr(lineDoubled(expected[i], 96, 64, upper), f.pixels.data(), 96 * 4, 96, 64), 50.0) << k;
      }
    }
  }
  EXPECT_EQ(videoReaderFieldOrderForFileURL(clips::clip("h264.mp4")), 0);
  // Frames three units long: the asset-reader reader gives the first field the shorter half, the
  // image-generator reader halves by doubling the time scale.
  const std::string odd = clips::clip("interlaced75.mov");
  const Read av = readAll(make(Kind::AV, odd, properties(everything(), false, 1), nullptr));
  const Read ig = readAll(make(Kind::AVIG, odd, properties(everything(), false, 1), nullptr));
  // Guards the indexing below as well as the count: 25 frames give 50 fields.
  ASSERT_EQ(av.frames.size(), 50u);
  ASSERT_EQ(ig.frames.size(), 50u);
  // Index 2 is the first field of frame 1, which spans 3/75 to 6/75 s. Three units split into one
  // and two here, whereas at 150 per second the same frame is six units and splits into three and
  // three.
  EXPECT_TRUE(CMTimeRangeEqual(av.frames[2].range, CMTimeRangeMake(CMTimeMake(3, 75), CMTimeMake(1, 75))));
  EXPECT_TRUE(CMTimeRangeEqual(av.frames[3].range, CMTimeRangeMake(CMTimeMake(4, 75), CMTimeMake(2, 75))));
  EXPECT_TRUE(CMTimeRangeEqual(ig.frames[3].range, CMTimeRangeMake(CMTimeMake(9, 150), CMTimeMake(3, 150))));
  // The asset-reader reader's backward read is its forward read reversed, fields included.
  const std::string path = clips::clip("interlaced.mov");
  const Read fwd = readAll(make(Kind::AV, path, properties(everything(), false, 1), nullptr));
  const Read bwd = readAll(make(Kind::AV, path, properties(everything(), true, 1), nullptr));
  ASSERT_EQ(fwd.frames.size(), bwd.frames.size());
  for (std::size_t k = 0; k < fwd.frames.size(); ++k)
    EXPECT_TRUE(CMTimeRangeEqual(fwd.frames[k].range, bwd.frames[bwd.frames.size() - 1 - k].range)) << k;
}

// A range inside the clip: the frames that overlap it, once each, both ways, by both readers.
TEST(MediaReaderRange, FramesOverlappingTheRangeComeOutOnce) {
  const std::string path = clips::clip("h264.mp4");
  struct Case {
    std::int64_t start, end;  // in 1/12800 s, 512 per frame
    int first, last;          // frames expected
  } cases[] = {
      {10 * 512 + 256, 20 * 512, 10, 19},  // starts inside frame 10
      {10 * 512, 20 * 512 + 1, 10, 20},    // frame 9 ends where the range starts: not part of it
      {0, 50 * 512, 0, 49},
      {49 * 512 + 500, 60 * 512, 49, 49},
  };
  // Ranges are half-open. The first case runs from 5376 to 10240: frame 10 spans 5120 to 5632 and
  // overlaps it, while frame 20 starts exactly at 10240 and stays out. One more unit in the second
  // case brings frame 20 in. The last range runs past the clip's end, which is no error.
  for (const auto& c : cases)
    for (Kind kind : {Kind::AV, Kind::AVIG})
      for (bool backward : {false, true}) {
        SCOPED_TRACE(std::to_string(c.start) + " " + name(kind) + (backward ? " backward" : " forward"));
        const CMTimeRange range = CMTimeRangeFromTimeToTime(CMTimeMake(c.start, 12800), CMTimeMake(c.end, 12800));
        auto reader = make(kind, path, properties(range, backward), nullptr);
        const Read r = readAll(reader);
        EXPECT_FALSE(r.error);
        std::vector<std::int64_t> got, want;
        // Start values are in 1/12800 s, so dividing by 512 gives the frame number: 5120 is frame
        // 10.
        for (const auto& f : r.frames) got.push_back(f.range.start.value / 512);
        for (int i = c.first; i <= c.last; ++i) want.push_back(i);
        if (backward) std::reverse(want.begin(), want.end());
        EXPECT_EQ(got, want);
      }
}

TEST(MediaReaderFailures, BadFilesGiveReasonsNeverCrashes) {
  // The flag separates files refused when the reader is made from those that fail while being
  // read. A cut h264.mp4 has lost the index at its end and cannot be opened; the faststart clip
  // has its index in front, so it opens and the loss shows up later.
  struct Case {
    std::string path;
    Kind kind;
    bool atCreation;
    std::string reason;
  } cases[] = {
      {clips::folder() + "/missing.mp4", Kind::AV, true, "Could not open movie"},
      {clips::folder() + "/missing.m2ts", Kind::AVIG, true, "Could not open movie"},
      {clips::clip("audio.m4a"), Kind::AV, true, "Movie contains no video track"},
      {clips::clip("audio.m4a"), Kind::AVIG, true, "Movie contains no video track"},
      {clips::truncated("h264.mp4", 0.6), Kind::AV, true, "Could not open movie"},
      {clips::truncated("faststart.mp4", 0.6), Kind::AV, false, "ended early"},
      {clips::unknownCodec(), Kind::AV, false, "Cannot decode this video (Error: -12906)"},
      {clips::unknownCodec(), Kind::AVIG, false, "Cannot decode"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + name(c.kind));
    for (bool backward : {false, true}) {
      fnd::Error e;
      auto reader = make(c.kind, c.path, properties(everything(), backward), &e);
      if (c.atCreation) {
        EXPECT_FALSE(reader);
        EXPECT_NE(e.localizedDescription().find(c.reason), std::string::npos) << e.localizedDescription();
        EXPECT_EQ(e.domain(), c.kind == Kind::AV ? "ComQuenlarFxAVVideoReader" : "ComQuenlarFxAVIGVideoReader");
        continue;
      }
      ASSERT_TRUE(reader) << e.localizedDescription();
      const Read r = readAll(reader);
      // The whole clip has 50 frames, so a failed read must not look complete; frames handed out
      // before the fault are allowed.
      EXPECT_LT(r.frames.size(), 50u);
      ASSERT_TRUE(r.error);
      EXPECT_NE(r.error.localizedDescription().find(c.reason), std::string::npos) << r.error.localizedDescription();
    }
  }
  // A cut transport stream has no index to say what is missing: what is there is read, no more.
  auto cut = make(Kind::AVIG, clips::truncated("clip.m2ts", 0.6), properties(everything(), false), nullptr);
  ASSERT_TRUE(cut);
  EXPECT_LT(readAll(cut).frames.size(), 50u);
  // Without a size there is nothing to decode into; without a range nothing to read.
  auto sizeless = make(Kind::AV, clips::clip("h264.mp4"), properties(everything(), false, 0, {0, 64}), nullptr);
  // Creation succeeds without a usable size; the failure appears at the first request for an
  // image.
  EXPECT_FALSE(sizeless->nextImage());
  EXPECT_EQ(sizeless->error().localizedDescription(), "Image size empty");
  // A size that is not a number is no size: nothing to decode into, or no limit for the generator.
  auto nan = make(Kind::AV, clips::clip("h264.mp4"), properties(everything(), false, 0, {NAN, 64}), nullptr);
  EXPECT_FALSE(nan->nextImage());
  EXPECT_EQ(nan->error().localizedDescription(), "Image size empty");
  auto unlimited = make(Kind::AVIG, clips::clip("h264.mp4"), properties(everything(), false, 0, {1e300, NAN}), nullptr);
  auto natural = unlimited->nextImage();
  ASSERT_TRUE(natural);
  EXPECT_EQ(natural->size(), fnd::makeSize(96, 64));
  fnd::Dictionary noRange = properties(everything(), false);
  // The fixture puts a range into each dictionary it builds, so the key has to be taken out
  // afterwards.
  noRange.erase(kVideoReaderTimeRangeKey);
  EXPECT_FALSE(make(Kind::AV, clips::clip("h264.mp4"), noRange, nullptr)->nextImage());
}

TEST(MediaReaderFailures, AFileThatVanishesMidReadFailsWithAReason) {
  for (Kind kind : {Kind::AV, Kind::AVIG}) {
    SCOPED_TRACE(name(kind));
    // The file is deleted below, so this works on a copy, with the kind in its name to keep the
    // two passes apart.
    const std::string path = clips::copyOf("h264.mp4", std::string("vanishing-") + name(kind) + ".mp4");
    // Backwards the asset-reader reader opens the file again for every one-second chunk.
    auto reader = make(kind, path, properties(everything(), true), nullptr);
    ASSERT_TRUE(reader);
    std::size_t read = 0;
    while (read < 3 && reader->nextImage()) ++read;
    EXPECT_EQ(read, 3u);
    std::filesystem::remove(path);
    // Images already decoded may still come out after the file is gone, so only the total is
    // bounded.
    const Read r = readAll(reader);
    EXPECT_LT(read + r.frames.size(), 50u);
    ASSERT_TRUE(r.error);
    EXPECT_NE(r.error.localizedDescription().find(path), std::string::npos) << r.error.localizedDescription();
    EXPECT_EQ(reader->readerStatus(), kVideoReaderStatusFailed);
  }
}

TEST(MediaReaderCancel, AReleasedReadStopsWithinOneBatch) {
  // Created directly rather than through make, because the sample table and request count are
  // needed from the concrete class.
  auto reader = ComQuenlarFxAVIGVideoReader::initWithFileURL(clips::clip("clip.m2ts"), properties(everything(), false), nullptr);
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->requestSampleTable().size(), 50u);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(reader->nextImage());
  // Three images were taken, yet 21 times were requested: requests go out by the batch, not by the
  // image.
  EXPECT_EQ(reader->requestedCount(), 21) << "one batch of 21 times";
  EXPECT_EQ(reader->readerStatus(), kVideoReaderStatusReading);
  reader.reset();  // cancels the batch and waits for its answers
  // Backwards the batches start from the last sample.
  auto back = ComQuenlarFxAVIGVideoReader::initWithFileURL(clips::clip("clip.m2ts"), properties(everything(), true), nullptr);
  auto first = back->nextImage();
  ASSERT_TRUE(first);
  // The table's entries are in units of 1/90000 s, and its last entry is the first image of a
  // backward read.
  EXPECT_EQ(CMTimeCompare(first->sampleTimeRange().start, CMTimeMake(back->requestSampleTable().back(), 90000)), 0);
  EXPECT_EQ(back->requestedCount(), 21);
}

}  // namespace

namespace {

// Frames decoded smaller than the clip are still turned back onto their own rectangle.
TEST(MediaReaderTransform, TurnedClipsReadUprightAtAnySize) {
  using namespace readertest;
  for (Kind kind : {Kind::AV, Kind::AVIG}) {
    SCOPED_TRACE(name(kind));
    // 48 by 32 is half the clip's size each way, so scaling and turning have to work together.
    const Read plain = readAll(make(kind, clips::clip("short.mp4"), properties(everything(), false, 0, {48, 32}), nullptr));
    const Read turned = readAll(make(kind, clips::clip("rot180.mp4"), properties(everything(), false, 0, {48, 32}), nullptr));
    ASSERT_EQ(plain.frames.size(), 25u);
    ASSERT_EQ(turned.frames.size(), 25u);
    for (std::size_t k = 0; k < 25; ++k) {
      const Frame &a = plain.frames[k], &b = turned.frames[k];
      ASSERT_EQ(b.width, 48);
      ASSERT_EQ(b.height, 32);
      // A half turn moves pixel (x, y) to (47 - x, 31 - y): the top left pixel lands at index 31 *
      // 48 + 47 = 1535, the last of 1536. The result must match the plain clip byte for byte.
      std::vector<std::uint8_t> rotated(b.pixels.size());
      for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 48; ++x)
          std::memcpy(&rotated[std::size_t((31 - y) * 48 + (47 - x)) * 4], &b.pixels[std::size_t(y * 48 + x) * 4], 4);
      EXPECT_EQ(rotated, a.pixels) << k;
    }
  }
}

}  // namespace
