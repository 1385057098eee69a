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

TEST(RenderEditRace, LoadsAndMasksOnARenderThreadWhileTheMainThreadDrags) {
  ArchivingHost host;
  ComQuenlarFxProductTraits traits;
  traits.product = "YKEM";
  host.put(maskeditor::kRecordParam, fnd::Value(ComQuenlarFxMaskEditorIntegration::defaultRecord(traits)));
  host.put(maskeditor::kCounterParam, fnd::Value(std::int64_t(1)));
  auto doc = std::make_shared<ComQuenlarFxShapeManager>(&host, nullptr);
  doc->setProductTraits(traits);
  ASSERT_TRUE(doc->checkAndLoadFromParameter());
  ASSERT_EQ(doc->shapes().size(), 1u);
  const double before = doc->shapes()[0]->boundsAtTime(0).origin.x;

  std::atomic<bool> stop{false};
  std::atomic<int> masks{0};
  std::thread render([&] {
    while (!stop) {
      doc->checkAndLoadFromParameter();
      const ShapeMask m = doc->computeMask({{0, 0}, {64, 36}}, 64, 36, 0);
      if (m.width == 64) ++masks;
    }
  });
  // The body of the default rectangle is part 2001; canvas and shape space coincide here, so a drag
  // of 0.01 moves it by 0.01.
  bool force = false;
  for (int i = 0; i < 10; ++i) {
    doc->mouseDown({0.5, 0.5}, 2001, 0, &force, FxTimeWithFrame(0));
    doc->mouseDragged({0.505, 0.5}, 2001, 0, &force, FxTimeWithFrame(0));
    doc->mouseDragged({0.51, 0.5}, 2001, 0, &force, FxTimeWithFrame(0));
    doc->mouseUp({0.51, 0.5}, 2001, 0, &force, FxTimeWithFrame(0));
  }
  while (masks < 5) std::this_thread::yield();
  stop = true;
  render.join();
  ASSERT_EQ(doc->shapes().size(), 1u);
  EXPECT_NEAR(doc->shapes()[0]->boundsAtTime(0).origin.x - before, 10 * 0.01, 1e-6);
  EXPECT_EQ(host.value(maskeditor::kCounterParam).integerValue(0), 11) << "one save per release";
}
