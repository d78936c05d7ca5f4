// Whole uploads through the activated runtime class, as an application makes them, to the
// development storage service on loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "KelTestSupport.h"
#include "KelUploadApp.h"
#include "orvelle/memory.h"
#include "orvelle/utf.h"
#include "testing/debug_capture.h"

using namespace kel_test;

namespace {

using orvelle::test::DebugCapture;

// Gives each test its own directory, and a server once the test calls Serve. Tests that need no
// server skip that call and control the lookup URLs themselves.
class KelUploadTest : public ::testing::Test {
 protected:
  // Starts the service and points the library at it.
  void Serve(std::vector<std::string> args = {}) {
    server_ = std::make_unique<StorageServer>(std::move(args));
    ASSERT_TRUE(server_->started());
    // Comes after the start check because the URL is taken from the running server. Tasks created
    // later are pointed at it through this variable.
    lbs_ = std::make_unique<ScopedEnv>("ORVELLE_KEL_LBS_URLS", server_->LbsUrl());
  }
  std::string MakeFile(const std::string& name, int64_t size, uint32_t seed = 1) {
    const std::string path = files_.path() + "/" + name;
    WriteRandomFile(path, size, seed);
    return path;
  }
  // Path under which the server keeps a finished object. Tests compare its hash with the source,
  // or take its absence as proof that no object was completed.
  std::string Stored(const std::u16string& object, const std::u16string& bucket = u"music") {
    return server_->ObjectPath(orvelle::to_utf8(bucket), orvelle::to_utf8(object));
  }
  // Uploads `path` with new objects, each resuming from the context the last one reached,
  // until one succeeds; the statuses of all attempts.
  std::vector<int32_t> UploadWithResumes(const std::string& path, UploadTexts texts,
                                         int maxAttempts) {
    std::vector<int32_t> statuses;
    for (int attempt = 0; attempt < maxAttempts; ++attempt) {
      TaskPtr task = CreateUpload(path, texts, nullptr);
      EXPECT_TRUE(task);
      if (!task) break;
      const auto started = std::chrono::steady_clock::now();
      const UploadOutcome outcome = RunUpload(task.get());
      // A hang-bound, not a speed goal: every failing exchange must give up by itself.
      EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
      EXPECT_EQ(outcome.hr, S_OK);
      statuses.push_back(outcome.status);
      if (outcome.status == 0) break;
      // An attempt that returns no context keeps the earlier one, so progress already made is not
      // thrown away. The texts are passed by value, which leaves the caller's copy unchanged.
      if (!outcome.context.empty()) texts.context = outcome.context;
    }
    return statuses;
  }

