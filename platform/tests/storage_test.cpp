// Buffers, files opened by path, their streams, and the readers and writers over streams, on
// real temporary files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/buffer.h"
#include "platform/data_reader.h"
#include "platform/data_writer.h"
#include "platform/delegate.h"
#include "platform/file_random_access_stream.h"
#include "platform/posix_error.h"
#include "platform/posix_file.h"
#include "platform/storage_file.h"
#include "platform/task.h"
#include "platform/thread_pool.h"
#include "testing/temp_dir.h"

using orvelle::com_ptr;
using orvelle::create_task;
using orvelle::E_CANCELLED;
using orvelle::hstring;
using orvelle::make;
using orvelle::test::TempDir;

namespace {

using ReadOperation = IAsyncOperationWithProgress<IBuffer*, uint32_t>;
// Held in 64 bits so that products such as 4 * GiB, which is 2^32, don't overflow as they would
// with a plain int.
constexpr uint64_t GiB = 1ull << 30;

// Byte i is (i * 7 + 3) mod 256: 3, 10, 17 and so on, wrapping from 255 at i = 36 to 6 at i = 37.
// As 7 is odd, values repeat only after 256 bytes, so data read from a wrong offset differs unless
// it is off by a multiple of 256.
std::vector<uint8_t> pattern(size_t size) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 3);
  return bytes;
}

// Writing to an existing path truncates and refills the same file instead of replacing it, so
// streams already open on it see the new content. A failed ASSERT returns from this helper only;
// the calling test is marked failed but runs on.
void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

hstring wide(const std::string& path) {
  return hstring::from_utf8(path);
}

// Blocks until the lookup ends. Meant for files that should exist; tests that expect a failure use
// error_of or open_error to get the code.
com_ptr<IStorageFile> find_file(const hstring& path) {
  return create_task(orvelle::StorageFile::GetFileFromPathAsync(path)).get();
}

com_ptr<IRandomAccessStream> open_stream(const com_ptr<IStorageFile>& file) {
  com_ptr<IAsyncOperation<IRandomAccessStream*>> op;
  orvelle::check_hresult(file->OpenReadAsync(op.put()));
  return create_task(op).get();
}

com_ptr<IRandomAccessStream> open_stream(const std::string& path) {
  return open_stream(find_file(wide(path)));
}

// Waits for `op` to end and tells how: S_OK, its error, or E_CANCELLED. Failures are read
// from the operation itself rather than re-raised, so no exception object crosses threads.
template <class Operation>
HRESULT error_of(const com_ptr<Operation>& op) {
  using Handler = typename orvelle::async_traits<Operation>::completed_handler;
  // Shared by this frame and the handler: wait() can return while the completing thread is still
  // inside set_value, and a promise living only on this stack could be destroyed under it.
  auto ended = std::make_shared<std::promise<void>>();
  // The operation may already have ended here, as with a read that fails at once. The wait below
  // then relies on a late handler still being called.
  orvelle::check_hresult(
      op->put_Completed(orvelle::make_delegate<Handler>([ended](Operation*, AsyncStatus) {
                          ended->set_value();
                        }).get()));
  ended->get_future().wait();
  HRESULT error = S_OK;
  orvelle::check_hresult(op.template as<IAsyncInfo>()->get_ErrorCode(&error));
  return error;
}

// The error the whole find-and-open chain ends with, S_OK when it opened.
HRESULT open_error(const hstring& path) {
  // A bad path must be reported through the operation's error code, not by an exception from this
  // call, because nothing here would catch it.
  com_ptr<IAsyncOperation<IStorageFile*>> find = orvelle::StorageFile::GetFileFromPathAsync(path);
  // A failed lookup is the answer for the whole chain: there is no file to open, so the second
  // step is not started.
  if (const HRESULT hr = error_of(find); FAILED(hr)) return hr;
  com_ptr<IStorageFile> file;
  orvelle::check_hresult(find->GetResults(file.put()));
  com_ptr<IAsyncOperation<IRandomAccessStream*>> open;
  orvelle::check_hresult(file->OpenReadAsync(open.put()));
  return error_of(open);
}

// One ReadAsync of `count` bytes into a fresh buffer; the bytes the result holds.
std::vector<uint8_t> read(const com_ptr<IRandomAccessStream>& stream, uint32_t count,
                          InputStreamOptions options = InputStreamOptions::None) {
  // The bytes are taken from the buffer the operation returns, which need not be the one passed
  // in, and are cut to its length rather than its capacity. A read of 100 bytes at offset 950 of a
  // 1000-byte file thus gives a vector of 50.
  com_ptr<IBuffer> buffer = make<orvelle::ByteBuffer>(count);
  com_ptr<ReadOperation> op;
  orvelle::check_hresult(
      stream.as<IInputStream>()->ReadAsync(buffer.get(), count, options, op.put()));
  com_ptr<IBuffer> result = create_task(op).get();
  const uint8_t* bytes = orvelle::buffer_bytes(result.get());
  return std::vector<uint8_t>(bytes, bytes + orvelle::buffer_length(result.get()));
}

