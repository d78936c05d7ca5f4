#pragma once

// The engine's lock. lock() blocks without time limit until the calling thread owns it;
// unlock() releases it and is called only by the owning thread. Not recursive.
class Mutex_Base {
 public:
  Mutex_Base() = default;
  virtual ~Mutex_Base();
  Mutex_Base(const Mutex_Base&) = delete;
  Mutex_Base& operator=(const Mutex_Base&) = delete;

  virtual void lock() = 0;
  virtual void unlock() = 0;
};
