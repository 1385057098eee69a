/*
 * Matches HID devices against a dictionary and reports arrivals, removals and input values through
 * callbacks on the main run loop. A manager has one of two sources, fixed when it is created: real
 * devices polled through hidapi, or scripted devices held in a process-wide World. Work starts
 * once a manager is both scheduled and open, in either order. Scripted events are queued for the
 * next run loop turn, while hidapi is read on a repeating timer; both paths share remove, deliver
 * and mapReport. The World mutex guards the shared lists and switches and is not held while
 * callbacks run.
 */
#include "hid/IOHIDManager.h"

#include <hidapi/hidapi.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>

struct __IOHIDElement {
  IOHIDElementCookie cookie = 0;
};
struct __IOHIDValue {
  IOHIDElementRef element = nullptr;
  long value = 0;
  long length = 1;
  std::uint64_t timestamp = 0;
};
struct __IOHIDDevice {
  int id = 0;
  std::int64_t vendor = 0, product = 0;
  std::string productName, manufacturer, serial, path;
  hid_device* handle = nullptr;
  IOHIDValueCallback cb = nullptr;
  void* ctx = nullptr;
  // Empty until the first report, which makes byte 0 of that report count as a change in
  // mapReport.
  std::vector<std::uint8_t> lastReport;
};

namespace {

struct ScriptedDevice {
  int id;
  std::int64_t vendor, product;
  std::string name;
};

struct World {
  std::mutex mutex;
  bool scripted = false;
  std::vector<ScriptedDevice> devices;
  int nextId = 1;
  std::optional<IOReturn> failOpen;
  std::vector<IOHIDManagerRef> managers;
};
World& world() {
  // Allocated once and not deleted, so the mutex and lists stay usable while static objects are
  // destroyed at exit.
  static World* w = new World();
  return *w;
}

// Cookie and value pairs of one report: byte k is cookie k + 3.
std::vector<std::pair<IOHIDElementCookie, long>> mapReport(__IOHIDDevice& d, const std::vector<std::uint8_t>& r) {
  std::vector<std::pair<IOHIDElementCookie, long>> out;
  for (std::size_t k = 0; k < r.size(); ++k) {
    const IOHIDElementCookie cookie = IOHIDElementCookie(k + 3);
    // Byte 0 is unsigned and sent when it differs from the last report, so its return to 0 is
    // seen. The other bytes are signed and sent whenever they are not zero, even if unchanged, so
    // their return to 0 produces nothing. A first report {0x04, 0x00, 0xFE} yields (3, 4) and (5,
    // -2).
    if (k == 0) {
      if (d.lastReport.empty() || d.lastReport[0] != r[0]) out.emplace_back(cookie, long(r[0]));
    } else if (r[k] != 0) {
      out.emplace_back(cookie, long(static_cast<std::int8_t>(r[k])));
    }
  }
  d.lastReport = r;
  return out;
}

}  // namespace

