#include "request_reader.h"

#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/parser.hpp>
#include <limits>

namespace kelstore {
namespace {

namespace http = boost::beast::http;

// Counts body bytes against the limit and hands them on; the parser's body reader calls it.
struct BodyAdapter {
  uint64_t limit = 0;
  const RequestReader::BodySink* sink = nullptr;
  uint64_t count = 0;
  bool started = false;
  bool too_large = false;
  bool sink_failed = false;

  bool Take(const char* data, size_t size) {
    if (size > limit - count) {
      too_large = true;
      return false;
    }
    count += size;
    if (sink && *sink && !(*sink)(data, size)) {
      sink_failed = true;
      return false;
    }
    return true;
  }
};

// A message body that is never held: each piece goes straight to the BodyAdapter.
struct StreamedBody {
  struct value_type {
    BodyAdapter* adapter = nullptr;
  };

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>&, boost::beast::error_code& ec) { ec = {}; }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, boost::beast::error_code& ec) {
      ec = {};
      std::size_t used = 0;
      for (const auto buffer : boost::beast::buffers_range_ref(buffers)) {
        // Body bytes before StartBody (a caller that skipped it) are refused, not dropped.
        if (!body_.adapter->started ||
            !body_.adapter->Take(static_cast<const char*>(buffer.data()), buffer.size())) {
          ec = boost::system::errc::make_error_code(boost::system::errc::operation_canceled);
          return used;
        }
        used += buffer.size();
      }
      return used;
    }

    void finish(boost::beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

// Hands bytes to the parser until `enough()` holds, the bytes run out, the parser needs more or
// fails (then `failed` is set); returns how many it took.
template <class Parser, class Enough>
size_t Feed(Parser& parser, std::string_view bytes, bool& failed, Enough enough) {
  size_t used = 0;
  while (!failed && !enough() && used < bytes.size()) {
    boost::beast::error_code ec;
    const size_t n =
        parser.put(boost::asio::const_buffer(bytes.data() + used, bytes.size() - used), ec);
    used += n;
    if (ec == http::error::need_more) break;
    if (ec) failed = true;
    if (n == 0) break;  // no progress without more bytes
  }
  return used;
}

}  // namespace

struct RequestReader::State {
  http::request_parser<StreamedBody> parser;
  BodyAdapter adapter;
  bool failed = false;  // the parser reported an error; it takes nothing more
};

RequestReader::RequestReader() : state_(std::make_unique<State>()) {
  // The service sets its own limit per request. (boost::none would mean "no limit", but this
  // Boost compares a length against it as "greater than nothing" and refuses every body.)
  state_->parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  state_->parser.header_limit(kHeaderLimit);
  state_->parser.get().body().adapter = &state_->adapter;
}

RequestReader::~RequestReader() = default;

size_t RequestReader::PutHeader(std::string_view bytes, Status* status) {
  auto& parser = state_->parser;
  *status = Status::kNeedMore;
  const size_t used = Feed(parser, bytes, state_->failed, [&] { return parser.is_header_done(); });
  if (state_->failed) {
    *status = Status::kBad;
  } else if (parser.is_header_done()) {
    *status = Status::kDone;
  }
  return used;
}

std::string_view RequestReader::Method() const {
  const auto text = state_->parser.get().method_string();
  return {text.data(), text.size()};
}

std::string_view RequestReader::Target() const {
  const auto text = state_->parser.get().target();
  return {text.data(), text.size()};
}

bool RequestReader::KeepAlive() const {
  return state_->parser.get().keep_alive();
}

bool RequestReader::ExpectContinue() const {
  return boost::beast::iequals(state_->parser.get()[http::field::expect], "100-continue");
}

std::vector<std::string> RequestReader::HeaderValues(std::string_view name) const {
  std::vector<std::string> values;
  for (const auto& field : state_->parser.get()) {
    if (boost::beast::iequals(field.name_string(),
                              boost::beast::string_view(name.data(), name.size())))
      values.emplace_back(field.value());
  }
  return values;
}

std::optional<uint64_t> RequestReader::ContentLength() const {
  if (state_->parser.chunked()) return std::nullopt;
  const boost::optional<uint64_t> length = state_->parser.content_length();
  return length ? *length : 0;
}

void RequestReader::StartBody(uint64_t limit, const BodySink* sink) {
  state_->adapter.limit = limit;
  state_->adapter.sink = sink;
  state_->adapter.started = true;
}

size_t RequestReader::PutBody(std::string_view bytes, Status* status) {
  auto& parser = state_->parser;
  const BodyAdapter& adapter = state_->adapter;
  *status = Status::kNeedMore;
  const size_t used = Feed(parser, bytes, state_->failed,
                           [&] { return !parser.is_header_done() || parser.is_done(); });
  // The parser waits for the end of a chunk header or of the trailer without a bound of its
  // own; past the header limit the framing counts as bad instead of piling up unread bytes.
  if (!state_->failed && !parser.is_done() && bytes.size() - used > kHeaderLimit)
    state_->failed = true;
  if (state_->failed) {
    *status = adapter.too_large     ? Status::kTooLarge
              : adapter.sink_failed ? Status::kSinkFailed
                                    : Status::kBad;
  } else if (BodyDone()) {
    *status = Status::kDone;
  }
  return used;
}

RequestReader::Status RequestReader::PutEof() {
  if (BodyDone()) return Status::kDone;
  if (!state_->failed && state_->parser.is_header_done()) {
    boost::beast::error_code ec;
    state_->parser.put_eof(ec);
    if (!ec && BodyDone()) return Status::kDone;
    state_->failed = true;
  }
  return Status::kBad;
}

bool RequestReader::BodyDone() const {
  return !state_->failed && state_->parser.is_done();
}

uint64_t RequestReader::BodyBytes() const {
  return state_->adapter.count;
}

}  // namespace kelstore
