// Sample-time mappers, their archives, reader titles and the choice of reader for a media file.
#include "misc/Log.h"
#include "media_clips.h"
#include "videoanalysis/VideoReader.h"

namespace {

// Turns media times into sample numbers and back, once with a fixed frame duration and once with a
// table of start times, and checks both against small case tables. The same mappers then go
// through the keyed archiver and must answer as before. The last test asks for reader titles and
// for the reader type of real clips. Where a log message is part of the expected result, the log
// is cleared just before the call, so an older line cannot satisfy the check.
TEST(SampleTimeMapper, EqualDurations) {
  // One frame lasts 100 units of 1/2400 s. Time 250 gives sample 2, and 1/24 s is 100 units, so
  // sample 1. Time -150 gives -1, not the -2 that rounding down would give.
  ComQuenlarFxEqualDurSampleTimeMapper m(100, 2400);
  struct Case {
    CMTime t;
    std::int64_t sample;
  } cases[] = {{CMTimeMake(250, 2400), 2}, {CMTimeMake(1, 24), 1},   {CMTimeMake(0, 2400), 0},   {CMTimeMake(99, 2400), 0},
               {CMTimeMake(-150, 2400), -1}, {kCMTimeInvalid, -1},    {kCMTimeIndefinite, -1},    {kCMTimePositiveInfinity, -1},
               {CMTime{5, 0, kCMTimeFlags_Valid, 0}, -1}};
  for (const auto& c : cases) EXPECT_EQ(m.sampleNumberAtTime(c.t), c.sample) << CMTimeCopyDescription(c.t);
  EXPECT_EQ(CMTimeCompare(m.timeAtSampleNumber(3), CMTimeMake(300, 2400)), 0);
  // A host without a frame duration: nothing divides by zero.
  EXPECT_EQ(ComQuenlarFxEqualDurSampleTimeMapper(0, 2400).sampleNumberAtTime(CMTimeMake(5, 2400)), -1);
}

TEST(SampleTimeMapper, VariableDurations) {
  // A sample covers the time from its own start up to the next one, so 1500 lies between 1001 and
  // 2002 and gives sample 1. Times outside the table clamp to its ends: 9000 gives 3 and -5 gives
  // 0. An invalid time gives -1.
  auto m = ComQuenlarFxVariableDurSampleTimeMapper::initWithSampleTimeValues({0, 1001, 2002, 3003}, 30000);
  ASSERT_TRUE(m);
  struct Case {
    CMTime t;
    std::int64_t sample;
  } cases[] = {{CMTimeMake(1500, 30000), 1}, {CMTimeMake(3003, 30000), 3}, {CMTimeMake(9000, 30000), 3},
               {CMTimeMake(-5, 30000), 0},   {CMTimeMake(1001, 30000), 1},
               {CMTimeMake(1, 30), 0},  // 1000 units: still the first sample
               {kCMTimeInvalid, -1}};
  for (const auto& c : cases) EXPECT_EQ(m->sampleNumberAtTime(c.t), c.sample) << CMTimeCopyDescription(c.t);
  // Sample numbers clamp in the same way: 7 answers the last start time, and -2 on the next line
  // answers the first.
  EXPECT_EQ(CMTimeCompare(m->timeAtSampleNumber(7), CMTimeMake(3003, 30000)), 0);
  EXPECT_EQ(CMTimeCompare(m->timeAtSampleNumber(-2), CMTimeMake(0, 30000)), 0);
  dorvix::clearRecentLogLines();
  EXPECT_FALSE(ComQuenlarFxVariableDurSampleTimeMapper::initWithSampleTimeValues({}, 30000));
  EXPECT_TRUE(dorvix::recentLogContains("sampleTimeValues count = 0"));
}

TEST(SampleTimeMapper, ArchivesWithKeysOnlyAndReadsBackEqual) {
  const std::vector<fnd::Value> mappers = {
      fnd::Value(ComQuenlarFxEqualDurSampleTimeMapper::initWithFrameDuration(1001, 30000)),
      fnd::Value(ComQuenlarFxVariableDurSampleTimeMapper::initWithSampleTimeValues({0, 512, 1536}, 12800))};
  for (const auto& m : mappers) {
    fnd::Error e;
    auto data = fnd::KeyedArchiver::archivedDataWithRootObject(m, &e);
    ASSERT_TRUE(data) << e.description();
    const fnd::Value back = fnd::KeyedUnarchiver::unarchiveObjectWithData(*data, &e);
    ASSERT_TRUE(back.isObject()) << e.description();
    EXPECT_TRUE(back.object()->isEqual(*m.object()));
    EXPECT_TRUE(m.object()->copy()->isEqual(*m.object()));
    auto mapper = back.objectAs<ComQuenlarFxSampleTimeMapper>();
    // This time tells the two mappers apart: 1100/12800 s is about 2578 units of 1/30000 s, sample
    // 2 at 1001 units each, while the table puts 1100 between 512 and 1536, sample 1.
    EXPECT_EQ(mapper->sampleNumberAtTime(CMTimeMake(1100, 12800)), m.objectAs<ComQuenlarFxSampleTimeMapper>()->sampleNumberAtTime(CMTimeMake(1100, 12800)));
    // The sequential coder is refused both ways.
    dorvix::clearRecentLogLines();
    auto flat = fnd::Archiver::archivedDataWithRootObject(m, &e);
    EXPECT_TRUE(dorvix::recentLogContains("keyed coding not supported"));
    // The archiver may return data or nothing here; if there is data, it must not decode to an
    // object.
    if (flat) {
      EXPECT_TRUE(fnd::Unarchiver::unarchiveObjectWithData(*flat, &e).isNull());
    }
  }
  // A table archived empty answers nothing usable; one out of order is refused.
  auto empty = fnd::KeyedArchiver::archivedDataWithRootObject(fnd::Value(std::make_shared<ComQuenlarFxVariableDurSampleTimeMapper>()));
  auto m = fnd::KeyedUnarchiver::unarchiveObjectWithData(*empty).objectAs<ComQuenlarFxSampleTimeMapper>();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->sampleNumberAtTime(CMTimeMake(0, 600)), -1);
  EXPECT_TRUE(CMTIME_IS_INVALID(m->timeAtSampleNumber(0)));
  auto unordered = fnd::KeyedArchiver::archivedDataWithRootObject(
      fnd::Value(ComQuenlarFxVariableDurSampleTimeMapper::initWithSampleTimeValues({0, 900, 300}, 600)));
  EXPECT_TRUE(fnd::KeyedUnarchiver::unarchiveObjectWithData(*unordered).isNull());
}