  // Members are destroyed in reverse order: the environment setting first, then the server it
  // points to, then the directory with the files.
  TempDir files_;
  std::unique_ptr<StorageServer> server_;
  std::unique_ptr<ScopedEnv> lbs_;
};

TEST_F(KelUploadTest, ActivationGivesTheRuntimeClassWithItsInterfaces) {
  Serve();
  auto factory = UploadFactory();
  orvelle::hstring name;
  ASSERT_EQ(factory->GetRuntimeClassName(name.put()), S_OK);
  EXPECT_EQ(name.to_utf8(), "OrvelleKel.__KelFileUploadTaskActivationFactory");
  orvelle::com_ptr<IActivationFactory> plain = factory.as<IActivationFactory>();
  orvelle::com_ptr<IInspectable> none;
  // The plain factory interface cannot make a task, since a task needs the arguments that
  // CreateInstance takes. The out pointer must stay empty on this failure.
  EXPECT_EQ(plain->ActivateInstance(none.put()), E_NOTIMPL);
  EXPECT_FALSE(none);
  KelUploadRecord empty{};
  EXPECT_EQ(factory->CreateInstance(nullptr, empty, nullptr, nullptr), E_POINTER);

  TaskPtr task = CreateUpload(MakeFile("a.mp3", 10), Texts(u"a.mp3"), nullptr);
  ASSERT_TRUE(task);
  ASSERT_EQ(task->GetRuntimeClassName(name.put()), S_OK);
  EXPECT_EQ(name.to_utf8(), "OrvelleKel.KelFileUploadTask");
  uint32_t count = 0;
  GUID* iids = nullptr;
  ASSERT_EQ(task->GetIids(&count, &iids), S_OK);
  ASSERT_GE(count, 2u);
  // The class's own interface has to come first in the list; the order of the others is left open,
  // so IClosable is searched for.
  EXPECT_TRUE(iids[0] == __IKelFileUploadTaskPublicNonVirtuals::iid);
  bool closable = false;
  for (uint32_t i = 0; i < count; ++i) closable = closable || iids[i] == IClosable::iid;
  EXPECT_TRUE(closable);
  // GetIids hands the array to the caller, who must free it with the COM task allocator.
  CoTaskMemFree(iids);
  EXPECT_TRUE(task.try_as<IWeakReferenceSource>());
  EXPECT_TRUE(task.try_as<IAgileObject>());

  int32_t status = 0;
  EXPECT_EQ(task->Upload(nullptr, &status), E_POINTER);
  orvelle::com_ptr<IClosable> close = task.as<IClosable>();
  EXPECT_EQ(close->Close(), S_OK);
  // Closing twice is allowed and succeeds both times.
  EXPECT_EQ(close->Close(), S_OK);
  KelUploadRecord result{};
  // The value 1 is no real string handle. Upload must replace it without reading or freeing it,
  // because an out field holds garbage on entry.
  result.Context = reinterpret_cast<HSTRING>(1);  // left over from the caller: overwritten
  status = 42;
  EXPECT_EQ(task->Upload(&result, &status), RO_E_CLOSED);
  EXPECT_EQ(result.Context, nullptr);
  // Unlike the record, the status is left alone when the call is refused, so callers must check
  // the HRESULT before they read it.
  EXPECT_EQ(status, 42);
  EXPECT_EQ(task->Cancel(), RO_E_CLOSED);
}

TEST_F(KelUploadTest, NewUploadStoresTheFileAndReportsProgress) {
  Serve();
  // Four parts of the first size (1 MiB): under the stepping rule the size grows only after six.
  ScopedEnv partPolicy("ORVELLE_KEL_PART_POLICY", "step");
  const std::string path = MakeFile("song.mp3", 3 * 1048576 + 123);
  for (const bool withCallback : {true, false}) {
    SCOPED_TRACE(withCallback ? "with callback" : "without callback");
    const std::u16string object = withCallback ? u"new/with.mp3" : u"new/without.mp3";
    auto progress = orvelle::make<ProgressLog>();
    TaskPtr task = CreateUpload(path, Texts(object, u"test-token", u"kept aside"),
                                withCallback ? progress.get() : nullptr);
    ASSERT_TRUE(task);
    const UploadOutcome outcome = RunUpload(task.get());
    ASSERT_EQ(outcome.hr, S_OK);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_FALSE(outcome.context.empty());
    EXPECT_TRUE(outcome.otherFieldsEmpty);
    EXPECT_EQ(Sha256OfFile(Stored(object)), Sha256OfFile(path));
    if (!withCallback) {
      EXPECT_TRUE(progress->values().empty());
      continue;
    }
    const std::vector<int64_t> values = progress->values();
    ASSERT_GE(values.size(), 5u);  // four parts and the end
    EXPECT_EQ(values.front(), 0);
    EXPECT_EQ(values.back(), 1000);
    for (size_t i = 1; i < values.size(); ++i) EXPECT_LE(values[i - 1], values[i]);
    const std::vector<std::u16string> contexts = progress->contexts();
    EXPECT_TRUE(contexts.front().empty());  // nothing accepted yet
    EXPECT_EQ(contexts.back(), outcome.context);
    EXPECT_FALSE(progress->nonContextFields());
  }
}

TEST_F(KelUploadTest, CancelledUploadResumesByContextWithANewObject) {
  Serve();
  // Many small parts: the stepping rule keeps the first size for five parts.
  ScopedEnv partSize("ORVELLE_KEL_PART_SIZE", "65536");
  ScopedEnv partPolicy("ORVELLE_KEL_PART_POLICY", "step");
  const std::string path = MakeFile("long.flac", 2 * 1048576 + 17, 7);
  const UploadTexts texts = Texts(u"resumed.flac");

  auto progress = orvelle::make<ProgressLog>();
  TaskPtr first = CreateUpload(path, texts, progress.get());
  ASSERT_TRUE(first);
  __IKelFileUploadTaskPublicNonVirtuals* raw = first.get();
  progress->onCall = [raw](int call, int32_t*) {
    if (call == 5) raw->Cancel();  // four parts are in
    return S_OK;
  };
  const UploadOutcome cancelled = RunUpload(first.get());
  ASSERT_EQ(cancelled.hr, S_OK);
  EXPECT_EQ(cancelled.status, 1);
  ASSERT_FALSE(cancelled.context.empty());
  EXPECT_FALSE(std::filesystem::exists(Stored(texts.object)));
  // A cancel is never withdrawn.
  EXPECT_EQ(RunUpload(first.get()).status, 1);

  UploadTexts again = texts;
  again.context = cancelled.context;
  auto resumedProgress = orvelle::make<ProgressLog>();
  TaskPtr second = CreateUpload(path, again, resumedProgress.get());
  const UploadOutcome resumed = RunUpload(second.get());
  ASSERT_EQ(resumed.hr, S_OK);
  EXPECT_EQ(resumed.status, 0);
  EXPECT_EQ(Sha256OfFile(Stored(texts.object)), Sha256OfFile(path));
  // The second run asked for the stored offset and sent only the rest.
  EXPECT_EQ(server_->LogLines("uploadContext", 1).size(), 1u);
  EXPECT_EQ(server_->LogLines("offset=0&", 1).size(), 1u);
  EXPECT_GT(resumedProgress->values().front(), 0);
}

// Host 0 answers each logged POST with 503, so the object can only be completed through host 1.
// The checks on both hosts show that the first was really tried and then left, within a single
// Upload call.
TEST_F(KelUploadTest, FailsOverToTheNextHost) {
  Serve({"--hosts", "2", "--faults", "503:1.0@0"});
  const std::string path = MakeFile("over.mp3", 1048576 + 5);
  TaskPtr task = CreateUpload(path, Texts(u"over.mp3"), nullptr);
  const UploadOutcome outcome = RunUpload(task.get());
  ASSERT_EQ(outcome.hr, S_OK);
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(Sha256OfFile(Stored(u"over.mp3")), Sha256OfFile(path));
  EXPECT_FALSE(server_->LogLines("POST /h/0/", 1).empty());
  for (const std::string& line : server_->LogLines("POST /h/0/"))
    EXPECT_NE(line.find(" 503 "), std::string::npos) << line;
  EXPECT_FALSE(server_->LogLines("POST /h/1/", 1).empty());
}

// Faults that end an exchange without a reply: the upload fails, and resuming by context
// completes it with exactly the file's bytes.
class KelUploadFaultTest : public KelUploadTest,
                           public ::testing::WithParamInterface<const char*> {};

TEST_P(KelUploadFaultTest, ResumesToACompleteObject) {
  Serve({"--faults", GetParam()});
  // Many small parts: the stepping rule keeps the first size for five parts.
  ScopedEnv partSize("ORVELLE_KEL_PART_SIZE", "65536");
  ScopedEnv partPolicy("ORVELLE_KEL_PART_POLICY", "step");
  ScopedEnv stall("ORVELLE_HTTP_STALL_TIMEOUT_S", "1");
  const std::string path = MakeFile("fault.ogg", 1048576 + 999, 3);
  const std::vector<int32_t> statuses = UploadWithResumes(path, Texts(u"fault.ogg"), 80);
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.back(), 0);
  EXPECT_GT(statuses.size(), 1u) << "the fault never hit";
  for (size_t i = 0; i + 1 < statuses.size(); ++i) {
    // The failures a resume can mend: a request without a response, a failed part, no
    // answer to the offset query.
    EXPECT_TRUE(statuses[i] == 11 || statuses[i] == 8 || statuses[i] == 7) << statuses[i];
  }
  EXPECT_EQ(Sha256OfFile(Stored(u"fault.ogg")), Sha256OfFile(path));
}

