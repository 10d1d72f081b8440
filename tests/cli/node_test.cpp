#include "cmd/vltd/node.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <csignal>
#include <thread>

namespace vlt::node {
namespace {

bool Blocked(int sig) {
  sigset_t current;
  pthread_sigmask(SIG_BLOCK, nullptr, &current);
  return sigismember(&current, sig) == 1;
}

TEST(NodeSignalsTest, StagesStartThreadsWithShutdownSignalsBlocked) {
  ASSERT_FALSE(Blocked(SIGINT));
  ASSERT_FALSE(Blocked(SIGTERM));
  bool inStage = false, inThreadInt = false, inThreadTerm = false;
  std::thread worker = StartWithSignalsBlocked([&] {
    inStage = Blocked(SIGINT) && Blocked(SIGTERM);
    return std::thread([&] {
      inThreadInt = Blocked(SIGINT);
      inThreadTerm = Blocked(SIGTERM);
    });
  });
  worker.join();
  EXPECT_TRUE(inStage);
  EXPECT_TRUE(inThreadInt);
  EXPECT_TRUE(inThreadTerm);
  // The starting thread gets its own mask back: until it waits for a signal,
  // SIGINT and SIGTERM keep their default action.
  EXPECT_FALSE(Blocked(SIGINT));
  EXPECT_FALSE(Blocked(SIGTERM));
}

TEST(NodeSignalsTest, MaskIsRestoredWhenTheStageThrows) {
  EXPECT_THROW(StartWithSignalsBlocked([]() -> int { throw std::runtime_error("stage"); }),
               std::runtime_error);
  EXPECT_FALSE(Blocked(SIGINT));
}

}  // namespace
}  // namespace vlt::node