TEST(VideoReaderType, TitlesAndChoiceForMediaFiles) {
  EXPECT_EQ(ComQuenlarFxVideoReader::titleForVideoReaderType(0), "Undefined");
  EXPECT_EQ(ComQuenlarFxVideoReader::titleForVideoReaderType(0x696E746E), "Internal");
  EXPECT_EQ(ComQuenlarFxVideoReader::titleForVideoReaderType(kVideoReaderTypeExternalAV), "External AV");
  EXPECT_EQ(ComQuenlarFxVideoReader::titleForVideoReaderType(kVideoReaderTypeExternalAVIG), "External AV IG");
  EXPECT_EQ(ComQuenlarFxVideoReader::titleForVideoReaderType(kVideoReaderTypeUnsupported), "Unsupported");
  // An unknown type has an empty title; "Undefined" belongs to type 0.
  EXPECT_EQ(ComQuenlarFxVideoReader::titleForVideoReaderType(7), "");
  // The extension's spelling picks the reader even for identical bytes: m2ts and M2TS give the
  // AVIG type, Mts the AV type. Zero stands for a missing file or one without video, which differs
  // from Unsupported, the answer for the quarter-turned clip.
  struct Case {
    std::string path;
    std::uint64_t type;
  } cases[] = {
      {clips::clip("h264.mp4"), kVideoReaderTypeExternalAV},
      {"file://" + clips::clip("prores.mov"), kVideoReaderTypeExternalAV},
      {clips::clip("clip.m2ts"), kVideoReaderTypeExternalAVIG},
      {clips::copyOf("clip.m2ts", "upper.M2TS"), kVideoReaderTypeExternalAVIG},
      {clips::copyOf("clip.m2ts", "mixed.Mts"), kVideoReaderTypeExternalAV},
      {clips::clip("rot180.mp4"), kVideoReaderTypeExternalAV},
      {clips::clip("rot90.mp4"), kVideoReaderTypeUnsupported},
      {clips::clip("audio.m4a"), 0},
      {clips::folder() + "/missing.mp4", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(ComQuenlarFxVideoReader::videoReaderTypeForFileURL(c.path), c.type) << c.path;
  std::uint32_t codec = 0;
  // Type 0 still comes with the codec, so a caller can name the format that was not recognised.
  EXPECT_EQ(ComQuenlarFxVideoReader::videoReaderTypeForFileURL(clips::unknownCodec(), &codec), 0u);
  EXPECT_EQ(codec, 0x71717171u);  // 'qqqq'
  dorvix::clearRecentLogLines();
  EXPECT_EQ(ComQuenlarFxVideoReader::videoReaderTypeForFileURL(""), 0u);
  EXPECT_TRUE(dorvix::recentLogContains("fileURL = nil"));
}

}  // namespace
