// Framework utilities and exports, the cipher copy and the settings domain.
#include "fixture.h"

#include "aehost/ComQuenlarAESettingsController.h"
#include "aehost/ComQuenlarAEUtils.h"
#include "appkit/AppKitScript.h"
#include "appkit/NSButton.h"
#include "appkit/NSWindow.h"
#include "foundation/defaults.h"
#include "foundation/run_loop.h"

#include <thread>


namespace aetest {
namespace {

// Each part of a version has two decimal places of the number: 10.6.8 becomes 10 * 10000 + 6 * 100
// + 8 = 100608. Parts left out count as 0, so "2.1" gives 20100. A part that is no number also
// counts as 0, which turns "1.x.2" into 10002, while a text of four parts or none gives 0 as a
// whole.
TEST(Utils, VersionPointAndRectTexts) {
  const std::pair<const char*, long> versions[] = {{"10.6.8", 100608}, {"2.1", 20100}, {"3", 30000},
                                                   {"1.2.3.4", 0}, {"", 0}, {"1.x.2", 10002}};
  for (const auto& [text, number] : versions) EXPECT_EQ(ComQuenlarAEUtils::versionStringToNumber(text), number) << text;
  // A point's text needs exactly two parts around one '#'. With one part or three the result is
  // the default point, not a half-read one.
  EXPECT_EQ(ComQuenlarAEUtils::pointFromString("12.5#7"), (fnd::Point{12.5, 7}));
  EXPECT_EQ(ComQuenlarAEUtils::pointFromString("12.5"), fnd::Point{});
  EXPECT_EQ(ComQuenlarAEUtils::pointFromString("1#2#3"), fnd::Point{});
  // Six decimals are written for each number. The settings tests below expect this same text for a
  // stored window place.
  EXPECT_EQ(ComQuenlarAEUtils::stringFromPoint({100, 200}), "100.000000#200.000000");
  const fnd::Rect r{{1, 2}, {3.5, 4}};
  EXPECT_EQ(ComQuenlarAEUtils::stringFromRect(r), "1.000000#2.000000#3.500000#4.000000");
  EXPECT_EQ(ComQuenlarAEUtils::rectFromString(ComQuenlarAEUtils::stringFromRect(r)), r);
  EXPECT_EQ(ComQuenlarAEUtils::rectFromString("1#2#3"), fnd::Rect{});
}

TEST(Exports, RectangleHelpers) {
  // The fields run left, top, right, bottom. The first rectangle has left and right both at 5, so
  // it is empty although it is 4 high.
  const PF_LRect empty{5, 5, 5, 9}, a{0, 0, 10, 10}, b{5, -3, 20, 4};
  EXPECT_TRUE(IsEmptyRect(&empty));
  // Bottom 2 lies above top 4, and such an inverted rectangle counts as empty too. The cast to a
  // const reference makes it possible to take the address of the temporary.
  EXPECT_TRUE(IsEmptyRect(&(const PF_LRect&)PF_LRect{0, 4, 10, 2}));
  EXPECT_FALSE(IsEmptyRect(&a));
  struct Case {
    PF_LRect src, dst, want;
  };
  // An empty destination takes over the source even when the source is empty as well, as the
  // second case shows; an empty source leaves a filled destination alone. Two filled ones give the
  // outer bounds: {5, -3, 20, 4} with {0, 0, 10, 10} becomes {0, -3, 20, 10}.
  const Case cases[] = {{a, empty, a}, {empty, PF_LRect{1, 1, 0, 0}, empty}, {b, a, PF_LRect{0, -3, 20, 10}},
                        {empty, a, a}};
  for (const auto& c : cases) {
    // UnionLRect writes its result into the second argument, so each case works on a copy of the
    // constant table's value.
    PF_LRect dst = c.dst;
    UnionLRect(&c.src, &dst);
    EXPECT_EQ(std::tie(dst.left, dst.top, dst.right, dst.bottom),
              std::tie(c.want.left, c.want.top, c.want.right, c.want.bottom));
  }
}

TEST(Exports, PixelBufferFromHostFrames) {
  // One 2×1 frame per depth; the region is its second pixel.
  PF_Pixel8 p8[2] = {{1, 2, 3, 4}, {200, 10, 20, 30}};
  // Channels are in the order alpha, red, green, blue, and full scale is 32768. Green at 32767
  // comes out as 254 because 254.99 is cut off, not rounded.
  PF_Pixel16 p16[2] = {{0, 0, 0, 0}, {100, 32768, 32767, 0}};
  PF_PixelFloat pf[2] = {{0, 0, 0, 0}, {0.5f, 1.0f, 2.0f, -1.0f}};
  struct Case {
    void* data;
    A_long rowbytes;
    uint8_t want[4];
  };
  // Row bytes are two pixels of 4, 8 or 16 bytes. The 8-bit frame keeps its alpha of 200, whereas
  // the deeper frames come out opaque whatever alpha they hold (100 and 0.5 here). Float values
  // outside 0 to 1 are clamped: 2.0 gives 255 and -1.0 gives 0.
  const Case cases[] = {{p8, 8, {200, 10, 20, 30}}, {p16, 16, {255, 255, 254, 0}}, {pf, 32, {255, 255, 255, 0}}};
  for (const auto& c : cases) {
    PF_LayerDef frame{};
    frame.data = c.data;
    frame.rowbytes = c.rowbytes;
    frame.width = 2;
    frame.height = 1;
    CVPixelBufferRef buffer = CreateCVImage(&frame, nullptr, {1, 0, 1, 1});
    ASSERT_TRUE(buffer) << c.rowbytes;
    EXPECT_EQ(CVPixelBufferGetWidth(buffer), 1u);
    // The base address can be had only between lock and unlock, so the pixels are copied into a
    // vector before the unlock below.
    EXPECT_EQ(CVPixelBufferGetBaseAddress(buffer), nullptr);  // not locked
    CVPixelBufferLockBaseAddress(buffer, 0);
    const auto* px = static_cast<const uint8_t*>(CVPixelBufferGetBaseAddress(buffer));
    EXPECT_EQ(std::vector<uint8_t>(px, px + 4), std::vector<uint8_t>(c.want, c.want + 4)) << c.rowbytes;
    CVPixelBufferUnlockBaseAddress(buffer, 0);
    // The caller owns the buffer that CreateCVImage returns and has to release it.
    CVPixelBufferRelease(buffer);
  }
  PF_LayerDef frame{};
  frame.data = p8;
  frame.rowbytes = 8;
  frame.width = 2;
  frame.height = 1;
  LogCapture log;
  EXPECT_EQ(CreateCVImage(&frame, nullptr, {-1, 0, 1, 1}), nullptr);
  EXPECT_TRUE(log.contains("Bad origin in 'CreateCVImage'"));
  // The origin is inside the frame this time, but 1 + 2 = 3 goes past the width of 2, so the other
  // message is logged.
  EXPECT_EQ(CreateCVImage(&frame, nullptr, {1, 0, 2, 1}), nullptr);
  EXPECT_TRUE(log.contains("Bad bounding in 'CreateCVImage'"));
}

TEST(Utils, ImagesFromHostFrames) {
  // A 3 × 2 frame whose layer starts at x = 1: the image holds columns 1 and 2 only.
  PF_Pixel16 p16[6] = {{0, 0, 0, 0}, {32768, 32768, 1, 0}, {32768, 0, 0, 16384},
                       {0, 0, 0, 0}, {32768, 0, 32768, 0}, {0, 0, 0, 0}};
  PF_LayerDef frame{};
  frame.data = p16;
  frame.rowbytes = 24;
  frame.width = 3;
  frame.height = 2;
  // Three pixels of 8 bytes make the 24 row bytes. The rectangle selects columns 1 and 2, yet the
  // image's own extent starts at 0, 0.
  auto image = ComQuenlarAEUtils::createCIImage(&frame, 16, {{1, 0}, {2, 2}}, {1, 1});
  ASSERT_TRUE(image);
  EXPECT_EQ(image->extent(), CGRectMake(0, 0, 2, 2));
  auto pixels = ComQuenlarAEUtils::compositionImage(image);
  ASSERT_TRUE(pixels);
  // Bitmap row 0 is the bottom: the frame's top row is row 1. Host white is exactly white, and a
  // channel of 1 is no longer black.
  const float* top = pixels->pixels().data() + 2 * 4;
  EXPECT_FLOAT_EQ(top[0], 1.0f);    // red 32768
  // The expected value is about 3.05e-5 and the tolerance 2e-6, so a channel rounded to 0 or read
  // as 1/65535 would fail.
  EXPECT_NEAR(top[1], 2.0f / 65535.0f, 2e-6);  // green 1
  EXPECT_FLOAT_EQ(top[3], 1.0f);    // alpha 32768
  EXPECT_NEAR(top[4 + 2], 0.5f, 1e-4);  // second column: blue 16384
  // The scale applies to each axis by itself: 2 * 2 = 4 wide and 2 * 0.5 = 1 high.
  auto scaled = ComQuenlarAEUtils::createCIImage(&frame, 16, {{0, 0}, {2, 2}}, {2, 0.5});
  ASSERT_TRUE(scaled);
  EXPECT_EQ(scaled->extent(), CGRectMake(0, 0, 4, 1));
  LogCapture log;
  // In turn: wider than the frame, a right edge at 2 + 2 = 4 over 3, a negative origin, and a far
  // edge at 1 + 2 = 3 over the height of 2.
  for (const fnd::Rect& outside : {fnd::Rect{{0, 0}, {4, 2}}, fnd::Rect{{2, 0}, {2, 2}}, fnd::Rect{{-1, 0}, {2, 2}},
                                   fnd::Rect{{0, 1}, {3, 2}}}) {
    EXPECT_EQ(ComQuenlarAEUtils::createCIImage(&frame, 16, outside, {1, 1}), nullptr);
  }
  EXPECT_TRUE(log.contains("Bad bounding in 'CreateCIImage'"));
  EXPECT_EQ(ComQuenlarAEUtils::createCIImage(&frame, 12, {{0, 0}, {2, 2}}, {1, 1}), nullptr);
  EXPECT_TRUE(log.contains("Bitdepth not supported: 12"));
}

TEST(Cipher, RoundTripAndRefusals) {
  ComQuenlarAECipherContext* ctx = D142185IR07I4556("abcdefghijklmno");
  ASSERT_TRUE(ctx);
  for (size_t n : {size_t(1), size_t(8), size_t(13), size_t(4096)}) {
    fnd::Data plain(n);
    for (size_t i = 0; i < n; ++i) plain[i] = uint8_t(i * 7 + 3);
    auto block = aehost::encipherBundleData(ctx, plain);
    ASSERT_TRUE(block);
    // The data is padded to whole blocks of 8 bytes and a 4-byte trailer follows: 1 byte gives 12,
    // 8 also give 12, 13 give 20 and 4096 give 4100.
    EXPECT_EQ(block->size(), (n + 7) / 8 * 8 + 4);
    // With fewer than 8 bytes of plain data the range below would run past its end.
    if (n >= 8) {
      EXPECT_NE(fnd::Data(block->begin(), block->begin() + 8), fnd::Data(plain.begin(), plain.begin() + 8));
    }
    // The result has exactly n bytes again, so the padding must not show up in it.
    EXPECT_EQ(R87I11Z3A33D2083(ctx, *block), std::optional<fnd::Data>(plain)) << n;
  }
  auto block = *aehost::encipherBundleData(ctx, fnd::Data(16, 1));
  block.back() = 17;  // a stated length reaching into the trailer
  EXPECT_EQ(R87I11Z3A33D2083(ctx, block), std::nullopt);
  // Seven bytes are fewer than the 12 of the smallest enciphered block, 8 of data and 4 of
  // trailer.
  EXPECT_EQ(R87I11Z3A33D2083(ctx, fnd::Data(7)), std::nullopt);
  R0E0Z1841O52VO11(ctx);
  R0E0Z1841O52VO11(nullptr);
  EXPECT_EQ(D142185IR07I4556(nullptr), nullptr);
}

TEST(Settings, DomainDefaultsPlaceAndChangeNotice) {
  ComQuenlarAESettingsController::resetForTesting();
  ComQuenlarAESettingsController::init();
  EXPECT_EQ(ComQuenlarAESettingsController::domainName(), "com.DorvixFx.After Effects");
  // The domain is read directly from the user defaults, past the controller, to show that init has
  // stored the default value there.
  auto stored = fnd::UserDefaults::standardUserDefaults().persistentDomainForName("com.DorvixFx.After Effects");
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored)["forceDownresPreviews"], fnd::Value(false));
  EXPECT_FALSE(ComQuenlarAESettingsController::writeDebugInfo());
  EXPECT_TRUE(ComQuenlarAESettingsController::useHighQuality());