// Throws when the stream refuses, for instance after Close, so tests of closed streams call
// get_Position themselves. The same goes for size() below.
uint64_t position(const com_ptr<IRandomAccessStream>& stream) {
  uint64_t value = 0;
  orvelle::check_hresult(stream->get_Position(&value));
  return value;
}

uint64_t size(const com_ptr<IRandomAccessStream>& stream) {
  uint64_t value = 0;
  orvelle::check_hresult(stream->get_Size(&value));
  return value;
}

TEST(ByteBufferTest, CapacityLengthAndBytes) {
  // A buffer made from a number has that capacity but length 0, as nothing in it counts as content
  // yet. put_Length accepts values up to and including the capacity: 16 passes, 17 doesn't.
  com_ptr<orvelle::ByteBuffer> buffer = make<orvelle::ByteBuffer>(16u);
  com_ptr<IBuffer> ibuffer = buffer;
  EXPECT_EQ(orvelle::buffer_capacity(ibuffer.get()), 16u);
  EXPECT_EQ(orvelle::buffer_length(ibuffer.get()), 0u);
  EXPECT_EQ(ibuffer->put_Length(17), E_INVALIDARG);
  EXPECT_EQ(ibuffer->put_Length(16), S_OK);
  EXPECT_EQ(orvelle::buffer_length(ibuffer.get()), 16u);

  // The interface and the class must expose the same storage, so a byte written through one is
  // visible through the other.
  uint8_t* bytes = orvelle::buffer_bytes(ibuffer.get());
  EXPECT_EQ(bytes, buffer->data());
  std::memset(bytes, 0xAB, 16);
  EXPECT_EQ(buffer->data()[15], 0xAB);

  // A buffer made from a vector counts the vector's elements as content at once, so its length
  // starts at 3 and not at 0.
  com_ptr<IBuffer> adopted = make<orvelle::ByteBuffer>(std::vector<uint8_t>{1, 2, 3});
  EXPECT_EQ(orvelle::buffer_capacity(adopted.get()), 3u);
  EXPECT_EQ(orvelle::buffer_length(adopted.get()), 3u);
  EXPECT_EQ(std::memcmp(orvelle::buffer_bytes(adopted.get()), "\1\2\3", 3), 0);
}

TEST(StorageFileTest, OpenFailuresGiveTheirHresults) {
  TempDir dir;
  write_file(dir.file("file.bin"), pattern(10));
  ASSERT_EQ(::mkfifo(dir.file("pipe").c_str(), 0644), 0);
  // The explicit length 2 keeps the NUL, where a plain literal would end. The part before the NUL
  // names an existing file, so code that cut the path there would open it and return S_OK instead
  // of refusing.
  const std::u16string nul = wide(dir.file("file.bin")).view().data() + std::u16string(u"\0x", 2);
  // 0xD800 is the first half of a surrogate pair, and with no second half after it the text has no
  // valid UTF-8 form to hand to the system.
  const std::u16string lone_surrogate = wide(dir.path()).view().data() + std::u16string(u"/\xD800");

  // A missing file and a missing folder both fail with ENOENT on POSIX, yet they expect different
  // codes here: 0x80070002 for the file, 0x80070003 for the folder. The closing S_OK case shows
  // that the refusals come from the paths and not from the helper.
  struct Case {
    const char* what;
    hstring path;
    HRESULT expected;
  } cases[] = {
      {"missing file", wide(dir.file("missing.bin")), static_cast<HRESULT>(0x80070002)},
      {"missing folder", wide(dir.file("no-such-folder/file.bin")),
       static_cast<HRESULT>(0x80070003)},
      {"file used as a folder", wide(dir.file("file.bin/inner")), static_cast<HRESULT>(0x80070003)},
      {"a folder", wide(dir.path()), E_INVALIDARG},
      {"a pipe (must not wait for a writer)", wide(dir.file("pipe")), E_INVALIDARG},
      {"a character device", u"/dev/null", E_INVALIDARG},
      {"relative path", u"relative/file.bin", E_INVALIDARG},
      {"empty path", hstring(), E_INVALIDARG},
      {"NUL inside the path", hstring(nul), E_INVALIDARG},
      {"unpaired surrogate", hstring(lone_surrogate), E_INVALIDARG},
      {"regular file", wide(dir.file("file.bin")), S_OK},
  };
  for (const Case& c : cases) EXPECT_EQ(open_error(c.path), c.expected) << c.what;
}

TEST(StorageFileTest, OpenReadFindsTheFileAnewAndKeepsThePath) {
  TempDir dir;
  const std::string path = dir.file("gone.bin");
  write_file(path, pattern(10));
  com_ptr<IStorageFile> file = find_file(wide(path));
  hstring got;
  ASSERT_EQ(file->get_Path(got.put()), S_OK);
  EXPECT_EQ(got.view(), wide(path).view());

  // The file goes away between the lookup and the opening. Had the opening reused a descriptor
  // kept from the lookup, the unlinked file would still be readable and the result would be S_OK.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  com_ptr<IAsyncOperation<IRandomAccessStream*>> op;
  ASSERT_EQ(file->OpenReadAsync(op.put()), S_OK);
  EXPECT_EQ(error_of(op), static_cast<HRESULT>(0x80070002));
}

