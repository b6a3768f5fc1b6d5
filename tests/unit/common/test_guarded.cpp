/*
 * Checks a mutex-like holder whose lock call returns either access to the value or an error once a
 * holder has left by an exception.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "common/guarded.hpp"

TEST(Guarded, LockGivesAccess) {
  common::Guarded<int> g(5);
  {
    auto lock = g.lock();
    ASSERT_TRUE(lock);
    **lock += 1;
  }
  EXPECT_EQ(**g.lock(), 6);
}

TEST(Guarded, ExceptionWhileHeldPoisons) {
  common::Guarded<std::string> g("x");
  try {
    auto lock = g.lock();
    (*lock)->append("half");
    throw std::runtime_error("failed inside");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(g.is_poisoned());
  auto again = g.lock();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "poisoned lock: another task failed inside");
}

TEST(Guarded, LockTakenDuringUnwindingDoesNotPoison) {
  common::Guarded<int> g(0);
  struct Cleanup {
    common::Guarded<int>& g;
    // Runs while the exception is already in flight, so the lock is both taken and released during
    // unwinding.
    ~Cleanup() { auto l = g.lock(); }
  };
  try {
    Cleanup c{g};
    throw std::runtime_error("unrelated");
  } catch (...) {
  }
  EXPECT_FALSE(g.is_poisoned());
}
