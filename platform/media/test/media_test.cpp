// The media layer against FFmpeg's own tools: timing against ffprobe, pixels against ffmpeg's
// decoding, the affine warp against OpenCV.
#include "media/media.h"
#include "media_clips.h"

#include <opencv2/imgproc.hpp>

#include <condition_variable>
#include <thread>

namespace {

// One picture as the callback delivered it. The thread id lets a test tell asynchronous delivery
// from a call on its own thread.
struct Decoded {
  CVPixelBufferRef buffer;
  CMTime pts, duration;
  std::thread::id thread;
};

// Gathers what a session delivers. The callback may run on another thread, hence the mutex; tests
// read the lists without it, but only after VTDecompressionSessionFinishDelayedFrames. It must
// outlive the session that holds its address.
struct Collector {
  std::mutex mutex;
  std::vector<Decoded> frames;
  std::vector<OSStatus> errors;
  // Static because the session takes a plain function pointer; the collector comes back through
  // refCon.
  static void callback(void* refCon, void*, OSStatus status, VTDecodeInfoFlags, CVImageBufferRef image, CMTime pts,
                       CMTime duration) {
    auto* c = static_cast<Collector*>(refCon);
    std::lock_guard<std::mutex> g(c->mutex);
    if (status) c->errors.push_back(status);
    // Status and image are handled separately, so a call without a picture adds no frame, and a
    // failed one still leaves its status in errors.
    if (auto b = CVPixelBufferFromImageBuffer(image)) c->frames.push_back({b, pts, duration, std::this_thread::get_id()});
  }
};

// Null has two meanings: the file did not open, which also records a failure, or it opened without
// a video track, which does not. The recorded failure does not stop the caller, so a test that
// goes on to use the track should assert on it first.
AVAssetTrackRef firstTrack(const std::string& path) {
  fnd::Error e;
  auto asset = AVURLAsset::URLAssetWithURL(path, {}, &e);
  if (!asset) {
    ADD_FAILURE() << e.localizedDescription();
    return nullptr;
  }
  auto tracks = asset->tracksWithMediaType(AVMediaTypeVideo);
  return tracks.empty() ? nullptr : tracks.front();
}

// Reads the whole range through an asset reader and a session, frames sorted by time.
std::vector<Decoded> decodeAll(const std::string& path, CMTimeRange range, fnd::Error* readerError = nullptr) {
  auto asset = AVURLAsset::URLAssetWithURL(path);
  // The clip must open and have a video track, since front() on an empty list is undefined.
  auto track = asset->tracksWithMediaType(AVMediaTypeVideo).front();
  auto reader = AVAssetReader::assetReaderWithAsset(asset);
  auto output = AVAssetReaderTrackOutput::assetReaderTrackOutputWithTrack(track, nullptr);
  reader->addOutput(output);
  reader->setTimeRange(range);
  Collector c;
  // A reader that will not start yields no frames, and its error is the only sign of why.
  if (!reader->startReading()) {
    if (readerError) *readerError = reader->error();
    return {};
  }
  // Declared after the collector, so it is destroyed first and cannot call back into a dead
  // object.
  VTDecompressionSessionRef session;
  const VTDecompressionOutputCallbackRecord record{Collector::callback, &c};
  EXPECT_EQ(VTDecompressionSessionCreate(nullptr, track->formatDescriptions().front(), nullptr, nullptr, &record, &session), 0);
  // A null sample ends the loop both at the end of the range and on a read failure, which is why
  // the reader's error is fetched afterwards.
  while (auto sample = output->copyNextSampleBuffer())
    EXPECT_EQ(VTDecompressionSessionDecodeFrame(session, sample, kVTDecodeFrame_EnableAsynchronousDecompression, nullptr, nullptr), 0);
  // Decoding is asynchronous: without this wait the checks and the sort below would race with the
  // callback.
  VTDecompressionSessionFinishDelayedFrames(session);
  if (readerError) *readerError = reader->error();
  EXPECT_TRUE(c.errors.empty());
  // Samples are read in decode order, which differs from presentation order in clips with
  // B-frames, and tests pair the result with ffmpeg's frames by index.
  std::sort(c.frames.begin(), c.frames.end(), [](const Decoded& a, const Decoded& b) { return CMTimeCompare(a.pts, b.pts) < 0; });
  return c.frames;
}

// A clip's name in the recipes and the number of frames it must hold, such as 50 for two seconds
// at 25 frames a second.
struct ClipCase {
  const char* name;
  int frames;
};

class MediaClips : public ::testing::TestWithParam<ClipCase> {};

// Steps a sample cursor through the track alongside ffprobe's list, then checks the track's range
// against the first and last frames seen.
TEST_P(MediaClips, SamplesInPresentationOrderMatchFfprobe) {
  const std::string path = clips::clip(GetParam().name);
  const clips::Probe p = clips::probe(path);
  // Fatal on a mismatch, because the front() call and the last cursor step below rely on the list
  // having this length.
  ASSERT_EQ(int(p.frames.size()), GetParam().frames);
  auto track = firstTrack(path);
  ASSERT_TRUE(track);
  EXPECT_EQ(track->naturalSize(), fnd::makeSize(96, 64));
  EXPECT_EQ(track->naturalTimeScale(), p.den);
  EXPECT_EQ(track->sampleCount(), GetParam().frames);
  auto cursor = track->makeSampleCursorWithPresentationTimeStamp(track->timeRange().start);
  std::int64_t end = 0;
  for (std::size_t i = 0; i < p.frames.size(); ++i) {
    SCOPED_TRACE(i);
    const CMTime pts = cursor->presentationTimeStamp(), dur = cursor->currentSampleDuration();
    // ffprobe counts in units of num/den seconds and the track in 1/den, so its values are
    // multiplied by num.
    EXPECT_EQ(pts.value, p.frames[i].pts * p.num);
    EXPECT_EQ(pts.timescale, p.den);
    // ffprobe may give no duration, read as -1; the comparison is then skipped, but the cursor's
    // own duration still feeds end.
    if (p.frames[i].duration > 0) {
      EXPECT_EQ(dur.value, p.frames[i].duration * p.num);
    }
    end = pts.value + dur.value;
    // The call returns the steps really taken: 1 up to the last frame, then 0, with the cursor
    // staying on that frame.
    EXPECT_EQ(cursor->stepInPresentationOrderByCount(1), i + 1 < p.frames.size() ? 1 : 0);
  }
  EXPECT_EQ(CMTimeCompare(track->timeRange().start, CMTimeMake(p.frames.front().pts * p.num, p.den)), 0);
  EXPECT_EQ(CMTimeCompare(CMTimeRangeGetEnd(track->timeRange()), CMTimeMake(end, p.den)), 0);
  // Stepping back too far stops at the first frame: with 50 frames the answer is -49.
  EXPECT_EQ(cursor->stepInPresentationOrderByCount(-1000), -(GetParam().frames - 1));
}

// Compares the decoded pictures with ffmpeg's one by one; both lists are in presentation order, so
// equal indexes mean the same frame.
TEST_P(MediaClips, ReaderAndSessionDecodeEveryFrameAsFfmpegDoes) {
  const std::string path = clips::clip(GetParam().name);
  auto frames = decodeAll(path, CMTimeRangeMake(kCMTimeZero, kCMTimePositiveInfinity));
  // Pictures as stored (ffmpeg would turn the rotated clip upright).
  const auto expected = clips::rawFrames(path, 96, 64, "-noautorotate");
  // Fatal, since the loop indexes expected by the position in frames.
  ASSERT_EQ(frames.size(), expected.size());
  const clips::Probe p = clips::probe(path);
  double worst = INFINITY;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].pts.value, p.frames[i].pts * p.num);
    // decodeAll asks for asynchronous decompression, so the callback must not run on the calling
    // thread.
    EXPECT_NE(frames[i].thread, std::this_thread::get_id());
    auto& b = frames[i].buffer;
    ASSERT_EQ(b->pixelFormatType(), kCVPixelFormatType_32ARGB);
    // The base address is only available while the buffer is locked.
    b->lock(kCVPixelBufferLock_ReadOnly);
    // Keeping the minimum stops one bad frame from hiding in an average. The stride is passed
    // along because rows may be padded beyond 96 * 4 bytes.
    worst = std::min(worst, clips::psnr(expected[i], static_cast<const std::uint8_t*>(b->baseAddress()), b->bytesPerRow(), 96, 64));
    b->unlock(kCVPixelBufferLock_ReadOnly);
  }
  RecordProperty("worst_psnr_db", std::isinf(worst) ? "exact" : std::to_string(worst));
  // Above 50 dB the mean squared error is below 255 * 255 / 100000, about 0.65 of a squared level
  // per channel.
  EXPECT_GT(worst, 50.0);
}

