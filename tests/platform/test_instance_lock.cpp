// One running program per settings file.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "platform/InstanceLock.h"

namespace velora {
namespace {

TEST(InstanceLock, OneHolderPerSettingsFileUntilItLetsGo) {
  const std::string path = "/tmp/velora-lock-" + std::to_string(getpid()) + "/velora.INI";
  auto first = std::make_unique<TInstanceLock>(path);
  // The lock is held for as long as the object lives.
  ASSERT_TRUE(first->Held());
  EXPECT_FALSE(TInstanceLock(path).Held());
  EXPECT_TRUE(TInstanceLock(path + ".other").Held());  // another file, another lock
  // Destroying the holder releases the lock, so a new object on the same path gets it.
  first.reset();
  EXPECT_TRUE(TInstanceLock(path).Held());
}

TEST(InstanceLock, TwoSpellingsOfOneFileShareTheLock) {
  char dir[] = "/tmp/velora-lock-XXXXXX";
  // mkdtemp gives a unique folder; the file is created so that every spelling resolves to one
  // existing file.
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/velora.INI";
  ASSERT_EQ(close(creat(path.c_str(), 0644)), 0);
  TInstanceLock held(path);
  ASSERT_TRUE(held.Held());
  // A "/./" or a doubled slash names the same file, so these locks are refused.
  EXPECT_FALSE(TInstanceLock(std::string(dir) + "/./velora.INI").Held());
  EXPECT_FALSE(TInstanceLock(std::string(dir) + "//velora.INI").Held());
  unlink(path.c_str());
  rmdir(dir);
}

}  // namespace
}  // namespace velora
