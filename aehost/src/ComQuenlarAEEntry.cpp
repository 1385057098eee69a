/*
 * Turns the commands that After Effects or Premiere sends to the plug-in into calls on effect and
 * control objects. A command number picks a handler from a table, and the handler works on one
 * info object built from the host's arguments. Global setup creates the dictionary that later
 * commands share; its "EffectInstances" list holds the effect objects, while a sequence handle
 * stores only a pointer to one. Sequence setup and resetup install that pointer, flatten swaps it
 * for written-out data and drops the instance, and setdown releases both. Dialog, render and event
 * commands look the instance up and forward to it.
 */
#include "aehost/ComQuenlarAEEntry.h"

#include "aehost/ComQuenlarAEControl.h"
#include "aehost/ComQuenlarAEEffect.h"
#include "aehost/DorvixFx.h"
#include "aehost/Log.h"
#include "appkit/NSApplication.h"
#include "foundation/files.h"

#include <cstring>
#include <exception>
#include <mutex>

namespace {

// A function-local static is built on first use and, since C++11, by one thread only, so the mutex
// exists before the first setup needs it.
std::mutex& globalSetupLock() {
  static std::mutex m;
  return m;
}

void removeInstance(ComQuenlarAEAEInfo& info, const ComQuenlarAEEffect* instance) {
  auto* dict = info.pluginDict();
  if (!dict || !instance) return;
  fnd::Value removed;  // the instance ends outside the dictionary's lock
  // Locals are destroyed in reverse order, so this guard unlocks before "removed" lets go of its
  // reference. Declared the other way round, the instance's destructor could run with the
  // dictionary locked.
  std::lock_guard g(dict->lock);
  auto it = dict->entries.find("EffectInstances");
  if (it == dict->entries.end() || !it->second.array()) return;
  auto& list = *it->second.array();
  for (auto e = list.begin(); e != list.end(); ++e)
    if (e->object().get() == instance) {
      removed = *e;
      list.erase(e);
      // The erase invalidates the iterator, so the loop has to stop here.
      break;
    }
}

// The instance an 8-byte sequence handle refers to, without the lookup's log lines.
const ComQuenlarAEEffect* referenceIn(ComQuenlarAEAEInfo& info, PF_Handle h) {
  // Eight bytes is the size of one pointer on a 64-bit host; a handle of another size holds
  // flattened data and must not be read as a pointer. The pointer found is only compared with list
  // entries, never followed, so it may be stale.
  if (!h || info.handleSize(h) != 8) return nullptr;
  auto** p = static_cast<ComQuenlarAEEffect**>(info.lockHandle(h));
  const ComQuenlarAEEffect* ref = p ? *p : nullptr;
  info.unlockHandle(h);
  return ref;
}

// The handle carries a bare pointer and owns nothing. Disposing it leaves the instance alone, and
// the instance lives only as long as something else, such as the "EffectInstances" list, refers to
// it.
PF_Handle instanceHandle(ComQuenlarAEAEInfo& info, const ComQuenlarAEEffect* instance) {
  PF_Handle h = info.newHandle(8);
  if (!h) return nullptr;
  if (auto** p = static_cast<const ComQuenlarAEEffect**>(info.lockHandle(h))) *p = instance;
  info.unlockHandle(h);
  return h;
}

// A set-up instance becomes the sequence's data; a failed set-up or handle removes it again.
PF_Err installInstance(ComQuenlarAEAEInfo& info, PF_OutData* out, const ComQuenlarAEEffect* instance, PF_Err setup) {
  // The callers' set-up call is an argument, so it has already run when this test is reached. On
  // failure sequence_data keeps the value it had, and the host sees the set-up's own error code.
  if (setup) {
    removeInstance(info, instance);
    return setup;
  }
  PF_Handle h = instanceHandle(info, instance);
  if (!h) {
    removeInstance(info, instance);
    return PF_Err_OUT_OF_MEMORY;
  }
  out->sequence_data = h;
  return PF_Err_NONE;
}

std::string macRoman(ComQuenlarAEGlobalDictionary* dict, const char* key, const char* fallback) {
  const fnd::Value v = dict ? dict->get(key) : fnd::Value();
  // The cut comes after the conversion because MacRoman uses one byte per character: a
  // 300-character description becomes exactly 254 whole characters, whereas cutting the UTF-8 text
  // could split one.
  std::string text = fnd::utf8ToMacRoman(v.isNull() ? std::string(fallback) : v.stringValue());
  if (text.size() > 254) text.resize(254);
  return text;
}

}  // namespace