struct __IOHIDManager {
  bool scripted = false;
  std::optional<fnd::Dictionary> matching;
  IOHIDDeviceCallback matchCb = nullptr, removeCb = nullptr;
  void* matchCtx = nullptr;
  void* removeCtx = nullptr;
  bool scheduled = false, open = false;
  std::map<int, std::shared_ptr<__IOHIDDevice>> devices;  // by scripted id, or hidapi enumeration order
  std::map<std::string, int> pathIds;
  int nextHidId = 1;
  std::shared_ptr<fnd::Timer> timer;
  int polls = 0;
  // Lifetime token: later holds a weak reference that expires when the manager is deleted. Closing
  // does not expire it, so queued work that needs an active manager tests active() itself.
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);

  bool active() const { return scheduled && open; }
  bool matches(std::int64_t vendor, std::int64_t product) const {
    // No dictionary matches every device, and a key missing from the dictionary sets no limit:
    // with just a vendor given, the product is ignored.
    if (!matching) return true;
    auto check = [&](const char* key, std::int64_t v) {
      auto it = matching->find(key);
      return it == matching->end() || it->second.integerValue(-1) == v;
    };
    return check(kIOHIDVendorIDKey, vendor) && check(kIOHIDProductIDKey, product);
  }
  // Runs f on the run loop's next turn, unless the manager is gone by then.
  void later(std::function<void()> f) {
    std::weak_ptr<bool> w = alive;
    fnd::RunLoop::main().performNextTurn([w, f = std::move(f)] {
      if (w.lock()) f();
    });
  }
  void arrive(const ScriptedDevice& s) {
    // Enumeration can run again, for example after unscheduling and rescheduling, so a known id is
    // skipped and matchCb is not called twice for it.
    if (devices.count(s.id) || !matches(s.vendor, s.product)) return;
    auto d = std::make_shared<__IOHIDDevice>();
    d->id = s.id;
    d->vendor = s.vendor;
    d->product = s.product;
    d->productName = s.name;
    devices[s.id] = d;
    if (matchCb) matchCb(matchCtx, kIOReturnSuccess, this, d.get());
  }
  void remove(int id) {
    auto it = devices.find(id);
    if (it == devices.end()) return;
    // Keeps the device alive through removeCb once the map has let go of it. The handle is closed
    // by then, but ids and names can still be read.
    auto d = it->second;
    devices.erase(it);
    if (d->handle) hid_close(d->handle);
    d->handle = nullptr;
    if (removeCb) removeCb(removeCtx, kIOReturnSuccess, this, d.get());
  }
  void deliver(__IOHIDDevice& d, IOHIDElementCookie cookie, long value) {
    if (!d.cb) return;
    // Element and value live in this stack frame, so the callback must read them before it
    // returns. The timestamp is now() scaled by 1e9: 0.05 gives about 50,000,000.
    __IOHIDElement e{cookie};
    __IOHIDValue v{&e, value, 1, std::uint64_t(fnd::RunLoop::main().now() * 1e9)};
    d.cb(d.ctx, kIOReturnSuccess, &d, &v);
  }
  void enumerateScripted() {
    std::vector<ScriptedDevice> present;
    {
      std::lock_guard lock(world().mutex);
      present = world().devices;
    }
    for (auto& s : present) later([this, s] { if (active()) arrive(s); });
  }
  void pollHidapi() {
    if (!active()) return;
    // Each poll reads, but one in 100 also enumerates: counts 0, 100, 200 and so on. With the 0.01
    // s timer that is about once a second, which is how long a newly plugged device may go
    // unnoticed.
    if (polls++ % 100 == 0) {
      std::map<std::string, hid_device_info> seen;
      hid_device_info* list = hid_enumerate(0, 0);
      for (hid_device_info* i = list; i; i = i->next) {
        if (!i->path || !matches(i->vendor_id, i->product_id)) continue;
        // Recorded before the known-path test, because the sweep below removes every open path
        // that is missing from seen. The sweep uses just the keys; the strings the copied struct
        // points to are freed with the list.
        seen[i->path] = *i;
        if (pathIds.count(i->path)) continue;
        hid_device* h = hid_open_path(i->path);
        if (!h) continue;  // no access: not matched, as the platform would not open it either
        // A read must return 0 at once when no report is waiting; a blocking one would stall the
        // run loop.
        hid_set_nonblocking(h, 1);
        auto d = std::make_shared<__IOHIDDevice>();
        d->id = nextHidId++;
        d->vendor = i->vendor_id;
        d->product = i->product_id;
        d->path = i->path;
        d->handle = h;
        auto narrow = [](const wchar_t* w) {
          std::string s;
          for (; w && *w; ++w) s += *w < 0x80 ? char(*w) : '?';
          return s;
        };
        d->productName = narrow(i->product_string);
        d->manufacturer = narrow(i->manufacturer_string);
        d->serial = narrow(i->serial_number);
        pathIds[d->path] = d->id;
        devices[d->id] = d;
        if (matchCb) matchCb(matchCtx, kIOReturnSuccess, this, d.get());
      }
      hid_free_enumeration(list);
      for (auto it = pathIds.begin(); it != pathIds.end();) {
        if (seen.count(it->first)) {
          ++it;
          continue;
        }
        const int id = it->second;
        it = pathIds.erase(it);
        remove(id);
      }
    }
    // Walks a copy because remove erases from devices and callbacks run inside the loop. The
    // copied pointers keep each device alive for the pass, and one closed before its turn shows a
    // null handle and is skipped.
    for (auto& [id, d] : std::map<int, std::shared_ptr<__IOHIDDevice>>(devices)) {
      if (!d->handle) continue;
      std::uint8_t buf[65];
      // Takes at most 64 reports per device in one poll, so a device that keeps sending cannot
      // hold the run loop; the rest wait for the next poll.
      for (int n = 0; n < 64; ++n) {
        const int got = hid_read(d->handle, buf, sizeof buf);
        // A read error is treated as removal. Forgetting the path lets a later enumeration open
        // the device again.
        if (got < 0) {
          pathIds.erase(d->path);
          remove(id);
          break;
        }
        if (got == 0) break;
        for (auto& [cookie, value] : mapReport(*d, std::vector<std::uint8_t>(buf, buf + got))) deliver(*d, cookie, value);
      }
    }
  }
};

