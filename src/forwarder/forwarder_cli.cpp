#include "forwarder/forwarder_cli.h"

#include <CLI/CLI.hpp>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_text.h"
#include "core/text.h"
#include "forwarder/forward_state.h"
#include "forwarder/seeding.h"
#include "forwarder/state_lock.h"
#include "settings/settings_table.h"

namespace varnock {
namespace {

constexpr const char* kProgram = "varnock-forwarder";
constexpr const char* kUsage =
    "usage: varnock-forwarder [-h] [--seed-state] --thordata THORDATA --state STATE "
    "[--max-age-days MAX_AGE_DAYS]";

int usage_error(std::ostream& err, const std::string& message) {
  err << kUsage << "\n" << kProgram << ": error: " << message << "\n";
  err.flush();
  return 2;
}

// A whole number as people write it: blanks around, a sign, decimal digits with single "_"
// between them. Not the parser's own reading, which takes a leading 0 for octal and 0x for hex.
std::optional<int64_t> decimal_integer(std::string_view text) {
  auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  const auto n = parse_whole_number(text, {.underscores_between_digits = true});
  if (!n) return std::nullopt;
  // Beyond the range every age limit means the same: no file is too old.
  const int64_t value = n->value ? *n->value : std::numeric_limits<int64_t>::max();
  return n->value || !n->negative ? value : -value;
}

}  // namespace

int run_forwarder_cli(int argc, const char* const* argv, std::ostream& out, std::ostream& err,
                      const AfterSeed& after_seed) {
  CLI::App app{"Varnock \xE2\x80\x94 QMR event forwarder utilities", kProgram};
  bool seed_state = false;
  std::string thordata;
  std::string state_path;
  std::string max_age_text = std::to_string(default_number("qmr_max_event_age_days"));
  app.add_flag("--seed-state", seed_state,
               "Mark every event binary in --thordata as already-forwarded (without POSTing).  "
               "Use this BEFORE enabling qmr_forward on a machine with a large historical "
               "archive.");
  app.add_option("--thordata", thordata, "Path to the THORDATA root folder.")
      ->required()
      ->type_name("THORDATA")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  app.add_option("--state", state_path, "Path to the JSON state file.  Will be created if missing.")
      ->required()
      ->type_name("STATE")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  app.add_option("--max-age-days", max_age_text,
                 "Only seed files newer than this many days (default " + max_age_text + ").")
      ->type_name("MAX_AGE_DAYS")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    out << app.help();
    out.flush();
    return 0;
  } catch (const CLI::ParseError& e) {
    return usage_error(err, e.what());
  }

  const std::optional<int64_t> max_age = decimal_integer(max_age_text);
  if (!max_age) {
    return usage_error(err,
                       "argument --max-age-days: invalid int value: " + py_repr_text(max_age_text));
  }
  const int64_t max_age_days = *max_age;
  if (!seed_state) return usage_error(err, "specify --seed-state (no other modes supported yet)");

  out << "[seed] thordata = " << thordata << "\n";
  out << "[seed] state    = " << state_path << "\n";
  out << "[seed] max_age  = " << max_age_days << " days\n";
  out.flush();

  // The agent must not forward with this file while it is being filled, nor fill it behind the
  // agent's back: the lock says who has it.
  const StateFileLock lock = lock_state_file(state_path);
  if (!lock.held()) {
    err << kProgram << ": error: "
        << (lock.in_use ? state_in_use_text(state_path)
                        : "forward state " + state_path + " cannot be used: " + lock.error)
        << "\n";
    err.flush();
    return 1;
  }
  ForwardState store(state_path);
  if (!store.unreadable_reason().empty()) {
    // Seeding over it would replace entries nobody could read.
    store.abandon();
    err << kProgram << ": error: forward state " << state_path
        << " cannot be read: " << store.unreadable_reason() << "\n";
    err.flush();
    return 1;
  }
  out << "[seed] state currently has " << store.count() << " entries\n";
  out.flush();
  seed_state_from_folder(thordata, store, max_age_days, [&out](const std::string& line) {
    out << line << "\n";
    out.flush();
  });
  if (store.has_unsaved_changes()) {
    err << kProgram << ": error: forward state " << state_path
        << " could not be saved: " << store.save_error() << "\n";
    err.flush();
    return 1;
  }
  out << "[seed] state now has " << store.count() << " entries\n";
  // The archive is recorded now: the history held since the state was found damaged is decided.
  if (store.held_history()) {
    if (const auto error = release_held_history(state_path)) {
      err << kProgram << ": error: the held history stays held: " << *error << "\n";
      err.flush();
      return 1;
    }
    out << "[seed] the history held since the state was found damaged is recorded; it is not "
           "sent\n";
  }
  if (after_seed) out << after_seed(state_path) << "\n";
  out.flush();
  return 0;
}

}  // namespace varnock
