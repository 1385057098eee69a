/*
 * Keeps user preferences as one property list file per domain and looks keys up through a chain of
 * domains. Reads go to disk every time, and a write loads the whole domain, changes one key and
 * saves it before returning, so there is no cache to flush. The instance mutex covers the domain
 * name, the registered defaults and that load-change-save sequence; the persistent-domain
 * functions do not lock, which lets the key functions call them while holding it.
 */
#include "foundation/defaults.h"

#include "foundation/files.h"
#include "foundation/process.h"
#include "foundation/property_list.h"

namespace fnd {

namespace {
// Domain names become file names; anything that could leave the folder is refused.
bool safeDomain(const std::string& n) {
  // Refusing a leading dot rules out "." and ".." as well as hidden files. Accepted names have 1
  // to 255 bytes.
  return !n.empty() && n.size() < 256 && n[0] != '.' && n.find('/') == std::string::npos &&
         n.find('\0') == std::string::npos;
}
}  // namespace

UserDefaults& UserDefaults::standardUserDefaults() {
  static UserDefaults* d = new UserDefaults("dorvix");
  return *d;
}

UserDefaults::UserDefaults(std::string domain) : domain_(std::move(domain)) {}

void UserDefaults::setStandardDomainName(const std::string& domain) {
  std::lock_guard<std::mutex> g(mutex_);
  domain_ = domain;
}

std::string UserDefaults::pathForDomain(const std::string& name) {
  auto dirs = searchPathForDirectoriesInDomains(SearchPathDirectory::Preferences, NSUserDomainMask);
  return dirs.front() + "/" + name + ".plist";
}

// An invalid name, an unreadable file and a file that is not a dictionary all give nullopt, which
// is enough for lookups. Code about to write back uses persistentDomainForChange(), which tells
// these cases apart.
std::optional<Dictionary> UserDefaults::persistentDomainForName(const std::string& name) {
  if (!safeDomain(name)) return std::nullopt;
  auto v = readPropertyListFile(pathForDomain(name));
  if (!v || !v->isDictionary()) return std::nullopt;
  return *v->dictionary();
}

std::optional<Dictionary> UserDefaults::persistentDomainForChange(const std::string& name, Error* error) {
  if (!safeDomain(name)) {
    setError(error, Error::make(NSCocoaErrorDomain, NSFileReadUnknownError, "invalid defaults domain name \"" + name + "\""));
    return std::nullopt;
  }
  const std::string path = pathForDomain(name);
  Error readErr;
  auto data = readFile(path, &readErr);
  if (!data) {
    // Only a file that does not exist counts as an empty domain. Any other read error stops the
    // change, since saving over a file that could not be read would discard its other keys.
    if (readErr.code() == NSFileReadNoSuchFileError) return Dictionary{};
    setError(error, readErr);
    return std::nullopt;
  }
  auto v = PropertyListSerialization::propertyListWithData(*data);
  if (v && v->isDictionary()) return *v->dictionary();
  // Corrupt: keep the bytes aside under a free name, so the change cannot lose what they held.
  auto& fm = FileManager::defaultManager();
  // Names are tried in the order ".corrupt", ".corrupt-2" and so on up to ".corrupt-999". If the
  // move fails or no name is free, the change is refused and the file stays where it is.
  for (int n = 1; n < 1000; ++n) {
    std::string aside = path + ".corrupt";
    if (n > 1) aside.append("-").append(std::to_string(n));
    if (fm.fileExistsAtPath(aside)) continue;
    Error moveErr;
    if (!fm.moveItemAtPath(path, aside, &moveErr)) {
      setError(error, moveErr);
      return std::nullopt;
    }
    logMessage("user defaults: \"" + path + "\" is corrupt; kept as \"" + aside + "\"");
    return Dictionary{};
  }
  setError(error, Error::make(NSCocoaErrorDomain, NSFileWriteFileExistsError,
                              "no free name to keep the corrupt \"" + path + "\" aside"));
  return std::nullopt;
}

bool UserDefaults::setPersistentDomain(const Dictionary& d, const std::string& name, Error* error) {
  if (!safeDomain(name)) {
    setError(error, Error::make(NSCocoaErrorDomain, NSFileWriteUnknownError, "invalid defaults domain name \"" + name + "\""));
    return false;
  }
  std::string path = pathForDomain(name);
  if (!FileManager::defaultManager().createDirectoryAtPath(stringByDeletingLastPathComponent(path), true, error))
    return false;
  return writePropertyListFile(Value(d), path, PropertyListFormat::Binary, error, true);
}

void UserDefaults::removePersistentDomainForName(const std::string& name) {
  if (!safeDomain(name)) return;
  FileManager::defaultManager().removeItemAtPath(pathForDomain(name));
}

// Nothing to do: setObject() has already written its change when it returns.
void UserDefaults::synchronize() {}

// The first domain holding the key wins: the instance's own, then the global one, then the
// registered defaults. A key found in none of them gives a null Value.
Value UserDefaults::objectForKey(const std::string& key) {
  std::lock_guard<std::mutex> g(mutex_);
  for (const std::string& dom : {domain_, std::string("NSGlobalDomain")}) {
    auto d = persistentDomainForName(dom);
    if (!d) continue;
    auto it = d->find(Key(key));
    if (it != d->end()) return it->second;
  }
  auto it = registered_.find(Key(key));
  return it == registered_.end() ? Value() : it->second;
}

// A null value removes the key. The lock is held from load to save, so two threads setting
// different keys through this instance cannot overwrite each other's change.
bool UserDefaults::setObject(const Value& v, const std::string& key, Error* error) {
  std::lock_guard<std::mutex> g(mutex_);
  // Collected locally so that the log line has a reason even when the caller passes no error
  // pointer.
  Error local;
  auto d = persistentDomainForChange(domain_, &local);
  bool ok = d.has_value();
  if (ok) {
    if (v.isNull())
      d->erase(Key(key));
    else
      (*d)[Key(key)] = v;
    ok = setPersistentDomain(*d, domain_, &local);
  }
  if (!ok) {
    logMessage("user defaults: \"" + key + "\" of domain \"" + domain_ + "\" not saved: " + local.description());
    setError(error, local);
  }
  return ok;
}

bool UserDefaults::removeObjectForKey(const std::string& key, Error* error) { return setObject(Value(), key, error); }

// A value of another type is not converted: a stored number yields an empty string, just as a
// missing key does.
std::string UserDefaults::stringForKey(const std::string& key) {
  Value v = objectForKey(key);
  return v.isString() ? *v.string() : std::string();
}

Dictionary UserDefaults::dictionaryForKey(const std::string& key) {
  Value v = objectForKey(key);
  return v.isDictionary() ? *v.dictionary() : Dictionary{};
}

// Merges key by key, replacing earlier registrations. These values live in memory only and show
// through when no domain on disk has the key, including after a removal.
void UserDefaults::registerDefaults(const Dictionary& d) {
  std::lock_guard<std::mutex> g(mutex_);
  for (const auto& [k, v] : d) registered_[k] = v;
}

}  // namespace fnd
