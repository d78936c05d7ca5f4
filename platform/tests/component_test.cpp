// The component model as an application sees it: a runtime class of a separately built
// component library, reached only through activation and the public headers.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "orvelle/activate.h"
#include "orvelle/closable.h"
#include "orvelle/com_ptr.h"
#include "orvelle/hstring.h"
#include "orvelle/memory.h"
#include "orvelle/weak_reference.h"
#include "test_widget.h"
#include "testing/debug_capture.h"

using orvelle::com_ptr;
using orvelle::guid_of;
using orvelle::hstring;

namespace {

// Goes through the factory's own interface because plain activation passes no arguments and so
// cannot set the name. The check is EXPECT_EQ since gtest's fatal assertions need a function that
// returns void.
com_ptr<IWidget> make_widget(const char16_t* name) {
  auto factory = orvelle::get_activation_factory<IWidgetFactory>(u"OrvelleTest.Widget");
  com_ptr<IWidget> w;
  EXPECT_EQ(factory->CreateNamed(hstring(name).get(), w.put()), S_OK);
  return w;
}

TEST(Activation, ActivatesThroughTheComponentLibrary) {
  com_ptr<IWidget> w = orvelle::activate<IWidget>(u"OrvelleTest.Widget");
  int32_t sum = 0;
  ASSERT_EQ(w->Add(2, 40, &sum), S_OK);
  EXPECT_EQ(sum, 42);
  hstring name;
  ASSERT_EQ(w->get_Name(name.put()), S_OK);
  EXPECT_EQ(name, hstring(u"default"));

  // The factory interface with arguments, and RoActivateInstance.
  EXPECT_EQ(make_widget(u"named")->get_Name(name.put()), S_OK);
  EXPECT_EQ(name, hstring(u"named"));
  EXPECT_TRUE(orvelle::activate<IWidget>("OrvelleTest.Widget"));  // UTF-8 name
  com_ptr<IInspectable> inspectable;
  // RoActivateInstance yields only an IInspectable, so the widget interface has to be asked for
  // separately.
  ASSERT_EQ(RoActivateInstance(hstring(u"OrvelleTest.Widget").get(), inspectable.put()), S_OK);
  EXPECT_TRUE(inspectable.try_as<IWidget>());
}

// The two library copies give a default widget different names, "default" and "beside", so the
// name tells which copy was loaded. One run covers one branch only; covering both takes a run with
// the variable set and one without it.
TEST(Activation, SearchOrder) {
  // ORVELLE_COMPONENT_PATH comes before the copy beside the platform library; without the
  // variable that copy is found.
  const bool with_path = std::getenv("ORVELLE_COMPONENT_PATH") != nullptr;
  com_ptr<IWidget> w = orvelle::activate<IWidget>(u"OrvelleTest.Widget");
  hstring name;
  ASSERT_EQ(w->get_Name(name.put()), S_OK);
  EXPECT_EQ(name.to_utf8(), with_path ? "default" : "beside");
}

TEST(Activation, FindsTheLibraryUnderItsMajorVersionName) {
  // Its folder holds only libOrvelleTestMajor.so.MAJOR, as a runtime-only install does.
  com_ptr<IWidget> w = orvelle::activate<IWidget>(u"OrvelleTestMajor.Widget");
  hstring name;
  ASSERT_EQ(w->get_Name(name.put()), S_OK);
  EXPECT_EQ(name.to_utf8(), "major");
}

TEST(Activation, FailuresNameTheirCause) {
  struct Case {
    const char16_t* name;
    HRESULT expected;
    // Null means the row makes no claim about the debug output.
    const char* debug_text;  // expected in the debug output, or null
  };
  // The first two rows keep two failures apart: a library that was found but lacks the class gives
  // REGDB_E_CLASSNOTREG, while a library that cannot be found gives CLASS_E_CLASSNOTAVAILABLE and
  // has its file name logged. The part before the dot leads to a file name, so names with a slash,
  // or with no dot, must fail like unknown classes. Only the empty name counts as a bad argument.
  const Case cases[] = {
      {u"OrvelleTest.NoSuchClass", REGDB_E_CLASSNOTREG, nullptr},
      {u"OrvelleMissingLib.Thing", CLASS_E_CLASSNOTAVAILABLE, "libOrvelleMissingLib.so"},
      {u"NoNamespace", REGDB_E_CLASSNOTREG, "NoNamespace"},
      {u"../../tmp/evil.Thing", REGDB_E_CLASSNOTREG, nullptr},
      {u"Orvelle/Test.Widget", REGDB_E_CLASSNOTREG, nullptr},
      {u"", E_INVALIDARG, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(orvelle::to_utf8(c.name));
    // A new capture for each row keeps the output of an earlier row from satisfying this one.
    orvelle::test::DebugCapture capture;
    com_ptr<IActivationFactory> f;
    EXPECT_EQ(
        RoGetActivationFactory(hstring(c.name).get(), guid_of<IActivationFactory>(), f.put_void()),
        c.expected);
    EXPECT_FALSE(f);
    if (c.debug_text) {
      EXPECT_NE(capture.text().find(c.debug_text), std::string::npos) << capture.text();
    }
  }
  com_ptr<IInspectable> instance;
  EXPECT_EQ(RoActivateInstance(hstring(u"OrvelleTest.NoSuchClass").get(), instance.put()),
            REGDB_E_CLASSNOTREG);
  // The wrapper throws where the Ro functions return the failure code.
  EXPECT_THROW(orvelle::activate(u"OrvelleMissingLib.Thing"), orvelle::hresult_error);
}

TEST(Activation, FactoryReportsItsClassAndInterfaces) {
  auto f = orvelle::get_activation_factory(u"OrvelleTest.Widget");
  hstring name;
  ASSERT_EQ(f->GetRuntimeClassName(name.put()), S_OK);
  // The factory does not report the class it makes. It has a name of its own: the class name with
  // two underscores before it and ActivationFactory after it, in the same namespace.
  EXPECT_EQ(name, hstring(u"OrvelleTest.__WidgetActivationFactory"));
  EXPECT_TRUE(f.try_as<IWidgetFactory>());
}

std::string text_of(const GUID& g) {
  // The text is 32 hex digits and 4 dashes, so with the terminator it needs 37 of the 40 bytes.
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", g.Data1,
                g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4],
                g.Data4[5], g.Data4[6], g.Data4[7]);
  return buf;
}

