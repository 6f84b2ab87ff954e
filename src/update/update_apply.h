#pragma once
// Installing an update: download the new executable to the temporary folder, test it (size,
// executable format, publisher signature), write the swap script beside it and start that script
// detached; the program must then end, and the script replaces the executable (keeping a ".old"
// backup) and starts the new one. Every message is an updater line of the agent log. Runs on the
// tray's icon-refresh thread.
#include <string>

#include "update/update_check.h"

namespace varnock {

// The least size of a download: 100 KiB.
inline constexpr uint64_t UPDATE_MIN_SIZE = 102400;

// True when the swap script has been started (the program must end now); false when the update
// was abandoned (one log line says why).
bool apply_update(const std::string& url,
                  const UpdaterContext& context = default_updater_context());

// The Windows swap script: 20 lines, CR LF, {exe} and {new} inserted with every "%" doubled so
// that the command interpreter keeps it. UTF-8 here; the caller converts to the ANSI code page.
std::string windows_swap_script(const std::string& exe, const std::string& download);

// The same steps for /bin/sh: wait about 3 s, back up to ".old", copy with 6 attempts about 2 s
// apart, keep the run bit, start the new program detached, delete the download and itself; on
// failure delete the download and itself. Paths are single-quoted, so any byte is safe in them.
std::string posix_swap_script(const std::string& exe, const std::string& download);

}  // namespace varnock
