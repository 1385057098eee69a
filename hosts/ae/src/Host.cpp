/*
 * Plays the host's side of the plug-in interface in memory. send() is the centre: it builds fresh
 * in and out records, makes this Host the thread's current one, calls the plug-in's main and takes
 * back the handles and parameter values it changed. During that call the plug-in reaches the free
 * callbacks and suite functions, which find the Host through current(). Handles and Drawbot images
 * are kept in process-wide sets, where a pointer from the plug-in is looked up before it is used.
 * The longer operations are sequences of send() calls that afterwards settle which handles the
 * host must dispose.
 */
#include "aeref/Host.h"

#include "foundation/bundle.h"
#include "foundation/files.h"

#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>

namespace aeref {
namespace {

// Set by send() for the length of one command. A callback made outside a command, or from another
// thread, finds null here.
thread_local Host* gCurrent = nullptr;

// Handles: the master pointer first, so a PF_Handle points at the block.
struct HandleBlock {
  // sequenceResetup copies through *h, which reads this field, so a field placed ahead of it would
  // break that copy.
  void* master = nullptr;
  // The size last asked for. It may be 0 although the block behind master then still has one byte.
  uint64_t size = 0;
};
std::mutex gHandleLock;
// The handles now alive. Being in this set is what makes a handle valid for the functions below.
std::set<HandleBlock*> gHandles;
// Shared by the whole process, so a limit outlasts the Host under which it was set until it is put
// back to 0.
uint64_t gRefuseAbove = 0;

// Compares the address with the live set without reading through it, so a null, foreign or already
// disposed handle gives null.
HandleBlock* blockOf(PF_Handle h) {
  auto* b = reinterpret_cast<HandleBlock*>(h);
  std::lock_guard g(gHandleLock);
  return gHandles.count(b) ? b : nullptr;
}

PF_Handle hostNewHandle(uint64_t size) { return Host::newHandle(size); }
// Keeps no lock count. The pointer stays good until the handle is resized or disposed.
void* hostLockHandle(PF_Handle h) {
  HandleBlock* b = blockOf(h);
  return b ? b->master : nullptr;
}
void hostUnlockHandle(PF_Handle) {}
void hostDisposeHandle(PF_Handle h) { Host::disposeHandle(h); }
uint64_t hostGetHandleSize(PF_Handle h) {
  HandleBlock* b = blockOf(h);
  return b ? b->size : 0;
}
// The handle itself survives a resize, since just its master pointer and size change. Pointers
// obtained by locking it earlier may be stale afterwards.
PF_Err hostResizeHandle(uint64_t size, PF_Handle* h) {
  HandleBlock* b = h ? blockOf(*h) : nullptr;
  if (!b) return PF_Err_BAD_CALLBACK_PARAM;
  if (gRefuseAbove && size > gRefuseAbove) return PF_Err_OUT_OF_MEMORY;
  // At least one byte is requested, because realloc with size 0 may free the block. If realloc
  // fails, the old block and size are left as they were.
  void* grown = std::realloc(b->master, size ? size : 1);
  if (!grown) return PF_Err_OUT_OF_MEMORY;
  // Added bytes are cleared to match new handles, which start zeroed: growing from 8 to 12 bytes
  // clears bytes 8 to 11.
  if (size > b->size) std::memset(static_cast<uint8_t*>(grown) + b->size, 0, size - b->size);
  b->master = grown;
  b->size = size;
  return PF_Err_NONE;
}

int hostSprintf(char* buffer, const char* format, ...) {
  va_list args;
  va_start(args, format);
  // Longer text is cut to 255 characters and a terminator, while the return value is the full
  // length it would have had.
  const int n = std::vsnprintf(buffer, 256, format, args);  // every buffer the host hands out holds 256
  va_end(args);
  return n;
}

PF_Err getPlatformData(PF_ProgPtr, A_long which, void* data) {
  Host* host = Host::current();
  if (!host || !data) return PF_Err_BAD_CALLBACK_PARAM;
  if (which == PF_PlatData_RES_FILE_PATH) {
    const std::string path = fnd::utf8ToMacRoman(host->bundlePath());
    // With the terminator the path takes at most 260 bytes. A longer one is refused, not cut.
    if (path.size() >= 260) return PF_Err_BAD_CALLBACK_PARAM;
    std::memcpy(data, path.c_str(), path.size() + 1);
    return PF_Err_NONE;
  }
  if (which == PF_PlatData_BUNDLE_REF && host->options().provideBundleRef) {
    // The record handed out holds bare character pointers, so the strings must outlive this call.
    // The next such request on the same thread overwrites them.
    static thread_local std::string identifier, path;
    auto bundle = fnd::Bundle::bundleWithPath(host->bundlePath());
    identifier = bundle ? bundle->bundleIdentifier() : std::string();
    path = host->bundlePath();
    *static_cast<PF_BundleRef*>(data) = {identifier.c_str(), path.c_str()};
    return PF_Err_NONE;
  }
  // Also the answer for the bundle reference while its option is off, so a plug-in can fall back
  // to the resource path.
  return PF_Err_UNRECOGNIZED_PARAM_TYPE;
}

PF_Err cb_addParam(PF_ProgPtr, PF_ParamIndex index, PF_ParamDef* def) {
  Host* host = Host::current();
  return host && def ? host->addParam(index, def) : PF_Err_BAD_CALLBACK_PARAM;
}
// The time arguments are ignored: parameters have one value for the whole session.
PF_Err cb_checkoutParam(PF_ProgPtr, PF_ParamIndex index, A_long, A_long, A_u_long, PF_ParamDef* param) {
  Host* host = Host::current();
  return host && param ? host->checkoutParam(index, param) : PF_Err_BAD_CALLBACK_PARAM;
}
// Nothing to give back, because the checkout filled the plug-in's own record with a copy.
PF_Err cb_checkinParam(PF_ProgPtr, PF_ParamDef*) { return PF_Err_NONE; }
// Without a current host the answer is to carry on.
PF_Err cb_abortCallback(PF_ProgPtr) {
  Host* host = Host::current();
  return host && host->aborted() ? PF_Interrupt_CANCEL : PF_Err_NONE;
}
// Just the event mask is kept from the registration, and a later registration replaces it.
PF_Err cb_registerUI(PF_ProgPtr, PF_CustomUIInfo* info) {
  Host* host = Host::current();
  if (!host || !info) return PF_Err_BAD_CALLBACK_PARAM;
  host->noteUIRegistration(info->events);
  return PF_Err_NONE;
}

}  // namespace

// The layer's audio: signed samples of a sine, interleaved by channel.
struct Host::Audio {
  // Owned here and handed to the plug-in by address, so the buffer lives from checkout until
  // checkin deletes the record.
  std::vector<uint8_t> samples;
  A_long count = 0, bytesPerSample = 2, channels = 1, isSigned = 1;
  PF_Fixed rate = 0;
};

namespace {

// The parameter index is ignored, so a request for another layer gets the same tone.
PF_Err cb_checkoutLayerAudio(PF_ProgPtr, PF_ParamIndex, A_long start, A_long duration, A_u_long scale, PF_Fixed rate,
                          A_long bytes, A_long channels, A_long isSigned, PF_LayerAudio* audio) {
  Host* host = Host::current();
  if (!host || !audio) return PF_Err_BAD_CALLBACK_PARAM;
  return host->checkoutAudio(start, duration, scale, rate, bytes, channels, isSigned, audio);
}
PF_Err cb_checkinLayerAudio(PF_ProgPtr, PF_LayerAudio audio) {
  delete reinterpret_cast<Host::Audio*>(audio);
  return PF_Err_NONE;
}
// Each output pointer may be null when the plug-in does not want that value. The samples are not
// copied: *data points into the checked-out record and dies with it at checkin.
PF_Err cb_getAudioData(PF_ProgPtr, PF_LayerAudio audio, PF_SndSamplePtr* data, A_long* count, PF_Fixed* rate,
                    A_long* bytes, A_long* channels, A_long* isSigned) {
  auto* a = reinterpret_cast<Host::Audio*>(audio);
  if (!a) return PF_Err_BAD_CALLBACK_PARAM;
  if (data) *data = a->samples.data();
  if (count) *count = a->count;
  if (rate) *rate = a->rate;
  if (bytes) *bytes = a->bytesPerSample;
  if (channels) *channels = a->channels;
  if (isSigned) *isSigned = a->isSigned;
  return PF_Err_NONE;
}

// --- suites ------------------------------------------------------------------------------------

AEGP_LayerH kEffectLayer = reinterpret_cast<AEGP_LayerH>(uintptr_t(0x1a7e));
// Like the layer above, a token with no object behind it. It is compared by address and must not
// be dereferenced.
AEGP_CompH kComposition = reinterpret_cast<AEGP_CompH>(uintptr_t(0xc0de));

A_Err registerWithAEGP(AEGP_GlobalRefcon, const char* name, AEGP_PluginID* id) {
  Host* host = Host::current();
  if (!host || !id) return PF_Err_BAD_CALLBACK_PARAM;
  host->noteRegistration(name, id);
  return 0;
}
A_Err getEffectLayer(PF_ProgPtr, AEGP_LayerH* layer) {
  if (!layer) return PF_Err_BAD_CALLBACK_PARAM;
  *layer = kEffectLayer;
  return 0;
}
// A one-byte allocation gives each reference its own address. disposeEffect has to delete it as
// the same type.
A_Err getNewEffectForEffect(AEGP_PluginID, PF_ProgPtr, AEGP_EffectRefH* effect) {
  if (!effect) return PF_Err_BAD_CALLBACK_PARAM;
  *effect = reinterpret_cast<AEGP_EffectRefH>(new char);
  return 0;
}
A_Err getLayerParentComp(AEGP_LayerH layer, AEGP_CompH* comp) {
  if (layer != kEffectLayer || !comp) return PF_Err_BAD_CALLBACK_PARAM;
  *comp = kComposition;
  return 0;
}
// The layer starts at time zero, expressed in the composition's time scale, or in 30ths when there
// is no current host.
A_Err getLayerInPoint(AEGP_LayerH, A_long, A_Time* t) {
  if (!t) return PF_Err_BAD_CALLBACK_PARAM;
  *t = {0, Host::current() ? Host::current()->options().timeScale : 30};
  return 0;
}
A_Err getMotionBlurSamples(AEGP_CompH comp, A_long* samples) {
  Host* host = Host::current();
  if (comp != kComposition || !samples || !host) return PF_Err_BAD_CALLBACK_PARAM;
  *samples = host->options().motionBlurSamples;
  return 0;
}
A_Err disposeEffect(AEGP_EffectRefH effect) {
  delete reinterpret_cast<char*>(effect);
  return 0;
}
// A stream knows its parameter index, so hiding one is recorded against that parameter.
A_Err getNewEffectStream(AEGP_PluginID, AEGP_EffectRefH, PF_ParamIndex index, AEGP_StreamRefH* stream) {
  // The stream is a heap copy of the index, read by setDynamicStreamFlag and freed by
  // disposeStream.
  if (!stream) return PF_Err_BAD_CALLBACK_PARAM;
  *stream = reinterpret_cast<AEGP_StreamRefH>(new PF_ParamIndex(index));
  return 0;
}
A_Err disposeStream(AEGP_StreamRefH stream) {
  delete reinterpret_cast<PF_ParamIndex*>(stream);
  return 0;
}
// Flags other than hidden are accepted without effect. Clearing the flag stores false and keeps
// the entry, so a stream shown again differs from one that was never touched.
A_Err setDynamicStreamFlag(AEGP_StreamRefH stream, A_long flag, PF_Boolean, PF_Boolean set) {
  Host* host = Host::current();
  if (!host || !stream) return PF_Err_BAD_CALLBACK_PARAM;
  if (flag == AEGP_DynStreamFlag_HIDDEN) host->hiddenStreams()[*reinterpret_cast<PF_ParamIndex*>(stream)] = set != 0;
  return 0;
}
PF_Err updateParamUI(PF_ProgPtr, PF_ParamIndex index, const PF_ParamDef* def) {
  Host* host = Host::current();
  if (!host || !def || index < 0 || size_t(index) >= host->params().size()) return PF_Err_BAD_CALLBACK_PARAM;
  // Of the plug-in's record just ui_flags is taken. It goes straight into the host's list, which
  // send() does not overwrite with the plug-in's copy of the flags, so the change outlasts the
  // command.
  host->params()[size_t(index)].ui_flags = def->ui_flags;
  return PF_Err_NONE;
}
PF_Err appGetBgColor(PF_App_Color* c) {
  if (!c) return PF_Err_BAD_CALLBACK_PARAM;
  Host* host = Host::current();
  *c = host ? host->options().background : PF_App_Color{0x3333, 0x3333, 0x3333};
  return PF_Err_NONE;
}
// A fixed shift stands for the panel's position: local (5, 7) becomes global (105, 207).
PF_Err convertLocalToGlobal(const PF_Point* local, PF_Point* global) {
  if (!local || !global) return PF_Err_BAD_CALLBACK_PARAM;
  *global = {local->h + 100, local->v + 200};  // the effect-controls panel's place on the screen
  return PF_Err_NONE;
}

// Drawbot: a draw event's context is the panel; its drawing reference, supplier and surface are
// the same token. Images are straight RGBA copies of the plug-in's buffer.
struct DrawbotToken {
} gPanelToken;
std::mutex gImageLock;
// Images made and not yet released. Membership is tested before an image is read or deleted.
std::set<DrawnImage*> gImages;

// An event without a context gets a null reference and an error, so drawing stops here.
PF_Err getDrawingReference(PF_ContextH context, DRAWBOT_DrawRef* draw) {
  if (!draw) return PF_Err_BAD_CALLBACK_PARAM;
  *draw = context ? reinterpret_cast<DRAWBOT_DrawRef>(&gPanelToken) : nullptr;
  return context ? PF_Err_NONE : PF_Err_BAD_CALLBACK_PARAM;
}
A_Err getSupplier(DRAWBOT_DrawRef draw, DRAWBOT_SupplierRef* supplier) {
  if (!draw || !supplier) return PF_Err_BAD_CALLBACK_PARAM;
  *supplier = reinterpret_cast<DRAWBOT_SupplierRef>(draw);
  return 0;
}
A_Err getSurface(DRAWBOT_DrawRef draw, DRAWBOT_SurfaceRef* surface) {
  if (!draw || !surface) return PF_Err_BAD_CALLBACK_PARAM;
  *surface = reinterpret_cast<DRAWBOT_SurfaceRef>(draw);
  return 0;
}
A_Err newImageFromBuffer(DRAWBOT_SupplierRef supplier, int width, int height, int rowBytes, A_long layout,
                         const void* data, DRAWBOT_ImageRef* image) {
  // rowBytes may be larger than width * 4, and the padding is then skipped row by row. A smaller
  // value would make the rows overlap and is refused.
  if (!supplier || !data || !image || width <= 0 || height <= 0 || rowBytes < width * 4 || layout < 0 || layout > 3)
    return PF_Err_BAD_CALLBACK_PARAM;
  auto* out = new DrawnImage;
  out->width = width;
  out->height = height;
  out->layout = layout;
  out->rgba.resize(size_t(width) * size_t(height) * 4);
  const bool argb = layout == kDRAWBOT_PixelLayout_32ARGB_Straight || layout == kDRAWBOT_PixelLayout_32ARGB_Premul;
  const bool premul = layout == kDRAWBOT_PixelLayout_32ARGB_Premul || layout == kDRAWBOT_PixelLayout_32BGRA_Premul;
  for (int y = 0; y < height; ++y) {
    const auto* row = static_cast<const uint8_t*>(data) + size_t(y) * size_t(rowBytes);
    for (int x = 0; x < width; ++x) {
      const uint8_t* p = row + 4 * x;
      // ARGB: a r g b; BGRA: b g r a (bytes in memory).
      uint8_t r = argb ? p[1] : p[2], g = argb ? p[2] : p[1], b = argb ? p[3] : p[0], a = argb ? p[0] : p[3];
      // A pixel with zero alpha keeps its bytes, since dividing by its alpha is impossible.
      if (premul && a) {
        // Undoes the premultiplication with rounding: v = 64 at a = 128 gives (16320 + 64) / 128 =
        // 128. The cap matters for a colour above its alpha, where v = 200 at a = 100 would give
        // 510.
        auto un = [a](uint8_t v) { return uint8_t(std::min(255, (v * 255 + a / 2) / a)); };
        r = un(r), g = un(g), b = un(b);
      }
      uint8_t* o = out->rgba.data() + (size_t(y) * size_t(width) + size_t(x)) * 4;
      o[0] = r, o[1] = g, o[2] = b, o[3] = a;
    }
  }
  std::lock_guard lock(gImageLock);
  // The image is registered once its pixels are complete. From here the plug-in holds it until
  // releaseObject.
  gImages.insert(out);
  *image = reinterpret_cast<DRAWBOT_ImageRef>(out);
  return 0;
}
A_Err releaseObject(void* object) {
  auto* image = static_cast<DrawnImage*>(object);
  std::lock_guard lock(gImageLock);
  // Erasing tests and claims the image in one step under the lock, so a second release, or a
  // pointer that is not an image, gets an error and deletes nothing.
  if (!gImages.erase(image)) return PF_Err_BAD_CALLBACK_PARAM;
  delete image;
  return 0;
}
A_Err drawImage(DRAWBOT_SurfaceRef surface, DRAWBOT_ImageRef image, const DRAWBOT_PointF32* origin, float alpha) {
  auto* img = reinterpret_cast<DrawnImage*>(image);
  {
    std::lock_guard lock(gImageLock);
    // The image is looked up before noteDrawnImage reads its pixels, so a released one is refused.
    if (!surface || !origin || !gImages.count(img)) return PF_Err_BAD_CALLBACK_PARAM;
  }
  Host* host = Host::current();
  if (!host) return PF_Err_BAD_CALLBACK_PARAM;
  // The origin is rounded to whole pixels, halves away from zero: 2.5 becomes 3. Images are placed
  // without blending between pixels.
  host->noteDrawnImage(*img, int(std::lround(origin->x)), int(std::lround(origin->y)), alpha);
  return 0;
}

// These records are filled by position, so the order of the functions must follow the order of the
// members in the interface's structs.
const AEGP_UtilitySuite5 kUtility{registerWithAEGP};
const AEGP_PFInterfaceSuite1 kInterface{getEffectLayer, getNewEffectForEffect};
const AEGP_LayerSuite5 kLayer{getLayerParentComp, getLayerInPoint};
// The empty braces leave the first member zeroed, so this suite offers just the sample count.
const AEGP_CompSuite6 kComp{{}, getMotionBlurSamples};
const AEGP_EffectSuite3 kEffect{disposeEffect};
const AEGP_StreamSuite3 kStream{getNewEffectStream, disposeStream};
const AEGP_DynamicStreamSuite3 kDynamicStream{setDynamicStreamFlag};
const PF_ParamUtilsSuite1 kParamUtils{updateParamUI};
const PFAppSuite4 kApp4{appGetBgColor};
const PFAppSuite5 kApp5{appGetBgColor, convertLocalToGlobal};
const PF_EffectCustomUISuite1 kCustomUI{getDrawingReference};
const DRAWBOT_SupplierSuite1 kSupplier{newImageFromBuffer, releaseObject};
const DRAWBOT_DrawbotSuite1 kDraw{getSupplier, getSurface};
const DRAWBOT_SurfaceSuite1 kSurface{drawImage};

// The suite pointer has lost its type, so a row of the table is what ties a name and version to
// the right record. The records are static because plug-ins keep the pointers they acquire.
struct SuiteEntry {
  const char* name;
  int32_t version;
  const void* suite;
};
const SuiteEntry kSuiteTable[] = {
    {kAEGPUtilitySuite, kAEGPUtilitySuiteVersion5, &kUtility},
    {kAEGPPFInterfaceSuite, kAEGPPFInterfaceSuiteVersion1, &kInterface},
    {kAEGPLayerSuite, kAEGPLayerSuiteVersion5, &kLayer},
    {kAEGPCompSuite, kAEGPCompSuiteVersion6, &kComp},
    {kAEGPEffectSuite, kAEGPEffectSuiteVersion3, &kEffect},
    {kAEGPStreamSuite, kAEGPStreamSuiteVersion3, &kStream},
    {kAEGPDynamicStreamSuite, kAEGPDynamicStreamSuiteVersion3, &kDynamicStream},
    {kPFParamUtilsSuite, kPFParamUtilsSuiteVersion1, &kParamUtils},
    {kPFAppSuite, kPFAppSuiteVersion4, &kApp4},
    {kPFAppSuite, kPFAppSuiteVersion5, &kApp5},
    {kPFEffectCustomUISuite, kPFEffectCustomUISuiteVersion1, &kCustomUI},
    {kDRAWBOT_SupplierSuite, kDRAWBOT_SupplierSuite_Version1, &kSupplier},
    {kDRAWBOT_DrawSuite, kDRAWBOT_DrawSuite_Version1, &kDraw},
    {kDRAWBOT_SurfaceSuite, kDRAWBOT_SurfaceSuite_Version1, &kSurface},
};

// Acquire and release build the key the same way, which lets one count balance the other.
std::string suiteKey(const char* name, int32_t version) { return std::string(name) + " " + std::to_string(version); }

// Name and version must both match exactly; there is no falling back to a neighbouring version. A
// failed request sets *suite to null and is not counted.
int32_t acquireSuite(const char* name, int32_t version, const void** suite) {
  if (!name || !suite) return PF_Err_BAD_CALLBACK_PARAM;
  for (const auto& e : kSuiteTable)
    if (std::strcmp(e.name, name) == 0 && e.version == version) {
      *suite = e.suite;
      if (Host* host = Host::current()) host->noteSuite(suiteKey(name, version), 1);
      return 0;
    }
  *suite = nullptr;
  return PF_Err_UNRECOGNIZED_PARAM_TYPE;
}
int32_t releaseSuite(const char* name, int32_t version) {
  if (!name) return PF_Err_BAD_CALLBACK_PARAM;
  // The name is not checked against the table, so a release without an acquisition shows as a
  // negative balance.
  if (Host* host = Host::current()) host->noteSuite(suiteKey(name, version), -1);
  return 0;
}
const SPBasicSuite kBasic{acquireSuite, releaseSuite};

}  // namespace

const char* commandName(PF_Cmd cmd) {
  static const char* names[] = {"ABOUT", "GLOBAL_SETUP", "UNUSED_0", "GLOBAL_SETDOWN", "PARAMS_SETUP",
                                "SEQUENCE_SETUP", "SEQUENCE_RESETUP", "SEQUENCE_FLATTEN", "SEQUENCE_SETDOWN",
                                "DO_DIALOG", "FRAME_SETUP", "RENDER", "FRAME_SETDOWN", "USER_CHANGED_PARAM",
                                "UPDATE_PARAMS_UI", "EVENT", "GET_EXTERNAL_DEPENDENCIES", "COMPLETELY_GENERAL",
                                "QUERY_DYNAMIC_FLAGS", "AUDIO_RENDER", "AUDIO_SETUP", "AUDIO_SETDOWN",
                                "ARBITRARY_CALLBACK", "SMART_PRE_RENDER", "SMART_RENDER", "RESERVED1", "RESERVED2",
                                "RESERVED3", "GET_FLATTENED_SEQUENCE_DATA"};
  // The command number is the index into the names, so their order must follow the interface's
  // numbering. 28 is the last entry, GET_FLATTENED_SEQUENCE_DATA.
  return cmd >= 0 && cmd <= 28 ? names[cmd] : "UNKNOWN";
}

Host* Host::current() { return gCurrent; }

PF_Handle Host::newHandle(uint64_t size) {
  // A refused size gives a null handle, which lets a test play out a shortage of memory.
  if (gRefuseAbove && size > gRefuseAbove) return nullptr;
  auto* b = new HandleBlock;
  // The block starts zeroed and is one byte long for size 0, so an empty handle still has memory
  // to point at.
  b->master = std::calloc(size ? size : 1, 1);
  b->size = size;
  std::lock_guard g(gHandleLock);
  gHandles.insert(b);
  return reinterpret_cast<PF_Handle>(b);
}

// Returns a copy, so the bytes stay usable after the handle is disposed. An unknown handle and one
// of size 0 both give an empty vector.
std::vector<uint8_t> Host::handleBytes(PF_Handle h) {
  HandleBlock* b = blockOf(h);
  if (!b) return {};
  const auto* p = static_cast<const uint8_t*>(b->master);
  return {p, p + b->size};
}

void Host::disposeHandle(PF_Handle h) {
  auto* b = reinterpret_cast<HandleBlock*>(h);
  {
    std::lock_guard g(gHandleLock);
    // Erasing claims the handle, so disposing null, or the same handle twice, does nothing. The
    // memory is freed after the lock is dropped.
    if (!gHandles.erase(b)) return;
  }
  std::free(b->master);
  delete b;
}

size_t Host::liveHandleCount() {
  std::lock_guard g(gHandleLock);
  return gHandles.size();
}

void Host::refuseHandlesLargerThan(uint64_t bytes) { gRefuseAbove = bytes; }

std::unique_ptr<Host> Host::loadPlugin(const std::string& bundlePath, const HostOptions& options, std::string* why) {
  auto bundle = fnd::Bundle::bundleWithPath(bundlePath);
  if (!bundle) {
    if (why) *why = "no plug-in bundle at " + bundlePath;
    return nullptr;
  }
  const std::string code = bundle->executablePath();
  // RTLD_NOW resolves functions at load, so a missing symbol is reported here and not in the
  // middle of a command. RTLD_LOCAL keeps one plug-in's symbols from serving another's.
  void* library = dlopen(code.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    if (why) *why = std::string("cannot load ") + code + ": " + dlerror();
    return nullptr;
  }
  auto main = reinterpret_cast<PF_EffectMain>(dlsym(library, "EffectMain"));
  if (!main) {
    if (why) *why = code + " has no EffectMain";
    // No Host will own the library on this path, so it is closed here.
    dlclose(library);
    return nullptr;
  }
  auto host = std::make_unique<Host>(main, bundlePath, options);
  // Stays null for a Host built straight from an effect main.
  host->library_ = library;
  return host;
}

Host::Host(PF_EffectMain main, std::string bundlePath, HostOptions options)
    : main_(main), bundlePath_(std::move(bundlePath)), options_(options) {
  utils_.ansi.sprintf = hostSprintf;
  utils_.host_new_handle = hostNewHandle;
  utils_.host_lock_handle = hostLockHandle;
  utils_.host_unlock_handle = hostUnlockHandle;
  utils_.host_dispose_handle = hostDisposeHandle;
  utils_.host_get_handle_size = hostGetHandleSize;
  utils_.host_resize_handle = hostResizeHandle;
  utils_.get_platform_data = getPlatformData;
  PF_ParamDef layer{};
  layer.param_type = PF_Param_LAYER;
  std::snprintf(layer.name, sizeof layer.name, "Input");
  // The input layer takes index 0 and must be in the list before allocateWorlds, which writes its
  // pixel record into params_[0].
  params_.push_back(layer);
  allocateWorlds();
}

// Sends no set-down commands; it just disposes the handles still held. A value and a default that
// share one handle do no harm, because disposeHandle ignores the second call.
Host::~Host() {
  // The host owns arbitrary-data values and the defaults given at registration.
  for (auto& p : params_)
    if (p.param_type == PF_Param_ARBITRARY_DATA)
      for (PF_Handle h : {p.u.arb_d.value, p.u.arb_d.dephault})
        if (h) disposeHandle(h);
  if (sequenceData_) disposeHandle(sequenceData_);
  if (globalData_) disposeHandle(globalData_);
  // The library stays loaded: code it registered (atexit handlers, statics) may still run.
}

void Host::allocateWorlds() {
  // Four channels of two bytes or of one. A 64-pixel row takes 512 bytes at 16 bits and 256 at 8.
  const int bpp = options_.depth == 16 ? 8 : 4;
  for (auto [world, pixels] : {std::pair{&input_, &inputPixels_}, std::pair{&output_, &outputPixels_}}) {
    *world = PF_EffectWorld{};
    world->width = options_.width;
    world->height = options_.height;
    world->rowbytes = options_.width * bpp;
    world->world_flags = (options_.depth == 16 ? PF_WorldFlag_DEEP : 0) | PF_WorldFlag_WRITEABLE;
    world->pix_aspect_ratio = {1, 1};
    world->extent_hint = {0, 0, options_.width, options_.height};
    pixels->assign(size_t(world->rowbytes) * size_t(options_.height), 0);
    // The world borrows the vector's memory, so resizing the vector later would leave this pointer
    // stale.
    world->data = pixels->data();
  }
  // The input: a horizontal red ramp, a vertical green ramp, opaque.
  for (A_long y = 0; y < options_.height; ++y)
    for (A_long x = 0; x < options_.width; ++x) {
      // The lower limit of 1 keeps a world one pixel wide from dividing by zero.
      const double r = double(x) / std::max<A_long>(options_.width - 1, 1);
      const double g = double(y) / std::max<A_long>(options_.height - 1, 1);
      if (options_.depth == 16) {
        auto* p = reinterpret_cast<PF_Pixel16*>(inputPixels_.data() + size_t(y) * size_t(input_.rowbytes)) + x;
        *p = {PF_MAX_CHAN16, uint16_t(r * PF_MAX_CHAN16), uint16_t(g * PF_MAX_CHAN16), PF_MAX_CHAN16 / 2};
      } else {
        auto* p = reinterpret_cast<PF_Pixel8*>(inputPixels_.data() + size_t(y) * size_t(input_.rowbytes)) + x;
        *p = {255, uint8_t(r * 255), uint8_t(g * 255), 128};
      }
    }
  // Copies the record, not the pixels: parameter 0 and input_ point at the same buffer.
  params_[0].u.ld = input_;
}

void Host::fillInData() {
  PF_Handle global = globalData_;
  // Rebuilt from nothing for each command, so what a plug-in wrote into the record last time does
  // not carry over.
  in_ = PF_InData{};
  in_.inter = {cb_checkoutParam, cb_checkinParam, cb_addParam, cb_abortCallback, cb_registerUI,
               cb_checkoutLayerAudio, cb_checkinLayerAudio, cb_getAudioData};
  in_.utils = &utils_;
  in_.effect_ref = reinterpret_cast<PF_ProgPtr>(this);
  in_.quality = 1;
  in_.version = 0x000D0000;
  in_.appl_id = options_.applID;
  // Counts the input layer, and is fixed when the command starts. Parameters added during the
  // command show up in the next one.
  in_.num_params = A_long(params_.size());
  in_.current_time = currentTime_;
  in_.time_step = options_.timeStep;
  in_.local_time_step = options_.timeStep;
  in_.total_time = options_.durationFrames * options_.timeStep;
  in_.time_scale = options_.timeScale;
  // Angles travel as a fraction of a full turn in fixed point, so 180 degrees becomes 0.5.
  in_.shutter_angle = PF_Fixed_From_Double(options_.shutterAngle / 360.0);
  in_.shutter_phase = PF_Fixed_From_Double(options_.shutterPhase / 360.0);
  in_.width = options_.width;
  in_.height = options_.height;
  in_.extent_hint = {0, 0, options_.width, options_.height};
  in_.downsample_x = in_.downsample_y = {1, 1};
  in_.pixel_aspect_ratio = options_.pixelAspect;
  in_.global_data = global;
  in_.sequence_data = sequenceData_;
  in_.pica_basicP = &kBasic;
}

PF_Err Host::send(PF_Cmd cmd, void* extra) {
  fillInData();
  out_ = PF_OutData{};
  // The handles are placed in the out record beforehand, so a plug-in that leaves them alone keeps
  // them when they are read back below.
  out_.global_data = globalData_;
  out_.sequence_data = sequenceData_;
  out_.width = options_.width;
  out_.height = options_.height;
  // The plug-in sees a copy: parameters it adds during the command grow params_ meanwhile.
  std::vector<PF_ParamDef> passed = params_;
  std::vector<PF_ParamDef*> pointers;
  // The addresses are taken once the copy is complete, because growing the vector would move its
  // elements.
  for (auto& p : passed) pointers.push_back(&p);
  // The earlier host is put back after the call, so a command sent from inside another one leaves
  // the outer one working.
  Host* previous = gCurrent;
  gCurrent = this;
  const PF_Err result = main_(cmd, &in_, &out_, pointers.data(), &output_, extra);
  gCurrent = previous;
  // The project keeps what the plug-in hands back.
  if (cmd != PF_Cmd_GLOBAL_SETUP) globalData_ = out_.global_data;
  // Taken over even when the command failed. Global setup is the exception for global data:
  // globalSetup still has to compare the old handle with the new.
  sequenceData_ = out_.sequence_data;
  // Parameters added during the command have no entry in the copy, hence both limits. Apart from
  // uu and arbitrary values, the plug-in's edits to its copies are dropped.
  for (size_t i = 0; i < params_.size() && i < passed.size(); ++i) {
    params_[i].uu = passed[i].uu;
    // An arbitrary value the plug-in replaced in the host's copy (it disposed the old handle).
    if (params_[i].param_type == PF_Param_ARBITRARY_DATA) params_[i].u.arb_d.value = passed[i].u.arb_d.value;
  }
  // strnlen bounds the message in case the plug-in filled the array without a terminator.
  log_.push_back({cmd, result, std::string(out_.return_msg, strnlen(out_.return_msg, sizeof out_.return_msg)),
                  out_.out_flags});
  return result;
}

PF_Err Host::globalSetup() {
  const PF_Err err = send(PF_Cmd_GLOBAL_SETUP);
  globalData_ = out_.global_data;
  // The plug-in may have replaced the input record's handle for the command; that handle is the host's to dispose.
  if (in_.global_data && in_.global_data != globalData_) disposeHandle(in_.global_data);
  return err;
}

PF_Err Host::paramsSetup() {
  for (size_t i = 1; i < params_.size(); ++i)
    if (params_[i].param_type == PF_Param_ARBITRARY_DATA && params_[i].u.arb_d.value)
      disposeHandle(params_[i].u.arb_d.value);
  // Keeps the input layer, so the parameters added by the command start again at index 1.
  params_.resize(1);
  return send(PF_Cmd_PARAMS_SETUP);
}

PF_Err Host::addParam(PF_ParamIndex index, const PF_ParamDef* def) {
  // -1 appends; the framework passes its running index.
  if (index != -1 && size_t(index) != params_.size()) return PF_Err_INVALID_INDEX;
  params_.push_back(*def);
  return PF_Err_NONE;
}

PF_Err Host::checkoutParam(PF_ParamIndex index, PF_ParamDef* param) {
  if (index < 0 || size_t(index) >= params_.size()) return PF_Err_INVALID_INDEX;
  *param = params_[size_t(index)];
  // Parameter 0 was copied at construction, so the current world is put in here in case a test
  // changed it through inputWorld().
  if (index == 0) param->u.ld = input_;
  return PF_Err_NONE;
}

PF_Err Host::checkoutAudio(A_long start, A_long duration, A_u_long scale, PF_Fixed rate, A_long bytes,
                           A_long channels, A_long isSigned, PF_LayerAudio* out) {
  if (scale == 0 || rate <= 0 || (bytes != 1 && bytes != 2 && bytes != 4) || channels < 1 || channels > 2)
    return PF_Err_BAD_CALLBACK_PARAM;
  auto* a = new Audio;
  const double hz = PF_Double_From_Fixed(rate);
  // The duration is turned into seconds and then samples: 15 at a scale of 30 and 48000 Hz gives
  // 24000.
  a->count = A_long(std::llround(double(duration) / scale * hz));
  a->bytesPerSample = bytes;
  a->channels = channels;
  a->isSigned = isSigned;
  a->rate = rate;
  a->samples.assign(size_t(a->count) * size_t(channels) * size_t(bytes), 0);
  // The phase follows the layer's time and not the start of the request, so two requests back to
  // back continue one wave.
  const double t0 = double(start) / scale;
  for (A_long i = 0; i < a->count; ++i) {
    const double v = 0.5 * std::sin(2 * M_PI * options_.audioFrequency * (t0 + i / hz));
    for (A_long c = 0; c < channels; ++c) {
      uint8_t* p = a->samples.data() + (size_t(i) * size_t(channels) + size_t(c)) * size_t(bytes);
      // Four bytes mean float and two a 16-bit integer; a single byte is centred on 0 when signed
      // and on 128 when not. A value of 0.5 is stored as 0.5, 16384, and 64 or 192.
      if (bytes == 4) {
        const float f = float(v);
        std::memcpy(p, &f, 4);
      } else if (bytes == 2) {
        const int16_t s = int16_t(std::lround(v * 32767));
        std::memcpy(p, &s, 2);
      } else {
        *p = isSigned ? uint8_t(int8_t(std::lround(v * 127))) : uint8_t(std::lround(v * 127) + 128);
      }
    }
  }
  ++audioCheckouts_;
  *out = reinterpret_cast<PF_LayerAudio>(a);
  return PF_Err_NONE;
}

void Host::noteRegistration(const char* name, AEGP_PluginID* id) {
  registeredNames_.push_back(name ? name : "");
  // The first registration fixes the number and later ones get the same, while their names pile up
  // in the list.
  if (!registeredID_) registeredID_ = 7;
  *id = registeredID_;
}

PF_Err Host::renderFrame(A_long frame) {
  currentTime_ = frame * options_.timeStep;
  PF_Err err = send(PF_Cmd_FRAME_SETUP);
  if (err == PF_Err_NONE) err = send(PF_Cmd_RENDER);
  // Frame set-down is sent even when setup or render failed, so the plug-in can drop what it holds
  // for the frame. The earlier error is the one returned.
  const PF_Err down = send(PF_Cmd_FRAME_SETDOWN);
  return err ? err : down;
}

PF_Err Host::newArbitraryValues() {
  PF_Err result = PF_Err_NONE;
  for (size_t i = 1; i < params_.size(); ++i) {
    if (params_[i].param_type != PF_Param_ARBITRARY_DATA) continue;
    // The plug-in writes its new handle here and not into the parameter, so after an error the old
    // value is still in place.
    PF_Handle value = nullptr;
    PF_ArbParamsExtra extra{};
    extra.which_function = PF_Arbitrary_NEW_FUNC;
    extra.id = int16_t(params_[i].uu.id);
    extra.u.new_func_params.refconPV = params_[i].u.arb_d.refconPV;
    extra.u.new_func_params.arbPH = &value;
    if (const PF_Err err = arbitrary(extra)) {
      // Keeps the first error and goes on, so one failing parameter does not stop the others from
      // getting a value.
      result = result ? result : err;
      continue;
    }
    if (params_[i].u.arb_d.value) disposeHandle(params_[i].u.arb_d.value);
    params_[i].u.arb_d.value = value;
  }
  return result;
}

PF_Err Host::userChangedParam(PF_ParamIndex index) {
  PF_UserChangedParamExtra extra{index};
  return send(PF_Cmd_USER_CHANGED_PARAM, &extra);
}

PF_Err Host::sequenceFlatten(std::vector<uint8_t>* flat) {
  // Remembered now because send() overwrites sequenceData_ with what the plug-in returns.
  PF_Handle unflat = sequenceData_;
  const PF_Err err = send(PF_Cmd_SEQUENCE_FLATTEN);
  if (sequenceData_ != unflat && unflat) disposeHandle(unflat);  // the instance handle is the host's after a flatten
  // The flat handle stays as the sequence data. A set-down or a restore from these bytes has to
  // follow before the instance is used again.
  if (flat) *flat = handleBytes(sequenceData_);
  return err;
}

PF_Err Host::getFlattenedSequenceData(std::vector<uint8_t>* flat) {
  PF_Handle kept = sequenceData_;
  const PF_Err err = send(PF_Cmd_GET_FLATTENED_SEQUENCE_DATA);
  PF_Handle produced = sequenceData_;
  // An unchanged handle means the plug-in produced no flat copy, and the result is then empty.
  if (flat) *flat = produced != kept ? handleBytes(produced) : std::vector<uint8_t>{};
  // The project stores the copy; the instance keeps its own handle.
  if (produced != kept) disposeHandle(produced);
  // Unlike after sequenceFlatten, the live handle goes back in, so the next command still finds
  // the running instance.
  sequenceData_ = kept;
  return err;
}

PF_Err Host::sequenceResetup(const std::vector<uint8_t>& flat) {
  if (sequenceData_) disposeHandle(sequenceData_);
  PF_Handle h = newHandle(flat.size());
  // Skipped for empty data, where the vector's pointer may be null, and when the new handle was
  // refused.
  if (h && !flat.empty()) std::memcpy(*h, flat.data(), flat.size());
  sequenceData_ = h;
  const PF_Err err = send(PF_Cmd_SEQUENCE_RESETUP);
  if (sequenceData_ != h) disposeHandle(h);  // the restored instance has its own handle now
  return err;
}

PF_Err Host::globalSetdown() {
  const PF_Err err = send(PF_Cmd_GLOBAL_SETDOWN);
  return err;
}

// Results are not checked on the way: a failed command does not end the session, and the log shows
// which ones failed.
Host::Session Host::runSession(A_long frames) {
  Session s;
  globalSetup();
  about();
  paramsSetup();
  sequenceSetup();
  updateParamsUI();
  updateParamsUI();
  newArbitraryValues();
  doDialog();
  // This event has no drawing context and an empty frame, unlike the one from drawControl, so a
  // plug-in that asks for a drawing reference is refused.
  PF_EventExtra draw{};
  draw.e_type = PF_Event_DRAW;
  draw.effect_win.area = PF_EA_CONTROL;
  event(draw);
  for (A_long f = 0; f < frames; ++f) renderFrame(f);
  for (PF_ParamIndex i = 1; i < PF_ParamIndex(params_.size()); ++i) userChangedParam(i);
  // Fetched and dropped: asking for a flat copy here puts the call ahead of the real flatten,
  // which must still find the instance intact.
  std::vector<uint8_t> peek;
  getFlattenedSequenceData(&peek);
  sequenceFlatten(&s.flattened);
  sequenceSetdown();
  // Works from the bytes saved above, since the flat handle itself went through the set-down.
  sequenceResetup(s.flattened);
  updateParamsUI();
  getFlattenedSequenceData(&s.afterRestore);
  sequenceSetdown();
  globalSetdown();
  return s;
}

// --- the effect-controls panel ---------------------------------------------------------------

int Host::liveDrawbotImages() {
  std::lock_guard lock(gImageLock);
  return int(gImages.size());
}

// Sums the heights of the rows before index. With heights 0, 100 and 0 registered, the areas start
// at 0, 20 and 120. An index one past the last gives the height of the whole panel as its top,
// which panelHeight uses.
PF_LRect Host::controlFrame(PF_ParamIndex index) const {
  A_long top = 0;
  for (PF_ParamIndex i = 1; i < index && size_t(i) < params_.size(); ++i)
    top += params_[size_t(i)].ui_height > 0 ? params_[size_t(i)].ui_height : 20;
  const A_long height =
      size_t(index) < params_.size() && params_[size_t(index)].ui_height > 0 ? params_[size_t(index)].ui_height : 20;
  return {16, top, 16 + options_.panelWidth, top + height};
}

int Host::panelHeight() const { return int(controlFrame(PF_ParamIndex(params_.size())).top); }

void Host::ensurePanel() {
  // At least one row is kept, so the buffer is not empty when there are no parameters.
  const size_t size = size_t(panelWidth()) * size_t(std::max(panelHeight(), 1)) * 4;
  // With the size unchanged, earlier drawings stay. Once it changes, the whole panel is painted
  // with the background again and they are lost.
  if (panel_.size() == size) return;
  panel_.resize(size);
  const auto& c = options_.background;
  for (size_t i = 0; i < size; i += 4) {
    // Colour channels have 16 bits and the panel 8, so the high byte is kept: 0x3333 becomes 0x33.
    panel_[i] = uint8_t(c.red >> 8), panel_[i + 1] = uint8_t(c.green >> 8), panel_[i + 2] = uint8_t(c.blue >> 8);
    panel_[i + 3] = 255;
  }
}

std::array<uint8_t, 4> Host::panelPixel(int x, int y) const {
  // Transparent black marks a point off the panel, or a panel not yet made. Painted pixels have
  // alpha 255.
  if (x < 0 || y < 0 || x >= panelWidth() || y >= panelHeight() || panel_.empty()) return {0, 0, 0, 0};
  const uint8_t* p = panel_.data() + (size_t(y) * size_t(panelWidth()) + size_t(x)) * 4;
  return {p[0], p[1], p[2], p[3]};
}

void Host::noteDrawnImage(const DrawnImage& image, int left, int top, float alpha) {
  // Kept whole, before clipping and opacity, so a test can see what the plug-in supplied.
  lastDrawn_ = image;
  ensurePanel();
  const int w = panelWidth(), h = std::max(panelHeight(), 1);
  for (int y = 0; y < image.height; ++y)
    for (int x = 0; x < image.width; ++x) {
      const int px = left + x, py = top + y;
      if (px < 0 || py < 0 || px >= w || py >= h) continue;
      const uint8_t* s = image.rgba.data() + (size_t(y) * size_t(image.width) + size_t(x)) * 4;
      uint8_t* d = panel_.data() + (size_t(py) * size_t(w) + size_t(px)) * 4;
      // The pixel's own alpha is multiplied by the opacity of the call, limited to 0 to 1. At a
      // combined 0.5, 200 over 100 gives 150; the panel's alpha stays untouched.
      const double a = s[3] / 255.0 * std::clamp(double(alpha), 0.0, 1.0);
      for (int c = 0; c < 3; ++c) d[c] = uint8_t(std::lround(s[c] * a + d[c] * (1 - a)));
    }
}

PF_Err Host::drawControl(PF_ParamIndex index) {
  // Ensures a painted background even when the plug-in draws nothing.
  ensurePanel();
  PF_EventExtra e{};
  e.contextH = reinterpret_cast<PF_ContextH>(&gPanelToken);
  e.e_type = PF_Event_DRAW;
  e.effect_win.index = index;
  e.effect_win.area = PF_EA_CONTROL;
  e.effect_win.current_frame = controlFrame(index);
  e.u.draw.update_rect = e.effect_win.current_frame;
  const PF_Err err = send(PF_Cmd_EVENT, &e);
  // Stored after the command, so it includes what the plug-in wrote into the event.
  lastEvent_ = e;
  return err;
}

PF_Err Host::clickControl(PF_ParamIndex index, PF_Point at, const std::vector<PF_Point>& drags, A_long area,
                          A_long modifiers) {
  ensurePanel();
  const PF_LRect frame = controlFrame(index);
  PF_EventExtra e{};
  e.contextH = reinterpret_cast<PF_ContextH>(&gPanelToken);
  e.e_type = PF_Event_DO_CLICK;
  e.effect_win.index = index;
  e.effect_win.area = area;
  e.effect_win.current_frame = frame;
  // The point is given from the area's corner: (5, 3) in an area at (16, 120) is sent as (21,
  // 123).
  e.u.do_click.screen_point = {frame.left + at.h, frame.top + at.v};
  e.u.do_click.num_clicks = 1;
  e.u.do_click.modifiers = modifiers;
  clickEvents_ = 1;
  PF_Err err = send(PF_Cmd_EVENT, &e);
  // The host sends drags only when asked to, until the button comes up.
  if (!err && e.u.do_click.send_drag) {
    std::vector<PF_Point> points = drags;
    // Without drags the release is still sent, at the place of the click.
    if (points.empty()) points.push_back(at);
    // One record serves the whole gesture, so what the plug-in stored in it during the click comes
    // back with the drags. The first error ends the gesture.
    for (size_t i = 0; i < points.size() && !err; ++i) {
      e.e_type = PF_Event_DRAG;
      e.u.do_click.screen_point = {frame.left + points[i].h, frame.top + points[i].v};
      // Marks the release. With three points, just the third carries it.
      e.u.do_click.last_time = i + 1 == points.size();
      // Cleared so that the flags left after a drag are that drag's own.
      e.evt_out_flags = 0;
      ++clickEvents_;
      err = send(PF_Cmd_EVENT, &e);
    }
  }
  lastEvent_ = e;
  return err;
}

}  // namespace aeref
