/*
 * Exercises UndoManager through setters that register their own inverse before they write. Undoing
 * runs those inverses through the same setter, which registers the opposite change and so fills
 * the redo stack. Most tests turn off grouping by event and bracket changes by hand; one keeps it
 * on and steps the main run loop to close the groups.
 */
#include <gtest/gtest.h>

#include "test_util.h"

using namespace fnd;

namespace {
// A document value with undoable setters in the usual shape.
struct Doc {
  UndoManager& um;
  int value = 0;
  void set(int v) {
    int old = value;
    // Captures the value held before the write, and the object by pointer, so the Doc must still
    // exist whenever an undo or redo runs.
    um.registerUndoWithTarget(this, [this, old] { set(old); });
    value = v;
  }
};
}  // namespace

TEST(Undo, ExplicitGroupsUndoAndRedoAsOneStepWithTheirNames) {
  UndoManager um;
  um.setGroupsByEvent(false);
  Doc d{um};
  um.beginUndoGrouping();
  d.set(1);
  d.set(2);
  um.setActionName("Change Mix");
  um.endUndoGrouping();
  um.beginUndoGrouping();
  d.set(5);
  um.setActionName("Reset");
  um.endUndoGrouping();

  EXPECT_EQ(um.undoMenuItemTitle(), "Undo Reset");
  um.undo();
  EXPECT_EQ(d.value, 2);
  EXPECT_EQ(um.undoActionName(), "Change Mix");
  EXPECT_EQ(um.redoMenuItemTitle(), "Redo Reset");
  // The group recorded set(0) then set(1); run in reverse they end at 0, where forward order would
  // leave 1.
  um.undo();
  EXPECT_EQ(d.value, 0);  // both changes of the group, in reverse
  EXPECT_FALSE(um.canUndo());
  um.redo();
  EXPECT_EQ(d.value, 2);
  EXPECT_EQ(um.undoActionName(), "Change Mix");
  um.redo();
  EXPECT_EQ(d.value, 5);
  EXPECT_FALSE(um.canRedo());
  // A new change after an undo clears the redo stack.
  um.undo();
  um.beginUndoGrouping();
  d.set(9);
  um.endUndoGrouping();
  EXPECT_FALSE(um.canRedo());
}

TEST(Undo, NestedGroupsMergeAndEmptyGroupsVanish) {
  UndoManager um;
  um.setGroupsByEvent(false);
  Doc d{um};
  um.beginUndoGrouping();
  d.set(1);
  um.beginUndoGrouping();
  d.set(2);
  d.set(3);
  um.endUndoGrouping();
  EXPECT_EQ(um.groupingLevel(), 1);
  um.endUndoGrouping();
  um.beginUndoGrouping();
  um.endUndoGrouping();  // nothing registered
  // The inner group was folded into the outer one and the empty group added no entry.
  EXPECT_EQ(um.undoCount(), 1u);
  um.undo();
  EXPECT_EQ(d.value, 0);
}

TEST(Undo, StateFlagsAndRegistrationDuringUndo) {
  UndoManager um;
  um.setGroupsByEvent(false);
  bool sawUndoing = false, sawRedoing = false;
  int v = 0;
  // A named std::function lets the undo action call the setter again, which a plain auto lambda
  // could not do by its own name.
  std::function<void(int)> set = [&](int nv) {
    int old = v;
    um.registerUndoWithTarget(&v, [&, old] {
      if (um.isUndoing()) sawUndoing = true;
      if (um.isRedoing()) sawRedoing = true;
      set(old);
    });
    v = nv;
  };
  um.beginUndoGrouping();
  set(4);
  um.endUndoGrouping();
  um.undo();
  EXPECT_TRUE(sawUndoing);
  EXPECT_FALSE(um.isUndoing());
  EXPECT_TRUE(um.canRedo());
  um.redo();
  EXPECT_TRUE(sawRedoing);
  EXPECT_EQ(v, 4);
}

TEST(Undo, DisablingNestsAndRemovingByTarget) {
  UndoManager um;
  um.setGroupsByEvent(false);
  Doc a{um}, b{um};
  um.disableUndoRegistration();
  um.disableUndoRegistration();
  um.beginUndoGrouping();
  a.set(1);
  um.endUndoGrouping();
  um.enableUndoRegistration();
  EXPECT_FALSE(um.isUndoRegistrationEnabled());
  um.enableUndoRegistration();
  EXPECT_FALSE(um.canUndo());

  um.beginUndoGrouping();
  a.set(2);
  b.set(3);
  um.endUndoGrouping();
  // Only b's action leaves the shared group, so the undo still takes a from 2 back to 1, the value
  // written while registration was off.
  um.removeAllActionsWithTarget(&b);
  um.undo();
  EXPECT_EQ(a.value, 1);
  EXPECT_EQ(b.value, 3);
}

TEST(Undo, GroupsByEventCloseAtTheEndOfTheRunLoopTurn) {
  RunLoop& loop = RunLoop::main();
  loop.makeCurrentThreadMain();
  loop.useManualClock(0);
  loop.runUntilIdle();
  UndoManager um;  // groups by event by default
  Doc d{um};
  d.set(1);
  d.set(2);
  // The first set opened the group and the second joined it.
  EXPECT_EQ(um.groupingLevel(), 1);
  EXPECT_TRUE(um.canUndo());
  loop.runOnce();
  EXPECT_EQ(um.groupingLevel(), 0);
  d.set(3);
  // Named before the loop turn, while the group of set(3) is still open.
  um.setActionName("Third");
  loop.runOnce();
  EXPECT_EQ(um.undoCount(), 2u);
  EXPECT_EQ(um.undoActionName(), "Third");
  um.undo();
  EXPECT_EQ(d.value, 2);
  um.undo();
  EXPECT_EQ(d.value, 0);
  // Undo closes a still-open per-event group first.
  d.set(7);
  um.undo();
  EXPECT_EQ(d.value, 0);
  loop.runUntilIdle();
  loop.useRealClock();
}

TEST(Undo, LevelsOfUndoDropTheOldest) {
  UndoManager um;
  um.setGroupsByEvent(false);
  um.setLevelsOfUndo(2);
  Doc d{um};
  // The four groups record 0, 1, 2 and 3 as old values; the limit keeps the last two, so two undos
  // stop at 2.
  for (int i = 1; i <= 4; ++i) {
    um.beginUndoGrouping();
    d.set(i);
    um.endUndoGrouping();
  }
  EXPECT_EQ(um.undoCount(), 2u);
  um.undo();
  um.undo();
  EXPECT_EQ(d.value, 2);
  EXPECT_FALSE(um.canUndo());
}
