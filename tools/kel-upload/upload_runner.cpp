#include "upload_runner.h"

#include <chrono>
#include <random>

#include "orvelle/closable.h"
#include "orvelle/hstring.h"
#include "progress_callback.h"
#include "retry_policy.h"

namespace kel_upload_tool {
namespace {

using Clock = std::chrono::steady_clock;

// The cast keeps the bits of a negative HRESULT, so E_FAIL prints as 0x80004005; ten characters
// and the terminator fit the buffer.
std::string hresultText(HRESULT hr) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<uint32_t>(hr));
  return text;
}

}  // namespace

// The job is moved into job_, so the later initialisers read job_ and not the parameter. This
// relies on job_ being declared ahead of meter_ and context_.
UploadRunner::UploadRunner(UploadJob job, orvelle::com_ptr<__IKelFileUploadTaskFactory> factory,
                           std::FILE* messages)
    : job_(std::move(job)),
      factory_(std::move(factory)),
      messages_(messages),
      meter_(messages, job_.showProgress, job_.state.size),
      context_(job_.state.context) {}

void UploadRunner::interrupt() {
  orvelle::com_ptr<__IKelFileUploadTaskPublicNonVirtuals> task;
  {
    std::lock_guard lock(mutex_);
    interrupted_ = true;
    // The copy holds its own reference, so the task stays alive even if attempt() clears current_
    // before Cancel is called.
    task = current_;
  }
  wake_.notify_all();
  // Outside the lock: Cancel returns at once, and the upload thread never waits for this one.
  if (task) task->Cancel();
}

// Takes the mutex itself; code that already holds it reads interrupted_ directly.
bool UploadRunner::interrupted() {
  std::lock_guard lock(mutex_);
  return interrupted_;
}

void UploadRunner::saveIfWanted(std::string* error) {
  if (job_.stateFile.empty()) return;
  job_.state.context = context_;
  if (lastPermille_ >= 0) job_.state.progress = lastPermille_;
  try {
    saveState(job_.stateFile, job_.state, job_.stateLock.get());
  } catch (const StateError& e) {
    *error = e.what();
  }
}

int32_t UploadRunner::onProgress(int64_t permille, const std::string& context) {
  if (firstReportOfTry_) {
    firstReportOfTry_ = false;
    // The service holds bytes under every context it made (it makes one with the first
    // part), so a resumed try that starts at 0 was given a context the service does not know.
    if (!contextOfTry_.empty() && permille == 0 && !restartTold_) {
      restartTold_ = true;
      meter_.breakLine();
      std::fprintf(messages_,
                   "kel-upload: the service does not know context %s (expired or never "
                   "made); the upload starts from the beginning\n",
                   shellQuote(contextOfTry_).c_str());
      std::fflush(messages_);
    }
  }
  if (firstPermille_ < 0) firstPermille_ = permille;
  lastPermille_ = permille;
  meter_.update(permille);
  if (!context.empty()) {
    // A part of this run was accepted: the service holds everything up to `permille` under
    // `context`. Saved before the next part goes out, so a kill at any later moment resumes
    // from here.
    acceptedThisTry_ = true;
    context_ = context;
    saveIfWanted(&stateError_);
    if (!stateError_.empty()) return -1;
  }
  return interrupted() ? -1 : 0;
}

bool UploadRunner::attempt(int32_t* status, std::string* error) {
  acceptedThisTry_ = false;
  firstReportOfTry_ = true;
  contextOfTry_ = context_;
  failure_ = FailureInfo();
  orvelle::hstring token = orvelle::hstring::from_utf8(job_.token);
  orvelle::hstring object = orvelle::hstring::from_utf8(job_.state.object);
  orvelle::hstring bucket = orvelle::hstring::from_utf8(job_.state.bucket);
  orvelle::hstring context = orvelle::hstring::from_utf8(context_);
  orvelle::hstring path = orvelle::hstring::from_utf8(job_.path);
  const KelUploadRecord record{token.get(), object.get(), bucket.get(), context.get(), nullptr};
  auto callback = makeProgressCallback([this](int64_t permille, const std::string& reached) {
    return onProgress(permille, reached);
  });

  orvelle::com_ptr<__IKelFileUploadTaskPublicNonVirtuals> task;
  HRESULT hr = factory_->CreateInstance(path.get(), record, callback.get(), task.put());
  if (FAILED(hr) || !task) {
    *error = "the upload library could not create an upload (HRESULT " + hresultText(hr) + ")";
    return false;
  }
  {
    std::lock_guard lock(mutex_);
    current_ = task;
    // An interrupt that came before the task was visible to interrupt().
    if (interrupted_) task->Cancel();
  }
  KelUploadRecord result{};
  hr = task->Upload(&result, status);
  {
    std::lock_guard lock(mutex_);
    current_ = nullptr;
  }
  if (SUCCEEDED(hr)) {
    // The context reached, when the run got as far as the file; an earlier stop (a failed host
    // lookup, say) gives none, and the one known before stays valid.
    uint32_t length = 0;
    const char16_t* text = WindowsGetStringRawBuffer(result.Context, &length);
    if (length > 0) context_ = orvelle::to_utf8(std::u16string_view(text, length));
  }
  KelUploadRecordClear(&result);
  if (auto info = task.try_as<IKelUploadFailureInfo>(); info && SUCCEEDED(hr)) {
    orvelle::hstring text;
    if (SUCCEEDED(info->GetLastFailureText(text.put()))) failure_.text = text.to_utf8();
    info->GetLastHttpStatus(&failure_.httpStatus);
    info->GetLastTransportValue(&failure_.transport);
  }
  if (auto closable = task.try_as<IClosable>()) closable->Close();
  if (FAILED(hr)) {
    *error = "the upload library failed (HRESULT " + hresultText(hr) + ")";
    return false;
  }
  return true;
}

