/*
 * Shares one record through a static weak_ptr, which does not keep it alive.
 */
#include "FP_Params.h"

#include <mutex>

std::shared_ptr<const FP_Params> FP_Params::acquire() {
  static std::mutex guard;
  static std::weak_ptr<const FP_Params> current;
  // Held across lookup and creation, so concurrent first callers get the same record.
  std::lock_guard<std::mutex> hold(guard);
  std::shared_ptr<const FP_Params> params = current.lock();
  if (!params) {
    params = std::make_shared<const FP_Params>();
    current = params;
  }
  return params;
}
