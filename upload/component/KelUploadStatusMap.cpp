/*
 * Narrows engine results to a fixed set of statuses, with 8 as the catch-all for unlisted values.
 */
#include "KelUploadStatusMap.h"

namespace OrvelleKel {

int32_t MapUploadResult(int engineResult) noexcept {
  if (engineResult == -1) return -1;
  if (engineResult >= 0 && engineResult <= 7) return engineResult;
  if (engineResult >= 9 && engineResult <= 11) return engineResult;
  return 8;
}

}  // namespace OrvelleKel