// The counts are duration times 25. The vfr clip also follows this, 1.2 * 25 = 30, because its
// filter spreads the later frames out in time without dropping them.
INSTANTIATE_TEST_SUITE_P(Clips, MediaClips,
                         ::testing::Values(ClipCase{"h264.mp4", 50}, ClipCase{"prores.mov", 25}, ClipCase{"interlaced.mov", 25},
                                           ClipCase{"rot180.mp4", 25}, ClipCase{"clip.m2ts", 50}, ClipCase{"vfr.mp4", 30}),
                         [](const auto& info) {
                           // GoogleTest allows only letters, digits and underscores in these
                           // names, so the extension is cut off: "h264.mp4" becomes "h264".
                           std::string n = info.param.name;
                           return n.substr(0, n.find('.'));
                         });

TEST(MediaAsset, FormatsTransformsAndFields) {
  struct Case {
    std::string path;
    // A reference to the array keeps its length in the type, so a code that is not four characters
    // plus the terminator does not compile.
    const char (&code)[5];
  };
  const Case cases[] = {{clips::clip("h264.mp4"), "avc1"}, {clips::clip("prores.mov"), "apco"},
                        {clips::unknownCodec(), "qqqq"}, {clips::clip("clip.m2ts"), "avc1"}};
  for (const auto& c : cases) {
    auto t = firstTrack(c.path);
    ASSERT_TRUE(t) << c.path;
    EXPECT_EQ(CMFormatDescriptionGetMediaSubType(t->formatDescriptions().front()), fourCharCode(c.code)) << c.path;
  }
  // The two interlaced clips differ in field order, so each must report its own order and not a
  // fixed default.
  auto i = firstTrack(clips::clip("interlaced.mov"))->formatDescriptions().front();
  EXPECT_EQ(CMFormatDescriptionGetExtension(i, kCMFormatDescriptionExtension_FieldCount).integerValue(), 2);
  EXPECT_EQ(CMFormatDescriptionGetExtension(i, kCMFormatDescriptionExtension_FieldDetail).stringValue(),
            kCMFormatDescriptionFieldDetail_TemporalTopFirst);
  auto b = firstTrack(clips::clip("interlacedbff.mov"))->formatDescriptions().front();
  EXPECT_EQ(CMFormatDescriptionGetExtension(b, kCMFormatDescriptionExtension_FieldDetail).stringValue(),
            kCMFormatDescriptionFieldDetail_TemporalBottomFirst);
  // A progressive clip must say one field explicitly.
  EXPECT_EQ(CMFormatDescriptionGetExtension(firstTrack(clips::clip("h264.mp4"))->formatDescriptions().front(),
                                            kCMFormatDescriptionExtension_FieldCount).integerValue(), 1);
  EXPECT_TRUE(CGAffineTransformIsIdentity(firstTrack(clips::clip("h264.mp4"))->preferredTransform()));
  // A half turn has cos 180° = -1 on the diagonal, whichever way it is turned.
  const CGAffineTransform r180 = firstTrack(clips::clip("rot180.mp4"))->preferredTransform();
  EXPECT_EQ(r180.a, -1);
  EXPECT_EQ(r180.d, -1);
  // Only the turned size is compared, 96x64 becoming 64x96, so this holds for a quarter turn in
  // either direction.
  const fnd::Rect turned = CGRectApplyAffineTransform(fnd::makeRect(0, 0, 96, 64), firstTrack(clips::clip("rot90.mp4"))->preferredTransform());
  EXPECT_EQ(turned.size, fnd::makeSize(64, 96));
}

