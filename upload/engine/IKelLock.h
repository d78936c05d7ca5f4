#pragma once

namespace kel_upload {

// A mutual-exclusion lock made by an IKelLockFactory.
//
// The engine never locks one lock twice on the same thread, and while holding it calls out only
// to IKelHttpRequestFactory::CreateRequest, IKelHttpRequestFactory::DestroyRequest and
// IKelHttpRequest::Cancel. An implementation may therefore be recursive or not.
class IKelLock {
 public:
  IKelLock(const IKelLock&) = delete;
  IKelLock& operator=(const IKelLock&) = delete;

  // Blocks until the calling thread holds the lock.
  virtual void Lock() = 0;
  // Releases the lock held by the calling thread.
  virtual void Unlock() = 0;

  virtual ~IKelLock() = default;

 protected:
  IKelLock() = default;
};

}  // namespace kel_upload
