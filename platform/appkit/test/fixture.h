// Shared set-up: a clean window server and a manual run-loop clock for every test.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "appkit/AppKit.h"
#include "foundation/run_loop.h"
#include "testsupport/TempDir.h"

class AppKitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fnd::RunLoop::main().useManualClock(1000);
    appkit::script::reset();
  }
  void TearDown() override { appkit::script::reset(); }

  // A titled window of the content size at (100, 100), key and in front.
  std::shared_ptr<NSWindow> makeWindow(double w, double h) {
    auto win = std::make_shared<NSWindow>(NSMakeRect(100, 100, w, h), NSWindowStyleMaskTitled);
    win->makeKeyAndOrderFront();
    return win;
  }
  // One folder per test process, removed when the process ends.
  static std::filesystem::path tempDir() {
    static const dorvixtest::TempDir dir("appkit-test");
    return dir.path();
  }
};

// Counts the actions an object receives and remembers the last sender.
class ActionCounter : public NSObject {
 public:
  explicit ActionCounter(const SEL& sel) {
    setActionHandler(sel, [this](NSObject* sender) {
      ++count;
      last = sender;
    });
  }
  int count = 0;
  NSObject* last = nullptr;
};
