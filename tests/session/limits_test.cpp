#include "session/limits.h"

#include <gtest/gtest.h>

#include <vector>

namespace tesslin {
namespace {

using namespace std::chrono_literals;

struct limitsFixture : ::testing::Test {
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point() + 1h;
  std::shared_ptr<usageLimits> make(usageLimitSettings settings) {
    return usageLimits::create(settings, [this] { return now; });
  }
};

TEST_F(limitsFixture, fileTransfersAreCappedPerUserAndInTotalEachWithItsOwnRefusal) {
  auto limits = make({.TransfersPerUser = 2, .Transfers = 3});
  std::vector<usageLimits::ticket> held;
  for (int i = 0; i < 2; ++i) held.push_back(limits->holdTransfer("u1").value());
  auto mine = limits->holdTransfer("u1");
  ASSERT_FALSE(mine);
  EXPECT_EQ(mine.err().message(), "too many file transfers at once for this user");
  held.push_back(limits->holdTransfer("u2").value());
  auto everybody = limits->holdTransfer("u3");
  ASSERT_FALSE(everybody);
  EXPECT_EQ(everybody.err().message(), "too many file transfers at once on this service");
  EXPECT_TRUE(limits->holdSession("u3")) << "sessions are counted apart";
  held.clear();
  EXPECT_TRUE(limits->holdTransfer("u1"));
}

TEST_F(limitsFixture, sessionsAndDialsAreCappedPerUserAndInTotalUntilTheirSlotsAreGivenBack) {
  auto limits = make({.SessionsPerUser = 2, .Sessions = 3, .DialsPerUser = 1, .Dials = 2});
  std::vector<usageLimits::ticket> held;
  for (int i = 0; i < 2; ++i) held.push_back(limits->holdSession("u1").value());
  auto third = limits->holdSession("u1");
  ASSERT_FALSE(third);
  EXPECT_EQ(third.err().message(), "too many terminal sessions");
  held.push_back(limits->holdSession("u2").value());
  EXPECT_FALSE(limits->holdSession("u3")) << "the total is reached";

  held.erase(held.begin());  // one of u1's sessions closes
  EXPECT_TRUE(limits->holdSession("u3")) << "a slot given back is free for anybody";

  auto dial = limits->holdDial("u1");
  ASSERT_TRUE(dial);
  auto second = limits->holdDial("u1");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.err().message(), "too many connection attempts in progress");
  auto other = limits->holdDial("u2");
  ASSERT_TRUE(other);
  EXPECT_FALSE(limits->holdDial("u3")) << "two dials in progress in total";
  other = limits->holdDial("u1");
  EXPECT_FALSE(other) << "u1 still holds one";
  EXPECT_TRUE(limits->holdDial("u3")) << "u2's dial ended when its slot was replaced";
}

TEST_F(limitsFixture, aSlotOutlivingItsLimitsIsHarmless) {
  usageLimits::ticket slot;
  {
    auto limits = make({.SessionsPerUser = 1});
    slot = limits->holdSession("u1").value();
  }
  slot.reset();
}

TEST_F(limitsFixture, probesAndConnectsAreRateLimitedPerUserAndRefillOverTheMinute) {
  auto limits = make({.ProbesPerMinutePerUser = 3, .ProbesPerMinute = 5, .ConnectsPerMinutePerUser = 2});
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(limits->takeProbe("u1")) << i;
  status refused = limits->takeProbe("u1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.err().message(), "too many connection attempts, try again in a minute");
  EXPECT_TRUE(limits->takeProbe("u2"));
  EXPECT_TRUE(limits->takeProbe("u2"));
  EXPECT_FALSE(limits->takeProbe("u3")) << "five probes a minute in total";

  now += 20s;  // a third of the minute: one probe back for each
  EXPECT_TRUE(limits->takeProbe("u1"));
  EXPECT_FALSE(limits->takeProbe("u1"));

  EXPECT_TRUE(limits->takeConnect("u1"));
  EXPECT_TRUE(limits->takeConnect("u1"));
  EXPECT_FALSE(limits->takeConnect("u1"));
  EXPECT_TRUE(limits->takeConnect("u2")) << "each user has an allowance of their own";
  now += 1min;
  EXPECT_TRUE(limits->takeConnect("u1"));
  EXPECT_TRUE(limits->takeConnect("u1"));
  EXPECT_FALSE(limits->takeConnect("u1")) << "a quiet minute refills the allowance, not beyond it";
}

TEST_F(limitsFixture, zeroMeansNoLimit) {
  auto limits = make({.SessionsPerUser = 0, .Sessions = 0, .DialsPerUser = 0, .Dials = 0,
                      .ProbesPerMinutePerUser = 0, .ProbesPerMinute = 0, .ConnectsPerMinutePerUser = 0,
                      .WebSocketsPerUser = 0, .AttachmentsPerSession = 0});
  std::vector<usageLimits::ticket> held;
  for (int i = 0; i < 1000; ++i) {
    held.push_back(limits->holdSession("u1").value());
    held.push_back(limits->holdDial("u1").value());
    held.push_back(limits->holdWebSocket("u1").value());
    ASSERT_TRUE(limits->takeProbe("u1"));
    ASSERT_TRUE(limits->takeConnect("u1"));
  }
}

}  // namespace
}  // namespace tesslin
