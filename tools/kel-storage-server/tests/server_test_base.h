// Fixture shared by the kel-storage-server tests: a temporary root, the server started on a
// free port, and URL builders that spell requests the way the upload client does.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "test_support.h"

namespace kelstore::test {

class ServerTest : public ::testing::Test {
 protected:
  std::string root() const { return dir_.path() + "/root"; }

  // Starts the server on root() with the extra arguments.
  void Start(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--root", root(), "--port", "0"};
    args.insert(args.end(), extra.begin(), extra.end());
    server_ = std::make_unique<ServerProcess>(args);
    ASSERT_TRUE(server_->started()) << server_->Log();
  }

  // A clean SIGTERM exit is part of every test: under the sanitizers a race, a leak or a
  // memory error in the server turns into a non-zero status here.
  void StopServer() {
    if (!server_) return;
    const int status = server_->Stop();
    log_ = server_->Log();
    EXPECT_EQ(status, 0) << log_;
    server_.reset();
  }

  void TearDown() override { StopServer(); }

  std::string Host(int index) const { return server_->url() + "/h/" + std::to_string(index); }
  std::string PartUrl(int host, const std::string& bucket, const std::string& object,
                      int64_t offset, bool complete, const std::string& context = "") const {
    std::string url = Host(host) + "/" + Encode(bucket) + "/" + Encode(object) +
                      "?offset=" + std::to_string(offset) +
                      "&complete=" + (complete ? "true" : "false");
    if (!context.empty()) url += "&context=" + context;
    return url + "&version=1.0";
  }
  std::string OffsetUrl(int host, const std::string& bucket, const std::string& object,
                        const std::string& context) const {
    return Host(host) + "/" + Encode(bucket) + "/" + Encode(object) +
           "?uploadContext&context=" + context + "&version=1.0";
  }

  TempDir dir_;
  std::unique_ptr<ServerProcess> server_;
  std::string log_;  // stderr of the last server StopServer ended
  HttpClient http_;
};

}  // namespace kelstore::test
