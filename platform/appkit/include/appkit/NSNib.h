// Interface files as registered C++ builders. A builder makes the views and windows of one named
// interface file, connects the owner's outlets (by name, through NSNibOwner) and actions, and hands
// back its top-level objects, which the loader keeps alive for the owner. Loading a name no builder
// is registered under fails as a failed load does: false, a logged message, lastError set.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "appkit/NSControl.h"

// Owners that receive outlets by name.
class APPKIT_EXPORT NSNibOwner {
 public:
  virtual ~NSNibOwner() = default;
  // False when the owner has no outlet of that name.
  virtual bool setOutlet(const std::string& name, const id& object) = 0;
};

class APPKIT_EXPORT NSNibLoadContext {
 public:
  explicit NSNibLoadContext(NSObject* owner) : owner_(owner) {}
  NSObject* owner() const { return owner_; }
  // Keeps object alive for the owner (windows and root views of the file).
  void addTopLevelObject(const id& object) { topLevel_.push_back(object); }
  const std::vector<id>& topLevelObjects() const { return topLevel_; }
  // Connects an outlet of the owner; a missing outlet is logged and remembered, not fatal.
  bool connectOutlet(const std::string& name, const id& object);
  // Wires a control's action to the owner.
  void connectAction(NSControl* control, const SEL& action) const;
  const std::vector<std::string>& missingOutlets() const { return missing_; }

 private:
  NSObject* owner_;
  std::vector<id> topLevel_;
  std::vector<std::string> missing_;
};

class APPKIT_EXPORT NSNib {
 public:
  // A builder answers false (with a message in ctx) when it cannot build.
  using Builder = std::function<bool(NSNibLoadContext& ctx)>;
  static void registerBuilder(const std::string& name, Builder builder);
  static bool hasBuilder(const std::string& name);
  // loadNibNamed:owner:topLevelObjects:. Top-level objects are returned and also kept for the owner
  // until releaseTopLevelObjectsForOwner.
  static bool loadNibNamed(const std::string& name, NSObject* owner, std::vector<id>* topLevelObjects = nullptr);
  static void releaseTopLevelObjectsForOwner(const NSObject* owner);
  static std::string lastError();
};

// Registers a builder at load time: static NSNibRegistration r("Name", builder);
struct APPKIT_EXPORT NSNibRegistration {
  NSNibRegistration(const std::string& name, NSNib::Builder builder) { NSNib::registerBuilder(name, std::move(builder)); }
};
