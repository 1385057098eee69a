// Pasteboards by name (general, drag, find …), in process. Types are strings; declaring types
// clears the contents and bumps the change count.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "appkit/NSGeometry.h"
#include "appkit/NSObject.h"

using NSPasteboardType = std::string;
inline const NSPasteboardType NSPasteboardTypeString = "public.utf8-plain-text";
inline const NSPasteboardType NSPasteboardTypeTIFF = "public.tiff";
inline const NSPasteboardType NSPasteboardTypePNG = "public.png";
inline const NSPasteboardType NSPasteboardTypeFileURL = "public.file-url";
inline const NSPasteboardType NSFilenamesPboardType = "NSFilenamesPboardType";
// The value differs from the constant's name, and types are matched as plain strings, so code has
// to use the constant and not spell the name out.
inline const NSPasteboardType NSFilesPromisePboardType = "NSPromiseContentsPboardType";
inline const std::string NSPasteboardNameGeneral = "Apple CFPasteboard general";
inline const std::string NSPasteboardNameDrag = "Apple CFPasteboard drag";
inline const std::string NSPasteboardNameFind = "Apple CFPasteboard find";

class APPKIT_EXPORT NSPasteboard : public NSObject {
 public:
  using Ref = std::shared_ptr<NSPasteboard>;
  static Ref generalPasteboard();
  static Ref pasteboardWithName(const std::string& name);
  const std::string& name() const { return name_; }
  NSInteger declareTypes(const std::vector<NSPasteboardType>& types, NSObject* owner);
  // Takes the same arguments as declareTypes, but is the call for offering further types beside
  // those already on the board.
  NSInteger addTypes(const std::vector<NSPasteboardType>& types, NSObject* owner);
  NSInteger clearContents();
  // Returns a reference to the live list, so a caller that needs the old types after a later
  // declareTypes or clearContents has to copy them first.
  const std::vector<NSPasteboardType>& types() const { return types_; }
  // The first of types that the board holds, or nullopt.
  std::optional<NSPasteboardType> availableTypeFromArray(const std::vector<NSPasteboardType>& types) const;
  // Setting a type that was not declared declares it (as addTypes).
  bool setData(const fnd::Data& d, const NSPasteboardType& type);
  bool setString(const std::string& s, const NSPasteboardType& type);
  bool setPropertyList(const fnd::Value& v, const NSPasteboardType& type);
  std::optional<fnd::Data> dataForType(const NSPasteboardType& type) const;
  std::optional<std::string> stringForType(const NSPasteboardType& type) const;
  // Has no optional around its result, unlike dataForType and stringForType, so a caller has to
  // inspect the returned value itself to see whether anything was there.
  fnd::Value propertyListForType(const NSPasteboardType& type) const;
  NSInteger changeCount() const { return changeCount_; }
  NSObject* owner() const { return owner_; }
  // Only stores the name. A board constructed directly is a separate object with its own contents;
  // code that wants to share a board goes through pasteboardWithName.
  explicit NSPasteboard(std::string name) : name_(std::move(name)) {}
  std::string className() const override { return "NSPasteboard"; }

 private:
  std::string name_;
  std::vector<NSPasteboardType> types_;
  std::map<NSPasteboardType, fnd::Value> values_;
  // Not retained: the owner has to outlive its time on the board.
  NSObject* owner_ = nullptr;
  // Lets a reader detect new contents by comparing a remembered count with the current one,
  // without looking at the values.
  NSInteger changeCount_ = 0;
};

// Each named operation is one bit, so masks combine with | and are tested with &: Copy and Move
// together are 1 + 16 = 17. The result of | is an integer and needs a cast back to this type.
enum NSDragOperation : NSUInteger {
  NSDragOperationNone = 0,
  NSDragOperationCopy = 1,
  NSDragOperationLink = 2,
  NSDragOperationGeneric = 4,
  NSDragOperationPrivate = 8,
  NSDragOperationMove = 16,
  NSDragOperationDelete = 32,
  NSDragOperationEvery = ~0UL,
};

// What a drop target learns about a drag in progress.
class APPKIT_EXPORT NSDraggingInfo : public NSObject {
 public:
  NSPasteboard::Ref draggingPasteboard() const { return pasteboard_; }
  NSObject* draggingSource() const { return source_; }
  NSDragOperation draggingSourceOperationMask() const { return mask_; }
  // In the destination window's coordinates.
  NSPoint draggingLocation() const { return location_; }
  NSInteger draggingSequenceNumber() const { return sequence_; }
  NSPasteboard::Ref pasteboard_;
  // Not retained, and null until a source is set, so drop targets have to check it.
  NSObject* source_ = nullptr;
  NSDragOperation mask_ = NSDragOperationNone;
  NSPoint location_{};
  NSInteger sequence_ = 0;
};

// Views that accept drops implement this beside NSView.
class APPKIT_EXPORT NSDraggingDestination {
 public:
  virtual ~NSDraggingDestination() = default;
  virtual NSDragOperation draggingEntered(NSDraggingInfo& info) { return NSDragOperationNone; }
  // Falls back to draggingEntered, so a target whose answer stays the same overrides just that
  // one. Side effects placed in draggingEntered then run again on each update.
  virtual NSDragOperation draggingUpdated(NSDraggingInfo& info) { return draggingEntered(info); }
  // Takes a pointer where the other callbacks take a reference, so an override should allow for
  // null.
  virtual void draggingExited(NSDraggingInfo* info) {}
  virtual bool prepareForDragOperation(NSDraggingInfo& info) { return true; }
  // The defaults refuse a drop twice: draggingEntered answers None and this answers false. A
  // target that accepts drops overrides both.
  virtual bool performDragOperation(NSDraggingInfo& info) { return false; }
  virtual void concludeDragOperation(NSDraggingInfo& info) {}
};
