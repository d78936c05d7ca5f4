// MelodyRecognizer as an application sees it: activated from libOrvelleMusicRecognition.so and
// called through the public header only. The fingerprint engine, linked into this test on its
// own, gives the bytes the recognizer must return.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "FP_Engine.h"
#include "orvelle/OrvelleMusicRecognition.h"
#include "orvelle/activate.h"
#include "orvelle/com_ptr.h"
#include "orvelle/hstring.h"
#include "orvelle/weak_reference.h"
#include "test_audio.h"

using orvelle::com_ptr;
using orvelle::guid_of;
using orvelle::hstring;
using Recognizer = __IMelodyRecognizerPublicNonVirtuals;
using Bytes = std::vector<uint8_t>;

namespace {

constexpr size_t kSecond = fp_test::kRate;

com_ptr<Recognizer> activate_recognizer() {
  return orvelle::activate<Recognizer>(RuntimeClass_OrvelleMusicRecognition_MelodyRecognizer);
}

const uint8_t* bytes_of(const std::vector<int16_t>& pcm, size_t first = 0) {
  return reinterpret_cast<const uint8_t*>(pcm.data() + first);
}

// Feeds samples [first, last) in blocks of `block` samples.
void feed(Recognizer* r, const std::vector<int16_t>& pcm, size_t first, size_t last,
          size_t block = 800) {
  for (size_t at = first; at < last; at += block) {
    const size_t n = std::min(block, last - at);
    ASSERT_EQ(r->AddPcmData(static_cast<uint32_t>(2 * n), bytes_of(pcm, at)), S_OK);
  }
}

// GetFingerprint, with the result copied out of (and freed back to) the task allocator.
Bytes fingerprint(Recognizer* r, int32_t type) {
  uint32_t length = 77;
  uint8_t* data = reinterpret_cast<uint8_t*>(&length);  // must be overwritten
  EXPECT_EQ(r->GetFingerprint(type, &length, &data), S_OK) << "type " << type;
  EXPECT_EQ(length == 0, data == nullptr) << "type " << type;
  Bytes out(data, data + length);
  CoTaskMemFree(data);
  return out;
}

// What the engine itself makes of samples [first, last) for a duration index.
Bytes engine_fingerprint(const std::vector<int16_t>& pcm, size_t first, size_t last,
                         int32_t durationIndex) {
  FP_Engine engine(nullptr);
  engine.feedPCM(reinterpret_cast<const int16_t*>(bytes_of(pcm, first)),
                 static_cast<uint32_t>(2 * (last - first)));
  const FP_Buffer b = engine.getFingerprint(durationIndex);
  Bytes out(b.data, b.data + b.size);
  std::free(b.data);
  return out;
}

std::u16string class_name_of(IInspectable* object) {
  hstring name;
  EXPECT_EQ(object->GetRuntimeClassName(name.put()), S_OK);
  return std::u16string(name.view());
}

std::vector<GUID> iids_of(IInspectable* object) {
  uint32_t count = 0;
  GUID* iids = nullptr;
  EXPECT_EQ(object->GetIids(&count, &iids), S_OK);
  std::vector<GUID> out(iids, iids + count);
  CoTaskMemFree(iids);
  return out;
}

// The component's own DllCanUnloadNow: S_OK once none of its objects is alive.
HRESULT component_can_unload_now() {
  // Found by its SONAME among the loaded libraries, wherever activation loaded it from (a bare
  // file name would be searched for on the caller's path, which under the sanitizers is the
  // runtime's, not this test's).
  void* lib = dlopen(COMPONENT_SONAME, RTLD_NOW | RTLD_NOLOAD);
  if (!lib) return E_UNEXPECTED;
  auto fn = reinterpret_cast<DllCanUnloadNowFn>(dlsym(lib, "DllCanUnloadNow"));
  const HRESULT hr = fn ? fn() : E_UNEXPECTED;
  dlclose(lib);
  return hr;
}

TEST(MelodyRecognizer, GivesTheEngineBytesForEveryType) {
  const std::vector<int16_t> pcm = fp_test::melody(16 * kSecond);
  com_ptr<Recognizer> r = activate_recognizer();
  for (int32_t type = 1; type <= 5; ++type) {
    SCOPED_TRACE(type);
    feed(r.get(), pcm, 0, pcm.size());
    const Bytes got = fingerprint(r.get(), type);
    EXPECT_FALSE(got.empty());
    EXPECT_EQ(got, engine_fingerprint(pcm, 0, pcm.size(), type - 1));
  }
}

TEST(MelodyRecognizer, EmptyAndOddBlocksFeedTheirWholeSamples) {
  // A 3-byte block feeds one sample: its odd byte is dropped, so the next block starts with
  // the second sample. Empty blocks, with or without a pointer, feed nothing.
  const std::vector<int16_t> pcm = fp_test::melody(4 * kSecond);
  com_ptr<Recognizer> r = activate_recognizer();
  ASSERT_EQ(r->AddPcmData(0, nullptr), S_OK);
  ASSERT_EQ(r->AddPcmData(3, bytes_of(pcm)), S_OK);
  ASSERT_EQ(r->AddPcmData(0, bytes_of(pcm)), S_OK);
  feed(r.get(), pcm, 1, pcm.size(), 999);
  EXPECT_EQ(fingerprint(r.get(), 1), engine_fingerprint(pcm, 0, pcm.size(), 0));
}

TEST(MelodyRecognizer, EveryRequestEndsTheRecording) {
  // After each request below, a fresh 3-second recording of other audio must give exactly the
  // engine's fingerprint of that audio alone: the audio before the request is gone.
  const std::vector<int16_t> pcm = fp_test::melody(20 * kSecond);
  const std::vector<int16_t> silence(16 * kSecond, 0);
  const size_t next = 15 * kSecond;  // the fresh recording: seconds 15 to 18
  const Bytes expected_next = engine_fingerprint(pcm, next, next + 3 * kSecond, 0);
  ASSERT_FALSE(expected_next.empty());

  struct Case {
    const char* what;
    const std::vector<int16_t>* audio;
    size_t seconds;
    int32_t type;
    bool empty;  // whether the request itself yields nothing
  };
  const Case cases[] = {
      {"type 0", &pcm, 15, 0, true},
      {"type 6", &pcm, 15, 6, true},
      {"type -1", &pcm, 15, -1, true},
      {"type INT_MIN", &pcm, 15, INT_MIN, true},
      {"type INT_MAX", &pcm, 15, INT_MAX, true},
      {"too little audio for type 1", &pcm, 2, 1, true},
      {"too little audio for type 5", &pcm, 14, 5, true},
      {"silence", &silence, 15, 5, true},
      {"a fingerprint", &pcm, 15, 5, false},
      {"nothing fed", &pcm, 0, 3, true},
  };
  com_ptr<Recognizer> r = activate_recognizer();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    feed(r.get(), *c.audio, 0, c.seconds * kSecond);
    EXPECT_EQ(fingerprint(r.get(), c.type).empty(), c.empty);
    feed(r.get(), pcm, next, next + 3 * kSecond);
    EXPECT_EQ(fingerprint(r.get(), 1), expected_next);
  }
}

