#pragma once
// Installing an update: download the new executable to the temporary folder, test it (size,
// executable format, publisher signature), write the swap script beside it and start that script
// detached; the program must then end, and the script replaces the executable (keeping a ".old"
// backup) and starts the new one. Every message is an updater line of the agent log. Runs on the
// tray's icon-refresh thread.
#include <string>

#include "core/clock.h"
#include "update/update_check.h"

namespace varnock {

// The least size of a download: 100 KiB.
inline constexpr uint64_t UPDATE_MIN_SIZE = 102400;

enum class ApplyResult {
  Started,  // the swap script runs: the program must end now
  Failed,   // abandoned (one log line says why); trying again later may succeed
  // Abandoned because the verified download is another program or not newer than the running
  // one: the same release will be refused again, so it is not worth fetching again.
  Refused,
};

// What an attempt learnt besides its result.
struct ApplyReport {
  // The SHA-256 of the whole download (64 lower-case hex digits) once it arrived, else empty.
  std::string sha256;
};

// Downloads, tests and verifies the update at `url` and starts the swap script. The download
// goes to its file as it arrives, hashed on the way, so memory stays flat whatever its size. The
// signature must be the publisher's, and the program it vouches for must be `context.program` in
// a version newer than `context.version`; bytes whose digest is in `context.refused_sha256` are
// refused at once. Whatever fails, no file of this attempt stays in the temporary folder.
ApplyResult apply_update(const std::string& url,
                         const UpdaterContext& context = default_updater_context(),
                         ApplyReport* report = nullptr);

// Removes the update files of this process that no swap script has taken over (a download under
// way included; its attempt then fails) and makes later attempts fail. For the program's end:
// a download cut off there would otherwise stay in the temporary folder.
void remove_unfinished_update_files();

// Removes "vk_update_*" and "vk_swap_*" files in `folder` last changed more than a day before
// `now`: what earlier runs left when they were killed. Returns how many went.
int sweep_stale_update_files(const std::string& folder, TimePoint now);

// The Windows swap script: 20 lines, CR LF, {exe} and {new} inserted with every "%" doubled so
// that the command interpreter keeps it. UTF-8 here; the caller converts to the ANSI code page.
std::string windows_swap_script(const std::string& exe, const std::string& download);

// The same steps for /bin/sh: wait about 3 s, back up to ".old", copy with 6 attempts about 2 s
// apart, keep the run bit, start the new program detached, delete the download and itself; on
// failure delete the download and itself. Paths are single-quoted, so any byte is safe in them.
std::string posix_swap_script(const std::string& exe, const std::string& download);

}  // namespace varnock
