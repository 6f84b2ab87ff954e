#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "platform_support.h"

namespace varnock::test {

namespace {
int fd_of(Socket s) { return static_cast<int>(s); }
}  // namespace

Socket listen_on_loopback(int* port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  int yes = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port; getsockname then reads the chosen one back into
  // addr.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 16) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(fd);
    throw std::runtime_error("cannot listen on loopback");
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

Socket accept_connection(Socket listener) {
  const int fd = accept4(fd_of(listener), nullptr, nullptr, SOCK_CLOEXEC);
  return fd < 0 ? kNoSocket : fd;
}

std::vector<bool> wait_readable(const std::vector<Socket>& sockets, int timeout_ms) {
  std::vector<pollfd> fds;
  for (const Socket s : sockets) fds.push_back({fd_of(s), POLLIN, 0});
  std::vector<bool> readable(sockets.size(), false);
  // On time-out or a poll error every flag stays false.
  if (poll(fds.data(), fds.size(), timeout_ms) <= 0) return readable;
  for (size_t i = 0; i < fds.size(); ++i) {
    // POLLHUP and POLLERR count as readable so that a closed or failed peer wakes the caller,
    // whose recv then returns 0 or a negative value.
    readable[i] = (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
  }
  return readable;
}

std::ptrdiff_t receive_some(Socket s, char* buf, size_t size) {
  return recv(fd_of(s), buf, size, 0);
}

void send_bytes(Socket s, std::string_view bytes) {
  [[maybe_unused]] auto sent = send(fd_of(s), bytes.data(), bytes.size(), MSG_NOSIGNAL);
}

void shutdown_sending(Socket s) { shutdown(fd_of(s), SHUT_WR); }

void close_socket(Socket s) { close(fd_of(s)); }

void reset_socket(Socket s) {
  // Linger on with a zero time makes close drop any unsent data and send RST instead of an orderly
  // FIN.
  linger lg{1, 0};
  setsockopt(fd_of(s), SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  close(fd_of(s));
}

}  // namespace varnock::test
