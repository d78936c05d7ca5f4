/*
 * Adapts the standard mutex to the engine's lock interface, for callers holding a Mutex_Base
 * pointer.
 */
#pragma once

#include <mutex>

#include "Mutex_Base.h"

// Mutex_Base over std::mutex.
class Mutex_Std final : public Mutex_Base {
 public:
  Mutex_Std() = default;
  ~Mutex_Std() override;

  void lock() override;
  void unlock() override;

 private:
  std::mutex mutex_;
};
