/*
 * Checks the byte layout of the keyframe and time records, where a bitmap stores a pixel and what
 * it reads back, texture coordinates per target, and protocol lookup by class. The bitmap checks
 * run over a table of cases and look at the raw bytes as well as the accessors. A small API
 * manager defined here answers the lookups in place of a real host.
 */
#include "fxplug/FxHostAPI.h"
#include "fxplug/FxPlugIn.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>

namespace {

TEST(FxRecords, KeepTheirLayouts) {
  // Two 4-byte integers, the 8-byte time, two more integers and four doubles add up to 8 + 8 + 8 +
  // 32 = 56.
  EXPECT_EQ(sizeof(FxKeyframeInfo), 56u);
  EXPECT_EQ(offsetof(FxKeyframeInfo, time), 8u);
  EXPECT_EQ(offsetof(FxKeyframeInfo, flags), 16u);
  EXPECT_EQ(offsetof(FxKeyframeInfo, values), 24u);
  EXPECT_EQ(sizeof(FxTime), 8u);
  CMTime t = CMTimeMake(3, 25);
  FxTime ft = FxTimeWithCMTime(&t);
  EXPECT_EQ(ft.time, &t);
  EXPECT_EQ(FxTimeWithFrame(4.5).frame, 4.5);
}

struct BitmapCase {
  std::uint32_t depth, format, origin;
  std::size_t offsetOfRedInTopLeftPixel;  // bytes from the start of the data
};

TEST(FxBitmap, StoresPixelsByFormatDepthAndOrigin) {
  // A 2 x 2 bitmap; the top-left pixel is (x 0, y 1) counted from the bottom.
  const std::vector<BitmapCase> cases = {
      {8, kFxPixelFormat_RGBA, kFxImageOrigin_BOTTOM_LEFT, 8},  // second row, first pixel
      {8, kFxPixelFormat_RGBA, kFxImageOrigin_TOP_LEFT, 0},
      {8, kFxPixelFormat_ARGB, kFxImageOrigin_TOP_LEFT, 1},
      {8, kFxPixelFormat_BGRA, kFxImageOrigin_TOP_LEFT, 2},
      {16, kFxPixelFormat_RGBA, kFxImageOrigin_BOTTOM_LEFT, 16},
      {32, kFxPixelFormat_RGBA, kFxImageOrigin_TOP_LEFT, 0},
  };
  for (const BitmapCase& c : cases) {
    FxBitmap b(2, 2, c.depth, c.format, c.origin);
    EXPECT_EQ(b.rowBytes(), 2u * 4u * (c.depth / 8));
    EXPECT_EQ(b.imageInfo().imageType, static_cast<std::uint32_t>(kFxImageType_BITMAP));
    EXPECT_TRUE(b.imageInfo().isPremultiplied);
    const float px[4] = {1.0f, 0.25f, 0.5f, 1.0f};
    b.setPixelAt(0, 1, px);
    // Reading the raw bytes keeps a mistake shared by setPixelAt and pixelAt from cancelling out.
    // In the bottom-left 16-bit case the second row starts after 2 * 4 * 2 = 16 bytes.
    const auto* bytes = static_cast<const std::uint8_t*>(b.data());
    if (c.depth == 8) {
      EXPECT_EQ(bytes[c.offsetOfRedInTopLeftPixel], 255) << c.format << " " << c.origin;
    }
    if (c.depth == 16) {
      std::uint16_t v;
      std::memcpy(&v, bytes + c.offsetOfRedInTopLeftPixel, 2);
      EXPECT_EQ(v, 65535);
    }
    if (c.depth == 32) {
      float v;
      std::memcpy(&v, bytes + c.offsetOfRedInTopLeftPixel, 4);
      EXPECT_EQ(v, 1.0f);
    }
    float back[4];
    b.pixelAt(0, 1, back);
    // In 8 bits 0.25 is stored as 64 and reads back as about 0.251, within one step of 1/255; the
    // deeper formats must come closer.
    EXPECT_NEAR(back[1], 0.25f, c.depth == 8 ? 1.0f / 255 : 1e-4f);
    b.pixelAt(5, 5, back);
    EXPECT_EQ(back[3], 0.0f) << "outside answers zeros";
  }
}

TEST(FxTexture, CoordinatesFollowTheTarget) {
  // The texture name 7 is arbitrary, because the coordinates depend on target and size alone.
  FxTexture rect(7, GL_TEXTURE_RECTANGLE_ARB, 640, 360, 8);
  double l, r, b, t;
  rect.getTextureCoords(&l, &r, &b, &t);
  EXPECT_EQ(r, 640);
  EXPECT_EQ(t, 360);
  FxTexture flat(7, GL_TEXTURE_2D, 640, 360, 8);
  flat.getTextureCoords(&l, &r, &b, &t);
  EXPECT_EQ(r, 1);
  EXPECT_EQ(flat.imageInfo().imageType, static_cast<std::uint32_t>(kFxImageType_TEXTURE));
}

// An API manager offering only the base timing protocol.
class TimingOnly : public PROAPIAccessing, public FxTimingAPI {
 public:
  FxProtocol* apiForProtocol(const std::string& name) override {
    // The cast picks the FxTimingAPI base of this object, through which the pointer converts to
    // FxProtocol; another name gives null.
    return name == FxTimingAPI::kProtocolName ? static_cast<FxTimingAPI*>(this) : nullptr;
  }
  // With the denominator below this is 30000 / 1001, about 29.97 frames per second.
  std::uint32_t timelineFpsNumeratorForEffect(FxPlugIn*) override { return 30000; }
  std::uint32_t timelineFpsDenominatorForEffect(FxPlugIn*) override { return 1001; }
  double startTimeForEffect(FxPlugIn*) override { return 0; }
  double durationForEffect(FxPlugIn*) override { return 10; }
  std::int32_t fieldOrderForInputToFilter(FxPlugIn*) override { return kFxFieldOrder_PROGRESSIVE; }
};

TEST(PROAPIAccessing, LooksProtocolsUpByNameAndClass) {
  TimingOnly api;
  ASSERT_TRUE(api.apiFor<FxTimingAPI>());
  EXPECT_EQ(api.apiFor<FxTimingAPI>()->timelineFpsNumeratorForEffect(nullptr), 30000u);
  EXPECT_EQ(api.apiFor<FxTimingAPI_v3>(), nullptr) << "a newer version the host lacks";
  EXPECT_EQ(api.apiFor<FxKeyframeAPI>(), nullptr);
}

}  // namespace