TEST(ComponentModel, StandardIdentifiersAndCodes) {
  const std::pair<GUID, const char*> iids[] = {
      {guid_of<IUnknown>(), "00000000-0000-0000-C000-000000000046"},
      {guid_of<IInspectable>(), "AF86E2E0-B12D-4C6A-9C5A-D7AA65101E90"},
      {guid_of<IActivationFactory>(), "00000035-0000-0000-C000-000000000046"},
      {guid_of<IClosable>(), "30D5A829-7FA4-4026-83BB-D75BAE4EA99E"},
      {guid_of<IWeakReferenceSource>(), "00000038-0000-0000-C000-000000000046"},
      {guid_of<IWeakReference>(), "00000037-0000-0000-C000-000000000046"},
      {guid_of<IAgileObject>(), "94EA2B94-E9CC-49E0-C0FF-EE64CA8F5B90"},
  };
  for (const auto& [iid, text] : iids) EXPECT_EQ(text_of(iid), text);
  // HRESULT_FROM_WIN32(5) puts the error number into the low bits of 0x80070000, which makes it
  // equal to E_ACCESSDENIED; 0 has to stay 0, or success would turn into a failure.
  const std::pair<HRESULT, uint32_t> codes[] = {
      {E_FAIL, 0x80004005},
      {E_INVALIDARG, 0x80070057},
      {E_POINTER, 0x80004003},
      {E_NOINTERFACE, 0x80004002},
      {E_NOTIMPL, 0x80004001},
      {E_OUTOFMEMORY, 0x8007000E},
      {E_ACCESSDENIED, 0x80070005},
      {E_ILLEGAL_METHOD_CALL, 0x8000000E},
      {RO_E_CLOSED, 0x80000013},
      {CLASS_E_CLASSNOTAVAILABLE, 0x80040111},
      {REGDB_E_CLASSNOTREG, 0x80040154},
      {HRESULT_FROM_WIN32(5), 0x80070005},
      {HRESULT_FROM_WIN32(0), 0},
      {S_FALSE, 1},
  };
  // Failure codes have the top bit set and are negative as HRESULT, so they are compared as
  // unsigned values.
  for (const auto& [hr, value] : codes) EXPECT_EQ(static_cast<uint32_t>(hr), value);
}

