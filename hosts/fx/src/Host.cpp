// Bundle loading, host identity, timing and the instance's API manager.
#include "fxhost/Host.h"

#include "foundation/bundle.h"
#include "foundation/process.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>

namespace fxhost {

namespace {

// Builds an error in the host's domain. The path goes into the user info when there is one, so an
// error that isn't about a file, such as an unknown effect name, carries no file path key.
fnd::Error hostError(std::int64_t code, const std::string& text, const std::string& path = {}) {
  fnd::Error e = fnd::Error::make(FxHostErrorDomain, code, text);
  if (!path.empty()) e.setUserInfoValue(fnd::NSFilePathErrorKey, path);
  return e;
}

// stat follows symbolic links, so a link to a folder counts as a folder, while a dangling link or
// an unreadable parent yields false.
bool isFolder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// True for whatever stat can reach, a folder included. Whether the file can really be loaded is
// decided later, by loadableExecutablePath and dlopen.
bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The list is built on the first call and returned by reference. The constructor takes begin() and
// end() from two separate calls, which works because both refer to this one static vector;
// returning by value would pair iterators of two different vectors.
const std::vector<std::string>& allProtocols() {
  static const std::vector<std::string> names = {
      FxHostCapabilities::kProtocolName,        FxParameterCreationAPI::kProtocolName,
      FxParameterRetrievalAPI::kProtocolName,   FxParameterRetrievalAPI_v4::kProtocolName,
      FxParameterRetrievalAPI_v5::kProtocolName, FxParameterSettingAPI::kProtocolName,
      FxParameterSettingAPI_v3::kProtocolName,  FxParameterSettingAPI_v4::kProtocolName,
      FxCustomParameterActionAPI::kProtocolName, FxCustomParameterActionAPI_v3::kProtocolName,
      FxKeyframeAPI::kProtocolName,             FxKeyframeAPI_v2::kProtocolName,
      FxTimingAPI::kProtocolName,               FxTimingAPI_v3::kProtocolName,
      FxTemporalImageAPI::kProtocolName,        FxTemporalImageAPI_v2::kProtocolName,
      FxOnScreenControlAPI::kProtocolName,      FxOnScreenControlAPI_v2::kProtocolName,
      FxProjectObjectsAPI::kProtocolName};
  return names;
}

// Identity only, handed to principals before any instance exists.
class IdentityAPI : public PROAPIAccessing, public FxHostCapabilities {
 public:
  // Keeps a plain pointer to the host that owns it and asks the host again on each call, so
  // version and identity answers follow the host's current state.
  explicit IdentityAPI(Host* host) : host_(host) {}
  // Answers for the capabilities protocol alone. Parameter, timing and image protocols give null
  // here even when the host offers them, because they need an effect instance behind them;
  // EffectInstance::apiForProtocol serves those.
  FxProtocol* apiForProtocol(const std::string& name) override {
    return name == FxHostCapabilities::kProtocolName && host_->offeredProtocols().count(name)
               ? static_cast<FxHostCapabilities*>(this)
               : nullptr;
  }
  std::uint32_t majorVersion() override { return static_cast<std::uint32_t>(host_->fxplugMajor()); }
  std::uint32_t minorVersion() override { return static_cast<std::uint32_t>(host_->fxplugMinor()); }
  std::string hostBundleIdentifier() override { return host_->identity().bundleIdentifier; }
  std::string hostVersion() override { return host_->identity().version; }
  std::string hostName() override { return host_->identity().name; }
  bool supportsClearingRenderCache() override { return host_->isMotion(); }
  void clearRenderCache(FxPlugIn*) override {}

