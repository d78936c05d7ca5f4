// Symbol export for the platform's and the components' C entry points (C linkage from C++ and
// from C alike).
#pragma once

#ifdef __cplusplus
#define ORVELLE_API extern "C" __attribute__((visibility("default")))
#else
#define ORVELLE_API extern __attribute__((visibility("default")))
#endif
