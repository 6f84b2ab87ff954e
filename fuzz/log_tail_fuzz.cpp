// The agent log's tail reader, with block sizes that put line ends on block boundaries.
#include <cstdint>

#include "fuzz_files.h"
#include "log/agent_log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = varnock::fuzz::write_input("varnock.log", data, size);
  const auto whole = varnock::read_log_tail_blocks(path, 25, 1 << 16);
  for (size_t block : {1, 2, 3, 7}) {
    const auto small = varnock::read_log_tail_blocks(path, 25, block);
    // The block size is an implementation detail: the lines must not depend on it.
    if (small != whole) __builtin_trap();
  }
  varnock::read_log_tail(path, 0);
  varnock::read_log_tail(path, 1);
  return 0;
}