// C linkage keeps the symbol unmangled, so that the host can find it by name.
extern "C" PF_Err entry(PF_Cmd cmd, PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[],
                        PF_LayerDef* output, void* extra) {
  return ComQuenlarAEEntry::entryWithCmd(cmd, in_data, out_data, params, output, extra);
}

PF_Err ComQuenlarAEEntry::entryWithCmd(PF_Cmd cmd, PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[],
                                       PF_LayerDef* output, void* extra) {
  using Handler = PF_Err (*)(ComQuenlarAEAEInfo&);
  // The index is the host's command number, so the position of each entry matters: render is 11,
  // arbitrary data 22 and flattened data 28. A null entry marks a command that is accepted without
  // doing anything, and a new handler must replace a null instead of being inserted.
  static const Handler table[29] = {
      aboutWithInfo, globalSetupWithInfo, nullptr, globalSetdownWithInfo, paramsSetupWithInfo,
      sequenceSetupWithInfo, sequenceResetupWithInfo, sequenceFlattenWithInfo, sequenceSetdownWithInfo,
      doDialogWithInfo, frameSetupWithInfo, renderWithInfo, frameSetdownWithInfo, doHandleChangedParamWithInfo,
      doUpdateParamsUIWithInfo, doHandleEventWithInfo, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
      doHandleArbitraryWithInfo, nullptr, nullptr, nullptr, nullptr, nullptr, getFlattenedSequenceDataWithInfo};
  PF_Err result = PF_Err_NONE;
  // Built outside the try block so that it outlives a handler that throws; the message stored in
  // it is still read below.
  auto info = std::make_unique<ComQuenlarAEAEInfo>(in_data, out_data, params, output, extra);
  bool threw = false;
  try {
    // Numbers outside 0 to 28 and null entries fall through with PF_Err_NONE, so an unfamiliar
    // command is not an error.
    if (cmd >= 0 && cmd <= 28 && table[cmd]) result = table[cmd](*info);
  } catch (const std::exception& e) {
    // An exception means the command did not complete: the host hears of the failure.
    aehost::logFailuref(__func__, __LINE__, "Uncaught exception: %s, %s", typeid(e).name(), e.what());
    result = PF_Err_GENERIC;
    threw = true;
  } catch (...) {
    aehost::logFailure("Unknown exception", __func__, __LINE__);
    result = PF_Err_GENERIC;
    threw = true;
  }
  // Set after the handler has returned, and also when it returned an error code; only an exception
  // suppresses it.
  if (!threw && cmd == PF_Cmd_FRAME_SETUP && out_data) out_data->out_flags |= PF_OutFlag_I_EXPAND_BUFFER;
  if (out_data) {
    try {
      // Runs after failed commands too, so that a message recorded by the handler reaches the
      // host. A throw at this point is logged but leaves the result as it is.
      info->getErrMsgCString(out_data->return_msg, 255);
    } catch (...) {
      aehost::logFailure("Unknown exception", __func__, __LINE__);
    }
  }
  return result;
}

PF_Err ComQuenlarAEEntry::aboutWithInfo(ComQuenlarAEAEInfo& info) {
  auto* dict = info.pluginDict();
  const std::string name = macRoman(dict, "Name", "Untitled"), package = macRoman(dict, "packageName", "Unknown"),
                    version = macRoman(dict, "BundleVersion", "_._._"),
                    description = macRoman(dict, "Description", "no Description"),
                    developer = macRoman(dict, "developerName", "Unknown");
  PF_InData* in = info.in_data();
  PF_OutData* out = info.out_data();
  if (!out) return PF_Err_NONE;
  // Both calls below must pass their arguments in this order, with the developer before the
  // version, which differs from the order of the declarations above.
  const char* format = "Effect: %s\rPackage: %s\rDeveloped by: %s\rFW Version: %s\r\rDescription: %s\r";
  if (in && in->utils && in->utils->ansi.sprintf)
    in->utils->ansi.sprintf(out->return_msg, format, name.c_str(), package.c_str(), developer.c_str(), version.c_str(),
                            description.c_str());
  else
    std::snprintf(out->return_msg, sizeof out->return_msg, format, name.c_str(), package.c_str(), developer.c_str(),
                  version.c_str(), description.c_str());
  return PF_Err_NONE;
}

