#include "platform/instance_lock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <variant>

#include "platform/platform.h"
#include "temp_dir.h"

#ifndef _WIN32
#include <signal.h>

#include "process.h"
#endif

namespace varnock::platform {
namespace {

using Lock = std::variant<InstanceLock, FileLock>;

// Both kinds of lock behave alike; a case names how to take one over a temporary folder.
struct LockKind {
  const char* name;
  const char* holder;  // how a second process is told to take the same lock
  std::function<Lock(const test::TempDir&)> take;
};

bool held(const Lock& lock) {
  return std::visit([](const auto& l) { return l.held(); }, lock);
}
bool taken_by_other(const Lock& lock) {
  return std::visit([](const auto& l) { return l.taken_by_other(); }, lock);
}

const LockKind kKinds[] = {
    {"InstanceLock", "instance",
     [](const test::TempDir& dir) { return Lock(InstanceLock(dir.str())); }},
    {"FileLock", "file",
     [](const test::TempDir& dir) { return Lock(FileLock(dir.sub("state.lock"))); }},
};

TEST(Locks, SecondTakerRefusedUntilTheHolderGoes) {
  for (const auto& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    test::TempDir dir;
    {
      const Lock first = kind.take(dir);
      ASSERT_TRUE(held(first));
      EXPECT_FALSE(taken_by_other(first));
      const Lock second = kind.take(dir);
      EXPECT_FALSE(held(second));
      EXPECT_TRUE(taken_by_other(second));
    }
    // The holder's destruction gives the lock back.
    const Lock again = kind.take(dir);
    EXPECT_TRUE(held(again));
  }
}

TEST(Locks, AMoveHandsTheLockOverAndReleasesWhatTheTargetHeld) {
  test::TempDir dir;
  test::TempDir other_dir;
  {
    InstanceLock first(dir.str());
    InstanceLock moved(std::move(first));
    EXPECT_FALSE(first.held());  // a moved-from lock holds none
    EXPECT_TRUE(moved.held());
    EXPECT_TRUE(InstanceLock(dir.str()).taken_by_other());
    InstanceLock target(other_dir.str());
    ASSERT_TRUE(target.held());
    target = std::move(moved);
    EXPECT_TRUE(target.held());
    // What the target held before is free again; what it took over is not.
    EXPECT_TRUE(InstanceLock(other_dir.str()).held());
    EXPECT_TRUE(InstanceLock(dir.str()).taken_by_other());
  }
  EXPECT_TRUE(InstanceLock(dir.str()).held());

  const std::string path = dir.sub("a.lock");
  const std::string other_path = dir.sub("b.lock");
  {
    FileLock first(path);
    FileLock moved(std::move(first));
    EXPECT_FALSE(first.held());  // a moved-from lock holds none
    EXPECT_TRUE(moved.held());
    EXPECT_TRUE(FileLock(path).taken_by_other());
    FileLock target(other_path);
    ASSERT_TRUE(target.held());
    target = std::move(moved);
    EXPECT_TRUE(target.held());
    EXPECT_TRUE(FileLock(other_path).held());
    EXPECT_TRUE(FileLock(path).taken_by_other());
  }
  EXPECT_TRUE(FileLock(path).held());
}

TEST(Locks, AFileLockThatCannotOpenItsFileSaysWhy) {
  test::TempDir dir;
  const FileLock lock(dir.sub("missing/state.lock"));
  EXPECT_FALSE(lock.held());
  EXPECT_FALSE(lock.taken_by_other());
  EXPECT_TRUE(lock.error());
}

#ifndef _WIN32

constexpr const char* kHolderVariable = "VARNOCK_TEST_HOLD_LOCK";

// The test below starts this program again as the second process, with kHolderVariable naming a
// lock over a folder ("instance:<folder>", or "file:<folder>" for its "state.lock"): before any
// test runs, it tries the lock, says "held" or "refused" and waits to be killed.
const bool kLockHolder = [] {
  const auto what = env_value(kHolderVariable);
  if (!what) return false;
  const auto colon = what->find(':');
  const std::string where = what->substr(colon + 1);
  const Lock lock = what->substr(0, colon) == "instance" ? Lock(InstanceLock(where))
                                                         : Lock(FileLock(where + "/state.lock"));
  std::printf("%s\n", held(lock) ? "held" : "refused");
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(60));
  std::_Exit(0);
}();

TEST(Locks, AnotherProcessIsRefusedAndTheLockOutlivesNoHolderNorGoesToItsChildren) {
  ASSERT_FALSE(kLockHolder);
  for (const auto& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    test::TempDir dir;
    test::ProcessOptions options;
    options.env[kHolderVariable] = std::string(kind.holder) + ":" + dir.str();

    // A process started while this one holds the lock is refused, and inherits nothing that would
    // keep the lock once this one lets go.
    auto mine = std::make_unique<Lock>(kind.take(dir));
    ASSERT_TRUE(held(*mine));
    test::Process refused(executable_path(), options);
    ASSERT_TRUE(refused.wait_for_stdout("refused", std::chrono::seconds(30)))
        << refused.stdout_text() << refused.stderr_text();
    mine.reset();
    EXPECT_TRUE(held(kind.take(dir)));
    refused.kill();

    // A process that holds it refuses this one, until it is killed.
    test::Process holding(executable_path(), options);
    ASSERT_TRUE(holding.wait_for_stdout("held", std::chrono::seconds(30)))
        << holding.stdout_text() << holding.stderr_text();
    EXPECT_TRUE(taken_by_other(kind.take(dir)));
    ASSERT_TRUE(holding.send_signal(SIGKILL));
    ASSERT_TRUE(holding.wait(std::chrono::seconds(10)));
    EXPECT_TRUE(held(kind.take(dir)));
  }
}

#endif

}  // namespace
}  // namespace varnock::platform
