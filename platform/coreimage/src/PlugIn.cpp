// Image units: the class table their code fills when loaded, and bundle loading.
#include "Internal.h"

#include "foundation/bundle.h"

#include <dlfcn.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {
// Registration calls made by loading code fill the maps, and loadPlugIn reads them afterwards.
// Mutex m guards every field, including loading.
struct ClassTable {
  std::mutex m;
  std::map<std::string, CIClassRegistry::FilterFactory> filters;
  std::map<std::string, CIClassRegistry::LoaderFactory> loaders;
  std::map<std::string, std::filesystem::path> bundles;
  std::filesystem::path loading;  // the bundle whose code is being loaded
};
ClassTable& table() {
  static ClassTable t;
  return t;
}
// Held for a whole dlopen so that table().loading names one bundle at a time. It has to be a
// different mutex from the table's, which the initialisers of the loaded code lock when they
// register classes.
std::mutex& loadMutex() {
  static std::mutex m;
  return m;
}

// Info.plist values as the filter table keeps them: strings, numbers, arrays of strings, dictionaries.
CIValue toValue(const fnd::Value& v, int depth = 0) {
  // Nesting deeper than 16 levels is cut off with an empty value, which bounds the recursion.
  if (depth > 16) return {};
  switch (v.type()) {
    case fnd::Value::Type::String: return CIValue(*v.string());
    case fnd::Value::Type::Bool: return CIValue(v.boolValue());
    case fnd::Value::Type::Integer:
    // Integers and reals both become doubles, so the distinction between them is lost.
    case fnd::Value::Type::Real: return CIValue(v.doubleValue());
    case fnd::Value::Type::Array: {
      std::vector<std::string> items;
      // Elements are taken as strings whatever their type, so dictionaries nested inside arrays
      // are not carried over.
      for (auto& e : *v.array()) items.push_back(e.stringValue());
      return CIValue(items);
    }
    case fnd::Value::Type::Dictionary: {
      CIDictionary d;
      for (auto& [k, e] : *v.dictionary())
        if (k.isString()) d[k.string()] = toValue(e, depth + 1);
      return CIValue(d);
    }
    default: return {};
  }
}
}  // namespace

// Meant to run while dlopen is executing, when loading holds the bundle's root. At any other time
// loading is empty and the class is recorded with an empty path. A repeated class name replaces
// the earlier factory.
void CIClassRegistry::registerFilterClass(const std::string& className, FilterFactory factory) {
  auto& t = table();
  std::lock_guard<std::mutex> l(t.m);
  t.filters[className] = std::move(factory);
  t.bundles[className] = t.loading;
}
void CIClassRegistry::registerLoaderClass(const std::string& className, LoaderFactory factory) {
  auto& t = table();
  std::lock_guard<std::mutex> l(t.m);
  t.loaders[className] = std::move(factory);
  t.bundles[className] = t.loading;
}
// Returns a copy so that the factory is called outside the lock. An unknown class gives an empty
// function, which loadPlugIn turns into an error.
CIClassRegistry::FilterFactory CIClassRegistry::filterClass(const std::string& className) {
  auto& t = table();
  std::lock_guard<std::mutex> l(t.m);
  auto it = t.filters.find(className);
  return it == t.filters.end() ? FilterFactory() : it->second;
}
CIClassRegistry::LoaderFactory CIClassRegistry::loaderClass(const std::string& className) {
  auto& t = table();
  std::lock_guard<std::mutex> l(t.m);
  auto it = t.loaders.find(className);
  return it == t.loaders.end() ? LoaderFactory() : it->second;
}
std::filesystem::path CIClassRegistry::bundlePathForClass(const std::string& className) {
  auto& t = table();
  std::lock_guard<std::mutex> l(t.m);
  auto it = t.bundles.find(className);
  return it == t.bundles.end() ? std::filesystem::path() : it->second;
}

std::filesystem::path CIPlugIn::pathForResource(const std::string& className, const std::string& name, const std::string& type) {
  auto b = fnd::Bundle::bundleForClass(className);
  if (!b) return {};
  return b->pathForResource(name, type);
}