// Each string goes to the server's --faults option as it stands and runs as a test of its own.
INSTANTIATE_TEST_SUITE_P(Faults, KelUploadFaultTest,
                         ::testing::Values("lost-reply:0.3,seed=3", "drop:0.3,seed=5",
                                           "stall:0.15,seed=11"));

TEST_F(KelUploadTest, WrongTokenIsRefusedAndNoTokenIsEverLogged) {
  Serve({"--token", "right-token-7f3a"});
  ScopedEnv debug("ORVELLE_DEBUG_OUTPUT", "1");
  // Spans both uploads, so the search for tokens covers the refused one and the accepted one.
  DebugCapture capture;
  const std::string path = MakeFile("t.mp3", 200000);
  TaskPtr wrong = CreateUpload(path, Texts(u"t.mp3", u"wrong-token-91c2"), nullptr);
  const UploadOutcome refused = RunUpload(wrong.get());
  ASSERT_EQ(refused.hr, S_OK);
  EXPECT_EQ(refused.status, 8);
  EXPECT_FALSE(std::filesystem::exists(Stored(u"t.mp3")));

  TaskPtr right = CreateUpload(path, Texts(u"t.mp3", u"right-token-7f3a"), nullptr);
  EXPECT_EQ(RunUpload(right.get()).status, 0);
  EXPECT_EQ(Sha256OfFile(Stored(u"t.mp3")), Sha256OfFile(path));

  const std::string debugText = capture.text();
  // Shows that debug output was on and captured. Without this check the two searches below would
  // also pass on empty text.
  EXPECT_NE(debugText.find("Invalid Token"), std::string::npos) << debugText;
  EXPECT_EQ(debugText.find("wrong-token-91c2"), std::string::npos);
  EXPECT_EQ(debugText.find("right-token-7f3a"), std::string::npos);
}

