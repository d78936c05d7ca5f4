#pragma once

#include <cstdint>

namespace OrvelleKel {

// The status Upload returns for an engine result: -1 stays -1, 0 to 7 and 9 to 11 are passed
// through, anything else (the transport's -2 and -3, 8, unknown values) becomes 8.
int32_t MapUploadResult(int engineResult) noexcept;

// The status of an object that has no engine task.
inline constexpr int32_t kNoEngineTaskStatus = -1;

}  // namespace OrvelleKel
