// upload_resume [--stop-after-first-part] FILE BUCKET OBJECT [CONTEXT]
//
// Uploads FILE (a full path) into BUCKET/OBJECT with the token in $KEL_TOKEN, printing the
// progress on stderr. Given the CONTEXT of an earlier run, it resumes that upload where the
// service holds it. --stop-after-first-part stops from the progress callback as soon as the
// service has accepted a part, the way an application stops when its user cancels.
//
// The last line on stdout is "status N NAME context CONTEXT"; exit 0 on success. Where the
// service is comes from the library's setting ORVELLE_KEL_LBS_URLS (http://host:port/lbs).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "orvelle/OrvelleKel.h"
#include "orvelle/activate.h"
#include "orvelle/app_implements.h"
#include "orvelle/hstring.h"

namespace {

using orvelle::hstring;

// The application's progress callback: one base gives it IUnknown and IInspectable.
class Progress final : public orvelle::app_implements<Progress, IKelUploadProgressCallback> {
 public:
  explicit Progress(bool stopAfterFirstPart) : stop_(stopAfterFirstPart) {}

  // Called on the thread that runs Upload. record.Context is the context reached once a part of
  // this run has been accepted; a negative *result stops the upload.
  HRESULT OnProgress(int64_t perMille, KelUploadRecord record, int32_t* result) noexcept override {
    if (result == nullptr) return E_POINTER;
    std::fprintf(stderr, "\rupload_resume: %5.1f %%", perMille / 10.0);
    *result = stop_ && WindowsGetStringLen(record.Context) != 0 ? -1 : 0;
    return S_OK;
  }

 private:
  bool stop_;
};

}  // namespace

int main(int argc, char** argv) {
  bool stop = false;
  int first = 1;
  if (argc > 1 && std::strcmp(argv[1], "--stop-after-first-part") == 0) {
    stop = true;
    first = 2;
  }
  const int given = argc - first;
  const char* token = std::getenv("KEL_TOKEN");
  if (given < 3 || given > 4 || token == nullptr) {
    std::fprintf(stderr,
                 "usage: KEL_TOKEN=... upload_resume [--stop-after-first-part] FILE BUCKET "
                 "OBJECT [CONTEXT]\n");
    return 2;
  }
  try {
    const hstring path = hstring::from_utf8(argv[first]);
    const hstring tokenText = hstring::from_utf8(token);
    const hstring bucket = hstring::from_utf8(argv[first + 1]);
    const hstring object = hstring::from_utf8(argv[first + 2]);
    const hstring context = hstring::from_utf8(given == 4 ? argv[first + 3] : "");

    // The upload class is made only by its factory, with the file, the five texts and the
    // callback (which the task keeps until it is closed).
    auto factory = orvelle::get_activation_factory<__IKelFileUploadTaskFactory>(
        RuntimeClass_OrvelleKel_KelFileUploadTask);
    KelUploadRecord in{tokenText.get(), object.get(), bucket.get(), context.get(), nullptr};
    orvelle::com_ptr<Progress> progress = orvelle::make_app_object<Progress>(stop);
    orvelle::com_ptr<__IKelFileUploadTaskPublicNonVirtuals> task;
    orvelle::check_hresult(factory->CreateInstance(path.get(), in, progress.get(), task.put()));

    KelUploadRecord out{};
    int32_t status = 0;
    orvelle::check_hresult(task->Upload(&out, &status));  // blocks until the upload ends
    std::fprintf(stderr, "\n");
    const hstring reached = hstring::copy_of(out.Context);  // keep it to resume later
    KelUploadRecordClear(&out);
    task.as<IClosable>()->Close();

    std::printf("status %d %s context %s\n", status, KelUploadStatusName(status),
                reached.to_utf8().c_str());
    return status == static_cast<int32_t>(KelUploadStatus::Success) ? 0 : 1;
  } catch (const orvelle::hresult_error& e) {
    std::fprintf(stderr, "upload_resume: %s (ORVELLE_DEBUG_OUTPUT=1 shows more)\n", e.what());
    return 1;
  }
}
