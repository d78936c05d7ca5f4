#pragma once

// Whether this processor runs the engine's 256-bit kernels (AVX2). Those kernels do the same
// IEEE operations, in the same order per value, as their 128-bit versions; they only take more
// values per instruction, so the choice never changes a result. Checked once.
bool FP_hasWideVectors();
