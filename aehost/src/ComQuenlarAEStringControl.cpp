/*
 * Keeps a text parameter as a dictionary with the key StringValue, shows it in an embedded field
 * and edits it in a modal window. A click runs the dialog, which fills the window's field from the
 * stored dictionary and writes the text back only when the session ends with the OK code. The nib
 * is loaded on first need, so code using its views calls getContainerView first or tests the
 * pointers. The arb data methods create, compare, hold, print and scan the same dictionary.
 */
#include "aehost/ComQuenlarAEStringControl.h"

#include "aehost/ComQuenlarAEAEInfo.h"
#include "aehost/Log.h"
#include "appkit/NSApplication.h"
#include "foundation/run_loop.h"

#include <chrono>
#include <cstring>
#include <thread>

namespace {

// Uses find because the dictionary is const; a missing key gives a default-constructed Value, so
// callers need no test of their own.
fnd::Value at(const fnd::Dictionary& d, const char* key) {
  auto it = d.find(key);
  return it == d.end() ? fnd::Value() : it->second;
}

// These codes travel from the button and close handlers through stopModalWithCode to the loop in
// runDialogWithInfo, where only kOK leads to a commit.
constexpr NSModalResponse kOK = 5, kCancel = 6;

}  // namespace

ComQuenlarAEStringControl::ComQuenlarAEStringControl(fnd::Dictionary nodeData)
    : ComQuenlarAECustomControl(std::move(nodeData)) {
  // Text has no in-between values; interpolateArbData accordingly holds one side instead of
  // blending.
  flags_ |= PF_ParamFlag_CANNOT_INTERP;
  uiFlags_ |= PF_PUI_TOPIC;
}

ComQuenlarAEStringControl::~ComQuenlarAEStringControl() {
  if (window_) {
    // The window was given this object as its delegate, so that link is cut before the object goes
    // away.
    window_->setDelegate(nullptr);
    window_->orderOut();
  }
}

std::shared_ptr<ComQuenlarAEControl> ComQuenlarAEStringControl::copyWithInfo(ComQuenlarAEAEInfo&) const {
  auto copy = std::make_shared<ComQuenlarAEStringControl>(nodeData_);
  copyBaseInto(*copy);
  return copy;
}

// The outlets are fetched once and kept. After a failed load nothing is stored, so the next call
// tries again.
NSView* ComQuenlarAEStringControl::getContainerView() {
  if (containerView_) return containerView_.get();
  auto o = loadNib("StringDialog");
  if (!o) {
    if (fnd::RunLoop::isMainThread()) AELOG("Couldn't instantiate string dialog nib");
    return nullptr;
  }
  containerView_ = o->outlet<NSView>("_containerView");
  embeddedTextView_ = o->outlet<NSTextField>("_embeddedTextView");
  window_ = o->outlet<NSWindow>("_window");
  textView_ = o->outlet<NSTextField>("_textView");
  o->setActionHandler("okTextEdit:", [this](NSObject*) { okTextEdit(); });
  o->setActionHandler("cancelTextEdit:", [this](NSObject*) { cancelTextEdit(); });
  if (window_) {
    window_->setTitle(config("Name").stringValue());
    window_->setDelegate(this);
  }
  return containerView_.get();
}

void ComQuenlarAEStringControl::preRender(ComQuenlarAERenderContext& ctx, ComQuenlarAEAEInfo& info) {
  auto value = valueAtCurrentTime(info);
  // Without a dictionary value the input is not set at all.
  if (value && value->isDictionary()) setInput(ctx, (*value)["StringValue"]);
}

PF_Err ComQuenlarAEStringControl::drawEventWithInfo(ComQuenlarAEAEInfo& info) {
  // The field has to exist and hold the current text before the base class draws.
  getContainerView();
  if (auto v = currentValueDict(info); v && embeddedTextView_)
    embeddedTextView_->setStringValue(at(*v, "StringValue").stringValue());
  return ComQuenlarAECustomControl::drawEventWithInfo(info);
}

void ComQuenlarAEStringControl::mouseUpInView(NSView* view, NSPoint location, ComQuenlarAEAEInfo& info) {
  ComQuenlarAECustomControl::mouseUpInView(view, location, info);
  runDialogWithInfo(info);
}

