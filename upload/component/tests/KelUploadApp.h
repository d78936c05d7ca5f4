// The upload library as an application sees it: the factory obtained by activation, objects
// made through it, and a progress callback that records what it is told.
#pragma once

#include <stdlib.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "orvelle/OrvelleKel.h"
#include "orvelle/activate.h"
#include "orvelle/com_ptr.h"
#include "orvelle/hstring.h"
#include "platform/implements.h"

namespace kel_test {

using TaskPtr = orvelle::com_ptr<__IKelFileUploadTaskPublicNonVirtuals>;

// The five texts of an upload, as UTF-16.
struct UploadTexts {
  std::u16string token = u"test-token";
  std::u16string object;
  std::u16string bucket = u"music";
  std::u16string context;
  std::u16string extra;
};

inline UploadTexts Texts(std::u16string object, std::u16string token = u"test-token",
                         std::u16string extra = {}) {
  UploadTexts texts;
  texts.object = std::move(object);
  texts.token = std::move(token);
  texts.extra = std::move(extra);
  return texts;
}

inline orvelle::com_ptr<__IKelFileUploadTaskFactory> UploadFactory() {
  return orvelle::get_activation_factory<__IKelFileUploadTaskFactory>(
      RuntimeClass_OrvelleKel_KelFileUploadTask);
}

// What Upload gave back.
struct UploadOutcome {
  HRESULT hr = E_FAIL;
  int32_t status = -100;
  std::u16string context;
  bool otherFieldsEmpty = false;
};

inline UploadOutcome RunUpload(__IKelFileUploadTaskPublicNonVirtuals* task) {
  KelUploadRecord record{};
  UploadOutcome outcome;
  outcome.hr = task->Upload(&record, &outcome.status);
  outcome.context = std::u16string(orvelle::hstring::copy_of(record.Context).view());
  outcome.otherFieldsEmpty =
      !record.Token && !record.ObjectName && !record.BucketName && !record.Extra;
  KelUploadRecordClear(&record);
  return outcome;
}

// Records every progress report; `onCall` (given the call's number from 1 and the task) may
// act on the task and decides the answer.
class ProgressLog final : public orvelle::implements<ProgressLog, IKelUploadProgressCallback> {
 public:
  HRESULT OnProgress(int64_t progress, KelUploadRecord record, int32_t* result) noexcept override {
    int call = 0;
    {
      std::lock_guard<std::mutex> hold(m_);
      values_.push_back(progress);
      contexts_.emplace_back(orvelle::hstring::copy_of(record.Context).view());
      if (record.Token || record.ObjectName || record.BucketName || record.Extra)
        nonContextFields_ = true;
      call = static_cast<int>(values_.size());
    }
    *result = 1;
    if (onCall) return onCall(call, result);
    return S_OK;
  }

  std::vector<int64_t> values() {
    std::lock_guard<std::mutex> hold(m_);
    return values_;
  }
  std::vector<std::u16string> contexts() {
    std::lock_guard<std::mutex> hold(m_);
    return contexts_;
  }
  bool nonContextFields() {
    std::lock_guard<std::mutex> hold(m_);
    return nonContextFields_;
  }

  // Set before the upload starts.
  std::function<HRESULT(int call, int32_t* result)> onCall;

 private:
  std::mutex m_;
  std::vector<int64_t> values_;
  std::vector<std::u16string> contexts_;
  bool nonContextFields_ = false;
};

inline TaskPtr CreateUpload(const std::string& path, const UploadTexts& texts,
                            IKelUploadProgressCallback* callback, HRESULT* hr = nullptr) {
  const orvelle::hstring filePath = orvelle::hstring::from_utf8(path);
  const orvelle::hstring token(texts.token), object(texts.object), bucket(texts.bucket),
      context(texts.context), extra(texts.extra);
  KelUploadRecord record{token.get(), object.get(), bucket.get(), context.get(), extra.get()};
  TaskPtr task;
  const HRESULT result =
      UploadFactory()->CreateInstance(filePath.get(), record, callback, task.put());
  if (hr) *hr = result;
  return task;
}

// Sets an environment variable for one scope and restores what was there. Set only while no
// upload runs: the platform reads its settings on its own threads.
class ScopedEnv final {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old, had_ = true;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (had_)
      setenv(name_, old_.c_str(), 1);
    else
      unsetenv(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::string old_;
  bool had_ = false;
};

}  // namespace kel_test
