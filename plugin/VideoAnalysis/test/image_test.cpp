// The pixel-buffer analysis image and the decompressor's hold-back.
#include "misc/Log.h"
#include "reader_fixture.h"

#include <opencv2/imgcodecs.hpp>

namespace {

// Fills row y with the byte 10 + y over the whole stride, padding included, so a single byte tells
// which source row ended up where. With four rows the marks are 10, 11, 12 and 13. The image is
// returned unlocked, so a caller must lock it before asking for the base address.
std::shared_ptr<ComQuenlarFxAVAnalysisImage> rowsImage(int width, int height, OSType format) {
  auto image = ComQuenlarFxAVAnalysisImage::initWithSize(fnd::makeSize(width, height), format);
  image->lock();
  auto* p = static_cast<std::uint8_t*>(image->getBaseAddress());
  for (int y = 0; y < height; ++y) std::memset(p + y * image->bytesPerRow(), 10 + y, std::size_t(image->bytesPerRow()));
  image->unlock();
  return image;
}

// Reads back the first byte of each row, stepping by the stride because rows may be padded. It
// only identifies rows whose bytes are all alike, as rowsImage makes them.
std::vector<int> rowMarks(const std::shared_ptr<ComQuenlarFxAVAnalysisImage>& image) {
  std::vector<int> marks;
  image->lock();
  auto* p = static_cast<const std::uint8_t*>(image->getBaseAddress());
  for (int y = 0; y < int(image->size().height); ++y) marks.push_back(p[y * image->bytesPerRow()]);
  image->unlock();
  return marks;
}

TEST(PixelBufferImage, OwnMemoryStridesAndLocking) {
  // At four bytes a pixel, 1919 pixels need 7676 bytes and get 7680, 1920 need exactly 7680, and 3
  // need 12 and get 16. All three strides are the row length rounded up to a multiple of 16.
  for (auto [width, stride] : {std::pair{1919, 7680}, {1920, 7680}, {3, 16}}) {
    auto image = ComQuenlarFxAVAnalysisImage::initWithSize(fnd::makeSize(width, 2), kAnalysisPixelFormatARGB);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->bytesPerRow(), stride);
  }
  // A zero width or a null pixel buffer gives no image at all, so callers have to test the result.
  EXPECT_EQ(ComQuenlarFxAVAnalysisImage::initWithSize(fnd::makeSize(0, 2), kAnalysisPixelFormatARGB), nullptr);
  EXPECT_EQ(ComQuenlarFxAVAnalysisImage::initWithCVPixelBuffer(nullptr), nullptr);
  auto image = rowsImage(4, 4, kAnalysisPixelFormatARGB);
  dorvix::clearRecentLogLines();
  // rowsImage has already unlocked the image, so the address is refused with null and a log line.
  EXPECT_EQ(image->getBaseAddress(), nullptr);
  EXPECT_TRUE(dorvix::recentLogContains("Pixels not locked"));
  // The lock is left open on purpose: dropping the last reference must log the outstanding count.
  image->lock();
  image.reset();
  EXPECT_TRUE(dorvix::recentLogContains("Lock count: 1"));
}

// The upper field keeps rows 0, 2, … and the lower field rows 1, 3, …, each written twice so that
// the height stays the same. With five rows the last has no partner below it, so the lower field
// ends with row 4 itself (mark 14) rather than reading past the image.
TEST(PixelBufferImage, FieldsAreLineDoubled) {
  struct Case {
    OSType format;
    int height;
    std::vector<int> upper, lower;
  } cases[] = {
      {kAnalysisPixelFormatARGB, 4, {10, 10, 12, 12}, {11, 11, 13, 13}},
      {kAnalysisPixelFormat2vuy, 4, {10, 10, 12, 12}, {11, 11, 13, 13}},
      {kAnalysisPixelFormatARGB, 5, {10, 10, 12, 12, 14}, {11, 11, 13, 13, 14}},
      {kAnalysisPixelFormatRGBA, 4, {0, 0, 0, 0}, {0, 0, 0, 0}},  // other layouts come back cleared
  };
  for (const auto& c : cases) {
    auto image = rowsImage(6, c.height, c.format);
    auto upper = image->getUpperField(), lower = image->getLowerField();
    ASSERT_TRUE(upper && lower);
    EXPECT_EQ(upper->size(), image->size());
    EXPECT_EQ(rowMarks(upper), c.upper);
    EXPECT_EQ(rowMarks(lower), c.lower);
    // rowsImage sets no sample time, and the fields must not invent one.
    EXPECT_TRUE(CMTIMERANGE_IS_INVALID(upper->sampleTimeRange()));
  }
}

