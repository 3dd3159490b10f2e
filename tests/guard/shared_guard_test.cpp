/*
 * Checks a guard state that is reached through its lock and given up for good once an exception
 * leaves a scope holding that lock. From then on lock() gives nothing, and a thread inside
 * wait_for learns of it on waking. Exceptions handled while the lock is held, or thrown after its
 * release, leave the guard usable.
 */
#include "src/guard/shared_guard.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <thread>

namespace fv {
namespace {

using namespace std::chrono_literals;

void throw_while_holding(SharedGuard& guard) {
  auto lock = guard.lock();
  ASSERT_TRUE(lock.has_value());
  (*lock)->takeovers = 7;  // half-way through a change
  // Unwinding destroys the lock while the exception is still in flight, and that is what poisons
  // the guard.
  throw std::runtime_error("failure inside the lock");
}

TEST(SharedGuard, LockGivesTheState) {
  GuardState state;
  state.checks = 3;
  auto guard = make_shared_guard(std::move(state));
  {
    auto lock = guard->lock();
    ASSERT_TRUE(lock);
    EXPECT_EQ((*lock)->checks, 3u);
    (*lock)->checks = 4;
  }
  auto lock = guard->lock();
  ASSERT_TRUE(lock);
  EXPECT_EQ((*lock)->checks, 4u);
  EXPECT_FALSE(guard->poisoned());
}

TEST(SharedGuard, ExceptionCaughtInsideTheLockDoesNotPoison) {
  auto guard = make_shared_guard(GuardState{});
  {
    // The lock is declared outside the try block, so it is released normally, after the exception
    // has been dealt with.
    auto lock = guard->lock();
    try {
      throw std::runtime_error("handled");
    } catch (const std::exception&) {
    }
  }
  EXPECT_FALSE(guard->poisoned());
  EXPECT_TRUE(guard->lock().has_value());
}

TEST(SharedGuard, ThreadFailingWhileHoldingPoisonsForGood) {
  auto guard = make_shared_guard(GuardState{});
  std::thread worker([guard] {
    try {
      throw_while_holding(*guard);
    } catch (const std::exception&) {
      // threads catch everything at their top; the lock is already poisoned
    }
  });
  worker.join();
  EXPECT_TRUE(guard->poisoned());
  EXPECT_FALSE(guard->lock().has_value());
  // The second call checks that a refusal does not clear the poisoning.
  EXPECT_FALSE(guard->lock().has_value());
}

TEST(SharedGuard, FailureOutsideTheLockDoesNotPoison) {
  auto guard = make_shared_guard(GuardState{});
  try {
    { auto lock = guard->lock(); }
    throw std::runtime_error("after release");
  } catch (const std::exception&) {
  }
  EXPECT_FALSE(guard->poisoned());
}

TEST(SharedGuard, WaiterLearnsOfPoisoningOnWaking) {
  auto guard = make_shared_guard(GuardState{});
  std::atomic<bool> waiting{false};
  std::atomic<int> result{-1};
  std::thread waiter([&] {
    auto lock = guard->lock();
    ASSERT_TRUE(lock);
    // Set while the lock is held: the main thread can then get the lock only once wait_for has let
    // go of it, so the poisoning meets a waiter already waiting.
    waiting = true;
    // Long enough that only the poisoning can end it within the test.
    while (lock->wait_for(std::chrono::hours(1))) {
    }
    // Reached only when wait_for returns false; a timeout returns true and waits again.
    result = 0;
  });
  while (!waiting) std::this_thread::yield();
  try {
    throw_while_holding(*guard);  // blocks until the waiter is inside its wait
  } catch (const std::exception&) {
  }
  waiter.join();
  EXPECT_EQ(result, 0);
}

TEST(SharedGuard, WaitReturnsHoldingTheLock) {
  auto guard = make_shared_guard(GuardState{});
  auto lock = guard->lock();
  ASSERT_TRUE(lock);
  // Running out of time is no failure: true means that the lock is held again and the state may be
  // used.
  EXPECT_TRUE(lock->wait_for(1ms));
  (*lock)->check_now = true;  // still ours
  EXPECT_TRUE((*lock)->check_now);
}

}  // namespace
}  // namespace fv
