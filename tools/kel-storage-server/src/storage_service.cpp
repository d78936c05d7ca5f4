/*
 * Turns one parsed HTTP request into exactly one outcome: a JSON reply, a stall or a cut
 * connection. Handle routes the path, lets the fault plan step in, checks the token and the names,
 * then passes on to the offset query or the part upload; the load-balancing query branches off
 * early and needs no token. Parts append to a session under its mutex, and the offset they must
 * start at is what ties one request to the next. Storage errors travel as PosixError up to Handle,
 * which maps them to a status.
 */
#include "storage_service.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <mutex>

#include "log_text.h"
#include "secure_random.h"

namespace kelstore {
namespace {

// Compared as exact text, so "1" or "1.00" is refused like a missing version.
constexpr std::string_view kVersion = "1.0";
constexpr size_t kRequestIdLength = 16;
constexpr uint64_t kDropChunkedAfter = 64 * 1024;

std::string JsonString(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", c);
      out += escape;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out + "\"";
}

std::string ErrorJson(std::string_view message) {
  return "{\"error\":" + JsonString(message) + "}";
}

// The load-balancing query's error shape, which its clients read as "Code" and "Message".
std::string LbsErrorJson(std::string_view code, std::string_view message) {
  return "{\"Code\":" + JsonString(code) + ",\"Message\":" + JsonString(message) + "}";
}

// Returns a pointer into the map, valid only as long as the map is. Null means the key is absent,
// which callers tell apart from a key with an empty value.
const std::string* Find(const QueryMap& query, const char* key) {
  auto it = query.find(key);
  return it == query.end() ? nullptr : &it->second;
}

// Takes plain decimal digits only. The digit check comes first because from_chars would accept a
// minus sign; from_chars then refuses a value beyond int64_t, so "9223372036854775808" gives
// false. Leading zeros are allowed: "007" is 7.
bool ParseOffset(const std::string& text, int64_t* offset) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *offset);
  return ec == std::errc() && end == text.data() + text.size();
}

bool IsPost(const Exchange& exchange) {
  return exchange.Method() == "POST";
}

// Answers without storing anything. A part upload's body is read and dropped first (when it
// fits the limit), so that the client, which sends its whole body before it reads, sees the
// status rather than a broken connection.
void Answer(Exchange& exchange, int status, const std::string& json) {
  if (IsPost(exchange)) {
    // A body with no stated length is read too, up to the limit; one that states more than the
    // limit is left unread.
    const std::optional<uint64_t> length = exchange.ContentLength();
    if (!length || *length <= kMaxPartBytes) exchange.ReadBody(kMaxPartBytes, nullptr);
  }
  exchange.Reply(status, json);
}

// A full disk or quota gives 507. A clash between files and folders, such as a file standing where
// a folder is needed, gives 409, since the names asked for are the cause. Anything else is a 500.
int StatusForStorageError(const PosixError& error) {
  const int code = error.code().value();
  if (code == ENOSPC || code == EDQUOT) return 507;
  if (code == ENOTDIR || code == EISDIR || code == EEXIST) return 409;
  return 500;
}

}  // namespace

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  // Walk the longer text once, so the time does not tell where they first differ.
  const size_t length = a.size() > b.size() ? a.size() : b.size();
  // Unequal lengths must count from the start: the shorter text is padded with zero bytes below,
  // so "a" and "a" followed by a NUL would otherwise compare equal.
  unsigned char difference = a.size() == b.size() ? 0 : 1;
  for (size_t i = 0; i < length; ++i) {
    const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    difference |= x ^ y;
  }
  return difference == 0;
}

StorageService::StorageService(ServiceSettings settings, SessionStore* store, FaultPlan* faults)
    : settings_(std::move(settings)), store_(store), faults_(faults) {}

// Needs exactly one x-kel-token header, not empty; a repeated header is refused even if one of its
// values is right. With no token configured, that is the whole check.
bool StorageService::TokenAccepted(const Exchange& exchange) const {
  const std::vector<std::string> tokens = exchange.HeaderValues("x-kel-token");
  if (tokens.size() != 1 || tokens.front().empty()) return false;
  return !settings_.token || ConstantTimeEquals(tokens.front(), *settings_.token);
}

