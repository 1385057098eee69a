// Kernels by name, and filters: the registry, key-value inputs, attributes and kernel application.
#include "Internal.h"

#include <algorithm>
#include <cctype>
#include <set>

using namespace ciimpl;

namespace {
// Guards kernelTable; each access in the registry takes it first. Function-local statics are built
// on first use, so registration from another source's static initialiser works whatever the
// initialisation order.
std::mutex& kernelMutex() {
  static std::mutex m;
  return m;
}
std::map<std::string, CIKernelFunction>& kernelTable() {
  static std::map<std::string, CIKernelFunction> t;
  return t;
}
}  // namespace

// Registering a name again replaces the earlier function. Kernels already built hold their own
// copy and are not affected.
void CIKernelRegistry::registerKernel(const std::string& name, CIKernelFunction fn) {
  std::lock_guard<std::mutex> l(kernelMutex());
  kernelTable()[name] = std::move(fn);
}
bool CIKernelRegistry::hasKernel(const std::string& name) {
  std::lock_guard<std::mutex> l(kernelMutex());
  return kernelTable().count(name) != 0;
}
// Returns a copy, so the caller can use the function after the lock is gone. An unknown name gives
// an empty function, which kernelsWithString tests for.
CIKernelFunction CIKernelRegistry::kernelNamed(const std::string& name) {
  std::lock_guard<std::mutex> l(kernelMutex());
  auto it = kernelTable().find(name);
  return it == kernelTable().end() ? CIKernelFunction() : it->second;
}

// Finds "kernel <type> <name> (" outside comments.
std::vector<std::string> CIKernel::declaredKernelNames(const std::string& text) {
  // The first pass copies the text without its comments. A block comment becomes one space so that
  // the words on either side stay separate, while a line comment leaves its newline in place.
  std::string t;
  t.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    if (text.compare(i, 2, "//") == 0) {
      while (i < text.size() && text[i] != '\n') ++i;
    } else if (text.compare(i, 2, "/*") == 0) {
      size_t e = text.find("*/", i + 2);
      // An unterminated block comment swallows the rest of the text.
      i = e == std::string::npos ? text.size() : e + 2;
      t += ' ';
    } else {
      t += text[i++];
    }
  }
  auto isIdent = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  auto skipSpace = [&](size_t& i) {
    while (i < t.size() && std::isspace(static_cast<unsigned char>(t[i]))) ++i;
  };
  auto ident = [&](size_t& i) {
    size_t s = i;
    while (i < t.size() && isIdent(t[i])) ++i;
    return t.substr(s, i - s);
  };
  std::vector<std::string> names;
  for (size_t i = 0; i < t.size(); ++i) {
    // The word must stand alone: "mykernel" and "kernels" are rejected by the checks on the
    // character before and after it.
    if (t.compare(i, 6, "kernel") != 0 || (i > 0 && isIdent(t[i - 1])) || (i + 6 < t.size() && isIdent(t[i + 6])))
      continue;
    size_t j = i + 6;
    skipSpace(j);
    std::string type = ident(j);
    skipSpace(j);
    std::string name = ident(j);
    skipSpace(j);
    // "kernel vec4 tint(" yields "tint". Without a type, a name and the opening parenthesis
    // nothing is recorded, so "kernel vec4 tint;" is passed over.
    if (!type.empty() && !name.empty() && j < t.size() && t[j] == '(') names.push_back(name);
    i = j;
  }
  return names;
}

// All or nothing: one declared name without a registered function makes the whole result empty.
// The text serves only to find names; the code that runs comes from the registry. Order follows
// the text.
std::vector<CIKernelRef> CIKernel::kernelsWithString(const std::string& text) {
  std::vector<CIKernelRef> out;
  for (const std::string& name : declaredKernelNames(text)) {
    CIKernelFunction fn = CIKernelRegistry::kernelNamed(name);
    if (!fn) {
      CILog("CIKernel: no kernel function registered for '" + name + "'");
      return {};
    }
    out.push_back(std::make_shared<CIKernel>(name, std::move(fn)));
  }
  return out;
}

// Gives the first declared kernel, but a later kernel in the same text that is not registered
// still makes this null, because kernelsWithString then returns nothing.
CIKernelRef CIKernel::kernelWithString(const std::string& text) {
  auto v = kernelsWithString(text);
  return v.empty() ? nullptr : v.front();
}

CIImageRef CIKernel::applyWithExtent(const CGRect& extent, CIKernelROICallback roi, const std::vector<CIValue>& arguments,
                                     CGColorSpaceRef outputSpace) const {
  return applyPixelKernel(extent, fn_, arguments, std::move(roi), std::move(outputSpace));
}

// ---- filters ----------------------------------------------------------------------------------------

namespace {
struct FilterEntry {
  CIFilter::Factory factory;
  CIDictionary attributes;
};
std::mutex& filterMutex() {
  static std::mutex m;
  return m;
}
std::map<std::string, FilterEntry>& filterTable() {
  static std::map<std::string, FilterEntry> t;
  return t;
}
// Must run before filterMutex is taken, since registerStockFilters goes through
// registerFilterName, which locks that same non-recursive mutex. For the same reason
// registerFilterName must not call this.
void ensureStock() {
  static std::once_flag once;
  std::call_once(once, [] { registerStockFilters(); });
}
}  // namespace

struct CIFilterAccess {
  static void setClassAttributes(CIFilter& f, const CIDictionary& a) { f.classAttributes_ = a; }
};

