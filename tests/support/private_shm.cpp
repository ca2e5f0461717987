// Every test here makes locks, and a lock leaves an object in /dev/shm: the
// suites run only where tests/private_shm.sh gave them a /dev/shm of their
// own, and report a skip with the reason elsewhere.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

class PrivateShm : public ::testing::Environment {
 public:
  void SetUp() override {
    if (const char* on = std::getenv("RIMLA_PRIVATE_SHM"); on != nullptr && std::string(on) == "1")
      return;
    const char* why = std::getenv("RIMLA_NO_PRIVATE_SHM");
    GTEST_SKIP() << "no private /dev/shm: "
                 << (why != nullptr ? why : "run through tests/private_shm.sh (make test)");
  }
};

[[maybe_unused]] ::testing::Environment* const g_privateShm =
    ::testing::AddGlobalTestEnvironment(new PrivateShm);

}  // namespace
