// User defaults: persistent domains by name, each a dictionary stored as a binary property list
// "<config>/<domain>.plist" where <config> is ${XDG_CONFIG_HOME:-~/.config} (the Preferences
// folder). The whole domain is written atomically on every change. A change never drops what it
// could not read: a domain file that exists but cannot be read is left alone and the change fails;
// a corrupt one is first moved aside as "<domain>.plist.corrupt" (then ".corrupt-2", …). Lookups go through the
// standard domain (setStandardDomainName, default "dorvix"), then the global domain
// "NSGlobalDomain", then the registered defaults.
#pragma once

#include "foundation_export.h"
#include <mutex>
#include <optional>
#include <string>

#include "foundation/error.h"
#include "foundation/value.h"

namespace fnd {

class FOUNDATION_EXPORT UserDefaults {
 public:
  static UserDefaults& standardUserDefaults();
  explicit UserDefaults(std::string domain);

  void setStandardDomainName(const std::string& domain);
  const std::string& domainName() const { return domain_; }

  // The value of key, or null.
  Value objectForKey(const std::string& key);
  // A null value removes the key. False (with the error, also logged) when the domain could not
  // be read or written.
  bool setObject(const Value& v, const std::string& key, Error* error = nullptr);
  bool removeObjectForKey(const std::string& key, Error* error = nullptr);
  bool boolForKey(const std::string& key) { return objectForKey(key).boolValue(); }
  std::int64_t integerForKey(const std::string& key) { return objectForKey(key).integerValue(); }
  double doubleForKey(const std::string& key) { return objectForKey(key).doubleValue(); }
  std::string stringForKey(const std::string& key);
  Dictionary dictionaryForKey(const std::string& key);
  void registerDefaults(const Dictionary& d);

  // Persistent domains (the whole dictionary at a time). Missing or unreadable: nullopt.
  std::optional<Dictionary> persistentDomainForName(const std::string& name);
  // The domain as the base of a change: empty when there is no file yet or the file was corrupt
  // (it is then moved aside); nullopt with the error when the file exists but cannot be read, or
  // the corrupt file cannot be moved.
  std::optional<Dictionary> persistentDomainForChange(const std::string& name, Error* error = nullptr);
  bool setPersistentDomain(const Dictionary& d, const std::string& name, Error* error = nullptr);
  void removePersistentDomainForName(const std::string& name);
  // Re-reads from disk on the next access.
  void synchronize();

  // The file that holds a domain.
  static std::string pathForDomain(const std::string& name);

 private:
  std::mutex mutex_;
  std::string domain_;
  Dictionary registered_;
};

}  // namespace fnd
