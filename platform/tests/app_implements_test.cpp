// The application-side base, orvelle/app_implements.h, as an application uses it: built as
// C++17 against the public headers and the platform library only.
#include "orvelle/app_implements.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "orvelle/OrvelleKel.h"
#include "orvelle/OrvelleMusicRecognition.h"
#include "orvelle/hstring.h"
#include "orvelle/weak_reference.h"

static_assert(__cplusplus < 202002L, "this test shows the base at work in C++17");

namespace {

using orvelle::com_ptr;
using orvelle::guid_of;

// Both's destructor adds to this from whichever thread makes the last release, hence the atomic.
// Other tests destroy Both objects too, so the test that reads it sets it to zero first.
std::atomic<int> g_destroyed{0};

// Two listed interfaces, a class name, and a destructor that counts.
class Both final
    : public orvelle::app_implements<Both, IKelUploadProgressCallback, IMelodyCaptureSink> {
 public:
  static constexpr const char16_t* runtime_class_name = u"App.Both";
  explicit Both(int32_t answer) : answer_(answer) {}
  ~Both() { g_destroyed.fetch_add(1); }

  HRESULT OnProgress(int64_t, KelUploadRecord, int32_t* result) noexcept override {
    *result = answer_;
    return S_OK;
  }
  // S_FALSE is a success code other than S_OK, so a caller that gets it knows this override
  // answered.
  HRESULT OnAudioData(uint32_t, uint8_t*, int32_t, int32_t) noexcept override { return S_FALSE; }

 private:
  int32_t answer_;
};

// No class name; a plain IUnknown-derived interface, so no IInspectable at all.
class Weak final : public orvelle::app_implements<Weak, IWeakReference> {
 public:
  HRESULT Resolve(const GUID&, IInspectable** object) noexcept override {
    *object = nullptr;
    return S_OK;
  }
};
// Unlike Weak, this class has IInspectable through its listed interface, but it declares no
// runtime_class_name.
class Sink final : public orvelle::app_implements<Sink, IMelodyCaptureSink> {
 public:
  HRESULT OnAudioData(uint32_t, uint8_t*, int32_t, int32_t) noexcept override { return S_OK; }
};

// The reference from QueryInterface is given back before returning, so the result is only good for
// comparing addresses while the caller still holds the object.
IUnknown* identityOf(IUnknown* object) {
  void* unknown = nullptr;
  EXPECT_EQ(object->QueryInterface(guid_of<IUnknown>(), &unknown), S_OK);
  static_cast<IUnknown*>(unknown)->Release();
  return static_cast<IUnknown*>(unknown);
}

TEST(AppImplements, AnswersTheListedAndTheStandardInterfaces) {
  com_ptr<Both> both = orvelle::make_app_object<Both>(-1);
  struct Case {
    GUID iid;
    HRESULT expected;
  };
  const Case cases[] = {
      {guid_of<IUnknown>(), S_OK},
      {guid_of<IInspectable>(), S_OK},
      {guid_of<IAgileObject>(), S_OK},
      {guid_of<IKelUploadProgressCallback>(), S_OK},
      {guid_of<IMelodyCaptureSink>(), S_OK},
      {guid_of<IClosable>(), E_NOINTERFACE},
      {guid_of<IWeakReferenceSource>(), E_NOINTERFACE},
  };
  // Both reaches IUnknown through two listed interfaces, so the cast picks one of them; a direct
  // conversion to IUnknown* would be ambiguous.
  IUnknown* const identity = identityOf(static_cast<IKelUploadProgressCallback*>(both.get()));
  for (const Case& c : cases) {
    // Starts as a non-null value so that the nullptr check below proves a refused query cleared
    // it.
    void* object = reinterpret_cast<void*>(1);
    EXPECT_EQ(both->QueryInterface(c.iid, &object), c.expected);
    if (c.expected != S_OK) {
      EXPECT_EQ(object, nullptr);
      continue;
    }
    ASSERT_NE(object, nullptr);
    // Every interface leads back to the one identity.
    EXPECT_EQ(identityOf(static_cast<IUnknown*>(object)), identity);
    // Gives back the reference the successful query added; identityOf has already balanced its
    // own.
    static_cast<IUnknown*>(object)->Release();
  }
  EXPECT_EQ(both->QueryInterface(guid_of<IUnknown>(), nullptr), E_POINTER);

  // Each listed interface reaches the object's own method.
  com_ptr<IKelUploadProgressCallback> callback = both.as<IKelUploadProgressCallback>();
  int32_t result = 0;
  EXPECT_EQ(callback->OnProgress(5, KelUploadRecord{}, &result), S_OK);
  EXPECT_EQ(result, -1);
  EXPECT_EQ(both.as<IMelodyCaptureSink>()->OnAudioData(0, nullptr, 0, 0), S_FALSE);

  com_ptr<Weak> weak = orvelle::make_app_object<Weak>();
  void* object = nullptr;
  EXPECT_EQ(weak->QueryInterface(guid_of<IInspectable>(), &object), E_NOINTERFACE);
  EXPECT_EQ(weak->QueryInterface(guid_of<IAgileObject>(), &object), S_OK);
  static_cast<IUnknown*>(object)->Release();
}

TEST(AppImplements, InspectableListsItsInterfacesAndName) {
  com_ptr<Both> both = orvelle::make_app_object<Both>(0);
  uint32_t count = 0;
  GUID* iids = nullptr;
  // Fatal, like the count check after it, because the array is indexed next.
  ASSERT_EQ(both->GetIids(&count, &iids), S_OK);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(iids[0], guid_of<IKelUploadProgressCallback>());
  EXPECT_EQ(iids[1], guid_of<IMelodyCaptureSink>());
  // The array comes from the task allocator and belongs to the caller.
  CoTaskMemFree(iids);
  EXPECT_EQ(both->GetIids(nullptr, &iids), E_POINTER);

  orvelle::hstring name;
  ASSERT_EQ(both->GetRuntimeClassName(name.put()), S_OK);
  EXPECT_EQ(name, orvelle::hstring(u"App.Both"));
  com_ptr<Sink> sink = orvelle::make_app_object<Sink>();
  ASSERT_EQ(sink->GetRuntimeClassName(name.put()), S_OK);
  EXPECT_TRUE(name.empty());  // no class name declared
  // Starts at a value other than the expected one, so that the check shows the call wrote it.
  TrustLevel level = FullTrust;
  EXPECT_EQ(sink->GetTrustLevel(&level), S_OK);
  EXPECT_EQ(level, BaseTrust);
  EXPECT_EQ(sink->GetTrustLevel(nullptr), E_POINTER);
}

TEST(AppImplements, LastReleaseOnAnyThreadDeletesOnce) {
  g_destroyed = 0;
  com_ptr<Both> both = orvelle::make_app_object<Both>(0);
  // The raw pointer holds no reference. Each thread pairs its AddRef with a Release, so the count
  // never drops below the one that `both` holds, and 40000 pairs across four threads must not run
  // the destructor.
  IMelodyCaptureSink* raw = both.get();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([raw] {
      for (int i = 0; i < 10000; ++i) {
        raw->AddRef();
        raw->Release();
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(g_destroyed.load(), 0);
  // Both calls return the new count. With only `both` holding the object that is 1 + 1 = 2, then 1
  // again; a lost update in the threads would show here.
  EXPECT_EQ(raw->AddRef(), 2u);
  EXPECT_EQ(raw->Release(), 1u);
  both = nullptr;
  EXPECT_EQ(g_destroyed.load(), 1);
}

}  // namespace
