// A small program that updates itself as the tray does, for the end-to-end update tests (Linux,
// and Windows under Wine). Built twice with different versions. Every start appends
// "started <version>" to the file named by VARNOCK_PROBE_MARKER.
//
//   update-probe PUBLISHER [CONFIG TEMP]   takes an update request from the backend as the tray
//                                          does (the update schedule, its attempt thread) and
//                                          installs what the configured source offers: exit 0
//                                          when the swap script runs, 3 when nothing was found
//                                          (or the release was refused before), 4 when the
//                                          install was abandoned, 5 when ended by SIGTERM or
//                                          SIGINT (a download under way is removed first)
//   update-probe --verify PUBLISHER FILE [PUBLISHER FILE]...
//                                          prints "ok" (with the program and version the
//                                          signature vouches for) or why the signature check
//                                          failed, one line per pair
//   update-probe --open-manifest PUBLISHER FILE [PUBLISHER FILE]...
//                                          prints "ok" or why the signed manifest cannot be
//                                          opened, one line per pair
//
// VARNOCK_PROBE_LOCALAPPDATA, when set, replaces LOCALAPPDATA inside the probe (Wine sets its
// own whatever the caller says), which places the updater's log. VARNOCK_PROBE_REQUESTS makes
// it take that many requests one after the other (the exit status is that of the last);
// VARNOCK_PROBE_DEADLINE shortens the download deadline to that many seconds;
// VARNOCK_PROBE_GITEA_BASE points the Gitea source at that server.
//
// As the tray with a backend asking at every heartbeat: VARNOCK_PROBE_EVERY makes it take a
// request every that many seconds, through the schedule's refresh cycles, until the time
// VARNOCK_PROBE_UNTIL (seconds since 1970) or until a check finds nothing newer (exit 3).
// VARNOCK_PROBE_BACKOFF sets the first back-off in seconds, and VARNOCK_PROBE_PUBLISHER stands
// for the PUBLISHER argument when there is none (a tray started by the swap script has no
// arguments).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <thread>

#include "platform/platform.h"
#include "platform/update_signature.h"
#include "platform_support.h"
#include "update/update_apply.h"
#include "update/update_check.h"
#include "update/update_schedule.h"

int main(int argc, char** argv) {
  // As the tray ends on SIGTERM: the files of a download under way go, then the program.
  varnock::platform::on_interrupt([] {
    varnock::remove_unfinished_update_files();
    std::fflush(nullptr);
    std::_Exit(5);
  });
  if (const char* marker = std::getenv("VARNOCK_PROBE_MARKER")) {
    std::ofstream(marker, std::ios::app | std::ios::binary) << "started " << PROBE_VERSION << "\n";
  }
  const char* publisher_env = std::getenv("VARNOCK_PROBE_PUBLISHER");
  if (argc < 2 && publisher_env == nullptr) return 0;
  const std::string publisher = argc >= 2 ? argv[1] : publisher_env;
  if (publisher == "--open-manifest") {
    if (argc % 2 != 0) return 2;
    for (int i = 2; i + 1 < argc; i += 2) {
      std::ifstream in(argv[i + 1], std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
      const auto opened = varnock::platform::open_signed_manifest(bytes, argv[i]);
      std::cout << (opened.ok ? std::string("ok") : opened.failure) << "\n";
    }
    return 0;
  }
  if (publisher == "--verify") {
    if (argc % 2 != 0) return 2;
    for (int i = 2; i + 1 < argc; i += 2) {
      const auto check = varnock::platform::verify_update_signature(argv[i + 1], argv[i]);
      std::cout << (check.ok ? "ok " + check.identity.program + " " + check.identity.version
                             : check.failure)
                << "\n";
    }
    return 0;
  }
  if (const char* local = std::getenv("VARNOCK_PROBE_LOCALAPPDATA")) {
    varnock::test::set_env_variable("LOCALAPPDATA", local);
  }
  varnock::UpdaterContext context = varnock::default_updater_context();
  context.version = PROBE_VERSION;
  context.publisher = publisher;
  if (argc >= 4) {
    context.config_path = argv[2];
    context.temp_folder = argv[3];
  }
  if (const char* gitea = std::getenv("VARNOCK_PROBE_GITEA_BASE")) {
    context.gitea_api_url = varnock::gitea_api_url(gitea, "varnock", "varnock");
  }
  if (const char* deadline = std::getenv("VARNOCK_PROBE_DEADLINE")) {
    context.download_deadline_seconds = std::atof(deadline);
  }
  if (const char* backoff = std::getenv("VARNOCK_PROBE_BACKOFF")) {
    context.first_backoff = std::chrono::seconds(std::atoi(backoff));
  }
  int requests = 1;
  if (const char* count = std::getenv("VARNOCK_PROBE_REQUESTS")) requests = std::atoi(count);
  varnock::StatusRecord state;
  varnock::UpdateSchedule schedule(state, {}, context);
  varnock::UpdateCycleOutcome outcome = varnock::UpdateCycleOutcome::Nothing;
  if (const char* every = std::getenv("VARNOCK_PROBE_EVERY")) {
    const char* until = std::getenv("VARNOCK_PROBE_UNTIL");
    const auto end = std::chrono::system_clock::time_point(
        std::chrono::seconds(until != nullptr ? std::atoll(until) : 0));
    while (std::chrono::system_clock::now() < end) {
      state.set("update_available", true);
      outcome = schedule.run_cycle();
      if (outcome == varnock::UpdateCycleOutcome::AttemptRunning) {
        outcome = schedule.finish_attempt();
      }
      if (outcome == varnock::UpdateCycleOutcome::ProgramEnding) return 0;
      if (outcome == varnock::UpdateCycleOutcome::NoUpdate) return 3;
      std::this_thread::sleep_for(std::chrono::seconds(std::atoi(every)));
    }
    return 4;
  }
  for (int i = 0; i < requests; ++i) {
    schedule.do_update(std::nullopt);
    outcome = schedule.finish_attempt();
  }
  switch (outcome) {
    case varnock::UpdateCycleOutcome::ProgramEnding:
      return 0;
    case varnock::UpdateCycleOutcome::UpdateAbandoned:
      return 4;
    default:
      return 3;
  }
}
