// The notification centre: notifications carry a name, an object (compared by identity) and a
// user-info dictionary. Posting is synchronous on the poster's thread; postOnMainQueue delivers
// on the main run loop's next turn. Observers added or removed during a post take effect for
// later posts, except that a removed observer is never called again.
#pragma once

#include "foundation_export.h"
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/value.h"

namespace fnd {

struct FOUNDATION_EXPORT Notification {
  std::string name;
  const void* object = nullptr;  // the sender, by identity; not owned
  Dictionary userInfo;

  // The user-info entry, or a null value.
  const Value& operator[](const Key& key) const;
};

using ObserverToken = std::uint64_t;
using NotificationHandler = std::function<void(const Notification&)>;

class FOUNDATION_EXPORT NotificationCenter {
 public:
  static NotificationCenter& defaultCenter();
  NotificationCenter();
  ~NotificationCenter();

  // Observes notifications named name (empty: any name) from object (null: any object).
  // observer is the identity for removeObserver; it may be null for token-only observers.
  ObserverToken addObserver(const void* observer, NotificationHandler handler, const std::string& name,
                            const void* object = nullptr);
  // The block form: observe by name and object, remove with the token.
  ObserverToken addObserverForName(const std::string& name, const void* object, NotificationHandler handler);
  void removeObserver(const void* observer);
  // Removes the observer's entries that match name (empty: any) and object (null: any).
  void removeObserver(const void* observer, const std::string& name, const void* object = nullptr);
  void removeObserverToken(ObserverToken token);

  void postNotification(const Notification& n);
  void postNotificationName(const std::string& name, const void* object = nullptr, Dictionary userInfo = {});
  // Posts from the main run loop on its next turn, whatever thread calls.
  void postOnMainQueue(Notification n);

 private:
  struct Entry;
  std::mutex mutex_;
  std::vector<std::shared_ptr<Entry>> entries_;
  ObserverToken next_ = 1;
};

}  // namespace fnd