// Works in a fixed order: check the folder and Info.plist, run the code so that it registers its
// classes, let the principal class load, tie the classes to the bundle, then register the listed
// filters. Each failure goes through fail, which logs it and fills error if the caller passed one.
bool CIPlugIn::loadPlugIn(const std::filesystem::path& bundle, std::string* error) {
  auto fail = [&](const std::string& why) {
    std::string msg = "CIPlugIn " + bundle.string() + ": " + why;
    CILog(msg);
    if (error) *error = msg;
    return false;
  };
  std::error_code ec;
  // The resolved path is the key that ties classes to this bundle further down, so two spellings
  // of one folder compare equal.
  std::filesystem::path root = std::filesystem::weakly_canonical(bundle, ec);
  if (ec || !std::filesystem::is_directory(root, ec)) return fail("not a bundle folder");
  auto b = fnd::Bundle::bundleWithPath(root.string());
  if (!b || b->infoDictionary().empty()) return fail("no readable Contents/Info.plist");
  CIValue info = toValue(fnd::Value(b->infoDictionary()));
  const CIDictionary& d = *info.dictionary();
  // The executable name comes from the bundle's own file: it must stay inside Contents/Linux.
  std::string exe = d("CFBundleExecutable").string();
  if (exe.empty() || exe.find('/') != std::string::npos || exe == "." || exe == "..")
    return fail("CFBundleExecutable missing or not a plain name");
  // The plist name "Foo" leads to Contents/Linux/Foo.so under the root.
  std::filesystem::path code = root / "Contents" / "Linux" / (exe + ".so");
  {
    std::lock_guard<std::mutex> l(loadMutex());
    {
      // The table lock is dropped again before dlopen: the static initialisers it runs call
      // registerFilterClass and registerLoaderClass, which take that lock.
      std::lock_guard<std::mutex> tl(table().m);
      table().loading = root;
    }
    // RTLD_NOW makes unresolved symbols fail here rather than at a later call, and RTLD_LOCAL
    // keeps one bundle's symbols from satisfying another's.
    void* h = dlopen(code.c_str(), RTLD_NOW | RTLD_LOCAL);
    {
      std::lock_guard<std::mutex> tl(table().m);
      // Cleared on failure too, so that later registrations are not credited to this bundle.
      table().loading.clear();
    }
    if (!h) {
      const char* e = dlerror();
      return fail(std::string("cannot load code: ") + (e ? e : "unknown"));
    }
    // The code stays loaded for the life of the process: its classes and kernels are registered.
  }
  // The principal class is optional, but once named it must exist and its load must return true.
  // Both mutexes are free by now, so its code may use the class registry.
  std::string principal = d("NSPrincipalClass").string();
  if (!principal.empty()) {
    auto make = CIClassRegistry::loaderClass(principal);
    if (!make) return fail("principal class " + principal + " is not defined by the bundle's code");
    auto loader = make();
    if (!loader || !loader->load(nullptr)) return fail("principal class " + principal + " refused to load");
  }
  {
    std::lock_guard<std::mutex> tl(table().m);
    // The table holds the classes of all bundles, so the path picks out those that came from this
    // one. pathForResource depends on this link.
    for (auto& [cls, path] : table().bundles)
      if (path == root) fnd::Bundle::registerBundleForClass(cls, b);
  }
  const CIDictionary* filters = d("CIPlugInFilterList").dictionary();
  if (!filters || filters->empty()) return fail("no CIPlugInFilterList");
  for (auto& [filterName, desc] : *filters) {
    // An entry that is not a dictionary counts as one without attributes, and the filter name then
    // doubles as the class name.
    CIDictionary attrs = desc.dictionary() ? *desc.dictionary() : CIDictionary{};
    std::string cls = attrs("CIFilterClass").string();
    if (cls.empty()) cls = filterName;
    auto make = CIClassRegistry::filterClass(cls);
    if (!make) return fail("filter class " + cls + " is not defined by the bundle's code");
    // This key only selects the class; it is removed so that it does not show up in the filter's
    // attributes.
    attrs.erase("CIFilterClass");
    CIFilter::registerFilterName(filterName, make, attrs);
  }
  return true;
}

int CIPlugIn::loadAllPlugIns() {
  std::vector<std::filesystem::path> dirs;
  const char* home = std::getenv("HOME");
  const char* dataHome = std::getenv("XDG_DATA_HOME");
  // The home directory is only a fallback for when XDG_DATA_HOME is unset or empty.
  if (dataHome && *dataHome) dirs.emplace_back(std::filesystem::path(dataHome) / "Graphics" / "Image Units");
  else if (home && *home) dirs.emplace_back(std::filesystem::path(home) / ".local/share/Graphics/Image Units");
  const char* dataDirs = std::getenv("XDG_DATA_DIRS");
  // The list is split at colons, so the default gives two folders. Empty parts, as in "a::b", are
  // skipped.
  std::string list = dataDirs && *dataDirs ? dataDirs : "/usr/local/share:/usr/share";
  std::stringstream ls(list);
  for (std::string part; std::getline(ls, part, ':');)
    if (!part.empty()) dirs.emplace_back(std::filesystem::path(part) / "Graphics" / "Image Units");
  int loaded = 0;
  for (auto& dir : dirs) {
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec)) continue;
    // A bundle that fails is logged by loadPlugIn and not counted, and the scan goes on. With the
    // error code passed in, a folder that cannot be opened yields no entries instead of throwing.
    for (auto& e : std::filesystem::directory_iterator(dir, ec))
      if (e.path().extension() == ".bundle" && loadPlugIn(e.path())) ++loaded;
  }
  return loaded;
}