PF_Err ComQuenlarAEEntry::globalSetupWithInfo(ComQuenlarAEAEInfo& info) {
  std::lock_guard g(globalSetupLock());
  NSApplication::sharedApplication();  // the window system's application object, for panels in the host
  PF_InData* in = info.in_data();
  PF_OutData* out = info.out_data();
  if (!in || !out) return PF_Err_BAD_CALLBACK_PARAM;
  if (in->appl_id == PF_APPL_ID_PREMIERE) {
    auto main = fnd::Bundle::mainBundle();
    // Encore presents itself with Premiere's application id, so the bundle identifier is needed to
    // tell it apart and refuse to load there.
    if (main && main->bundleIdentifier() == "com.adobe.Encore") return PF_Err_GENERIC;
  }
  // Both global_data fields get a handle of their own holding the same dictionary pointer, so code
  // running within this command finds the dictionary through either one.
  PF_Handle outHandle = info.newHandle(8), inHandle = info.newHandle(8);
  if (!outHandle || !inHandle) {
    info.disposeHandle(outHandle);
    info.disposeHandle(inHandle);
    return PF_Err_OUT_OF_MEMORY;
  }
  auto* dict = new ComQuenlarAEGlobalDictionary;
  for (PF_Handle h : {outHandle, inHandle}) {
    if (auto** p = static_cast<ComQuenlarAEGlobalDictionary**>(info.lockHandle(h))) *p = dict;
    info.unlockHandle(h);
  }
  out->global_data = outHandle;
  in->global_data = inHandle;
  const PF_Err result = ComQuenlarAEEffect::globalInitWithInfo(info);
  // Read after the effect's global init, so that entries it stores in the dictionary count. The
  // flags and version are filled in even when that init returned an error.
  out->out_flags = A_long(dict->get("OutputFlags").integerValue());
  A_long flags2 = A_long(dict->get("OutputFlags2").integerValue());
  if (in->appl_id == PF_APPL_ID_PREMIERE) flags2 |= PF_OutFlag2_PPRO_DO_NOT_CLONE_SEQUENCE_DATA_FOR_RENDER;
  // Announces the command that getFlattenedSequenceDataWithInfo serves at index 28 of the table;
  // the two belong together.
  out->out_flags2 = flags2 | PF_OutFlag2_SUPPORTS_GET_FLATTENED_SEQUENCE_DATA;
  out->my_version = A_u_long(dict->get("PluginBuild").integerValue());
  return result;
}

PF_Err ComQuenlarAEEntry::globalSetdownWithInfo(ComQuenlarAEAEInfo& info) {
  // The effect's own release comes first, while the dictionary and its entries still exist.
  const PF_Err result = ComQuenlarAEEffect::globalReleaseWithInfo(info);
  if (ComQuenlarAEGlobalDictionary* dict = info.pluginDict()) {
    // Instances the host never set down end here, before the dictionary they refer to.
    fnd::Dictionary entries;
    {
      // The entries are moved out under the lock and destroyed after it is released. The inner
      // scope also ends the guard before the dictionary is deleted, since the mutex is a member of
      // it.
      std::lock_guard g(dict->lock);
      entries.swap(dict->entries);
    }
    entries.clear();
    delete dict;
  }
  if (PF_OutData* out = info.out_data()) {
    info.disposeHandle(out->global_data);
    out->global_data = nullptr;
  }
  if (PF_InData* in = info.in_data()) in->global_data = nullptr;
  return result;
}

PF_Err ComQuenlarAEEntry::paramsSetupWithInfo(ComQuenlarAEAEInfo& info) {
  return ComQuenlarAEEffect::paramsSetupWithInfo(info);
}

PF_Err ComQuenlarAEEntry::sequenceSetupWithInfo(ComQuenlarAEAEInfo& info) {
  PF_OutData* out = info.out_data();
  if (!out) return PF_Err_BAD_CALLBACK_PARAM;
  if (out->sequence_data) {
    // The instance the old handle refers to ends with it; left in EffectInstances it would live on.
    removeInstance(info, referenceIn(info, out->sequence_data));
    info.disposeHandle(out->sequence_data);
    out->sequence_data = nullptr;
  }
  auto instance = ComQuenlarAEEffect::initWithInfo(info);
  if (!instance) return PF_Err_GENERIC;
  return installInstance(info, out, instance.get(), instance->setupWithInfo(info));
}

PF_Err ComQuenlarAEEntry::sequenceResetupWithInfo(ComQuenlarAEAEInfo& info) {
  PF_OutData* out = info.out_data();
  if (!out) return PF_Err_BAD_CALLBACK_PARAM;
  // The local reference keeps the instance alive through installInstance, even when a failure
  // there takes it out of the list.
  auto instance = ComQuenlarAEEffect::initWithInfo(info);
  if (!instance) return PF_Err_GENERIC;
  return installInstance(info, out, instance.get(), instance->resetupWithInfo(info));
}

