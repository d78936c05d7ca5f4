/*
 * Joins an upload task to in-memory doubles, so that a test can script faults, run whole uploads
 * and read what each double recorded. A test adjusts the doubles, calls Make, then Run; Run and
 * CancelFromOtherThread use the task that Make creates. The keyed values in `info` must be set
 * before Make, while faults and configuration can also change between runs.
 */
#pragma once

// A task wired to the in-memory doubles, for whole uploads in tests.

#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "KelTestDoubles.h"
#include "KelUploadTask.h"

namespace kel_test {

inline const char kToken[] = "tok-SECRET-42";
inline const char kBucket[] = "music box";
inline const char kObject[] = "a/b.mp3";

struct Rig {
  explicit Rig(std::string data, std::vector<std::string> hosts = {"http://up1", "http://up2"})
      : stream(std::move(data)), service(kToken, std::move(hosts)) {
    config.lbsUrls = {"http://lbs1/lbs", "http://lbs2/lbs"};
    info.stream = &stream;
    info.values = {
        {kel_upload::Token, kToken}, {kel_upload::Bucket, kBucket}, {kel_upload::Object, kObject}};
    service.SetLocks(&locks);
  }

  // Builds the task; the task reads the keyed values now.
  kel_upload::KelUploadTask& Make(const std::string& context = "", bool withCallback = true) {
    // An empty context leaves the key unset, so the task starts a new upload.
    if (!context.empty()) info.values[kel_upload::Context] = context;
    task = std::make_unique<kel_upload::KelUploadTask>(&config, &info, &service, &locks,
                                                       withCallback ? &callback : nullptr);
    service.SetTask(task.get());
    return *task;
  }

  int Run() {
    // Upload keeps an "error" entry it finds, so one left by an earlier run would hide the new
    // one.
    map.clear();
    return task->Upload(map);
  }

  // The part requests, in order.
  std::vector<Recorded> Parts() const {
    std::vector<Recorded> out;
    for (const Recorded& r : service.requests())
      if (r.kind == Kind::Part) out.push_back(r);
    return out;
  }

  std::string StoredObject() const {
    const std::string* stored = service.Stored(kBucket, kObject);
    return stored == nullptr ? "<none>" : *stored;
  }

  void CancelFromOtherThread() {
    std::thread canceller([this] {
      task->Cancel();
      service.NoteCancelReturned();
    });
    canceller.join();
  }

  FakeConfig config;
  FakeInfo info;
  MemoryStream stream;
  FakeLockFactory locks;
  FakeCallback callback;
  FakeStorageService service;
  // Declared after the doubles and so destroyed before them: the task still returns its lock to
  // `locks` as it goes.
  std::unique_ptr<kel_upload::KelUploadTask> task;
  std::map<std::string, std::string> map;
};

}  // namespace kel_test