// The order of the checks decides which error a client sees when several apply. Faults come after
// the path and method checks but before token, query and names, so an injected status is returned
// even to a request that would have been refused.
void StorageService::Handle(Exchange& exchange) {
  try {
    const std::string_view target = exchange.Target();
    const size_t question = target.find('?');
    const std::string_view path = target.substr(0, question);
    const Route route = ParseRoute(path, settings_.hosts);
    if (route.kind == RouteKind::kUnknown) {
      Answer(exchange, 404, ErrorJson("no such resource"));
      return;
    }
    // Without a '?', question is npos and npos + 1 wraps to 0, which would parse the path as a
    // query; hence the separate empty case. A failed parse is only reported later, after the fault
    // step.
    const std::optional<QueryMap> query = ParseQuery(
        question == std::string_view::npos ? std::string_view() : target.substr(question + 1));
    const std::string_view method = exchange.Method();
    if (route.kind == RouteKind::kLbs) {
      if (method != "GET") {
        Answer(exchange, 405, LbsErrorJson("MethodNotAllowed", "use GET"));
        return;
      }
      if (std::optional<FaultRule> fault = faults_->Decide(RequestKind::kLbs, -1)) {
        // False means the fault only spoils the reply, so the request goes on as usual.
        if (ApplyFault(exchange, *fault)) return;
      }
      if (!query) {
        Answer(exchange, 400, LbsErrorJson("InvalidArgument", "malformed query"));
        return;
      }
      HandleLbs(exchange, *query);
      return;
    }
    if (method != "GET" && method != "POST") {
      Answer(exchange, 405, ErrorJson("use GET or POST"));
      return;
    }
    const RequestKind kind = method == "GET" ? RequestKind::kOffsetQuery : RequestKind::kPartUpload;
    if (std::optional<FaultRule> fault = faults_->Decide(kind, route.host)) {
      if (ApplyFault(exchange, *fault)) return;
    }
    if (!TokenAccepted(exchange)) {
      Answer(exchange, 403, ErrorJson("missing or wrong x-kel-token"));
      return;
    }
    if (!query) {
      Answer(exchange, 400, ErrorJson("malformed query"));
      return;
    }
    std::string reason;
    if (route.malformed) {
      Answer(exchange, 400, ErrorJson("malformed escape in the path"));
      return;
    }
    // The first check that fails fills reason and short-circuits the other, so the reply names one
    // problem.
    if (!IsValidBucketName(route.bucket, &reason) || !IsValidObjectName(route.object, &reason)) {
      Answer(exchange, 400, ErrorJson(reason));
      return;
    }
    const std::string* version = Find(*query, "version");
    if (!version || *version != kVersion) {
      Answer(exchange, 400, ErrorJson("missing or unsupported version"));
      return;
    }
    if (kind == RequestKind::kOffsetQuery) {
      HandleOffsetQuery(exchange, route, *query);
    } else {
      HandlePart(exchange, route, *query);
    }
  } catch (const PosixError& error) {
    // The detail goes to stderr only; the client gets a fixed text and the status.
    std::fprintf(stderr, "kel-storage-server: storage error: %s\n",
                 EscapeForLog(error.what()).c_str());
    Answer(exchange, StatusForStorageError(error), ErrorJson("storage error"));
  }
}

bool StorageService::ApplyFault(Exchange& exchange, const FaultRule& rule) {
  exchange.NoteFault(FaultName(rule));
  switch (rule.kind) {
    case FaultKind::kStatus:
      Answer(exchange, rule.status, ErrorJson("injected fault"));
      return true;
    case FaultKind::kLbsFail:
      Answer(exchange, 500, LbsErrorJson("InternalError", "injected fault"));
      return true;
    case FaultKind::kStall:
      exchange.Stall();
      return true;
    case FaultKind::kDrop: {
      // Cut the body off halfway (or after a while, for a chunked one).
      const std::optional<uint64_t> length = exchange.ContentLength();
      // A 200000-byte body is cut once 100000 bytes have been seen. Without a length there is no
      // half to take, so the fixed count applies.
      const uint64_t keep = length ? *length / 2 : kDropChunkedAfter;
      uint64_t seen = 0;
      exchange.ReadBody(kMaxPartBytes, [&](const char*, size_t size) {
        seen += size;
        // Counts the piece just received before deciding, so the cut falls on a piece boundary at
        // or after keep.
        return seen < keep;
      });
      exchange.CloseWithoutReply();
      return true;
    }
    case FaultKind::kLostReply:
      // Returning false lets the request run in full, so a part is really stored and only its
      // answer goes missing.
      exchange.LoseReply();
      return false;
  }
  return false;
}

void StorageService::HandleLbs(Exchange& exchange, const QueryMap& query) {
  const std::string* version = Find(query, "version");
  if (!version || *version != kVersion) {
    Answer(exchange, 400, LbsErrorJson("InvalidArgument", "missing or unsupported version"));
    return;
  }
  const std::string* bucket = Find(query, "bucketname");
  std::string reason;
  if (!bucket) {
    Answer(exchange, 400, LbsErrorJson("InvalidArgument", "missing bucketname"));
    return;
  }
  if (!IsValidBucketName(*bucket, &reason)) {
    Answer(exchange, 400, LbsErrorJson("InvalidArgument", reason));
    return;
  }
  const std::string base =
      "http://" + (settings_.advertise.empty() ? exchange.LocalAuthority() : settings_.advertise);
  std::string json = "{\"upload\":[";
  // With two hosts the upload list ends in /h/0 and /h/1, the same numbers ParseRoute is given as
  // its bound.
  for (int host = 0; host < settings_.hosts; ++host) {
    if (host > 0) json += ",";
    json += JsonString(base + "/h/" + std::to_string(host));
  }
  json += "],\"lbs\":" + JsonString(base + "/lbs") + "}";
  exchange.Reply(200, json);
}