TEST(MelodyRecognizer, SecondRequestInARowAndResetWorkOnAnEmptyRecording) {
  const std::vector<int16_t> pcm = fp_test::melody(16 * kSecond);
  com_ptr<Recognizer> r = activate_recognizer();
  feed(r.get(), pcm, 0, pcm.size());
  EXPECT_FALSE(fingerprint(r.get(), 5).empty());
  EXPECT_TRUE(fingerprint(r.get(), 5).empty());

  feed(r.get(), pcm, 0, pcm.size());
  ASSERT_EQ(r->Reset(), S_OK);
  EXPECT_TRUE(fingerprint(r.get(), 1).empty());
  // The reset also restarts the shift offsets: audio fed afterwards starts a new frame grid.
  feed(r.get(), pcm, 1000, 1000 + 3 * kSecond, 1001);
  EXPECT_EQ(fingerprint(r.get(), 1), engine_fingerprint(pcm, 1000, 1000 + 3 * kSecond, 0));
}

TEST(MelodyRecognizer, RejectsNullArguments) {
  com_ptr<Recognizer> r = activate_recognizer();
  uint32_t length = 0;
  uint8_t* data = nullptr;
  EXPECT_EQ(r->AddPcmData(2, nullptr), E_INVALIDARG);
  EXPECT_EQ(r->GetFingerprint(1, nullptr, &data), E_INVALIDARG);
  EXPECT_EQ(r->GetFingerprint(1, &length, nullptr), E_INVALIDARG);
  auto factory =
      orvelle::get_activation_factory(RuntimeClass_OrvelleMusicRecognition_MelodyRecognizer);
  EXPECT_EQ(factory->ActivateInstance(nullptr), E_INVALIDARG);
}

