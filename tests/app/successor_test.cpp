/*
 * Checks the text form of a succession record. A filled record goes through formatSuccession and
 * parseSuccession and must come back field by field; hand-written texts then show what the parser
 * requires and refuses.
 */
#include "app/successor.h"

#include <gtest/gtest.h>

#include "app/detail/successor.h"

namespace tesslin {
namespace {

TEST(succession, recordReadsBackAndAnythingElseIsRefused) {
  successionRecord record{.predecessor = 4242,
                          .listener = 3,
                          .metricsListener = 4,
                          .readyPipe = 5,
                          .drainingSockets = {"/srv/panel/run/tesslin-4242.sock", "/srv/panel/run/tesslin-17.sock"}};
  auto back = parseSuccession(formatSuccession(record));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->predecessor, 4242);
  EXPECT_EQ(back->listener, 3);
  EXPECT_EQ(back->metricsListener, 4);
  EXPECT_EQ(back->readyPipe, 5);
  EXPECT_EQ(back->drainingSockets, record.drainingSockets);

  // Only pid and listener are required: left-out descriptors read back as -1, and the last line
  // needs no newline.
  auto bare = parseSuccession("pid=9\nlistener=3");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->metricsListener, -1);
  EXPECT_EQ(bare->readyPipe, -1);
  // Each text breaks one rule, such as a negative descriptor, an unknown key or an empty draining
  // path.
  for (const char* text : {"", "listener=3", "pid=9", "pid=9\nlistener=x", "pid=9\nlistener=-3",
                           "pid=9\nlistener=3\nflavour=1", "pid=9\nlistener=3\ndraining=", "pid=9 listener=3"}) {
    EXPECT_FALSE(parseSuccession(text)) << text;
  }
}

}  // namespace
}  // namespace tesslin
