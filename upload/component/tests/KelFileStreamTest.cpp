// The file layer: KelFileStream over real files and over a file whose handle goes away, and the
// name, extension and type KelUploadFileInfo derives from a path.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <mutex>
#include <vector>

#include "KelFileStream.h"
#include "KelTestSupport.h"
#include "KelUploadFileInfo.h"
#include "platform/async_operation.h"
#include "platform/buffer.h"
#include "testing/debug_capture.h"

using namespace OrvelleKel;

namespace {

using orvelle::test::DebugCapture;

// Moves on by one character after a match, so overlapping matches count too: "aa" is found twice
// in "aaa". An empty `what` would count text.size() + 1.
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(KelFileStream, ReadsSeeksAndReportsItsStates) {
  kel_test::TempDir dir;
  const std::string path = dir.path() + "/f.mp3";
  kel_test::WriteRandomFile(path, 1000, 9);
  std::vector<char> expected(1000);
  // Reads the file without going through KelFileStream, so the comparisons do not depend on the
  // code under test.
  std::ifstream(path, std::ios::binary).read(expected.data(), 1000);

  KelFileStream stream(orvelle::hstring::from_utf8(path));
  char buffer[1000];
  // Any use of a stream that is not open gives -2, distinct from -1 for an operation that failed,
  // and leaves the last error at 0.
  EXPECT_EQ(stream.Read(buffer, 10), -2);
  EXPECT_EQ(stream.Seek(0), -2);
  EXPECT_EQ(stream.GetSize(), -2);
  stream.Close();  // nothing to close
  EXPECT_EQ(stream.GetLastError(), 0);

  ASSERT_EQ(stream.Open(), 0);
  EXPECT_EQ(stream.GetSize(), 1000);
  ASSERT_EQ(stream.Read(buffer, 4), 4);
  EXPECT_EQ(std::memcmp(buffer, expected.data(), 4), 0);
  ASSERT_EQ(stream.Seek(990), 990);
  // A count above 32 bits is cut to its low 32 bits: 2^32 + 5 asks for 5 bytes.
  ASSERT_EQ(stream.Read(buffer, (int64_t{1} << 32) + 5), 5);
  EXPECT_EQ(std::memcmp(buffer, expected.data() + 990, 5), 0);
  // The stream stands at 990 + 5 = 995 of 1000, so a request for 100 is cut to 5. The next read
  // returns 0, which means the end and not an error.
  EXPECT_EQ(stream.Read(buffer, 100), 5);  // the rest
  EXPECT_EQ(stream.Read(buffer, 100), 0);  // the end
  {
    // The capture has its own scope so that it holds the output of this one seek and nothing else.
    DebugCapture capture;
    EXPECT_EQ(stream.Seek(-1), -1);
    EXPECT_EQ(capture.text(), "Failure seeking\n");
  }
  EXPECT_EQ(stream.GetLastError(), 0);  // a failed seek is not recorded
  stream.Close();
  EXPECT_EQ(stream.Read(buffer, 10), -2);
  ASSERT_EQ(stream.Open(), 0);  // open again, from the start
  ASSERT_EQ(stream.Read(buffer, 1000), 1000);
  EXPECT_EQ(std::memcmp(buffer, expected.data(), 1000), 0);
}

TEST(KelFileStream, FailedOpenRecordsTheError) {
  kel_test::TempDir dir;
  KelFileStream stream(orvelle::hstring::from_utf8(dir.path() + "/missing.mp3"));
  DebugCapture capture;
  EXPECT_EQ(stream.Open(), -1);
  EXPECT_EQ(capture.text(), "Failed to open file.");
  // 0x80070002 is the HRESULT for a file that was not found. Sign extension to 64 bits would turn
  // it into -2147024894, which would not equal this literal.
  EXPECT_EQ(stream.GetLastError(), 0x80070002);  // zero-extended: positive
  char byte;
  // A failed open leaves the stream in the same state as one never opened.
  EXPECT_EQ(stream.Read(&byte, 1), -2);
}

// A file whose read handle can be made to fail: each read fails while `failuresLeft` lasts,
// and each open counts; opening fails once `opensAllowed` is used up.
struct FakeFileState {
  std::vector<uint8_t> bytes;
  // Atomic because reads run inside asynchronous operations, possibly on another thread than the
  // test. It keeps falling below zero after the last failure, so a test assigns it afresh.
  std::atomic<int> failuresLeft{0};
  HRESULT failure = KelFileStream::kHandleClosed;
  std::atomic<int> opens{0};
  // Counts the first open as well: a value of 1 lets the file be opened once and makes every
  // reopen fail.
  int opensAllowed = 1000;
  HRESULT sizeFailure = S_OK;      // get_Size fails with it when set
  HRESULT positionFailure = S_OK;  // get_Position fails with it when set
};

class FakeStream final
    : public orvelle::implements<FakeStream, IRandomAccessStream, IInputStream, IClosable> {
 public:
  explicit FakeStream(std::shared_ptr<FakeFileState> state) : state_(std::move(state)) {}
  HRESULT get_Size(uint64_t* value) noexcept override {
    if (FAILED(state_->sizeFailure)) return state_->sizeFailure;
    *value = state_->bytes.size();
    return S_OK;
  }
  HRESULT put_Size(uint64_t) noexcept override { return E_ACCESSDENIED; }
  HRESULT get_Position(uint64_t* value) noexcept override {
    if (FAILED(state_->positionFailure)) return state_->positionFailure;
    *value = position_;
    return S_OK;
  }
  HRESULT Seek(uint64_t position) noexcept override {
    position_ = position;
    return S_OK;
  }
  // The operation may run after this call has returned, so the lambda holds strong references to
  // the stream and the buffer until it is done.
  HRESULT ReadAsync(IBuffer* buffer, uint32_t count, InputStreamOptions,
                    IAsyncOperationWithProgress<IBuffer*, uint32_t>** operation) noexcept override {
    orvelle::com_ptr<FakeStream> self = get_strong();
    orvelle::com_ptr<IBuffer> target(buffer);
    *operation = orvelle::create_async<IAsyncOperationWithProgress<IBuffer*, uint32_t>>(
                     [self, target, count](orvelle::progress_reporter<uint32_t>,
                                           orvelle::cancellation_token) {
                       // fetch_sub returns the value before the decrement: with 1 left this read
                       // sees 1 and fails, and the next sees 0 and succeeds. The throw comes
                       // before the position changes, so a failed read consumes nothing.
                       if (self->state_->failuresLeft.fetch_sub(1) > 0)
                         orvelle::throw_hresult(self->state_->failure);
                       const uint64_t size = self->state_->bytes.size();
                       // Seek accepts any position, so the start is limited to the size; otherwise
                       // size - start would wrap around to a huge unsigned number.
                       const uint64_t start = std::min<uint64_t>(self->position_, size);
                       const uint32_t n =
                           static_cast<uint32_t>(std::min<uint64_t>(count, size - start));
                       std::memcpy(orvelle::buffer_bytes(target.get()),
                                   self->state_->bytes.data() + start, n);
                       // The length is how the reader learns the number of bytes it got; it is 0
                       // at the end of the data.
                       orvelle::check_hresult(target->put_Length(n));
                       self->position_ = start + n;
                       return target;
                     })
                     .detach();
    return S_OK;
  }
  HRESULT Close() noexcept override { return S_OK; }

 private:
  std::shared_ptr<FakeFileState> state_;
  // Belongs to the stream and not to the shared state, so a reopened stream starts at 0 and the
  // code under test has to restore the old position itself.
  uint64_t position_ = 0;
};

class FakeFile final : public orvelle::implements<FakeFile, IStorageFile> {
 public:
  explicit FakeFile(std::shared_ptr<FakeFileState> state) : state_(std::move(state)) {}
  HRESULT get_Path(HSTRING* value) noexcept override {
    *value = nullptr;
    return S_OK;
  }
  HRESULT OpenReadAsync(IAsyncOperation<IRandomAccessStream*>** operation) noexcept override {
    std::shared_ptr<FakeFileState> state = state_;
    *operation = orvelle::create_async<IAsyncOperation<IRandomAccessStream*>>([state] {
                   // fetch_add counts the attempt before it is judged, so `opens` includes refused
                   // ones: with one open allowed, the second attempt sees 1, fails and leaves the
                   // count at 2.
                   if (state->opens.fetch_add(1) >= state->opensAllowed)
                     orvelle::throw_hresult(E_ACCESSDENIED);
                   return orvelle::com_ptr<IRandomAccessStream>(orvelle::make<FakeStream>(state));
                 }).detach();
    return S_OK;
  }

