/*
 * Keeps a registry of builder functions by name and runs one to connect an interface to its owner.
 * loadNibNamed copies the builder out, runs it on a context for the owner, and then stores the
 * context's top-level objects under that owner until releaseTopLevelObjectsForOwner is called. One
 * mutex guards both maps, while the last error is kept per thread.
 */
#include "appkit/NSNib.h"

#include <map>
#include <mutex>

#include "Internal.h"

namespace {
std::mutex gNibMutex;
std::map<std::string, NSNib::Builder>& builders() {
  static std::map<std::string, NSNib::Builder> b;
  return b;
}
std::map<const NSObject*, std::vector<id>>& kept() {
  static std::map<const NSObject*, std::vector<id>> k;
  return k;
}
thread_local std::string tNibError;
}  // namespace

// A missing outlet is logged and recorded, but loadNibNamed judges the load by the builder's
// result and not by this list.
bool NSNibLoadContext::connectOutlet(const std::string& name, const id& object) {
  auto* o = dynamic_cast<NSNibOwner*>(owner_);
  if (o && o->setOutlet(name, object)) return true;
  missing_.push_back(name);
  appkit_internal::logMessage("NSNib: the owner has no outlet \"" + name + "\"");
  return false;
}
void NSNibLoadContext::connectAction(NSControl* control, const SEL& action) const {
  if (!control) return;
  control->setTarget(owner_);
  control->setAction(action);
}

void NSNib::registerBuilder(const std::string& name, Builder b) {
  std::lock_guard lock(gNibMutex);
  builders()[name] = std::move(b);
}
bool NSNib::hasBuilder(const std::string& name) {
  std::lock_guard lock(gNibMutex);
  return builders().count(name) != 0;
}
bool NSNib::loadNibNamed(const std::string& name, NSObject* owner, std::vector<id>* topLevel) {
  // The builder is copied under the lock and run without it, because gNibMutex is not recursive
  // and a builder may itself load or register a nib.
  Builder b;
  {
    std::lock_guard lock(gNibMutex);
    auto it = builders().find(name);
    if (it != builders().end()) b = it->second;
  }
  tNibError.clear();
  if (!b) {
    tNibError = "Could not load the interface file \"" + name + "\": no builder is registered under that name";
    appkit_internal::logMessage("NSNib: " + tNibError);
    return false;
  }
  NSNibLoadContext ctx(owner);
  bool ok = false;
  try {
    ok = b(ctx);
  } catch (const std::exception& e) {
    tNibError = "Could not load the interface file \"" + name + "\": " + e.what();
    appkit_internal::logMessage("NSNib: " + tNibError);
    return false;
  }
  if (!ok) {
    tNibError = "Could not load the interface file \"" + name + "\": its builder failed";
    appkit_internal::logMessage("NSNib: " + tNibError);
    return false;
  }
  {
    std::lock_guard lock(gNibMutex);
    // Repeated loads for one owner append, so earlier objects stay held.
    auto& k = kept()[owner];
    k.insert(k.end(), ctx.topLevelObjects().begin(), ctx.topLevelObjects().end());
  }
  if (topLevel) *topLevel = ctx.topLevelObjects();
  return true;
}
void NSNib::releaseTopLevelObjectsForOwner(const NSObject* owner) {
  // Declared outside the locked block so the ids are destroyed after the mutex is released; a
  // destructor may then call back into NSNib without deadlocking.
  std::vector<id> drop;
  {
    std::lock_guard lock(gNibMutex);
    auto it = kept().find(owner);
    if (it == kept().end()) return;
    drop = std::move(it->second);
    kept().erase(it);
  }
}
std::string NSNib::lastError() { return tNibError; }
