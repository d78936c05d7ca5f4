// The C declarations of the public headers against the C++ ones: the same identifiers and
// constants, and calls made from C through the vtables reach the right methods.
#include "c_abi.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "orvelle/OrvelleKel.h"
#include "orvelle/OrvelleMusicRecognition.h"
#include "orvelle/activate.h"
#include "orvelle/activation.h"
#include "orvelle/closable.h"
#include "orvelle/utf.h"
#include "orvelle/weak_reference.h"
#include "testing/temp_dir.h"

namespace {

using orvelle::guid_of;

// Compares the C view of the libraries with the C++ one, first as data and then through behaviour.
// The first test matches the tables of c_abi.c entry by entry against values taken from the C++
// declarations. The others call the C functions and check the outcome: a fingerprint equal to one
// made directly from C++, a cancelled upload status, and the reference counts of a sink written in
// C.
TEST(CAbi, IdentifiersAndConstantsMatchTheCppDeclarations) {
  const GUID expected_iids[] = {
      guid_of<IUnknown>(),
      guid_of<IInspectable>(),
      guid_of<IAgileObject>(),
      guid_of<IClosable>(),
      guid_of<IWeakReference>(),
      guid_of<IWeakReferenceSource>(),
      guid_of<IActivationFactory>(),
      guid_of<IKelUploadProgressCallback>(),
      guid_of<__IKelFileUploadTaskPublicNonVirtuals>(),
      guid_of<IKelUploadFailureInfo>(),
      guid_of<__IKelFileUploadTaskFactory>(),
      guid_of<__IKelUploadInputStreamPublicNonVirtuals>(),
      guid_of<__IMelodyRecognizerPublicNonVirtuals>(),
      guid_of<IMelodyCaptureSink>(),
      guid_of<__IMelodyCapturerPublicNonVirtuals>(),
      guid_of<__IMelodyCapturerFactory>(),
  };
  // Fatal on purpose: with unequal counts the loop would read past the end of the shorter table.
  ASSERT_EQ(c_abi_iid_count, std::size(expected_iids));
  for (size_t i = 0; i < c_abi_iid_count; ++i) {
    EXPECT_EQ(*c_abi_iids[i], expected_iids[i]) << "identifier " << i;
  }

  // The casts bring the C++ enumerators to the int32_t of the C table, so the comparison is on
  // plain numbers.
  const int32_t expected_constants[] = {
      S_OK,
      S_FALSE,
      E_NOTIMPL,
      E_NOINTERFACE,
      E_POINTER,
      E_ABORT,
      E_FAIL,
      E_UNEXPECTED,
      E_ILLEGAL_STATE_CHANGE,
      E_ILLEGAL_METHOD_CALL,
      RO_E_CLOSED,
      E_ACCESSDENIED,
      E_OUTOFMEMORY,
      E_INVALIDARG,
      CLASS_E_CLASSNOTAVAILABLE,
      REGDB_E_CLASSNOTREG,
      HRESULT_FROM_WIN32(ERROR_CANCELLED),
      HRESULT_FROM_WIN32(ERROR_SUCCESS),
      static_cast<int32_t>(ERROR_INVALID_HANDLE),
      static_cast<int32_t>(ERROR_NOT_ENOUGH_MEMORY),
      static_cast<int32_t>(ERROR_NOT_SUPPORTED),
      static_cast<int32_t>(ERROR_INVALID_PARAMETER),
      static_cast<int32_t>(ERROR_NOT_OWNER),
      static_cast<int32_t>(KelUploadStatus::RequestNotCreated),
      static_cast<int32_t>(KelUploadStatus::Success),
      static_cast<int32_t>(KelUploadStatus::Cancelled),
      static_cast<int32_t>(KelUploadStatus::InvalidParameter),
      static_cast<int32_t>(KelUploadStatus::StreamOpenFailed),
      static_cast<int32_t>(KelUploadStatus::NoUploadHost),
      static_cast<int32_t>(KelUploadStatus::OffsetQueryFailed),
      static_cast<int32_t>(KelUploadStatus::PartUploadFailed),
      static_cast<int32_t>(KelUploadStatus::EmptyFile),
      static_cast<int32_t>(KelUploadStatus::BadReply),
      static_cast<int32_t>(KelUploadStatus::RequestFailed),
      static_cast<int32_t>(CaptureStatus::Ok),
      static_cast<int32_t>(CaptureStatus::Failed),
      static_cast<int32_t>(CaptureStatus::WrongState),
      static_cast<int32_t>(CaptureStatus::NoDevice),
      static_cast<int32_t>(CaptureStatus::AccessDenied),
      BaseTrust,
      PartialTrust,
      FullTrust,
  };
  ASSERT_EQ(c_abi_constant_count, std::size(expected_constants));
  for (size_t i = 0; i < c_abi_constant_count; ++i) {
    EXPECT_EQ(c_abi_constants[i], expected_constants[i]) << "constant " << i;
  }
}

// Six seconds of a rising tone over a steady one: enough peaks for a type 1 and 2 fingerprint.
std::vector<uint8_t> recording() {
  // Builds 48000 samples at 8000 per second, two bytes each, so 96000 bytes in all.
  std::vector<uint8_t> pcm;
  double phase = 0;
  for (int i = 0; i < 6 * 8000; ++i) {
    const double t = i / 8000.0;
    // The frequency changes with every sample, so the phase is summed step by step. The tone
    // climbs from 300 Hz at the start to nearly 3000 Hz at six seconds (300 + 450 * 6).
    phase += 2 * M_PI * (300 + 450 * t) / 8000;
    // The amplitudes add up to at most 14000, well within the range of int16_t.
    const double v = 9000 * std::sin(phase) + 5000 * std::sin(2 * M_PI * 1250 * t);
    // Going through int16_t and then uint16_t keeps the two's complement bits, so the shifts below
    // work on an unsigned value: -2 becomes 0xFFFE and is stored as FE, FF, low byte first.
    const auto s = static_cast<uint16_t>(static_cast<int16_t>(std::lround(v)));
    pcm.push_back(static_cast<uint8_t>(s & 0xFF));
    pcm.push_back(static_cast<uint8_t>(s >> 8));
  }
  return pcm;
}

TEST(CAbi, RecognizerCalledFromCGivesTheCppFingerprint) {
  const std::vector<uint8_t> pcm = recording();
  for (int32_t type : {1, 2}) {
    SCOPED_TRACE(type);
    // A new recognizer for each type, so no samples carry over from the previous round.
    auto recognizer = orvelle::activate<__IMelodyRecognizerPublicNonVirtuals>(
        RuntimeClass_OrvelleMusicRecognition_MelodyRecognizer);
    // All 96000 bytes go in with one call, while c_abi_fingerprint splits them into 32000 and
    // 64000. Equal results therefore also show that block boundaries do not affect the
    // fingerprint.
    ASSERT_EQ(recognizer->AddPcmData(static_cast<uint32_t>(pcm.size()), pcm.data()), S_OK);
    uint32_t length = 0;
    uint8_t* data = nullptr;
    ASSERT_EQ(recognizer->GetFingerprint(type, &length, &data), S_OK);
    // Keeps the comparison below from passing on two empty results.
    ASSERT_GT(length, 4u);
    // Copied out so that the library's block can be freed before the C path runs.
    const std::vector<uint8_t> expected(data, data + length);
    CoTaskMemFree(data);

    char16_t name[64] = {};
    uint32_t c_length = 0;
    uint8_t* c_data = nullptr;
    ASSERT_EQ(c_abi_fingerprint(pcm.data(), static_cast<uint32_t>(pcm.size()), type, &c_data,
                                &c_length, name),
              S_OK);
    EXPECT_EQ(std::vector<uint8_t>(c_data, c_data + c_length), expected);
    CoTaskMemFree(c_data);
    EXPECT_EQ(std::u16string(name), RuntimeClass_OrvelleMusicRecognition_MelodyRecognizer);
  }
}

TEST(CAbi, UploadCancelledFromCReportsCancelled) {
  orvelle::test::TempDir dir;
  const std::string path = dir.path() + "/file.bin";
  // The temporary stream is closed at the end of this statement, so all 1000 bytes are in the file
  // before the upload task is created.
  std::ofstream(path) << std::string(1000, 'x');
  const std::u16string path16 = orvelle::to_utf16(path);
  int32_t status = -100;
  // S_OK covers more than the calls themselves: the C function returns E_UNEXPECTED if the failure
  // interface reports anything after the cancel.
  ASSERT_EQ(c_abi_cancelled_upload(path16.data(), static_cast<uint32_t>(path16.size()), &status),
            S_OK);
  EXPECT_EQ(status, static_cast<int32_t>(KelUploadStatus::Cancelled));
}

TEST(CAbi, CapturerKeepsTheCSinkUntilClosed) {
#ifdef ORVELLE_VPTR_CHECKED
  // The sink's table is a plain C struct without the C++ type information that the check looks up.
  // The skip returns from the test before the capturer can call the sink.
  GTEST_SKIP() << "the sanitizer's vptr check refuses objects written in C";
#endif
  uint32_t open = 0, closed = 0;
  ASSERT_EQ(c_abi_capturer_sink(&open, &closed), S_OK);
  // The sink starts with one reference of its own, so any count above 1 is the capturer's doing;
  // how many it takes is left open.
  EXPECT_GT(open, 1u);    // the capturer holds the sink
  EXPECT_EQ(closed, 1u);  // and lets it go on Close
}

}  // namespace
