// The version order that decides whether the update server's build is offered: pieces read as
// whole numbers of any length, a longer list with an equal beginning newer, anything
// unreadable equal to everything.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "update/offer.h"
#include "update/version.h"

namespace {

using nlohmann::json;

struct Case {
  json first;
  json second;
  int expected;
};

const std::string LONG_NINES(300, '9');

const Case CASES[] = {
    // The edge cases around this build's own version.
    {"1.0.10", "1.0.9", 1},
    {"1.0.9", "1.0.9", 0},
    {"1.0.8", "1.0.9", -1},
    {"0.9.99", "1.0.9", -1},
    {"1.0.9.1", "1.0.9", 1},
    {"1.0.9.0", "1.0.9", 1},
    {"1.0", "1.0.0", -1},
    {"2", "1.99.99", 1},
    // Unreadable pieces give 0 whatever the other side says.
    {"1.1.0-beta", "1.0.9", 0},
    {"1.1.0b", "1.0.9", 0},
    {"v1.1.0", "1.0.9", 0},
    {"1..2", "1.0.9", 0},
    {"1.1.", "1.0.9", 0},
    {".1.1", "1.0.9", 0},
    {"", "1.0.9", 0},
    {".", "1.0.9", 0},
    {"1.0.9", "1.1.x", 0},
    {"1 0.1", "1.0.9", 0},
    {"1_0.1", "1.0.9", 0},
    {"1.0.\xd9\xa1", "1.0.0", 0},  // an Arabic-Indic digit is no decimal digit here
    {"0x10", "1", 0},
    {"1e3", "1", 0},
    // Leading zeros and white space around a piece.
    {"01.0.10", "1.0.9", 1},
    {"1.0.10\n", "1.0.9", 1},
    {" 1 .\t0 . 10 ", "1.0.9", 1},
    {"1.00.009", "1.0.9", 0},
    {"000", "0", 0},
    // One leading sign.
    {"+1.0.10", "1.0.9", 1},
    {"1.-1", "1.0", -1},
    {"1.-2", "1.-1", -1},
    {"-0", "+0", 0},
    {"1. +3", "1.3", 0},
    {"+-1", "1", 0},
    {"--1", "1", 0},
    {"- 1", "1", 0},
    {"+", "0", 0},
    {"1.2-", "1.2", 0},
    // Any number of digits, compared by value.
    {"1.0.18446744073709551616", "1.0.18446744073709551615", 1},
    {"1.0." + LONG_NINES, "1.0." + LONG_NINES, 0},
    {"1.0." + LONG_NINES, "1.0.1" + LONG_NINES, -1},
    {"1.0.0000000000000000000000000000000010", "1.0.9", 1},
    {"-" + LONG_NINES, "-1" + LONG_NINES, 1},
    {"-" + LONG_NINES + "8", "-" + LONG_NINES + "9", 1},
    // Values that are not text.
    {nullptr, "1.0.9", 0},
    {1.1, "1.0.9", 0},
    {2, "1.0.9", 0},
    {true, "1.0.9", 0},
    {json::array({"1.0.10"}), "1.0.9", 0},
    {json::object({{"version", "1.0.10"}}), "1.0.9", 0},
    {"1.0.10", nullptr, 0},
};

TEST(CompareVersions, Table) {
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.first.dump() + " vs " + c.second.dump());
    EXPECT_EQ(update::compare_versions(c.first, c.second), c.expected);
    // Swapping the two sides swaps the answer.
    EXPECT_EQ(update::compare_versions(c.second, c.first), -c.expected);
  }
}

// Only a short single-line text is shown in the offer; a newer version that is huge or spans
// lines is no offer at all.
TEST(OfferableVersionText, Table) {
  struct Offer {
    std::string text;
    bool offerable;
  };
  const std::vector<Offer> cases = {
      {"1.0.10", true},
      {"01.0.10", true},
      {"1.0.10\n", true},  // a line end closing the text
      {"1.0.10\r\n", true},
      {" 1 .\t0 . 10 ", true},
      {"1." + std::string(62, '9'), true},  // 64 characters
      {"1." + std::string(63, '9'), false},
      {"1.0." + std::string(200000, '9'), false},
      {"1.0.10\n\n", false},
      {"1\n.0.10", false},
      {"1.0.10" + std::string(3000, '\n'), false},
      {"1.0.10\r", false},
      {"1.0.10\v", false},
      {"1.0.10\f", false},
      {std::string("1.0.10\0", 7), false},
      {"1.0.10\x1b[2J", false},
      {"1.0.10\x7f", false},
      {"1.0.\xff", false},                        // not UTF-8
      {"\xc3\xa9" + std::string(63, '1'), true},  // characters, not bytes
      {"\xc3\xa9" + std::string(64, '1'), false},
  };
  for (const Offer& c : cases)
    EXPECT_EQ(update::offerable_version_text(c.text), c.offerable)
        << json(c.text).dump(-1, ' ', false, json::error_handler_t::replace).substr(0, 80);
}

// A build made without the key or either address (a distribution package) checks nothing.
TEST(UpdateCheckEnabled, OnlyWithKeyAndBothAddresses) {
  const char* key = "RWQf6LRCGA9i53mlYecO4IzT51TGPpvWucNSCh1CBM0QTaLn73Y7GFO3";
  const char* version = "https://update.example.com/cn/linux/version.json";
  const char* program = "https://update.example.com/cn/linux/verarovuv_linux";
  EXPECT_TRUE(update::update_check_enabled(key, version, program));
  EXPECT_FALSE(update::update_check_enabled("", version, program));
  EXPECT_FALSE(update::update_check_enabled(key, "", program));
  EXPECT_FALSE(update::update_check_enabled(key, version, ""));
}

}  // namespace