TEST(StorageFileTest, NoAccessIsAccessDenied) {
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);  // the denial must come from the file alone
  const std::string locked = dir.file("locked.bin"), open = dir.file("open.bin");
  write_file(locked, pattern(10));
  write_file(open, pattern(10));
  ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
  // An ordinary user can test the whole chain. The readable sibling in the same folder shows that
  // the denial comes from the locked file's mode.
  if (::geteuid() != 0) {
    EXPECT_EQ(open_error(wide(locked)), E_ACCESSDENIED);
    EXPECT_EQ(open_error(wide(open)), S_OK);
    return;
  }
  // Root may read anything. A thread whose file-system user is an unprivileged one may not;
  // opening happens on pool threads, so this checks the opening step on such a thread.
  auto open_as_nobody = [](const std::string& path, bool* dropped) {
    HRESULT hr = S_OK;
    // On Linux the file-system user belongs to a single thread, so a thread of its own leaves the
    // test's thread with its rights. setfsuid returns the previous user whether or not it worked;
    // the second call passes an invalid id, changes nothing and so reveals the user now in force.
    // join() makes hr and *dropped ready to read afterwards.
    std::thread([&] {
      ::setfsuid(65534);
      *dropped = ::setfsuid(static_cast<uid_t>(-1)) == 65534;
      if (*dropped) {
        // An exception escaping a thread's function would terminate the process, so it is turned
        // into its HRESULT inside the thread.
        try {
          orvelle::posix_file::open_for_read(path);
        } catch (...) {
          hr = orvelle::to_hresult();
        }
      }
      ::setfsuid(0);
    }).join();
    return hr;
  };
  bool dropped = false;
  const HRESULT locked_hr = open_as_nobody(locked, &dropped);
  // This has to come before the result is looked at: when the user could not be changed nothing
  // was opened, and locked_hr is still its initial S_OK.
  if (!dropped) GTEST_SKIP() << "running as root without the right to change the file-system user";
  EXPECT_EQ(locked_hr, E_ACCESSDENIED);
  EXPECT_EQ(open_as_nobody(open, &dropped), S_OK);
}

TEST(PosixErrorTest, TranslatesCausesLikeWindows) {
  // Zero, meaning no error recorded, and a code without a translation of its own, such as
  // EHWPOISON, both give E_FAIL, so a failure path can't turn into success by way of an odd errno.
  struct Case {
    int error;
    HRESULT expected;
  } cases[] = {
      {ENOENT, static_cast<HRESULT>(0x80070002)},
      {ENOTDIR, static_cast<HRESULT>(0x80070003)},
      {EACCES, E_ACCESSDENIED},
      {EPERM, E_ACCESSDENIED},
      {EISDIR, E_INVALIDARG},
      {EMFILE, static_cast<HRESULT>(0x80070004)},
      {ENOMEM, E_OUTOFMEMORY},
      {ESTALE, static_cast<HRESULT>(0x80070323)},
      {0, E_FAIL},
      {EHWPOISON, E_FAIL},
  };
  for (const Case& c : cases)
    EXPECT_EQ(orvelle::hresult_from_errno(c.error), c.expected) << c.error;
  // With a path given, ENOENT is refined by whether the parent folder exists. /no-such-folder-here
  // doesn't, which gives the folder code; /tmp does, so in the next check it is the file that is
  // missing.
  EXPECT_EQ(orvelle::hresult_from_errno(ENOENT, "/no-such-folder-here/file"),
            static_cast<HRESULT>(0x80070003));
  EXPECT_EQ(orvelle::hresult_from_errno(ENOENT, "/tmp/no-such-file-here"),
            static_cast<HRESULT>(0x80070002));
}