TEST(MediaAsset, UnreadableFilesFailWithAReason) {
  fnd::Error e;
  // Nothing creates this file; the message must name it so that a user can tell which one failed.
  EXPECT_FALSE(AVURLAsset::URLAssetWithURL(clips::folder() + "/missing.mov", {}, &e));
  EXPECT_NE(e.localizedDescription().find("missing.mov"), std::string::npos);
  EXPECT_FALSE(AVURLAsset::URLAssetWithURL(clips::truncated("h264.mp4", 0.6), {}, &e));  // index at the end, cut off
  // A file with sound only is a valid asset with an empty video track list; it is the image
  // generator that refuses it.
  auto audio = AVURLAsset::URLAssetWithURL(clips::clip("audio.m4a"));
  ASSERT_TRUE(audio);
  EXPECT_TRUE(audio->tracksWithMediaType(AVMediaTypeVideo).empty());
  EXPECT_FALSE(AVAssetImageGenerator::assetImageGeneratorWithAsset(audio));
}

TEST(MediaReader, TruncatedOrVanishedFilesFailTheRead) {
  // The index promises samples the cut file no longer holds.
  fnd::Error e;
  // This clip has its index at the front, so the cut file still opens and the failure comes during
  // reading. decodeAll also expects no decode errors, so a partial sample must not reach the
  // decoder.
  auto frames = decodeAll(clips::truncated("faststart.mp4", 0.6), CMTimeRangeMake(kCMTimeZero, kCMTimePositiveInfinity), &e);
  EXPECT_LT(frames.size(), 50u);
  EXPECT_NE(e.localizedDescription().find("ended early"), std::string::npos) << e.localizedDescription();

  // A private copy, because the test deletes it and the clip itself is shared with other tests.
  const std::string path = clips::copyOf("h264.mp4", "vanish.mp4");
  auto asset = AVURLAsset::URLAssetWithURL(path);
  // Removed after the asset has opened, so the tracks are still known and the loss shows up at
  // startReading.
  std::filesystem::remove(path);
  auto reader = AVAssetReader::assetReaderWithAsset(asset);
  reader->addOutput(AVAssetReaderTrackOutput::assetReaderTrackOutputWithTrack(asset->tracks().front(), nullptr));
  EXPECT_FALSE(reader->startReading());
  EXPECT_EQ(reader->status(), AVAssetReaderStatusFailed);
  EXPECT_NE(reader->error().localizedDescription().find("vanish.mp4"), std::string::npos);
}

