// The working folder's instance lock: taken once, reported to others without being taken, and
// released by the holder's end.
#include "base/instance_lock.h"

#include <cerrno>
#include <filesystem>
#include <unistd.h>

#include <gtest/gtest.h>

#include "test_support.h"

namespace acqd {
namespace {

using test::ScopedWorkDir;

TEST(InstanceLockTest, ASecondTakerIsRefusedAndToldWhoHoldsIt) {
  ScopedWorkDir dir;
  InstanceLockResult first = AcquireInstanceLock(dir.path());
  ASSERT_TRUE(first.lock) << first.status.text();
  // The lock file's whole content is the holder's process ID and a newline, so a later reader can
  // name the holder.
  EXPECT_EQ(dir.ReadFile(kInstanceLockName), std::to_string(getpid()) + "\n");
  // InstanceLockHolder only reports who holds the lock; it does not take it, so the acquisition at
  // the next step still meets the first lock.
  EXPECT_EQ(InstanceLockHolder(dir.path()), getpid());

  // Open-file-description locks conflict within one process too, so this stands for a second acqd.
  const InstanceLockResult second = AcquireInstanceLock(dir.path());
  EXPECT_FALSE(second.lock);
  EXPECT_EQ(second.holder, getpid());
  EXPECT_EQ(second.status.code(), Status::Code::kBusy);
  EXPECT_NE(second.status.text().find("locked by process " + std::to_string(getpid())),
            std::string::npos)
      << second.status.text();

  // Dropping the lock object releases the lock. After that the holder query gives nothing and a
  // fresh acquisition succeeds.
  first.lock.reset();
  EXPECT_EQ(InstanceLockHolder(dir.path()), std::nullopt);
  EXPECT_TRUE(AcquireInstanceLock(dir.path()).lock);
}

TEST(InstanceLockTest, AFileLeftWithoutALockHoldsNothing) {
  ScopedWorkDir dir;
  EXPECT_EQ(InstanceLockHolder(dir.path()), std::nullopt);  // no file at all
  // The ID written here belongs to nobody holding a lock. The holder is judged by the lock and not
  // by the file's text, so the query still reports no holder.
  dir.WriteFile(kInstanceLockName, "999999\n");
  EXPECT_EQ(InstanceLockHolder(dir.path()), std::nullopt);
  const InstanceLockResult taken = AcquireInstanceLock(dir.path());
  ASSERT_TRUE(taken.lock) << taken.status.text();
  // Taking the lock overwrites the stale ID with this process's own.
  EXPECT_EQ(dir.ReadFile(kInstanceLockName), std::to_string(getpid()) + "\n");
}

TEST(InstanceLockTest, ALinkInPlaceOfTheLockFileIsRefused) {
  ScopedWorkDir dir;
  dir.WriteFile("elsewhere", "keep");
  std::filesystem::create_symlink(dir.path() / "elsewhere", dir.path() / kInstanceLockName);
  const InstanceLockResult taken = AcquireInstanceLock(dir.path());
  EXPECT_FALSE(taken.lock);
  EXPECT_EQ(taken.status.code(), Status::Code::kFail);
  // ELOOP is the error open(2) gives for a final symbolic link when links are not followed.
  EXPECT_EQ(taken.status.os_error(), ELOOP);
  EXPECT_NE(taken.status.text().find("cannot open"), std::string::npos) << taken.status.text();
  // The link's target is left unchanged.
  EXPECT_EQ(dir.ReadFile("elsewhere"), "keep");
}

}  // namespace
}  // namespace acqd