// A copy carries the pixels, the time range and the properties. A warp is checked through its row
// marks alone.
TEST(PixelBufferImage, CopiesAndWarps) {
  auto image = rowsImage(8, 6, kAnalysisPixelFormatARGB);
  image->setSampleTimeRange(CMTimeRangeMake(CMTimeMake(3, 25), CMTimeMake(1, 25)));
  image->setProperty(fnd::Value("x"), "tag");
  auto copy = image->copyImage();
  ASSERT_TRUE(copy);
  EXPECT_EQ(rowMarks(copy), rowMarks(image));
  EXPECT_TRUE(CMTimeRangeEqual(copy->sampleTimeRange(), image->sampleTimeRange()));
  EXPECT_EQ(copy->propertyForKey("tag").stringValue(), "x");
  EXPECT_EQ(rowMarks(image->getTransformedPixelBuffer(CGAffineTransformIdentity)), rowMarks(image));
  // This maps y to 6 - y, which turns the six rows upside down without moving any of them out of
  // the image.
  EXPECT_EQ(rowMarks(image->getTransformedPixelBuffer(CGAffineTransformMake(1, 0, 0, -1, 0, 6))),
            (std::vector<int>{15, 14, 13, 12, 11, 10}));
  // A shift of 100 moves the picture clear of the six rows, and what it no longer covers reads as
  // 0.
  EXPECT_EQ(rowMarks(image->getTransformedPixelBuffer(CGAffineTransformMake(1, 0, 0, 1, 0, 100))), std::vector<int>(6, 0));
  auto yuv = rowsImage(8, 6, kAnalysisPixelFormat2vuy);
  dorvix::clearRecentLogLines();
  // Even the identity is refused for 2vuy, so null here means an unsupported format and not a bad
  // transform.
  EXPECT_EQ(yuv->getTransformedPixelBuffer(CGAffineTransformIdentity), nullptr);
  EXPECT_TRUE(dorvix::recentLogContains("Unsupported pixel format"));
  vImage_Buffer v;
  // Either pointer being null makes the call return false.
  EXPECT_FALSE(ComQuenlarFxAVAnalysisImage::getVImage(&v, nullptr));
  EXPECT_FALSE(ComQuenlarFxAVAnalysisImage::getVImage(nullptr, image->pixelBufferRef()));
  // Storing a null value under a key makes later reads of that key null.
  image->setProperty(fnd::Value(), "tag");
  EXPECT_TRUE(image->propertyForKey("tag").isNull());
}