TEST(MediaReader, ATimeRangeDecodesExactlyTheFramesShownInIt) {
  const std::string path = clips::clip("h264.mp4");
  // The start, 0.42 s, falls in frame 10, which runs from 0.40 to 0.44 s. The end is 0.92 s, where
  // frame 23 begins.
  const CMTimeRange range = CMTimeRangeMake(CMTimeMake(21, 50), CMTimeMake(1, 2));  // inside frame 10 to inside frame 23
  auto frames = decodeAll(path, range);
  std::vector<std::int64_t> shown;
  // Frames outside the range may be decoded too, as others depend on them, so only those
  // overlapping it are kept. Both comparisons are strict, which leaves out a frame starting
  // exactly at the end. At 25 frames a second and 12800 ticks a second a frame lasts 512 ticks, so
  // the division gives its number.
  for (auto& f : frames)
    if (CMTimeCompare(f.pts, CMTimeRangeGetEnd(range)) < 0 && CMTimeCompare(CMTimeAdd(f.pts, f.duration), range.start) > 0)
      shown.push_back(f.pts.value / 512);
  std::vector<std::int64_t> want;
  for (std::int64_t i = 10; i <= 22; ++i) want.push_back(i);
  EXPECT_EQ(shown, want);
}

TEST(MediaSession, DependenciesInvalidationAndUnknownCodecs) {
  Collector c;
  const VTDecompressionOutputCallbackRecord record{Collector::callback, &c};
  VTDecompressionSessionRef s;
  fnd::Value v;
  ASSERT_EQ(VTDecompressionSessionCreate(nullptr, firstTrack(clips::clip("prores.mov"))->formatDescriptions().front(), nullptr,
                                         nullptr, &record, &s), 0);
  ASSERT_EQ(VTSessionCopyProperty(s, kVTDecompressionPropertyKey_ContentHasInterframeDependencies, &v), 0);
  // The argument is the opposite of the expected answer, here and for H.264 below, so a value that
  // merely fell back to it would fail.
  EXPECT_FALSE(v.boolValue(true));
  auto track = firstTrack(clips::clip("h264.mp4"));
  // Asks for half the stored 96x64 size and another byte order, to show that the session both
  // scales and converts.
  const fnd::Dictionary dest = fnd::dict({{kCVPixelBufferPixelFormatTypeKey, std::int64_t(kCVPixelFormatType_32BGRA)},
                                          {kCVPixelBufferWidthKey, 48}, {kCVPixelBufferHeightKey, 32}});
  ASSERT_EQ(VTDecompressionSessionCreate(nullptr, track->formatDescriptions().front(), nullptr, &dest, &record, &s), 0);
  ASSERT_EQ(VTSessionCopyProperty(s, kVTDecompressionPropertyKey_ContentHasInterframeDependencies, &v), 0);
  EXPECT_TRUE(v.boolValue(false));
  auto asset = AVURLAsset::URLAssetWithURL(clips::clip("h264.mp4"));
  auto reader = AVAssetReader::assetReaderWithAsset(asset);
  auto output = AVAssetReaderTrackOutput::assetReaderTrackOutputWithTrack(asset->tracks().front(), nullptr);
  reader->addOutput(output);
  ASSERT_TRUE(reader->startReading());
  // The first sample in decode order is a key frame, so it can be decoded without any other.
  auto first = output->copyNextSampleBuffer();
  EXPECT_EQ(VTDecompressionSessionDecodeFrame(s, first, 0, nullptr, nullptr), 0);  // synchronous
  // Needed even after a synchronous decode: a clip with B-frames may have its picture held back
  // for reordering.
  VTDecompressionSessionFinishDelayedFrames(s);
  ASSERT_EQ(c.frames.size(), 1u);
  EXPECT_EQ(c.frames[0].buffer->width(), 48u);
  EXPECT_EQ(c.frames[0].buffer->pixelFormatType(), kCVPixelFormatType_32BGRA);
  VTDecompressionSessionInvalidate(s);
  // An invalidated session must refuse with a status, though the sample itself is good.
  EXPECT_EQ(VTDecompressionSessionDecodeFrame(s, output->copyNextSampleBuffer(), 0, nullptr, nullptr), kVTInvalidSessionStatus);
  // An unknown codec still gives a track and a format description; only creating the session
  // fails.
  EXPECT_EQ(VTDecompressionSessionCreate(nullptr, firstTrack(clips::unknownCodec())->formatDescriptions().front(), nullptr, nullptr,
                                         &record, &s), kVTCouldNotFindVideoDecoderErr);
  reader->cancelReading();
  EXPECT_EQ(reader->status(), AVAssetReaderStatusCancelled);
  // After cancelling, the output gives null although most of the clip is still unread.
  EXPECT_FALSE(output->copyNextSampleBuffer());
}