TEST(FileStreamTest, ReadSeekAndSizeCases) {
  TempDir dir;
  const std::vector<uint8_t> content = pattern(1000);
  write_file(dir.file("data.bin"), content);
  com_ptr<IRandomAccessStream> stream = open_stream(dir.file("data.bin"));
  EXPECT_EQ(size(stream), 1000u);
  EXPECT_EQ(position(stream), 0u);

  // The expected count is the smaller of `count` and what remains after `seek`: 950 with 100
  // leaves 50. Seeking to or past the end is allowed and the read then yields 0 bytes without an
  // error, even at INT64_MAX, the highest position accepted.
  struct Case {
    uint64_t seek;
    uint32_t count;
    InputStreamOptions options;
    uint32_t expected;  // bytes read, starting at `seek`
  } cases[] = {
      {0, 100, InputStreamOptions::None, 100},      {900, 100, InputStreamOptions::None, 100},
      {950, 100, InputStreamOptions::None, 50},     {950, 100, InputStreamOptions::Partial, 50},
      {999, 1, InputStreamOptions::ReadAhead, 1},   {1000, 10, InputStreamOptions::None, 0},
      {5000, 10, InputStreamOptions::Partial, 0},   {10, 0, InputStreamOptions::None, 0},
      {INT64_MAX, 10, InputStreamOptions::None, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "seek " << c.seek << " count " << c.count);
    ASSERT_EQ(stream->Seek(c.seek), S_OK);
    const std::vector<uint8_t> got = read(stream, c.count, c.options);
    ASSERT_EQ(got.size(), c.expected);
    // For seeks past the end, content.begin() + c.seek would lie outside the vector, so the
    // comparison is made only when bytes came back.
    if (c.expected > 0) {
      EXPECT_TRUE(std::equal(got.begin(), got.end(), content.begin() + c.seek));
    }
    // The position moves by the bytes read, not by those asked for: 950 plus 50 gives 1000, and a
    // read past the end leaves it where the seek put it.
    EXPECT_EQ(position(stream), c.seek + c.expected);
  }

  // Reads follow on from each other.
  ASSERT_EQ(stream->Seek(0), S_OK);
  // Declarators are evaluated in order, so `first` takes bytes 0 to 599 and `second` gets the
  // remaining 400 of its 600.
  const std::vector<uint8_t> first = read(stream, 600), second = read(stream, 600);
  ASSERT_EQ(first.size() + second.size(), 1000u);
  EXPECT_TRUE(std::equal(second.begin(), second.end(), content.begin() + 600));

  // The size is the file's size now.
  write_file(dir.file("data.bin"), pattern(1500));
  // write_file refilled the same file, so the open stream must ask for the size again; a value
  // remembered from opening would still be 1000.
  EXPECT_EQ(size(stream), 1500u);
}

TEST(FileStreamTest, ReadAskedForOnAPoolWorkerIsDoneBeforeItReturns) {
  TempDir dir;
  const std::vector<uint8_t> content = pattern(5000);
  write_file(dir.file("data.bin"), content);
  com_ptr<IRandomAccessStream> stream = open_stream(dir.file("data.bin"));
  std::promise<std::pair<AsyncStatus, std::vector<uint8_t>>> seen;
  orvelle::submit_work([&] {
    com_ptr<IBuffer> buffer = make<orvelle::ByteBuffer>(3000);
    com_ptr<ReadOperation> op;
    orvelle::check_hresult(stream.as<IInputStream>()->ReadAsync(
        buffer.get(), 3000, InputStreamOptions::None, op.put()));
    AsyncStatus status = AsyncStatus::Started;
    op.as<IAsyncInfo>()->get_Status(&status);
    const uint8_t* bytes = orvelle::buffer_bytes(buffer.get());
    seen.set_value(
        {status, std::vector<uint8_t>(bytes, bytes + orvelle::buffer_length(buffer.get()))});
  });
  const auto [status, got] = seen.get_future().get();
  EXPECT_EQ(status, AsyncStatus::Completed);
  EXPECT_TRUE(got == std::vector<uint8_t>(content.begin(), content.begin() + 3000));
  EXPECT_EQ(position(stream), 3000u);
}

TEST(FileStreamTest, SparseFileBeyondFourGiB) {
  TempDir dir;
  const std::string path = dir.file("sparse.bin");
  const uint64_t file_size = 5 * GiB;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  // Extending with ftruncate leaves a hole that reads as zeros, so the file claims 5 GiB while
  // taking up little disk space.
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(file_size)), 0);
  // An offset cut to 32 bits would turn 4 GiB + 3 into 3, where the hole holds only zeros, so the
  // marker would not be found.
  ASSERT_EQ(::pwrite(fd, "ABCDEFGH", 8, static_cast<off_t>(4 * GiB + 3)), 8);
  ASSERT_EQ(::pwrite(fd, "endmark!", 8, static_cast<off_t>(file_size - 8)), 8);
  ::close(fd);

  com_ptr<IRandomAccessStream> stream = open_stream(path);
  EXPECT_EQ(size(stream), file_size);

  // Twenty bytes before the end: 12 zeros from the hole, then the 8 bytes of the end marker. The
  // request for 100 is cut to those 20.
  ASSERT_EQ(stream->Seek(file_size - 20), S_OK);
  const std::vector<uint8_t> tail = read(stream, 100);
  ASSERT_EQ(tail.size(), 20u);
  EXPECT_EQ(std::string(tail.begin() + 12, tail.end()), "endmark!");
  EXPECT_EQ(std::vector<uint8_t>(tail.begin(), tail.begin() + 12), std::vector<uint8_t>(12, 0));
  EXPECT_EQ(position(stream), file_size);

  // The same offsets through a reader, as a file upload reads its parts.
  ASSERT_EQ(stream->Seek(4 * GiB + 3), S_OK);
  com_ptr<IDataReader> reader =
      orvelle::DataReader::CreateDataReader(stream.as<IInputStream>().get());
  com_ptr<IAsyncOperation<uint32_t>> load;
  ASSERT_EQ(reader->LoadAsync(8, load.put()), S_OK);
  ASSERT_EQ(create_task(load).get(), 8u);
  char marker[8];
  ASSERT_EQ(reader->ReadBytes(8, reinterpret_cast<uint8_t*>(marker)), S_OK);
  EXPECT_EQ(std::string(marker, 8), "ABCDEFGH");
  // Loading 8 bytes moved the stream itself from 4 GiB + 3 to 4 GiB + 11; ReadBytes only took them
  // out of the reader.
  EXPECT_EQ(position(stream), 4 * GiB + 11);
}