IOHIDManagerRef IOHIDManagerCreate(const void*, std::uint32_t) {
  auto* m = new __IOHIDManager();
  std::lock_guard lock(world().mutex);
  // The source is copied here, so hid::script::install must run before the manager is created.
  m->scripted = world().scripted;
  world().managers.push_back(m);
  return m;
}
void IOHIDManagerRelease(IOHIDManagerRef m) {
  if (!m) return;
  // Closing first stops the timer, whose callback holds a bare pointer to m. Deleting then expires
  // the alive token, which drops work still queued through later.
  IOHIDManagerClose(m, 0);
  {
    std::lock_guard lock(world().mutex);
    auto& v = world().managers;
    v.erase(std::remove(v.begin(), v.end(), m), v.end());
  }
  delete m;
}
void IOHIDManagerSetDeviceMatching(IOHIDManagerRef m, const fnd::Dictionary* matching) {
  if (!m) return;
  m->matching = matching ? std::optional<fnd::Dictionary>(*matching) : std::nullopt;
}
void IOHIDManagerRegisterDeviceMatchingCallback(IOHIDManagerRef m, IOHIDDeviceCallback cb, void* ctx) {
  if (!m) return;
  m->matchCb = cb;
  m->matchCtx = ctx;
}
void IOHIDManagerRegisterDeviceRemovalCallback(IOHIDManagerRef m, IOHIDDeviceCallback cb, void* ctx) {
  if (!m) return;
  m->removeCb = cb;
  m->removeCtx = ctx;
}
namespace {
void start(IOHIDManagerRef m) {
  // Schedule and open both call this, and whichever comes second passes the test. The hidapi
  // branch also queues one poll for the next turn, so devices already present need not wait for
  // the first timer tick.
  if (!m->active()) return;
  if (m->scripted) {
    m->enumerateScripted();
  } else if (!m->timer) {
    m->timer = fnd::RunLoop::main().scheduledTimer(0.01, true, [m](fnd::Timer&) { m->pollHidapi(); });
    m->later([m] { m->pollHidapi(); });
  }
}
}  // namespace
void IOHIDManagerScheduleWithRunLoop(IOHIDManagerRef m, fnd::RunLoop*, const char*) {
  if (!m || m->scheduled) return;
  m->scheduled = true;
  start(m);
}
void IOHIDManagerUnscheduleFromRunLoop(IOHIDManagerRef m, fnd::RunLoop*, const char*) {
  if (!m) return;
  m->scheduled = false;
  if (m->timer) m->timer->invalidate();
  m->timer.reset();
}
IOReturn IOHIDManagerOpen(IOHIDManagerRef m, std::uint32_t) {
  if (!m) return kIOReturnError;
  {
    std::lock_guard lock(world().mutex);
    // A planned failure is taken before anything else and used up, so the open flag stays as it
    // was and the next call proceeds normally.
    if (world().failOpen) {
      const IOReturn r = *world().failOpen;
      world().failOpen.reset();
      return r;
    }
  }
  if (!m->scripted && hid_init() != 0) return kIOReturnError;
  if (m->open) return kIOReturnSuccess;
  m->open = true;
  start(m);
  return kIOReturnSuccess;
}
IOReturn IOHIDManagerClose(IOHIDManagerRef m, std::uint32_t) {
  if (!m) return kIOReturnError;
  if (m->timer) m->timer->invalidate();
  m->timer.reset();
  // Devices go without a call to removeCb, so a client must drop its own device pointers when it
  // closes the manager.
  for (auto& [id, d] : m->devices)
    if (d->handle) {
      hid_close(d->handle);
      d->handle = nullptr;
    }
  m->devices.clear();
  m->pathIds.clear();
  const bool was = m->open;
  m->open = false;
  return was ? kIOReturnSuccess : kIOReturnNotOpen;
}
std::vector<IOHIDDeviceRef> IOHIDManagerCopyDevices(IOHIDManagerRef m) {
  std::vector<IOHIDDeviceRef> out;
  if (m)
    for (auto& [id, d] : m->devices) out.push_back(d.get());
  return out;
}

