// The mask-editor document in process, over a small host that keeps custom values as keyed archives
// and can refuse writes: the counter protocol and its failures, hostile records, product rules,
// selection, masks against OpenCV, the motion-blurred track transform and the live-information window.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <set>

#include <opencv2/imgproc.hpp>

#include "appkit/NSEvent.h"
#include "foundation/archive.h"
#include "foundation/notification.h"
#include "foundation/run_loop.h"
#include "maskeditor/LiveInfo.h"
#include "maskeditor/MaskEditorEffect.h"
#include "maskeditor/ShapeManager.h"
#include "maskeditor/ShapeProductController.h"
#include "misc/Log.h"
#include "osc/OSCMenu.h"
#include "ArchivingHost.h"

namespace {

using Rules = ComQuenlarFxShapeProductController;

// Tests the document, its product rules and the live-information window in one process. The
// document fixture stores a default record and counter 1 but does not load them, so a test that
// needs the stored shape must load first. Tests then play the host by changing stored values: a
// counter that differs from the document's makes the next load read the record, an equal one does
// not. Delayed saves and fades run on a manual clock. The rule tests mostly call the product
// controller's static functions directly, with traits naming the product.
ComQuenlarFxProductTraits traits(const std::string& product, bool layer = false) {
  ComQuenlarFxProductTraits t;
  t.product = product;
  t.simpleLayerTracker = layer;
  return t;
}

std::shared_ptr<ComQuenlarFxShape> box(double x, double y, double w, double h) {
  return ComQuenlarFxRoundedRectangleShape::initWithBounds({{x, y}, {w, h}});
}

// Gives a closed outline with straight edges through the points; the mask test relies on this when
// it compares the result with OpenCV's filled polygon of the same points.
std::shared_ptr<ComQuenlarFxBezierShape> polygon(const std::vector<NSPoint>& pts) {
  std::vector<BezierRecord> r;
  for (const NSPoint& p : pts) r.push_back({p, {0, 0}, {0, 0}});
  const int linear[3] = {0, 1, 1};
  return ComQuenlarFxBezierShape::initWithPoints(r, linear, 0);
}

class Document : public ::testing::Test {
 protected:
  void SetUp() override {
    fnd::RunLoop::main().useManualClock();
    host_.put(maskeditor::kRecordParam, fnd::Value(ComQuenlarFxMaskEditorIntegration::defaultRecord(traits("YKEM"))));
    host_.put(maskeditor::kCounterParam, fnd::Value(std::int64_t(1)));
    doc_ = std::make_shared<ComQuenlarFxShapeManager>(&host_, nullptr);
    // Set before any load, because loading picks the shapes' features by product.
    doc_->setProductTraits(traits("YKEM"));
  }
  void TearDown() override {
    doc_.reset();
    fnd::RunLoop::main().useRealClock();
  }
  // Falls back to -1, which no test expects, so a missing or unreadable counter cannot pass for a
  // saved one.
  std::int64_t storedCounter() { return host_.value(maskeditor::kCounterParam).integerValue(-1); }

