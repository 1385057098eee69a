// Open and save panels, answered by the script responder (appkit/AppKitScript.h) and never by
// waiting. Without a responder answer a panel is cancelled. Answers are checked as a person's
// choice would be: an open panel drops paths of types it does not allow, folders when it chooses
// only files and extra paths when it allows one (cancelled when none are left); a save panel adds
// the first allowed extension to a name that has none of them.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "appkit/NSWindow.h"

class APPKIT_EXPORT NSSavePanel : public NSPanel {
 public:
  NSSavePanel();
  static std::shared_ptr<NSSavePanel> savePanel();
  const std::string& message() const { return message_; }
  void setMessage(const std::string& s) { message_ = s; }
  const std::string& prompt() const { return prompt_; }
  void setPrompt(const std::string& s) { prompt_ = s; }
  const std::string& nameFieldLabel() const { return nameLabel_; }
  void setNameFieldLabel(const std::string& s) { nameLabel_ = s; }
  const std::string& nameFieldStringValue() const { return name_; }
  void setNameFieldStringValue(const std::string& s) { name_ = s; }
  const std::string& directoryURL() const { return directory_; }
  void setDirectoryURL(const std::string& s) { directory_ = s; }
  // Extensions without the dot ("trck", "plist"); empty allows any.
  const std::vector<std::string>& allowedFileTypes() const { return types_; }
  void setAllowedFileTypes(const std::vector<std::string>& t) { types_ = t; }
  bool allowsOtherFileTypes() const { return allowsOther_; }
  void setAllowsOtherFileTypes(bool on) { allowsOther_ = on; }
  bool canCreateDirectories() const { return canCreate_; }
  void setCanCreateDirectories(bool on) { canCreate_ = on; }
  bool isExtensionHidden() const { return extensionHidden_; }
  void setExtensionHidden(bool on) { extensionHidden_ = on; }
  bool showsHiddenFiles() const { return showsHidden_; }
  void setShowsHiddenFiles(bool on) { showsHidden_ = on; }
  // The chosen path after OK.
  const std::string& URL() const { return url_; }
  bool allowsType(const std::string& path) const;

  virtual NSModalResponse runModal();
  void beginSheetModalForWindow(NSWindow* w, std::function<void(NSModalResponse)> handler);
  std::string className() const override { return "NSSavePanel"; }

 protected:
  std::string message_, prompt_, nameLabel_, name_, directory_, url_;
  std::vector<std::string> types_;
  bool allowsOther_ = false, canCreate_ = true, extensionHidden_ = false, showsHidden_ = false;
};

class APPKIT_EXPORT NSOpenPanel : public NSSavePanel {
 public:
  static std::shared_ptr<NSOpenPanel> openPanel();
  bool canChooseFiles() const { return files_; }
  void setCanChooseFiles(bool on) { files_ = on; }
  bool canChooseDirectories() const { return dirs_; }
  void setCanChooseDirectories(bool on) { dirs_ = on; }
  bool allowsMultipleSelection() const { return multiple_; }
  void setAllowsMultipleSelection(bool on) { multiple_ = on; }
  bool resolvesAliases() const { return aliases_; }
  void setResolvesAliases(bool on) { aliases_ = on; }
  const std::vector<std::string>& URLs() const { return urls_; }
  NSModalResponse runModal() override;
  std::string className() const override { return "NSOpenPanel"; }

 private:
  bool files_ = true, dirs_ = false, multiple_ = false, aliases_ = true;
  std::vector<std::string> urls_;
};