TEST(FileStreamTest, ArgumentsClosingAndReadsInFlight) {
  TempDir dir;
  const std::vector<uint8_t> content = pattern(1000);
  write_file(dir.file("data.bin"), content);
  com_ptr<IRandomAccessStream> stream = open_stream(dir.file("data.bin"));
  com_ptr<IInputStream> input = stream.as<IInputStream>();
  com_ptr<IBuffer> small = make<orvelle::ByteBuffer>(10u);
  com_ptr<ReadOperation> op;

  // Bad arguments are refused by the call's own return value and no read is started: a null
  // buffer, then 11 bytes for a buffer with room for 10.
  EXPECT_EQ(input->ReadAsync(nullptr, 10, InputStreamOptions::None, op.put()), E_INVALIDARG);
  EXPECT_EQ(input->ReadAsync(small.get(), 11, InputStreamOptions::None, op.put()), E_INVALIDARG);
  // One past the largest signed 64-bit value. The position check below shows that the refused seek
  // did not move the stream.
  EXPECT_EQ(stream->Seek(static_cast<uint64_t>(INT64_MAX) + 1), E_INVALIDARG);
  EXPECT_EQ(stream->put_Size(10), E_ACCESSDENIED);
  EXPECT_EQ(position(stream), 0u);

  // A read started before Close ends on the file it started with, or is refused; never on
  // another file that took over the descriptor.
  com_ptr<IBuffer> buffer = make<orvelle::ByteBuffer>(1000u);
  ASSERT_EQ(input->ReadAsync(buffer.get(), 1000, InputStreamOptions::None, op.put()), S_OK);
  ASSERT_EQ(stream.as<IClosable>()->Close(), S_OK);
  // POSIX gives out the lowest free descriptor number, so opening files right after Close is
  // likely to reuse the number just freed. A read that followed the number instead of the file
  // would bring back 0xEE bytes, which the comparison with `content` would catch.
  write_file(dir.file("other.bin"), std::vector<uint8_t>(1000, 0xEE));
  com_ptr<IRandomAccessStream> other = open_stream(dir.file("other.bin"));
  // Both endings are accepted because Close races with the read. What counts is that a successful
  // read delivers all 1000 bytes of the first file.
  if (const HRESULT hr = error_of(op); hr == S_OK) {
    com_ptr<IBuffer> result;
    ASSERT_EQ(op->GetResults(result.put()), S_OK);
    ASSERT_EQ(orvelle::buffer_length(result.get()), 1000u);
    EXPECT_EQ(std::memcmp(orvelle::buffer_bytes(result.get()), content.data(), 1000), 0);
  } else {
    EXPECT_EQ(hr, RO_E_CLOSED);
  }

  uint64_t value;
  EXPECT_EQ(stream->get_Size(&value), RO_E_CLOSED);
  EXPECT_EQ(stream->get_Position(&value), RO_E_CLOSED);
  EXPECT_EQ(stream->Seek(0), RO_E_CLOSED);
  EXPECT_EQ(input->ReadAsync(buffer.get(), 10, InputStreamOptions::None, op.put()), RO_E_CLOSED);
  // Closing an already closed stream succeeds, unlike the other calls, which return RO_E_CLOSED.
  EXPECT_EQ(stream.as<IClosable>()->Close(), S_OK);
}

TEST(FileStreamTest, CancelStopsAReadAndKeepsThePosition) {
  TempDir dir;
  const std::string path = dir.file("sparse.bin");
  // 64 MiB, so that the read takes more than one step and is still under way when its first
  // progress report arrives.
  const uint32_t count = 64u << 20;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, count), 0);
  ::close(fd);
  com_ptr<IRandomAccessStream> stream = open_stream(path);
  com_ptr<IBuffer> buffer = make<orvelle::ByteBuffer>(count);
  com_ptr<ReadOperation> op;
  ASSERT_EQ(
      stream.as<IInputStream>()->ReadAsync(buffer.get(), count, InputStreamOptions::None, op.put()),
      S_OK);
  // The first progress report comes after the first step of the read; cancelling there
  // catches the read in the middle every time.
  std::atomic<int> reports{0};
  com_ptr<IAsyncInfo> info = op.as<IAsyncInfo>();
  auto progress = orvelle::make_delegate<AsyncOperationProgressHandler<IBuffer*, uint32_t>>(
      [&reports, info](ReadOperation*, uint32_t) {
        // Only the first report cancels; later ones are merely counted. The counter is atomic
        // because reports may come from another thread, and it outlives the read since error_of
        // below waits for the end.
        if (reports++ == 0) info->Cancel();
      });
  ASSERT_EQ(op->put_Progress(progress.get()), S_OK);
  EXPECT_EQ(error_of(op), E_CANCELLED);
  // Bytes read before the cancel don't count: the position stays at 0, and the next read starts
  // there.
  EXPECT_EQ(position(stream), 0u);
  EXPECT_EQ(read(stream, 16).size(), 16u);  // the stream still works
  EXPECT_EQ(position(stream), 16u);
}