  ArchivingHost host_;
  std::shared_ptr<ComQuenlarFxShapeManager> doc_;
};

TEST_F(Document, CounterProtocolLoadsDefaultsSavesEditsAndReloadsARestoredCounter) {
  ASSERT_TRUE(doc_->checkAndLoadFromParameter());
  ASSERT_EQ(doc_->shapes().size(), 1u);
  EXPECT_EQ(doc_->saveID(), 1);
  EXPECT_EQ(doc_->shapes()[0]->identifier(), 1) << "the first identifier of a fresh document";
  // The archived bytes are kept so that the undo below can put back exactly what the host held.
  const fnd::Data before = host_.stored[maskeditor::kRecordParam];

  ASSERT_TRUE(doc_->addShape(box(0.2, 0.2, 0.3, 0.3), std::nullopt));
  EXPECT_TRUE(doc_->isDirty());
  EXPECT_EQ(host_.writes, 0) << "the save is delayed";
  // Just past the save's delay. The two writes that follow are the record and then its counter.
  fnd::RunLoop::main().advance(1.01);
  EXPECT_FALSE(doc_->isDirty());
  EXPECT_EQ(storedCounter(), 2);
  EXPECT_EQ(host_.writes, 2);
  EXPECT_EQ(host_.actions, 3) << "both writes lie in one host action (the loads take two)";

  // The host restores the earlier values (an undo): the next load reads them again.
  host_.stored[maskeditor::kRecordParam] = before;
  // The document is at 2 by now, so 1 differs and the record is read again. Putting back the
  // record alone would go unnoticed.
  host_.put(maskeditor::kCounterParam, fnd::Value(std::int64_t(1)));
  ASSERT_TRUE(doc_->checkAndLoadFromParameter());
  ASSERT_EQ(doc_->shapes().size(), 1u);
  // The default width, about 1.422, tells the restored shape from the added one, which was 0.3
  // wide.
  EXPECT_NEAR(doc_->shapes()[0]->boundsAtTime(0).size.width, 0.8 * 16 / 9, 1e-3);
  EXPECT_EQ(doc_->saveID(), 1);
  ASSERT_TRUE(doc_->saveToParameter());
  EXPECT_EQ(storedCounter(), 2) << "the next edit writes the restored value plus one";

  // Equal counters: nothing is read.
  host_.stored.erase(maskeditor::kRecordParam);
  // With the record gone, an attempt to read it would lose the shape. True means here that the
  // document is loaded and current, not that something was read; with unsaved edits and equal
  // counters the same call returns false.
  EXPECT_TRUE(doc_->checkAndLoadFromParameter());
  EXPECT_EQ(doc_->shapes().size(), 1u);
}

TEST_F(Document, FailedSavesReportFailureKeepTheEditsAndNeverAnnounceARecordThatWasNotWritten) {
  ASSERT_TRUE(doc_->checkAndLoadFromParameter());
  doc_->addShape(box(0.2, 0.2, 0.3, 0.3), std::nullopt);
  struct Case {
    FxParameterID refused;
    std::int64_t counterAfter;
  };
  // Either refusal leaves the stored counter at 1: the first stops the save before the counter,
  // the second lets the record through and then fails on the counter itself.
  for (const Case c : {Case{maskeditor::kRecordParam, 1}, Case{maskeditor::kCounterParam, 1}}) {
    host_.refuseWrites = {c.refused};
    EXPECT_FALSE(doc_->saveToParameter()) << c.refused;
    EXPECT_TRUE(doc_->isDirty());
    EXPECT_EQ(storedCounter(), c.counterAfter) << "a refused record is never followed by its counter";
    EXPECT_EQ(doc_->saveID(), 1) << "the document compares against what the host still holds";
    // The failed save leaves the edit in place: a load does not replace it.
    EXPECT_FALSE(doc_->checkAndLoadFromParameter());
    ASSERT_EQ(doc_->shapes().size(), 1u);
    // 0.3 is the edit's width; the default shape would show about 1.422.
    EXPECT_NEAR(doc_->shapes()[0]->boundsAtTime(0).size.width, 0.3, 1e-3);
  }
  host_.refuseWrites.clear();
  EXPECT_TRUE(doc_->saveToParameter());
  EXPECT_FALSE(doc_->isDirty());
  // Two failed saves came before, yet the counter is 2 and not 4: a failed save does not use up a
  // number.
  EXPECT_EQ(storedCounter(), 2);
  EXPECT_TRUE(dorvix::recentLogContains("Couldn't write the mask record"));
}

TEST_F(Document, AHostChangeDuringUnsavedEditsWinsOutsideAGesture) {
  ASSERT_TRUE(doc_->checkAndLoadFromParameter());
  // Saving works without an edit as well and raises the counter, which gives the host an older
  // value to go back to below.
  ASSERT_TRUE(doc_->saveToParameter());  // counter 2
  doc_->addShape(box(0.2, 0.2, 0.3, 0.3), std::nullopt);
  ASSERT_TRUE(doc_->isDirty());
  // A counter equal to the document's: the unsaved edits stay.
  EXPECT_FALSE(doc_->checkAndLoadFromParameter());
  EXPECT_NEAR(doc_->shapes()[0]->boundsAtTime(0).size.width, 0.3, 1e-3);
  // The host puts back counter 1 (an undo of the last save) before the delayed save ran.
  host_.put(maskeditor::kCounterParam, fnd::Value(std::int64_t(1)));
  EXPECT_TRUE(doc_->checkAndLoadFromParameter());
  EXPECT_FALSE(doc_->isDirty());
  EXPECT_EQ(doc_->saveID(), 1);
  // Well past the save's delay. Had the pending save survived the load, the counter would now be
  // 2.
  fnd::RunLoop::main().advance(2);
  EXPECT_EQ(storedCounter(), 1) << "the pending save does not overwrite the host's change";
}

TEST_F(Document, HostileRecordsLoadAsFallbacks) {
  // An unknown shape class: the archive is unreadable, the record reads as empty, and counter 1
  // gives the default shape.
  fnd::Data record = *fnd::KeyedArchiver::archivedDataWithRootObject(
      fnd::Value(fnd::Dictionary{{"shapes", fnd::Value(fnd::Array{fnd::Value(std::static_pointer_cast<fnd::Object>(
                                                polygon({{0, 0}, {1, 0}, {0, 1}})))})}}));
  // Both names have 23 characters, so overwriting one with the other leaves the lengths and
  // offsets in the archive intact. Only the class name is wrong, not the archive's structure.
  const std::string from = "ComQuenlarFxBezierShape", to = "ComQuenlarFxMysteryShap";
  auto at = std::search(record.begin(), record.end(), from.begin(), from.end());
  ASSERT_NE(at, record.end());
  std::copy(to.begin(), to.end(), at);
  host_.stored[maskeditor::kRecordParam] = record;
  EXPECT_TRUE(doc_->checkAndLoadFromParameter());
  ASSERT_EQ(doc_->shapes().size(), 1u);
  EXPECT_EQ(doc_->shapes()[0]->className(), "ComQuenlarFxRoundedRectangleShape");

  // Duplicate identifiers and a negative counter: attaching renumbers, and new identifiers stay
  // above every identifier in the document.
  auto a = polygon({{0, 0}, {1, 0}, {0, 1}}), b = polygon({{0, 0}, {1, 0}, {1, 1}});
  a->setIdentifier(5);
  b->setIdentifier(5);
  host_.put(maskeditor::kRecordParam,
            fnd::Value(fnd::Dictionary{{"shapes", fnd::Value(fnd::Array{fnd::Value(a), fnd::Value(b)})},
                                       {"maxShapeID", fnd::Value(std::int64_t(-9))},
                                       {"shapeTrackingEnabled", fnd::Value("maybe")}}));
  // Differs from the document's counter, which the fallback load above left at 1; without that the
  // new record would not be read.
  host_.put(maskeditor::kCounterParam, fnd::Value(std::int64_t(4)));
  EXPECT_TRUE(doc_->checkAndLoadFromParameter());
  const auto shapes = doc_->shapes();
  ASSERT_EQ(shapes.size(), 2u);
  EXPECT_NE(shapes[0]->identifier(), shapes[1]->identifier());
  EXPECT_GT(doc_->newUniqueIdentifier(), std::max(shapes[0]->identifier(), shapes[1]->identifier()));

  // A counter that is not a number reads as 0, which differs from the document's: a fresh read.
  host_.put(maskeditor::kCounterParam, fnd::Value("seven"));
  host_.put(maskeditor::kRecordParam, fnd::Value(fnd::Dictionary{{"shapes", fnd::Value(std::int64_t(3))}}));
  EXPECT_TRUE(doc_->checkAndLoadFromParameter());
  // The shapes entry is a number, so nothing can be installed. Counter 0 also does not bring the
  // default shape that counter 1 gave above.
  EXPECT_TRUE(doc_->shapes().empty());
  EXPECT_TRUE(dorvix::recentLogContains("shapes are not a list"));
}

TEST_F(Document, SelectionToolsAndTabStayInTheCurrentMode) {
  doc_->setProductTraits(traits("WBLE"));
  doc_->setMode(std::string(maskeditor::kModeTrackShape));
  // Adding replaces the shapes of the mode: give each mode its own shape by switching modes.
  ASSERT_TRUE(doc_->addShape(box(0, 0, 0.1, 0.1), std::string(maskeditor::kModeTrackShape)));
  doc_->setMode(std::string(maskeditor::kModeProjectionMask));
  ASSERT_TRUE(doc_->addShape(box(0.2, 0, 0.1, 0.1), std::string(maskeditor::kModeProjectionMask)));
  // The fixture's stored shape was never loaded here, so these two are the whole document: the
  // Track shape at index 0 and the Mask shape at index 1.
  ASSERT_EQ(doc_->shapes().size(), 2u);
  EXPECT_EQ(doc_->shapesInCurrentMode().size(), 1u);

  doc_->setTool(maskeditor::kToolArrow);
  EXPECT_EQ(doc_->selectedShapes().size(), 1u) << "tool 1 selects the shapes of the current mode";
  EXPECT_FALSE(doc_->shapes()[0]->isSelected());
  doc_->setTool(maskeditor::kToolPolygon);
  EXPECT_TRUE(doc_->selectedShapes().empty());

  // Tab always leaves a visible selection: the other mode's shape is never picked.
  bool force = false;
  // Repeated because the mode has a single shape: Tab has to come back to it each time instead of
  // moving on to the hidden one or to no selection.
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(doc_->keyDown({0, 0}, 9, 0, &force, FxTimeWithFrame(0)));
    ASSERT_EQ(doc_->selectedShapes().size(), 1u);
  }
  // Delete in Mask mode removes the selection; the Track shape stays.
  EXPECT_TRUE(doc_->keyDown({0, 0}, 127, 0, &force, FxTimeWithFrame(0)));
  ASSERT_EQ(doc_->shapes().size(), 1u);
  EXPECT_EQ(doc_->shapes()[0]->mode(), maskeditor::kModeTrackShape);
  // Surface mode deletes nothing.
  doc_->setMode(std::string(maskeditor::kModeAdjustProjection));
  EXPECT_TRUE(Rules::allowDeleteShapes(doc_->shapes(), *doc_, doc_->currentShapeMode()).empty());
}