// The failure interface, reached from the task by QueryInterface as an application reaches it:
// what the last Upload failed on, in words and numbers, and nothing after a success.
TEST_F(KelUploadTest, FailureInfoTellsWhatTheLastUploadFailedOn) {
  Serve({"--token", "right-token-7f3a", "--hosts", "1"});
  const std::string fine = MakeFile("fine.mp3", 200000);
  const std::string unreachable = "http://127.0.0.1:1/lbs";
  const struct {
    const char* what;
    std::string path;
    std::u16string token;
    std::string lbs;  // "" keeps the server's
    int32_t status;
    std::string text;  // the whole text, or its start when it ends in '*'
    int32_t httpStatus;
    int32_t transport;
  } cases[] = {
      {"wrong token", fine, u"wrong-token-91c2", "", 8,
       "part upload failed: status 403 on " + server_->url() +
           "/h/0 (transport 0): missing or wrong x-kel-token",
       403, 0},
      {"no such file", files_.path() + "/missing.mp3", u"right-token-7f3a", "", 4,
       "file stream did not open*", 0, 0},
      {"unreachable endpoint", fine, u"right-token-7f3a", unreachable, 8,
       "load-balancing query failed: status 0 on " + unreachable + " (transport -3)", 0, -3},
      {"success", fine, u"right-token-7f3a", "", 0, "", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<ScopedEnv> lbs;
    if (!c.lbs.empty()) lbs = std::make_unique<ScopedEnv>("ORVELLE_KEL_LBS_URLS", c.lbs);
    TaskPtr task = CreateUpload(c.path, Texts(u"f.mp3", c.token), nullptr);
    ASSERT_TRUE(task);
    orvelle::com_ptr<IKelUploadFailureInfo> info = task.try_as<IKelUploadFailureInfo>();
    ASSERT_TRUE(info);
    orvelle::hstring text;
    int32_t httpStatus = -1, transport = -1;
    // Before any Upload: nothing failed.
    ASSERT_EQ(info->GetLastFailureText(text.put()), S_OK);
    EXPECT_EQ(text.get(), nullptr);

    EXPECT_EQ(RunUpload(task.get()).status, c.status);
    ASSERT_EQ(info->GetLastFailureText(text.put()), S_OK);
    ASSERT_EQ(info->GetLastHttpStatus(&httpStatus), S_OK);
    ASSERT_EQ(info->GetLastTransportValue(&transport), S_OK);
    const std::string got = text.to_utf8();
    if (!c.text.empty() && c.text.back() == '*') {
      EXPECT_EQ(got.rfind(c.text.substr(0, c.text.size() - 1), 0), 0u) << got;
    } else {
      EXPECT_EQ(got, c.text);
    }
    EXPECT_EQ(got.find("token-"), std::string::npos) << got;
    EXPECT_EQ(httpStatus, c.httpStatus);
    EXPECT_EQ(transport, c.transport);

    EXPECT_EQ(info->GetLastFailureText(nullptr), E_POINTER);
    EXPECT_EQ(info->GetLastHttpStatus(nullptr), E_POINTER);
    EXPECT_EQ(info->GetLastTransportValue(nullptr), E_POINTER);
    ASSERT_EQ(task.as<IClosable>()->Close(), S_OK);
    EXPECT_EQ(info->GetLastFailureText(text.put()), RO_E_CLOSED);
    EXPECT_EQ(text.get(), nullptr);
    EXPECT_EQ(info->GetLastHttpStatus(&httpStatus), RO_E_CLOSED);
    EXPECT_EQ(info->GetLastTransportValue(&transport), RO_E_CLOSED);
  }
}

// Status 2 comes from checks on the name, extension and token that run before any network traffic.
// A missing or empty file is noticed only later, after the host lookup, and has its own status.
TEST_F(KelUploadTest, RefusesWhatCannotBeUploaded) {
  Serve();
  const std::string empty = files_.path() + "/empty.mp3";
  std::ofstream(empty).close();
  const std::string noExtension = MakeFile("noext", 100);
  // This path has an extension but an empty name, the reverse of the file above.
  const std::string noName = MakeFile(".mp3", 100);
  const std::string fine = MakeFile("fine.mp3", 100);
  const struct {
    std::string path;
    std::u16string token;
    int32_t status;
    bool asksForHosts;
  } cases[] = {
      {files_.path() + "/missing.mp3", u"t", 4, true},  // opened only after the host lookup
      {empty, u"t", 9, true},
      {noExtension, u"t", 2, false},
      {noName, u"t", 2, false},
      {fine, u"", 2, false},
  };
  size_t lookups = 0;  // host lookups the server has answered so far
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    TaskPtr task = CreateUpload(c.path, Texts(u"x.mp3", c.token), nullptr);
    const UploadOutcome outcome = RunUpload(task.get());
    ASSERT_EQ(outcome.hr, S_OK);
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_TRUE(outcome.context.empty());
    if (c.asksForHosts) ++lookups;
    // The log keeps growing over the cases, so the expected total is 1, 2, 2, 2, 2. A case refused
    // locally must not add a line.
    EXPECT_EQ(server_->LogLines("GET /lbs", lookups).size(), lookups);
  }
  EXPECT_TRUE(server_->LogLines("POST").empty());
}

