/*
 * Records undo handlers in groups and plays them back in reverse. A handler goes into the
 * innermost open group; closing a nested group folds it into its parent, and closing the outermost
 * one pushes it on a stack. Undo and redo pop a group and run it while a fresh group collects what
 * the handlers register, which becomes the step for the other direction. With no group open,
 * registration can open one that an observer on the main run loop closes after the turn.
 */
#include "foundation/undo.h"

#include "foundation/notification.h"
#include "foundation/process.h"
#include "foundation/run_loop.h"

namespace fnd {

UndoManager::UndoManager() : alive_(std::make_shared<bool>(true)) {}

UndoManager::~UndoManager() {
  *alive_ = false;
  // A turn in progress may already have copied the observer, so removal alone is not enough; the
  // alive_ flag makes such a late call return early.
  if (turnObserver_) RunLoop::main().removeTurnObserver(turnObserver_);
}

void UndoManager::post(const char* name) { NotificationCenter::defaultCenter().postNotificationName(name, this); }

void UndoManager::openGroup() {
  open_.push_back(Group{});
  post(NSUndoManagerDidOpenUndoGroupNotification);
}

void UndoManager::closeGroup() {
  // Needs an open group; callers check that first.
  Group g = std::move(open_.back());
  open_.pop_back();
  post(NSUndoManagerCheckpointNotification);
  if (!open_.empty()) {
    // Flattening keeps the order: the parent runs everything in reverse, so the nested actions
    // still run in reverse, as one unit, before the parent's earlier ones.
    auto& parent = open_.back().actions;
    // With A in the parent and B, C nested, the parent holds A, B, C and undo runs C, B, A.
    for (auto& a : g.actions) parent.push_back(std::move(a));
    if (open_.front().name.empty()) open_.front().name = g.name;
  } else if (!g.actions.empty()) {
    auto& stack = undoing_ ? redoStack_ : undoStack_;
    stack.push_back(std::move(g));
    trim();
  }
  post(NSUndoManagerDidCloseUndoGroupNotification);
}

void UndoManager::trim() {
  // Zero means no limit. Otherwise the oldest groups go first, from the front.
  if (!levels_) return;
  while (undoStack_.size() > levels_) undoStack_.pop_front();
  while (redoStack_.size() > levels_) redoStack_.pop_front();
}

void UndoManager::beginUndoGrouping() {
  if (open_.empty() && !undoing_ && !redoing_) {
    // An explicit group is user-visible work: it opens outside any per-event group.
    if (eventGroupOpen_) {
      eventGroupOpen_ = false;
      closeGroup();
    }
  }
  openGroup();
}

void UndoManager::endUndoGrouping() {
  if (open_.empty()) {
    logMessage("endUndoGrouping called with no open undo group");
    return;
  }
  // Clearing the flag tells the turn observer that its group is already closed.
  if (open_.size() == 1 && eventGroupOpen_) eventGroupOpen_ = false;
  closeGroup();
}

int UndoManager::groupingLevel() const { return int(open_.size()); }

void UndoManager::registerUndoWithTarget(const void* target, std::function<void()> handler) {
  if (disabled_ > 0 || !handler) return;
  if (open_.empty()) {
    if (!groupsByEvent_) {
      logMessage("undo registration outside a group ignored (groupsByEvent is off)");
      return;
    }
    openGroup();
    eventGroupOpen_ = true;
    if (!turnObserver_) {
      std::weak_ptr<bool> alive = alive_;
      turnObserver_ = RunLoop::main().addTurnObserver([this, alive] {
        auto a = alive.lock();
        if (!a || !*a) return;
        // If a nested group is still open, the event group is left for a later turn to close.
        if (eventGroupOpen_ && open_.size() == 1) {
          eventGroupOpen_ = false;
          closeGroup();
        }
      });
    }
    // Make sure a turn happens even when nothing else is scheduled.
    RunLoop::main().performNextTurn([] {});
  }
  // A new change makes the undone steps obsolete. Handlers run by undo or redo must not clear
  // them, as they are building the opposite step.
  if (!undoing_ && !redoing_) redoStack_.clear();
  open_.back().actions.push_back(Action{target, std::move(handler)});
}

// While runGroup() runs handlers, the open group is the opposite one, so a name set there replaces
// the name it was given.
void UndoManager::setActionName(const std::string& name) {
  if (!open_.empty())
    open_.front().name = name;
  else if (undoing_ && !redoStack_.empty())
    redoStack_.back().name = name;
  else if (!undoStack_.empty())
    undoStack_.back().name = name;
}

std::string UndoManager::undoActionName() const {
  if (!open_.empty() && eventGroupOpen_) return open_.front().name;
  return undoStack_.empty() ? std::string() : undoStack_.back().name;
}

std::string UndoManager::redoActionName() const { return redoStack_.empty() ? std::string() : redoStack_.back().name; }

std::string UndoManager::undoMenuItemTitle() const {
  std::string n = undoActionName();
  return n.empty() ? "Undo" : "Undo " + n;
}

std::string UndoManager::redoMenuItemTitle() const {
  std::string n = redoActionName();
  return n.empty() ? "Redo" : "Redo " + n;
}

bool UndoManager::canUndo() const {
  // The event group counts as undoable because undo() closes it first.
  if (!open_.empty() && eventGroupOpen_ && !open_.front().actions.empty()) return true;
  return !undoStack_.empty();
}

bool UndoManager::canRedo() const { return !redoStack_.empty(); }

void UndoManager::runGroup(Group g, bool isUndo) {
  post(isUndo ? NSUndoManagerWillUndoChangeNotification : NSUndoManagerWillRedoChangeNotification);
  (isUndo ? undoing_ : redoing_) = true;
  // Actions registered while this runs form the opposite group, named as this one.
  open_.push_back(Group{g.name, {}});
  // Clears the flag even when a handler throws; left set, later registrations would no longer
  // clear the redo stack.
  struct Reset {
    UndoManager& m;
    bool isUndo;
    ~Reset() { (isUndo ? m.undoing_ : m.redoing_) = false; }
  } reset{*this, isUndo};
  try {
    for (auto it = g.actions.rbegin(); it != g.actions.rend(); ++it) it->handler();
  } catch (...) {
    // Drops what the handlers registered before the throw. The group being run was already popped,
    // so neither stack keeps the step.
    open_.pop_back();
    throw;
  }
  Group back = std::move(open_.back());
  open_.pop_back();
  if (!back.actions.empty()) {
    (isUndo ? redoStack_ : undoStack_).push_back(std::move(back));
    trim();
  }
  (isUndo ? undoing_ : redoing_) = false;
  post(isUndo ? NSUndoManagerDidUndoChangeNotification : NSUndoManagerDidRedoChangeNotification);
}

void UndoManager::undo() {
  if (eventGroupOpen_ && open_.size() == 1) {
    eventGroupOpen_ = false;
    closeGroup();
  }
  // This also refuses an undo() called from a handler, because runGroup() keeps a group open while
  // handlers run.
  if (!open_.empty()) {
    logMessage("undo refused: an undo group is still open");
    return;
  }
  if (undoStack_.empty()) return;
  Group g = std::move(undoStack_.back());
  undoStack_.pop_back();
  runGroup(std::move(g), true);
}

void UndoManager::redo() {
  // An event group open here means a registration has already cleared the redo stack, so the call
  // closes the group and finds nothing to redo.
  if (eventGroupOpen_ && open_.size() == 1) {
    eventGroupOpen_ = false;
    closeGroup();
  }
  if (!open_.empty()) {
    logMessage("redo refused: an undo group is still open");
    return;
  }
  if (redoStack_.empty()) return;
  Group g = std::move(redoStack_.back());
  redoStack_.pop_back();
  runGroup(std::move(g), false);
}

void UndoManager::undoNestedGroup() {
  if (!open_.empty() && !(eventGroupOpen_ && open_.size() == 1)) {
    logMessage("undoNestedGroup refused: an undo group is still open");
    return;
  }
  undo();
}

// Calls nest: after two disables, registration resumes at the second enable.
void UndoManager::disableUndoRegistration() { ++disabled_; }

void UndoManager::enableUndoRegistration() {
  if (disabled_ == 0) {
    logMessage("enableUndoRegistration without a matching disable");
    return;
  }
  --disabled_;
}

void UndoManager::removeAllActions() {
  undoStack_.clear();
  redoStack_.clear();
  open_.clear();
  eventGroupOpen_ = false;
}

void UndoManager::removeAllActionsWithTarget(const void* target) {
  auto strip = [&](auto& groups) {
    for (auto& g : groups) std::erase_if(g.actions, [&](const Action& a) { return a.target == target; });
    std::erase_if(groups, [](const Group& g) { return g.actions.empty(); });
  };
  strip(undoStack_);
  strip(redoStack_);
  // Open groups stay even when emptied, since their closing call is still to come; closeGroup()
  // drops an outermost group that has no actions.
  for (auto& g : open_) std::erase_if(g.actions, [&](const Action& a) { return a.target == target; });
}

void UndoManager::setLevelsOfUndo(std::size_t n) {
  // Lowering the limit discards the oldest steps at once; raising it later does not bring them
  // back.
  levels_ = n;
  trim();
}

}  // namespace fnd
