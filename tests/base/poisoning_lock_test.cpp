/*
 * Exercises a mutex that owns its value and refuses access for good once an exception escapes a
 * holder. Calling lock() yields either a guard, through which the Counter is read and changed, or
 * nothing once poisoned. The tests first fix what counts as such a failure, then how a guard
 * behaves when moved, and last how waiting threads wake. In the threaded tests an atomic flag set
 * under the lock orders the two threads.
 */
#include "src/base/poisoning_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

namespace fv {
namespace {

using namespace std::chrono_literals;

struct Counter {
  int value = 0;
  bool ready = false;
  std::string note;
};

using SharedCounter = PoisoningMutex<Counter>;

// The guard is a local, so its destructor runs while the exception unwinds, which is what poisons
// the mutex. The function returns void because ASSERT_TRUE leaves by a plain return; on a mutex
// already poisoned it therefore comes back without throwing.
void throw_while_holding(SharedCounter& shared) {
  auto lock = shared.lock();
  ASSERT_TRUE(lock.has_value());
  (*lock)->value = 7;  // half-way through a change
  throw std::runtime_error("failure inside the lock");
}

TEST(PoisoningLock, GivesTheValueAndKeepsChanges) {
  SharedCounter shared(Counter{3, false, "start"});
  {
    auto lock = shared.lock();
    ASSERT_TRUE(lock);
    EXPECT_EQ((*lock)->value, 3);
    EXPECT_EQ(lock->state().note, "start");
    (**lock).value = 4;
  }
  auto lock = shared.lock();
  ASSERT_TRUE(lock);
  const PoisoningLock<Counter>& seen = *lock;
  EXPECT_EQ(seen->value, 4);
  EXPECT_EQ(seen.state().note, "start");
  EXPECT_FALSE(shared.poisoned());
}

TEST(PoisoningLock, DefaultValueWhenNoneIsGiven) {
  SharedCounter shared;
  auto lock = shared.lock();
  ASSERT_TRUE(lock);
  EXPECT_EQ((*lock)->value, 0);
}

TEST(PoisoningLock, ThrowWhileHeldPoisonsForGoodAndRefusesAccess) {
  SharedCounter shared;
  EXPECT_THROW(throw_while_holding(shared), std::runtime_error);
  EXPECT_TRUE(shared.poisoned());
  EXPECT_FALSE(shared.lock().has_value());
  EXPECT_FALSE(shared.lock().has_value());  // not only the first time
}

TEST(PoisoningLock, ThreadFailingWhileHoldingPoisonsForOtherThreads) {
  SharedCounter shared;
  std::thread worker([&shared] {
    try {
      throw_while_holding(shared);
    } catch (const std::exception&) {
    }
  });
  worker.join();
  EXPECT_TRUE(shared.poisoned());
  EXPECT_FALSE(shared.lock().has_value());
}

TEST(PoisoningLock, OnlyAFailureThatLeavesTheLockPoisons) {
  // Caught inside the lock: the holder dealt with it.
  SharedCounter caught_inside;
  {
    auto lock = caught_inside.lock();
    try {
      throw std::runtime_error("handled");
    } catch (const std::exception&) {
    }
  }
  EXPECT_FALSE(caught_inside.poisoned());
  EXPECT_TRUE(caught_inside.lock().has_value());

  // Thrown after the lock was released.
  SharedCounter thrown_after;
  try {
    { auto lock = thrown_after.lock(); }
    throw std::runtime_error("after release");
  } catch (const std::exception&) {
  }
  EXPECT_FALSE(thrown_after.poisoned());

  // Taken while an earlier failure was already unwinding, and released without a new one.
  SharedCounter taken_while_unwinding;
  struct TakesTheLock {
    SharedCounter& shared;
    // Runs with an exception already in flight both at lock() and at release, so the mere presence
    // of one must not poison; only one that starts during the hold and leaves it may.
    ~TakesTheLock() {
      auto lock = shared.lock();
      if (lock) (*lock)->value = 1;
    }
  };
  try {
    TakesTheLock taker{taken_while_unwinding};
    throw std::runtime_error("unwinding");
  } catch (const std::exception&) {
  }
  EXPECT_FALSE(taken_while_unwinding.poisoned());
  auto lock = taken_while_unwinding.lock();
  ASSERT_TRUE(lock);
  EXPECT_EQ((*lock)->value, 1);
}

TEST(PoisoningLock, MovedLockKeepsHoldingAndPoisonsOnlyFromItsNewOwner) {
  SharedCounter shared;
  // Declared outside the try block so that the new owner outlives the unwinding that destroys the
  // moved-from guard.
  std::optional<PoisoningLock<Counter>> kept;
  try {
    auto lock = shared.lock();
    ASSERT_TRUE(lock);
    kept.emplace(std::move(*lock));
    (*kept)->value = 5;
    throw std::runtime_error("the moved-from lock unwinds");
  } catch (const std::exception&) {
  }
  EXPECT_FALSE(shared.poisoned());
  ASSERT_TRUE(kept);
  EXPECT_EQ((*kept)->value, 5);  // still held: no one else could have changed it
  // Releases the mutex first; the lock() below runs on this same thread and could not get it
  // otherwise.
  kept.reset();
  auto again = shared.lock();
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->value, 5);
}

TEST(PoisoningLock, WaitReturnsHoldingTheLock) {
  SharedCounter shared;
  auto lock = shared.lock();
  ASSERT_TRUE(lock);
  // True here means not poisoned, rather than notified: nobody notifies, and the wait simply times
  // out.
  EXPECT_TRUE(lock->wait_for(1ms));
  (*lock)->value = 9;  // still ours
  EXPECT_EQ((*lock)->value, 9);
}

TEST(PoisoningLock, NotifyWakesAWaiter) {
  SharedCounter shared;
  std::atomic<bool> waiting{false};
  std::atomic<int> seen{-1};
  std::thread waiter([&] {
    auto lock = shared.lock();
    ASSERT_TRUE(lock);
    // Set while the lock is held, so the main thread's next lock() succeeds only after wait_for
    // has let go of it.
    waiting = true;
    // Long enough that only the notification can end it within the test.
    while (!(*lock)->ready) {
      if (!lock->wait_for(std::chrono::hours(1))) return;
    }
    seen = (*lock)->value;
  });
  while (!waiting) std::this_thread::yield();
  {
    auto lock = shared.lock();  // the waiter is inside its wait once this is ours
    ASSERT_TRUE(lock);
    (*lock)->value = 11;
    (*lock)->ready = true;
  }
  // The flag was changed under the lock and the waiter rechecks it in a loop, so notifying after
  // release loses nothing.
  shared.notify_all();
  waiter.join();
  EXPECT_EQ(seen, 11);
  EXPECT_FALSE(shared.poisoned());
}

TEST(PoisoningLock, WaiterLearnsOfPoisoningOnWaking) {
  SharedCounter shared;
  std::atomic<bool> waiting{false};
  std::atomic<int> result{-1};
  std::thread waiter([&] {
    auto lock = shared.lock();
    ASSERT_TRUE(lock);
    waiting = true;
    // Long enough that only the poisoning can end it within the test.
    while (lock->wait_for(std::chrono::hours(1))) {
    }
    result = 0;
  });
  while (!waiting) std::this_thread::yield();
  // No notify_all follows: releasing the guard during unwinding must itself wake the waiter, whose
  // wait_for then returns false and ends its loop.
  EXPECT_THROW(throw_while_holding(shared), std::runtime_error);
  waiter.join();
  EXPECT_EQ(result, 0);
}

}  // namespace
}  // namespace fv