TEST(MelodyRecognizer, ClosedRecognizerRefusesEveryMethod) {
  const std::vector<int16_t> pcm = fp_test::melody(4 * kSecond);
  com_ptr<Recognizer> r = activate_recognizer();
  feed(r.get(), pcm, 0, pcm.size());
  com_ptr<IClosable> closable = r.as<IClosable>();
  EXPECT_EQ(closable->Close(), S_OK);
  EXPECT_EQ(closable->Close(), S_OK);

  uint32_t length = 5;
  uint8_t* data = nullptr;
  EXPECT_EQ(r->AddPcmData(static_cast<uint32_t>(2 * pcm.size()), bytes_of(pcm)), RO_E_CLOSED);
  EXPECT_EQ(r->GetFingerprint(1, &length, &data), RO_E_CLOSED);
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(r->Reset(), RO_E_CLOSED);
  // The object itself stays usable as an object.
  EXPECT_EQ(class_name_of(r.get()), u"OrvelleMusicRecognition.MelodyRecognizer");
}

TEST(MelodyRecognizer, ReleaseWithoutCloseTearsEverythingDown) {
  // Activation loads the component; afterwards none of its objects may be left alive.
  com_ptr<IWeakReference> weak;
  {
    com_ptr<Recognizer> r = activate_recognizer();
    feed(r.get(), fp_test::melody(3 * kSecond), 0, 3 * kSecond);
    ASSERT_EQ(r.as<IWeakReferenceSource>()->GetWeakReference(weak.put()), S_OK);
    EXPECT_EQ(component_can_unload_now(), S_FALSE);
  }
  com_ptr<IInspectable> resolved;
  ASSERT_EQ(weak->Resolve(guid_of<Recognizer>(), resolved.put()), S_OK);
  EXPECT_FALSE(resolved);
  EXPECT_EQ(component_can_unload_now(), S_OK);

  // A recognizer made afterwards starts with an engine of its own.
  const std::vector<int16_t> pcm = fp_test::melody(4 * kSecond);
  com_ptr<Recognizer> r = activate_recognizer();
  feed(r.get(), pcm, 0, pcm.size());
  EXPECT_EQ(fingerprint(r.get(), 1), engine_fingerprint(pcm, 0, pcm.size(), 0));
}

TEST(MelodyRecognizer, RecognizersOpenSideBySideAreIndependent) {
  // One recognizer is fed on another thread while a second one is created, fed other audio,
  // asked and closed on this thread; neither sees the other's audio, and closing the second
  // leaves the first working.
  const std::vector<int16_t> first = fp_test::melody(16 * kSecond);
  const std::vector<int16_t> second(first.rbegin(), first.rend());
  com_ptr<Recognizer> a = activate_recognizer();

  std::thread feeder([&] { feed(a.get(), first, 0, first.size(), 512); });
  Bytes second_print;
  {
    com_ptr<Recognizer> b = activate_recognizer();
    feed(b.get(), second, 0, second.size(), 700);
    second_print = fingerprint(b.get(), 4);
    EXPECT_EQ(b.as<IClosable>()->Close(), S_OK);
  }
  feeder.join();

  EXPECT_EQ(second_print, engine_fingerprint(second, 0, second.size(), 3));
  EXPECT_EQ(fingerprint(a.get(), 5), engine_fingerprint(first, 0, first.size(), 4));
}

