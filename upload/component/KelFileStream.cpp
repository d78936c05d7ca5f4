#include "KelFileStream.h"

#include <new>
#include <utility>

#include "orvelle/debug_output.h"
#include "platform/task.h"

namespace OrvelleKel {

namespace {

// An object without IClosable is left alone, and the result of Close is dropped, since the caller
// lets go of the object either way.
void CloseObject(IUnknown* object) noexcept {
  if (object == nullptr) return;
  orvelle::com_ptr<IClosable> closable;
  if (SUCCEEDED(object->QueryInterface(IClosable::iid, closable.put_void()))) closable->Close();
}

}  // namespace

KelFileStream::KelFileStream(orvelle::hstring path, FindFile findFile)
    : path_(std::move(path)), findFile_(std::move(findFile)) {}

KelFileStream::~KelFileStream() {
  Close();
}

int KelFileStream::Open() {
  position_ = 0;
  try {
    orvelle::com_ptr<IAsyncOperation<IStorageFile*>> find =
        findFile_ ? findFile_(path_) : orvelle::StorageFile::GetFileFromPathAsync(path_);
    orvelle::create_task(find)
        .then([](orvelle::com_ptr<IStorageFile> file) {
          orvelle::com_ptr<IAsyncOperation<IRandomAccessStream*>> open;
          orvelle::check_hresult(file->OpenReadAsync(open.put()));
          return open;
        })
        .then([this](orvelle::com_ptr<IRandomAccessStream> stream) {
          orvelle::com_ptr<IInputStream> input = stream.as<IInputStream>();
          orvelle::com_ptr<IDataReader> reader = orvelle::DataReader::CreateDataReader(input.get());
          stream_ = std::move(stream);
          reader_ = std::move(reader);
          opened_ = 1;
        })
        .get();
  } catch (const std::bad_alloc&) {
    throw;
  } catch (...) {
    OutputDebugStringW(u"Failed to open file.");
    lastError_ = orvelle::to_hresult();
    return -1;
  }
  return 0;
}

void KelFileStream::Close() {
  if (!opened_) return;
  position_ = 0;
  CloseObject(reader_.get());
  reader_ = nullptr;
  CloseObject(stream_.get());
  stream_ = nullptr;
  opened_ = 0;
}

int64_t KelFileStream::Read(void* buffer, int64_t count) {
  return ReadAt(buffer, count, kMaxReopenAttempts);
}

int64_t KelFileStream::ReadAt(void* buffer, int64_t count, int reopensLeft) {
  if (!reader_) return -2;
  const int64_t start = position_;
  uint32_t read = 0;
  try {
    const uint32_t wanted = static_cast<uint32_t>(count);
    orvelle::com_ptr<IAsyncOperation<uint32_t>> load;
    orvelle::check_hresult(reader_->LoadAsync(wanted, load.put()));
    // The loaded bytes are copied on this thread once the load has completed: a continuation
    // on a pool worker would only add a thread switch to every read.
    const uint32_t loaded = orvelle::create_task(load).get();
    if (loaded != 0)
      orvelle::check_hresult(reader_->ReadBytes(loaded, static_cast<uint8_t*>(buffer)));
    read = loaded;
    uint64_t position = 0;
    orvelle::check_hresult(stream_->get_Position(&position));
    position_ = static_cast<int64_t>(position);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (...) {
    OutputDebugStringW(u"Failure while reading block\n");
    lastError_ = orvelle::to_hresult();
    // Only a handle closed underneath is worth another try, and only a few times: a file that
    // keeps going away is not going to be read.
    if (lastError_ != kHandleClosed || reopensLeft <= 0) return -1;
    Close();
    if (Open() == 0 && Seek(start) == start) return ReadAt(buffer, count, reopensLeft - 1);
    OutputDebugStringW(u"Failed to reopen file\n");
    return -1;
  }
  return read;
}

int64_t KelFileStream::Seek(int64_t position) {
  if (!stream_) return -2;
  try {
    orvelle::check_hresult(stream_->Seek(static_cast<uint64_t>(position)));
    uint64_t now = 0;
    orvelle::check_hresult(stream_->get_Position(&now));
    position_ = static_cast<int64_t>(now);
  } catch (const orvelle::hresult_error&) {
    OutputDebugStringW(u"Failure seeking\n");
    return -1;
  }
  return position_;
}

int64_t KelFileStream::GetSize() {
  if (!stream_) return -2;
  uint64_t size = 0;
  const HRESULT hr = stream_->get_Size(&size);
  if (FAILED(hr)) {
    OutputDebugStringW(u"Failed to get the file size\n");
    lastError_ = hr;
    return -1;
  }
  return static_cast<int64_t>(size);
}

int64_t KelFileStream::GetLastError() {
  // Going through uint32_t prevents sign extension: 0x80070323 comes back as 2147943203, not as a
  // negative number.
  return static_cast<int64_t>(static_cast<uint32_t>(lastError_));
}

}  // namespace OrvelleKel
