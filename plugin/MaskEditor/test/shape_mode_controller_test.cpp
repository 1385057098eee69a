// The editor mode switcher: its items per product, the mode change it makes (and the ones it does
// not), the marked item and its automatic placement.
#include <gtest/gtest.h>

#include "foundation/run_loop.h"
#include "maskeditor/MaskEditorEffect.h"
#include "maskeditor/ShapeModeController.h"
#include "ProductDocument.h"

namespace {

// Each test builds a fixture for one product code: the host yields a loaded document, and the
// switcher is built on that document. The tests act through the switcher, by setMode or by handing
// it one of its own menu items, and then read the result back from the document's mode and dirty
// flag and from the highlighted item. Time stands still unless a test advances the run loop.
struct Fixture {
  explicit Fixture(const std::string& product) {
    doc = loadedDocument(host, product);
    switcher = std::make_shared<ComQuenlarFxShapeModeController>(*doc);
  }
  // Members are destroyed in reverse order, so the switcher goes before the document it was built
  // on, and the host goes last.
  ArchivingHost host;
  std::shared_ptr<ComQuenlarFxShapeManager> doc;
  std::shared_ptr<ComQuenlarFxShapeModeController> switcher;
};

class ModeSwitcher : public ::testing::Test {
 protected:
  void SetUp() override { fnd::RunLoop::main().useManualClock(); }
  void TearDown() override { fnd::RunLoop::main().useRealClock(); }
};

TEST_F(ModeSwitcher, ChangesTheDocumentModeOnlyWhenItDiffersAndMarksIt) {
  Fixture f("WBLE");
  std::vector<std::string> titles;
  for (const auto& item : f.switcher->menuItems()) titles.push_back(item->isSeparatorItem() ? "-" : item->title());
  EXPECT_EQ(titles, (std::vector<std::string>{"3. Mask", "-", "2. Surface", "-", "1. Track"}));

  f.switcher->setMode(std::string(maskeditor::kModeTrackShape));
  // Without this step the mode set above could still count as unsaved, and the dirty checks below
  // could not tell which selection caused a change.
  fnd::RunLoop::main().advance(2);  // the delayed save
  ASSERT_FALSE(f.doc->isDirty());
  // Indexes 1 and 3 are separators, so 4 is "1. Track" and 2 is "2. Surface".
  auto track = f.switcher->menuItems()[4], surface = f.switcher->menuItems()[2];
  EXPECT_EQ(f.switcher->highlightedItem(), track);

  f.switcher->menuItemSelected(*track);
  EXPECT_FALSE(f.doc->isDirty()) << "choosing the current mode changes nothing";
  f.switcher->didDrag = true;
  f.switcher->menuItemSelected(*surface);
  EXPECT_EQ(f.doc->currentShapeMode(), maskeditor::kModeTrackShape) << "a click that ended a drag";
  f.switcher->didDrag = false;
  f.switcher->menuItemSelected(*surface);
  EXPECT_EQ(f.doc->currentShapeMode(), maskeditor::kModeAdjustProjection);
  EXPECT_EQ(f.switcher->currentMode(), maskeditor::kModeAdjustProjection);
  EXPECT_TRUE(f.doc->isDirty());
  EXPECT_EQ(f.switcher->highlightedItem(), surface);

  // The result tells whether the mode changed: clearing Surface gives true, clearing an already
  // empty mode gives false.
  EXPECT_TRUE(f.switcher->setMode(std::nullopt));
  EXPECT_EQ(f.doc->currentShapeMode(), std::nullopt);
  EXPECT_EQ(f.switcher->highlightedItem(), nullptr);
  EXPECT_FALSE(f.switcher->setMode(std::nullopt));
}

TEST_F(ModeSwitcher, ProductsWithoutModesHaveNoItemsAndNoMode) {
  for (const char* product : {"YKEM", "QVRA", "FUPO"}) {
    Fixture f(product);
    EXPECT_TRUE(f.switcher->menuItems().empty()) << product;
    EXPECT_FALSE(f.switcher->isVisible()) << product;
    EXPECT_EQ(f.switcher->currentMode(), std::nullopt) << product;
    // Without a player view the switcher stays unplaced.
    EXPECT_EQ(f.switcher->position().x, -1) << product;
  }
}

}  // namespace