void ComQuenlarAEStringControl::runDialogWithInfo(ComQuenlarAEAEInfo& info) {
  PF_ParamDef* param = info.paramAtIndex(int(hostIndex_));
  if (!param || !param->u.arb_d.value) {
    AELOG("no data");
    return;
  }
  auto value = info.handleToDict(param->u.arb_d.value);
  if (!value || !value->isDictionary()) {
    AELOG("no dict");
    return;
  }
  if (!getContainerView() || !window_ || !textView_) return;
  // Editing a copy keeps the dictionary's other keys and leaves the parameter untouched on cancel.
  fnd::Dictionary dict = *value->dictionary();
  textView_->setStringValue(at(dict, "StringValue").stringValue());
  // A coordinate of -1 counts as no remembered position, so the window is centred; otherwise it
  // reopens where the last session left it.
  if (windowOrigin_.x != -1 && windowOrigin_.y != -1)
    window_->setFrameOrigin(windowOrigin_);
  else
    window_->center();
  window_->makeKeyAndOrderFront();
  NSApplication* app = NSApp();
  NSModalSession session = app->beginModalSessionForWindow(window_.get());
  NSModalResponse code = NSModalResponseContinue;
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the host keeps running meanwhile
    code = app->runModalSession(session);
    if (code != NSModalResponseContinue) break;
    if (app->queuedEventCount() == 0 && fnd::RunLoop::main().pendingCount() == 0) {
      code = kCancel;
      break;
    }
  }
  app->endModalSession(session);
  windowOrigin_ = window_ ? window_->frame().origin : NSPoint{};
  window_->orderOut();
  if (code != kOK) return;
  dict["StringValue"] = textView_->stringValue();
  if (commitValue(dict, info)) info.refreshUI();
}

void ComQuenlarAEStringControl::cancelTextEdit() { NSApp()->stopModalWithCode(kCancel); }

// The order matters: runDialogWithInfo reads the field once the session has stopped, so the edit
// must have ended by then.
void ComQuenlarAEStringControl::okTextEdit() {
  if (window_) window_->makeFirstResponder(nullptr);  // the edit in progress becomes the field's value
  NSApp()->stopModalWithCode(kOK);
}

// Closing the window has to stop the session too, and counts as a cancel.
bool ComQuenlarAEStringControl::windowShouldClose(NSWindow*) {
  NSApp()->stopModalWithCode(kCancel);
  return true;
}

// A configured default that is not a string gives an empty text, so the key is present either way.
void ComQuenlarAEStringControl::newArbData(fnd::Dictionary& d) {
  const fnd::Value text = config("String");
  d["StringValue"] = text.isString() ? text.stringValue() : std::string();
}

void ComQuenlarAEStringControl::interpolateArbData(const fnd::Dictionary& l, const fnd::Dictionary& r,
                                                   fnd::Dictionary& out, double t) {
  // The left text holds for the whole interval: t = 0.99 still gives l, and only t = 1.0 or more
  // gives r.
  out["StringValue"] = at(t < 1.0 ? l : r, "StringValue").stringValue();
}

A_long ComQuenlarAEStringControl::compareArbData(const fnd::Dictionary& l, const fnd::Dictionary& r) {
  // The order is by bytes, not by language: "Z" (90) sorts before "a" (97).
  const int c = at(l, "StringValue").stringValue().compare(at(r, "StringValue").stringValue());
  return c == 0 ? PF_ArbCompare_EQUAL : c < 0 ? PF_ArbCompare_LESS : PF_ArbCompare_MORE;
}

A_u_long ComQuenlarAEStringControl::printSizeArbData(const fnd::Dictionary& d) {
  return A_u_long(at(d, "StringValue").stringValue().size());
}

void ComQuenlarAEStringControl::printArbData(const fnd::Dictionary& d, A_long, A_u_long length, char* buffer) {
  const std::string text = at(d, "StringValue").stringValue();
  for (unsigned char ch : text)
    if (ch > 127) return;  // not ASCII: nothing printed
  // The terminator counts, so a text of 5 characters needs a length of at least 6; a text that
  // doesn't fit is not cut but left out.
  if (text.size() + 1 > length) return;
  std::memcpy(buffer, text.c_str(), text.size() + 1);
}

PF_Err ComQuenlarAEStringControl::scanArbData(fnd::Dictionary& d, A_u_long length, const char* text) {
  if (!text) return PF_Err_BAD_CALLBACK_PARAM;
  // Exactly length bytes are taken, without looking for a terminator.
  d["StringValue"] = std::string(text, length);
  return PF_Err_NONE;
}

void ComQuenlarAEStringControl::setEnabled(bool enabled, ComQuenlarAEAEInfo& info) {
  ComQuenlarAECustomControl::setEnabled(enabled, info);
  if (embeddedTextView_) embeddedTextView_->setEnabled(enabled);
}
