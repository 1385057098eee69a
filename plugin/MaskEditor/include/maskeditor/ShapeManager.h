// The mask-editor document of one effect instance: its mask and track shapes in the editor's modes,
// the selection, the drawing tools' state, and the persistence of all of it in two hidden custom
// parameters ("ShapeManagerStatic" 5020, the record; "ShapeManagerSaveNo" 5021, the save counter).
//
// The counter is the change protocol: every committed edit rewrites both parameters in one host
// action with the counter raised by one; a counter other than the one the document last wrote or read
// means the parameters changed from outside (an undo, a preset) and the record is read again.
//
// Threads: renders load the document on their own threads while the main thread draws and edits, so
// every field below is guarded by one recursive lock; host reads and writes run outside it.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "foundation/value.h"
#include "fxplug/FxHostAPI.h"
#include "misc/Utilities.h"
#include "osc/OSC.h"
#include "osc/Shape.h"
#include "maskeditor/ShapeProductController.h"
#include "videoanalysis/ParameterAnimationController.h"

class ComQuenlarFxBaseEffect;
class ComQuenlarFxLiveInfo;
class ComQuenlarFxOSCMenu;
class ComQuenlarFxOSCUserMessage;

namespace maskeditor {
constexpr FxParameterID kRecordParam = 5020;   // "ShapeManagerStatic"
constexpr FxParameterID kCounterParam = 5021;  // "ShapeManagerSaveNo"

// Tools of the tool bar.
enum Tool : int {
  kToolArrow = 1,
  kToolBox = 2,
  kToolPolygon = 3,
  kToolBezier = 4,
  kToolFreehand = 5,
  kToolDefaultShape = 6,
  kToolOutlineColor = 9,
  kToolColorPicker = 13,
};

inline constexpr const char* kModeTrackShape = "modeTrackShape";
inline constexpr const char* kModeAdjustProjection = "modeAdjustProjection";
inline constexpr const char* kModeProjectionMask = "modeProjectionMask";

// Notifications on the default centre.
inline constexpr const char* kShapesAdded = "shapesAdded";
inline constexpr const char* kShapeUserTransformChanged = "shapeUserTransformChanged";
inline constexpr const char* kShapeManagerChanged = "shapeManagerChangedNotification";
}  // namespace maskeditor

// What the document asks of its tracking half (track data, motion-blur samples, sample mapping).
// Products without tracking have none, and then every query counts as none. Media times are seconds
// of the clip's media.
class ComQuenlarFxShapeTrackingControllerBase {
 public:
  virtual ~ComQuenlarFxShapeTrackingControllerBase();
  virtual fnd::Value trackingData() = 0;  // null when none
  virtual void readTrackingData(const fnd::Value& data) = 0;
  virtual void globalPropertyChanged(const fnd::Dictionary& info) = 0;
  virtual void setVisible(bool visible) = 0;
  virtual int motionBlurSamples() = 0;
  virtual double shutterAngle() = 0;
  // A null answer means no transform there.
  virtual HGTransformPtr trackTransformAtMediaTime(double mediaSeconds, bool corrected) = 0;
  // -1 when no sample covers the time.
  virtual double sampleNumberAtMediaTime(double mediaSeconds, bool interlaced) = 0;
  // Nothing when the sample has no valid media time.
  virtual std::optional<double> mediaTimeAtSampleNumber(double sample) = 0;
  virtual void removeTrackTransformationsAtTime(double frame) = 0;
};