TEST_F(KelUploadTest, UnconfiguredBuildFailsWithNoUploadHost) {
  // The built-in endpoints of this build lie in the reserved .invalid domain.
  unsetenv("ORVELLE_KEL_LBS_URLS");
  TaskPtr task = CreateUpload(MakeFile("u.mp3", 100), Texts(u"u.mp3"), nullptr);
  const UploadOutcome outcome = RunUpload(task.get());
  ASSERT_EQ(outcome.hr, S_OK);
  EXPECT_EQ(outcome.status, 6);
  EXPECT_TRUE(outcome.context.empty());
}

TEST_F(KelUploadTest, UnreachableEndpointFailsTheHostLookup) {
  ScopedEnv lbs("ORVELLE_KEL_LBS_URLS", "http://127.0.0.1:1/lbs,http://127.0.0.1:2/lbs");
  TaskPtr task = CreateUpload(MakeFile("u.mp3", 100), Texts(u"u.mp3"), nullptr);
  const UploadOutcome outcome = RunUpload(task.get());
  ASSERT_EQ(outcome.hr, S_OK);
  // Differs from the 6 above: there the lookup ended without a host, here the connection itself
  // failed.
  EXPECT_EQ(outcome.status, 8);  // the transport's failure ends the lookup at the first URL
}

TEST_F(KelUploadTest, NonAsciiObjectNamesArriveIntact) {
  Serve();
  // The last two agree in the low byte of every unit: they must still be two objects.
  const std::u16string objects[] = {u"Lieder/Gr\u00FC\u00DFe \u540D\u524D \U0001F3B5.mp3",
                                    u"\u0101.mp3", u"\u0201.mp3"};
  uint32_t seed = 20;
  std::vector<std::string> sources;
  for (const std::u16string& object : objects) {
    sources.push_back(MakeFile("src" + std::to_string(seed) + ".mp3", 70000 + seed, seed));
    ++seed;
    TaskPtr task = CreateUpload(sources.back(), Texts(object), nullptr);
    EXPECT_EQ(RunUpload(task.get()).status, 0);
  }
  // Compared only after all uploads are done, so an object overwritten by a later one would show
  // up here.
  for (size_t i = 0; i < std::size(objects); ++i)
    EXPECT_EQ(Sha256OfFile(Stored(objects[i])), Sha256OfFile(sources[i])) << i;
}