// Samples go in one at a time, and the images are collected in the order they come out. A final
// null sample drains what is still held.
TEST(Decompressor, HoldsTenFramesBackUntilTheFlush) {
  auto asset = AVURLAsset::URLAssetWithURL(clips::clip("h264.mp4"));
  auto track = asset->tracks().front();
  const fnd::Dictionary decoder = fnd::dict({{kVTVideoDecoderSpecification_DecodeAllFrames, true}});
  OSStatus status = 1;
  // Without a decoder specification no decompressor comes back, yet the status is 0, so a caller
  // must test the pointer as well. The status starts at 1 to show that the call writes it.
  EXPECT_FALSE(ComQuenlarFxVideoDecompressor::initWithVideoFormat(track->formatDescriptions().front(), nullptr, nullptr, &status));
  EXPECT_EQ(status, 0);
  auto d = ComQuenlarFxVideoDecompressor::initWithVideoFormat(track->formatDescriptions().front(), &decoder, nullptr, &status);
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->hasInterframeDependencies());
  auto reader = AVAssetReader::assetReaderWithAsset(asset);
  // Null output settings hand over the samples still compressed, in decode order, which is what
  // the decompressor takes.
  auto output = AVAssetReaderTrackOutput::assetReaderTrackOutputWithTrack(track, nullptr);
  reader->addOutput(output);
  ASSERT_TRUE(reader->startReading());
  std::vector<std::int64_t> order;
  int samples = 0, firstOut = 0;
  bool invalidated = false;
  while (auto sample = output->copyNextSampleBuffer()) {
    ++samples;
    if (samples == 20 && !invalidated) {  // a session gone bad is made again
      VTDecompressionSessionInvalidate(d->session());
      invalidated = true;
    }
    std::vector<std::shared_ptr<ComQuenlarFxAVAnalysisImage>> images;
    ASSERT_EQ(d->decodeSampleBuffer(sample, &images), 0);
    if (!images.empty() && !firstOut) firstOut = samples;
    for (auto& i : images) order.push_back(i->sampleTimeRange().start.value / 512);
    if (samples >= 19 && samples < 24) break;
  }
  // With ten frames held back, the first image can leave no earlier than the eleventh sample.
  EXPECT_GE(firstOut, 11);
  std::vector<std::shared_ptr<ComQuenlarFxAVAnalysisImage>> rest;
  ASSERT_EQ(d->decodeSampleBuffer(nullptr, &rest), 0);
  EXPECT_GE(rest.size(), 10u);
  for (auto& i : rest) order.push_back(i->sampleTimeRange().start.value / 512);
  // The images must come out in presentation order across both the loop and the flush. Equal
  // neighbours would pass this check too.
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
  EXPECT_EQ(order.front(), 0);
}

// Frames that do not depend on each other need no reordering, so the very first sample yields its
// image without a flush.
TEST(Decompressor, IntraOnlyFramesLeaveAtOnce) {
  auto asset = AVURLAsset::URLAssetWithURL(clips::clip("prores.mov"));
  auto track = asset->tracks().front();
  const fnd::Dictionary decoder = fnd::dict({{kVTVideoDecoderSpecification_DecodeAllFrames, true}});
  auto d = ComQuenlarFxVideoDecompressor::initWithVideoFormat(track->formatDescriptions().front(), &decoder, nullptr, nullptr);
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->hasInterframeDependencies());
  auto reader = AVAssetReader::assetReaderWithAsset(asset);
  auto output = AVAssetReaderTrackOutput::assetReaderTrackOutputWithTrack(track, nullptr);
  reader->addOutput(output);
  ASSERT_TRUE(reader->startReading());
  std::vector<std::shared_ptr<ComQuenlarFxAVAnalysisImage>> images;
  ASSERT_EQ(d->decodeSampleBuffer(output->copyNextSampleBuffer(), &images), 0);
  EXPECT_EQ(images.size(), 1u);
}