TEST(MediaImageGenerator, ExactFramesInRequestOrderTurnedAndCancelled) {
  const std::string path = clips::clip("rot180.mp4");
  auto asset = AVURLAsset::URLAssetWithURL(path);
  auto g = AVAssetImageGenerator::assetImageGeneratorWithAsset(asset);
  // With zero tolerance the generator must give the very frame shown at the time, not a nearby one
  // that is cheaper to decode.
  g->requestedTimeToleranceBefore = g->requestedTimeToleranceAfter = kCMTimeZero;
  g->appliesPreferredTrackTransform = true;
  const auto upright = clips::rawFrames(path, 96, 64);  // ffmpeg turns it by its display matrix
  struct Answer {
    CMTime requested, actual;
    CGImageRef image;
    AVAssetImageGeneratorResult result;
  };
  std::mutex m;
  std::condition_variable cv;
  std::vector<Answer> answers;
  // Runs away from the test's thread and captures locals by reference, so every answer must be in
  // before the test returns.
  auto handler = [&](CMTime req, CGImageRef img, CMTime actual, AVAssetImageGeneratorResult r, const fnd::Error&) {
    std::lock_guard<std::mutex> lock(m);
    answers.push_back({req, actual, img, r});
    cv.notify_all();
  };
  // Out of order on purpose: answers must follow the requests, not the timeline.
  const int order[] = {20, 3, 7, 24, 0};
  std::vector<CMTime> times;
  // Frame 20 is asked for at 20 * 512 + 100 = 10340 ticks, and the actual time must come back as
  // its start, 10240.
  for (int f : order) times.push_back(CMTimeMake(f * 512 + 100, 12800));  // inside each frame
  g->generateCGImagesAsynchronouslyForTimes(times, handler);
  {
    std::unique_lock<std::mutex> lock(m);
    // The time limit turns a lost answer into a failure instead of a hang.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return answers.size() == times.size(); }));
  }
  for (std::size_t i = 0; i < times.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(answers[i].result, AVAssetImageGeneratorSucceeded);
    EXPECT_EQ(CMTimeCompare(answers[i].requested, times[i]), 0);
    EXPECT_EQ(CMTimeCompare(answers[i].actual, CMTimeMake(order[i] * 512, 12800)), 0);
    EXPECT_GT(clips::psnr(upright[std::size_t(order[i])], answers[i].image->data(), answers[i].image->bytesPerRow(), 96, 64), 50.0);
  }
  // Cancelling answers what is left as cancelled.
  answers.clear();
  std::vector<CMTime> many;
  for (int f = 0; f < 25; ++f) many.push_back(CMTimeMake(f * 512, 12800));
  g->generateCGImagesAsynchronouslyForTimes(many, handler);
  // Cancelling races with the generation, so some early requests may still succeed. What must hold
  // is that all 25 are answered and the last one is cancelled.
  g->cancelAllCGImageGeneration();
  {
    std::unique_lock<std::mutex> lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return answers.size() == many.size(); }));
  }
  EXPECT_EQ(answers.back().result, AVAssetImageGeneratorCancelled);
  // A maximum size scales the picture down, keeping its aspect.
  g->maximumSize = fnd::makeSize(48, 48);
  CMTime actual;
  auto small = g->copyCGImageAtTime(kCMTimeZero, &actual, nullptr);
  ASSERT_TRUE(small);
  EXPECT_EQ(small->width(), 48u);
  // Fitting 96x64 into 48x48 takes the smaller of 48/96 and 48/64, so the height is 64 * 0.5 = 32.
  EXPECT_EQ(small->height(), 32u);
  fnd::Error e;
  EXPECT_FALSE(AVAssetImageGenerator::assetImageGeneratorWithAsset(AVURLAsset::URLAssetWithURL(clips::unknownCodec()))
                   ->copyCGImageAtTime(kCMTimeZero, nullptr, &e));
  EXPECT_FALSE(e.localizedDescription().empty());
}

