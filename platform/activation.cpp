#include "orvelle/activation.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "orvelle/com_ptr.h"
#include "orvelle/debug_output.h"
#include "orvelle/utf.h"
#include "orvelle/winstring.h"

namespace {

struct library {
  DllGetActivationFactoryFn get_factory = nullptr;
};

std::mutex g_mutex;
// Callers hold g_mutex. The map is never destroyed, so a lookup during static destruction at exit
// still finds it alive.
std::map<std::string, library>& loaded() {
  static auto* m = new std::map<std::string, library>;  // libraries stay loaded for good
  return *m;
}

void report(const std::string& text) {
  OutputDebugStringA(text.c_str());
}

// A namespace names a file, so it may only hold characters that cannot change the path.
bool valid_namespace(std::u16string_view ns) {
  if (ns.empty()) return false;
  for (char16_t c : ns) {
    const bool ok = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') ||
                    (c >= u'0' && c <= u'9') || c == u'_';
    if (!ok) return false;
  }
  return true;
}

// Asks dladdr which file holds RoGetActivationFactory: "/opt/x/libp.so" gives "/opt/x". The result
// is empty when the lookup fails or the path has no slash, and try_dir skips an empty directory.
std::string platform_directory() {
  Dl_info info{};
  if (!dladdr(reinterpret_cast<void*>(&RoGetActivationFactory), &info) || !info.dli_fname)
    return {};
  std::string path = info.dli_fname;
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

bool is_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The file names of the library for namespace `ns`, in the order tried within each folder:
// lib<ns>.so.MAJOR, the name a runtime-only install has (the bare .so link comes with the
// development files), then lib<ns>.so.
std::vector<std::string> library_files(const std::string& ns) {
  return {"lib" + ns + ".so." ORVELLE_COMPONENT_SOVERSION, "lib" + ns + ".so"};
}

// Loads the library of `files` along the search order; on failure returns null and sets `why`.
void* open_library(const std::vector<std::string>& files, std::string& why) {
  auto note = [&](const char* error, const std::string& fallback) {
    why += std::string(why.empty() ? "" : "; ") + (error ? error : fallback.c_str());
  };
  auto try_dir = [&](const std::string& dir) -> void* {
    if (dir.empty()) return nullptr;
    for (const std::string& file : files) {
      const std::string path = dir + "/" + file;
      if (!is_file(path)) continue;
      if (void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) return h;
      note(dlerror(), path);
      return nullptr;  // the folder has the library, but it does not load
    }
    return nullptr;
  };
  if (const char* env = std::getenv("ORVELLE_COMPONENT_PATH")) {
    std::string_view rest(env);
    while (!rest.empty()) {
      const size_t colon = rest.find(':');
      if (void* h = try_dir(std::string(rest.substr(0, colon)))) return h;
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  if (void* h = try_dir(platform_directory())) return h;
  for (const std::string& file : files) {
    if (void* h = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL)) return h;
    note(dlerror(), file);
  }
  return nullptr;
}

// Finds (loading once) the DllGetActivationFactory of the library for namespace `ns`.
HRESULT factory_entry(const std::string& ns, const std::string& class_name,
                      DllGetActivationFactoryFn& out) {
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = loaded().find(ns);
  if (it == loaded().end()) {
    const std::vector<std::string> files = library_files(ns);
    const std::string& file = files.back();
    std::string why;
    void* handle = open_library(files, why);
    if (!handle) {
      report("RoGetActivationFactory: " + class_name + ": cannot load " + file + ": " + why + "\n");
      return CLASS_E_CLASSNOTAVAILABLE;
    }
    auto fn = reinterpret_cast<DllGetActivationFactoryFn>(dlsym(handle, "DllGetActivationFactory"));
    if (!fn) {
      report("RoGetActivationFactory: " + class_name + ": " + file +
             " exports no DllGetActivationFactory\n");
      return CLASS_E_CLASSNOTAVAILABLE;  // the library stays loaded; a retry fails the same way
    }
    it = loaded().emplace(ns, library{fn}).first;
  }
  out = it->second.get_factory;
  return S_OK;
}

}  // namespace

HRESULT RoGetActivationFactory(HSTRING activatableClassId, const GUID& iid, void** factory) try {
  if (!factory) return E_INVALIDARG;
  *factory = nullptr;
  uint32_t length = 0;
  const char16_t* raw = WindowsGetStringRawBuffer(activatableClassId, &length);
  const std::u16string_view name(raw, length);
  // A null handle reads as u"" and also ends here.
  if (name.empty()) return E_INVALIDARG;
  // The first dot decides: "A.B.C" loads libA.so, which still receives the full name.
  const size_t dot = name.find(u'.');
  const std::string utf8_name = orvelle::to_utf8(name);
  if (dot == std::u16string_view::npos || !valid_namespace(name.substr(0, dot))) {
    report("RoGetActivationFactory: " + utf8_name + ": not a class name of a component\n");
    return REGDB_E_CLASSNOTREG;
  }
  DllGetActivationFactoryFn get_factory = nullptr;
  HRESULT hr = factory_entry(orvelle::to_utf8(name.substr(0, dot)), utf8_name, get_factory);
  if (FAILED(hr)) return hr;
  orvelle::com_ptr<IActivationFactory> f;
  hr = get_factory(activatableClassId, f.put());
  if (FAILED(hr)) return hr;
  if (!f) return E_POINTER;
  // QueryInterface adds the caller's reference; the one in `f` is dropped on return.
  return f->QueryInterface(iid, factory);
} catch (...) {
  return orvelle::to_hresult();
}

HRESULT RoActivateInstance(HSTRING activatableClassId, IInspectable** instance) {
  if (!instance) return E_INVALIDARG;
  *instance = nullptr;
  orvelle::com_ptr<IActivationFactory> f;
  const HRESULT hr = RoGetActivationFactory(activatableClassId,
                                            orvelle::guid_of<IActivationFactory>(), f.put_void());
  if (FAILED(hr)) return hr;
  return f->ActivateInstance(instance);
}