 private:
  std::shared_ptr<FakeFileState> state_;
};

// Ignores the path it is given. Each lookup makes a new file object over the same state, so the
// counters carry on across a reopen whether or not it looks the file up again.
KelFileStream::FindFile FindFake(std::shared_ptr<FakeFileState> state) {
  return [state](const orvelle::hstring&) {
    return orvelle::com_ptr<IAsyncOperation<IStorageFile*>>(
        orvelle::create_async<IAsyncOperation<IStorageFile*>>(
            [state] { return orvelle::com_ptr<IStorageFile>(orvelle::make<FakeFile>(state)); }));
  };
}

// The platform failing under GetSize or under a read's position comes back as -1 with its
// HRESULT recorded, never as an exception through the engine's stream interface.
TEST(KelFileStream, PlatformFailuresAreReturnedAsValues) {
  auto state = std::make_shared<FakeFileState>();
  state->bytes.assign(300, 7);
  KelFileStream stream(u"/fake/file.mp3", FindFake(state));
  ASSERT_EQ(stream.Open(), 0);
  DebugCapture capture;
  state->sizeFailure = E_ACCESSDENIED;
  EXPECT_EQ(stream.GetSize(), -1);
  EXPECT_EQ(stream.GetLastError(), 0x80070005);
  state->positionFailure = E_UNEXPECTED;
  uint8_t buffer[10];
  EXPECT_EQ(stream.Read(buffer, 10), -1);
  EXPECT_EQ(stream.GetLastError(), 0x8000FFFF);
  // Exactly one message shows that the read was not repeated after this kind of failure and that
  // the failed GetSize did not log the same text.
  EXPECT_EQ(Count(capture.text(), "Failure while reading block\n"), 1u);

  // Neither failure is sticky: once the platform works again, the same open stream does too.
  state->sizeFailure = S_OK;
  state->positionFailure = S_OK;
  EXPECT_EQ(stream.GetSize(), 300);
  EXPECT_EQ(stream.Read(buffer, 10), 10);
}

// `opens` includes the first open. With 3 failures the read succeeds on its fourth attempt after
// three reopens, giving 4 opens; with 4 failures that attempt fails too and the result is -1.
TEST(KelFileStream, ReopensAFileWhoseHandleWentAwayAFewTimesAtMost) {
  const struct {
    int failures;
    HRESULT failure;
    int opensAllowed;
    int64_t result;
    int opens;
    size_t reopenFailures;
  } cases[] = {
      {0, KelFileStream::kHandleClosed, 1000, 50, 1, 0},
      {1, KelFileStream::kHandleClosed, 1000, 50, 2, 0},
      {3, KelFileStream::kHandleClosed, 1000, 50, 4, 0},
      {4, KelFileStream::kHandleClosed, 1000, -1, 4, 0},    // three reopens, then give up
      {100, KelFileStream::kHandleClosed, 1000, -1, 4, 0},  // never an endless loop
      {1, E_ACCESSDENIED, 1000, -1, 1, 0},                  // other failures: no reopen
      {1, KelFileStream::kHandleClosed, 1, -1, 2, 1},       // the reopen fails
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.failures << " failures, opens allowed " << c.opensAllowed);
    auto state = std::make_shared<FakeFileState>();
    // Neighbouring bytes differ and the pattern repeats only after 256 bytes, so data read from a
    // wrong offset, such as 0 instead of 100, does not match.
    for (int i = 0; i < 300; ++i) state->bytes.push_back(static_cast<uint8_t>(i * 7));
    state->failure = c.failure;
    state->opensAllowed = c.opensAllowed;
    KelFileStream stream(u"/fake/file.mp3", FindFake(state));
    ASSERT_EQ(stream.Open(), 0);
    ASSERT_EQ(stream.Seek(100), 100);
    // Set after Open and Seek, so the whole allowance is left for the read under test.
    state->failuresLeft = c.failures;
    DebugCapture capture;
    uint8_t buffer[50] = {};
    EXPECT_EQ(stream.Read(buffer, 50), c.result);
    EXPECT_EQ(state->opens.load(), c.opens);
    const std::string text = capture.text();
    // Each failed attempt logs once, and there are at most four: the first read and one after each
    // of three reopens.
    EXPECT_EQ(Count(text, "Failure while reading block\n"),
              static_cast<size_t>(std::min(c.failures, 4)));
    EXPECT_EQ(Count(text, "Failed to reopen file\n"), c.reopenFailures);
    if (c.result == 50) {
      // The repeated read starts where the failed one did.
      EXPECT_EQ(std::memcmp(buffer, state->bytes.data() + 100, 50), 0);
    } else if (c.reopenFailures == 0) {
      // The cast to uint32_t comes first to keep the HRESULT positive in 64 bits. This is checked
      // only when no reopen failed, so that the expected error is that of the read.
      EXPECT_EQ(stream.GetLastError(), static_cast<int64_t>(static_cast<uint32_t>(c.failure)));
    }
  }
}