TEST_F(Document, TabCyclesForwardAndBackWithWrapping) {
  // Without modes the shapes live side by side when they are installed by a load.
  auto a = box(0, 0, 0.1, 0.1), b = box(0.2, 0, 0.1, 0.1), c = box(0.4, 0, 0.1, 0.1);
  host_.put(maskeditor::kRecordParam,
            fnd::Value(fnd::Dictionary{{"shapes", fnd::Value(fnd::Array{fnd::Value(a), fnd::Value(b), fnd::Value(c)})}}));
  host_.put(maskeditor::kCounterParam, fnd::Value(std::int64_t(3)));
  ASSERT_TRUE(doc_->checkAndLoadFromParameter());
  const auto shapes = doc_->shapes();
  ASSERT_EQ(shapes.size(), 3u);
  // The shape at index 2 owns parts 4000 to 4999.
  EXPECT_EQ(doc_->shapeForPart(4001, 0), shapes[2]);
  EXPECT_EQ(doc_->shapeForPart(3001, 0), shapes[1]);
  EXPECT_FALSE(doc_->shapeForPart(5001, 0));
  bool force = false;
  shapes[2]->setSelected(true);
  doc_->keyDown({0, 0}, 9, 0, &force, FxTimeWithFrame(0));
  EXPECT_EQ(doc_->selectedShape(), shapes[0]) << "after the last comes the first";
  // The option key reverses the direction, so from index 0 the step wraps back to index 2.
  doc_->keyDown({0, 0}, 9, kFxModifierKey_OPTION, &force, FxTimeWithFrame(0));
  EXPECT_EQ(doc_->selectedShape(), shapes[2]) << "before the first comes the last";
  doc_->keyDown({0, 0}, 229, 0, &force, FxTimeWithFrame(0));
  // Key 229 selects all three. Asking for the one selected shape then gives null rather than an
  // arbitrary one of them.
  EXPECT_EQ(doc_->selectedShapes().size(), 3u);
  EXPECT_FALSE(doc_->selectedShape()) << "no single selected shape";
}

