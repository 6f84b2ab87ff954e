#pragma once
// Installing an update: fetch the release's signed manifest and judge it, download every program
// it lists to the temporary folder and test each (listed size and digest, executable format,
// publisher signature and identity), write the swap script beside them and start that script
// detached; the program must then end, and the script replaces every program of the
// installation (keeping ".old" backups) and starts the new tray. Every message is an updater line
// of the agent log. Runs on the tray's icon-refresh thread.
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "update/update_check.h"

namespace varnock {

// The least size of a download: 100 KiB.
inline constexpr uint64_t kUpdateMinSize = 102400;

enum class ApplyResult {
  Started,  // the swap script runs: the program must end now
  Failed,   // abandoned (one log line says why); trying again later may succeed
  // Abandoned because the manifest or a download is not what the publisher released for this
  // installation: the same release will be refused again, so it is not worth fetching again.
  Refused,
};

// What an attempt learnt besides its result.
struct ApplyReport {
  // What to refuse from now on (update_state.h), 64 lower-case hex digits each: the digest of
  // downloaded bytes that failed a check (never the listed digest they failed to match, which is
  // the genuine program's), and the listed digest of a program whose signature or identity failed.
  std::vector<std::string> refused_downloads;
  std::vector<std::string> refused_entries;
  // The version of the release's manifest once its signature and content were accepted; empty
  // when the attempt ended before.
  std::string manifest_version;
};

// Installs the release whose signed manifest is at `manifest_url`; its programs are downloaded
// from beside it (the last path segment replaced by each name). Nothing is downloaded unless the
// manifest is signed by `context.publisher`, for this platform, newer than `context.version`,
// unexpired (`context.clock`), lists every program of the installation and lists no digest
// refused before (`context.refused_downloads`, `context.refused_entries`). Each download goes to
// its file as it arrives, hashed on the way and cut off at the listed size, so memory stays flat
// whatever its size; it must match the listed size and digest, and its signature must vouch for the
// listed program in the manifest's version. The tray (the running executable, or
// `context.executable_path`) and the other programs beside it are replaced together. Whatever
// fails, no file of this attempt stays in the temporary folder. What is to be refused from now on
// goes into `report`.
ApplyResult apply_update(const std::string& manifest_url,
                         const UpdaterContext& context = default_updater_context(),
                         ApplyReport* report = nullptr);

// The program of the installation beside the running tray (or `context.executable_path`) that is
// in use now, so that a swap would fail: its file name, or nothing when none is. The tray itself
// is left out: it ends before the swap.
std::optional<std::string> program_in_use(const UpdaterContext& context);

// Removes the update files of this process that no swap script has taken over (a download under
// way included; its attempt then fails) and makes later attempts fail. For the program's end:
// a download cut off there would otherwise stay in the temporary folder.
void remove_unfinished_update_files();

// Removes "vk_update_*" and "vk_swap_*" files in `folder` last changed more than a day before
// `now`: what earlier runs left when they were killed. Returns how many went.
int sweep_stale_update_files(const std::string& folder, TimePoint now);

// One program of the swap: the installed file and the verified download that replaces it.
struct SwapFile {
  std::string target;
  std::string download;
};

// The swap scripts replace every program of the installation or none. They wait about 3 s, back
// each target up to "<target>.old", then copy every download over its target; when a copy fails
// (the program still runs), what was copied goes back to its backup and the copies are tried
// again, 6 times about 2 s apart. Then the first file (the tray) is started detached, the
// downloads and the script itself deleted; after the last failed try the old installation stays
// whole and its tray is started again. The first file must be the tray.
//
// Windows: a batch file, CR LF, paths quoted with every "%" doubled so that the command
// interpreter keeps them. UTF-8 here; the caller converts to the ANSI code page.
//
// With `result_path`, the script writes its result there before it starts a tray: "ok", or
// "busy <file name>" naming the program that stayed in use (read_swap_report, update_state.h).
std::string windows_swap_script(const std::vector<SwapFile>& files,
                                const std::string& result_path = "");
// /bin/sh: paths single-quoted, so any byte is safe in them; the run bit set where a copy lacks it.
std::string posix_swap_script(const std::vector<SwapFile>& files,
                              const std::string& result_path = "");

}  // namespace varnock
