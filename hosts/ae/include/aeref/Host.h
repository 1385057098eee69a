// The reference host for the second host's plug-ins. It loads a plug-in bundle with dlopen
// (Name.plugin/Contents/Linux/<CFBundleExecutable>.so exporting "EffectMain"), fills the records the
// interface defines and sends the commands in the order that host sends them: global setup,
// parameter setup, sequence setup, user-interface updates, frames (frame setup, render with the
// layer's shutter angle and the composition's motion-blur samples, frame set-down), parameter
// changes, flatten and restore, set-downs.
//
// Handles, parameters, the layer's audio and every suite the framework asks for are the host's:
// handles are counted so tests can see what leaks, suites count their acquisitions and releases.
// Callbacks carry no context, so one Host at a time sends commands (the process's current host).
#pragma once

#include "aesdk/AE_Effect.h"

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace aeref {

struct HostOptions {
  A_long applID = PF_APPL_ID_AFTER_EFFECTS;
  A_long width = 64, height = 36;
  int depth = 8;  // 8 or 16 bits per channel
  A_u_long timeScale = 30;
  A_long timeStep = 1;
  A_long durationFrames = 30;
  double shutterAngle = 0;  // degrees; 0 turns motion blur off
  double shutterPhase = 0;  // degrees
  A_long motionBlurSamples = 1;  // the composition's setting
  bool provideBundleRef = false;  // answer platform-data item 6 as well as item 2
  double audioFrequency = 440;    // the layer's audio: a sine at half amplitude
  PF_RationalScale pixelAspect = {1, 1};
  PF_App_Color background = {0x3333, 0x3333, 0x3333};  // the panels' grey (dark by default)
  A_long panelWidth = 300;                              // width of a custom control area
};

// The effect-controls panel: parameters stacked from the top, each custom area (ui_height > 0) as
// high as it registered, every other row 20; custom areas start 16 from the left and are
// panelWidth wide. The canvas is straight RGBA, filled with the background colour; Drawbot images
// are composited onto it source-over at their opacity.
struct DrawnImage {
  int width = 0, height = 0;
  A_long layout = 0;
  std::vector<uint8_t> rgba;  // straight RGBA, row 0 at the top
};

struct CommandRecord {
  PF_Cmd cmd;
  PF_Err result;
  std::string message;  // return_msg after the command
  A_long outFlags;
};

const char* commandName(PF_Cmd cmd);

class Host {
 public:
  // Loads the plug-in; null with a reason when the bundle, its code or its "EffectMain" is missing.
  static std::unique_ptr<Host> loadPlugin(const std::string& bundlePath, const HostOptions& options, std::string* why);
  // Drives an effect main that is already in the process (tests).
  Host(PF_EffectMain main, std::string bundlePath, HostOptions options);
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // One command; extra is the command's extra record. The result, message and flags are logged.
  PF_Err send(PF_Cmd cmd, void* extra = nullptr);

  PF_Err about() { return send(PF_Cmd_ABOUT); }
  PF_Err globalSetup();
  PF_Err paramsSetup();
  PF_Err sequenceSetup() { return send(PF_Cmd_SEQUENCE_SETUP); }
  PF_Err updateParamsUI() { return send(PF_Cmd_UPDATE_PARAMS_UI); }
  // Frame setup, render and frame set-down of one frame; the output is outputWorld().
  PF_Err renderFrame(A_long frame);
  PF_Err userChangedParam(PF_ParamIndex index);
  PF_Err event(PF_EventExtra& event) { return send(PF_Cmd_EVENT, &event); }
  // The control area of parameter index in panel coordinates (y down).
  PF_LRect controlFrame(PF_ParamIndex index) const;
  // A draw event for the parameter's control area; what the plug-in draws lands on panelPixel.
  PF_Err drawControl(PF_ParamIndex index);
  // A click at `at` (panel coordinates offset from the area's top left) in area (PF_EA_*). When the
  // plug-in asks for drags, one drag event follows per point of drags and then the release at the
  // last point (or at `at`). The last event record is kept in lastEvent().
  PF_Err clickControl(PF_ParamIndex index, PF_Point at, const std::vector<PF_Point>& drags = {},
                      A_long area = PF_EA_CONTROL, A_long modifiers = 0);
  const PF_EventExtra& lastEvent() const { return lastEvent_; }
  // Events the last clickControl sent (click, drags, release).
  int lastClickEventCount() const { return clickEvents_; }
  std::array<uint8_t, 4> panelPixel(int x, int y) const;
  int panelWidth() const { return options_.panelWidth + 32; }
  int panelHeight() const;
  const DrawnImage& lastDrawnImage() const { return lastDrawn_; }
  int uiRegistrations() const { return uiRegistrations_; }
  A_long uiEventFlags() const { return uiEventFlags_; }
  static int liveDrawbotImages();
  PF_Err doDialog() { return send(PF_Cmd_DO_DIALOG); }
  PF_Err arbitrary(PF_ArbParamsExtra& extra) { return send(PF_Cmd_ARBITRARY_CALLBACK, &extra); }
  // Asks every arbitrary-data parameter for a new value (NEW_FUNC) and keeps it as the value.
  PF_Err newArbitraryValues();
  // The sequence data as the project would store it.
  PF_Err sequenceFlatten(std::vector<uint8_t>* flat);
  PF_Err getFlattenedSequenceData(std::vector<uint8_t>* flat);
  PF_Err sequenceResetup(const std::vector<uint8_t>& flat);
  PF_Err sequenceSetdown() { return send(PF_Cmd_SEQUENCE_SETDOWN); }
  PF_Err globalSetdown();

  // The whole order of a session: global setup, about, parameter setup, sequence setup, two
  // user-interface updates, new values of the arbitrary-data parameters, the options dialog, a draw
  // event, `frames` frames, a change of every parameter, get-flattened, flatten, set-down, restore
  // from the flattened data, a user-interface update, get-flattened again, set-down and global
  // set-down. The session keeps the data flattened before and after the restore.
  struct Session {
    std::vector<uint8_t> flattened, afterRestore;
  };
  Session runSession(A_long frames);

  const std::vector<CommandRecord>& log() const { return log_; }
  const HostOptions& options() const { return options_; }
  HostOptions& options() { return options_; }
  PF_InData& inData() { return in_; }
  PF_OutData& outData() { return out_; }
  PF_Handle sequenceData() const { return sequenceData_; }
  void setSequenceData(PF_Handle h) { sequenceData_ = h; }
  PF_Handle globalData() const { return globalData_; }
  // Parameters in host order (index 0 is the effect's input layer).
  const std::vector<PF_ParamDef>& params() const { return params_; }
  std::vector<PF_ParamDef>& params() { return params_; }
  PF_EffectWorld& inputWorld() { return input_; }
  PF_EffectWorld& outputWorld() { return output_; }
  void setAborted(bool aborted) { aborted_ = aborted; }

  // Handles: made by host_new_handle, alive until disposed.
  static PF_Handle newHandle(uint64_t size);
  static std::vector<uint8_t> handleBytes(PF_Handle h);
  static void disposeHandle(PF_Handle h);
  static size_t liveHandleCount();
  // Refuse new and resized handles larger than `bytes` (0: refuse none).
  static void refuseHandlesLargerThan(uint64_t bytes);

  // Suites: acquisitions minus releases by name and version, and what the suites were asked.
  const std::map<std::string, int>& suiteBalance() const { return suiteBalance_; }
  AEGP_PluginID registeredPluginID() const { return registeredID_; }
  const std::vector<std::string>& registeredNames() const { return registeredNames_; }
  int audioCheckouts() const { return audioCheckouts_; }
  void noteUIRegistration(A_long events) {
    ++uiRegistrations_;
    uiEventFlags_ = events;
  }
  void noteDrawnImage(const DrawnImage& image, int left, int top, float alpha);
  // Parameter index → hidden, as the dynamic stream suite last set it.
  std::map<PF_ParamIndex, bool>& hiddenStreams() { return hiddenStreams_; }

  // Internal: callbacks reach the current host through this.
  static Host* current();
  struct Audio;
  PF_Err checkoutAudio(A_long start, A_long duration, A_u_long scale, PF_Fixed rate, A_long bytes, A_long channels,
                       A_long isSigned, PF_LayerAudio* out);
  void noteSuite(const std::string& key, int delta) { suiteBalance_[key] += delta; }
  void noteRegistration(const char* name, AEGP_PluginID* id);
  PF_Err addParam(PF_ParamIndex index, const PF_ParamDef* def);
  PF_Err checkoutParam(PF_ParamIndex index, PF_ParamDef* param);
  const std::string& bundlePath() const { return bundlePath_; }
  bool aborted() const { return aborted_; }

 private:
  void fillInData();
  void allocateWorlds();

  PF_EffectMain main_;
  void* library_ = nullptr;
  std::string bundlePath_, bundleIdentifier_;
  HostOptions options_;
  PF_InData in_{};
  PF_OutData out_{};
  PF_UtilCallbacks utils_{};
  PF_Handle globalData_ = nullptr, sequenceData_ = nullptr;
  std::vector<PF_ParamDef> params_;
  PF_EffectWorld input_{}, output_{};
  std::vector<uint8_t> inputPixels_, outputPixels_;
  A_long currentTime_ = 0;
  bool aborted_ = false;
  std::vector<CommandRecord> log_;
  std::map<std::string, int> suiteBalance_;
  AEGP_PluginID registeredID_ = 0;
  std::vector<std::string> registeredNames_;
  int audioCheckouts_ = 0;
  std::map<PF_ParamIndex, bool> hiddenStreams_;
  int uiRegistrations_ = 0;
  A_long uiEventFlags_ = 0;
  PF_EventExtra lastEvent_{};
  int clickEvents_ = 0;
  std::vector<uint8_t> panel_;  // RGBA, panelWidth() × panelHeight()
  DrawnImage lastDrawn_;
  void ensurePanel();
};

}  // namespace aeref