void StorageService::HandleOffsetQuery(Exchange& exchange, const Route& route,
                                       const QueryMap& query) {
  const std::string* context = Find(query, "context");
  // uploadContext only has to be present; its value is not looked at.
  if (!Find(query, "uploadContext") || !context || context->empty()) {
    Answer(exchange, 400, ErrorJson("an offset query needs uploadContext and context"));
    return;
  }
  const std::shared_ptr<Session> session = store_->Find(*context, route.bucket, route.object);
  if (!session) {
    Answer(exchange, 404, ErrorJson("unknown or expired context"));
    return;
  }
  // Reads the offset without the session mutex, which HandlePart holds while a body arrives, so
  // the query does not wait for a slow upload.
  exchange.Reply(200, "{\"offset\":" + std::to_string(session->offset.load()) + "}");
}

void StorageService::HandlePart(Exchange& exchange, const Route& route, const QueryMap& query) {
  const std::string* offset_text = Find(query, "offset");
  const std::string* complete_text = Find(query, "complete");
  const std::string* context_value = Find(query, "context");
  int64_t offset = 0;
  if (!offset_text || !ParseOffset(*offset_text, &offset)) {
    Answer(exchange, 400, ErrorJson("missing or bad offset"));
    return;
  }
  if (!complete_text || (*complete_text != "true" && *complete_text != "false")) {
    Answer(exchange, 400, ErrorJson("complete must be true or false"));
    return;
  }
  const bool complete = *complete_text == "true";
  const std::string context = context_value ? *context_value : std::string();
  // Refuses on the stated length alone, before a session is looked up or created.
  if (const std::optional<uint64_t> length = exchange.ContentLength();
      length && *length > kMaxPartBytes) {
    exchange.Reply(413, ErrorJson("part larger than 256 MiB"));
    return;
  }

  std::shared_ptr<Session> session;
  if (!context.empty()) session = store_->Find(context, route.bucket, route.object);
  if (!session) {
    if (offset != 0) {
      // Without a context the client is told to begin at 0; with one that is not found it gets
      // 404, because the bytes before its offset are not there to continue from.
      if (context.empty()) {
        Answer(exchange, 400, "{\"error\":\"a new session starts at offset 0\",\"offset\":0}");
      } else {
        Answer(exchange, 404, ErrorJson("unknown or expired context"));
      }
      return;
    }
    // No context, or one that is unknown or expired, at offset 0: a new session.
    session = store_->Create(route.bucket, route.object);
  }

  // Held to the end of the method, through the whole body, so two parts of one session cannot
  // interleave. session is declared earlier and so outlives the lock on its mutex.
  std::lock_guard lock(session->mutex);
  // Must be checked under the lock. With 2000 bytes stored, a repeated part at 1000 gets 400 and
  // "offset":2000, from which the client can go on. A completed session takes no further part.
  if (session->complete || offset != session->offset) {
    Answer(exchange, 400,
           "{\"error\":\"offset does not match the stored bytes\",\"offset\":" +
               std::to_string(session->offset.load()) + "}");
    return;
  }
  // Comes before OpenPart, so an error thrown here leaves no open part to abort.
  if (complete) store_->PrepareObjectPath(route.bucket, route.object);
  PartWriter part = store_->OpenPart(*session);
  // Carries a write failure out of the body callback, which reports it as false; it is thrown
  // again below once the part is aborted. A new path that returns false must set it too, or the
  // throw would dereference an empty optional.
  std::optional<PosixError> write_error;
  const Exchange::BodyResult body =
      exchange.ReadBody(kMaxPartBytes, [&](const char* data, size_t size) {
        try {
          part.Write(data, size);
          return true;
        } catch (const PosixError& error) {
          write_error = error;
          return false;
        }
      });
  switch (body) {
    case Exchange::BodyResult::kComplete:
      break;
    // Reached by a body whose size was not stated up front, such as a chunked one.
    case Exchange::BodyResult::kTooLarge:
      store_->Abort(*session, part);
      exchange.Reply(413, ErrorJson("part larger than 256 MiB"));
      return;
    case Exchange::BodyResult::kMalformed:
      store_->Abort(*session, part);
      exchange.Reply(400, ErrorJson("malformed chunked body"));
      return;
    case Exchange::BodyResult::kSinkFailed:
      store_->Abort(*session, part);
      throw *write_error;
    case Exchange::BodyResult::kBroken:
      store_->Abort(*session, part);
      exchange.CloseWithoutReply();
      return;
  }
  try {
    store_->Commit(session, part, complete);
  } catch (const PosixError&) {
    // Aborts only while the session is not marked stored; either way the error goes on to Handle
    // for its status.
    if (!session->stored) store_->Abort(*session, part);
    throw;
  }
  // offset is where this part ended, so 5000 bytes sent at 0 give 5000. The client sends it back
  // with context to continue the session.
  exchange.Reply(200, "{\"requestId\":" + JsonString(RandomUrlSafeText(kRequestIdLength)) +
                          ",\"offset\":" + std::to_string(part.end()) + ",\"context\":" +
                          JsonString(session->context) + ",\"callbackRetMsg\":\"\"}");
}

}  // namespace kelstore