TEST_F(Document, MaskIsTheUnionOfMaskShapesAndMatchesOpenCV) {
  ASSERT_TRUE(doc_->checkAndLoadFromParameter());
  // A 200 x 100 pixel mask over shape space of height 1 (so 1 shape unit = 100 pixels).
  const std::vector<NSPoint> tri{{0.103, 0.121}, {1.712, 0.304}, {0.905, 0.877}};
  const std::vector<NSPoint> quad{{1.2, 0.1}, {1.9, 0.15}, {1.85, 0.9}, {1.3, 0.7}};
  host_.put(maskeditor::kRecordParam,
            fnd::Value(fnd::Dictionary{{"shapes", fnd::Value(fnd::Array{fnd::Value(polygon(tri)), fnd::Value(polygon(quad))})}}));
  host_.put(maskeditor::kCounterParam, fnd::Value(std::int64_t(2)));
  ASSERT_TRUE(doc_->checkAndLoadFromParameter());
  // Version-1 shapes of this product take the plain mask set (and version 2).
  for (const auto& s : doc_->shapes()) {
    EXPECT_TRUE(s->hasFeature("featureMask"));
    EXPECT_EQ(s->version(), 2);
  }
  const ShapeMask mask = doc_->computeMask({{0, 0}, {200, 100}}, 200, 100, 0);
  // Wraps the mask's own memory without copying, so `mask` must outlive `got`. The cast is needed
  // because the constructor takes a non-const pointer; the pixels are only read. It also relies on
  // rows of exactly 200 bytes without padding.
  cv::Mat got(100, 200, CV_8U, const_cast<std::uint8_t*>(mask.alpha.data()));
  cv::Mat expected(100, 200, CV_8U, cv::Scalar(0));
  for (const auto* poly : {&tri, &quad}) {
    std::vector<cv::Point> pts;
    // Scales to pixels, then takes off half a pixel because OpenCV puts pixel centres on whole
    // coordinates, and multiplies by 256 for the 8 fractional bits given to fillPoly. For x =
    // 0.103: 10.3, then 9.8, then 2508.8, rounded to 2509.
    for (const NSPoint& p : *poly) pts.emplace_back(int(std::lround((p.x * 100 - 0.5) * 256)), int(std::lround((p.y * 100 - 0.5) * 256)));
    // One call per polygon, which makes a union. The triangle's tip at (1.712, 0.304) lies inside
    // the quadrilateral, and filling both in a single call would clear the overlap under OpenCV's
    // even-odd rule.
    cv::fillPoly(expected, std::vector<std::vector<cv::Point>>{pts}, cv::Scalar(255), cv::LINE_8, 8);
  }
  cv::Mat grown, shrunk, diff;
  const cv::Mat k = cv::getStructuringElement(cv::MORPH_RECT, {3, 3});
  cv::dilate(expected, grown, k);
  cv::erode(expected, shrunk, k);
  cv::bitwise_xor(got, expected, diff);
  // Dilated minus eroded leaves a band along the outline about one pixel to each side. Differences
  // there are dropped because two rasterisers may round edge pixels differently; inside and
  // outside must match exactly.
  diff.setTo(0, grown - shrunk);
  // The triangle alone covers about 5350 pixels, so 4000 is a floor that a nearly empty mask
  // cannot reach.
  EXPECT_GT(cv::countNonZero(got), 4000);
  EXPECT_EQ(cv::countNonZero(diff), 0) << "beyond one pixel of edge";

  // No mask shape: fully transparent.
  doc_->shapes()[0]->setFeatures({});
  doc_->shapes()[1]->setFeatures({});
  const ShapeMask none = doc_->computeMask({{0, 0}, {200, 100}}, 200, 100, 0);
  EXPECT_TRUE(std::all_of(none.alpha.begin(), none.alpha.end(), [](std::uint8_t a) { return a == 0; }));
}

// --- product rules ---

