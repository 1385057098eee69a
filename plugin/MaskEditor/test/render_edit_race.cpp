// Renders load and read the document on their own thread while the main thread edits it. Run under
// the thread sanitizer (the tsan preset), this shows the document's locking; elsewhere it checks that
// both sides finish with a consistent document.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "ArchivingHost.h"
#include "foundation/run_loop.h"
#include "maskeditor/MaskEditorEffect.h"
#include "maskeditor/ShapeManager.h"

namespace {

// A fresh instance of the example effect in the host and its loaded document: one default
// rectangle whose body is part 2001. Canvas and shape space coincide here, so a drag of 0.01
// moves it by 0.01.
struct Instance {
  ArchivingHost host;
  std::shared_ptr<ComQuenlarFxShapeManager> doc;

  Instance() {
    ComQuenlarFxProductTraits traits;
    traits.product = "YKEM";
    host.put(maskeditor::kRecordParam, fnd::Value(ComQuenlarFxMaskEditorIntegration::defaultRecord(traits)));
    host.put(maskeditor::kCounterParam, fnd::Value(std::int64_t(1)));
    doc = std::make_shared<ComQuenlarFxShapeManager>(&host, nullptr);
    doc->setProductTraits(traits);
  }
  double originX() { return doc->shapes()[0]->boundsAtTime(0).origin.x; }
  std::int64_t storedCounter() { return host.value(maskeditor::kCounterParam).integerValue(0); }
  void dragBody() {
    bool force = false;
    doc->mouseDown({0.5, 0.5}, 2001, 0, &force, FxTimeWithFrame(0));
    doc->mouseDragged({0.505, 0.5}, 2001, 0, &force, FxTimeWithFrame(0));
    doc->mouseDragged({0.51, 0.5}, 2001, 0, &force, FxTimeWithFrame(0));
    doc->mouseUp({0.51, 0.5}, 2001, 0, &force, FxTimeWithFrame(0));
  }
};

}  // namespace

TEST(RenderEditRace, LoadsAndMasksOnARenderThreadWhileTheMainThreadDrags) {
  Instance in;
  auto& doc = in.doc;
  ASSERT_TRUE(doc->checkAndLoadFromParameter());
  ASSERT_EQ(doc->shapes().size(), 1u);
  const double before = in.originX();

  std::atomic<bool> stop{false};
  std::atomic<int> masks{0};
  std::thread render([&] {
    while (!stop) {
      doc->checkAndLoadFromParameter();
      const ShapeMask m = doc->computeMask({{0, 0}, {64, 36}}, 64, 36, 0);
      if (m.width == 64) ++masks;
    }
  });
  for (int i = 0; i < 10; ++i) in.dragBody();
  while (masks < 5) std::this_thread::yield();
  stop = true;
  render.join();
  ASSERT_EQ(doc->shapes().size(), 1u);
  EXPECT_NEAR(in.originX() - before, 10 * 0.01, 1e-6);
  EXPECT_EQ(in.storedCounter(), 11) << "one save per release";
}

// The release's save writes the record, then the counter, outside the document's lock; a render
// that loads in either gap sees the document's own previous counter, which is not a change made
// in the host, and must leave the drag and the count of saves alone.
TEST(RenderEditRace, ARenderLoadWhileTheReleaseIsBeingWrittenKeepsTheDrag) {
  for (const FxParameterID gap : {maskeditor::kRecordParam, maskeditor::kCounterParam}) {
    SCOPED_TRACE(gap == maskeditor::kRecordParam ? "before the record" : "between record and counter");
    Instance in;
    ASSERT_TRUE(in.doc->checkAndLoadFromParameter());
    const double before = in.originX();
    int loads = 0;
    in.host.beforeWrite = [&](FxParameterID id) {
      if (id != gap) return;
      std::thread([&] { in.doc->checkAndLoadFromParameter(); }).join();
      ++loads;
    };
    in.dragBody();
    in.host.beforeWrite = nullptr;
    ASSERT_EQ(loads, 1);
    EXPECT_NEAR(in.originX() - before, 0.01, 1e-6) << "the document still shows the drag";
    EXPECT_FALSE(in.doc->isDirty());
    EXPECT_EQ(in.doc->saveID(), 2);
    in.dragBody();
    EXPECT_EQ(in.storedCounter(), 3) << "the next release counts on from the document's own save";
    ASSERT_TRUE(in.doc->checkAndLoadFromParameter());
    EXPECT_NEAR(in.originX() - before, 0.02, 1e-6);
  }
}
