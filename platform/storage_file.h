// StorageFile: a file named by its full path, and how it is opened for reading.
//
//   com_ptr<IStorageFile> file = create_task(StorageFile::GetFileFromPathAsync(path)).get();
//   com_ptr<IRandomAccessStream> stream = create_task(file->OpenReadAsync()).get();
//
// Paths are UTF-16 text, handed to the file system as UTF-8. Both steps run on the pool and
// report every failure through their operation (none is raised by the starting call, apart
// from E_POINTER for a null out-parameter and E_OUTOFMEMORY), with the HRESULTs of the POSIX
// translation (platform/posix_error.h):
//   missing file                                  0x80070002
//   missing folder on the way to it               0x80070003
//   no access                                     E_ACCESSDENIED
//   a folder, device, pipe or socket              E_INVALIDARG
//   a relative or empty path, a NUL or an unpaired surrogate in it   E_INVALIDARG
// GetFileFromPathAsync checks that the file can be opened for reading (and closes it again);
// OpenReadAsync opens it anew by its path, so each stream sees the file as it is then.
#pragma once

#include <string>

#include "orvelle/hstring.h"
#include "platform/async.h"
#include "platform/implements.h"
#include "platform/storage_streams.h"

// A file of the local file system.
// The identifier is the usual public one of this interface; its methods are cut down to what
// this code base uses, so the slots below are the contract.
struct IStorageFile : IInspectable {
  static constexpr GUID iid = {
      0xFA3F6186, 0x4214, 0x428C, {0xA6, 0x4C, 0x14, 0xC9, 0xAC, 0x73, 0x15, 0xEA}};

  // Slot 6. The full path the file was found by, as given (a new HSTRING the caller deletes).
  virtual HRESULT get_Path(HSTRING* value) noexcept = 0;
  // Slot 7. Opens the file for reading. The operation yields a read-only stream at position 0
  // that also answers to IInputStream and IClosable (FileRandomAccessStream), or fails with
  // the file's error.
  virtual HRESULT OpenReadAsync(IAsyncOperation<IRandomAccessStream*>** operation) noexcept = 0;

 protected:
  IStorageFile() = default;
  ~IStorageFile() = default;
};

namespace orvelle {

class StorageFile final : public implements<StorageFile, IStorageFile> {
 public:
  static constexpr const char16_t* runtime_class_name = u"Orvelle.Storage.StorageFile";

  // Finds the file at `path` (a full path). The operation yields the file or fails as listed
  // at the top.
  static HRESULT GetFileFromPathAsync(HSTRING path,
                                      IAsyncOperation<IStorageFile*>** operation) noexcept;
  // The same, raising what the ABI form returns.
  static com_ptr<IAsyncOperation<IStorageFile*>> GetFileFromPathAsync(const hstring& path);

  // Made by GetFileFromPathAsync once the file was found: `path` as given, `file_system_path`
  // its UTF-8 form.
  StorageFile(hstring path, std::string file_system_path);

  HRESULT get_Path(HSTRING* value) noexcept override;
  HRESULT OpenReadAsync(IAsyncOperation<IRandomAccessStream*>** operation) noexcept override;
  // The same, raising what the ABI form returns.
  com_ptr<IAsyncOperation<IRandomAccessStream*>> OpenReadAsync();

 private:
  const hstring path_;
  const std::string file_system_path_;
};

}  // namespace orvelle
