/*
 * Splits the path once, in the constructor, into UTF-8 extension, name and type word, which the
 * getters return as copies. Keyed texts are added afterwards through SetValue and read back with
 * GetValue, which gives an empty string for an unknown key.
 */
#include "KelUploadFileInfo.h"

#include <array>
#include <utility>

#include "KelText.h"

namespace OrvelleKel {

namespace {

struct TypeSet {
  const char* type;
  // The audio list fills all 8 slots, so a loop must stop at the array's end, not at a null.
  std::array<const char*, 8> extensions;  // null-padded
};

constexpr TypeSet kTypeSets[] = {
    {"audio", {"mp3", "ogg", "wav", "wma", "flac", "ape", "m4a", "aac"}},
    {"txt", {"txt", "lrc", "log"}},
    {"image", {"jpg", "jpeg", "gif", "png", "bmp", "tiff"}},
};

// Changes A to Z only, whatever the locale; the UTF-8 bytes of other characters stay as they are.
std::string LowerAscii(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

std::string TypeOf(const std::string& extension) {
  if (extension.empty()) return "other";
  const std::string lower = LowerAscii(extension);
  for (const TypeSet& set : kTypeSets)
    for (const char* candidate : set.extensions)
      if (candidate != nullptr && lower == candidate) return set.type;
  return "other";
}

}  // namespace

KelUploadFileInfo::KelUploadFileInfo(std::u16string_view path, kel_upload::IKelUploadStream* stream)
    : stream_(stream), path_(path) {
  const size_t dot = path_.rfind(u'.');
  if (dot != std::u16string::npos) extension_ = NarrowText(path_.substr(dot + 1));

  const size_t slash = path_.rfind(u'/');
  const size_t start = slash == std::u16string::npos ? 0 : slash + 1;
  // In "a.b/song" the dot is at 1 and start is 4, so the name runs to the end; in "x/song.mp3" the
  // dot at 6 ends it, giving "song".
  const size_t end = (dot == std::u16string::npos || dot < start) ? path_.size() : dot;
  name_ = NarrowText(std::u16string_view(path_).substr(start, end - start));

  type_ = TypeOf(extension_);
}

kel_upload::IKelUploadStream* KelUploadFileInfo::GetStream() {
  return stream_;
}

std::string KelUploadFileInfo::GetFileExtension() {
  return extension_;
}

std::string KelUploadFileInfo::GetFileName() {
  return name_;
}

std::string KelUploadFileInfo::GetFileType() {
  return type_;
}

std::string KelUploadFileInfo::GetValue(int key) {
  const auto it = values_.find(key);
  return it == values_.end() ? std::string() : it->second;
}

void KelUploadFileInfo::SetValue(int key, std::string& value) {
  values_[key] = value;
  value.clear();
}

}  // namespace OrvelleKel
