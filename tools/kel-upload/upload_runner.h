#pragma once

// One run of kel-upload: uploads through the library's KelFileUploadTask, tries again with a
// new upload object from the last context when a resume can mend the failure, keeps the state
// file up to date after every accepted part, and stops cleanly when interrupted.

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "orvelle/OrvelleKel.h"
#include "orvelle/com_ptr.h"
#include "progress_meter.h"
#include "report.h"
#include "retry_policy.h"
#include "state_file.h"

namespace kel_upload_tool {

struct UploadJob {
  std::string path;   // full path of the file
  std::string token;  // never printed, logged or saved
  int retries = 5;    // retries after failures in a row that got no further
  bool showProgress = false;
  std::string stateFile;  // "" without --state
  UploadState state;      // bucket, object, start context and what the state file holds
  std::shared_ptr<StateLock> stateLock;  // held on stateFile for the whole run (null: none)
};

enum class RunEnd {
  kComplete,     // status 0
  kFailed,       // a final status, or the retries ran out
  kInterrupted,  // interrupt() was called
  kError,        // the library failed a call, or the state could not be saved; see error
};

struct RunOutcome {
  RunEnd end = RunEnd::kError;
  RunResult result;
  bool statusKnown = false;  // result.status is what the last Upload returned
  std::string error;    // one line, for kError and for a state that could not be saved at the end
  FailureInfo failure;  // what the library said about the last try
  bool retryable = false;  // kFailed: the failure was one that retries mend (they ran out)
};

class UploadRunner final {
 public:
  // `factory` makes the upload objects; messages (retries, errors) go to `messages`.
  UploadRunner(UploadJob job, orvelle::com_ptr<__IKelFileUploadTaskFactory> factory,
               std::FILE* messages);
  UploadRunner(const UploadRunner&) = delete;
  UploadRunner& operator=(const UploadRunner&) = delete;

  // Runs the upload on the calling thread until it is complete, fails for good or is
  // interrupted. Call once.
  RunOutcome run();

  // From any other thread: cancels the running upload (or the pause before a retry) and makes
  // run() return kInterrupted, unless the upload completes first.
  void interrupt();

 private:
  int32_t onProgress(int64_t permille, const std::string& context);
  // One upload object from the last context; false with error set when the library failed.
  bool attempt(int32_t* status, std::string* error);
  bool interrupted();
  void saveIfWanted(std::string* error);

  UploadJob job_;
  orvelle::com_ptr<__IKelFileUploadTaskFactory> factory_;
  std::FILE* messages_;
  ProgressMeter meter_;

  // Upload thread only.
  std::string context_;         // the last context known
  int64_t firstPermille_ = -1;  // the first report of the run
  int64_t lastPermille_ = -1;   // the latest report
  bool acceptedThisTry_ = false;
  bool firstReportOfTry_ = false;
  bool restartTold_ = false;  // the "starts from the beginning" message was printed
  std::string contextOfTry_;  // the context the running try resumes from
  FailureInfo failure_;       // of the last try
  std::string stateError_;

  std::mutex mutex_;
  std::condition_variable wake_;
  bool interrupted_ = false;                                         // guarded by mutex_
  orvelle::com_ptr<__IKelFileUploadTaskPublicNonVirtuals> current_;  // guarded by mutex_
};

}  // namespace kel_upload_tool
