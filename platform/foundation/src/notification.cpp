/*
 * Delivers notifications to registered handlers on the thread that posts them. Registrations live
 * in a shared list guarded by a mutex; posting copies the matching ones under the lock and calls
 * them after releasing it. Removal takes an entry off the list and clears its live flag, which
 * reaches posts already under way.
 */
#include "foundation/notification.h"

#include <atomic>

#include "foundation/process.h"
#include "foundation/run_loop.h"

namespace fnd {

const Value& Notification::operator[](const Key& key) const {
  auto it = userInfo.find(key);
  return it == userInfo.end() ? Value::null() : it->second;
}

struct NotificationCenter::Entry {
  ObserverToken token;
  const void* observer;
  std::string name;
  const void* object;
  NotificationHandler handler;
  // Atomic because posting reads it without holding the mutex.
  std::atomic<bool> live{true};
};

NotificationCenter& NotificationCenter::defaultCenter() {
  static NotificationCenter* c = new NotificationCenter();  // never destroyed: posts may come late
  return *c;
}

NotificationCenter::NotificationCenter() = default;
NotificationCenter::~NotificationCenter() = default;

ObserverToken NotificationCenter::addObserver(const void* observer, NotificationHandler handler, const std::string& name,
                                              const void* object) {
  auto e = std::make_shared<Entry>();
  e->observer = observer;
  e->name = name;
  e->object = object;
  e->handler = std::move(handler);
  std::lock_guard<std::mutex> g(mutex_);
  // Tokens are handed out under the lock, so concurrent registrations get different ones, and list
  // order is registration order.
  e->token = next_++;
  entries_.push_back(e);
  return e->token;
}

ObserverToken NotificationCenter::addObserverForName(const std::string& name, const void* object,
                                                     NotificationHandler handler) {
  return addObserver(nullptr, std::move(handler), name, object);
}

void NotificationCenter::removeObserver(const void* observer) {
  // Block-style registrations store a null observer. Without this guard a null argument would
  // remove all of them; they go by token instead.
  if (!observer) return;
  std::lock_guard<std::mutex> g(mutex_);
  std::erase_if(entries_, [&](const std::shared_ptr<Entry>& e) {
    if (e->observer != observer) return false;
    e->live = false;
    return true;
  });
}

void NotificationCenter::removeObserver(const void* observer, const std::string& name, const void* object) {
  if (!observer) return;
  std::lock_guard<std::mutex> g(mutex_);
  std::erase_if(entries_, [&](const std::shared_ptr<Entry>& e) {
    // An empty name or a null object matches everything, so passing both removes all entries of
    // the observer.
    if (e->observer != observer || (!name.empty() && e->name != name) || (object && e->object != object)) return false;
    e->live = false;
    return true;
  });
}

void NotificationCenter::removeObserverToken(ObserverToken token) {
  std::lock_guard<std::mutex> g(mutex_);
  std::erase_if(entries_, [&](const std::shared_ptr<Entry>& e) {
    if (e->token != token) return false;
    e->live = false;
    return true;
  });
}

void NotificationCenter::postNotification(const Notification& n) {
  std::vector<std::shared_ptr<Entry>> matching;
  {
    // Handlers run after this scope ends, so they may add, remove or post without deadlocking on
    // the mutex. Observers added meanwhile miss this notification.
    std::lock_guard<std::mutex> g(mutex_);
    for (const auto& e : entries_)
      if ((e->name.empty() || e->name == n.name) && (!e->object || e->object == n.object)) matching.push_back(e);
  }
  for (const auto& e : matching) {
    // Skips an observer that an earlier handler of this post removed. A handler already running
    // elsewhere is not waited for.
    if (!e->live) continue;
    // A standard exception from one handler is logged and the others still get the notification;
    // other thrown types pass through to the poster.
    try {
      e->handler(n);
    } catch (const std::exception& ex) {
      logMessage("exception in an observer of " + n.name + ": " + ex.what());
    }
  }
}

void NotificationCenter::postNotificationName(const std::string& name, const void* object, Dictionary userInfo) {
  postNotification(Notification{name, object, std::move(userInfo)});
}

void NotificationCenter::postOnMainQueue(Notification n) {
  // The closure owns the notification but holds a plain pointer to the center, which must outlive
  // the queued call.
  RunLoop::main().performOnMainThread([this, n = std::move(n)] { postNotification(n); }, false);
}

}  // namespace fnd