TEST(SampleTables, UniformStepAndContinuation) {
  std::vector<std::int64_t> table;
  for (int i = 0; i < 130; ++i) table.push_back(i * 1001);
  std::swap(table[3], table[100]);  // unsorted input is sorted first
  EXPECT_EQ(ComQuenlarFxAVVideoReader::_getUniformSampleDurationFromSampleTable(table), 1001);
  // Moving one entry by 7 makes the steps around it 1008 and 994, and a single uneven place is
  // enough for -1.
  table[60] += 7;
  EXPECT_EQ(ComQuenlarFxAVVideoReader::_getUniformSampleDurationFromSampleTable(table), -1);
  // The step is an even 1 here, but three samples are too few to be trusted as uniform.
  EXPECT_EQ(ComQuenlarFxAVVideoReader::_getUniformSampleDurationFromSampleTable({1, 2, 3}), -1);
  std::vector<std::int64_t> t;
  for (int i = 0; i < 25; ++i) t.push_back(i * 10);
  // The input runs to 240 in steps of 10. With the limit at 75 the table ends at 70, because the
  // next value, 80, would pass it.
  ComQuenlarFxAVVideoReader::_fillIncompleteSampleTable(t, 10, 75);
  EXPECT_EQ(t, (std::vector<std::int64_t>{0, 10, 20, 30, 40, 50, 60, 70}));
  t = {0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 120, 130, 140, 150, 160, 170, 180, 190, 200};
  ComQuenlarFxAVVideoReader::_fillIncompleteSampleTable(t, 10, 0);
  EXPECT_EQ(t, (std::vector<std::int64_t>{0, 10}));  // the first value even past the limit
}

}  // namespace

namespace {

TEST(DebugExport, TIFFsReadBackInOpenCV) {
  // Set before the first export so that the debug images land in the clips' folder. The change
  // holds for the rest of the process.
  setenv("XDG_STATE_HOME", (clips::folder() + "/state").c_str(), 1);
  auto image = ComQuenlarFxAVAnalysisImage::initWithSize(fnd::makeSize(5, 3), kAnalysisPixelFormatARGB);
  image->lock();
  auto* p = static_cast<std::uint8_t*>(image->getBaseAddress());
  // Within a pixel the colour bytes lie 40 apart, so swapped channels would show. The largest is
  // 80 + 40 + 2 = 122, so nothing wraps.
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 5; ++x)
      for (int c = 0; c < 4; ++c) p[y * image->bytesPerRow() + x * 4 + c] = c == 3 ? 255 : std::uint8_t(40 * c + 10 * x + y);
  image->unlock();
  ASSERT_TRUE(image->writeToFileWithNo(3));
  // The number passed to the export appears in the file name with six decimals. IMREAD_UNCHANGED
  // keeps the alpha channel, which the default mode would drop.
  const cv::Mat read = cv::imread(analysisImageDebugFolder() + "/fx_3.000000.tif", cv::IMREAD_UNCHANGED);
  ASSERT_EQ(read.type(), CV_8UC4);
  ASSERT_EQ(read.size(), cv::Size(5, 3));
  // The four stored bytes become red, green, blue and alpha (opaque here: OpenCV premultiplies);
  // OpenCV answers them blue first.
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 5; ++x) {
      // For x = 2, y = 1 the stored bytes are 21, 61, 101 and 255, and OpenCV returns 101, 61, 21
      // and 255.
      const cv::Vec4b v = read.at<cv::Vec4b>(y, x);
      EXPECT_EQ(v, cv::Vec4b(std::uint8_t(80 + 10 * x + y), std::uint8_t(40 + 10 * x + y), std::uint8_t(10 * x + y),
                             255));
    }
  auto yuv = rowsImage(4, 2, kAnalysisPixelFormat2vuy);
  ASSERT_TRUE(yuv->writeToFileWithNo(4));
  const cv::Mat grey = cv::imread(analysisImageDebugFolder() + "/fx_4.000000.tif", cv::IMREAD_UNCHANGED);
  ASSERT_EQ(grey.type(), CV_8UC4);
  // All bytes of row 1 are 11, chroma included. A real colour conversion would tint the pixel, so
  // equal channels show that the luma is written out as plain grey.
  EXPECT_EQ(grey.at<cv::Vec4b>(1, 2), cv::Vec4b(11, 11, 11, 255));
  // RGBA has no export, and the call reports that by returning false.
  EXPECT_FALSE(rowsImage(4, 2, kAnalysisPixelFormatRGBA)->writeToFileWithNo(5));
}

}  // namespace
