#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "KelPartFileStream.h"
#include "KelTestDoubles.h"

namespace kel_upload {
namespace {

using kel_test::MemoryStream;

const std::string kSource = "abcdefghijklmnopqrst";  // 20 bytes

// Reads the part stream front to back with reads of `count`, as a transport does; returns the
// bytes and the value of every read.
std::pair<std::string, std::vector<int64_t>> Drain(KelPartFileStream& part, int64_t count) {
  std::string bytes;
  std::vector<int64_t> results;
  std::vector<char> buffer(static_cast<size_t>(count) + 1);
  for (int i = 0; i < 100; ++i) {
    const int64_t n = part.Read(buffer.data(), count);
    results.push_back(n);
    if (n <= 0) break;
    bytes.append(buffer.data(), static_cast<size_t>(n));
  }
  return {bytes, results};
}

TEST(KelPartFileStream, ReadsExactlyThePartWhateverTheReadSize) {
  struct Case {
    int64_t start, length, count, maxRead;
    std::vector<int64_t> results;
    std::vector<std::pair<int64_t, int64_t>> sourceReads;  // (position, count)
  } cases[] = {
      {3, 10, 4, 0, {4, 4, 2, 0}, {{3, 4}, {7, 4}, {11, 2}}},
      {3, 10, 64, 0, {10, 0}, {{3, 10}}},
      {0, 20, 20, 0, {20, 0}, {{0, 20}}},
      {5, 0, 4, 0, {0}, {}},
      // The source delivers less than asked: the next read continues right after what came.
      {2, 10, 4, 3, {3, 3, 3, 1, 0}, {{2, 4}, {5, 4}, {8, 4}, {11, 1}}},
      {2, 10, 64, 4, {4, 4, 2, 0}, {{2, 10}, {6, 6}, {10, 2}}},
  };
  for (const Case& c : cases) {
    MemoryStream source(kSource);
    source.maxRead = c.maxRead;
    ASSERT_EQ(source.Open(), 0);
    source.Seek(17);  // wherever the source stood, the part reads its own bytes
    source.seeks = 0;
    KelPartFileStream part(&source, c.start, c.length);
    auto [bytes, results] = Drain(part, c.count);
    const std::string where = "start " + std::to_string(c.start) + " length " +
                              std::to_string(c.length) + " count " + std::to_string(c.count);
    EXPECT_EQ(bytes, kSource.substr(static_cast<size_t>(c.start), static_cast<size_t>(c.length)))
        << where;
    EXPECT_EQ(results, c.results) << where;
    EXPECT_EQ(source.reads, c.sourceReads) << where;
    EXPECT_EQ(source.seeks, static_cast<int>(c.sourceReads.size())) << where;
    EXPECT_EQ(part.GetSize(), c.length);
  }
}

TEST(KelPartFileStream, FailedReadKeepsThePosition) {
  MemoryStream source(kSource);
  ASSERT_EQ(source.Open(), 0);
  source.failReadAt = 1;
  KelPartFileStream part(&source, 4, 12);
  char buffer[8];
  ASSERT_EQ(part.Read(buffer, 4), 4);
  EXPECT_EQ(part.Read(buffer, 4), -5);
  auto [bytes, results] = Drain(part, 4);
  EXPECT_EQ(bytes, "ijklmnop");
  EXPECT_EQ(part.GetLastError(), 0);
}

TEST(KelPartFileStream, SeekStaysInsideThePart) {
  MemoryStream source(kSource);
  ASSERT_EQ(source.Open(), 0);
  KelPartFileStream part(&source, 5, 6);
  char buffer[8];
  EXPECT_EQ(part.Seek(2), 2);
  ASSERT_EQ(part.Read(buffer, 2), 2);
  EXPECT_EQ(std::string(buffer, 2), "hi");
  EXPECT_EQ(part.Seek(7), -1);
  EXPECT_EQ(part.Seek(-1), -1);
  ASSERT_EQ(part.Read(buffer, 1), 1);  // position unchanged by the refused seeks
  EXPECT_EQ(buffer[0], 'j');
  EXPECT_EQ(part.Seek(6), 6);  // the end itself is a valid position
  EXPECT_EQ(part.Read(buffer, 4), 0);
  EXPECT_EQ(part.Open(), 0);
  part.Close();
  EXPECT_TRUE(source.isOpen());  // the part never closes its source
}

TEST(KelPartFileStream, SourceSeekFailureIsPassedOn) {
  MemoryStream source(kSource);
  ASSERT_EQ(source.Open(), 0);
  source.seekError = 77;
  KelPartFileStream part(&source, 2, 6);
  char buffer[4];
  EXPECT_EQ(part.Read(buffer, 4), -4);
  EXPECT_EQ(part.GetLastError(), 77);
  EXPECT_TRUE(source.reads.empty());
  EXPECT_EQ(part.Seek(1), -4);

  KelPartFileStream orphan(nullptr, 0, 6);
  EXPECT_EQ(orphan.Read(buffer, 4), -1);
  EXPECT_EQ(orphan.Seek(0), -1);
  KelPartFileStream part2(&source, 0, 6);
  EXPECT_EQ(part2.Read(buffer, -1), -1);
}

}  // namespace
}  // namespace kel_upload
