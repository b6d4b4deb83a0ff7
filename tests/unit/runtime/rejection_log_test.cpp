#include "runtime/rejection_log.hpp"

#include <gtest/gtest.h>

namespace zentra::runtime {
namespace {

using namespace std::chrono_literals;

TEST(RejectionLogTest, FirstOfAnIntervalInFullTheRestSummarisedOnce) {
  RejectionLog log("quic", 10s);
  const RejectionLog::TimePoint t0{};
  EXPECT_EQ(log.rejected("connection: timed out", t0),
            "quic: rejected connection: connection: timed out");
  EXPECT_FALSE(log.summary(t0 + 1s));
  EXPECT_FALSE(log.summary_due()) << "nothing held back";
  for (int i = 0; i < 1000; ++i)
    EXPECT_FALSE(log.rejected("connection: timed out", t0 + 2s));
  EXPECT_EQ(log.summary_due(), t0 + 10s);
  EXPECT_FALSE(log.summary(t0 + 9s)) << "summary before the interval ended";
  EXPECT_EQ(log.summary(t0 + 10s), "quic: rejected 1000 more connections in 10 s");
  EXPECT_FALSE(log.summary(t0 + 30s)) << "a summary is written once";
  EXPECT_FALSE(log.summary_due());
  // A new interval starts with the next rejection, written in full.
  EXPECT_TRUE(log.rejected("x", t0 + 31s));
  EXPECT_FALSE(log.rejected("x", t0 + 32s));
  EXPECT_EQ(log.summary(t0 + 45s), "quic: rejected 1 more connections in 10 s");
}

TEST(RejectionLogTest, RejectionsFarApartAreAllWrittenWithoutSummaries) {
  RejectionLog log("quic", 10s);
  const RejectionLog::TimePoint t0{};
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(log.summary(t0 + i * 20s));
    EXPECT_TRUE(log.rejected("x", t0 + i * 20s));
  }
}

// A connection's reason may carry the peer's own close text: it cannot start
// a log line of its own.
TEST(RejectionLogTest, APeersReasonIsEscaped) {
  RejectionLog log("quic", 10s);
  EXPECT_EQ(log.rejected("connection: closed by peer: error code 7: bye\n1797330000 forged",
                         RejectionLog::TimePoint{}),
            "quic: rejected connection: connection: closed by peer: error code 7: "
            "bye\\n1797330000 forged");
}

}  // namespace
}  // namespace zentra::runtime