 private:
  Host* host_;
};

}  // namespace

struct Host::LoadedBundle {
  std::string path;
  void* handle = nullptr;
  ~LoadedBundle() = default;  // code stays mapped: effects and their type information may outlive us
};

// The object a bundle's entry point talks to while it loads. It gathers the announced effects in a
// private list, so the host's own list stays untouched until loadBundle knows that the entry point
// succeeded.
class Host::Registrar : public FxPlugRegistrar {
 public:
  Registrar(Host* host, std::string path) : host_(host), path_(std::move(path)) {}
  PROAPIAccessing* hostAPI() override { return host_->hostAPI_.get(); }
  std::string bundlePath() override { return path_; }
  // Keeps uuids unique across all loaded bundles and within the one being loaded. A clash with an
  // earlier bundle is logged, since two separate plug-ins are involved; a repeat inside the same
  // bundle is refused quietly. In both cases the first registration stays and the plug-in sees
  // false.
  bool registerEffect(const FxEffectDescription& description, FxPlugInFactory factory) override {
    if (description.uuid.empty() || !factory) return false;
    for (const EffectInfo& e : host_->effects_)
      if (e.description.uuid == description.uuid) {
        fnd::logMessage("effect '" + description.name + "': uuid " + description.uuid + " is already registered");
        return false;
      }
    for (const EffectInfo& e : pending)
      if (e.description.uuid == description.uuid) return false;
    pending.push_back(EffectInfo{description, std::move(factory), path_});
    return true;
  }
  // Effects accepted so far, in registration order. loadBundle moves them into the host after the
  // entry point returns true; on failure they vanish with the registrar.
  std::vector<EffectInfo> pending;

