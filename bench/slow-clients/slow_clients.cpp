// slow_clients: holds many connections to a storage server and trickles one byte a second on
// each, as a slow or hostile client would; a connection the server closes is opened again at
// once, so the pressure never lets up. Used by run.sh next to a timed normal upload.
//
//   slow_clients HOST:PORT COUNT SECONDS [header|body|idle|mixed]
//
// header: a part upload's request header, one byte a second (it never ends in time);
// body:   the whole header at once, then the body one byte a second;
// idle:   connects and sends nothing;
// mixed:  half header, half body (the default).
// Prints "ready" once every connection was opened, and at the end one line of counts.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

volatile sig_atomic_t g_stop = 0;

enum class Mode { kHeader, kBody, kIdle };

struct Client {
  int fd = -1;
  Mode mode = Mode::kHeader;
  size_t position = 0;  // bytes of the request sent
  Clock::time_point next_send;
  bool answered = false;  // a reply began on this connection
};

struct Counts {
  uint64_t connects = 0;
  uint64_t connect_failures = 0;
  uint64_t closed_by_server = 0;
  uint64_t replies_408 = 0;
  uint64_t other_replies = 0;
  uint64_t bytes_sent = 0;
};

const std::string kHead =
    "POST /h/0/b/slow?offset=0&complete=true&version=1.0 HTTP/1.1\r\nHost: slow\r\n"
    "x-kel-token: t\r\nContent-Length: 100000000\r\n\r\n";

sockaddr_in g_address{};

bool Open(Client& client, Counts& counts) {
  client.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (client.fd < 0) {
    ++counts.connect_failures;
    return false;
  }
  if (::connect(client.fd, reinterpret_cast<sockaddr*>(&g_address), sizeof g_address) != 0 &&
      errno != EINPROGRESS) {
    ::close(client.fd);
    client.fd = -1;
    ++counts.connect_failures;
    return false;
  }
  ++counts.connects;
  client.answered = false;
  client.position = 0;
  if (client.mode == Mode::kBody) {
    // The header at once; whatever does not fit yet goes byte by byte like the body.
    const ssize_t n = ::send(client.fd, kHead.data(), kHead.size(), MSG_NOSIGNAL);
    if (n > 0) {
      client.position = static_cast<size_t>(n);
      counts.bytes_sent += static_cast<uint64_t>(n);
    }
  }
  return true;
}

void Trickle(Client& client, Counts& counts) {
  if (client.mode == Mode::kIdle || client.fd < 0) return;
  const char byte = client.position < kHead.size() ? kHead[client.position] : 'x';
  const ssize_t n = ::send(client.fd, &byte, 1, MSG_NOSIGNAL);
  if (n == 1) {
    ++client.position;
    ++counts.bytes_sent;
  }
}

void Closed(Client& client, Counts& counts) {
  ++counts.closed_by_server;
  ::close(client.fd);
  client.fd = -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: slow_clients HOST:PORT COUNT SECONDS [header|body|idle|mixed]\n");
    return 2;
  }
  const std::string authority = argv[1];
  const size_t colon = authority.rfind(':');
  g_address.sin_family = AF_INET;
  g_address.sin_port = htons(static_cast<uint16_t>(std::atoi(authority.c_str() + colon + 1)));
  if (colon == std::string::npos ||
      ::inet_pton(AF_INET, authority.substr(0, colon).c_str(), &g_address.sin_addr) != 1) {
    std::fprintf(stderr, "slow_clients: HOST:PORT with a numeric IPv4 host\n");
    return 2;
  }
  const size_t count = std::strtoul(argv[2], nullptr, 10);
  const int seconds = std::atoi(argv[3]);
  const std::string mode = argc > 4 ? argv[4] : "mixed";
  if (count == 0 || seconds <= 0 ||
      (mode != "header" && mode != "body" && mode != "idle" && mode != "mixed")) {
    std::fprintf(stderr, "slow_clients: bad COUNT, SECONDS or mode\n");
    return 2;
  }

  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < count + 64) {
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, count + 64);
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  signal(SIGPIPE, SIG_IGN);
  signal(SIGTERM, [](int) { g_stop = 1; });
  signal(SIGINT, [](int) { g_stop = 1; });

  Counts counts;
  std::vector<Client> clients(count);
  const Clock::time_point start = Clock::now();
  for (size_t i = 0; i < count; ++i) {
    Client& client = clients[i];
    client.mode = mode == "header" ? Mode::kHeader
                  : mode == "body" ? Mode::kBody
                  : mode == "idle" ? Mode::kIdle
                                   : (i % 2 == 0 ? Mode::kHeader : Mode::kBody);
    // Spread over the second, so that the bytes do not all come at once.
    client.next_send = start + std::chrono::microseconds(1'000'000 * i / count);
    Open(client, counts);
  }
  std::printf("ready %zu connections\n", count);
  std::fflush(stdout);

  const Clock::time_point end = start + std::chrono::seconds(seconds);
  std::vector<pollfd> entries(count);
  char buffer[4096];
  while (!g_stop && Clock::now() < end) {
    for (size_t i = 0; i < count; ++i)
      entries[i] = {clients[i].fd, static_cast<short>(clients[i].fd >= 0 ? POLLIN : 0), 0};
    ::poll(entries.data(), entries.size(), 10);
    const Clock::time_point now = Clock::now();
    for (size_t i = 0; i < count; ++i) {
      Client& client = clients[i];
      if (client.fd >= 0 && (entries[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        const ssize_t n = ::recv(client.fd, buffer, sizeof buffer, 0);
        if (n > 0 && !client.answered) {
          client.answered = true;
          if (std::strncmp(buffer, "HTTP/1.1 408", std::min<size_t>(12, static_cast<size_t>(n))) ==
              0) {
            ++counts.replies_408;
          } else {
            ++counts.other_replies;
          }
        }
        if (n == 0 || (n < 0 && errno != EAGAIN)) Closed(client, counts);
      }
      if (client.fd < 0) {
        Open(client, counts);
        continue;
      }
      if (now >= client.next_send) {
        Trickle(client, counts);
        client.next_send += std::chrono::seconds(1);
      }
    }
  }
  for (Client& client : clients)
    if (client.fd >= 0) ::close(client.fd);
  std::printf(
      "slow clients: %zu %s for %.0f s: %llu connects (%llu failed), %llu closed by the server, "
      "%llu answered 408, %llu other replies, %llu bytes sent\n",
      count, mode.c_str(), std::chrono::duration<double>(Clock::now() - start).count(),
      static_cast<unsigned long long>(counts.connects),
      static_cast<unsigned long long>(counts.connect_failures),
      static_cast<unsigned long long>(counts.closed_by_server),
      static_cast<unsigned long long>(counts.replies_408),
      static_cast<unsigned long long>(counts.other_replies),
      static_cast<unsigned long long>(counts.bytes_sent));
  return 0;
}
