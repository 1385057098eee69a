/*
 * Opens a generated clip through the AV reader and, on request, puts a wrapper around it that
 * spoils or delays pictures on their way to the tracker. The reader and the corner error both
 * derive their recipe from the same Clip, so a track is measured against the motion the clip was
 * made with.
 */
#include "tracking_clips.h"

#include <chrono>
#include <cstring>
#include <thread>

#include "track_fixture.h"

namespace trackclips {
namespace {

using namespace tracktest;

ClipRecipe recipeOf(const Clip& c) { return recipe(c.name, Motion{c.tx, c.ty}, c.frames); }

// A reader that hands out a uniform picture at one frame, which the tracker cannot follow, or that
// slows down from that frame on, so that a run is still going when the test acts on it.
class FaultAt : public ComQuenlarFxVideoReader {
 public:
  FaultAt(VideoReaderRef inner, int at, bool slow) : inner_(std::move(inner)), at_(at), slow_(slow) {}
  std::uint64_t type() const override { return inner_->type(); }
  fnd::Rect naturalBounds() const override { return inner_->naturalBounds(); }
  std::int32_t naturalTimeScale() const override { return inner_->naturalTimeScale(); }
  CMTimeRange timeRange() const override { return inner_->timeRange(); }
  CMTimeRange actualReadRange() const override { return inner_->actualReadRange(); }
  std::int64_t readerStatus() const override { return inner_->readerStatus(); }
  fnd::Error error() const override { return inner_->error(); }
  fnd::Dictionary& properties() override { return inner_->properties(); }
  SampleTimeMapperRef sampleTimeMapper() override { return inner_->sampleTimeMapper(); }
  AnalysisImageRef nextImage() override {
    AnalysisImageRef image = inner_->nextImage();
    if (slow_) {
      // Counting starts at 0, so with at_ = 2 the first two pictures come at full speed and each
      // later call waits 60 ms.
      if (n_++ >= at_) std::this_thread::sleep_for(std::chrono::milliseconds(60));
      return image;
    }
    // The count moves only for real pictures. With at_ = 8, pictures 0 to 7 pass untouched and the
    // ninth is blanked.
    if (!image || n_++ != at_) return image;
    image->lock();
    // Row bytes times height covers any padding too. One value everywhere leaves no texture to
    // follow.
    std::memset(image->getBaseAddress(), 0x80, std::size_t(image->bytesPerRow() * std::int64_t(image->size().height)));
    image->unlock();
    return image;
  }

 private:
  VideoReaderRef inner_;
  int at_, n_ = 0;
  bool slow_;
};

}  // namespace

VideoReaderRef open(const Clip& c, bool backward, int faultAt, bool slow, std::string* error) {
  const ClipRecipe r = recipeOf(c);
  fnd::Error e;
  VideoReaderRef reader = ComQuenlarFxAVVideoReader::initWithFileURL(makeClip(r), readerProperties(r, backward, 0), &e);
  // The text before the # becomes the alert's title and the rest its message.
  if (!reader) *error = "Reader#" + e.localizedDescription();
  if (reader && faultAt >= 0) reader = std::make_shared<FaultAt>(reader, faultAt, slow);
  return reader;
}

double cornerError(const ComQuenlarFxHGTransform& t, const Clip& c, double n) {
  return knownmotion::cornerError(t, recipeOf(c), n);
}

}  // namespace trackclips