// An input stream under the test's control: reads stay pending until cancelled, fail, or
// yield the bytes given.
class ScriptedStream final : public orvelle::implements<ScriptedStream, IInputStream> {
 public:
  enum class Mode { hold, fail, give };
  // The test changes `mode`, `failure` and `bytes` only while no read is pending, so they need no
  // lock.
  Mode mode = Mode::give;
  HRESULT failure = S_OK;
  // The stream keeps no position, so each read in give mode starts again from the first of these
  // bytes.
  std::vector<uint8_t> bytes;
  std::atomic<int> cancels{0};

  // The caller's buffer is ignored and the data comes in a new one, so callers must use the buffer
  // the operation returns. The function is noexcept, hence the catch around its whole body that
  // turns exceptions into an HRESULT.
  HRESULT ReadAsync(IBuffer*, uint32_t count, InputStreamOptions,
                    ReadOperation** operation) noexcept override try {
    auto op = make<orvelle::async_operation<ReadOperation>>();
    com_ptr<ScriptedStream> self = get_strong();
    switch (mode) {
      case Mode::hold:
        // Nothing else completes this operation, so it stays pending until cancelled. The callback
        // holds strong references to the stream and the operation, as both are used when it runs.
        op->token().register_callback([self, op] {
          ++self->cancels;
          op->complete_canceled();
        });
        break;
      case Mode::fail:
        // The operation has already failed when it is handed out, while ReadAsync itself still
        // returns S_OK. The caller meets the error in the operation's result, as with a real read
        // that fails later.
        op->fail(failure);
        break;
      case Mode::give: {
        // Limited to what is there: with five bytes set, a count of 3 gives the first three and a
        // count of 10 gives all five.
        std::vector<uint8_t> out(bytes.begin(),
                                 bytes.begin() + std::min<size_t>(count, bytes.size()));
        op->complete(com_ptr<IBuffer>(make<orvelle::ByteBuffer>(std::move(out))));
        break;
      }
    }
    *operation = com_ptr<ReadOperation>(op).detach();
    return S_OK;
  } catch (...) {
    return orvelle::to_hresult();
  }
};

TEST(DataReaderTest, LoadsAndReadsAFile) {
  TempDir dir;
  const std::vector<uint8_t> content = pattern(1000);
  write_file(dir.file("data.bin"), content);
  com_ptr<IRandomAccessStream> stream = open_stream(dir.file("data.bin"));
  com_ptr<IDataReader> reader =
      orvelle::DataReader::CreateDataReader(stream.as<IInputStream>().get());
  auto load = [&](uint32_t count) {
    com_ptr<IAsyncOperation<uint32_t>> op;
    orvelle::check_hresult(reader->LoadAsync(count, op.put()));
    return create_task(op).get();
  };
  auto unconsumed = [&] {
    uint32_t n = 0;
    orvelle::check_hresult(reader->get_UnconsumedBufferLength(&n));
    return n;
  };

  EXPECT_EQ(load(600), 600u);
  EXPECT_EQ(position(stream), 600u);
  std::vector<uint8_t> got(1000);
  ASSERT_EQ(reader->ReadBytes(100, got.data()), S_OK);
  EXPECT_EQ(unconsumed(), 500u);
  // 500 bytes are unread, so a request for 501 is refused as a whole. The unchanged count
  // afterwards shows that no part of it was consumed.
  EXPECT_EQ(reader->ReadBytes(501, got.data() + 100), E_BOUNDS);
  EXPECT_EQ(unconsumed(), 500u);
  // A count far beyond the file loads what is left, without reserving the count.
  EXPECT_EQ(load(UINT32_MAX - 500), 400u);
  ASSERT_EQ(reader->ReadBytes(900, got.data() + 100), S_OK);
  EXPECT_EQ(got, content);
  // At the end of the stream a load succeeds with 0 bytes instead of failing.
  EXPECT_EQ(load(10), 0u);
  EXPECT_EQ(unconsumed(), 0u);

  // The reader keeps no position of its own: after a seek it loads from there.
  ASSERT_EQ(stream->Seek(990), S_OK);
  EXPECT_EQ(load(100), 10u);
  EXPECT_EQ(reader->ReadBytes(10, got.data()), S_OK);
  EXPECT_TRUE(std::equal(got.begin(), got.begin() + 10, content.begin() + 990));

  com_ptr<IAsyncOperation<uint32_t>> op;
  EXPECT_EQ(reader->LoadAsync(1, nullptr), E_POINTER);
  EXPECT_EQ(reader.as<IClosable>()->Close(), S_OK);
  EXPECT_EQ(reader->LoadAsync(1, op.put()), RO_E_CLOSED);
  // Even a read of zero bytes, which needs no data and no pointer, is refused once the reader is
  // closed.
  EXPECT_EQ(reader->ReadBytes(0, nullptr), RO_E_CLOSED);
  EXPECT_EQ(size(stream), 1000u);  // closing the reader leaves the stream to its owner
}