TEST(ComponentModel, QueryInterfaceAndIdentity) {
  com_ptr<IWidget> w = make_widget(u"q");
  com_ptr<IUnknown> identity = w.as<IUnknown>();
  const GUID supported[] = {
      guid_of<IUnknown>(),  guid_of<IInspectable>(),         guid_of<IWidget>(),
      guid_of<IClosable>(), guid_of<IWeakReferenceSource>(), guid_of<IAgileObject>()};
  for (const GUID& iid : supported) {
    com_ptr<IUnknown> p;
    ASSERT_EQ(w->QueryInterface(iid, p.put_void()), S_OK);
    ASSERT_TRUE(p);
    // Every interface leads back to the same identity.
    EXPECT_EQ(p.as<IUnknown>(), identity);
  }
  // An identifier made up for this test, which no interface here uses.
  const GUID unknown = {0x12345678, 0x1234, 0x1234, {1, 2, 3, 4, 5, 6, 7, 8}};
  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(w->QueryInterface(unknown, &out), E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(w->QueryInterface(guid_of<IWidget>(), nullptr), E_POINTER);
  // Making widgets is the factory's interface; the widget must not answer for it.
  EXPECT_EQ(w->QueryInterface(guid_of<IWidgetFactory>(), &out), E_NOINTERFACE);

  uint32_t count = 0;
  GUID* iids = nullptr;
  ASSERT_EQ(w->GetIids(&count, &iids), S_OK);
  // Fewer than the six answered above: the standard interfaces are served by QueryInterface but
  // are not listed here.
  ASSERT_EQ(count, 2u);
  EXPECT_TRUE(iids[0] == guid_of<IWidget>());
  EXPECT_TRUE(iids[1] == guid_of<IClosable>());
  CoTaskMemFree(iids);
  hstring name;
  ASSERT_EQ(w->GetRuntimeClassName(name.put()), S_OK);
  EXPECT_EQ(name, hstring(u"OrvelleTest.Widget"));
  TrustLevel level = FullTrust;
  ASSERT_EQ(w->GetTrustLevel(&level), S_OK);
  EXPECT_EQ(level, BaseTrust);
}

TEST(ComponentModel, VtableFollowsTheComLayout) {
  com_ptr<IWidget> w = make_widget(u"slots");
  // Call through raw slots, as a caller without our headers would.
  void** vtable = *reinterpret_cast<void***>(w.get());
  using add_ref_fn = uint32_t (*)(void*);
  using add_fn = HRESULT (*)(void*, int32_t, int32_t, int32_t*);
  using qi_fn = HRESULT (*)(void*, const GUID&, void**);
  // Slots 0 to 2 are QueryInterface, AddRef and Release; 3 to 5 are the IInspectable methods; an
  // interface's own methods begin at 6. AddRef and Release share a signature, so one function type
  // serves both. The counts 2 and 1 show that `w` held the only reference.
  EXPECT_EQ(reinterpret_cast<add_ref_fn>(vtable[1])(w.get()), 2u);
  EXPECT_EQ(reinterpret_cast<add_ref_fn>(vtable[2])(w.get()), 1u);
  int32_t sum = 0;
  EXPECT_EQ(reinterpret_cast<add_fn>(vtable[6])(w.get(), 3, 4, &sum), S_OK);
  EXPECT_EQ(sum, 7);
  void* closable = nullptr;
  // The IClosable pointer has a vtable of its own, in which slot 6 is Close.
  ASSERT_EQ(reinterpret_cast<qi_fn>(vtable[0])(w.get(), guid_of<IClosable>(), &closable), S_OK);
  using close_fn = HRESULT (*)(void*);
  void** closable_vtable = *reinterpret_cast<void***>(closable);
  EXPECT_EQ(reinterpret_cast<close_fn>(closable_vtable[6])(closable), S_OK);
  // Gives back the reference that the query through slot 0 added.
  reinterpret_cast<add_ref_fn>(closable_vtable[2])(closable);
  // Both interfaces belong to one object, so closing through one is seen through the other.
  EXPECT_EQ(w->Add(1, 1, &sum), RO_E_CLOSED);
}

TEST(ComponentModel, WeakReferenceResolvesUntilTheLastRelease) {
  orvelle::test::DebugCapture capture;
  com_ptr<IWidget> w = make_widget(u"weak");
  com_ptr<IWeakReference> weak;
  ASSERT_EQ(w.as<IWeakReferenceSource>()->GetWeakReference(weak.put()), S_OK);

  com_ptr<IInspectable> resolved;
  ASSERT_EQ(weak->Resolve(guid_of<IWidget>(), resolved.put()), S_OK);
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved.as<IUnknown>(), w.as<IUnknown>());
  // While the object lives, an interface it lacks is an error. That is a different answer from the
  // one for an object that is gone, checked below.
  EXPECT_EQ(weak->Resolve(guid_of<IWidgetFactory>(), resolved.put()), E_NOINTERFACE);

  // The weak reference does not keep the object alive; the last release runs Close.
  w = nullptr;
  // `resolved` may hold a strong reference as well, so both pointers must be cleared before the
  // object can go.
  resolved = nullptr;
  EXPECT_EQ(capture.text(), "Widget closed: weak\n");
  // A vanished object is no error: the call succeeds and yields null. Callers must test the
  // pointer and not just the HRESULT.
  ASSERT_EQ(weak->Resolve(guid_of<IWidget>(), resolved.put()), S_OK);
  EXPECT_FALSE(resolved);
}

