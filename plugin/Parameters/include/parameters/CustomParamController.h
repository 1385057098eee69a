// Custom parameters (grading, LUT, paint …) keep their value as the host's custom-parameter value
// {"version": 1, "data": <the kind's object>, "changeCount": n}; a new counter makes the host render
// again. One controller per effect instance and parameter reads and writes it and owns the view.
#pragma once

#include "effectinterface/EffectTypes.h"
#include "foundation/notification.h"
#include "foundation/value.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

// The view a custom parameter shows in the inspector. Headless: the host (or a test) tells it when
// it enters or leaves a window and when it draws.
class ComQuenlarFxParameterContainerView : public fnd::Object {
 public:
  std::string className() const override { return "ComQuenlarFxParameterContainerView"; }
  // "containerViewWasAdded" / "containerViewWasRemoved" 0.5 s later, each only if still in / out.
  void viewDidMoveToWindow(const void* window);
  bool inWindow() const { return window_ != nullptr; }
  // Posts "containerViewDraws".
  void draw();
  ~ComQuenlarFxParameterContainerView() override;

 private:
  std::atomic<const void*> window_{nullptr};
};

inline constexpr const char* kContainerViewWasAdded = "containerViewWasAdded";
inline constexpr const char* kContainerViewWasRemoved = "containerViewWasRemoved";
inline constexpr const char* kContainerViewDraws = "containerViewDraws";

class ComQuenlarFxCustomParamController : public std::enable_shared_from_this<ComQuenlarFxCustomParamController> {
 public:
  // initWithDict:withEffect: — made through create so the observers can hold the controller weakly.
  template <class T = ComQuenlarFxCustomParamController, class... Args>
  static std::shared_ptr<T> create(const fnd::Dictionary& node, ComQuenlarFxEffectContext* effect, Args&&... args) {
    auto c = std::make_shared<T>(node, effect, std::forward<Args>(args)...);
    c->start();
    return c;
  }
  ComQuenlarFxCustomParamController(fnd::Dictionary node, ComQuenlarFxEffectContext* effect);
  virtual ~ComQuenlarFxCustomParamController();

  const fnd::Dictionary& node() const { return node_; }
  const std::string& name() const { return name_; }
  FxParameterID paramID() const { return paramID_; }
  // The effect, null once it announced its release.
  ComQuenlarFxEffectContext* effect() const { return effect_.load(); }
  bool enabled() const { return enabled_; }
  virtual void setEnabled(bool enabled) { enabled_ = enabled; }
  const std::shared_ptr<ComQuenlarFxParameterContainerView>& containerView() const { return view_; }
  std::int64_t lastChangeCount() const { return lastChangeCount_; }

  // "data" of the host's value at the current time (null without host interfaces or value).
  fnd::Value getParamObjectAtCurrentTime();
  // Writes {previous entries, "data": object, "changeCount": previous + 1}; false for null.
  bool setParamObjectAtCurrentTime(const fnd::Value& object);
  // Adds the host custom parameter with default {"version": 1, "data": object} and flags | 1.
  bool addCustomParameter(const AddParamInfo& info, const fnd::Value& object, std::uint32_t flags);

  // The refresh hook of kinds.
  virtual void updateCustomUI();

 protected:
  void start();
  void scheduleUpdate(double delay);

  fnd::Dictionary node_;
  std::string name_;
  FxParameterID paramID_ = 0;
  std::atomic<ComQuenlarFxEffectContext*> effect_;
  PROAPIAccessing* api_ = nullptr;
  std::atomic<bool> enabled_{true};
  std::shared_ptr<ComQuenlarFxParameterContainerView> view_;
  std::atomic<std::int64_t> lastChangeCount_{-1};
  std::vector<fnd::ObserverToken> observers_;
};