RunOutcome UploadRunner::run() {
  const Clock::time_point start = Clock::now();
  Backoff backoff(std::random_device{}());
  RunOutcome outcome;
  int failuresInRow = 0;  // failed tries since the last one that got further
  int stalledInRow = 0;   // of those, the ones that waited (all but one after progress)
  int32_t status = -1;
  while (true) {
    if (interrupted()) {
      outcome.end = RunEnd::kInterrupted;
      break;
    }
    std::string error;
    if (!attempt(&status, &error)) {
      outcome.end = RunEnd::kError;
      outcome.error = error;
      outcome.statusKnown = false;
      break;
    }
    outcome.statusKnown = true;
    if (!stateError_.empty()) {
      outcome.end = RunEnd::kError;
      outcome.error = "cannot save the state: " + stateError_;
      break;
    }
    if (status == 0) {
      outcome.end = RunEnd::kComplete;
      break;
    }
    if (interrupted()) {
      outcome.end = RunEnd::kInterrupted;
      break;
    }
    if (!shouldRetry(status, failure_)) {
      outcome.end = RunEnd::kFailed;
      break;
    }
    outcome.retryable = true;
    // A try that got a part accepted moved the upload on: the retry budget starts again, and
    // the next try starts at once (a connection dropped in the middle of a long upload costs
    // no pause); the pause grows only over tries in a row that got nowhere.
    if (acceptedThisTry_) {
      failuresInRow = 0;
      stalledInRow = 0;
    }
    if (failuresInRow >= job_.retries) {
      outcome.end = RunEnd::kFailed;
      break;
    }
    ++failuresInRow;
    const std::chrono::milliseconds pause =
        acceptedThisTry_ ? std::chrono::milliseconds(0) : backoff.delay(++stalledInRow);
    meter_.breakLine();
    const std::string cause = failure_.text.empty() ? "" : " (" + failure_.text + ")";
    std::fprintf(messages_, "kel-upload: %s (status %d); retry %d of %d in %.1f s%s\n",
                 KelUploadStatusName(status), status, failuresInRow, job_.retries,
                 static_cast<double>(pause.count()) / 1000.0, cause.c_str());
    std::fflush(messages_);
    std::unique_lock lock(mutex_);
    if (wake_.wait_for(lock, pause, [this] { return interrupted_; })) {
      outcome.end = RunEnd::kInterrupted;
      break;
    }
  }
  meter_.breakLine();

  outcome.result.status = status;
  outcome.result.context = context_;
  outcome.failure = failure_;
  const int64_t size = job_.state.size;
  const int64_t reached = outcome.end == RunEnd::kComplete ? 1000 : lastPermille_;
  if (firstPermille_ >= 0 && size > 0)
    outcome.result.bytes = bytesOfPermille(size, reached) - bytesOfPermille(size, firstPermille_);
  outcome.result.seconds = std::chrono::duration<double>(Clock::now() - start).count();

  if (!job_.stateFile.empty()) {
    if (outcome.end == RunEnd::kComplete) {
      // Nothing is left to resume; removed while still locked, so that no other run picks
      // it up in between.
      std::remove(job_.stateFile.c_str());
      if (job_.stateLock) job_.stateLock->release();
    } else if (stateError_.empty()) {
      std::string error;
      saveIfWanted(&error);
      if (!error.empty() && outcome.error.empty())
        outcome.error = "cannot save the state: " + error;
    }
  }
  return outcome;
}

}  // namespace kel_upload_tool