TEST(MediaWarp, MatchesOpenCVAndCopiesExactlyOnPixelCentres) {
  // A smooth picture, so OpenCV's fixed-point positions stay within a level.
  cv::Mat src(17, 23, CV_8UC4);
  // The largest values are 10 * 22 = 220, 14 * 16 = 224 and 5 * 22 + 6 * 16 = 206, so no byte
  // wraps round and makes a sharp edge.
  for (int y = 0; y < 17; ++y)
    for (int x = 0; x < 23; ++x) src.at<cv::Vec4b>(y, x) = cv::Vec4b(255, uchar(10 * x), uchar(14 * y), uchar(5 * x + 6 * y));
  // The fields run data, height, width, row bytes, so the height of 17 comes first.
  vImage_Buffer s{src.data, 17, 23, src.step};
  auto warp = [&](vImage_AffineTransform t, cv::Mat& out) {
    // Filled with 7 so that a pixel the warp fails to write cannot pass for background.
    out = cv::Mat(17, 23, CV_8UC4, cv::Scalar::all(7));
    vImage_Buffer d{out.data, 17, 23, out.step};
    const Pixel_8888 zero = {0, 0, 0, 0};
    return vImageAffineWarp_ARGB8888(&s, &d, nullptr, &t, zero, kvImageBackgroundColorFill);
  };
  cv::Mat out;
  ASSERT_EQ(warp({1, 0, 0, 1, 0, 0}, out), kvImageNoError);
  EXPECT_EQ(cv::norm(out, src, cv::NORM_INF), 0);
  // The centre 0.5 maps back to 23 - 0.5 = 22.5, the centre of column 22, so this half turn must
  // copy bytes without blending.
  ASSERT_EQ(warp({-1, 0, 0, -1, 23, 17}, out), kvImageNoError);
  cv::Mat flipped;
  cv::flip(src, flipped, -1);
  EXPECT_EQ(cv::norm(out, flipped, cv::NORM_INF), 0);
  // Moving the 23-pixel picture right by 100 puts every sample left of the source, leaving
  // background alone.
  ASSERT_EQ(warp({1, 0, 0, 1, 100, 0}, out), kvImageNoError);
  EXPECT_EQ(cv::countNonZero(out.reshape(1)), 0);
  // A rotation with a fractional shift: OpenCV's bilinear warp with a zero border, within its
  // fixed-point rounding.
  const double a = std::cos(0.3), b = std::sin(0.3);
  const vImage_AffineTransform t{float(a), float(b), float(-b), float(a), 3.25f, -1.5f};
  ASSERT_EQ(warp(t, out), kvImageNoError);
  // OpenCV maps pixel centres at whole numbers; ours sit at halves: shift the translation to match.
  const double tx = 3.25 + 0.5 * (a - b) - 0.5, ty = -1.5 + 0.5 * (b + a) - 0.5;
  // The rows are (a, c, tx) and (b, d, ty) of the transform above. warpAffine takes the forward
  // matrix and inverts it itself.
  cv::Mat m = (cv::Mat_<double>(2, 3) << a, -b, tx, b, a, ty), ref;
  cv::warpAffine(src, ref, m, src.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar::all(0));
  // Inside the picture only: at its edges OpenCV's 1/32-pixel positions weigh the zero border coarsely.
  cv::Mat ones(src.size(), CV_8UC4, cv::Scalar::all(255)), inside;
  // Warping a solid 255 picture the same way marks the usable pixels: wherever the zero border was
  // blended in, the result falls below 255.
  cv::warpAffine(ones, inside, m, src.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar::all(0));
  cv::Mat diff;
  cv::absdiff(out, ref, diff);
  diff.setTo(cv::Scalar::all(0), inside != 255);
  double worst;
  cv::minMaxLoc(diff.reshape(1), nullptr, &worst);
  // Counts channels, not pixels: of 17 * 23 * 4 = 1564 more than 600 must be compared, so the mask
  // cannot empty the test.
  EXPECT_GT(cv::countNonZero(inside.reshape(1) == 255), 600);
  EXPECT_LE(worst, 1);
  EXPECT_EQ(vImageAffineWarp_ARGB8888(nullptr, &s, nullptr, &t, nullptr, 0), kvImageNullPointerArgument);
}

