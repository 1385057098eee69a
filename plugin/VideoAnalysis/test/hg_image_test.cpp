// Masks, frames and matrices in the tracker library's Gandalf types.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "videoanalysis/HGImage.h"

namespace {

// An analysis image over memory of the test's own.
class MemoryImage : public ComQuenlarFxAnalysisImage {
 public:
  MemoryImage(int w, int h, std::uint32_t format, std::int64_t rowBytes, bool flipped = false)
      : w_(w), h_(h), format_(format), rowBytes_(rowBytes), flipped_(flipped), bytes_(std::size_t(rowBytes * h)) {}
  std::int64_t bytesPerRow() const override { return rowBytes_; }
  std::uint32_t pixelFormat() const override { return format_; }
  fnd::Size size() const override { return {double(w_), double(h_)}; }
  bool flippedVertically() const override { return flipped_; }
  void lock() override { ++locks_; }
  void unlock() override { --locks_; }
  void* getBaseAddress() override { return bytes_.empty() ? nullptr : bytes_.data(); }
  CMTimeRange sampleTimeRange() const override { return range_; }
  void setSampleTimeRange(CMTimeRange r) override { range_ = r; }
  std::uint8_t* row(int y) { return bytes_.data() + std::size_t(y) * std::size_t(rowBytes_); }
  int locks_ = 0;

 private:
  int w_, h_;
  std::uint32_t format_;
  std::int64_t rowBytes_;
  bool flipped_;
  std::vector<std::uint8_t> bytes_;
  CMTimeRange range_ = CMTimeRangeMake(CMTimeMake(3, 25), CMTimeMake(1, 25));
};

bool bit(const Gan_Image* m, int row, int col) { return (m->row.b[row][col / 32] >> (col % 32)) & 1u; }

std::vector<int> rowBits(const Gan_Image* m, int row) {
  std::vector<int> out;
  for (unsigned x = 0; x < m->width; ++x) out.push_back(bit(m, row, int(x)));
  return out;
}

}  // namespace

// The path's y = 0 edge is the last row; a rectangle on pixel edges covers exactly its pixels, a
// pixel covered by more than half counts, less than half does not; padding bits stay clear.
TEST(HGMaskImage, RasterisesPathsOnThePixelGrid) {
  auto mask = ComQuenlarFxHGMaskImage::initWithBezierPath(
      NSBezierPath::bezierPathWithRect(NSRect{{2, 1}, {5.4, 2}}), fnd::Size{10.7, 6});
  EXPECT_EQ(mask->width(), 10);
  EXPECT_EQ(mask->height(), 6);
  const Gan_Image* m = mask->ganImage();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->type, GAN_BOOL);
  // y = 1 … 3 from the bottom edge are rows 3 and 4 from the top.
  const std::vector<int> inside{0, 0, 1, 1, 1, 1, 1, 0, 0, 0}, outside(10, 0);
  struct Row {
    int row;
    const std::vector<int>& bits;
  } rows[] = {{0, outside}, {1, outside}, {2, outside}, {3, inside}, {4, inside}, {5, outside}};
  for (const Row& r : rows) EXPECT_EQ(rowBits(m, r.row), r.bits) << "row " << r.row;
  for (unsigned r = 0; r < m->height; ++r) EXPECT_EQ(m->row.b[r][0] >> 10, 0u) << "padding of row " << r;

  // Column 7 is covered by 0.4 of its width; widen to 0.6 and it counts.
  auto wider = ComQuenlarFxHGMaskImage::initWithBezierPath(NSBezierPath::bezierPathWithRect(NSRect{{2, 1}, {5.6, 2}}),
                                                           fnd::Size{10, 6});
  EXPECT_TRUE(bit(wider->ganImage(), 3, 7));
  EXPECT_FALSE(bit(wider->ganImage(), 3, 8));

  auto full = ComQuenlarFxHGMaskImage::initWithImageSize(fnd::Size{33, 2});
  ASSERT_NE(full->ganImage(), nullptr);
  for (int x = 0; x < 33; ++x) EXPECT_TRUE(bit(full->ganImage(), 1, x)) << x;
  EXPECT_EQ(full->ganImage()->row.b[1][1], 1u);  // bit 32 only
}

