# Unit tests that the Windows build leaves out, each with its reason.
#
# Whole files: they talk to in-process loopback servers built on cpp-httplib, which Debian ships
# only as a Linux library. The Windows HTTP client is tested instead by the end-to-end tests that
# run the Windows programs under Wine against the reference server (tests/e2e).
set(VARNOCK_WINDOWS_SKIPPED_TEST_FILES
  src/platform/http_test.cpp
  src/forwarder/upload_test.cpp
  src/forwarder/passes_test.cpp
  src/agent/heartbeat_test.cpp
  src/agent/forwarding_phase_test.cpp
  src/agent/agent_loop_test.cpp
  src/agent/status_conditions_test.cpp
  src/update/update_check_test.cpp
  src/update/update_apply_test.cpp
  src/update/update_schedule_test.cpp
  src/tray/icon_updater_download_test.cpp
  src/tray/outside_text_test.cpp
  # Compares the embedded zone data with the system's zone database through the date library's
  # compiled part, which Debian ships for Linux only.
  src/core/time_zone_tzdb_test.cpp)

# Single tests, by library: their expected paths are written with "/" and the Linux fallbacks
# (XDG_DATA_HOME, HOME); on Windows the same rules join with "\" and fall back to C:\.
set(VARNOCK_WINDOWS_SKIPPED_TESTS_varnock_core
  Paths.BaseFolderOrder
  Paths.LastResortsDifferByReader
  Paths.Components)
# NTFS keeps modification times in steps of 100 ns, so a boundary one nanosecond away cannot be
# set; SeedTest.ProgressLinesEveryThousandSeeded makes 2500 files, which takes over two minutes
# under Wine (each file call goes through the Wine server), too slow for every test run.
set(VARNOCK_WINDOWS_SKIPPED_TESTS_varnock_forwarder
  Selection.QuiescenceBoundary
  Selection.MissingReportGraceBoundary
  SeedTest.ProgressLinesEveryThousandSeeded
  # Makes a symbolic link and checks POSIX permission bits: the C++ library of the Windows build
  # cannot create links, and Windows has no such bits.
  ForwardStateSave.WritesThroughALinkAndKeepsTheFilesPermissions
  # Make "TXT" and "txt" side by side, which only a case-sensitive file system holds as two
  # folders; on Windows they are one folder, found whatever its case.
  Selection.ReportFolderFoundWhateverItsCase
  TxtLookup.ExactTxtFolderFirstThenTheFirstOtherSpellingByName)
# The expected file spells the default log path with "/", where Windows joins with "\"; and the
# second makes a symbolic link and checks POSIX permission bits, as above.
set(VARNOCK_WINDOWS_SKIPPED_TESTS_varnock_settings
  SettingsValuesTest.NoFileSavesTheDefaultsInTheExactWrittenForm
  SettingsValuesTest.SaveWritesThroughALinkAndKeepsTheFilesPermissions)
# The first makes symbolic links and checks POSIX permission bits, as above; the second makes a
# named pipe in the file system, which Windows has no place for. In the third a reader keeps the
# file open without a pause, and Windows renames nothing over an open file: the replace waits
# only briefly (for a scanner's look) and then fails, as it should.
set(VARNOCK_WINDOWS_SKIPPED_TESTS_varnock_platform
  ReplaceFile.FollowsALinkAndKeepsTheFilesPermissions
  Pipes.ReadingAndDurableAppendingFailAtOnce
  ReplaceFile.ReadersFindTheOldOrTheNewContentNeverAMix)
