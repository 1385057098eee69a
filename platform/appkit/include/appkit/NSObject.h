// The root of interface objects. Selectors are their names ("openPanel:"); an object answers the
// actions registered on it (by its class or by whoever wires it), and target/action dispatch, the
// responder chain, menu validation and interface builders all go through respondsToSelector and
// tryToPerform.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "appkit_export.h"
#include "foundation/value.h"

using SEL = std::string;

class APPKIT_EXPORT NSObject : public fnd::Object {
 public:
  using ActionHandler = std::function<void(NSObject* sender)>;
  ~NSObject() override;
  // Registers (or, with an empty handler, removes) the action named sel.
  void setActionHandler(const SEL& sel, ActionHandler handler);
  virtual bool respondsToSelector(const SEL& sel) const;
  // Runs the action named sel with sender; false when this object does not answer it.
  virtual bool tryToPerform(const SEL& sel, NSObject* sender);

 private:
  std::map<SEL, ActionHandler> actions_;
};

using id = std::shared_ptr<NSObject>;
