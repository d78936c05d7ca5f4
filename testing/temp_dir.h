// A fresh folder under the system's temporary folder, removed with everything in it.
#pragma once

#include <string>

namespace orvelle::test {

class TempDir final {
 public:
  // The folder's name starts with `prefix`; throws std::runtime_error when it cannot be made.
  explicit TempDir(const std::string& prefix = "orvelle-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name.
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace orvelle::test
