// The keyframe navigator: stepping to the nearest keyframe over several selected shapes (items and
// the keys J and K), deleting keyframes, enabling and visibility.
#include <gtest/gtest.h>

#include "foundation/run_loop.h"
#include "maskeditor/MaskEditorEffect.h"
#include "maskeditor/ShapeKeyframeController.h"
#include "ProductDocument.h"

namespace {

// Runs the keyframe navigator over a document whose host reports a playhead that the test sets by
// hand. The navigator's jump handler only records the frames it is given and leaves the playhead
// alone, so successive steps start from the same frame. Shapes are put in through a stored record
// and a changed counter, because adding them to the document would leave one per mode.
class PlayheadHost : public ArchivingHost {
 public:
  double playhead = 0;
  double currentTime() override { return playhead; }
};

// Keyframing is switched on first so that each transform set below becomes a keyframe at its
// frame. The translation f / 1000 differs from frame to frame, which keeps the keyframes distinct.
std::shared_ptr<ComQuenlarFxShape> keyframed(std::initializer_list<double> frames) {
  auto s = ComQuenlarFxRoundedRectangleShape::initWithBounds({{0.1, 0.1}, {0.2, 0.2}});
  s->setKeyFraming(true);
  for (double f : frames) {
    double m[9] = {1, 0, 0, 0, 1, 0, f / 1000, 0, 1};
    ComQuenlarFxHGTransform t;
    t.setMatrix(m);
    s->setUserTransform(t, f);
  }
  return s;
}

class Navigator : public ::testing::Test {
 protected:
  void SetUp() override {
    fnd::RunLoop::main().useManualClock();
    doc_ = loadedDocument(host_, "QVRA");
    doc_->removeShapesInArray(doc_->shapes());
    nav_ = std::make_shared<ComQuenlarFxShapeKeyframeController>(*doc_);
    nav_->setGotoHandler([this](double f) { gone_.push_back(f); });
  }
  // The navigator is built on a reference to the document, so it is released before it.
  void TearDown() override {
    nav_.reset();
    doc_.reset();
    fnd::RunLoop::main().useRealClock();
  }
  // A stored record with several shapes in one mode (edits through the rules keep one per mode).
  void load(const std::vector<std::pair<std::shared_ptr<ComQuenlarFxShape>, bool>>& shapes) {
    fnd::Array stored;
    for (const auto& [s, selected] : shapes) {
      s->setSelected(selected);
      stored.push_back(fnd::Value(s));
    }
    host_.put(maskeditor::kRecordParam, fnd::Value(fnd::dict({{"shapes", stored}, {"maxShapeID", 10}})));
    // Raised before use, so the first load writes 2 and the next 3. A counter equal to the
    // document's would make the load keep the old shapes.
    host_.put(maskeditor::kCounterParam, fnd::Value(std::int64_t(++counter_)));
    ASSERT_TRUE(doc_->checkAndLoadFromParameter());
    ASSERT_EQ(doc_->shapesInCurrentMode().size(), shapes.size());
  }
  bool enabled(NSInteger tag) { return nav_->itemWithTag(tag)->isEnabled(); }

