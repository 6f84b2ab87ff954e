#pragma once
// The forward state file: reading it into the store's entries and writing them in its exact layout
// ({"forwarded": {digest: entry, ...}, "version": 1}, keys sorted, two-space indentation, CR LF,
// ASCII only, no final line break). Every value read is written back as it was read.
// The layout for readers of the file: docs/forward-state-format.md.
#include <cstdint>
#include <string>

#include "forwarder/entry_table.h"
#include "platform/files.h"

namespace varnock {

inline constexpr int STATE_SCHEMA_VERSION = 1;

enum class StateLoad {
  loaded,
  missing,   // no file at the path: an empty state
  unusable,  // warned about; `entries` is empty and the file must be kept aside before a write
};

// Reads the file at `path` into `entries` (which must be empty). Warnings go to the forwarder's
// diagnostic channel.
// `bytes`, when given, receives the file's size.
StateLoad read_state_file(const std::string& path, StateEntries& entries,
                          uint64_t* bytes = nullptr);

// The whole document, handed to `sink` in pieces of about 1 MiB.
void write_state_document(StateEntries& entries, const platform::ByteSink& sink);

// One entry as it appears in the file, at the indentation of the file's entries, without the
// separating comma.
void append_state_entry(std::string& out, const std::string& key, const RawValue& entry);

}  // namespace varnock