  EXPECT_EQ(ComQuenlarAESettingsController::windowOrigin(), (fnd::Point{16, 16}));
  ComQuenlarAESettingsController::windowDidMove({100, 200});
  // A null value stores nothing, which the lookup of the same key after the reset confirms.
  ComQuenlarAESettingsController::setDefaultData(fnd::Value(), "ignored");
  ComQuenlarAESettingsController::resetForTesting();  // as the next process would see it
  EXPECT_EQ(ComQuenlarAESettingsController::defaultDataForKey("windowLocation"), fnd::Value("100.000000#200.000000"));
  EXPECT_EQ(ComQuenlarAESettingsController::windowOrigin(), (fnd::Point{100, 200}));
  EXPECT_TRUE(ComQuenlarAESettingsController::defaultDataForKey("ignored").isNull());

  int notices = 0;
  // The observer holds the local counter by reference, so it has to be removed before this test
  // returns.
  auto token = fnd::NotificationCenter::defaultCenter().addObserverForName(
      kComQuenlarFxGlobalSettingsChanged, nullptr, [&](const fnd::Notification& n) {
        EXPECT_EQ(n["actionKind"], fnd::Value("forceDownresPreviewsChanged"));
        ++notices;
      });
  ComQuenlarAESettingsController::forceDownresPreviewsCheck(true);
  fnd::NotificationCenter::defaultCenter().removeObserverToken(token);
  EXPECT_EQ(notices, 1);
  EXPECT_TRUE(ComQuenlarAESettingsController::forceDownresPreviews());
}