TEST(ComponentModel, CloseThenClosedError) {
  orvelle::test::DebugCapture capture;
  com_ptr<IWidget> w = make_widget(u"closing");
  com_ptr<IClosable> c = w.as<IClosable>();
  ASSERT_EQ(c->Close(), S_OK);
  // Closing again succeeds and does nothing, which the single line of debug output confirms at the
  // end.
  EXPECT_EQ(c->Close(), S_OK);
  int32_t sum = 0;
  EXPECT_EQ(w->Add(1, 2, &sum), RO_E_CLOSED);
  EXPECT_EQ(w->Fail(-1), RO_E_CLOSED);
  hstring name;
  EXPECT_EQ(w->get_Name(name.put()), RO_E_CLOSED);
  w = nullptr;
  c = nullptr;
  EXPECT_EQ(capture.text(), "Widget closed: closing\n");  // once, not again at release
}

TEST(ComponentModel, ExceptionsBecomeHresults) {
  com_ptr<IWidget> w = make_widget(u"errors");
  const std::pair<int32_t, HRESULT> cases[] = {
      {0, E_ACCESSDENIED}, {1, E_OUTOFMEMORY}, {2, E_INVALIDARG},
      {3, E_FAIL},         {4, E_FAIL},        {5, S_OK},
  };
  // The widget's failures must not cross the interface as C++ exceptions; each kind arrives as a
  // return code. Kinds 3 and 4 both end as E_FAIL, and kind 5 succeeds.
  for (auto [kind, expected] : cases) EXPECT_EQ(w->Fail(kind), expected) << kind;
  EXPECT_EQ(w->Add(1, 2, nullptr), E_INVALIDARG);
}

TEST(ComponentModel, ByteArraysUseTheTaskAllocator) {
  com_ptr<IWidget> w = make_widget(u"bytes");
  const uint8_t in[] = {1, 2, 3, 250};
  uint32_t n = 0;
  uint8_t* out = nullptr;
  ASSERT_EQ(w->Reverse(4, in, &n, &out), S_OK);
  ASSERT_EQ(n, 4u);
  // The last input byte, 250, is 0xFA and comes first in the result.
  EXPECT_EQ(std::memcmp(out, "\xFA\x03\x02\x01", 4), 0);
  CoTaskMemFree(out);
  // A null input is fine when the length is 0. The result is then a null array, so there is
  // nothing to free.
  ASSERT_EQ(w->Reverse(0, nullptr, &n, &out), S_OK);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(out, nullptr);
  // A null input with a length above 0 is refused.
  EXPECT_EQ(w->Reverse(3, nullptr, &n, &out), E_INVALIDARG);
}

// The test's environment sets ORVELLE_DEBUG_OUTPUT=1.
TEST(DebugOutput, GoesToStderrWhenEnabled) {
  testing::internal::CaptureStderr();
  // The wide text comes out as UTF-8, so U+00E9 becomes the bytes C3 A9. It already ends its line,
  // and no second line end is added.
  OutputDebugStringW(u"to stderr \u00E9\n");
  OutputDebugStringA("narrow");  // one message per line: the line end is added
  // An empty message writes nothing, not even a line end.
  OutputDebugStringA("");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "to stderr \xC3\xA9\nnarrow\n");
}

}  // namespace
