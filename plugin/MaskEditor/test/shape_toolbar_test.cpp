// The tool bar: its items per host and product, tool tips, tool selection and toggles, collapsing
// with the top edge kept, the Surface-mode rule and the outline-colour swatch and setting.
#include <gtest/gtest.h>

#include "appkit/AppKitScript.h"
#include "appkit/NSColorPanel.h"
#include "foundation/run_loop.h"
#include "maskeditor/MaskEditorEffect.h"
#include "maskeditor/ShapeToolbar.h"
#include "misc/Settings.h"
#include "ProductDocument.h"

namespace {

// Each test loads a product's document through the host and builds a tool bar on it, with a flag
// that says whether the host is Final Cut. Tools are chosen by tag through the bar's own items,
// and the effects are checked on the document, the bar's geometry, the shared colour panel and the
// stored setting. The run loop clock and the AppKit script state are shared by the tests, so the
// test class sets them up and restores them around each one.
struct Fixture {
  explicit Fixture(const std::string& product, bool finalCut = true) {
    doc = loadedDocument(host, product);
    bar = std::make_shared<ComQuenlarFxShapeToolbar>(*doc, finalCut);
  }
  // Flattens the menu to tags in display order, with 0 standing for a separator, so that one
  // vector comparison checks items, order and grouping.
  std::vector<NSInteger> tags() const {
    std::vector<NSInteger> out;
    for (const auto& item : bar->menuItems()) out.push_back(item->isSeparatorItem() ? 0 : item->tag());
    return out;
  }
  // The lookup result is dereferenced at once, so the tag must belong to an item the bar currently
  // lists; this matters after a collapse, when the list is replaced.
  void choose(NSInteger tag) { bar->toolItemSelected(*bar->itemWithTag(tag)); }
  // The host is declared first and the bar last, so the bar is destroyed before the document it
  // refers to.
  ArchivingHost host;
  std::shared_ptr<ComQuenlarFxShapeManager> doc;
  std::shared_ptr<ComQuenlarFxShapeToolbar> bar;
};

class Toolbar : public ::testing::Test {
 protected:
  void SetUp() override {
    appkit::script::reset();
    fnd::RunLoop::main().useManualClock();
  }
  void TearDown() override {
    fnd::RunLoop::main().useRealClock();
    appkit::script::reset();
  }
};

TEST_F(Toolbar, ItemsFollowHostAndProductAndTipsFollowParts) {
  struct Case {
    const char* product;
    bool finalCut;
    std::vector<NSInteger> tags;
  };
  // The list without 8 and 13. Item 8 appears for FUPO and WBLE in Final Cut, and 13 for FUPO in
  // Final Cut alone; YKEM gets this list even there.
  const std::vector<NSInteger> plain = {11, 0, 1, 0, 2, 3, 4, 5, 6, 0, 7, 9, 10};
  for (const Case& c : {Case{"FUPO", true, {11, 0, 1, 0, 2, 3, 4, 5, 6, 13, 0, 7, 8, 9, 10}},
                        Case{"FUPO", false, plain}, Case{"WBLE", true, {11, 0, 1, 0, 2, 3, 4, 5, 6, 0, 7, 8, 9, 10}},
                        Case{"YKEM", true, plain}}) {
    Fixture f(c.product, c.finalCut);
    EXPECT_EQ(f.tags(), c.tags) << c.product << " " << c.finalCut;
  }
  Fixture f("FUPO");
  std::map<NSInteger, std::string> tips;
  // Walks 20 consecutive part codes and keeps those with a tip, keyed by tool tag. FUPO in Final
  // Cut has 15 entries, 3 of them separators, which leaves the 12 tips expected below.
  for (std::int32_t part = ComQuenlarFxShapeToolbar::kFirstPart; part < ComQuenlarFxShapeToolbar::kFirstPart + 20; ++part)
    if (auto tip = f.bar->infoForActivePart(part); !tip.empty()) tips[f.bar->toolForActivePart(part)] = tip;
  EXPECT_EQ(tips.size(), 12u) << "all but the collapsed list's item";
  EXPECT_EQ(tips[1], "Edit Shape & Bezier Points");
  EXPECT_EQ(tips[13], "Color Picker. Open Davor Irizudu Browser to Use");
  // A part code that belongs to no item maps to -1, not to 0, which tags() uses for separators.
  EXPECT_EQ(f.bar->toolForActivePart(5000), -1);
}

TEST_F(Toolbar, ToolsTogglesAndCollapseDoWhatTheirItemsSay) {
  Fixture f("WBLE");
  f.doc->setMode(std::string(maskeditor::kModeTrackShape));
  EXPECT_EQ(f.bar->shapeTool(), 1);
  f.choose(4);
  EXPECT_EQ(f.doc->shapeTool(), 4);
  EXPECT_EQ(f.bar->highlightedItem()->tag(), 4);
  f.bar->didDrag = true;
  f.choose(3);
  EXPECT_EQ(f.doc->shapeTool(), 4) << "a click that ended a drag selects no tool";
  f.bar->didDrag = false;

  // Keyframing: one selected shape keyframes, so both are switched off.
  ASSERT_TRUE(f.doc->addShape(ComQuenlarFxRoundedRectangleShape::initWithBounds({{0.1, 0.1}, {0.2, 0.2}}),
                              f.doc->currentShapeMode()));
  // The shape was added under the current mode, so it is the first one this mode lists; changing
  // the mode before this line would make the lookup miss it.
  auto shape = f.doc->shapesInCurrentMode().at(0);
  shape->setSelected(true);
  shape->setKeyFraming(true);
  f.choose(ComQuenlarFxShapeToolbar::kKeyframing);
  EXPECT_FALSE(shape->isKeyFraming());
  f.choose(ComQuenlarFxShapeToolbar::kKeyframing);
  EXPECT_TRUE(shape->isKeyFraming());

  // The starting value is read first, so the check tests the toggle itself and holds whichever way
  // tracking is set by default.
  const bool tracking = f.doc->shapeTrackingEnabled();
  f.choose(ComQuenlarFxShapeToolbar::kTracker);
  EXPECT_EQ(f.doc->shapeTrackingEnabled(), !tracking);

  // Surface mode disables the drawing tools; leaving it enables them again.
  f.doc->setMode(std::string(maskeditor::kModeAdjustProjection));
  // The bar is told of the change by hand, after the document's mode is set, so that both agree
  // when the enabled states are read.
  f.bar->globalPropertyChanged({{"shapeModeChanged", maskeditor::kModeAdjustProjection}});
  for (NSInteger tag : {2, 3, 4, 5, 6}) EXPECT_FALSE(f.bar->itemWithTag(tag)->isEnabled()) << tag;
  EXPECT_TRUE(f.bar->itemWithTag(1)->isEnabled());
  f.doc->setMode(std::string(maskeditor::kModeProjectionMask));
  f.bar->globalPropertyChanged({{"shapeModeChanged", maskeditor::kModeProjectionMask}});
  for (NSInteger tag : {2, 3, 4, 5, 6}) EXPECT_TRUE(f.bar->itemWithTag(tag)->isEnabled()) << tag;

  // Collapse and expand keep the top edge where it was and hide the editor meanwhile.
  f.bar->setPosition({40, 300});
  // Taken before the collapse, as the reference for both later comparisons.
  const NSRect before = f.bar->bounds();
  f.choose(ComQuenlarFxShapeToolbar::kCollapse);
  EXPECT_TRUE(f.bar->isCollapsed());
  EXPECT_FALSE(f.doc->isVisible());
  ASSERT_EQ(f.bar->menuItems().size(), 1u);
  EXPECT_EQ(f.bar->menuItems()[0]->title(), "Show Mask Editor");
  const NSRect collapsed = f.bar->bounds();
  // The origin is the lower edge, so the top is origin plus height. A bar at y 100 and 200 high
  // has its top at 300; shrunk to a height of 30, it must move up to y 270 to keep it.
  EXPECT_DOUBLE_EQ(collapsed.origin.y + collapsed.size.height, before.origin.y + before.size.height);
  EXPECT_LT(collapsed.size.height, before.size.height);
  // The collapsed list holds a single item, and this tag finds it; the full list must be gone by
  // now.
  f.choose(ComQuenlarFxShapeToolbar::kExpand);
  EXPECT_TRUE(f.doc->isVisible());
  EXPECT_DOUBLE_EQ(f.bar->bounds().origin.y + f.bar->bounds().size.height, before.origin.y + before.size.height);
}

TEST_F(Toolbar, OutlineColourPanelStoresTheColourAndTheSwatchShowsItOverWhiteAndBlack) {
  Fixture f("YKEM");
  int rerenders = 0;
  f.bar->setRerenderHandler([&] { ++rerenders; });
  f.choose(ComQuenlarFxShapeToolbar::kOutlineColor);
  EXPECT_EQ(f.doc->shapeTool(), ComQuenlarFxShapeToolbar::kOutlineColor);
  NSColorPanel* panel = NSColorPanel::sharedColorPanel();
  EXPECT_TRUE(panel->isVisible());
  // Setting the colour on the shared panel stands in for the user's pick. The bar has to store it,
  // since outlineColor() is read without an instance, and ask for one rerender.
  panel->setColor(NSColor::colorWithDeviceRed(1, 0, 0, 0.5));  // the panel sends its action
  EXPECT_NEAR(ComQuenlarFxShapeToolbar::outlineColor()->redComponent(), 1, 1e-6);
  EXPECT_NEAR(ComQuenlarFxShapeToolbar::outlineColor()->alphaComponent(), 0.5, 1e-6);
  EXPECT_TRUE(ComQuenlarFxSettingsController::defaultDataForKey("shapeOutlineColor").data());
  EXPECT_EQ(rerenders, 1);
  panel->close();  // closing the panel goes back to the arrow
  EXPECT_EQ(f.doc->shapeTool(), 1);
  // One rerender came from the new colour and the second from closing the panel.
  EXPECT_EQ(rerenders, 2);

  auto rep = f.bar->itemWithTag(ComQuenlarFxShapeToolbar::kOutlineColor)->image()->bitmapRepresentation();
  ASSERT_TRUE(rep);
  double r, g, b, a;
  // Bitmap rows count from the top, so 20 - 1 - 4 = 15 is the row 4 above the bottom. Red at alpha
  // 0.5 over white gives red 0.5 + 0.5 = 1 and green 0 + 0.5 = 0.5.
  rep->colorAtX(26, 20 - 1 - 4)->getRed(&r, &g, &b, &a);  // lower right: over white
  EXPECT_NEAR(r, 1, 0.03);
  EXPECT_NEAR(g, 0.5, 0.03);
  // Row 3, near the top. Over black the backdrop adds nothing, so red is 0.5 and green 0; the
  // tolerance of 0.03 leaves room for rounding to the bitmap's colour depth.
  rep->colorAtX(5, 20 - 1 - 16)->getRed(&r, &g, &b, &a);  // upper left: over black
  EXPECT_NEAR(r, 0.5, 0.03);
  EXPECT_NEAR(g, 0, 0.03);
}

}  // namespace
