// Symbol export for the platform's and the components' C entry points.
#pragma once

#define ORVELLE_API extern "C" __attribute__((visibility("default")))
