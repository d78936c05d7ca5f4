// Feeds raw connection bytes to the storage server's request reading: the request line, the
// header fields, fixed-length and chunked bodies, requests that follow on the same connection,
// then the target's route, names and query, and the log line. The first four input bytes
// seed the choices (how the bytes are split into arrivals, the body limit, when the sink
// refuses); the rest is what the client sent.
//
// Beyond "no crash", it checks:
// - the outcome (every request's header, body bytes and end) is the same whether the bytes
//   arrive at once or in arbitrary pieces, the way the server buffers them;
// - the body handed on is at most the limit, and exactly the declared length when complete;
// - a bucket and object name that pass the checks stay inside the root, and decoding undoes
//   encoding; a parsed query parses again to itself;
// - the log line is one line of printable text and keeps at most 4 characters of a context.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "log_text.h"
#include "request_reader.h"
#include "request_target.h"

namespace {

using kelstore::RequestReader;
using Status = RequestReader::Status;

void Check(bool condition) {
  if (!condition) std::abort();
}

// xorshift32: the split sizes and other choices, from the seed bytes.
struct Choices {
  uint32_t state;
  uint32_t Next() {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
  }
};

struct Request {
  Status header = Status::kNeedMore;
  std::string method, target, fields;
  std::optional<uint64_t> length;
  bool keep_alive = false, expect_continue = false;
  Status body = Status::kNeedMore;
  std::string bytes;  // the body as the sink got it
  bool operator==(const Request&) const = default;
};

struct Settings {
  uint64_t limit = 0;
  uint64_t refuse_after = 0;  // the sink returns false once it holds this many bytes
};

// Reads up to four requests from input, handed over in pieces as `split` chooses (0: all at
// once), as the server's loop and workers do: unread bytes stay buffered and the next arrival
// is appended to them.
std::vector<Request> Read(std::string_view input, const Settings& settings, uint32_t split) {
  std::vector<Request> requests;
  Choices choices{split | 1};
  size_t arrived = 0;
  std::string buffer;
  size_t start = 0;
  const auto arrive = [&]() -> bool {
    if (arrived == input.size()) return false;
    size_t n = input.size() - arrived;
    if (split != 0) {
      const uint32_t pick = choices.Next();
      n = std::min<size_t>(n, pick % 8 == 0 ? 1 + pick % 4096 : 1 + pick % 17);
    }
    buffer.append(input.substr(arrived, n));
    arrived += n;
    return true;
  };
  while (requests.size() < 4) {
    RequestReader reader;
    Request& request = requests.emplace_back();
    while (true) {
      start += reader.PutHeader(std::string_view(buffer).substr(start), &request.header);
      if (request.header != Status::kNeedMore || !arrive()) break;
    }
    // A header cut off by the end of the input and one refused early both leave no request to
    // serve: the parser checks a request line at once when it comes whole, but after pieces
    // only once the header is complete (or passes its limit).
    if (request.header == Status::kNeedMore) request.header = Status::kBad;
    if (request.header != Status::kDone) break;
    request.method = reader.Method();
    request.target = reader.Target();
    for (const std::string& value : reader.HeaderValues("x-kel-token")) request.fields += value;
    request.length = reader.ContentLength();
    request.keep_alive = reader.KeepAlive();
    request.expect_continue = reader.ExpectContinue();

    const RequestReader::BodySink sink = [&](const char* data, size_t size) {
      request.bytes.append(data, size);
      return request.bytes.size() < settings.refuse_after;
    };
    reader.StartBody(settings.limit, &sink);
    request.body = reader.BodyDone() ? Status::kDone : Status::kNeedMore;
    while (request.body == Status::kNeedMore) {
      start += reader.PutBody(std::string_view(buffer).substr(start), &request.body);
      if (request.body != Status::kNeedMore) break;
      if (!arrive()) {
        request.body = reader.PutEof();
        break;
      }
    }
    Check(reader.BodyBytes() == request.bytes.size());
    Check(request.bytes.size() <= settings.limit);
    if (request.body == Status::kDone && request.length)
      Check(request.bytes.size() == *request.length);
    // Where a body stops early depends on the pieces it came in; that it stops does not.
    if (request.body == Status::kTooLarge) request.bytes.clear();
    if (request.body == Status::kSinkFailed) {
      Check(request.bytes.size() >= settings.refuse_after);
      request.bytes.resize(settings.refuse_after);
    }
    if (request.body != Status::kDone || !request.keep_alive) break;
  }
  return requests;
}

std::string Encode(std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// Splits on "/" by hand, not with the code under test.
std::vector<std::string_view> Segments(std::string_view path) {
  std::vector<std::string_view> segments;
  while (true) {
    const size_t slash = path.find('/');
    segments.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) return segments;
    path.remove_prefix(slash + 1);
  }
}

void CheckTarget(std::string_view target, int hosts) {
  const size_t question = target.find('?');
  const std::string_view path = target.substr(0, question);
  const kelstore::Route route = kelstore::ParseRoute(path, hosts);
  if (route.kind == kelstore::RouteKind::kObject) {
    Check(route.host >= 0 && route.host < hosts);
    std::string reason;
    if (!route.malformed && kelstore::IsValidBucketName(route.bucket, &reason) &&
        kelstore::IsValidObjectName(route.object, &reason)) {
      // ROOT/bucket/object names a file below a bucket folder below the root.
      Check(route.bucket != kelstore::kSessionFolder);
      const std::string relative = route.bucket + "/" + route.object;
      const std::vector<std::string_view> segments = Segments(relative);
      Check(segments.size() >= 2);
      for (std::string_view segment : segments) {
        Check(!segment.empty() && segment != "." && segment != "..");
        Check(segment.find('\0') == std::string_view::npos);
        Check(segment.find('\\') == std::string_view::npos);
      }
      std::string decoded;
      Check(kelstore::PercentDecode(Encode(route.object), &decoded) && decoded == route.object);
    }
  }
  if (question == std::string_view::npos) return;
  const std::string_view query = target.substr(question + 1);
  if (const std::optional<kelstore::QueryMap> map = kelstore::ParseQuery(query)) {
    std::string again;
    for (const auto& [key, value] : *map) {
      if (!again.empty()) again += '&';
      again += Encode(key) + "=" + Encode(value);
    }
    const std::optional<kelstore::QueryMap> reparsed = kelstore::ParseQuery(again);
    Check(reparsed && *reparsed == *map);
  }
}

void CheckLogLine(const Request& request) {
  kelstore::LogEntry entry;
  entry.method = request.method;
  entry.target = request.target;
  entry.status = 200;
  const std::string line = kelstore::FormatLogLine(entry);
  for (unsigned char c : line) Check(c >= 0x20 && c < 0x7F);
  // Item by item, a context keeps its first 4 characters and "..." at most.
  const std::string redacted = kelstore::RedactTarget(request.target);
  const size_t question = request.target.find('?');
  if (question == std::string::npos) {
    Check(redacted == request.target);
    return;
  }
  const std::vector<std::string_view> before = [&] {
    std::vector<std::string_view> items;
    std::string_view query = std::string_view(request.target).substr(question + 1);
    while (true) {
      const size_t amp = query.find('&');
      items.push_back(query.substr(0, amp));
      if (amp == std::string_view::npos) return items;
      query.remove_prefix(amp + 1);
    }
  }();
  std::vector<std::string_view> after;
  std::string_view query = std::string_view(redacted).substr(question + 1);
  while (true) {
    const size_t amp = query.find('&');
    after.push_back(query.substr(0, amp));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  Check(before.size() == after.size());
  for (size_t i = 0; i < before.size(); ++i) {
    const size_t eq = before[i].find('=');
    std::string key;
    if (eq == std::string_view::npos || !kelstore::PercentDecode(before[i].substr(0, eq), &key) ||
        key != "context") {
      Check(after[i] == before[i]);
      continue;
    }
    const std::string_view value = before[i].substr(eq + 1);
    const std::string kept = std::string(value.substr(0, 4)) + (value.size() > 4 ? "..." : "");
    Check(after[i] == std::string(before[i].substr(0, eq + 1)) + kept);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const uint32_t seed =
      data[0] | data[1] << 8 | data[2] << 16 | static_cast<uint32_t>(data[3]) << 24;
  const std::string_view input(reinterpret_cast<const char*>(data) + 4, size - 4);
  Settings settings;
  // A small limit or a refusing sink, not both: which of the two comes first would depend on
  // the pieces.
  settings.limit = seed & 1 ? (seed >> 2) % 512 : uint64_t{1} << 40;
  settings.refuse_after = (seed & 3) == 2 ? 1 + (seed >> 10) % 1024 : UINT64_MAX;

  const std::vector<Request> whole = Read(input, settings, 0);
  Check(Read(input, settings, seed | 1) == whole);
  Check(Read(input, settings, ~seed) == whole);
  for (const Request& request : whole) {
    if (request.header != Status::kDone) continue;
    CheckTarget(request.target, 1 + static_cast<int>(seed >> 26));
    CheckLogLine(request);
  }
  return 0;
}