void IOHIDDeviceRegisterInputValueCallback(IOHIDDeviceRef d, IOHIDValueCallback cb, void* ctx) {
  if (!d) return;
  d->cb = cb;
  d->ctx = cb ? ctx : nullptr;
}
fnd::Value IOHIDDeviceGetProperty(IOHIDDeviceRef d, const char* key) {
  if (!d || !key) return {};
  const std::string k = key;
  if (k == kIOHIDVendorIDKey) return d->vendor;
  if (k == kIOHIDProductIDKey) return d->product;
  if (k == kIOHIDProductKey) return d->productName;
  if (k == kIOHIDManufacturerKey) return d->manufacturer;
  if (k == kIOHIDSerialNumberKey) return d->serial;
  return {};
}
std::int64_t IOHIDDevice_GetVendorID(IOHIDDeviceRef d) { return d ? d->vendor : 0; }
std::int64_t IOHIDDevice_GetProductID(IOHIDDeviceRef d) { return d ? d->product : 0; }
IOHIDElementRef IOHIDValueGetElement(IOHIDValueRef v) { return v ? v->element : nullptr; }
long IOHIDValueGetLength(IOHIDValueRef v) { return v ? v->length : 0; }
long IOHIDValueGetIntegerValue(IOHIDValueRef v) { return v ? v->value : 0; }
std::uint64_t IOHIDValueGetTimeStamp(IOHIDValueRef v) { return v ? v->timestamp : 0; }
IOHIDElementCookie IOHIDElementGetCookie(IOHIDElementRef e) { return e ? e->cookie : 0; }

const char* mach_error_string(IOReturn r) {
  switch (r) {
    case kIOReturnSuccess: return "(os/kern) successful";
    case kIOReturnError: return "(iokit/common) general error";
    case kIOReturnNoDevice: return "(iokit/common) no such device";
    case kIOReturnNotPermitted: return "(iokit/common) not permitted";
    case kIOReturnExclusiveAccess: return "(iokit/common) exclusive access and device already open";
    case kIOReturnNotOpen: return "(iokit/common) device not open";
    default: return "(unknown) unknown error";
  }
}

namespace hid::script {
void install() {
  std::lock_guard lock(world().mutex);
  world().scripted = true;
}
void uninstall() {
  // nextId keeps running, so ids are not reused after a reset. Existing managers keep their
  // scripted source and the devices they hold.
  std::lock_guard lock(world().mutex);
  world().scripted = false;
  world().devices.clear();
  world().failOpen.reset();
}
namespace {
std::vector<IOHIDManagerRef> scriptedManagers() {
  std::lock_guard lock(world().mutex);
  std::vector<IOHIDManagerRef> out;
  for (auto* m : world().managers)
    if (m->scripted) out.push_back(m);
  return out;
}
}  // namespace
int addDevice(std::int64_t vendor, std::int64_t product, const std::string& name) {
  ScriptedDevice s;
  {
    std::lock_guard lock(world().mutex);
    s = {world().nextId++, vendor, product, name};
    world().devices.push_back(s);
  }
  // Active managers hear of the device here; the others find it in World when start enumerates.
  // active() is tested again on delivery because it can change in between.
  for (auto* m : scriptedManagers())
    if (m->active()) m->later([m, s] { if (m->active()) m->arrive(s); });
  return s.id;
}
void removeDevice(int id) {
  {
    std::lock_guard lock(world().mutex);
    auto& v = world().devices;
    v.erase(std::remove_if(v.begin(), v.end(), [&](const ScriptedDevice& d) { return d.id == id; }), v.end());
  }
  // The World entry goes at once, but each manager drops its device on a later turn. A manager
  // that did not match the id finds nothing to remove.
  for (auto* m : scriptedManagers())
    if (m->active()) m->later([m, id] { m->remove(id); });
}
void sendValue(int id, IOHIDElementCookie cookie, long value) {
  // Bypasses mapReport, so zeros and repeats are delivered as given and lastReport is untouched.
  // An id the manager does not hold is dropped silently.
  for (auto* m : scriptedManagers())
    if (m->active())
      m->later([m, id, cookie, value] {
        auto it = m->devices.find(id);
        if (m->active() && it != m->devices.end()) m->deliver(*it->second, cookie, value);
      });
}
void sendReport(int id, const std::vector<std::uint8_t>& report) {
  for (auto* m : scriptedManagers())
    if (m->active())
      m->later([m, id, report] {
        auto it = m->devices.find(id);
        if (!m->active() || it == m->devices.end()) return;
        // Holds the device through the loop, in case a value callback closes the manager and
        // empties its map.
        auto d = it->second;
        for (auto& [cookie, value] : mapReport(*d, report)) m->deliver(*d, cookie, value);
      });
}
void failNextOpen(IOReturn r) {
  std::lock_guard lock(world().mutex);
  world().failOpen = r;
}
}  // namespace hid::script
