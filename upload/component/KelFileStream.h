#pragma once

#include <cstdint>
#include <functional>

#include "IKelUploadStream.h"
#include "orvelle/com_ptr.h"
#include "orvelle/hstring.h"
#include "platform/async.h"
#include "platform/data_reader.h"
#include "platform/storage_file.h"
#include "platform/storage_streams.h"

namespace OrvelleKel {

// The file to upload, read through the platform's storage API: the file found by its path, a
// read stream over it and a DataReader that loads straight into the caller's buffer.
//
// Open, Read, Seek and GetSize report failure by value (see each) and raise nothing but
// std::bad_alloc. A read whose file handle went away
// (kHandleClosed, as when the file is replaced underneath) reopens the file by its path and
// reads again from the same position, at most kMaxReopenAttempts times within one Read.
//
// Used by one thread at a time (the upload thread, or a transport thread reading a part while
// the upload thread waits); the platform's completion steps run on pool workers while the
// caller waits for them.
class KelFileStream final : public kel_upload::IKelUploadStream {
 public:
  // How a file is found by its path; StorageFile::GetFileFromPathAsync unless told otherwise.
  using FindFile =
      std::function<orvelle::com_ptr<IAsyncOperation<IStorageFile*>>(const orvelle::hstring&)>;

  // The file handle was closed underneath a read.
  static constexpr HRESULT kHandleClosed = static_cast<HRESULT>(0x80070323);
  static constexpr int kMaxReopenAttempts = 3;

  // Stores the path; opens nothing.
  explicit KelFileStream(orvelle::hstring path, FindFile findFile = {});
  ~KelFileStream() override;

  // 0 once the file is open for reading at position 0; -1 when it could not be found or opened
  // (GetLastError then gives the HRESULT). Opening an open stream opens the file anew.
  int Open() override;
  // Closes reader and stream when open; otherwise does nothing.
  void Close() override;
  // Reads up to `count` bytes (cut to its low 32 bits) at the position: the bytes read, 0 at
  // the end of the file, -2 when not open, -1 on failure.
  int64_t Read(void* buffer, int64_t count) override;
  // The new position, -2 when not open, -1 on failure.
  int64_t Seek(int64_t position) override;
  // The file's size, -2 when not open, -1 when the platform cannot give it (GetLastError then
  // gives the HRESULT).
  int64_t GetSize() override;
  // The HRESULT of the last failed open, read or size as an unsigned 32-bit value, 0 when none.
  int64_t GetLastError() override;

 private:
  int64_t ReadAt(void* buffer, int64_t count, int reopensLeft);

  const orvelle::hstring path_;
  const FindFile findFile_;
  uint8_t opened_ = 0;
  orvelle::com_ptr<IRandomAccessStream> stream_;
  orvelle::com_ptr<IDataReader> reader_;
  int64_t position_ = 0;
  HRESULT lastError_ = 0;
};

}  // namespace OrvelleKel