TEST(DataReaderTest, LoadsPieceAfterPieceIntoReusedBuffers) {
  // Read-out load buffers are used again: bytes still unread, or read by the caller, must
  // never be overwritten by a later load.
  TempDir dir;
  const std::vector<uint8_t> content = pattern(3000);
  write_file(dir.file("data.bin"), content);
  com_ptr<IRandomAccessStream> stream = open_stream(dir.file("data.bin"));
  com_ptr<IDataReader> reader =
      orvelle::DataReader::CreateDataReader(stream.as<IInputStream>().get());
  auto load = [&](uint32_t count) {
    com_ptr<IAsyncOperation<uint32_t>> op;
    orvelle::check_hresult(reader->LoadAsync(count, op.put()));
    return create_task(op).get();
  };
  std::vector<uint8_t> got(content.size());
  size_t at = 0;
  // Appends to `got` in file order, so a single comparison at the end exposes any byte that a
  // later load overwrote.
  auto read = [&](uint32_t n) {
    ASSERT_EQ(reader->ReadBytes(n, got.data() + at), S_OK);
    at += n;
  };
  EXPECT_EQ(load(800), 800u);
  read(800);                   // read out: its buffer is kept
  EXPECT_EQ(load(500), 500u);  // into the kept buffer
  read(200);
  EXPECT_EQ(load(700), 700u);  // 300 bytes of the kept buffer are still unread
  // Spans two loads: the 300 bytes left from the load of 500, then the 700 just loaded.
  read(1000);
  EXPECT_EQ(load(1000), 1000u);  // larger than any kept buffer
  read(400);
  read(600);
  // 800 + 500 + 700 + 1000 is the whole file of 3000 bytes, so nothing is left to load.
  EXPECT_EQ(load(100), 0u);
  EXPECT_EQ(at, content.size());
  EXPECT_EQ(got, content);
}

TEST(DataReaderTest, PendingLoadsCancelFailuresAndClose) {
  com_ptr<ScriptedStream> source = make<ScriptedStream>();
  com_ptr<IDataReader> reader = orvelle::DataReader::CreateDataReader(source.get());
  com_ptr<IAsyncOperation<uint32_t>> first, second;

  // Cancel reaches the stream's read; the reader takes loads again afterwards.
  source->mode = ScriptedStream::Mode::hold;
  ASSERT_EQ(reader->LoadAsync(10, first.put()), S_OK);
  // Only one load may be pending at a time. The second is refused by the call itself, and the
  // first stays pending, ready for the cancel below.
  EXPECT_EQ(reader->LoadAsync(10, second.put()), E_ILLEGAL_METHOD_CALL);
  ASSERT_EQ(first.as<IAsyncInfo>()->Cancel(), S_OK);
  EXPECT_EQ(error_of(first), E_CANCELLED);
  EXPECT_EQ(source->cancels.load(), 1);

  // A failing read fails the load with its error.
  source->mode = ScriptedStream::Mode::fail;
  source->failure = static_cast<HRESULT>(0x80070323);
  ASSERT_EQ(reader->LoadAsync(10, first.put()), S_OK);
  EXPECT_EQ(error_of(first), static_cast<HRESULT>(0x80070323));

  // Loads add to what is still unread.
  source->mode = ScriptedStream::Mode::give;
  source->bytes = {1, 2, 3, 4, 5};
  ASSERT_EQ(reader->LoadAsync(3, first.put()), S_OK);
  EXPECT_EQ(create_task(first).get(), 3u);
  ASSERT_EQ(reader->LoadAsync(5, first.put()), S_OK);
  EXPECT_EQ(create_task(first).get(), 5u);
  uint8_t got[8];
  ASSERT_EQ(reader->ReadBytes(8, got), S_OK);
  // The first load gave 1, 2, 3; the second started over and gave all five bytes. One ReadBytes
  // crosses from the first load into the second, in the order they were loaded.
  EXPECT_EQ(std::vector<uint8_t>(got, got + 8), (std::vector<uint8_t>{1, 2, 3, 1, 2, 3, 4, 5}));

  // Close ends a pending load instead of leaving it hanging.
  source->mode = ScriptedStream::Mode::hold;
  ASSERT_EQ(reader->LoadAsync(10, first.put()), S_OK);
  ASSERT_EQ(reader.as<IClosable>()->Close(), S_OK);
  // Close also cancels the stream's read, which brings `cancels` to 2, yet the load reports
  // RO_E_CLOSED and not E_CANCELLED, so its owner can tell the two apart.
  EXPECT_EQ(error_of(first), RO_E_CLOSED);
  EXPECT_EQ(source->cancels.load(), 2);
}