PF_Err ComQuenlarAEEntry::sequenceFlattenWithInfo(ComQuenlarAEAEInfo& info) {
  auto instance = info.effect();
  // No live instance means there is nothing to write, so the sequence data is left as it stands.
  if (!instance) return PF_Err_NONE;
  PF_Handle flat = nullptr;
  const PF_Err err = instance->writeDataToHandle(&flat, info);
  if (err) {
    // Nothing was written: the instance and its handle stay, so its paths are not lost.
    info.disposeHandle(flat);
    return err;
  }
  info.out_data()->sequence_data = flat;
  // Comes last, once the host's field points at the flat data. The local reference keeps the
  // instance valid until the function returns.
  removeInstance(info, instance.get());
  return PF_Err_NONE;
}

// Writes the same data as flattening but leaves the instance in "EffectInstances", so the live
// sequence can go on being used.
PF_Err ComQuenlarAEEntry::getFlattenedSequenceDataWithInfo(ComQuenlarAEAEInfo& info) {
  auto instance = info.effect();
  if (!instance) {
    AELOG("XXXX flat handle ???");
    return PF_Err_NONE;
  }
  PF_Handle flat = nullptr;
  const PF_Err err = instance->writeDataToHandle(&flat, info);
  if (err) {
    info.disposeHandle(flat);
    return err;
  }
  info.out_data()->sequence_data = flat;
  return PF_Err_NONE;
}

PF_Err ComQuenlarAEEntry::sequenceSetdownWithInfo(ComQuenlarAEAEInfo& info) {
  if (auto instance = info.effect())
    removeInstance(info, instance.get());
  else
    AELOG("Invalid instance in 'Setdown'");
  // The handle goes even when no instance was found, so flat or stale data is released as well.
  if (PF_OutData* out = info.out_data(); out && out->sequence_data) {
    info.disposeHandle(out->sequence_data);
    out->sequence_data = nullptr;
  }
  return PF_Err_NONE;
}

PF_Err ComQuenlarAEEntry::doDialogWithInfo(ComQuenlarAEAEInfo& info) {
  auto instance = info.effect();
  return instance ? instance->doDialogWithInfo(info) : PF_Err_GENERIC;
}

PF_Err ComQuenlarAEEntry::frameSetupWithInfo(ComQuenlarAEAEInfo& info) {
  auto instance = info.effect();
  return instance ? instance->frameSetupWithInfo(info) : PF_Err_GENERIC;
}

PF_Err ComQuenlarAEEntry::frameSetdownWithInfo(ComQuenlarAEAEInfo&) { return PF_Err_NONE; }

PF_Err ComQuenlarAEEntry::renderWithInfo(ComQuenlarAEAEInfo& info) {
  auto instance = info.effect();
  return instance ? instance->renderFrameWithInfo(info) : PF_Err_GENERIC;
}

// Without an instance, this handler and the two after it report success, while dialog, frame setup
// and render report PF_Err_GENERIC because they have no result to give.
PF_Err ComQuenlarAEEntry::doHandleChangedParamWithInfo(ComQuenlarAEAEInfo& info) {
  auto instance = info.effect();
  return instance ? instance->handleChangedParameterWithInfo(info) : PF_Err_NONE;
}

PF_Err ComQuenlarAEEntry::doUpdateParamsUIWithInfo(ComQuenlarAEAEInfo& info) {
  auto instance = info.effect();
  return instance ? instance->updateParamsUIWithInfo(info) : PF_Err_NONE;
}

PF_Err ComQuenlarAEEntry::doHandleEventWithInfo(ComQuenlarAEAEInfo& info) {
  auto instance = info.effect();
  return instance ? instance->handleEventWithInfo(info) : PF_Err_NONE;
}

// Goes to the control and not to an effect instance, so it does not depend on the sequence data.
PF_Err ComQuenlarAEEntry::doHandleArbitraryWithInfo(ComQuenlarAEAEInfo& info) {
  const auto* extra = static_cast<const PF_ArbParamsExtra*>(info.extra());
  // The first member of every variant is the refcon: the control that added the parameter.
  auto* control = extra ? static_cast<ComQuenlarAEControl*>(extra->u.new_func_params.refconPV) : nullptr;
  if (!control) {
    AELOGF("Control not found!, %ld, %s", long(__LINE__), __FILE__);
    return PF_Err_GENERIC;
  }
  return control->handleArbitraryWithInfo(info);
}