// The panel: placed where it was left, its check box shows and changes the setting, moving it keeps
// the place; only the main thread may open it.
TEST(Settings, PanelPlacesItselfAndDrivesTheSetting) {
  fnd::RunLoop::main().makeCurrentThreadMain();
  ComQuenlarAESettingsController::resetForTesting();
  // Both values are stored before the panel is shown, because its place and its check box are
  // compared with them. The test above leaves the setting on, hence the explicit false.
  ComQuenlarAESettingsController::setDefaultData("40.000000#50.000000", "windowLocation");
  ComQuenlarAESettingsController::setDefaultData(false, "forceDownresPreviews");
  LogCapture log;
  NSPanel* before = ComQuenlarAESettingsController::settingsPanel();  // another test may have shown it
  if (before) before->orderOut();
  // The join ends the refused call before the checks start. The panel pointer must then be the
  // same as before, so nothing was made or replaced.
  std::thread([] { ComQuenlarAESettingsController::showWindow(); }).join();
  EXPECT_TRUE(log.contains("Call only on main thread!"));
  EXPECT_EQ(ComQuenlarAESettingsController::settingsPanel(), before);
  if (before) {
    EXPECT_FALSE(before->isVisible());
  }

  ComQuenlarAESettingsController::showWindow();
  NSPanel* panel = ComQuenlarAESettingsController::settingsPanel();
  ASSERT_TRUE(panel);
  EXPECT_TRUE(panel->isVisible());
  EXPECT_TRUE(panel->becomesKeyOnlyIfNeeded());
  EXPECT_EQ(panel->frame().origin, (fnd::Point{40, 50}));
  NSButton* box = ComQuenlarAESettingsController::forceDownresPreviewsCheckBox();
  EXPECT_EQ(box->state(), NSControlStateValueOff);

  int notices = 0;
  auto token = fnd::NotificationCenter::defaultCenter().addObserverForName(
      kComQuenlarFxGlobalSettingsChanged, nullptr, [&](const fnd::Notification&) { ++notices; });
  // The click goes through the button's own action, so one click must change the state, store the
  // setting and send a single notice.
  box->performClick(nullptr);
  fnd::NotificationCenter::defaultCenter().removeObserverToken(token);
  EXPECT_EQ(notices, 1);
  EXPECT_EQ(box->state(), NSControlStateValueOn);
  EXPECT_TRUE(ComQuenlarAESettingsController::forceDownresPreviews());

  // No controller method is called here: moving the panel must itself bring the new origin into
  // the settings.
  panel->setFrameOrigin({100, 200});
  EXPECT_EQ(ComQuenlarAESettingsController::defaultDataForKey("windowLocation"), fnd::Value("100.000000#200.000000"));
  auto pixels = appkit::script::renderWindow(panel);
  ASSERT_TRUE(pixels);
}

}  // namespace
}  // namespace aetest
