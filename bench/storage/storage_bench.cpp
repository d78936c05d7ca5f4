// Reading a file part by part through the storage classes, the way a file upload reads it
// (seek, load one part, copy it out), against plain pread into the same destination.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/data_reader.h"
#include "platform/storage_file.h"
#include "platform/task.h"

namespace {

// Both benchmarks read one 64 MiB file from start to end in each iteration, into a buffer
// allocated once before the timed loop. Creating and opening the file also happen before timing
// starts, so the results compare only the per-part cost of the storage classes and of pread. The
// size is a multiple of both part sizes: 1024 reads of 64 KiB or 64 reads of 1 MiB, with no short
// last part.
constexpr size_t file_size = 64u << 20;

// A file of file_size bytes in a folder of its own, made once per process.
const std::string& bench_file() {
  // The initializer runs on the first call only; if it throws, the next call tries again.
  static const std::string path = [] {
    const char* base = std::getenv("TMPDIR");
    std::string dir = std::string(base && *base ? base : "/tmp") + "/orvelle-storage-bench-XXXXXX";
    // mkdtemp replaces the trailing X characters in place, so it needs the string's writable
    // buffer, and dir then holds the real folder name.
    if (!::mkdtemp(dir.data())) throw std::runtime_error("mkdtemp failed");
    std::string file = dir + "/data.bin";
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<uint8_t> block(1u << 20);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i);
    // 64 writes of the 1 MiB block give exactly file_size bytes.
    for (size_t written = 0; written < file_size; written += block.size())
      if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size()))
        throw std::runtime_error("write failed");
    ::close(fd);
    std::atexit([] {
      ::unlink(path.c_str());
      ::rmdir(path.substr(0, path.rfind('/')).c_str());
    });
    return file;
  }();
  return path;
}

void BM_DataReaderParts(benchmark::State& state) {
  using namespace orvelle;
  const uint32_t part = static_cast<uint32_t>(state.range(0));
  com_ptr<IStorageFile> file =
      create_task(StorageFile::GetFileFromPathAsync(hstring::from_utf8(bench_file()))).get();
  com_ptr<IAsyncOperation<IRandomAccessStream*>> open;
  check_hresult(file->OpenReadAsync(open.put()));
  com_ptr<IRandomAccessStream> stream = create_task(open).get();
  com_ptr<IDataReader> reader = DataReader::CreateDataReader(stream.as<IInputStream>().get());
  std::vector<uint8_t> destination(part);
  for (auto _ : state) {
    // The same stream serves every iteration, so it must go back to the start first.
    check_hresult(stream->Seek(0));
    for (size_t done = 0; done < file_size; done += part) {
      com_ptr<IAsyncOperation<uint32_t>> load;
      check_hresult(reader->LoadAsync(part, load.put()));
      const uint32_t n = create_task(load).get();
      // Taking out all n loaded bytes leaves nothing buffered in the reader for the next part or
      // the next Seek.
      check_hresult(reader->ReadBytes(n, destination.data()));
    }
    benchmark::DoNotOptimize(destination.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file_size));
}
// Wall-clock time also counts waiting for asynchronous loads, which this thread's CPU time would
// miss.
BENCHMARK(BM_DataReaderParts)->Arg(64 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PreadParts(benchmark::State& state) {
  const size_t part = static_cast<size_t>(state.range(0));
  const int fd = ::open(bench_file().c_str(), O_RDONLY);
  std::vector<uint8_t> destination(part);
  for (auto _ : state) {
    // pread takes its own offset, so no seek is needed between parts or iterations.
    for (size_t done = 0; done < file_size; done += part)
      if (::pread(fd, destination.data(), part, static_cast<off_t>(done)) <= 0)
        state.SkipWithError("pread failed");
    benchmark::DoNotOptimize(destination.data());
  }
  ::close(fd);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file_size));
}
// Same part sizes and clock as the reader benchmark, so results pair up by argument.
BENCHMARK(BM_PreadParts)->Arg(64 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
