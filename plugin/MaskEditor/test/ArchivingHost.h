// A host for document tests: custom parameters only, kept as keyed archives as a real host keeps
// them, with writes that can be refused.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <set>

#include "foundation/archive.h"
#include "fxplug/FxHostAPI.h"
#include "osc/Shape.h"

// Custom parameters only, kept as keyed archives like a real host keeps them.
class ArchivingHost : public PROAPIAccessing,
                      public FxParameterRetrievalAPI,
                      public FxParameterSettingAPI,
                      public FxCustomParameterActionAPI,
                      public FxOnScreenControlAPI {
 public:
  std::recursive_mutex lock;  // renders read while the main thread writes
  // Holds the archived bytes, not live objects, so a value has to survive archiving and
  // unarchiving to be read back.
  std::map<FxParameterID, fnd::Data> stored;
  // Checked only in setCustomParameterValue; put still stores an id listed here.
  std::set<FxParameterID> refuseWrites;
  // actions counts outermost startAction calls, depth is the current nesting, and writes counts
  // only the writes that were stored through the setting API.
  int actions = 0, depth = 0, writes = 0;
  // Runs before each custom write, outside the host's lock: a place to interleave another thread.
  std::function<void(FxParameterID)> beforeWrite;

  // Each cast selects the base that matches the requested name, since the bases are separate
  // subobjects of this one host. An unknown name gives null.
  FxProtocol* apiForProtocol(const std::string& name) override {
    if (name == FxParameterRetrievalAPI::kProtocolName) return static_cast<FxParameterRetrievalAPI*>(this);
    if (name == FxParameterSettingAPI::kProtocolName) return static_cast<FxParameterSettingAPI*>(this);
    if (name == FxCustomParameterActionAPI::kProtocolName) return static_cast<FxCustomParameterActionAPI*>(this);
    if (name == FxOnScreenControlAPI::kProtocolName) return static_cast<FxOnScreenControlAPI*>(this);
    return nullptr;
  }
  // Seeds a parameter directly: it skips beforeWrite and refuseWrites and leaves writes unchanged,
  // so a test's setup doesn't count as an edit.
  void put(FxParameterID id, const fnd::Value& v) {
    std::lock_guard<std::recursive_mutex> g(lock);
    ComQuenlarFxShape::registerArchiveClasses();
    stored[id] = *fnd::KeyedArchiver::archivedDataWithRootObject(v);
  }
  // Returns an empty Value for an id that was never stored; getCustomParameterValue tells that
  // case apart by returning false.
  fnd::Value value(FxParameterID id) {
    std::lock_guard<std::recursive_mutex> g(lock);
    auto it = stored.find(id);
    return it == stored.end() ? fnd::Value() : fnd::KeyedUnarchiver::unarchiveObjectWithData(it->second);
  }
  // Calls value() with the lock already held, which is why the mutex is recursive. On false, *v is
  // left as it was.
  bool getCustomParameterValue(fnd::Value* v, FxParameterID id) override {
    std::lock_guard<std::recursive_mutex> g(lock);
    if (!stored.count(id)) return false;
    *v = value(id);
    return true;
  }
  bool setCustomParameterValue(const fnd::Value& v, FxParameterID id) override {
    // Runs even for a write that is then refused. The refusal is checked afterwards, so the
    // callback can still change refuseWrites for this same write.
    if (beforeWrite) beforeWrite(id);
    std::lock_guard<std::recursive_mutex> g(lock);
    if (refuseWrites.count(id)) return false;
    auto data = fnd::KeyedArchiver::archivedDataWithRootObject(v);
    // A value that can't be archived fails like a refused write: the earlier bytes stay and writes
    // doesn't move.
    if (!data) return false;
    stored[id] = *data;
    ++writes;
    return true;
  }
  void startAction(const void*) override {
    std::lock_guard<std::recursive_mutex> g(lock);
    // Nested starts count as one action: start, start, end, end leaves actions at 1 and depth at
    // 0, while two separate start/end pairs make it 2.
    if (depth++ == 0) ++actions;
  }
  void endAction(const void*) override {
    std::lock_guard<std::recursive_mutex> g(lock);
    --depth;
  }
  double currentTime() override { return 0; }
  // The canvas is the object's unit square: canvas points are shape points.
  void convertPointFromSpace(std::int32_t, double x, double y, std::int32_t, double* tx, double* ty) override {
    *tx = x;
    *ty = y;
  }
  void setNeedsRedraw() override {}

  // Parameters of the built-in kinds don't exist here: their getters fail without touching the
  // output pointers, and their setters fail without storing anything.
  bool getFloatValue(double*, FxParameterID, double) override { return false; }
  bool getIntValue(int*, FxParameterID, double) override { return false; }
  bool getBoolValue(bool*, FxParameterID, double) override { return false; }
  bool getRGBValue(double*, double*, double*, FxParameterID, double) override { return false; }
  bool getRGBAValue(double*, double*, double*, double*, FxParameterID, double) override { return false; }
  bool getXValue(double*, double*, FxParameterID, double) override { return false; }
  bool getStringValue(std::string*, FxParameterID) override { return false; }
  // The time is ignored, as one value is kept per id.
  bool getCustomParameterValueAtTime(fnd::Value* v, FxParameterID id, double) override {
    return getCustomParameterValue(v, id);
  }
  bool getParameterFlags(std::uint32_t*, FxParameterID) override { return false; }
  bool setFloatValue(double, FxParameterID, double) override { return false; }
  bool setIntValue(int, FxParameterID, double) override { return false; }
  bool setBoolValue(bool, FxParameterID, double) override { return false; }
  bool setRGBValue(double, double, double, FxParameterID, double) override { return false; }
  bool setRGBAValue(double, double, double, double, FxParameterID, double) override { return false; }
  bool setXValue(double, double, FxParameterID, double) override { return false; }
  bool setStringValue(const std::string&, FxParameterID) override { return false; }
  // Goes through the untimed setter, so beforeWrite, refusals and the writes count apply here too.
  bool setCustomParameterValueAtTime(const fnd::Value& v, FxParameterID id, double) override {
    return setCustomParameterValue(v, id);
  }
  bool setParameterFlags(std::uint32_t, FxParameterID) override { return false; }
};

