// Lock objects belong to one user: their file names reveal nothing of the
// lock names, other users can neither open nor block them, and an object
// that someone else prepared under the expected name is refused: the lock
// is then this process's own, never one that others can reach.
#if !defined(_WIN32)

#include <dirent.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "platform/platform.h"
#include "tests/platform/posix_helpers.h"

namespace {

using namespace rimla_test;
using rimla::platform::CloseNamedLock;
using rimla::platform::KindOfLock;
using rimla::platform::LockKind;
using rimla::platform::NamedLock;
using rimla::platform::OpenNamedLock;
using rimla::platform::ReleaseNamedLock;
using rimla::platform::WaitNamedLock;

constexpr uid_t kNobody = 65534;

std::vector<std::string> ShmEntries() {
  std::vector<std::string> names;
  if (DIR* dir = opendir("/dev/shm")) {
    while (dirent* entry = readdir(dir)) names.push_back(entry->d_name);
    closedir(dir);
  }
  return names;
}

class LockSafetyTest : public ::testing::Test {
 protected:
  // Opens `name` and remembers its object for removal.
  NamedLock* OpenTracked(const std::string& name, std::string* object) {
    NamedLock* lock = OpenAndLocate(name, object);
    if (!object->empty()) objects_.push_back(*object);
    if (lock != nullptr) handles_.push_back(lock);
    return lock;
  }
  // Creates the object of `name` without opening the name in this process,
  // so a later open here goes to /dev/shm again.
  // The object is held open here (as a user would), so that no other test
  // process's clean-up at its end removes it.
  std::string Prepare(const std::string& name) {
    int hold = -1;
    std::string object = LocateObject(name, &hold);
    if (!object.empty()) objects_.push_back(object);
    if (hold >= 0) holds_.push_back(hold);
    return object;
  }
  void TearDown() override {
    for (NamedLock* lock : handles_) CloseNamedLock(lock);
    for (int hold : holds_) close(hold);
    for (const std::string& object : objects_) unlink(object.c_str());
  }
  std::vector<std::string> objects_;
  std::vector<NamedLock*> handles_;
  std::vector<int> holds_;
};

TEST_F(LockSafetyTest, NamesNeverBecomeFileNames) {
  // Distinctive texts, as whole names and as the last path component.
  const std::string marker = "rimla-visible-" + std::to_string(getpid());
  const std::vector<std::string> names = {marker, "/var/log/" + marker + ".log",
                                          "Mutex of " + marker};
  for (const std::string& name : names) {
    std::string object;
    ASSERT_NE(OpenTracked(name, &object), nullptr) << name;
    EXPECT_FALSE(object.empty()) << "no shared object behind " << name;
  }
  for (const std::string& entry : ShmEntries())
    EXPECT_EQ(entry.find(marker), std::string::npos) << "/dev/shm/" << entry;
  // Nor is the name's text a file anywhere the name points.
  struct stat st;
  EXPECT_NE(lstat(("/var/log/" + marker + ".log").c_str(), &st), 0);
}

TEST_F(LockSafetyTest, ObjectsAreOwnerOnly) {
  std::string object;
  ASSERT_NE(OpenTracked(UniqueName("mode"), &object), nullptr);
  ASSERT_FALSE(object.empty());
  struct stat st;
  ASSERT_EQ(lstat(object.c_str(), &st), 0) << object;
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u) << std::oct << (st.st_mode & 07777);
  EXPECT_EQ(st.st_uid, geteuid());
}

TEST_F(LockSafetyTest, RefusesAnObjectOthersCanReach) {
  // A prepared object that group or others could write would let them hold
  // or corrupt our lock.
  const std::string name = UniqueName("wide");
  const std::string object = Prepare(name);
  ASSERT_FALSE(object.empty());
  ASSERT_EQ(chmod(object.c_str(), 0666), 0);
  NamedLock* refused = OpenNamedLock(name.c_str());
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(KindOfLock(refused), LockKind::kProcess);
  CloseNamedLock(refused);
  ASSERT_EQ(chmod(object.c_str(), 0600), 0);
  NamedLock* again = OpenNamedLock(name.c_str());
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(KindOfLock(again), LockKind::kShared) << "a sound object is accepted again";
  CloseNamedLock(again);
}