TEST(ProductRules, DefaultShapesFeaturesAndModesPerProduct) {
  struct Case {
    const char* product;
    bool layer;
    const char* shapeClass;
    double x, w;  // in units of the aspect ratio a
    const char* feature;
    const char* absent;
  };
  const double a = 16.0 / 9.0;
  // Positions and widths scale with the aspect ratio: HJOZ's 0.3 and 0.4 become about 0.533 and
  // 0.711. A width of 0 marks the row whose bounds are not checked.
  for (const Case& c : {Case{"HJOZ", false, "ComQuenlarFxRoundedRectangleShape", 0.3, 0.4, "featureRotationHandleDown", "featureMask"},
                        Case{"WBLE", true, "ComQuenlarFxRoundedRectangleShape", 0.1, 0.8, "featureTrackFennick", "featureMask"},
                        Case{"QVRA", false, "ComQuenlarFxRoundedRectangleShape", 0.1, 0.8, "featureMask", "featureProjection"},
                        Case{"FUPO", false, "ComQuenlarFxRoundedRectangleShape", 0.3, 0.4, "featureLinkApplyHomography", "featureMaskCompositionMode"},
                        Case{"GIMW", false, "ComQuenlarFxRoundedRectangleShape", 0.1, 0.8, "featureUserTransform", "featureTrackFennick"},
                        Case{"WBLE", false, "ComQuenlarFxProjectionShape", 0, 0, "featureProjection", "featureTrackFennick"}}) {
    const auto shapes = Rules::defaultShapesForEffect(traits(c.product, c.layer), 1920, 1080);
    ASSERT_EQ(shapes.size(), 1u) << c.product;
    EXPECT_EQ(shapes[0]->className(), c.shapeClass) << c.product;
    EXPECT_TRUE(shapes[0]->hasFeature(c.feature)) << c.product;
    EXPECT_FALSE(shapes[0]->hasFeature(c.absent)) << c.product;
    if (c.w > 0) {
      const NSRect b = shapes[0]->boundsAtTime(0);
      EXPECT_NEAR(b.origin.x, c.x * a, 1e-3) << c.product;
      EXPECT_NEAR(b.size.width, c.w * a, 1e-3) << c.product;
    }
  }
  // The layer variant of WBLE behaves as a product of its own: it has no default mode, starts from
  // a rectangle instead of a surface, uses track model 0 and turns rendering off during shape
  // editing.
  EXPECT_EQ(Rules::defaultModeForEffect(traits("WBLE")), std::optional<std::string>(maskeditor::kModeTrackShape));
  EXPECT_FALSE(Rules::defaultModeForEffect(traits("WBLE", true)));
  EXPECT_EQ(Rules::modeControllerMenuForEffect(traits("WBLE")).size(), 5u);
  EXPECT_TRUE(Rules::modeControllerMenuForEffect(traits("QVRA")).empty());
  EXPECT_EQ(Rules::defaultShapeTrackerPropertyForKey("trackModel", traits("WBLE")).integerValue(-1), 1);
  EXPECT_EQ(Rules::defaultShapeTrackerPropertyForKey("trackModel", traits("WBLE", true)).integerValue(-1), 0);
  // An unknown key gives a null value and a log line, so callers have to cope with null.
  EXPECT_TRUE(Rules::defaultShapeTrackerPropertyForKey("colour", traits("WBLE")).isNull());
  EXPECT_TRUE(dorvix::recentLogContains("Unexpected property key: colour"));
  EXPECT_FALSE(Rules::disableRenderingDuringShapeEditingForEffect(traits("WBLE")));
  EXPECT_TRUE(Rules::disableRenderingDuringShapeEditingForEffect(traits("WBLE", true)));
}

TEST(ProductRules, ArchivedVersionOneShapesTakeTheProductsSet) {
  for (const char* product : {"QVRA", "FUPO"}) {
    auto s = box(0, 0, 1, 1);
    // A marker that no product's set contains, to show whether the features were replaced or kept.
    s->setFeatures({{"old", fnd::Value(true)}});
    // Passed by pointer so that an archive without shapes can be given as null, which yields an
    // empty list.
    ComQuenlarFxShapeProductController::Shapes in{s};
    const auto out = Rules::shapesFromArchive(&in, traits(product));
    ASSERT_EQ(out.size(), 1u);
    if (std::string(product) == "QVRA") {
      EXPECT_TRUE(out[0]->hasFeature("featureTrackFennick"));
      EXPECT_EQ(out[0]->version(), 2);
    } else {
      EXPECT_TRUE(out[0]->hasFeature("old")) << "unchanged";
      EXPECT_EQ(out[0]->version(), 1);
    }
  }
  EXPECT_TRUE(Rules::shapesFromArchive(nullptr, traits("QVRA")).empty());
}