class ComQuenlarFxShapeManager : public ComQuenlarFxOSCItem,
                                 public ComQuenlarFxShapeDelegate,
                                 public ComQuenlarFxTrackedShapeSource,
                                 public fnd::Object {
 public:
  using ShapePtr = std::shared_ptr<ComQuenlarFxShape>;
  using Shapes = std::vector<ShapePtr>;

  // Made by the effect when its class uses the editor; it finds the effect again through the API
  // manager and never holds it. Documents of the products with tracking make their tracking
  // controller.
  ComQuenlarFxShapeManager(PROAPIAccessing* apiManager, CGLContextObj sharedContext);
  ~ComQuenlarFxShapeManager() override;
  std::string className() const override { return "ComQuenlarFxShapeManager"; }

  PROAPIAccessing* apiManager() const override { return api_; }
  // The live effect (through the effect registry), null once it is gone.
  ComQuenlarFxBaseEffect* effect() const;
  std::string product() const;
  // What the product rules read: the live effect's, else the traits set here (a document without
  // an effect, as tools make them).
  ComQuenlarFxProductTraits traits() const;
  void setProductTraits(const ComQuenlarFxProductTraits& traits);
  ComQuenlarFxShapeTrackingControllerBase* shapeTrackingController() const { return tracking_.get(); }
  // The document's part of the canvas context menu (copy and paste), appended after the pressed shape's;
  // the effect that owns the clipboard sets it.
  void setContextMenuFiller(std::function<void(NSMenu&)> filler) { contextMenuFiller_ = std::move(filler); }
  void setShapeTrackingController(std::shared_ptr<ComQuenlarFxShapeTrackingControllerBase> controller);

  bool isVisible() const;
  void setVisible(bool visible);
  bool shapeTrackingEnabled() const;
  void setShapeTrackingEnabled(bool enabled);
  bool isDirty() const;
  bool isDrawingToOSC() const { return drawingToOSC_; }
  std::shared_ptr<ComQuenlarFxLiveInfo> liveInfo();  // made when none is held
  bool hasLiveInfo() const;
  std::shared_ptr<ComQuenlarFxOSCUserMessage> userMessage() const;

  // The tool bar's tool and the mode switcher's mode (nil = no modes).
  int shapeTool() const;
  void setTool(int tool);  // broadcasts {"shapeTool": tool}
  std::optional<std::string> currentShapeMode() const override;
  void setMode(const std::optional<std::string>& mode);  // broadcasts {"shapeModeChanged": mode}

  // --- shape collection ---
  std::int64_t newUniqueIdentifier() override;
  std::int64_t maxShapeID() const;
  Shapes shapes() const;  // a copy
  Shapes shapesInMode(const std::optional<std::string>& mode) const;
  Shapes shapesInCurrentMode() const;
  Shapes shapesWithFeature(const std::string& feature, const std::optional<std::string>& mode) const;
  ShapePtr shapeWithID(std::int64_t identifier) const;
  // Adds what the product rules accept (which replaces the shapes of the current mode); the rule's
  // refusal message goes to `error`. Answers whether the shape was added.
  bool addShape(ShapePtr shape, const std::optional<std::string>& mode, std::string* error = nullptr);
  void removeShapesInArray(const Shapes& shapes);

  // --- selection ---
  Shapes selectedShapes() const;
  ShapePtr selectedShape() const;  // the only selected shape
  void selectAllShapes();
  void unselectAllShapes();
  void trackShapeSelectionChanges();

  // --- broadcast ---
  void globalPropertyChanged(const fnd::Dictionary& info);
  // Hears the broadcast after the tracking half, in the order added (the editor's on-screen menus).
  using PropertyListener = std::function<void(const fnd::Dictionary&)>;
  void addPropertyListener(PropertyListener listener);
  void spatialPropertiesChangedForShape(ComQuenlarFxShape* shape) override;

  // --- registry of the current document ---
  static std::shared_ptr<ComQuenlarFxShapeManager> currentShapeManager();
  static void currentShapeManagerHasChanged(const std::shared_ptr<ComQuenlarFxShapeManager>& manager);

  // --- persistence ---
  void setDirty() override;
  // Writes the record and the counter in one host action. Answers YES only when both writes
  // succeeded; otherwise the document stays dirty and the counter goes back, so nothing is lost.
  bool saveToParameter();
  // Reads the parameters when the counter differs; answers whether the last read succeeded.
  bool checkAndLoadFromParameter();
  std::int64_t saveID() const;

  // --- effect integration ---
  bool maskEnabledAtFrame(double frame) const;
  // The union of the masks of every shape with "featureMask" over a w x h pixel grid that covers
  // `bounds` (rows bottom first).
  ShapeMask computeMask(const NSRect& bounds, int width, int height, double frame) const;
  // The tracked motion at a render time (timeline frame), with motion-blur samples; null without one.
  HGTransformPtr trackTransformAtTime(const TTime& time) const;
  HGTransformPtr externalTransformForShape(const ComQuenlarFxShape* shape, double frame) override;
  // Through the effect's parameter-change queue, the document kept alive until it runs.
  void performAtParameterChange(std::function<void()> action) override;
  double objectAspectRatio() const override;
  void setObjectAspectRatio(double ratio);
  // Keyframes from tracks follow the tracked shape: the first shape with "featureTrackFennick" in
  // any mode, else the first shape.
  HGTransformPtr trackShapeTransformAtTime(CMTime hostTime) override;
  CMTimeRange clippedRange() const override;
  const void* notificationObject() const override { return this; }
  double currentFrame() const;  // the host's playhead

  // --- canvas ---
  NSRect canvasBounds();
  void updateCanvasBounds();
  NSRect documentBounds();
  bool drawShapes() const;
  std::int32_t partBaseForShape(const ComQuenlarFxShape* shape) const;  // 0 when not in the current mode
  ShapePtr shapeForPart(std::int32_t part, std::uint32_t modifiers);
  const std::vector<BezierRecord>& recordedPoints() const { return recorded_; }
  NSRect dragBox() const { return dragBox_; }

  // --- item protocol ---
  ComQuenlarFxOSCItem* itemForPart(std::int32_t part, std::uint32_t modifiers) override;
  void drawWithActivePart(std::int32_t activePart, FxTime time) override;
  bool mouseDown(NSPoint p, std::int32_t part, std::uint32_t modifiers, bool* force, FxTime time) override;
  bool mouseDragged(NSPoint p, std::int32_t part, std::uint32_t modifiers, bool* force, FxTime time) override;
  bool mouseUp(NSPoint p, std::int32_t part, std::uint32_t modifiers, bool* force, FxTime time) override;
  bool mouseMoved(NSPoint p, std::int32_t part, std::uint32_t modifiers, bool* force, FxTime time) override;
  bool mouseExited(NSPoint p, std::int32_t part, std::uint32_t modifiers, bool* force, FxTime time) override;
  bool keyDown(NSPoint p, std::uint16_t key, std::uint32_t modifiers, bool* force, FxTime time) override;
  bool keyUp(NSPoint p, std::uint16_t key, std::uint32_t modifiers, bool* force, FxTime time) override;
  void addShapeOnMouseUp(ShapePtr shape, const std::optional<std::string>& mode);
  void showInfoForPart(std::int32_t part);

 private:
  bool identifierInUse(std::int64_t identifier, const ComQuenlarFxShape* except) const override;
  void refreshUserMessage();
  void shapesFeaturesChanged();
  void shapeSelectionChanged();
  void scheduleSave();
  void drawForSelection(std::int32_t activePart, double frame);
  void drawForRendering(std::int32_t activePart, double frame);
  void drawPreview(double frame);
  double frameOf(FxTime time) const;
  // Shape space <-> canvas with the current mode's transform.
  NSPoint toShapeSpace(NSPoint canvas, double frame);
  NSPoint toCanvas(NSPoint shape, double frame);
  void finishRecordedShape(int tool, std::uint32_t modifiers, bool queue);
  void hideLiveInfo();
  void saveIfDirty();
  bool editMouseDown(NSPoint p, std::int32_t part, std::uint32_t modifiers, bool* force, FxTime time);
  bool editMouseDragged(NSPoint p, std::int32_t part, std::uint32_t modifiers, bool* force, FxTime time);
  bool editMouseUp(NSPoint p, std::int32_t part, std::uint32_t modifiers, bool* force, FxTime time);
  bool editKeyDown(NSPoint p, std::uint16_t key, std::uint32_t modifiers, bool* force, FxTime time);

  PROAPIAccessing* api_;
  CGLContextObj sharedContext_;
  void runCanvasContextMenu(const ShapePtr& shape, NSPoint p, std::int32_t part, std::uint32_t modifiers, FxTime time,
                            bool* force);

  mutable std::recursive_mutex lock_;
  std::shared_ptr<ComQuenlarFxShapeTrackingControllerBase> tracking_;
  std::function<void(NSMenu&)> contextMenuFiller_;
  int tool_ = maskeditor::kToolArrow;
  std::optional<std::string> mode_;
  NSRect canvasBounds_{};
  Shapes shapes_;
  double objectAspectRatio_ = 0;
  std::int64_t currShapeID_ = -1;
  std::int64_t maxShapeID_ = 0;
  bool isDragSelecting_ = false;
  NSPoint dragPts_[2]{};
  NSRect dragBox_{};
  std::vector<BezierRecord> recorded_;
  double lastMouseDown_ = -1e9;  // run-loop seconds
  std::shared_ptr<ComQuenlarFxLiveInfo> liveInfo_;
  bool dirty_ = false;
  std::int64_t saveID_ = 0;
  int savesBeingWritten_ = 0;  // saves between taking their counter and knowing how the host writes went
  bool allowDragging_ = false;  // no press yet: the shapes are drawn whatever the tool
  bool mouseDown_ = false;
  NSPoint currPt_{}, lastMouseDownPt_{-1e9, -1e9};
  std::int32_t mouseOverActivePart_ = 0;
  bool visible_ = true;
  bool shapeTrackingEnabled_ = true;
  std::optional<std::vector<std::int64_t>> selectedShapesHash_;
  std::atomic<bool> drawingToOSC_{false};
  std::shared_ptr<ComQuenlarFxOSCUserMessage> userMessage_;
  ComQuenlarFxProductTraits traits_;
  std::map<std::string, ShapePtr> shapesToAddOnMouseUp_;
  std::mutex addOnMouseUpLock_;
  double lastDragTime_ = 0;
  std::set<ComQuenlarFxShape*> userChangedTransformShapes_;
  std::vector<PropertyListener> propertyListeners_;
};