TEST(DataWriterTest, CollectsBytesAndDetachesThem) {
  com_ptr<orvelle::DataWriter> writer = make<orvelle::DataWriter>();
  const uint8_t bytes[] = {9, 8, 7, 6};
  ASSERT_EQ(writer->WriteBytes(3, bytes), S_OK);
  // A null pointer is accepted for zero bytes but refused with E_POINTER as soon as there is
  // something to copy. The refused write adds nothing: the stored length is 3 + 0 + 1 = 4.
  ASSERT_EQ(writer->WriteBytes(0, nullptr), S_OK);
  ASSERT_EQ(writer->WriteBytes(1, bytes + 3), S_OK);
  EXPECT_EQ(writer->WriteBytes(1, nullptr), E_POINTER);
  uint32_t stored = 0;
  ASSERT_EQ(writer->get_UnstoredBufferLength(&stored), S_OK);
  EXPECT_EQ(stored, 4u);

  com_ptr<IBuffer> buffer;
  ASSERT_EQ(writer->DetachBuffer(buffer.put()), S_OK);
  EXPECT_EQ(orvelle::buffer_length(buffer.get()), 4u);
  EXPECT_EQ(orvelle::buffer_capacity(buffer.get()), 4u);
  EXPECT_EQ(std::memcmp(orvelle::buffer_bytes(buffer.get()), bytes, 4), 0);

  ASSERT_EQ(writer->get_UnstoredBufferLength(&stored), S_OK);
  EXPECT_EQ(stored, 0u);
  com_ptr<IBuffer> empty;
  // Detaching empties the writer without closing it. A second detach therefore succeeds with a
  // buffer of length 0.
  ASSERT_EQ(writer->DetachBuffer(empty.put()), S_OK);
  EXPECT_EQ(orvelle::buffer_length(empty.get()), 0u);
  EXPECT_EQ(orvelle::buffer_length(buffer.get()), 4u);  // the first buffer is its own

  ASSERT_EQ(writer->Close(), S_OK);
  EXPECT_EQ(writer->WriteBytes(1, bytes), RO_E_CLOSED);
  EXPECT_EQ(writer->DetachBuffer(empty.put()), RO_E_CLOSED);
}

TEST(DataWriterTest, LargeWritesGoIntoRecycledStorage) {
  namespace recycler = orvelle::storage_recycler;
  // The writer is gone when this returns, so the returned buffer alone keeps the written bytes
  // alive.
  auto detach_written = [](const std::vector<uint8_t>& bytes) {
    com_ptr<orvelle::DataWriter> writer = make<orvelle::DataWriter>();
    orvelle::check_hresult(writer->WriteBytes(static_cast<uint32_t>(bytes.size()), bytes.data()));
    com_ptr<IBuffer> buffer;
    orvelle::check_hresult(writer->DetachBuffer(buffer.put()));
    return buffer;
  };
  // A piece after a larger one that was released: its own bytes and length only.
  std::vector<uint8_t> first(300 << 10, 0xAA);
  std::vector<uint8_t> second = pattern(200 << 10);
  com_ptr<IBuffer> a = detach_written(first);
  // Dropping the only reference releases 307200 bytes of 0xAA, whose storage the next writer may
  // receive for its 204800. Leftover 0xAA bytes or the larger length would show in the checks on
  // `b`.
  a = nullptr;
  com_ptr<IBuffer> b = detach_written(second);
  ASSERT_EQ(orvelle::buffer_length(b.get()), second.size());
  // The reported capacity is the written size, even when the storage underneath came from a larger
  // piece.
  EXPECT_EQ(orvelle::buffer_capacity(b.get()), second.size());
  EXPECT_EQ(std::memcmp(orvelle::buffer_bytes(b.get()), second.data(), second.size()), 0);
  b = nullptr;

  // What the recycler keeps: vectors in range, empty when handed out; nothing for small or
  // huge requests.
  std::vector<uint8_t> kept;
  // Large capacity with only 100 elements: what the recycler goes by is the capacity, and those
  // elements must be gone when the vector is handed out again.
  kept.reserve(recycler::max_kept);
  kept.resize(100);
  recycler::give(std::move(kept));
  std::vector<uint8_t> out = recycler::take(recycler::max_kept);
  EXPECT_TRUE(out.empty());
  EXPECT_GE(out.capacity(), recycler::max_kept);
  // Just outside either end of the kept range, take returns a vector without storage, leaving the
  // allocation to the caller.
  EXPECT_EQ(recycler::take(recycler::min_kept - 1).capacity(), 0u);
  EXPECT_EQ(recycler::take(recycler::max_kept + 1).capacity(), 0u);
  std::vector<uint8_t> huge;
  huge.reserve(recycler::max_kept + 1);
  recycler::give(std::move(huge));
  // Had the oversized vector been kept, this take could return it with a capacity of at least
  // max_kept + 1.
  EXPECT_LT(recycler::take(recycler::max_kept).capacity(), recycler::max_kept + 1);
}

}  // namespace