TEST_F(Document, AddingFollowsTheModeRulesAndReplacesTheModesShapes) {
  doc_->setProductTraits(traits("WBLE"));
  doc_->setMode(std::string(maskeditor::kModeAdjustProjection));
  const NSPoint corners[4] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
  auto surface = ComQuenlarFxProjectionShape::initWithPoints(corners, nullptr);
  std::string error;
  EXPECT_FALSE(doc_->addShape(box(0, 0, 1, 1), std::string(maskeditor::kModeAdjustProjection), &error));
  EXPECT_EQ(error, "In Surface Mode only pasting of Surface shapes is allowed.");
  EXPECT_TRUE(doc_->addShape(surface, std::string(maskeditor::kModeAdjustProjection), &error));
  // The same string still held the refusal's message, so this also shows that a successful add
  // clears it.
  EXPECT_TRUE(error.empty());
  EXPECT_TRUE(surface->hasFeature("featureProjection"));
  doc_->setMode(std::string(maskeditor::kModeTrackShape));
  EXPECT_FALSE(doc_->addShape(ComQuenlarFxProjectionShape::initWithPoints(corners, nullptr),
                              std::string(maskeditor::kModeTrackShape), &error));
  EXPECT_EQ(error, "In Track Mode only pasting of non Surface shapes is allowed.");

  // Switches to a product without these modes while the document still holds the surface. The adds
  // below replace whatever is there, leaving one shape.
  doc_->setProductTraits(traits("HJOZ"));
  doc_->setMode(std::nullopt);
  ASSERT_TRUE(doc_->addShape(box(0, 0, 1, 1), std::nullopt));
  auto last = box(0, 0, 0.5, 0.5);
  ASSERT_TRUE(doc_->addShape(last, std::nullopt));
  ASSERT_EQ(doc_->shapes().size(), 1u) << "a HJOZ document holds only the shape added last";
  EXPECT_EQ(doc_->shapes()[0], last);
  EXPECT_FALSE(doc_->addShape(nullptr, std::nullopt));
  EXPECT_TRUE(dorvix::recentLogContains("shape = nil"));
}

TEST_F(Document, HintsAndTheSurfaceSetUpFollowTheModes) {
  doc_->setProductTraits(traits("WBLE"));
  struct Case {
    const char* mode;
    int tool;
    const char* starts;  // "" for no message
  };
  for (const Case& c : {Case{maskeditor::kModeTrackShape, 1, "Please create a shape for tracking"},
                        Case{maskeditor::kModeTrackShape, 3, ""},
                        Case{maskeditor::kModeAdjustProjection, 3, "Please switch to 'Track' mode first"},
                        Case{maskeditor::kModeProjectionMask, 1, "Optionally create a shape for masking."}}) {
    const std::string text = Rules::userMessageForShapeManager(*doc_, std::string(c.mode), c.tool);
    // rfind with position 0 tests for a prefix. An empty prefix matches any text, so rows that
    // expect no message need the separate check below.
    EXPECT_EQ(text.rfind(c.starts, 0), 0u) << c.mode << " " << c.tool << ": " << text;
    if (!*c.starts) {
      EXPECT_TRUE(text.empty());
    }
  }
  doc_->setMode(std::string(maskeditor::kModeTrackShape));
  doc_->setTool(1);
  ASSERT_TRUE(doc_->userMessage());
  EXPECT_EQ(doc_->userMessage()->part(), 11);
  doc_->setProductTraits(traits("QVRA"));
  EXPECT_TRUE(Rules::userMessageForShapeManager(*doc_, std::string(maskeditor::kModeTrackShape), 1).empty());

  // Entering Surface mode places the unplaced surface on the Track shape's four nodes.
  doc_->setProductTraits(traits("WBLE"));
  ASSERT_TRUE(doc_->addShape(polygon({{0, 0}, {2, 0}, {2, 1}, {0, 1}}), std::string(maskeditor::kModeTrackShape)));
  doc_->setMode(std::string(maskeditor::kModeAdjustProjection));
  const auto surfaces = Rules::defaultShapesForEffect(traits("WBLE"), 1920, 1080);
  ASSERT_TRUE(doc_->addShape(surfaces[0], std::string(maskeditor::kModeAdjustProjection)));
  // A different tool is chosen so that the return to tool 1 on entering Surface mode can be seen.
  doc_->setTool(maskeditor::kToolBox);
  // The surface was added after the mode had been entered, so leaving and entering again is what
  // triggers its placement.
  doc_->setMode(std::string(maskeditor::kModeTrackShape));
  doc_->setMode(std::string(maskeditor::kModeAdjustProjection));
  EXPECT_EQ(doc_->shapeTool(), 1);
  // The pointer is borrowed: `surfaces` and the document keep the shape alive while its corners
  // are read.
  auto* surface = dynamic_cast<ComQuenlarFxProjectionShape*>(surfaces[0].get());
  ASSERT_TRUE(surface);
  EXPECT_TRUE(surface->isSelected());
  EXPECT_EQ(surface->corners()[0].x, 0);
  EXPECT_EQ(surface->corners()[0].y, 1);
  // Corners run (0,1), (2,1), (2,0), (0,0), so index 2 is the node diagonally across from the
  // first.
  EXPECT_EQ(surface->corners()[2].x, 2);
  // A Mask shape follows the surface's external transform; without a surface it is the identity.
  TTime zero;
  auto mask = box(0, 0, 1, 1);
  mask->setMode(maskeditor::kModeProjectionMask);
  EXPECT_TRUE(Rules::externalTransformForShape(mask.get(), *doc_, zero)->isValid());
  doc_->setProductTraits(traits("GIMW"));
  EXPECT_NEAR(Rules::externalTransformForShape(mask.get(), *doc_, zero)->transformPoint({0.3, 0.4}).y, 0.4, 1e-12);
}

