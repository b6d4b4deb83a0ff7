#include "runtime/semaphore.hpp"

#include <gtest/gtest.h>

namespace zentra::runtime {
namespace {

constexpr std::size_t kPermits = 4;

TEST(SemaphoreTest, PermitsComeBackOnEveryPath) {
  auto slots = Semaphore::create(kPermits);
  std::vector<Permit> held;
  for (std::size_t i = 0; i < kPermits; ++i)
    held.push_back(*slots->try_acquire());
  EXPECT_EQ(slots->available(), 0u);
  EXPECT_FALSE(slots->try_acquire().has_value());

  held.pop_back();  // dropped
  EXPECT_EQ(slots->available(), 1u);

  Permit moved = std::move(held.back());  // moving does not release
  held.pop_back();
  EXPECT_EQ(slots->available(), 1u);
  moved.release();  // explicit release
  moved.release();  // and only once
  EXPECT_EQ(slots->available(), 2u);

  Permit assigned = *slots->try_acquire();
  assigned = std::move(held.back());  // assignment releases the overwritten permit
  EXPECT_EQ(slots->available(), 2u);
}

TEST(SemaphoreTest, APermitOutlivesItsSemaphoreHandle) {
  std::optional<Permit> permit;
  {
    auto slots = Semaphore::create(kPermits);
    permit = slots->try_acquire();
  }
  permit.reset();  // the permit kept the semaphore alive; releasing is safe
  SUCCEED();
}

}  // namespace
}  // namespace zentra::runtime
