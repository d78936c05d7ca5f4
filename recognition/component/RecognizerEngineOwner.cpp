/*
 * Gives the engine a raw pointer to the mutex, which stays owned here.
 */
#include "RecognizerEngineOwner.h"

RecognizerEngineOwner::RecognizerEngineOwner()
    : mutex_(std::make_unique<Mutex_Windows>()),
      engine_(std::make_unique<FP_Engine>(mutex_.get())) {}

RecognizerEngineOwner::~RecognizerEngineOwner() {
  engine_.reset();
  mutex_.reset();
}
