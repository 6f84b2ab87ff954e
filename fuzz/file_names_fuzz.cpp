// The event-name and unit-log-name parsers.
#include <cstdint>
#include <string_view>

#include "agent/unit_scan.h"
#include "forwarder/event_names.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto parsed = varnock::parse_event_filename(text)) {
    // A parsed name is an event binary and names its own serial.
    if (!varnock::is_event_binary(text)) __builtin_trap();
    if (varnock::serial_from_filename(text) != parsed->serial) __builtin_trap();
  }
  varnock::is_histogram_event(text);
  varnock::idf_report_name(text);
  varnock::idf_report_path(text);
  varnock::serial_from_filename(text);
  varnock::parse_mlg_filename(text);
  return 0;
}
