/*
 * Finds the executable's folder through /proc/self/exe, tries the module in each configured folder
 * below it, then falls back to the loader's own search.
 */
#include "tool_module.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>

namespace melody_fingerprint {
namespace {

// The folder of this executable, or "" when /proc does not tell.
std::string executableFolder() {
  char path[PATH_MAX];
  // readlink adds no terminator, so the length it returns bounds the string.
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return "";
  const std::string exe(path, static_cast<size_t>(n));
  const size_t slash = exe.rfind('/');
  return slash == std::string::npos ? "" : exe.substr(0, slash);
}

}  // namespace

void* loadToolModule(const char* file, std::string* why) {
  void* module = nullptr;
  const std::string folder = executableFolder();
  for (const char* dir : {MELODY_FINGERPRINT_MODULE_DIRS}) {
    if (module != nullptr || folder.empty()) break;
    module = ::dlopen((folder + "/" + dir + "/" + file).c_str(), RTLD_NOW | RTLD_LOCAL);
  }
  // A name without a slash makes dlopen search the library path, and dlerror below then reports
  // this last attempt.
  if (module == nullptr) module = ::dlopen(file, RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    const char* reason = ::dlerror();
    *why = reason != nullptr ? reason : file;
  }
  return module;
}

}  // namespace melody_fingerprint
