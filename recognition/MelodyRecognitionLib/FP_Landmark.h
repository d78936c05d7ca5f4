#pragma once

#include <cstdint>
#include <vector>

// One spectral peak of one shift: row (frame) and column (band, FFT bin - 40) of the shift's
// feature matrix, and the feature value there.
struct FP_Landmark {
  int32_t frame;
  int32_t band;
  double value;
};

// The landmark lists of a request, one per shift, shift 0 first.
using LMArray = std::vector<std::vector<FP_Landmark>>;