TEST(ProductRules, SurfaceCornersFollowTheTrackShapesNodesInAngleOrder) {
  // Four nodes around their centroid, sorted by atan2(dx, dy), starting with the second.
  auto track = polygon({{0, 0}, {2, 0}, {2, 1}, {0, 1}});
  auto corners = Rules::surfaceCornersForTrackShape(*track, 0);
  ASSERT_EQ(corners.size(), 4u);
  // Angles: (0,0) -2.03, (2,0) 2.03, (2,1) 1.11, (0,1) -1.11 -> sorted (0,0) (0,1) (2,1) (2,0).
  EXPECT_EQ(corners[0].x, 0);
  // Starting with the second of the sorted nodes puts (0,1) first and moves (0,0), the smallest
  // angle, to the end.
  EXPECT_EQ(corners[0].y, 1);
  EXPECT_EQ(corners[3].x, 0);
  EXPECT_EQ(corners[3].y, 0);
  // Nodes at equal angles (two on one ray from the centroid) still give four corners.
  auto degenerate = polygon({{0, 0}, {1, 1}, {2, 2}, {3, 3}});
  // The centroid is (1.5, 1.5), so the four nodes have only two different angles. Keying them by
  // angle in a map would drop two, and callers read four corners.
  corners = Rules::surfaceCornersForTrackShape(*degenerate, 0);
  EXPECT_EQ(corners.size(), 4u);
  // A rectangle has no node handles: its bounds, from (x, y + h).
  corners = Rules::surfaceCornersForTrackShape(*box(1, 2, 3, 4), 0);
  // For x 1, y 2, width 3 and height 4 the first corner is (1, 2 + 4) = (1, 6), and index 2 is the
  // opposite one, (1 + 3, 2) = (4, 2).
  EXPECT_NEAR(corners[0].x, 1, 1e-3);
  EXPECT_NEAR(corners[0].y, 6, 1e-3);
  EXPECT_NEAR(corners[2].x, 4, 1e-3);
  EXPECT_NEAR(corners[2].y, 2, 1e-3);
}

// --- the track transform with motion blur ---

class FakeTrack : public ComQuenlarFxShapeTrackingControllerBase {
 public:
  int samples = 4;
  // Looked up by exact equality, which works because the tests use whole seconds. A second that is
  // absent means a frame without a track sample.
  std::map<double, double> shiftAt;  // media second -> x translation
  fnd::Value trackingData() override { return {}; }
  void readTrackingData(const fnd::Value&) override {}
  void globalPropertyChanged(const fnd::Dictionary&) override {}
  void setVisible(bool) override {}
  int motionBlurSamples() override { return samples; }
  double shutterAngle() override { return 180; }
  HGTransformPtr trackTransformAtMediaTime(double s, bool) override {
    auto it = shiftAt.find(s);
    if (it == shiftAt.end()) return nullptr;
    auto t = ComQuenlarFxHGTransform::transform();
    t->translateXBy(it->second, 0);
    return t;
  }
  // The sample number is the second itself, and -1 stands for no sample; this keeps the conversion
  // back, which returns its argument, consistent.
  double sampleNumberAtMediaTime(double s, bool) override { return shiftAt.count(s) ? s : -1; }
  std::optional<double> mediaTimeAtSampleNumber(double n) override { return n; }
  void removeTrackTransformationsAtTime(double) override {}
};

// Media seconds equal timeline frames here (a frame host: no effect, no frame duration).
class FrameClock : public MediaTimeAccess {
 public:
  // Turns a frame number straight into as many seconds, so frame 5 finds the entry at second 5.
  CMTime mediaTimeForRenderTime(FxTime t) override { return CMTimeMakeWithSeconds(t.frame, 600); }
  void getRenderTime(FxTime*, CMTime) override {}
};

TEST_F(Document, MotionBlurBlendsTheNeighbouringSampleAndMissingTracksAreIdentity) {
  auto track = std::make_shared<FakeTrack>();
  track->shiftAt = {{4, 10}, {5, 20}};
  doc_->setShapeTrackingController(track);
  FrameClock clock;
  TTime t;
  t.mediaTimeAccess = &clock;
  t.frame = 5;
  t.fxTime = FxTimeWithFrame(5);
  // h = 0.25, t = 0.0625: from the previous sample to the frame's with the mix 0.8125.
  auto blended = doc_->trackTransformAtTime(t);
  ASSERT_TRUE(blended);
  // The shifts are 10 at the previous sample and 20 at the frame's own, so the mix gives 18.125.
  // Either sample alone would give 10 or 20.
  EXPECT_NEAR(blended->transformPoint({0, 0}).x, 10 + 0.8125 * 10, 1e-6);
  // Without a previous transform the partner is the frame's own.
  track->shiftAt.erase(4);
  // Blending 20 with itself gives 20; treating the missing neighbour as the identity would pull
  // the result towards 0.
  EXPECT_NEAR(doc_->trackTransformAtTime(t)->transformPoint({0, 0}).x, 20, 1e-6);
  // One sample: the transform at the render time itself.
  track->samples = 1;
  EXPECT_NEAR(doc_->trackTransformAtTime(t)->transformPoint({0, 0}).x, 20, 1e-6);
  // No track sample: identity.
  track->samples = 4;
  t.frame = 9;
  // Frame 9 has no sample. The point stays at 3, so a missing track moves nothing and a caller
  // still gets a usable transform, unlike the case without a controller below.
  EXPECT_NEAR(doc_->trackTransformAtTime(t)->transformPoint({3, 0}).x, 3, 1e-9);
  // Products without tracking have no controller: none, and the rules substitute the identity.
  doc_->setShapeTrackingController(nullptr);
  EXPECT_FALSE(doc_->trackTransformAtTime(t));
}

