#pragma once
// varnock-agent from the build as a child process for end-to-end tests, with its folders inside a
// test's temporary folder.
#include <memory>

#include "process.h"
#include "temp_dir.h"

namespace varnock::test {

// LOCALAPPDATA is `dir`/local (so the configuration folder is `dir`/local/Varnock), APPDATA is
// removed, TZ is UTC, and the working directory is `dir`.
ProcessOptions agent_options(const TempDir& dir);
std::unique_ptr<Process> start_agent(const TempDir& dir);
// Interrupts the child with SIGINT and expects it to end with status 0 within 10 s.
void interrupt_and_expect_clean_exit(Process& child);

}  // namespace varnock::test