// The last registration of a name wins. Filters made earlier keep the attributes they were given.
void CIFilter::registerFilterName(const std::string& name, Factory factory, const CIDictionary& classAttributes) {
  std::lock_guard<std::mutex> l(filterMutex());
  filterTable()[name] = FilterEntry{std::move(factory), classAttributes};
}

CIFilterRef CIFilter::filterWithName(const std::string& name) {
  ensureStock();
  // The entry is copied out and the lock released before the factory runs, so a factory may itself
  // look up or register filters without deadlock.
  FilterEntry e;
  {
    std::lock_guard<std::mutex> l(filterMutex());
    auto it = filterTable().find(name);
    if (it == filterTable().end()) return nullptr;
    e = it->second;
  }
  CIFilterRef f;
  try {
    // An empty factory, one that returns null and one that throws a standard exception all end in
    // a null filter; only the exception is logged.
    f = e.factory ? e.factory() : nullptr;
  } catch (const std::exception& ex) {
    CILog("CIFilter " + name + ": " + ex.what());
    return nullptr;
  }
  if (!f) return nullptr;
  // Name and class attributes are set after construction, so factories need not know under which
  // name they were registered.
  f->setName(name);
  CIFilterAccess::setClassAttributes(*f, e.attributes);
  return f;
}

CIFilterRef CIFilter::filterWithName(const std::string& name, const CIDictionary& parameters) {
  auto f = filterWithName(name);
  if (!f) return nullptr;
  // Parameters are applied over whatever the factory set up, and a null parameter removes the
  // value already held under its key.
  for (auto& [k, v] : parameters) f->setValue(v, k);
  return f;
}

// An empty category lists every filter. Otherwise an entry without a list of category strings is
// left out. Names come out sorted, as the table is an ordered map.
std::vector<std::string> CIFilter::filterNamesInCategory(const std::string& category) {
  ensureStock();
  std::lock_guard<std::mutex> l(filterMutex());
  std::vector<std::string> out;
  for (auto& [name, e] : filterTable()) {
    if (category.empty()) {
      out.push_back(name);
      continue;
    }
    if (auto cats = e.attributes(kCIAttributeFilterCategories).strings())
      if (std::find(cats->begin(), cats->end(), category) != cats->end()) out.push_back(name);
  }
  return out;
}

void CIFilter::setValue(const CIValue& value, const std::string& key) {
  if (value.isNull()) values_.erase(key);
  else values_[key] = value;
}
CIValue CIFilter::valueForKey(const std::string& key) const {
  // The output image is asked for anew on each call and is not stored among the values. The cast
  // is needed because outputImage is not const.
  if (key == kCIOutputImageKey) return const_cast<CIFilter*>(this)->outputImage();
  return values_(key);
}

std::vector<std::string> CIFilter::declaredInputKeys() const {
  std::vector<std::string> keys;
  CIDictionary attrs = customAttributes();
  // The image key comes first whether or not the attributes declare it, and the loop skips it to
  // avoid a duplicate. Other attributes count as inputs only if their key starts with "input".
  keys.push_back(kCIInputImageKey);
  for (auto& [k, v] : attrs)
    if (k != kCIInputImageKey && k.rfind("input", 0) == 0) keys.push_back(k);
  return keys;
}
std::vector<std::string> CIFilter::inputKeys() const { return declaredInputKeys(); }

// Only attributes that are dictionaries with a non-null default are applied; the other inputs keep
// their current values.
void CIFilter::setDefaults() {
  for (auto& [key, v] : customAttributes())
    if (auto d = v.dictionary()) {
      const CIValue& def = (*d)(kCIAttributeDefault);
      if (!def.isNull()) setValue(def, key);
    }
}

// Later layers win: class attributes from registration, then the filter's name, then the custom
// attributes. The display name falls back to the filter name only if registration gave none.
CIDictionary CIFilter::attributes() const {
  CIDictionary a = classAttributes_;
  a[kCIAttributeFilterName] = name_;
  if (!a.count(kCIAttributeFilterDisplayName)) a[kCIAttributeFilterDisplayName] = name_;
  for (auto& [k, v] : customAttributes()) a[k] = v;
  return a;
}

CIImageRef CIFilter::apply(const CIKernelRef& kernel, const std::vector<CIValue>& arguments, const CIDictionary& options) {
  if (!kernel) return nullptr;
  CGRect extent = CGRectInfinite;
  const CIValue& def = options(kCIApplyOptionDefinition);
  const CIValue& ext = options(kCIApplyOptionExtent);
  // The first match decides, and any usable definition beats the extent option. With neither, the
  // extent stays infinite.
  if (auto s = def.shape()) extent = s->extent;
  else if (auto r = def.rect()) extent = *r;
  else if (auto img = def.image()) extent = img->extent();
  else if (auto smp = def.sampler()) extent = smp->extent();
  else if (auto r = ext.rect()) extent = *r;
  else if (auto v = ext.vector()) extent = v->CGRectValue();
  CIKernelROICallback roi;
  if (!kernel->roiSelector().empty()) {
    // The image keeps its filter for the region-of-interest calls it makes when it renders.
    CIFilterRef self = weak_from_this().lock();
    // Copied into the callback, because the options belong to the caller and the callback can run
    // long after this returns.
    CIValue userInfo = options(kCIApplyOptionUserInfo);
    if (self) roi = [self, userInfo](int index, CGRect dest) { return self->regionOf(index, dest, userInfo); };
  }
  return kernel->applyWithExtent(extent, std::move(roi), arguments, options(kCIApplyOptionColorSpace).colorSpace());
}
