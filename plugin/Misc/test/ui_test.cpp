// The plug-in's alert and dark button cell, driven as a person would.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "appkit/AppKitScript.h"
#include "misc/Alert.h"
#include "misc/ButtonCell.h"
#include "foundation/run_loop.h"

namespace {

using namespace appkit::script;

// Each test starts on a main run loop bound to its own thread, with a manual clock at 0. Resetting
// before and after keeps one test's scripted state from reaching the next.
class UITest : public ::testing::Test {
 protected:
  void SetUp() override {
    fnd::RunLoop::main().makeCurrentThreadMain();
    fnd::RunLoop::main().useManualClock(0);
    reset();
  }
  void TearDown() override { reset(); }
};

TEST_F(UITest, AlertOffersOnlyTheButtonsItWasGivenAndRunsOnTheMainThread) {
  auto a = ComQuenlarFxAlert::alertWithMessageText("Tracking failed", "Retry", "", "Cancel", "The region left the frame.");
  EXPECT_EQ(a->alert()->buttonTitles(), (std::vector<std::string>{"Retry", "Cancel"}));
  EXPECT_EQ(ComQuenlarFxAlert::alertWithMessageText("Note", "", "", "", "")->alert()->buttonTitles(),
            (std::vector<std::string>{"OK"}));

  // Set before the worker starts, because the alert is answered while the loop below runs. The
  // empty title gets no button, so the second button is Cancel.
  answerAlertsWith(NSAlertSecondButtonReturn);
  std::atomic<bool> done{false};
  std::thread worker([&] {
    a->runModal();  // hops to the main thread and waits there
    done = true;
  });
  // The worker waits for this thread, so the loop has to be run here before join; joining first
  // would leave both waiting. The turn count bounds the loop.
  for (int i = 0; i < 100000 && !done; ++i) fnd::RunLoop::main().runOnce();
  worker.join();
  EXPECT_EQ(a->lastResponse(), NSAlertSecondButtonReturn);
  ASSERT_EQ(alertLog().size(), 1u);
  EXPECT_EQ(alertLog()[0].message, "Tracking failed");
}

TEST_F(UITest, DarkButtonCellDrawsDarkAndStillClicks) {
  auto win = std::make_shared<NSWindow>(NSMakeRect(100, 100, 120, 60), NSWindowStyleMaskTitled);
  win->makeKeyAndOrderFront();
  auto button = std::make_shared<NSButton>(NSMakeRect(10, 10, 100, 30), ComQuenlarFxButtonCell::initTextCell("Track"));
  int clicks = 0;
  NSObject target;
  target.setActionHandler("track:", [&](NSObject*) { ++clicks; });
  button->setTarget(&target);
  button->setAction("track:");
  win->contentView()->addSubview(button);
  click(button.get(), {50, 15});
  run();
  EXPECT_EQ(clicks, 1);
  // Six points from the left edge, to hit the bezel rather than the title.
  const auto bezel = pixelAt(button.get(), {6, 15});
  EXPECT_LT(bezel[0], 80);
  EXPECT_EQ(button->cell()->className(), "ComQuenlarFxButtonCell");
}

}  // namespace
