#pragma once

#include <memory>

#include "FP_Engine.h"
#include "Mutex_Windows.h"

// The fingerprint engine of one recognizer together with the mutex it is bound to. Each
// recognizer owns exactly one of these, so recognizers open at the same time never share or
// replace each other's engine. The constructor makes the mutex, then the engine over it; the
// destructor destroys the engine, then the mutex (the engine uses the mutex until it is gone).
// Construction raises what the mutex or the engine raise (hresult_error, std::bad_alloc).
class RecognizerEngineOwner final {
 public:
  RecognizerEngineOwner();
  ~RecognizerEngineOwner();
  RecognizerEngineOwner(const RecognizerEngineOwner&) = delete;
  RecognizerEngineOwner& operator=(const RecognizerEngineOwner&) = delete;

  FP_Engine& engine() noexcept { return *engine_; }

 private:
  std::unique_ptr<Mutex_Windows> mutex_;  // declared first: destroyed after the engine
  std::unique_ptr<FP_Engine> engine_;
};
