/*
 * Builds modal alerts and answers file panels, letting a script responder reply in place of the
 * user. An alert gathers its texts and buttons first; layout() then turns them into a panel, and a
 * button's tag travels back as the response code through endSheet() or stopModalWithCode().
 * Answers to alerts are recorded whether they come from the responder or from a click. The save
 * and open panels take their answer from the responder alone, check it against the allowed types
 * and report cancel when there is none.
 */
#include "appkit/NSAlert.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "Internal.h"
#include "appkit/AppKitScript.h"
#include "appkit/NSApplication.h"
#include "appkit/NSSavePanel.h"
#include "appkit/NSTextField.h"
#include "foundation/run_loop.h"

NSAlert::NSAlert() = default;
NSAlert::~NSAlert() {
  if (panel_) panel_->orderOut();
}

NSAlert::Ref NSAlert::alertWithMessageText(const std::string& message, const std::string& def, const std::string& alt,
                                           const std::string& other, const std::string& informative) {
  auto a = std::make_shared<NSAlert>();
  // Must be set before the first button is added, because addButtonWithTitle() fixes each tag at
  // that moment through responseForButtonIndex().
  a->legacy_ = true;
  a->message_ = message;
  a->informative_ = informative;
  a->addButtonWithTitle(def.empty() ? "OK" : def);
  if (!alt.empty()) a->addButtonWithTitle(alt);
  if (!other.empty()) a->addButtonWithTitle(other);
  return a;
}
NSAlert::Ref NSAlert::alertWithError(const std::string& description, const std::string& recovery) {
  auto a = std::make_shared<NSAlert>();
  a->message_ = description;
  a->informative_ = recovery;
  a->addButtonWithTitle("OK");
  return a;
}

NSModalResponse NSAlert::responseForButtonIndex(NSInteger i) const {
  if (legacy_) return i == 0 ? NSAlertDefaultReturn : i == 1 ? NSAlertAlternateReturn : NSAlertOtherReturn;
  return NSAlertFirstButtonReturn + i;
}

std::shared_ptr<NSButton> NSAlert::addButtonWithTitle(const std::string& title) {
  auto b = NSButton::buttonWithTitle(title, nullptr, "alertButton:");
  const NSInteger index = NSInteger(buttons_.size());
  b->setTag(responseForButtonIndex(index));
  if (index == 0) b->setKeyEquivalent("\r");
  // Runs after the Return assignment, so a first button titled "Cancel" ends up with Escape
  // instead of Return.
  if (title == "Cancel") b->setKeyEquivalent("\x1b");
  buttons_.push_back(b);
  return b;
}
std::vector<std::string> NSAlert::buttonTitles() const {
  std::vector<std::string> t;
  for (auto& b : buttons_) t.push_back(b->title());
  return t;
}

NSPanel* NSAlert::window() {
  if (!panel_) layout();
  return panel_.get();
}

// Rebuilds the content view on each call but keeps an existing panel, so texts and buttons changed
// since the last call show up. y counts upwards from the bottom edge, hence the texts are placed
// by subtracting from height.
void NSAlert::layout() {
  const double width = 420;
  NSStringAttributes bold;
  bold.font = NSFont::boldSystemFontOfSize(13);
  NSStringAttributes small;
  small.font = NSFont::systemFontOfSize(11);
  const double mh = NSStringBoundingSize(message_, width - 100, bold).height;
  const double ih = informative_.empty() ? 0 : NSStringBoundingSize(informative_, width - 100, small).height;
  const double ah = accessory_ ? accessory_->frame().height() + 8 : 0;
  // The sum is top margin, message, gap, informative text, accessory, gap, button row and bottom
  // margin. A 16 point message alone gives 105, which the minimum raises to 120.
  const double height = std::max(120.0, 20 + mh + 8 + ih + ah + 20 + 21 + 20);
  if (!panel_) panel_ = std::make_shared<NSPanel>(NSMakeRect(0, 0, width, height), NSWindowStyleMaskTitled);
  panel_->setContentSize({width, height});
  panel_->setLevel(NSModalPanelWindowLevel);
  auto content = std::make_shared<NSView>(NSRect{{0, 0}, {width, height}});
  double y = height - 20 - mh;
  auto title = NSTextField::labelWithString(message_);
  title->setFont(bold.font);
  title->setFrame({{80, y}, {width - 100, mh}});
  content->addSubview(title);
  if (!informative_.empty()) {
    y -= 8 + ih;
    auto info = NSTextField::labelWithString(informative_);
    info->setFont(small.font);
    info->setFrame({{80, y}, {width - 100, ih}});
    content->addSubview(info);
  }
  if (accessory_) {
    y -= ah;
    accessory_->setFrameOrigin({80, y});
    content->addSubview(accessory_);
  }
  if (icon_) {
    auto iv = std::make_shared<NSButton>(NSMakeRect(20, height - 84, 64, 64));
    iv->setBordered(false);
    iv->setImage(icon_);
    content->addSubview(iv);
  }
  // Buttons run from right to left in the order they were added. With two of the minimum width 82,
  // the first starts at 400 - 82 = 318 and the second at 318 - 12 - 82 = 224.
  double x = width - 20;
  for (std::size_t i = 0; i < buttons_.size(); ++i) {
    auto& b = buttons_[i];
    b->sizeToFit();
    const double w = std::max(82.0, b->frame().width());
    x -= w;
    b->setFrame({{x, 18}, {w, 21}});
    x -= 12;
    b->setTarget(this);
    content->addSubview(b);
  }
  // One handler serves both ways of showing the panel: a sheet parent means the sheet has to be
  // ended, otherwise the modal loop is stopped. The captured raw pointer requires the alert to
  // outlive its panel's clicks.
  setActionHandler("alertButton:", [this](NSObject* sender) {
    auto* b = dynamic_cast<NSButton*>(sender);
    const NSModalResponse code = b ? b->tag() : NSModalResponseAbort;
    if (panel_ && panel_->sheetParent())
      panel_->sheetParent()->endSheet(panel_.get(), code);
    else
      NSApp()->stopModalWithCode(code);
  });
  panel_->setContentView(content);
}

