// The document's services around its shapes: copy and paste of shapes and track data through the
// process pasteboard, track-data files, and the library of default shapes read from property lists
// in the Application Support folders.
//
// Track-data files and pasteboard entries come from outside the process, so they are checked before
// the tracking half sees them: the archive kind and version, the file's kind and size, and the shape
// of the track-data dictionary (numbered 72-byte transforms, at most as many as a track may hold).
// A refused file is reported to the user and logged; nothing of it is applied.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "appkit/NSMenu.h"
#include "foundation/value.h"
#include "maskeditor/ShapeManager.h"

namespace maskeditor {
inline constexpr const char* kPbTypeShape = "pbTypeShape";
inline constexpr const char* kPbTypeTrackingData = "pbTypeFennickTrackingData";
inline constexpr const char* kTrackFileExtension = "trck";
// Far above any real track (45,113 transforms of 72 bytes stop a run) and far below memory trouble.
inline constexpr std::uint64_t kMaxTrackFileBytes = std::uint64_t(32) << 20;
inline constexpr std::size_t kMaxTrackTransforms = 45113;
inline constexpr std::int64_t kTrackArchiveVersion = 1;
}  // namespace maskeditor

class ComQuenlarFxShapeClipboard : public NSObject {
 public:
  using ShapePtr = ComQuenlarFxShapeManager::ShapePtr;

  explicit ComQuenlarFxShapeClipboard(ComQuenlarFxShapeManager& document);
  std::string className() const override { return "ComQuenlarFxShapeClipboard"; }

  // --- context menu and pasteboard ---
  // Appends "Copy" and "Paste" ("Track Data", "Shape", "Track Data & Shape") after a separator when
  // the menu has items; enabled by what the document and the pasteboard hold. Items target this
  // object.
  void populateContextMenu(NSMenu& menu);
  // Track data (when there is any), then the represented shape.
  void copyTrackDataAndShapeToPasteBoard(const ShapePtr& shape);
  // Adds the pasteboard's shape to the current mode and selects it; a refusal of the product rules
  // is shown in an alert. The shape's user-transform keys are written into the transformation
  // parameters at the effect's next parameter change. Answers whether a shape was added.
  bool pasteShapeFromPasteBoard();
  // The shape first when the current mode has none.
  bool pasteTrackDataFromPasteBoard();
  bool pasteTrackDataAndShapeFromPasteBoard();

  // --- track-data files ---
  // Save and open panels; a cancelled panel does nothing.
  void saveTrackDataAs();
  void chooseTrackDataFile();
  // The extension is appended unless the name already ends in ".trck". Nothing is written without
  // track data. Answers whether a file was written; `error` says why not.
  bool saveTrackDataToFile(const std::string& path, std::string* error = nullptr);
  // Checks the file and hands its track data to the tracking half; a refusal is shown in an alert.
  bool loadTrackDataFromFile(const std::string& path, std::string* error = nullptr);

  // Track data as plain values, the form files and the pasteboard carry: transforms as their nine
  // doubles, sample-time mappers as the dictionaries of their keys; other objects are left out.
  static fnd::Value plainTrackData(const fnd::Value& trackData);
  // The stored forms on their own (no document needed).
  static std::optional<fnd::Data> trackDataArchive(const fnd::Value& trackData, std::string* error = nullptr);
  static std::optional<fnd::Dictionary> trackDataFromArchive(const fnd::Data& data, std::string* error = nullptr);
  static std::optional<fnd::Dictionary> readTrackDataFile(const std::string& path, std::string* error = nullptr);
  // Null when the dictionary can be handed on; otherwise why not.
  static std::optional<std::string> checkTrackData(const fnd::Dictionary& trackData);

  // --- shape library ---
  // The root dictionary of a shape property-list file, or none (logged).
  static std::optional<fnd::Dictionary> shapePropertiesFromFile(const std::string& path);
  // A shape of the class named by "shapeClass" from its properties, or none (logged): unknown and
  // missing classes, and geometry that makes no shape.
  static ShapePtr shapeWithProperties(const fnd::Value& properties);
  // The shapes of the "*.plist" files of one folder, in name order; unreadable entries are skipped.
  static std::vector<ShapePtr> shapesInFolder(const std::string& folder);
  // "Brannock/Assets/Z4 Mask Shapes" below an Application Support folder.
  static std::string defaultShapeFolder(const std::string& appSupport);
  // User shapes, a separator when both domains have shapes, then local shapes; items carry their
  // shape as represented object. Built once per process.
  static NSMenu::Ref createMenuWithDefaultShapes(const std::string& userFolder, const std::string& localFolder);
  static NSMenu::Ref classDefaultShapes();
  // A copy whose items target this object with `setShapeFromDefaultsMenu:`.
  NSMenu::Ref defaultShapes();
  // A copy of the item's shape, its user transform at time zero corrected by the document's object
  // aspect ratio, added to the current mode and selected.
  bool setShapeFromDefaultsMenu(const NSMenuItem* item);
  // An open panel for one plist; the shape is added to the current mode, not selected.
  bool chooseShapeFromFile();
  const std::string& lastShapeFile() const { return lastShapeFile_; }

  // --- user-transform keyframes ---
  // Writes {parameter id -> [channel -> [entry]]} into the shape transformation parameters
  // (5030-5035): each channel's keyframes are replaced by the entries, an 88-byte entry being the
  // host's keyframe record, the value and the keyframe's rational time, an 8-byte entry a value at
  // time zero. Other parameters and malformed entries are skipped and make the answer false, as
  // does any refused host call.
  bool applyUserTransformKeyframes(const fnd::Value& keyframes);
  // A shape's user transform in that form: at each of its keys the affine part about the shape-space
  // origin as Position (5030, the translation), Scale X and Scale Y (5031, 5032), Rotation in degrees
  // (5033, counter-clockwise, turned after the scale) and Anchor (5034, the origin: a zero value). One key
  // of a shape that is not keyframing gives values at time zero, keys give keyframes. Null for a
  // shape without keys, or when keyframe times cannot be given in a host speaking rational times.
  fnd::Value userTransformKeyframesOf(const ComQuenlarFxShape& shape) const;

 private:
  void refuse(const std::string& title, const std::string& why, std::string* error) const;
  bool addToCurrentMode(const ShapePtr& shape, bool select);

  ComQuenlarFxShapeManager& doc_;
  std::string lastShapeFile_;
};
