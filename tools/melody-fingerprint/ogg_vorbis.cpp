#include "ogg_vorbis_module.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/vorbis_parser.h>
#include <libavutil/log.h>
}
#include <ogg/ogg.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

namespace melody_fingerprint {
namespace {

// libavutil's messages: to standard error, one line each, when the debug output is on
// (ORVELLE_DEBUG_OUTPUT=1, the tools' -v), else nowhere, since failures reach the caller as
// AudioInputError. The callback is the whole process's; only this library uses libavutil.
void logLine(void* context, int level, const char* format, va_list args) {
  static const bool enabled = [] {
    const char* v = std::getenv("ORVELLE_DEBUG_OUTPUT");
    return v != nullptr && std::strcmp(v, "1") == 0;
  }();
  if (!enabled || level > AV_LOG_VERBOSE) return;
  char text[1024];
  int prefix = 1;
  if (av_log_format_line2(context, level, format, args, text, sizeof text, &prefix) < 0) return;
  std::string line = std::string("vorbis decoder: ") + text;
  while (!line.empty() && line.back() == '\n') line.pop_back();
  line += '\n';
  for (size_t done = 0; done < line.size();) {
    const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

std::string avMessage(int err) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(err, text, sizeof text);
  return text;
}

struct CodecDeleter {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct PacketDeleter {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct AvFrameDeleter {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};

constexpr long kReadSize = 1 << 16;
constexpr int64_t kOtherStream = -2;

// One packet of a page, copied out of libogg's buffers.
struct PagePacket {
  std::vector<uint8_t> bytes;
  int64_t granule = -1;  // the page's position on its last packet, -1 on the others
  bool eos = false;      // the last packet of the stream
};

// The Ogg pages and packets are read with libogg as libsndfile reads them (the pages of the first
// stream up to its end-of-stream page, a hole restarts the decoder, a packet that does not decode
// is skipped, a file that ends without an end-of-stream page just ends), and the samples of each
// packet are trimmed by its granule position as libvorbis trims them; libavcodec decodes the
// packets. So the length and alignment are libsndfile's; only the floats differ, by rounding.
// Where the positions leave doubt (checkLength) the stream fails rather than differ.
class OggVorbisDecoder final : public FrameDecoder {
 public:
  explicit OggVorbisDecoder(ByteSource& source) : source_(source) {
    ogg_sync_init(&sync_);
    ogg_stream_init(&stream_, 0);
  }
  ~OggVorbisDecoder() override {
    ogg_stream_clear(&stream_);
    ogg_sync_clear(&sync_);
  }
  OggVorbisDecoder(const OggVorbisDecoder&) = delete;
  OggVorbisDecoder& operator=(const OggVorbisDecoder&) = delete;

  // Reads the headers and the first audio page. False when this decoder does not take the
  // stream; libsndfile then has its say on it.
  bool open() {
    char magic[4] = {};
    if (source_.read(magic, 4) != 4 || std::memcmp(magic, "OggS", 4) != 0 ||
        source_.seek(0, SEEK_SET) != 0) {
      return false;
    }
    static std::once_flag logOnce;
    std::call_once(logOnce, [] { av_log_set_callback(logLine); });

    // The first page starts the stream and holds its identification header alone.
    ogg_page page;
    if (nextSyncedPage(page) <= 0 || !ogg_page_bos(&page)) return false;
    ogg_stream_reset_serialno(&stream_, ogg_page_serialno(&page));
    ogg_packet packet;
    if (ogg_stream_pagein(&stream_, &page) != 0 || ogg_stream_packetout(&stream_, &packet) != 1 ||
        ogg_stream_packetpeek(&stream_, nullptr) != 0 || packet.bytes < 30 ||
        std::memcmp(packet.packet, "\x01vorbis", 7) != 0) {
      return false;
    }
    std::vector<std::string> headers{
        std::string(reinterpret_cast<char*>(packet.packet), static_cast<size_t>(packet.bytes))};
    // The comment and setup headers, then whatever else the setup header's page holds.
    while (headers.size() < 3) {
      const int got = ogg_stream_packetout(&stream_, &packet);
      if (got < 0) return false;
      if (got == 0) {
        if (nextPage() <= 0) return false;
        continue;
      }
      headers.emplace_back(reinterpret_cast<char*>(packet.packet),
                           static_cast<size_t>(packet.bytes));
    }
    while (ogg_stream_packetout(&stream_, &packet) == 1) {
    }
    const auto* ident = reinterpret_cast<const unsigned char*>(headers[0].data());
    channels_ = ident[11];
    rate_ = static_cast<int>(ident[12] | (ident[13] << 8) | (ident[14] << 16) |
                             (static_cast<unsigned>(ident[15]) << 24));
    const std::string extra = xiphLaced(headers);
    if (channels_ < 1 || rate_ < 1 || !startCodec(extra)) return false;

    // The first audio page tells where the stream starts (its granule position less what its
    // packets decode to), the last page with a position where it ends. Streams whose positions
    // make no sense there are libsndfile's.
    if (!loadPage()) return false;
    const PagePacket& last = page_[pageSize_ - 1];
    const int64_t duration = firstPageDuration(extra);
    if (last.granule < 0 || duration < 0) return false;
    start_ = last.eos && last.granule <= duration ? 0 : last.granule - duration;
    if (start_ < 0) return false;
    const int64_t end = lastGranule();
    if (end < start_) return false;
    frames_ = end - start_;
    return true;
  }

  int channels() const override { return channels_; }
  int rate() const override { return rate_; }
  int64_t frames() const override { return frames_; }
  std::string failure() const override { return failure_; }

  size_t read(float* interleaved, size_t frames) override {
    const auto channels = static_cast<size_t>(channels_);
    size_t done = 0;
    while (done < frames) {
      if (at_ == held_.size()) {
        held_.clear();
        at_ = 0;
        if (!failure_.empty()) break;
        if (!decodeNext()) {
          checkLength();
          break;
        }
        continue;
      }
      const size_t n = std::min((held_.size() - at_) / channels, frames - done);
      std::copy_n(held_.data() + at_, n * channels, interleaved + done * channels);
      at_ += n * channels;
      done += n;
    }
    return done;
  }

 private:
  // The next page of the input, skipping what is no page: 1, 0 at the end of the input, -1 after
  // a read error.
  int nextSyncedPage(ogg_page& page) {
    for (;;) {
      const long synced = ogg_sync_pageseek(&sync_, &page);
      if (synced > 0) return 1;
      if (synced < 0) continue;
      char* buffer = ogg_sync_buffer(&sync_, kReadSize);
      if (buffer == nullptr) throw std::bad_alloc();
      const int64_t n = source_.read(buffer, kReadSize);
      if (source_.readError() != 0) return -1;
      if (n <= 0) return 0;
      ogg_sync_wrote(&sync_, static_cast<long>(n));
    }
  }

  // The next page of the stream into it: 1, or 0 once its last page is in (or the input ended,
  // or failed: readError() tells).
  int nextPage() {
    if (ended_) return 0;
    ogg_page page;
    for (;;) {
      const int got = nextSyncedPage(page);
      if (got <= 0) {
        ended_ = true;
        return 0;
      }
      if (ogg_page_serialno(&page) == stream_.serialno) break;
    }
    if (ogg_page_eos(&page)) ended_ = true;
    if (ogg_stream_pagein(&stream_, &page) != 0) {
      failure_ = "Ogg page of another version";
      return 0;
    }
    return 1;
  }

  // The three headers in Xiph lacing, as libavcodec takes them.
  static std::string xiphLaced(const std::vector<std::string>& headers) {
    std::string extra(1, '\x02');
    for (size_t i = 0; i < 2; ++i) {
      size_t size = headers[i].size();
      for (; size >= 255; size -= 255) extra += '\xff';
      extra += static_cast<char>(size);
    }
    for (const std::string& h : headers) extra += h;
    return extra;
  }

  bool startCodec(const std::string& extra) {
    const AVCodec* vorbis = avcodec_find_decoder_by_name("vorbis");
    if (vorbis == nullptr || vorbis->id != AV_CODEC_ID_VORBIS) return false;
    codec_.reset(avcodec_alloc_context3(vorbis));
    if (!codec_) throw std::bad_alloc();
    codec_->extradata =
        static_cast<uint8_t*>(av_mallocz(extra.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (codec_->extradata == nullptr) throw std::bad_alloc();
    std::memcpy(codec_->extradata, extra.data(), extra.size());
    codec_->extradata_size = static_cast<int>(extra.size());
    codec_->thread_count = 1;
    if (avcodec_open2(codec_.get(), vorbis, nullptr) < 0 ||
        codec_->sample_fmt != AV_SAMPLE_FMT_FLTP || codec_->ch_layout.nb_channels != channels_ ||
        codec_->sample_rate != rate_) {
      return false;
    }
    packet_.reset(av_packet_alloc());
    frame_.reset(av_frame_alloc());
    if (!packet_ || !frame_) throw std::bad_alloc();
    return true;
  }

  // Collects the packets that the next page of the stream completes, as libsndfile unpacks a
  // page: at most 255 of them, of the page's bytes (and those of a packet it continues). False
  // when the stream is over.
  bool loadPage() {
    pageSize_ = 0;
    next_ = 0;
    pageHole_ = false;
    ogg_packet packet;
    for (;;) {
      const int got = ogg_stream_packetout(&stream_, &packet);
      if (got < 0) {  // a page is missing before the packets that follow
        pageHole_ = true;
        continue;
      }
      if (got == 0) {
        if (pageSize_ > 0) return true;
        if (nextPage() == 0) return false;
        continue;
      }
      if (pageSize_ == page_.size()) page_.emplace_back();
      PagePacket& p = page_[pageSize_++];
      p.bytes.assign(packet.packet, packet.packet + packet.bytes);
      p.granule = packet.granulepos;
      p.eos = packet.e_o_s != 0;
    }
  }

  // What the packets of the page loaded decode to, counted from their block sizes as libsndfile
  // counts them (the first audio packet only primes the decoder); -1 when it cannot be told.
  int64_t firstPageDuration(const std::string& extra) const {
    AVVorbisParseContext* parser = av_vorbis_parse_init(
        reinterpret_cast<const uint8_t*>(extra.data()), static_cast<int>(extra.size()));
    if (parser == nullptr) return -1;
    int64_t duration = 0;
    bool primed = false;
    for (size_t i = 0; i < pageSize_; ++i) {
      const std::vector<uint8_t>& bytes = page_[i].bytes;
      if (bytes.empty() || (bytes[0] & 1) != 0) continue;
      const int n = av_vorbis_parse_frame(parser, bytes.data(), static_cast<int>(bytes.size()));
      if (n < 0) continue;
      if (primed) duration += n;
      primed = true;
    }
    av_vorbis_parse_free(&parser);
    return duration;
  }

  // Decodes the next packet of the stream into held_ (possibly none of its samples). False when
  // the stream is over, failure_ then telling whether it failed.
  bool decodeNext() {
    if (next_ == pageSize_) {
      if (!loadPage()) return false;
      if (pageHole_) {
        // After a hole the decoder starts afresh, as at the start of the stream.
        avcodec_flush_buffers(codec_.get());
        sampleCount_ = -1;
        granule_ = -1;
      }
    }
    const PagePacket& packet = page_[next_++];
    decodePacket(packet);
    if (next_ == pageSize_ && packet.granule != -1) lastPosition_ = packet.granule;
    return failure_.empty();
  }

  // In a stream that keeps to the format, every page's granule position is the count of samples
  // decoded up to its end (from the stream's start): libsndfile's samples are then these. Where
  // the count disagrees (a hole, positions that go backwards, an end cut longer than the last
  // packet) libsndfile may have decoded other samples, so the stream is reported as failed and a
  // caller can ask libsndfile instead.
  void checkLength() {
    if (failure_.empty() && lastPosition_ != -1 && lastPosition_ != start_ + emitted_)
      failure_ = "the samples disagree with the stream's granule positions";
  }

  void decodePacket(const PagePacket& packet) {
    // libvorbis turns down empty and header packets without touching its state; libavcodec
    // would take an empty one for the end of the input and a header one for new headers.
    if (packet.bytes.empty() || (packet.bytes[0] & 1) != 0) return;
    if (packet.bytes.size() > static_cast<size_t>(std::numeric_limits<int>::max() / 2))
      throw std::bad_alloc();
    if (av_new_packet(packet_.get(), static_cast<int>(packet.bytes.size())) < 0)
      throw std::bad_alloc();
    std::memcpy(packet_->data, packet.bytes.data(), packet.bytes.size());
    const int sent = avcodec_send_packet(codec_.get(), packet_.get());
    av_packet_unref(packet_.get());
    if (sent == AVERROR_INVALIDDATA) return;  // skipped, as libvorbis skips what it cannot decode
    if (sent < 0) {
      failure_ = avMessage(sent);
      return;
    }
    int64_t n = 0;
    const int received = avcodec_receive_frame(codec_.get(), frame_.get());
    if (received == 0) {
      if (frame_->format != AV_SAMPLE_FMT_FLTP || frame_->ch_layout.nb_channels != channels_) {
        av_frame_unref(frame_.get());
        failure_ = "decoded frame of another layout";
        return;
      }
      n = frame_->nb_samples;
    } else if (received != AVERROR(EAGAIN)) {
      failure_ = avMessage(received);
      return;
    }

    // The granule position rules of libvorbis: the first position the stream gives cuts the
    // samples decoded before it that lie before the stream's start (or, on the last page, after
    // its end), and the last packet's position cuts the padding off its samples; neither cuts
    // more than this packet's samples.
    // Positions are compared as the signed numbers libvorbis takes them for; differences are
    // taken without overflow (a position may be anything in a damaged stream).
    const auto excess = [n](int64_t above, int64_t below) {
      return static_cast<int64_t>(std::min<uint64_t>(
          static_cast<uint64_t>(above) - static_cast<uint64_t>(below), static_cast<uint64_t>(n)));
    };
    int64_t begin = 0, end = n;
    sampleCount_ = sampleCount_ == -1 ? 0 : sampleCount_ + n;
    if (granule_ == -1) {
      if (packet.granule != -1) {
        granule_ = packet.granule;
        if (sampleCount_ > granule_) {
          if (packet.eos) {
            end -= excess(sampleCount_, granule_);
          } else {
            begin = excess(sampleCount_, granule_);
          }
        }
      }
    } else {
      granule_ = static_cast<int64_t>(static_cast<uint64_t>(granule_) + static_cast<uint64_t>(n));
      if (packet.granule != -1 && granule_ != packet.granule) {
        if (granule_ > packet.granule && packet.eos) end -= excess(granule_, packet.granule);
        granule_ = packet.granule;
      }
    }
    if (n > 0) {
      const auto channels = static_cast<size_t>(channels_);
      const size_t old = held_.size();
      held_.resize(old + static_cast<size_t>(end - begin) * channels);
      emitted_ += end - begin;
      // libavcodec puts up to eight channels in its own layout order; libsndfile keeps the
      // stream's. Channel c of the stream is plane kPlaneOf[channels - 1][c].
      static constexpr uint8_t kPlaneOf[8][8] = {
          {0},
          {0, 1},
          {0, 2, 1},
          {0, 1, 2, 3},
          {0, 2, 1, 3, 4},
          {0, 2, 1, 4, 5, 3},
          {0, 2, 1, 5, 6, 4, 3},
          {0, 2, 1, 6, 7, 4, 5, 3},
      };
      const auto plane = [&](size_t c) {
        const size_t at = channels <= 8 ? kPlaneOf[channels - 1][c] : c;
        return reinterpret_cast<const float*>(frame_->extended_data[at]) + begin;
      };
      float* out = held_.data() + old;
      const auto count = static_cast<size_t>(end - begin);
      if (channels == 1) {
        std::copy_n(plane(0), count, out);
      } else if (channels == 2) {
        const float* left = plane(0);
        const float* right = plane(1);
        for (size_t i = 0; i < count; ++i) {
          out[2 * i] = left[i];
          out[2 * i + 1] = right[i];
        }
      } else {
        for (size_t c = 0; c < channels; ++c) {
          const float* from = plane(c);
          for (size_t i = 0; i < count; ++i) out[i * channels + c] = from[i];
        }
      }
      av_frame_unref(frame_.get());
    }
  }

  // The granule position of the stream's last page that has one, found from the end of the
  // input; negative when there is none or the input ends in pages of another stream (a chained
  // file, left to libsndfile). The source is put back where it was.
  int64_t lastGranule() {
    const int64_t length = source_.length();
    const int64_t back = source_.seek(0, SEEK_CUR);
    if (length <= 0 || back < 0) return -1;
    int64_t found = -1;
    ogg_sync_state tail;
    ogg_sync_init(&tail);
    for (int64_t chunk = kReadSize, to = length; found == -1 && to > 0; chunk *= 2) {
      const int64_t from = std::max<int64_t>(0, to - chunk);
      if (source_.seek(from, SEEK_SET) != from) break;
      ogg_sync_reset(&tail);
      bool other = false;
      for (int64_t at = from; at < to;) {
        const long want = static_cast<long>(std::min<int64_t>(kReadSize, to - at));
        char* buffer = ogg_sync_buffer(&tail, want);
        if (buffer == nullptr) {
          ogg_sync_clear(&tail);
          throw std::bad_alloc();
        }
        const int64_t n = source_.read(buffer, want);
        if (n <= 0) break;
        ogg_sync_wrote(&tail, static_cast<long>(n));
        at += n;
        ogg_page page;
        for (long r; (r = ogg_sync_pageseek(&tail, &page)) != 0;) {
          if (r < 0) continue;
          if (ogg_page_serialno(&page) != stream_.serialno) {
            other = true;
          } else if (ogg_page_granulepos(&page) != -1) {
            found = ogg_page_granulepos(&page);
          }
        }
      }
      if (other && found < 0) found = kOtherStream;
      // Pages that straddle `from` are read again in the next, longer chunk.
      to = std::min<int64_t>(length, from + 65307);
      if (from == 0) break;
    }
    ogg_sync_clear(&tail);
    if (source_.seek(back, SEEK_SET) != back) return kOtherStream;  // no way on: libsndfile's
    return found;
  }

  ByteSource& source_;
  ogg_sync_state sync_;
  ogg_stream_state stream_;
  std::unique_ptr<AVCodecContext, CodecDeleter> codec_;
  std::unique_ptr<AVPacket, PacketDeleter> packet_;
  std::unique_ptr<AVFrame, AvFrameDeleter> frame_;
  int channels_ = 0, rate_ = 0;
  int64_t frames_ = -1;
  int64_t start_ = 0;             // the granule position of the first sample
  int64_t emitted_ = 0;           // samples kept after the trims
  int64_t lastPosition_ = -1;     // the last granule position a page gave
  bool ended_ = false;            // the stream's last page is in
  int64_t sampleCount_ = -1;      // samples decoded since the (re)start, -1 before any packet
  int64_t granule_ = -1;          // the position reached, -1 until the stream gave one
  std::vector<PagePacket> page_;  // the packets of the page being decoded (reused)
  size_t pageSize_ = 0;           // how many of page_ are the page's
  size_t next_ = 0;               // the next of them to decode
  bool pageHole_ = false;         // a page went missing before this one
  std::string failure_;
  std::vector<float> held_;  // decoded samples, interleaved
  size_t at_ = 0;            // floats of them already read
};

}  // namespace

std::unique_ptr<FrameDecoder> openOggVorbisDecoder(ByteSource& source) {
  auto decoder = std::make_unique<OggVorbisDecoder>(source);
  if (!decoder->open()) return nullptr;
  return decoder;
}

}  // namespace melody_fingerprint

extern "C" __attribute__((visibility("default"))) melody_fingerprint::FrameDecoder*
melody_fingerprint_open_ogg_vorbis(melody_fingerprint::ByteSource& source, bool* outOfMemory) {
  *outOfMemory = false;
  try {
    return melody_fingerprint::openOggVorbisDecoder(source).release();
  } catch (const std::bad_alloc&) {
    *outOfMemory = true;
  }
  return nullptr;
}

static_assert(std::is_same_v<decltype(melody_fingerprint_open_ogg_vorbis),
                             melody_fingerprint::OggVorbisEntry>);
