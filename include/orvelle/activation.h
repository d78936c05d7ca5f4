// Activation: an application obtains a runtime class's activation factory by the class's
// full name ("Namespace.Class"). The platform maps the namespace to the component library
// lib<Namespace>.so.MAJOR (MAJOR: the platform's own major version), or else lib<Namespace>.so,
// and looks for it in the directories of ORVELLE_COMPONENT_PATH (colon separated), then beside
// the platform library (so an installed prefix needs no setting), then on the loader's default
// path. A library once loaded stays loaded.
//
// Every component library exports DllGetActivationFactory and DllCanUnloadNow with the
// signatures below.
#pragma once

#include "orvelle/export.h"
#include "orvelle/hresult.h"
#include "orvelle/unknown.h"

#ifndef __cplusplus
ORVELLE_C_INTERFACE(IActivationFactory);
struct IActivationFactoryVtbl {
  ORVELLE_C_IINSPECTABLE_SLOTS(IActivationFactory);
  HRESULT (*ActivateInstance)(IActivationFactory* This, IInspectable** instance);
};
static const GUID IID_IActivationFactory = {
    0x00000035, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

ORVELLE_API HRESULT RoGetActivationFactory(HSTRING activatableClassId, const GUID* iid,
                                           void** factory);
ORVELLE_API HRESULT RoActivateInstance(HSTRING activatableClassId, IInspectable** instance);
typedef HRESULT (*DllGetActivationFactoryFn)(HSTRING activatableClassId,
                                             IActivationFactory** factory);
typedef HRESULT (*DllCanUnloadNowFn)(void);

#else  // C++

struct IActivationFactory : IInspectable {
  static constexpr GUID iid = {0x00000035, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

  // Creates an instance with no arguments; E_NOTIMPL for classes that need arguments.
  virtual HRESULT ActivateInstance(IInspectable** instance) noexcept = 0;

 protected:
  IActivationFactory() = default;
  ~IActivationFactory() = default;
};

// Stores the factory's interface `iid` in *factory. E_INVALIDARG for a null or empty name or
// null factory; REGDB_E_CLASSNOTREG for a name the library does not know (or one without a
// namespace); CLASS_E_CLASSNOTAVAILABLE when the library cannot be loaded or exports no
// DllGetActivationFactory (the reason goes to the debug output).
ORVELLE_API HRESULT RoGetActivationFactory(HSTRING activatableClassId, const GUID& iid,
                                           void** factory);
// The class's factory's ActivateInstance.
ORVELLE_API HRESULT RoActivateInstance(HSTRING activatableClassId, IInspectable** instance);

// Signatures of the component library exports.
using DllGetActivationFactoryFn = HRESULT (*)(HSTRING activatableClassId,
                                              IActivationFactory** factory);
using DllCanUnloadNowFn = HRESULT (*)();

#endif  // __cplusplus