// The callback has two ways to stop an upload. A result of -1 with S_OK is a cancel and gives
// status 1, while a failing HRESULT comes back as the result of Upload itself. Both act on the
// first call, at progress 0, so no part is ever posted.
TEST_F(KelUploadTest, ProgressCallbackStopsOrFailsTheUpload) {
  Serve();
  const std::string path = MakeFile("p.mp3", 300000);
  {
    auto progress = orvelle::make<ProgressLog>();
    progress->onCall = [](int, int32_t* result) {
      *result = -1;
      return S_OK;
    };
    TaskPtr task = CreateUpload(path, Texts(u"p.mp3"), progress.get());
    const UploadOutcome outcome = RunUpload(task.get());
    ASSERT_EQ(outcome.hr, S_OK);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(progress->values(), std::vector<int64_t>{0});
  }
  {
    auto progress = orvelle::make<ProgressLog>();
    progress->onCall = [](int, int32_t*) { return E_ACCESSDENIED; };
    TaskPtr task = CreateUpload(path, Texts(u"p.mp3"), progress.get());
    const UploadOutcome outcome = RunUpload(task.get());
    EXPECT_EQ(outcome.hr, E_ACCESSDENIED);
    EXPECT_TRUE(outcome.context.empty());
  }
  EXPECT_TRUE(server_->LogLines("POST").empty());
}

TEST_F(KelUploadTest, TokenThatCannotBeAHeaderFailsTheUpload) {
  Serve();
  const std::string path = MakeFile("tok.mp3", 1000);
  TaskPtr task = CreateUpload(path, Texts(u"tok.mp3", u"t\r\nx-kel-token: other"), nullptr);
  // Refused before any request carrying it is sent, on every run of the same object.
  EXPECT_EQ(RunUpload(task.get()).hr, E_INVALIDARG);
  EXPECT_EQ(RunUpload(task.get()).hr, E_INVALIDARG);
  EXPECT_EQ(task.as<IClosable>()->Close(), S_OK);
  EXPECT_TRUE(server_->LogLines("GET").empty());
  EXPECT_TRUE(server_->LogLines("POST").empty());
}

TEST_F(KelUploadTest, CloseDuringUploadCancelsAndWaitsForIt) {
  // Every part stalls; only the cancel that Close makes ends the upload.
  Serve({"--faults", "stall:1.0"});
  const std::string path = MakeFile("c.mp3", 500000);
  auto progress = orvelle::make<ProgressLog>();
  // Set on the uploader thread and polled on this one, so it has to be atomic.
  std::atomic<bool> partStarting{false};
  progress->onCall = [&partStarting](int, int32_t*) {
    partStarting = true;
    return S_OK;
  };
  TaskPtr task = CreateUpload(path, Texts(u"c.mp3"), progress.get());
  std::atomic<bool> uploadReturned{false};
  // Needs no atomic: the uploader writes it, and this thread reads it only after the join.
  UploadOutcome outcome;
  std::thread uploader([&] {
    outcome = RunUpload(task.get());
    uploadReturned = true;
  });
  // Let the upload reach its stalled part.
  while (!partStarting) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The callback runs just before the part is sent, so this pause gives the request time to start
  // and stall. The check after it shows that Upload is still blocked when Close is called.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(uploadReturned.load());
  // Close cancels and releases only once the Upload has let go of everything (the sanitizer
  // builds would catch a release under its feet).
  EXPECT_EQ(task.as<IClosable>()->Close(), S_OK);
  uploader.join();
  EXPECT_EQ(outcome.hr, S_OK);
  EXPECT_EQ(outcome.status, 8);  // cancelled during a part
  EXPECT_EQ(RunUpload(task.get()).hr, RO_E_CLOSED);
}

TEST_F(KelUploadTest, CloseFromTheProgressCallbackEndsTheUploadCleanly) {
  Serve();
  // Many small parts: the stepping rule keeps the first size for five parts.
  ScopedEnv partSize("ORVELLE_KEL_PART_SIZE", "65536");
  ScopedEnv partPolicy("ORVELLE_KEL_PART_POLICY", "step");
  const std::string path = MakeFile("cb.mp3", 400000);
  auto progress = orvelle::make<ProgressLog>();
  TaskPtr task = CreateUpload(path, Texts(u"cb.mp3"), progress.get());
  __IKelFileUploadTaskPublicNonVirtuals* raw = task.get();
  progress->onCall = [raw](int call, int32_t*) {
    if (call == 2) {
      orvelle::com_ptr<IClosable> closable;
      raw->QueryInterface(IClosable::iid, closable.put_void());
      closable->Close();
    }
    return S_OK;
  };
  const UploadOutcome outcome = RunUpload(task.get());
  ASSERT_EQ(outcome.hr, S_OK);
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(progress->values().size(), 2u);
  EXPECT_EQ(RunUpload(task.get()).hr, RO_E_CLOSED);
}

}  // namespace