// Grey values: ARGB by the integer luma weights (white 254, red 76), 2vuy by its luma bytes, a
// flipped image as the mirrored rows; unreadable frames give no image rather than garbage.
TEST(HGPixelBufferImage, ConvertsFramesToGrey) {
  auto argb = std::make_shared<MemoryImage>(3, 2, kAnalysisPixelFormatARGB, 16);
  const std::uint8_t px[3][4] = {{255, 255, 255, 255}, {255, 255, 0, 0}, {0, 10, 200, 30}};
  for (int x = 0; x < 3; ++x) std::memcpy(argb->row(0) + 4 * x, px[x], 4);
  std::memcpy(argb->row(1), px[2], 4);
  auto g = ComQuenlarFxHGPixelBufferImage::initWithImage(argb);
  ASSERT_TRUE(g);
  const Gan_Image* gi = g->ganImage();
  EXPECT_EQ(gi->row.uc[0][0], 254);
  EXPECT_EQ(gi->row.uc[0][1], 76);
  EXPECT_EQ(gi->row.uc[0][2], (19595 * 10 + 38469 * 200 + 7471 * 30) >> 16);
  EXPECT_EQ(gi->row.uc[1][0], gi->row.uc[0][2]);
  EXPECT_EQ(argb->locks_, 0);
  EXPECT_TRUE(CMTimeRangeEqual(g->timeRange(), argb->sampleTimeRange()));

  auto yuv = std::make_shared<MemoryImage>(4, 2, kAnalysisPixelFormat2vuy, 8, true);
  const std::uint8_t line[8] = {128, 10, 128, 20, 128, 30, 128, 40};
  std::memcpy(yuv->row(0), line, 8);
  auto gy = ComQuenlarFxHGPixelBufferImage::initWithImage(yuv);
  ASSERT_TRUE(gy);
  // Flipped: memory row 0 is the bottom row.
  EXPECT_EQ(std::vector<int>(gy->ganImage()->row.uc[1], gy->ganImage()->row.uc[1] + 4), (std::vector<int>{10, 20, 30, 40}));
  EXPECT_EQ(gy->ganImage()->row.uc[0][0], 0);

  struct Bad {
    std::uint32_t format;
    std::int64_t rowBytes;
  } bad[] = {{kAnalysisPixelFormatRGBA, 16}, {kAnalysisPixelFormatR408, 16}, {kAnalysisPixelFormatARGB, 11},
             {kAnalysisPixelFormat2vuy, 7}};
  for (const Bad& b : bad)
    EXPECT_FALSE(ComQuenlarFxHGPixelBufferImage::initWithImage(std::make_shared<MemoryImage>(4, 2, b.format, b.rowBytes)))
        << b.format << " " << b.rowBytes;
  EXPECT_FALSE(ComQuenlarFxHGPixelBufferImage::initWithImage(nullptr));
}

TEST(HGImage, OwnsItsImageAndProperties) {
  EXPECT_FALSE(ComQuenlarFxHGImage::initWithGanImage(nullptr));
  auto w = ComQuenlarFxHGImage::initWithGanImage(gan_image_alloc(GAN_GREY_LEVEL_IMAGE, GAN_UCHAR, 3, 5));
  ASSERT_TRUE(w);
  EXPECT_EQ(w->width(), 5);
  EXPECT_EQ(w->height(), 3);
  EXPECT_FALSE(w->properties());
  w->setProperty(fnd::Value(1), "a");
  w->setProperty(fnd::Value(2), "");
  EXPECT_EQ(w->propertyForKey("a"), fnd::Value(1));
  w->setProperty(fnd::Value(), "a");
  EXPECT_FALSE(w->properties());  // dropped when empty
}

// A test image from a path is the grey picture itself.
TEST(HGTestImage, DrawsPathsInGrey) {
  auto t = ComQuenlarFxHGTestImage::initWithBezierPath(NSBezierPath::bezierPathWithRect(NSRect{{0, 0}, {2, 1}}),
                                                      fnd::Size{4, 2});
  const Gan_Image* g = t->ganImage();
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->type, GAN_UCHAR);
  EXPECT_EQ(std::vector<int>(g->row.uc[1], g->row.uc[1] + 4), (std::vector<int>{255, 255, 0, 0}));
  EXPECT_EQ(std::vector<int>(g->row.uc[0], g->row.uc[0] + 4), (std::vector<int>{0, 0, 0, 0}));
}

// The transform holds the transpose: a Gandalf translation (xz, yz) is the transform's (6, 7).
TEST(HGTrackerExtension, TransposesBothWays) {
  const Gan_Matrix33 m{1.5, 0.25, 7, -0.5, 2, -3, 0.001, 0.002, 1};
  auto t = HGTrackerExtension::transformWithGanMatrix(m);
  double a[9];
  t->getMatrix(a);
  EXPECT_EQ(a[6], 7);
  EXPECT_EQ(a[7], -3);
  EXPECT_EQ(a[1], -0.5);
  EXPECT_EQ(a[2], 0.001);
  const fnd::Point p = t->transformPoint({10, 20});
  const double w = 0.001 * 10 + 0.002 * 20 + 1;
  EXPECT_DOUBLE_EQ(p.x, (1.5 * 10 + 0.25 * 20 + 7) / w);
  EXPECT_DOUBLE_EQ(p.y, (-0.5 * 10 + 2 * 20 - 3) / w);
  Gan_Matrix33 back{};
  HGTrackerExtension::getGanMatrix(*t, &back);
  EXPECT_EQ(std::memcmp(&back, &m, sizeof m), 0);
}
