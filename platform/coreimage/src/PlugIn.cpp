// Image units: the class table their code fills when loaded, and bundle loading.
#include "Internal.h"

#include <dlfcn.h>
#include <plist/plist.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {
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
std::mutex& loadMutex() {
  static std::mutex m;
  return m;
}

// A small reader of the Info.plist values image units use: strings, arrays of strings, dictionaries.
struct PlistDoc {
  plist_t root = nullptr;
  ~PlistDoc() {
    if (root) plist_free(root);
  }
};
std::string plistString(plist_t node) {
  if (!node || plist_get_node_type(node) != PLIST_STRING) return {};
  char* s = nullptr;
  plist_get_string_val(node, &s);
  std::string out = s ? s : "";
  free(s);
  return out;
}
CIValue plistToValue(plist_t node, int depth = 0) {
  if (!node || depth > 16) return {};
  switch (plist_get_node_type(node)) {
    case PLIST_STRING: return CIValue(plistString(node));
    case PLIST_BOOLEAN: {
      uint8_t b = 0;
      plist_get_bool_val(node, &b);
      return CIValue(b != 0);
    }
    case PLIST_UINT: {
      uint64_t v = 0;
      plist_get_uint_val(node, &v);
      return CIValue(double(v));
    }
    case PLIST_REAL: {
      double v = 0;
      plist_get_real_val(node, &v);
      return CIValue(v);
    }
    case PLIST_ARRAY: {
      std::vector<std::string> items;
      for (uint32_t i = 0; i < plist_array_get_size(node); ++i) items.push_back(plistString(plist_array_get_item(node, i)));
      return CIValue(items);
    }
    case PLIST_DICT: {
      CIDictionary d;
      plist_dict_iter it = nullptr;
      plist_dict_new_iter(node, &it);
      for (;;) {
        char* key = nullptr;
        plist_t v = nullptr;
        plist_dict_next_item(node, it, &key, &v);
        if (!key) break;
        d[key] = plistToValue(v, depth + 1);
        free(key);
      }
      free(it);
      return CIValue(d);
    }
    default: return {};
  }
}
}  // namespace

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
  std::filesystem::path b = CIClassRegistry::bundlePathForClass(className);
  if (b.empty()) return {};
  std::filesystem::path p = b / "Contents" / "Resources" / (type.empty() ? name : name + "." + type);
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec) ? p : std::filesystem::path();
}

bool CIPlugIn::loadPlugIn(const std::filesystem::path& bundle, std::string* error) {
  auto fail = [&](const std::string& why) {
    std::string msg = "CIPlugIn " + bundle.string() + ": " + why;
    CILog(msg);
    if (error) *error = msg;
    return false;
  };
  std::error_code ec;
  std::filesystem::path root = std::filesystem::weakly_canonical(bundle, ec);
  if (ec || !std::filesystem::is_directory(root, ec)) return fail("not a bundle folder");
  std::ifstream in(root / "Contents" / "Info.plist", std::ios::binary);
  if (!in) return fail("no Contents/Info.plist");
  std::stringstream ss;
  ss << in.rdbuf();
  std::string bytes = ss.str();
  if (bytes.size() > (1u << 24)) return fail("Info.plist too large");
  PlistDoc doc;
  plist_from_memory(bytes.data(), uint32_t(bytes.size()), &doc.root);
  if (!doc.root || plist_get_node_type(doc.root) != PLIST_DICT) return fail("Info.plist is not a dictionary");
  CIValue info = plistToValue(doc.root);
  const CIDictionary& d = *info.dictionary();
  std::string exe = d("CFBundleExecutable").string();
  if (exe.empty() || exe.find('/') != std::string::npos || exe == "." || exe == "..")
    return fail("CFBundleExecutable missing or not a plain name");
  std::filesystem::path code = root / "Contents" / "Linux" / (exe + ".so");
  {
    std::lock_guard<std::mutex> l(loadMutex());
    {
      std::lock_guard<std::mutex> tl(table().m);
      table().loading = root;
    }
    void* h = dlopen(code.c_str(), RTLD_NOW | RTLD_LOCAL);
    {
      std::lock_guard<std::mutex> tl(table().m);
      table().loading.clear();
    }
    if (!h) {
      const char* e = dlerror();
      return fail(std::string("cannot load code: ") + (e ? e : "unknown"));
    }
    // The code stays loaded for the life of the process: its classes and kernels are registered.
  }
  std::string principal = d("NSPrincipalClass").string();
  if (!principal.empty()) {
    auto make = CIClassRegistry::loaderClass(principal);
    if (!make) return fail("principal class " + principal + " is not defined by the bundle's code");
    auto loader = make();
    if (!loader || !loader->load(nullptr)) return fail("principal class " + principal + " refused to load");
  }
  const CIDictionary* filters = d("CIPlugInFilterList").dictionary();
  if (!filters || filters->empty()) return fail("no CIPlugInFilterList");
  for (auto& [filterName, desc] : *filters) {
    CIDictionary attrs = desc.dictionary() ? *desc.dictionary() : CIDictionary{};
    std::string cls = attrs("CIFilterClass").string();
    if (cls.empty()) cls = filterName;
    auto make = CIClassRegistry::filterClass(cls);
    if (!make) return fail("filter class " + cls + " is not defined by the bundle's code");
    attrs.erase("CIFilterClass");
    CIFilter::registerFilterName(filterName, make, attrs);
  }
  return true;
}

int CIPlugIn::loadAllPlugIns() {
  std::vector<std::filesystem::path> dirs;
  const char* home = std::getenv("HOME");
  const char* dataHome = std::getenv("XDG_DATA_HOME");
  if (dataHome && *dataHome) dirs.emplace_back(std::filesystem::path(dataHome) / "Graphics" / "Image Units");
  else if (home && *home) dirs.emplace_back(std::filesystem::path(home) / ".local/share/Graphics/Image Units");
  const char* dataDirs = std::getenv("XDG_DATA_DIRS");
  std::string list = dataDirs && *dataDirs ? dataDirs : "/usr/local/share:/usr/share";
  std::stringstream ls(list);
  for (std::string part; std::getline(ls, part, ':');)
    if (!part.empty()) dirs.emplace_back(std::filesystem::path(part) / "Graphics" / "Image Units");
  int loaded = 0;
  for (auto& dir : dirs) {
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec)) continue;
    for (auto& e : std::filesystem::directory_iterator(dir, ec))
      if (e.path().extension() == ".bundle" && loadPlugIn(e.path())) ++loaded;
  }
  return loaded;
}
