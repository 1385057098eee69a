// The undo manager: actions registered as closures, collected into groups (explicit, or one per
// run-loop turn when groupsByEvent is on), each group with an action name. Undoing a group runs
// its actions in reverse order of registration; actions registered while undoing go to the redo
// stack (as one group with the same name), and while redoing to the undo stack. Registering
// anything new outside undo/redo clears the redo stack.
//
// Notifications (default centre, object = the manager): "NSUndoManagerCheckpointNotification",
// "NSUndoManagerWillUndoChangeNotification", "NSUndoManagerDidUndoChangeNotification",
// "NSUndoManagerWillRedoChangeNotification", "NSUndoManagerDidRedoChangeNotification",
// "NSUndoManagerDidOpenUndoGroupNotification", "NSUndoManagerDidCloseUndoGroupNotification".
#pragma once

#include "foundation_export.h"
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace fnd {

inline constexpr const char* NSUndoManagerCheckpointNotification = "NSUndoManagerCheckpointNotification";
inline constexpr const char* NSUndoManagerWillUndoChangeNotification = "NSUndoManagerWillUndoChangeNotification";
inline constexpr const char* NSUndoManagerDidUndoChangeNotification = "NSUndoManagerDidUndoChangeNotification";
inline constexpr const char* NSUndoManagerWillRedoChangeNotification = "NSUndoManagerWillRedoChangeNotification";
inline constexpr const char* NSUndoManagerDidRedoChangeNotification = "NSUndoManagerDidRedoChangeNotification";
inline constexpr const char* NSUndoManagerDidOpenUndoGroupNotification = "NSUndoManagerDidOpenUndoGroupNotification";
inline constexpr const char* NSUndoManagerDidCloseUndoGroupNotification = "NSUndoManagerDidCloseUndoGroupNotification";

class FOUNDATION_EXPORT UndoManager {
 public:
  UndoManager();
  ~UndoManager();
  UndoManager(const UndoManager&) = delete;
  UndoManager& operator=(const UndoManager&) = delete;

  // Registration. target identifies the action for removeAllActionsWithTarget. Ignored while
  // registration is disabled. Without an open group: with groupsByEvent a group opens and closes
  // at the end of the main run loop's turn; without it, the registration is refused (logged).
  void registerUndoWithTarget(const void* target, std::function<void()> handler);

  // Groups. Beginning an explicit group closes a pending per-event group first, so the explicit
  // group is an undo step of its own.
  void beginUndoGrouping();
  // Closing an empty group discards it.
  void endUndoGrouping();
  int groupingLevel() const;
  bool groupsByEvent() const { return groupsByEvent_; }
  void setGroupsByEvent(bool on) { groupsByEvent_ = on; }

  // The name of the group being built, or of the top undo group when none is open.
  void setActionName(const std::string& name);
  std::string undoActionName() const;
  std::string redoActionName() const;
  // "Undo" or "Undo <name>", "Redo" or "Redo <name>".
  std::string undoMenuItemTitle() const;
  std::string redoMenuItemTitle() const;

  bool canUndo() const;
  bool canRedo() const;
  // Closes an open per-event group first. Undoing with an explicit group open is refused (logged).
  void undo();
  void redo();
  // Nested groups are merged into their parent when they close, so this is undo() at the top
  // level and refused (logged) while an explicit group is open.
  void undoNestedGroup();
  bool isUndoing() const { return undoing_; }
  bool isRedoing() const { return redoing_; }

  // Disabling nests: registration is on again after as many enables.
  void disableUndoRegistration();
  void enableUndoRegistration();
  bool isUndoRegistrationEnabled() const { return disabled_ == 0; }

  void removeAllActions();
  void removeAllActionsWithTarget(const void* target);
  // Groups kept on the undo stack; 0 means unlimited.
  std::size_t levelsOfUndo() const { return levels_; }
  void setLevelsOfUndo(std::size_t n);

  std::size_t undoCount() const { return undoStack_.size(); }
  std::size_t redoCount() const { return redoStack_.size(); }

 private:
  struct Action {
    const void* target;
    std::function<void()> handler;
  };
  struct Group {
    std::string name;
    std::vector<Action> actions;
  };
  void post(const char* name);
  void openGroup();
  void closeGroup();
  void runGroup(Group g, bool isUndo);
  void trim();

  std::deque<Group> undoStack_, redoStack_;
  std::vector<Group> open_;  // nested groups being built, innermost last
  bool groupsByEvent_ = true;
  bool eventGroupOpen_ = false;
  std::uint64_t turnObserver_ = 0;
  bool undoing_ = false, redoing_ = false;
  int disabled_ = 0;
  std::size_t levels_ = 0;
  std::shared_ptr<bool> alive_;
};

}  // namespace fnd
