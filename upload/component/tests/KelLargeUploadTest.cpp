// An upload of a file beyond 4 GiB (sparse, with marks on both sides of every 32-bit border),
// compared byte for byte with the stored object by SHA-256.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "KelTestSupport.h"
#include "KelUploadApp.h"

using namespace kel_test;

namespace {

TEST(KelLargeUpload, FileBeyondFourGiBArrivesIntact) {
  StorageServer server;
  ASSERT_TRUE(server.started());
  TempDir files;
  ScopedEnv lbs("ORVELLE_KEL_LBS_URLS", server.LbsUrl());
  // At 64 MiB a part, the file makes 80 full parts and a last one of 12345 bytes.
  ScopedEnv partSize("ORVELLE_KEL_PART_SIZE", "67108864");
  const std::string path = files.path() + "/large.wav";
  const int64_t size = (int64_t{5} << 30) + 12345;
  {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // Growing the file this way writes no data; the gaps read as zeros and take up little disk
    // space where sparse files are supported.
    ASSERT_EQ(ftruncate(fd, size), 0);
    // The marks at 2^32 - 3 and 2^31 - 1 straddle their borders. The one at 2^32 + 1 is written
    // later and replaces the last four bytes of the first of these. The final mark ends exactly at
    // the end of the file.
    const int64_t marks[] = {0, (int64_t{1} << 32) - 3, (int64_t{1} << 32) + 1,
                             (int64_t{1} << 31) - 1, size - 8};
    for (int64_t at : marks) {
      // Each mark carries the low 40 bits of its own offset, so data stored at a wrong place
      // changes the digest.
      const char mark[8] = {
          'K', 'E', 'L', char(at), char(at >> 8), char(at >> 16), char(at >> 24), char(at >> 32)};
      ASSERT_EQ(pwrite(fd, mark, sizeof mark, at), static_cast<ssize_t>(sizeof mark));
    }
    close(fd);
  }
  auto progress = orvelle::make<ProgressLog>();
  TaskPtr task = CreateUpload(path, Texts(u"large.wav"), progress.get());
  const UploadOutcome outcome = RunUpload(task.get());
  ASSERT_EQ(outcome.hr, S_OK);
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(progress->values().back(), 1000);
  const std::string stored = server.ObjectPath("music", "large.wav");
  {
    const int fd = open(stored.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(lseek(fd, 0, SEEK_END), size);
    close(fd);
  }
  EXPECT_EQ(Sha256OfFile(stored), Sha256OfFile(path));
}

}  // namespace