  PlayheadHost host_;
  std::shared_ptr<ComQuenlarFxShapeManager> doc_;
  std::shared_ptr<ComQuenlarFxShapeKeyframeController> nav_;
  std::vector<double> gone_;
  std::int64_t counter_ = 1;
};

TEST_F(Navigator, StepsToTheNearestKeyframeOfAllSelectedShapesWithItemsAndKeys) {
  // From frame 55 the selected shapes offer 50 behind and 60 ahead, taken from different shapes.
  // The unselected shape's 54 and 56 are nearer and must be passed over.
  load({{keyframed({20, 60, 100}), true}, {keyframed({30, 50, 70}), true}, {keyframed({54, 56}), false}});
  host_.playhead = 55;

  nav_->menuItemSelected(*nav_->itemWithTag(ComQuenlarFxShapeKeyframeController::kPrevious));
  nav_->menuItemSelected(*nav_->itemWithTag(ComQuenlarFxShapeKeyframeController::kNext));
  bool force = false;
  EXPECT_TRUE(nav_->keyDown({0, 0}, 'J', 0, &force, {}));
  EXPECT_TRUE(nav_->keyDown({0, 0}, 'K', 0x100000, &force, {})) << "modifiers are not looked at";
  EXPECT_FALSE(nav_->keyDown({0, 0}, 'k', 0, &force, {}));
  EXPECT_FALSE(nav_->keyDown({0, 0}, 'j', 0, &force, {}));
  EXPECT_EQ(gone_, (std::vector<double>{50, 60, 50, 60}));

  // Past the last keyframe there is no next one; the items say so before drawing.
  host_.playhead = 100;
  // Enabled states are worked out here and not when the playhead moves, so this call has to come
  // before the items are read.
  nav_->updateItemStates();
  EXPECT_TRUE(enabled(ComQuenlarFxShapeKeyframeController::kPrevious));
  EXPECT_FALSE(enabled(ComQuenlarFxShapeKeyframeController::kNext));
  EXPECT_TRUE(enabled(ComQuenlarFxShapeKeyframeController::kDeleteAtCurrentTime));
  EXPECT_FALSE(nav_->stepToNextKeyframe());
  EXPECT_EQ(gone_.size(), 4u);
  // A click that ended a drag of the navigator does nothing.
  nav_->didDrag = true;
  nav_->menuItemSelected(*nav_->itemWithTag(ComQuenlarFxShapeKeyframeController::kPrevious));
  EXPECT_EQ(gone_.size(), 4u);
}

TEST_F(Navigator, DeletesKeyframesOfSelectedShapesAndHidesWithoutKeyframingSelection) {
  load({{keyframed({10, 20}), false}});
  EXPECT_FALSE(nav_->isVisible()) << "nothing selected";
  nav_->updateItemStates();
  for (NSInteger tag : {1, 2, 3, 4}) EXPECT_FALSE(enabled(tag)) << tag;

  load({{keyframed({10, 20}), true}, {keyframed({20, 30}), true}, {keyframed({20}), false}});
  const auto shapes = doc_->shapesInCurrentMode();
  auto a = shapes[0], b = shapes[1], other = shapes[2];
  EXPECT_TRUE(nav_->isVisible());
  host_.playhead = 20;
  EXPECT_TRUE(nav_->deleteKeyframesAtCurrentTime());
  // Frame 20 is gone from both selected shapes: the first has nothing left after 10, and the
  // second goes straight to 30.
  EXPECT_EQ(a->nextKeyFrameTime(0), 10);
  EXPECT_EQ(a->nextKeyFrameTime(10), std::nullopt);
  EXPECT_EQ(b->nextKeyFrameTime(0), 30);
  EXPECT_TRUE(other->hasKeyframes()) << "unselected shapes keep theirs";
  EXPECT_FALSE(nav_->deleteKeyframesAtCurrentTime()) << "none left at the playhead";

  nav_->menuItemSelected(*nav_->itemWithTag(ComQuenlarFxShapeKeyframeController::kDeleteAll));
  EXPECT_FALSE(a->hasKeyframes());
  EXPECT_FALSE(b->hasKeyframes());
  EXPECT_TRUE(other->hasKeyframes());

  // Both have to be switched off, since one selected shape that keyframes is enough to keep the
  // navigator visible.
  a->setKeyFraming(false);
  b->setKeyFraming(false);
  EXPECT_FALSE(nav_->isVisible()) << "hidden while no selected shape keyframes";
  EXPECT_EQ(nav_->infoForActivePart(999), "");
}

TEST_F(Navigator, ToolTipsFollowTheItemsUnderTheParts) {
  std::vector<std::string> tips;
  // Scans nine part numbers and keeps those with a text. Exactly four may answer; sorting makes
  // the check independent of which part carries which item.
  for (std::int32_t part = ComQuenlarFxShapeKeyframeController::kFirstPart;
       part <= ComQuenlarFxShapeKeyframeController::kFirstPart + 8; ++part)
    if (auto tip = nav_->infoForActivePart(part); !tip.empty()) tips.push_back(tip);
  std::sort(tips.begin(), tips.end());
  EXPECT_EQ(tips, (std::vector<std::string>{"Delete All Keyframes", "Delete Keyframes at Current Time",
                                            "Step to Next Keyframe [K]", "Step to Previous Keyframe [J]"}));
}

}  // namespace
