#pragma once
// The forward state file: reading it into the store's entries and writing them in its exact layout
// ({"forwarded": {digest: entry, ...}, "version": 1}, keys sorted, two-space indentation, CR LF,
// ASCII only, no final line break). Every value read is written back as it was read.
// The layout for readers of the file: docs/forward-state-format.md.
#include <cstdint>
#include <string>
#include <system_error>

#include "forwarder/entry_table.h"
#include "platform/files.h"

namespace varnock {

inline constexpr int kStateSchemaVersion = 1;

enum class StateLoad {
  Loaded,
  Missing,     // no file at the path: an empty state
  Unusable,    // read, but not a state: warned about; `entries` is empty and the file must be
               // kept aside before a write
  Unreadable,  // there, but it could not be read (permissions, a lock, an I/O error, not a
               // regular file): warned about; `entries` is empty and nothing may replace it
};

// What reading the file learned besides its entries.
struct StateFileFacts {
  uint64_t bytes = 0;
  // SHA-256 of the bytes read, which names this version of the file (its journal carries it).
  std::string sha256;
  // Why it could not be read, in the system's words with the path (unreadable only).
  std::string unreadable;
};

// Reads the file at `path` into `entries` (which must be empty). Warnings go to the forwarder's
// diagnostic channel.
StateLoad read_state_file(const std::string& path, StateEntries& entries,
                          StateFileFacts* facts = nullptr);

// The system's words for a failure to read `path`, with the path.
std::string state_read_error_text(const std::error_code& ec, const std::string& path);

// The whole document, handed to `sink` in pieces of about 1 MiB.
void write_state_document(StateEntries& entries, const platform::ByteSink& sink);

// One entry as it appears in the file, at the indentation of the file's entries, without the
// separating comma.
void append_state_entry(std::string& out, const std::string& key, const RawValue& entry);

}  // namespace varnock
