// Which change of the connection's health the user hears about, and that every status text
// and notice the program shows is in the shipped catalogue in both languages.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "connection/health.h"
#include "tests/support/support.h"
#include "text/catalogue.h"

namespace {

using connection::Health;
using connection::Notice;

const std::vector<Health> ALL_HEALTH = {Health::not_connected, Health::working, Health::repairing,
                                        Health::no_network};

const char* name(Health h) {
  switch (h) {
    case Health::not_connected: return "not_connected";
    case Health::working: return "working";
    case Health::repairing: return "repairing";
    case Health::no_network: return "no_network";
  }
  return "?";
}

struct Change {
  Health before;
  Health after;
  Notice notice;
};

// Every pair of states.
const std::vector<Change> CHANGES = {
    // The user's own connect: whatever the first finding, the window shows it.
    {Health::not_connected, Health::not_connected, Notice::none},
    {Health::not_connected, Health::working, Notice::none},
    {Health::not_connected, Health::repairing, Notice::none},
    {Health::not_connected, Health::no_network, Notice::none},
    // Leaving working, by the cause.
    {Health::working, Health::working, Notice::none},
    {Health::working, Health::repairing, Notice::lost},
    {Health::working, Health::no_network, Notice::no_network},
    // Back to working.
    {Health::repairing, Health::working, Notice::restored},
    {Health::no_network, Health::working, Notice::restored},
    // Still broken, whatever the cause now.
    {Health::repairing, Health::repairing, Notice::none},
    {Health::no_network, Health::no_network, Notice::none},
    {Health::repairing, Health::no_network, Notice::none},
    {Health::no_network, Health::repairing, Notice::none},
    // The user's own disconnect or close, in any state.
    {Health::working, Health::not_connected, Notice::none},
    {Health::repairing, Health::not_connected, Notice::none},
    {Health::no_network, Health::not_connected, Notice::none},
};

TEST(HealthNotice, EveryChange) {
  ASSERT_EQ(CHANGES.size(), ALL_HEALTH.size() * ALL_HEALTH.size());
  for (const Change& c : CHANGES)
    EXPECT_EQ(connection::notice_for(c.before, c.after), c.notice)
        << name(c.before) << " -> " << name(c.after);
}

// An outage whose cause flips back and forth still gives one notice going and one coming back.
TEST(HealthNotice, OnePairPerOutage) {
  const std::vector<Health> run = {Health::not_connected, Health::working,      Health::repairing,
                                   Health::no_network,    Health::repairing,    Health::no_network,
                                   Health::working,       Health::working,      Health::no_network,
                                   Health::working,       Health::not_connected};
  std::vector<Notice> heard;
  for (std::size_t i = 1; i < run.size(); ++i) {
    const Notice n = connection::notice_for(run[i - 1], run[i]);
    if (n != Notice::none) heard.push_back(n);
  }
  EXPECT_EQ(heard, (std::vector<Notice>{Notice::lost, Notice::restored, Notice::no_network,
                                        Notice::restored}));
}

class HealthTexts : public ::testing::TestWithParam<const char*> {};

TEST_P(HealthTexts, AreInTheShippedCatalogue) {
  text::lang_data = text::choose_language(test_support::bin_dir() + "/languages.json", GetParam());
  ASSERT_NE(text::lang_data, text::fallback_table()) << "the shipped catalogue did not load";

  std::set<std::string> statuses;
  for (Health h : ALL_HEALTH) {
    const std::string key = connection::status_text_key(h);
    const std::string shown = text::get_text(key);
    EXPECT_NE(shown, key) << name(h);  // a lookup that misses gives its key back
    statuses.insert(shown);
  }
  EXPECT_EQ(statuses.size(), ALL_HEALTH.size()) << "two states read the same";

  EXPECT_EQ(connection::notice_keys(Notice::none).summary, nullptr);
  EXPECT_EQ(connection::notice_keys(Notice::none).body, nullptr);
  std::set<std::string> summaries;
  for (Notice n : {Notice::lost, Notice::no_network, Notice::restored}) {
    const connection::NoticeKeys keys = connection::notice_keys(n);
    ASSERT_NE(keys.summary, nullptr);
    ASSERT_NE(keys.body, nullptr);
    EXPECT_NE(text::get_message(keys.summary), keys.summary);
    EXPECT_NE(text::get_message(keys.body), keys.body);
    // A notification shows one line under its summary.
    EXPECT_EQ(text::get_message(keys.body).find('\n'), std::string::npos) << keys.body;
    summaries.insert(text::get_message(keys.summary));
  }
  EXPECT_EQ(summaries.size(), 3u) << "two notices read the same";
  text::lang_data = nlohmann::json::object();
}

INSTANTIATE_TEST_SUITE_P(Languages, HealthTexts, ::testing::Values("en_US.UTF-8", "zh_CN.UTF-8"));

}  // namespace
