// Cancel and Close at random moments of whole uploads, through the activated runtime class:
// every upload ends, with a status a cancel can give, and leaves nothing alive behind. Runs
// under ThreadSanitizer too.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <thread>

#include "KelTestSupport.h"
#include "KelUploadApp.h"
#include "orvelle/activation.h"

using namespace kel_test;

namespace {

bool IsCancelStatus(int32_t status) {
  // Completed before the cancel; stopped between stages or before a part; stopped during the
  // host lookup; stopped during a part.
  return status == 0 || status == 1 || status == -1 || status == 8;
}

// DllCanUnloadNow of the loaded library, found by its SONAME: S_OK once none of its objects is
// alive.
HRESULT LibraryCanUnload() {
  void* library = dlopen(COMPONENT_SONAME, RTLD_NOW | RTLD_NOLOAD);
  if (library == nullptr) return E_FAIL;
  auto canUnload = reinterpret_cast<DllCanUnloadNowFn>(dlsym(library, "DllCanUnloadNow"));
  const HRESULT hr = canUnload ? canUnload() : E_FAIL;
  dlclose(library);
  return hr;
}

TEST(KelUploadCancel, RandomCancelAndCloseMomentsEndEveryUpload) {
  StorageServer server({"--hosts", "2"});
  ASSERT_TRUE(server.started());
  TempDir files;
  ScopedEnv lbs("ORVELLE_KEL_LBS_URLS", server.LbsUrl());
  // Many small parts: the stepping rule keeps the first size for five parts.
  ScopedEnv partSize("ORVELLE_KEL_PART_SIZE", "65536");
  ScopedEnv partPolicy("ORVELLE_KEL_PART_POLICY", "step");
  const std::string path = files.path() + "/stress.mp3";
  WriteRandomFile(path, 1048576 + 4321, 77);
  const std::string digest = Sha256OfFile(path);

  std::mt19937 random(2024);
  // Calibrate the spread of cancel moments on one whole upload.
  auto started = std::chrono::steady_clock::now();
  {
    TaskPtr task = CreateUpload(path, Texts(u"stress/whole.mp3"), nullptr);
    ASSERT_EQ(RunUpload(task.get()).status, 0);
  }
  const auto whole = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - started);
  std::uniform_int_distribution<int64_t> moment(0, whole.count() + 2000);

  int completed = 0, stopped = 0, resumedToTheEnd = 0, closedFirst = 0;
  for (int i = 0; i < 250; ++i) {
    const bool close = i >= 200;  // the last 50 close instead of cancelling
    const std::u16string object = u"stress/" + orvelle::to_utf16(std::to_string(i)) + u".mp3";
    auto progress = orvelle::make<ProgressLog>();
    TaskPtr task = CreateUpload(path, Texts(object), progress.get());
    ASSERT_TRUE(task);
    UploadOutcome outcome;
    std::thread uploader([&] { outcome = RunUpload(task.get()); });
    std::this_thread::sleep_for(std::chrono::microseconds(moment(random)));
    if (close)
      EXPECT_EQ(task.as<IClosable>()->Close(), S_OK);
    else
      EXPECT_EQ(task->Cancel(), S_OK);
    uploader.join();
    task = nullptr;

    if (close && outcome.hr == RO_E_CLOSED) {
      // Close came before the uploading thread got to call Upload: the call is refused, as any
      // call on a closed task, and nothing was sent.
      EXPECT_TRUE(progress->values().empty()) << i;
      ++closedFirst;
      continue;
    }
    ASSERT_EQ(outcome.hr, S_OK) << i;
    EXPECT_TRUE(IsCancelStatus(outcome.status)) << i << ": " << outcome.status;
    const std::string stored = server.ObjectPath("music", orvelle::to_utf8(object));
    if (outcome.status == 0) {
      ++completed;
      EXPECT_EQ(Sha256OfFile(stored), digest) << i;
    } else {
      ++stopped;
      // Now and then the application resumes what was cancelled. A part whose exchange was
      // cancelled after its body went out may still be stored by the service after the resume
      // asked for the offset; the resume then fails once on the offset and the next one goes
      // on from the right place.
      if (i % 10 == 0 && !outcome.context.empty()) {
        UploadTexts again = Texts(object);
        again.context = outcome.context;
        int32_t status = -100;
        for (int attempt = 0; attempt < 3 && status != 0; ++attempt) {
          TaskPtr resume = CreateUpload(path, again, nullptr);
          const UploadOutcome resumed = RunUpload(resume.get());
          status = resumed.status;
          if (!resumed.context.empty()) again.context = resumed.context;
        }
        EXPECT_EQ(status, 0) << i;
        EXPECT_EQ(Sha256OfFile(stored), digest) << i;
        ++resumedToTheEnd;
      }
    }
  }
  EXPECT_GT(stopped, 0);
  std::printf("completed %d, stopped %d (%d resumed to the end), closed before the call %d\n",
              completed, stopped, resumedToTheEnd, closedFirst);

  // Nothing of the library stays alive: every object, operation and stream was released.
  HRESULT canUnload = S_FALSE;
  for (int i = 0; i < 100 && canUnload != S_OK; ++i) {
    canUnload = LibraryCanUnload();
    if (canUnload != S_OK) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(canUnload, S_OK);
}

}  // namespace