TEST(MediaPixelBuffer, MemoryStridesLocksAndRelease) {
  CVPixelBufferRef b;
  ASSERT_EQ(CVPixelBufferCreate(1919, 3, kCVPixelFormatType_32ARGB, nullptr, &b), kCVReturnSuccess);
  // A row needs 1919 * 4 = 7676 bytes and is padded to 7680, the next multiple of 64.
  EXPECT_EQ(b->bytesPerRow(), 7680u);
  EXPECT_EQ(CVPixelBufferGetBaseAddress(b), nullptr) << "not locked";
  CVPixelBufferLockBaseAddress(b, 0);
  // Locked twice, so the address must survive the first unlock and the third unlock must fail.
  CVPixelBufferLockBaseAddress(b, 0);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(CVPixelBufferGetBaseAddress(b)) % 64, 0u);
  CVPixelBufferUnlockBaseAddress(b, 0);
  EXPECT_NE(CVPixelBufferGetBaseAddress(b), nullptr) << "locks nest";
  CVPixelBufferUnlockBaseAddress(b, 0);
  EXPECT_EQ(CVPixelBufferUnlockBaseAddress(b, 0), kCVReturnError);
  EXPECT_EQ(CVPixelBufferCreate(4, 4, fourCharCode("????"), nullptr, &b), kCVReturnInvalidPixelFormat);
  EXPECT_EQ(CVPixelBufferCreate(0, 4, kCVPixelFormatType_32ARGB, nullptr, &b), kCVReturnInvalidSize);
  std::vector<std::uint8_t> memory(64 * 2);
  void* released = nullptr;
  ASSERT_EQ(CVPixelBufferCreateWithBytes(8, 2, kCVPixelFormatType_422YpCbCr8, memory.data(), 64,
                                         [&](void* p) { released = p; }, nullptr, &b), kCVReturnSuccess);
  // Forty pixels of four bytes need 160 bytes a row, more than the given stride of 64.
  EXPECT_EQ(CVPixelBufferCreateWithBytes(40, 2, kCVPixelFormatType_32ARGB, memory.data(), 64, nullptr, nullptr, &b),
            kCVReturnInvalidSize);
  // Dropping the last reference runs the release callback, which must receive the caller's own
  // pointer.
  b.reset();
  EXPECT_EQ(released, memory.data());
}

}  // namespace
