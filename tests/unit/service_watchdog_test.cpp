// The watchdog's decision per cycle: when it probes, when it asks the plain network, when
// it refreshes, and what happens to the failure count, over scripted runs of cycles.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/watchdog.h"

namespace {

enum Outcome { none, ok, fail };  // none: the request must not be sent

struct Cycle {
  int state;       // proxy_state seen by the cycle
  Outcome probe;   // what the proxied probe answers, or that it must not run
  Outcome direct;  // likewise for the direct probe
  bool refresh;    // whether the cycle must refresh
  int count_after;
};

struct Script {
  const char* name;
  int start_count;
  std::vector<Cycle> cycles;
};

void PrintTo(const Script& s, std::ostream* os) { *os << s.name; }

class WatchdogRules : public ::testing::TestWithParam<Script> {};

TEST_P(WatchdogRules, FollowsTheScript) {
  const Script& run = GetParam();
  int count = run.start_count;
  for (std::size_t i = 0; i < run.cycles.size(); ++i) {
    const Cycle& c = run.cycles[i];
    SCOPED_TRACE("cycle " + std::to_string(i + 1));
    int probes = 0, directs = 0, refreshes = 0;
    const service::WatchdogIo io{
        [&] { return c.state; },
        [&] {
          ++probes;
          return c.probe == ok;
        },
        [&] {
          ++directs;
          return c.direct == ok;
        },
        [&] { ++refreshes; },
        {},  // no report
    };
    count = service::watchdog_cycle(count, io);
    EXPECT_EQ(probes, c.probe == none ? 0 : 1);
    EXPECT_EQ(directs, c.direct == none ? 0 : 1);
    EXPECT_EQ(refreshes, c.refresh ? 1 : 0);
    EXPECT_EQ(count, c.count_after);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cycles, WatchdogRules,
    ::testing::Values(
        Script{"ProbeAlwaysAnswers",
               0,
               {{1, ok, none, false, 0}, {1, ok, none, false, 0}, {1, ok, none, false, 0}}},
        Script{"TwoFailuresWithWorkingNetworkRefreshOnceThenCountAnew",
               0,
               {{1, fail, none, false, 1},
                {1, fail, ok, true, 0},
                {1, fail, none, false, 1},
                {1, fail, ok, true, 0}}},
        Script{"DeadNetworkPostponesUntilDirectProbeAnswers",
               0,
               {{1, fail, none, false, 1},
                {1, fail, fail, false, 2},
                {1, fail, fail, false, 3},
                {1, fail, ok, true, 0},
                {1, fail, none, false, 1}}},
        Script{"SuccessfulProbeInBetweenResets",
               0,
               {{1, fail, none, false, 1},
                {1, fail, fail, false, 2},
                {1, ok, none, false, 0},
                {1, fail, none, false, 1}}},
        Script{"DisconnectedSendsNothingAndKeepsTheCount",
               1,
               {{0, none, none, false, 1}, {0, none, none, false, 1}}},
        Script{"CountSurvivesDisconnectAndReconnect",
               0,
               {{1, fail, none, false, 1},
                {0, none, none, false, 1},
                {0, none, none, false, 1},
                {1, fail, ok, true, 0}}},
        Script{"RefreshResetsEvenAfterLongPostponement", 5, {{1, fail, ok, true, 0}}}),
    [](const ::testing::TestParamInfo<Script>& info) { return std::string(info.param.name); });

}  // namespace
