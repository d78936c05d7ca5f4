/*
 * Forwards lock and unlock to the owned std::mutex, which does the blocking.
 */
#include "Mutex_Std.h"

Mutex_Std::~Mutex_Std() = default;

void Mutex_Std::lock() {
  mutex_.lock();
}

void Mutex_Std::unlock() {
  mutex_.unlock();
}