// A feeding thread, and a thread asking for fingerprints, resetting and closing, on one
// recognizer at the same time: every call works until Close, and every call after it fails
// with RO_E_CLOSED; no call uses the engine while another empties or destroys it (the
// sanitizer builds check that).
TEST(MelodyRecognizer, CallsFromSeveralThreadsTakeTurns) {
  const std::vector<int16_t> pcm = fp_test::melody(4 * kSecond);
  constexpr size_t kBlock = 800;
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    com_ptr<Recognizer> r = activate_recognizer();
    std::atomic<size_t> fed{0};
    std::atomic<HRESULT> feedEnd{S_OK};
    std::thread feeder([&] {
      for (size_t at = 0;; at = (at + kBlock) % (pcm.size() - kBlock)) {
        const HRESULT hr = r->AddPcmData(2 * kBlock, bytes_of(pcm, at));
        if (hr != S_OK) {
          feedEnd = hr;
          return;
        }
        ++fed;
      }
    });
    std::thread asker([&] {
      for (int i = 0; i < 3; ++i) {
        // About four seconds of new audio before each request: enough for type 1, not type 2.
        const size_t want = fed.load() + 40;
        while (fed.load() < want) std::this_thread::yield();
        uint32_t length = 0;
        uint8_t* data = nullptr;
        EXPECT_EQ(r->GetFingerprint(1 + i % 2, &length, &data), S_OK);
        EXPECT_EQ(length == 0, data == nullptr);
        CoTaskMemFree(data);
        EXPECT_EQ(r->Reset(), S_OK);
      }
      EXPECT_EQ(r.as<IClosable>()->Close(), S_OK);
    });
    asker.join();
    feeder.join();
    EXPECT_EQ(feedEnd.load(), RO_E_CLOSED);
    EXPECT_EQ(r->Reset(), RO_E_CLOSED);
  }
}

TEST(MelodyRecognizer, DescribesItselfAndItsFactory) {
  com_ptr<Recognizer> r = activate_recognizer();
  EXPECT_EQ(class_name_of(r.get()), u"OrvelleMusicRecognition.MelodyRecognizer");
  const std::vector<GUID> iids = iids_of(r.get());
  ASSERT_EQ(iids.size(), 2u);
  EXPECT_EQ(iids[0], guid_of<Recognizer>());  // the default interface comes first
  EXPECT_EQ(iids[1], guid_of<IClosable>());
  EXPECT_TRUE(r.try_as<IAgileObject>());
  EXPECT_TRUE(r.try_as<IWeakReferenceSource>());
  EXPECT_FALSE(r.try_as<__IMelodyCapturerPublicNonVirtuals>());

  auto factory =
      orvelle::get_activation_factory(RuntimeClass_OrvelleMusicRecognition_MelodyRecognizer);
  EXPECT_EQ(class_name_of(factory.get()),
            u"OrvelleMusicRecognition.__MelodyRecognizerActivationFactory");
  const std::vector<GUID> factory_iids = iids_of(factory.get());
  ASSERT_EQ(factory_iids.size(), 1u);
  EXPECT_EQ(factory_iids[0], guid_of<IActivationFactory>());

  com_ptr<IInspectable> made;
  ASSERT_EQ(
      RoActivateInstance(hstring(u"OrvelleMusicRecognition.MelodyRecognizer").get(), made.put()),
      S_OK);
  EXPECT_TRUE(made.try_as<Recognizer>());
  EXPECT_EQ(RoGetActivationFactory(hstring(u"OrvelleMusicRecognition.NoSuchClass").get(),
                                   guid_of<IActivationFactory>(), made.put_void()),
            REGDB_E_CLASSNOTREG);
}

TEST(MelodyRecognizer, MethodsSitInSlotsSixToEight) {
  // A caller without any C++ declaration of the interface: a plain table of functions taking
  // the object first, as the platform's binary convention lays it out.
  struct Vtable {
    void* iunknown[3];
    void* iinspectable[3];
    HRESULT (*AddPcmData)(void* self, uint32_t length, const uint8_t* data);
    HRESULT (*GetFingerprint)(void* self, int32_t type, uint32_t* length, uint8_t** data);
    HRESULT (*Reset)(void* self);
  };
  const std::vector<int16_t> pcm = fp_test::melody(4 * kSecond);
  com_ptr<Recognizer> r = activate_recognizer();
  void* self = r.get();
  const Vtable* vt = *static_cast<Vtable**>(self);

  ASSERT_EQ(vt->AddPcmData(self, static_cast<uint32_t>(2 * pcm.size()), bytes_of(pcm)), S_OK);
  uint32_t length = 0;
  uint8_t* data = nullptr;
  ASSERT_EQ(vt->GetFingerprint(self, 1, &length, &data), S_OK);
  EXPECT_EQ(Bytes(data, data + length), engine_fingerprint(pcm, 0, pcm.size(), 0));
  CoTaskMemFree(data);
  ASSERT_EQ(vt->AddPcmData(self, static_cast<uint32_t>(2 * pcm.size()), bytes_of(pcm)), S_OK);
  ASSERT_EQ(vt->Reset(self), S_OK);
  ASSERT_EQ(vt->GetFingerprint(self, 1, &length, &data), S_OK);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(data, nullptr);
}

}  // namespace