// Asks the responder first and builds the panel only if it gives no answer. The record is filed
// after the answer is known, so the abort code it starts with is just a placeholder.
NSModalResponse NSAlert::runModal() {
  appkit::script::AlertRecord rec{message_, informative_, buttonTitles(), NSModalResponseAbort};
  auto* r = appkit::script::responder();
  std::optional<NSModalResponse> answer = r ? r->answerAlert(*this) : std::nullopt;
  if (!answer) {
    layout();
    panel_->center();
    answer = NSApp()->runModalForWindow(panel_.get());
    panel_->orderOut();
  }
  rec.answer = *answer;
  appkit::script::recordAlert_(rec);
  return *answer;
}

void NSAlert::beginSheetModalForWindow(NSWindow* w, std::function<void(NSModalResponse)> handler) {
  auto* r = appkit::script::responder();
  std::optional<NSModalResponse> answer = r ? r->answerAlert(*this) : std::nullopt;
  // Read once into a plain value: gcc 12 warns falsely on reading the optional twice.
  const bool answered = answer.has_value();
  const NSModalResponse scripted = answered ? *answer : NSModalResponseContinue;
  appkit::script::AlertRecord rec{message_, informative_, buttonTitles(), scripted};
  if (answered) {
    appkit::script::recordAlert_(rec);
    auto self = std::static_pointer_cast<NSAlert>(shared_from_this());
    // Deferred to the next turn so that the caller sees this method return before its handler
    // runs, as with a real sheet. Capturing self keeps the alert alive until then.
    fnd::RunLoop::main().performNextTurn([self, handler, code = scripted] {
      if (handler) handler(code);
    });
    return;
  }
  layout();
  if (!w) {
    const NSModalResponse code = runModal();
    if (handler) handler(code);
    return;
  }
  auto self = std::static_pointer_cast<NSAlert>(shared_from_this());
  // The closure owns the alert while the sheet is up, so the caller may drop its own reference. It
  // is mutable because it completes its copy of the record with the code.
  w->beginSheet(panel_, [self, handler, rec](NSModalResponse code) mutable {
    rec.answer = code;
    appkit::script::recordAlert_(rec);
    if (handler) handler(code);
  });
}

// ---------------------------------------------------------------------------------------------------

NSSavePanel::NSSavePanel() : NSPanel(NSMakeRect(0, 0, 480, 320), NSWindowStyleMaskTitled | NSWindowStyleMaskResizable) {
  setLevel(NSModalPanelWindowLevel);
}
std::shared_ptr<NSSavePanel> NSSavePanel::savePanel() { return std::make_shared<NSSavePanel>(); }

namespace {
// Gives the last extension without its dot, in lower case: "a/B.TXT" yields "txt", "x.tar.gz"
// yields "gz", and a name without extension yields an empty string.
std::string lowerExt(const std::string& path) {
  std::string e = std::filesystem::path(path).extension().string();
  if (!e.empty() && e[0] == '.') e.erase(0, 1);
  std::transform(e.begin(), e.end(), e.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return e;
}
}  // namespace

bool NSSavePanel::allowsType(const std::string& path) const {
  if (types_.empty()) return true;
  const std::string e = lowerExt(path);
  for (auto t : types_) {
    // t is a copy, so the stored types keep their spelling. They have to be listed without a dot
    // to match lowerExt().
    std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    if (t == e) return true;
  }
  return false;
}

NSModalResponse NSSavePanel::runModal() {
  auto* r = appkit::script::responder();
  auto answer = r ? r->answerSavePanel(*this) : std::nullopt;
  if (!answer || answer->empty()) {
    url_.clear();
    return NSModalResponseCancel;
  }
  std::string path = *answer;
  // Appends rather than replaces: with "pdf" as the only type, "a.txt" becomes "a.txt.pdf" unless
  // other types are allowed.
  if (!allowsType(path) && !types_.empty() && !allowsOther_) path += "." + types_.front();
  url_ = path;
  return NSModalResponseOK;
}
void NSSavePanel::beginSheetModalForWindow(NSWindow*, std::function<void(NSModalResponse)> handler) {
  const NSModalResponse code = runModal();
  fnd::RunLoop::main().performNextTurn([handler, code] {
    if (handler) handler(code);
  });
}

std::shared_ptr<NSOpenPanel> NSOpenPanel::openPanel() { return std::make_shared<NSOpenPanel>(); }
NSModalResponse NSOpenPanel::runModal() {
  urls_.clear();
  url_.clear();
  auto* r = appkit::script::responder();
  auto answer = r ? r->answerOpenPanel(*this) : std::nullopt;
  if (!answer) return NSModalResponseCancel;
  for (const auto& p : *answer) {
    std::error_code ec;
    // The error code overload doesn't throw; a path that can't be examined counts as a file and
    // goes through the file checks.
    const bool dir = std::filesystem::is_directory(p, ec);
    if (dir ? !dirs_ : (!files_ || !allowsType(p))) {
      appkit_internal::logMessage("NSOpenPanel: refused " + p);
      continue;
    }
    urls_.push_back(p);
    // Stops at the first accepted path, not the first given one, since refused paths have already
    // been skipped.
    if (!multiple_) break;
  }
  if (urls_.empty()) return NSModalResponseCancel;
  url_ = urls_.front();
  return NSModalResponseOK;
}