TEST_F(LockSafetyTest, RefusesASymlinkUnderTheObjectName) {
  const std::string name = UniqueName("symlink");
  const std::string object = Prepare(name);
  ASSERT_FALSE(object.empty());
  ASSERT_EQ(unlink(object.c_str()), 0);
  const std::string target = object + ".target";
  objects_.push_back(target);
  ASSERT_EQ(symlink(target.c_str(), object.c_str()), 0);
  NamedLock* refused = OpenNamedLock(name.c_str());
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(KindOfLock(refused), LockKind::kProcess);
  CloseNamedLock(refused);
  struct stat st;
  EXPECT_NE(lstat(target.c_str(), &st), 0) << "the link was followed";
}

// ---- another user (needs root to become one) --------------------------------

// Runs `body` in a child that has become the user nobody.
pid_t SpawnAsNobody(const std::function<int()>& body) {
  return Spawn([&] {
    if (setgroups(0, nullptr) != 0 || setresgid(kNobody, kNobody, kNobody) != 0 ||
        setresuid(kNobody, kNobody, kNobody) != 0)
      return 20;
    return body();
  });
}

TEST_F(LockSafetyTest, OtherUserCannotOpenOrBlockOurLock) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a process as another user";
  const std::string name = UniqueName("other-user");
  // Not opened here: a forked child must not inherit this process's
  // mapping, as no real process of another user would have it.
  const std::string object = Prepare(name);
  ASSERT_FALSE(object.empty());
  // The same name under the other user's id, for the clean-up.
  std::string theirs = object;
  theirs.replace(theirs.find(".0."), 3, "." + std::to_string(kNobody) + ".");
  objects_.push_back(theirs);

  Pipe held;
  pid_t holder = Spawn([&] {
    held.CloseRead();
    NamedLock* mine = OpenNamedLock(name.c_str());
    if (mine == nullptr) return 10;
    WaitNamedLock(mine);
    held.Send('h');
    for (;;) pause();
  });
  held.CloseWrite();
  ASSERT_EQ(held.Receive(), 'h');

  Pipe report;
  pid_t child = SpawnAsNobody([&] {
    report.CloseRead();
    // Our object itself is out of reach.
    if (open(object.c_str(), O_RDWR) >= 0) return 11;
    // Opening the name gives nothing, or a lock of the other user's own
    // that our holding cannot block.
    NamedLock* mine = OpenNamedLock(name.c_str());
    report.Send(mine == nullptr ? 'n' : 'o');
    // (the same name under the other user's id: theirs alone)
    WaitNamedLock(mine);
    report.Send('g');
    ReleaseNamedLock(mine);
    CloseNamedLock(mine);
    return 0;
  });
  report.CloseWrite();
  char opened = report.Receive();
  EXPECT_TRUE(opened == 'n' || opened == 'o') << "child ended early";
  EXPECT_EQ(report.Receive(), 'g') << "another user blocked on our lock";
  EXPECT_EQ(Reap(child), 0);
  kill(holder, SIGKILL);
  Reap(holder);
}

TEST_F(LockSafetyTest, RefusesAnObjectPreparedByAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to create a file as another user";
  const std::string name = UniqueName("planted");
  const std::string object = Prepare(name);
  ASSERT_FALSE(object.empty());
  // Another user gets there first, with an owner-only object of their own.
  ASSERT_EQ(unlink(object.c_str()), 0);
  pid_t planter = SpawnAsNobody([&] {
    int fd = open(object.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd < 0) return 11;
    bool sized = ftruncate(fd, 4096) == 0;
    close(fd);
    return sized ? 0 : 12;
  });
  ASSERT_EQ(Reap(planter), 0);
  struct stat st;
  ASSERT_EQ(lstat(object.c_str(), &st), 0);
  ASSERT_EQ(st.st_uid, kNobody);
  NamedLock* refused = OpenNamedLock(name.c_str());
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(KindOfLock(refused), LockKind::kProcess);
  CloseNamedLock(refused);
  ASSERT_EQ(lstat(object.c_str(), &st), 0) << "another user's object was removed";
}

}  // namespace

#endif  // !_WIN32