// The extension is what follows the last dot of the whole path, so a dot in a directory name gives
// "dir/file". The name starts after the last '/', a backslash being an ordinary character, and
// ends at the last dot if one follows. The type ignores case, while the extension keeps it.
TEST(KelUploadFileInfo, DerivesExtensionNameAndType) {
  const struct {
    std::u16string path;
    const char* extension;
    const char* name;
    const char* type;
  } cases[] = {
      {u"/music/Song.MP3", "MP3", "Song", "audio"},
      {u"/music/a.flac", "flac", "a", "audio"},
      {u"/music/cover.jpeg", "jpeg", "cover", "image"},
      {u"/music/lyrics.lrc", "lrc", "lyrics", "txt"},
      {u"/music/clip.mp4", "mp4", "clip", "other"},
      {u"/music/noext", "", "noext", "other"},
      {u"/data/my.dir/file", "dir/file", "file", "other"},
      {u"/music/.mp3", "mp3", "", "audio"},
      {u"/a/b.tar.gz", "gz", "b.tar", "other"},
      {u"C:\\Music\\song.mp3", "mp3", "C:\\Music\\song", "audio"},
      {u"plain.TXT", "TXT", "plain", "txt"},
      {u"/m/\u540D\u524D.Wav", "Wav", "\xE5\x90\x8D\xE5\x89\x8D", "audio"},
      {u"", "", "", "other"},
  };
  for (const auto& c : cases) {
    KelUploadFileInfo info(c.path, nullptr);
    EXPECT_EQ(info.GetFileExtension(), c.extension) << c.name;
    EXPECT_EQ(info.GetFileName(), c.name);
    EXPECT_EQ(info.GetFileType(), c.type) << c.name;
  }
}

TEST(KelUploadFileInfo, KeepsTheKeyedTexts) {
  KelFileStream stream(u"/x/y.mp3");
  KelUploadFileInfo info(u"/x/y.mp3", &stream);
  EXPECT_EQ(info.GetStream(), &stream);
  EXPECT_EQ(info.GetValue(0), "");
  std::string token = "t1";
  info.SetValue(0, token);
  // SetValue takes the text out of its argument, so a caller that still needs it must make a copy
  // first.
  EXPECT_TRUE(token.empty());
  EXPECT_EQ(info.GetValue(0), "t1");
  std::string replaced = "t2";
  info.SetValue(0, replaced);
  EXPECT_EQ(info.GetValue(0), "t2");
  // Setting key 0 twice replaces its text and leaves other keys empty; an unset key reads as an
  // empty text rather than an error.
  EXPECT_EQ(info.GetValue(4), "");
}

}  // namespace