 private:
  Host* host_;
  std::string path_;
};

// Order matters here: the id sets version defaults, explicit versions override them, and the
// offered protocols are settled before a principal can ask for them through hostAPI_.
Host::Host(HostIdentity identity) : identity_(std::move(identity)) {
  const std::string& id = identity_.bundleIdentifier;
  // These two hosts get version 1.2; other identifiers keep the member defaults.
  if (id == "com.apple.FinalCutApp" || id == "com.apple.FinalCutExpress") {
    major_ = 1;
    minor_ = 2;
  }
  // A negative number means "not given". Zero is a real value, so an identity with major 2 and
  // minor 0 gives 2.0, and major and minor can be overridden independently.
  if (identity_.fxplugMajor >= 0) major_ = identity_.fxplugMajor;
  if (identity_.fxplugMinor >= 0) minor_ = identity_.fxplugMinor;
  if (identity_.name.empty()) {
    static const std::pair<const char*, const char*> kNames[] = {
        {"com.apple.FinalCut", "Final Cut Pro"}, {"com.apple.FinalCutApp", "Final Cut Pro 7"},
        {"com.apple.FinalCutExpress", "Final Cut Express"}, {"com.apple.motionapp", "Motion"},
        {"com.apple.Compressor", "Compressor"}};
    // The identifier itself serves as the name unless the table has an exact match. The comparison
    // covers the whole string, so "com.apple.FinalCut" doesn't also match "com.apple.FinalCutApp".
    identity_.name = id;
    for (const auto& [bid, name] : kNames)
      if (id == bid) identity_.name = name;
  }
  offered_.insert(allProtocols().begin(), allProtocols().end());
  // Removing the name from the offered set is enough to hide the protocol, because both
  // apiForProtocol methods look there before they answer.
  if (!hasProjectObjects()) offered_.erase(FxProjectObjectsAPI::kProtocolName);
  hostAPI_ = std::make_unique<IdentityAPI>(this);
  mainContext_ = cgl::Context::create(32);
}

// Defined here rather than in the header because destroying bundles_ needs the complete
// LoadedBundle type, which exists in this file.
Host::~Host() = default;

// Goes from cheap checks to running foreign code: folder, executable name, file, object format,
// dlopen, entry point. Each failure fills the error and returns false with effects_ and bundles_
// unchanged; both grow at the very end.
bool Host::loadBundle(const std::string& bundlePath, fnd::Error* error) {
  fnd::Error local;
  // Points at a local error when the caller passes null, so the failure branches below can write
  // through err without testing it.
  fnd::Error* err = error ? error : &local;
  if (!isFolder(bundlePath)) {
    *err = hostError(kFxHostError_BundleMissing, "plug-in bundle '" + bundlePath + "' does not exist", bundlePath);
    return false;
  }
  auto bundle = fnd::Bundle::bundleWithPath(bundlePath);
  const std::string executable = bundle ? bundle->executablePath() : std::string();
  // A bundle object that names no usable executable gets its own message. When no bundle object
  // could be made at all, the name is empty too, but the next check reports that case as missing
  // code.
  if (bundle && executable.empty()) {
    *err = hostError(kFxHostError_BundleNotLoadable,
                     "plug-in bundle '" + bundlePath +
                         "' cannot be loaded: its CFBundleExecutable is not a plain file name inside Contents/Linux",
                     bundlePath);
    return false;
  }
  // Past this point the bundle pointer is known to be non-null, since a non-empty executable path
  // can come only from an existing bundle object. The dereference below relies on that.
  if (executable.empty() || !exists(executable)) {
    *err = hostError(kFxHostError_BundleNotLoadable,
                     "plug-in bundle '" + bundlePath + "' has no code (expected " +
                         (executable.empty() ? std::string("Contents/Linux/<name>.so") : executable) + ")",
                     bundlePath);
    return false;
  }
  // Checked before dlopen: a truncated or foreign object would fault inside the loader.
  std::string why;
  if (bundle->loadableExecutablePath(&why).empty()) {
    *err = hostError(kFxHostError_BundleNotLoadable, "plug-in bundle '" + bundlePath + "' cannot be loaded: " + why,
                     bundlePath);
    return false;
  }
  // RTLD_NOW resolves all functions at once, so a missing symbol fails here with a message instead
  // of in the middle of a render. RTLD_LOCAL keeps one bundle's symbols from satisfying lookups of
  // bundles loaded later.
  void* handle = ::dlopen(executable.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    // Read once into a variable because dlerror clears its message when called; a second call
    // would return null.
    const char* dlWhy = ::dlerror();
    *err = hostError(kFxHostError_BundleNotLoadable,
                     "plug-in bundle '" + bundlePath + "' cannot be loaded: " + (dlWhy ? dlWhy : "unknown reason"),
                     bundlePath);
    return false;
  }
  // Looked up through this bundle's own handle, so bundles that all export the same entry point
  // name don't get each other's function.
  auto entry = reinterpret_cast<FxPlugPrincipalMainFunction>(::dlsym(handle, kFxPlugPrincipalEntryPoint));
  if (!entry) {
    ::dlclose(handle);
    *err = hostError(kFxHostError_NoEntryPoint,
                     "plug-in bundle '" + bundlePath + "' has no entry point " + kFxPlugPrincipalEntryPoint, bundlePath);
    return false;
  }
  // Lives on the stack and dies when loadBundle returns, so a principal must not keep the
  // registrar pointer beyond its entry call. The API object it hands out belongs to the host and
  // lasts longer.
  Registrar registrar(this, bundlePath);
  bool ok = false;
  // The entry point is plug-in code. Both handlers turn whatever it throws into a load error, so a
  // faulty bundle costs its own effects and not the whole host.
  try {
    ok = entry(&registrar);
  } catch (const std::exception& e) {
    *err = hostError(kFxHostError_PrincipalFailed,
                     "plug-in bundle '" + bundlePath + "' failed to load: " + e.what(), bundlePath);
    return false;
  } catch (...) {
    *err = hostError(kFxHostError_PrincipalFailed, "plug-in bundle '" + bundlePath + "' failed to load", bundlePath);
    return false;
  }
  // A plain false is the principal's way to decline this host, for instance after reading its name
  // or version. Effects it registered before declining are dropped.
  if (!ok) {
    *err = hostError(kFxHostError_PrincipalFailed,
                     "plug-in bundle '" + bundlePath + "' refused to load in " + identity_.name, bundlePath);
    return false;
  }
  auto loaded = std::make_unique<LoadedBundle>();
  loaded->path = bundlePath;
  loaded->handle = handle;
  bundles_.push_back(std::move(loaded));
  // The one place where effects become visible to effect() and instantiate(). A bundle that
  // returned true without registering anything still counts as loaded.
  for (EffectInfo& e : registrar.pending) effects_.push_back(std::move(e));
  return true;
}

// Two full passes, so a uuid match beats a name match even if the name appears earlier in the
// list. Names need not be unique; the effect registered first wins. Returns null when neither
// matches.
const EffectInfo* Host::effect(const std::string& uuidOrName) const {
  for (const EffectInfo& e : effects_)
    if (e.description.uuid == uuidOrName) return &e;
  for (const EffectInfo& e : effects_)
    if (e.description.name == uuidOrName) return &e;
  return nullptr;
}

// A duration of zero or less means "to the end of the media": 100 frames with mediaStart 20 give
// 80. If mediaStart lies beyond the clip the result is held at 1. The playhead jumps to the start
// of the placement.
void Host::setClip(std::shared_ptr<Clip> clip, Placement placement) {
  clip_ = std::move(clip);
  placement_ = placement;
  if (clip_ && placement_.duration <= 0)
    placement_.duration = std::max<std::int64_t>(clip_->frameCount() - placement_.mediaStart, 1);
  playhead_ = double(placement_.start);
}

// Without a clip the duration may still be zero or negative, so at least one frame is reported.
// The reversed mappings below count back from duration - 1 and depend on this minimum.
std::int64_t Host::effectDuration() const { return placement_.duration > 0 ? placement_.duration : 1; }

// Forward play shifts by the distance from the start. Reversed play counts back from the last used
// media frame: with start 100, mediaStart 10 and duration 50, frame 100 maps to 10 + 49 - 0 = 59
// and frame 149 to 10. Frames outside the placement aren't clamped.
double Host::inputFrameForTimelineFrame(double frame) const {
  const double offset = frame - double(placement_.start);
  if (placement_.reversed) return double(placement_.mediaStart) + double(effectDuration() - 1) - offset;
  return double(placement_.mediaStart) + offset;
}

// Exact inverse of inputFrameForTimelineFrame. With the same reversed numbers, input frame 59 has
// offset 49 and returns to 100 + 49 - 49 = 100. Change the two together, or converting back and
// forth drifts.
double Host::timelineFrameForInputFrame(double inputFrame) const {
  const double offset = inputFrame - double(placement_.mediaStart);
  if (placement_.reversed) return double(placement_.start) + double(effectDuration() - 1) - offset;
  return double(placement_.start) + offset;
}

// Without a clip the timeline runs at 25 frames per second, so time conversions always have a rate
// to work with.
CMTime Host::frameDuration() const { return clip_ ? clip_->frameDuration() : CMTimeMake(1, 25); }

// Keeps whole frames exact by staying in the clip's timescale: at 1001/30000, frame 10 becomes
// 10010/30000 with no rounding. NaN and infinity give the invalid time, which lets a failed
// conversion pass through writeTime.
CMTime Host::timeForFrame(double frame) const {
  if (!std::isfinite(frame)) return kCMTimeInvalid;
  const CMTime fd = frameDuration();
  const double value = frame * double(fd.value);
  // The limit lies just under 2^53, up to which a double holds every integer exactly. At 1/25,
  // frame 0.5 gives the value 0.5, fails the floor test and becomes 500/25000 below.
  if (std::abs(value) < 9e15 && value == std::floor(value)) return CMTimeMake(static_cast<CMTimeValue>(value), fd.timescale);
  // Sub-frame times get a finer timescale.
  const auto fine = static_cast<CMTimeScale>(std::min<std::int64_t>(std::int64_t(fd.timescale) * 1000, kCMTimeMaxTimescale));
  return CMTimeMakeWithSeconds(frame * CMTimeGetSeconds(fd), fine);
}

double Host::frameForTime(CMTime time) const {
  const double seconds = CMTimeGetSeconds(time);
  const double fd = CMTimeGetSeconds(frameDuration());
  return fd > 0 ? seconds / fd : 0;
}

// Construction and create() are separate steps because the factory receives the instance as its
// API manager and may call it at once, so the object must be complete by then. The instance keeps
// a plain pointer to this host, which must outlive it.
std::shared_ptr<EffectInstance> Host::instantiate(const std::string& uuidOrName, fnd::Error* error) {
  const EffectInfo* info = effect(uuidOrName);
  if (!info) {
    if (error) *error = hostError(kFxHostError_NoSuchEffect, "no effect named '" + uuidOrName + "' is registered");
    return nullptr;
  }
  auto instance = std::make_shared<EffectInstance>(this, info);
  if (!instance->create(error)) return nullptr;
  return instance;
}

// --- the instance as API manager -------------------------------------------------------------------

EffectInstance::EffectInstance(Host* host, const EffectInfo* info) : host_(host), info_(info) {}

// Resetting plugIn_ in the body, before member destruction starts, keeps the parameters and other
// members alive for those late calls.
EffectInstance::~EffectInstance() {
  // The plug-in may still call back while it is torn down.
  plugIn_.reset();
}

// Makes the plug-in, checks it against its registration, then lets it declare parameters. A failed
// step releases the plug-in and returns false, upon which instantiate drops the instance.
bool EffectInstance::create(fnd::Error* error) {
  try {
    plugIn_ = info_->factory(this);
  } catch (...) {
    plugIn_.reset();
  }
  // A factory that threw and one that returned null end up here alike, with the same error.
  if (!plugIn_) {
    if (error)
      *error = hostError(kFxHostError_PrincipalFailed, "effect '" + info_->description.name + "' could not be made");
    return false;
  }
  // The registered kind is just a claim, so the object must also implement the matching interface.
  // A plug-in registered as Filter that implements only FxGenerator is refused here, before it
  // adds parameters.
  const bool kindMatches = (info_->description.kind == FxEffectKind::Filter && dynamic_cast<FxFilter*>(plugIn_.get())) ||
                           (info_->description.kind == FxEffectKind::Generator && dynamic_cast<FxGenerator*>(plugIn_.get())) ||
                           (info_->description.kind == FxEffectKind::Transition && dynamic_cast<FxTransition*>(plugIn_.get()));
  if (!kindMatches) {
    if (error)
      *error = hostError(kFxHostError_PrincipalFailed,
                         "effect '" + info_->description.name + "' does not implement the kind it registered as");
    plugIn_.reset();
    return false;
  }
  // Points into the object owned by plugIn_ and is null for effects without on-screen controls, so
  // test it before use.
  osc_ = dynamic_cast<FxOnScreenControl*>(plugIn_.get());
  if (!plugIn_->addParameters()) {
    if (error)
      *error = hostError(kFxHostError_PrincipalFailed, "effect '" + info_->description.name + "' failed to add its parameters");
    plugIn_.reset();
    return false;
  }
  // An unclosed group is tolerated with a log line. Clearing the stack keeps parameters added
  // later from landing in the forgotten group.
  if (!groupStack_.empty()) fnd::logMessage("effect '" + info_->description.name + "' left a parameter group open");
  groupStack_.clear();
  undo_.clear();  // declaring parameters is not an edit
  return true;
}

// The offered set decides first, so a protocol the host withholds is null even though the instance
// implements it. Names of one family share a single pointer to the highest version listed, which
// also serves callers asking for an older one.
FxProtocol* EffectInstance::apiForProtocol(const std::string& name) {
  if (!host_->offeredProtocols().count(name)) return nullptr;
  // Timing-dependent protocols need a clip; project objects need a timeline host.
  if (name == FxHostCapabilities::kProtocolName) return static_cast<FxHostCapabilities*>(this);
  if (name == FxParameterCreationAPI::kProtocolName) return static_cast<FxParameterCreationAPI*>(this);
  if (name == FxParameterRetrievalAPI::kProtocolName || name == FxParameterRetrievalAPI_v4::kProtocolName ||
      name == FxParameterRetrievalAPI_v5::kProtocolName)
    return static_cast<FxParameterRetrievalAPI_v5*>(this);
  if (name == FxParameterSettingAPI::kProtocolName || name == FxParameterSettingAPI_v3::kProtocolName ||
      name == FxParameterSettingAPI_v4::kProtocolName)
    return static_cast<FxParameterSettingAPI_v4*>(this);
  if (name == FxCustomParameterActionAPI::kProtocolName || name == FxCustomParameterActionAPI_v3::kProtocolName)
    return static_cast<FxCustomParameterActionAPI_v3*>(this);
  if (name == FxKeyframeAPI::kProtocolName || name == FxKeyframeAPI_v2::kProtocolName)
    return static_cast<FxKeyframeAPI_v2*>(this);
  if (name == FxTimingAPI::kProtocolName || name == FxTimingAPI_v3::kProtocolName)
    return static_cast<FxTimingAPI_v3*>(this);
  if (name == FxTemporalImageAPI::kProtocolName || name == FxTemporalImageAPI_v2::kProtocolName)
    return static_cast<FxTemporalImageAPI_v2*>(this);
  if (name == FxOnScreenControlAPI::kProtocolName || name == FxOnScreenControlAPI_v2::kProtocolName)
    return static_cast<FxOnScreenControlAPI_v2*>(this);
  // Being offered isn't enough here; the host must also have project objects at the moment of the
  // call.
  if (name == FxProjectObjectsAPI::kProtocolName && host_->hasProjectObjects())
    return static_cast<FxProjectObjectsAPI*>(this);
  return nullptr;
}

std::uint32_t EffectInstance::majorVersion() { return static_cast<std::uint32_t>(host_->fxplugMajor()); }
std::uint32_t EffectInstance::minorVersion() { return static_cast<std::uint32_t>(host_->fxplugMinor()); }
std::string EffectInstance::hostBundleIdentifier() { return host_->identity().bundleIdentifier; }
std::string EffectInstance::hostVersion() { return host_->identity().version; }
std::string EffectInstance::hostName() { return host_->identity().name; }
bool EffectInstance::supportsClearingRenderCache() { return host_->isMotion(); }
// Nothing is freed: the request is counted in rerenders_. Hosts other than Motion ignore it, in
// line with what supportsClearingRenderCache reports.
void EffectInstance::clearRenderCache(FxPlugIn*) {
  if (host_->isMotion()) ++rerenders_;
}

// --- times ------------------------------------------------------------------------------------------

double EffectInstance::frameOf(FxTime time) const {
  // An FxTime carries either a frame number or a pointer to a CMTime, and the host decides which.
  // Reading the wrong one misinterprets the value, so test usesRationalTimes before touching it. A
  // missing or non-numeric time becomes NaN, which callers detect with isfinite.
  if (!host_->usesRationalTimes()) return time.frame;
  if (!time.time || !CMTIME_IS_NUMERIC(*time.time)) return std::nan("");
  return host_->frameForTime(*time.time);
}

// Counterpart of frameOf. With rational times the caller provides the CMTime storage; when that
// pointer is null nothing is written. A NaN frame arrives there as the invalid time.
void EffectInstance::writeTime(FxTime* out, double frame) const {
  if (!out) return;
  if (!host_->usesRationalTimes()) {
    out->frame = frame;
    return;
  }
  if (out->time) *out->time = host_->timeForFrame(frame);
}

double EffectInstance::currentTime() { return host_->playhead(); }

void EffectInstance::currentFxTime(FxTime* time) { writeTime(time, host_->playhead()); }

// Together with the denominator this gives the rate as a fraction, the inverse of the frame
// duration: 1001/30000 seconds per frame yields 30000 over 1001, about 29.97.
std::uint32_t EffectInstance::timelineFpsNumeratorForEffect(FxPlugIn*) {
  return static_cast<std::uint32_t>(host_->frameDuration().timescale);
}

std::uint32_t EffectInstance::timelineFpsDenominatorForEffect(FxPlugIn*) {
  return static_cast<std::uint32_t>(host_->frameDuration().value);
}

double EffectInstance::startTimeForEffect(FxPlugIn*) { return double(host_->placement().start); }
double EffectInstance::durationForEffect(FxPlugIn*) { return double(host_->effectDuration()); }
std::int32_t EffectInstance::fieldOrderForInputToFilter(FxPlugIn*) {
  return host_->clip() ? host_->clip()->fieldOrder : kFxFieldOrder_PROGRESSIVE;
}

void EffectInstance::frameDuration(FxTime* duration) {
  if (!duration) return;
  if (!host_->usesRationalTimes())
    duration->frame = 1.0;
  else if (duration->time)
    *duration->time = host_->frameDuration();
}

void EffectInstance::startFxTimeForEffect(FxTime* start, FxPlugIn*) { writeTime(start, double(host_->placement().start)); }

// Multiplies the frame duration as a fraction, so the length stays exact: 50 frames of 1/25 give
// 50/25, or 2 seconds.
void EffectInstance::durationFxTimeForEffect(FxTime* duration, FxPlugIn*) {
  if (!duration) return;
  if (!host_->usesRationalTimes())
    duration->frame = double(host_->effectDuration());
  else if (duration->time)
    *duration->time = CMTimeMultiply(host_->frameDuration(), static_cast<std::int32_t>(host_->effectDuration()));
}

// Frame numbers are the common currency: decode, map, encode. A non-finite frame skips the mapping
// and is written as it is, so an invalid time in gives an invalid time out.
void EffectInstance::inputTimeForTimelineTime(FxTime* inputTime, FxTime timelineTime, FxPlugIn*) {
  const double frame = frameOf(timelineTime);
  writeTime(inputTime, std::isfinite(frame) ? host_->inputFrameForTimelineFrame(frame) : frame);
}

void EffectInstance::timelineTimeForInputTime(FxTime* timelineTime, FxTime inputTime, FxPlugIn*) {
  const double frame = frameOf(inputTime);
  writeTime(timelineTime, std::isfinite(frame) ? host_->timelineFrameForInputFrame(frame) : frame);
}

}  // namespace fxhost
