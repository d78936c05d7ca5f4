// delay-proxy: a TCP relay on loopback that makes a local server look far away, for the upload
// benchmark. Every byte is held for half the round-trip time in each direction, a new
// connection's first byte toward the server waits one round trip more (the handshake of a real
// connection), and an optional bandwidth limit serialises each direction like a link of that
// rate. It runs in user space (no traffic shaping rights needed) and shapes kel-upload and the
// curl baseline alike.
//
//   delay-proxy --target HOST:PORT [--rtt-ms MS] [--rate-mbit MBIT] [--window-mib MIB]
//   # listening PORT      (first line on stdout; SIGINT or SIGTERM stops it)
//
// --window-mib bounds the bytes held per direction (default 32): a sender whose bytes fill it
// waits, as one whose TCP window is full would, so memory stays bounded on a fast link too.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Settings {
  sockaddr_in target{};
  Clock::duration oneWay{};
  Clock::duration handshake{};
  double bytesPerSecond = 0;  // 0: no limit
  size_t window = 32u << 20;
};

// One direction of one connection: a reader thread queues what arrives with the time it may
// leave; a writer thread sends each piece at that time.
class Pipe {
 public:
  Pipe(int from, int to, const Settings& settings, Clock::time_point notBefore)
      : from_(from), to_(to), settings_(settings), notBefore_(notBefore) {}

  void Run() {
    std::thread writer([this] { Write(); });
    Read();
    writer.join();
  }

 private:
  struct Piece {
    Clock::time_point leave;
    std::vector<char> bytes;  // empty: the end of the stream
  };

  void Read() {
    // Small reads under a rate limit, so that the link's serialisation stays smooth.
    const size_t step = settings_.bytesPerSecond > 0 ? 16384 : 262144;
    Clock::time_point linkFree{};
    for (;;) {
      std::vector<char> bytes(step);
      const ssize_t n = ::read(from_, bytes.data(), bytes.size());
      const Clock::time_point now = Clock::now();
      if (n < 0 && errno == EINTR) continue;
      bytes.resize(n > 0 ? static_cast<size_t>(n) : 0);
      Clock::time_point leave = std::max(now, notBefore_) + settings_.oneWay;
      if (settings_.bytesPerSecond > 0 && n > 0) {
        // The piece's last bit leaves the link once every earlier piece has gone through.
        const auto send = std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(static_cast<double>(n) / settings_.bytesPerSecond));
        linkFree = std::max(linkFree, std::max(now, notBefore_)) + send;
        leave = std::max(leave, linkFree + settings_.oneWay);
      }
      std::unique_lock<std::mutex> hold(m_);
      room_.wait(hold, [&] { return held_ < settings_.window || failed_; });
      if (failed_) return;
      held_ += bytes.size();
      const bool end = bytes.empty();
      queue_.push_back(Piece{leave, std::move(bytes)});
      ready_.notify_one();
      if (end) return;
    }
  }

  void Write() {
    for (;;) {
      Piece piece;
      {
        std::unique_lock<std::mutex> hold(m_);
        ready_.wait(hold, [&] { return !queue_.empty(); });
        piece = std::move(queue_.front());
        queue_.pop_front();
      }
      std::this_thread::sleep_until(piece.leave);
      if (piece.bytes.empty()) {
        ::shutdown(to_, SHUT_WR);
        return;
      }
      size_t done = 0;
      while (done < piece.bytes.size()) {
        const ssize_t n =
            ::send(to_, piece.bytes.data() + done, piece.bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          // The far side went away: stop reading this direction, and tell its source.
          ::shutdown(from_, SHUT_RD);
          std::lock_guard<std::mutex> hold(m_);
          failed_ = true;
          room_.notify_all();
          return;
        }
        done += static_cast<size_t>(n);
      }
      std::lock_guard<std::mutex> hold(m_);
      held_ -= piece.bytes.size();
      room_.notify_all();
    }
  }

  const int from_, to_;
  const Settings& settings_;
  const Clock::time_point notBefore_;
  std::mutex m_;
  std::condition_variable ready_, room_;
  std::deque<Piece> queue_;
  size_t held_ = 0;
  bool failed_ = false;
};

void Relay(int client, const Settings* settings) {
  const Clock::time_point accepted = Clock::now();
  const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (server < 0 || ::connect(server, reinterpret_cast<const sockaddr*>(&settings->target),
                              sizeof settings->target) != 0) {
    if (server >= 0) ::close(server);
    ::close(client);
    return;
  }
  const int one = 1;
  ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  Pipe up(client, server, *settings, accepted + settings->handshake);
  Pipe down(server, client, *settings, accepted);
  std::thread upThread([&] { up.Run(); });
  down.Run();
  upThread.join();
  ::close(server);
  ::close(client);
}

[[noreturn]] void Usage(const char* why) {
  std::fprintf(stderr,
               "delay-proxy: %s\nusage: delay-proxy --target HOST:PORT [--rtt-ms MS] "
               "[--rate-mbit MBIT] [--window-mib MIB]\n",
               why);
  std::exit(2);
}

double Number(const char* text, const char* option) {
  char* end = nullptr;
  const double value = std::strtod(text, &end);
  if (end == text || *end != '\0' || !(value >= 0)) Usage((std::string("bad ") + option).c_str());
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  bool haveTarget = false;
  double rttMs = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (i + 1 >= argc) Usage(("missing value of " + option).c_str());
    const char* value = argv[++i];
    if (option == "--target") {
      const std::string target = value;
      const size_t colon = target.rfind(':');
      if (colon == std::string::npos) Usage("--target is HOST:PORT");
      settings.target.sin_family = AF_INET;
      settings.target.sin_port =
          htons(static_cast<uint16_t>(std::atoi(target.c_str() + colon + 1)));
      if (::inet_pton(AF_INET, target.substr(0, colon).c_str(), &settings.target.sin_addr) != 1)
        Usage("--target needs a numeric IPv4 address");
      haveTarget = true;
    } else if (option == "--rtt-ms") {
      rttMs = Number(value, "--rtt-ms");
    } else if (option == "--rate-mbit") {
      settings.bytesPerSecond = Number(value, "--rate-mbit") * 1e6 / 8;
    } else if (option == "--window-mib") {
      settings.window = static_cast<size_t>(Number(value, "--window-mib") * 1048576);
      if (settings.window == 0) Usage("--window-mib must be positive");
    } else {
      Usage(("unknown option " + option).c_str());
    }
  }
  if (!haveTarget) Usage("--target is missing");
  const auto ms = [](double v) {
    return std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double, std::milli>(v));
  };
  settings.oneWay = ms(rttMs / 2);
  settings.handshake = ms(rttMs);

  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 64) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::perror("delay-proxy: listen");
    return 1;
  }
  std::printf("listening %u\n", ntohs(address.sin_port));
  std::fflush(stdout);
  ::signal(SIGPIPE, SIG_IGN);
  for (;;) {
    const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      std::perror("delay-proxy: accept");
      return 1;
    }
    std::thread(Relay, client, &settings).detach();
  }
}
