#include "platform/storage_file.h"

#include <utility>

#include "orvelle/utf.h"
#include "platform/async_operation.h"
#include "platform/file_random_access_stream.h"
#include "platform/posix_file.h"

namespace orvelle {

namespace {

// The UTF-8 path for the file system, refusing text that would name another file than the one
// written: a NUL would cut it short, an unpaired surrogate would be replaced, and a relative
// path would depend on the working folder.
std::string file_system_path(std::u16string_view path) {
  if (path.empty() || path.front() != u'/') throw hresult_error(E_INVALIDARG);
  for (size_t i = 0; i < path.size(); ++i) {
    const char16_t c = path[i];
    if (c == u'\0') throw hresult_error(E_INVALIDARG);
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 == path.size() || path[i + 1] < 0xDC00 || path[i + 1] > 0xDFFF)
        throw hresult_error(E_INVALIDARG);
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      throw hresult_error(E_INVALIDARG);
    }
  }
  return to_utf8(path);
}

}  // namespace

StorageFile::StorageFile(hstring path, std::string file_system_path)
    : path_(std::move(path)), file_system_path_(std::move(file_system_path)) {}

HRESULT StorageFile::GetFileFromPathAsync(HSTRING path,
                                          IAsyncOperation<IStorageFile*>** operation) noexcept try {
  if (!operation) return E_POINTER;
  *operation = nullptr;
  *operation = GetFileFromPathAsync(hstring::copy_of(path)).detach();
  return S_OK;
} catch (...) {
  return to_hresult();
}

com_ptr<IAsyncOperation<IStorageFile*>> StorageFile::GetFileFromPathAsync(const hstring& path) {
  return create_async<IAsyncOperation<IStorageFile*>>([path] {
    std::string utf8 = file_system_path(path.view());
    posix_file::open_for_read(utf8);  // found, readable and a regular file; closed again here
    return com_ptr<IStorageFile>(make<StorageFile>(path, std::move(utf8)));
  });
}

HRESULT StorageFile::get_Path(HSTRING* value) noexcept try {
  if (!value) return E_POINTER;
  *value = nullptr;
  *value = hstring(path_).detach();
  return S_OK;
} catch (...) {
  return to_hresult();
}

HRESULT StorageFile::OpenReadAsync(IAsyncOperation<IRandomAccessStream*>** operation) noexcept try {
  if (!operation) return E_POINTER;
  *operation = nullptr;
  *operation = OpenReadAsync().detach();
  return S_OK;
} catch (...) {
  return to_hresult();
}

com_ptr<IAsyncOperation<IRandomAccessStream*>> StorageFile::OpenReadAsync() {
  std::string path = file_system_path_;
  return create_async<IAsyncOperation<IRandomAccessStream*>>([path] {
    return com_ptr<IRandomAccessStream>(
        make<FileRandomAccessStream>(posix_file::open_for_read(path)));
  });
}

}  // namespace orvelle