// --- registry and notifications ---

TEST_F(Document, LoadingReannouncesTheCurrentDocumentAndReleaseAnnouncesNone) {
  std::vector<fnd::Dictionary> seen;
  auto token = fnd::NotificationCenter::defaultCenter().addObserverForName(
      maskeditor::kShapeManagerChanged, nullptr, [&](const fnd::Notification& n) { seen.push_back(n.userInfo); });
  ComQuenlarFxShapeManager::currentShapeManagerHasChanged(doc_);
  ASSERT_TRUE(doc_->checkAndLoadFromParameter());
  // Notifications are delivered from the run loop, so it has to run before the list is read.
  fnd::RunLoop::main().runUntilIdle();
  ASSERT_GE(seen.size(), 2u);
  const fnd::Dictionary& last = seen.back();
  ASSERT_TRUE(last.count("newShapeManager") && last.count("oldShapeManager"));
  // A load changes the contents and not which document is current. Observers can tell by the old
  // and the new entry naming the same object.
  EXPECT_EQ(last.at("newShapeManager").object(), last.at("oldShapeManager").object());
  // Emptied before the release because these dictionaries carry the document as an object; `last`
  // refers into the list and must not be used after this.
  seen.clear();
  doc_.reset();
  fnd::RunLoop::main().runUntilIdle();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].empty());
  // The registry does not keep the document alive: once the fixture lets go, no document is
  // current and the announcement carries no entries.
  EXPECT_FALSE(ComQuenlarFxShapeManager::currentShapeManager());
  fnd::NotificationCenter::defaultCenter().removeObserverToken(token);
}

// --- live information ---

TEST(LiveInfo, PlacementStaysOnScreenOnBothSides) {
  fnd::RunLoop::main().useManualClock();
  auto info = ComQuenlarFxLiveInfo::liveInfo();
  info->setString("Width: 60 Height: 40");
  const NSSize s = info->frame().size;
  EXPECT_NEAR(s.width, info->textField()->frame().size.width + 10, 1e-9);
  const NSRect v = NSScreen::mainScreen()->visibleFrame();
  const NSPoint mid = info->optimalPositionWithMousePosition({500, 500});
  // Away from the edges the window sits 16 points right of and above the pointer: 500 + 16 = 516.
  EXPECT_EQ(mid.x, 516);
  EXPECT_EQ(mid.y, 516);
  // 10 points from the right edge and near the top: mirrored left of and below the pointer.
  const NSPoint m{v.origin.x + v.size.width - 10, v.origin.y + v.size.height - 5};
  const NSPoint edge = info->optimalPositionWithMousePosition(m);
  // Mirroring has to take off the window's own width as well as the gap of 16. Taking off the gap
  // alone would leave the window under the pointer.
  EXPECT_EQ(edge.x + s.width, m.x - 16) << "the whole window stays left of the pointer";
  EXPECT_EQ(edge.y, m.y - s.height - 16);
  fnd::RunLoop::main().useRealClock();
}

TEST(LiveInfo, TimedHideFadesOnceAndAnImmediateHideEndsAtZero) {
  fnd::RunLoop::main().useManualClock();
  auto info = ComQuenlarFxLiveInfo::liveInfo();
  info->setString("");
  EXPECT_TRUE(info->isVisible());
  fnd::RunLoop::main().advance(3);
  // Setting the text already started a timed hide at 0. Restarting it at 3 means that at 6.5 only
  // 3.5 seconds have passed and the window is still opaque; the first timer would have been due by
  // then. At 7.1, after 4.1 seconds, the fade has begun.
  info->triggerTimedHide();  // replaces the pending one
  fnd::RunLoop::main().advance(3.5);
  EXPECT_EQ(info->alphaValue(), 1.0);
  EXPECT_FALSE(info->isFading());
  fnd::RunLoop::main().advance(0.6);
  EXPECT_TRUE(info->isFading());
  info->hideWithAnimation(true);  // no second fade
  fnd::RunLoop::main().advance(0.2);
  const double midway = info->alphaValue();
  EXPECT_GT(midway, 0.0);
  EXPECT_LT(midway, 1.0);
  // Cuts the running fade short. Opacity must end at 0 and the fade must count as over, or a later
  // step could still change the window.
  info->hideWithAnimation(false);
  EXPECT_EQ(info->alphaValue(), 0.0);
  EXPECT_FALSE(info->isFading());
  // Dropped by its owner during a fade, the window lives until the fade ends.
  auto other = ComQuenlarFxLiveInfo::liveInfo();
  // Watches the window without owning it, so the test can tell when the last owner, the fade
  // itself, lets go.
  std::weak_ptr<ComQuenlarFxLiveInfo> weak = other;
  other->hideWithAnimation(true);
  other.reset();
  EXPECT_FALSE(weak.expired());
  fnd::RunLoop::main().advance(1);
  EXPECT_TRUE(weak.expired());
  fnd::RunLoop::main().useRealClock();
}

}  // namespace
