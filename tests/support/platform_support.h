#pragma once
// What the shared test fixtures need from the operating system, one implementation per platform
// (posix/, windows/): changing environment variables, the suffix of built programs, and the few
// socket calls of the raw loopback server.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace varnock::test {

// Sets (UTF-8) or removes an environment variable of the test process.
void set_env_variable(const std::string& name, const std::string& value);
void unset_env_variable(const std::string& name);

// Makes a named pipe at `path`; false where the platform has none in its file system.
bool make_fifo(const std::string& path);

// What the platform appends to a program's name ("" here, ".exe" on Windows).
std::string executable_suffix();

// A socket handle; kNoSocket stands for none.
using Socket = std::intptr_t;
inline constexpr Socket kNoSocket = -1;

// A listening TCP socket on 127.0.0.1 on a free port, stored in `port`. Throws on failure.
Socket listen_on_loopback(int* port);
// A connection waiting on `listener`, or kNoSocket.
Socket accept_connection(Socket listener);
// Waits up to `timeout_ms` until one of `sockets` can be read (or was closed by the peer);
// the result holds one flag per socket.
std::vector<bool> wait_readable(const std::vector<Socket>& sockets, int timeout_ms);
// Bytes received into `buf`; 0 when the peer closed, negative on an error.
std::ptrdiff_t receive_some(Socket s, char* buf, size_t size);
// Sends what it can of `bytes` without raising a signal when the peer has gone.
void send_bytes(Socket s, std::string_view bytes);
// Ends sending, so that the peer reads the end of the stream.
void shutdown_sending(Socket s);
void close_socket(Socket s);
// Closes with a reset (RST) instead of an orderly end.
void reset_socket(Socket s);

}  // namespace varnock::test
