// The stand-in core refuses what it cannot use at once, with a reason, so that a faulty
// configuration from the program shows up as a core that does not start (the program
// judges a core by whether it still runs shortly after its spawn). As the real core does, it
// gives its version and its failure on standard output and ends with status 23.
#include <functional>

#include "tests/integration/standin_support.h"

namespace {

using namespace standin_test;
using test_support::Child;
using test_support::TempDir;

// The real core's status when it cannot start.
constexpr int START_FAILED = 23;

// The real core's failure line on its standard output: "Failed to start: " and the reason,
// its last line; empty when the last line is something else.
std::string failure_line(std::string output) {
  while (!output.empty() && output.back() == '\n') output.pop_back();
  const std::string last = output.substr(output.find_last_of('\n') + 1);
  return last.rfind("Failed to start: ", 0) == 0 ? last : "";
}

struct BadDocument {
  std::string name;
  std::function<void(ordered_json&)> change;               // applied to the program's document
  std::string raw;                                         // used instead when not empty
  std::vector<std::pair<std::string, std::string>> files;  // written beside the document
  std::string reason;                                      // a word the reason must hold
};

std::vector<BadDocument> bad_documents() {
  auto rules = [](ordered_json& d) -> ordered_json& { return d["routing"]["rules"]; };
  // clang-format off
  return {
      {"not_json", nullptr, "{\"log\": {", {}, "JSON"},
      {"top_level_array", nullptr, "[]", {}, "object"},
      {"no_outbounds", [](ordered_json& d) { d.erase("outbounds"); }, "", {}, "outbounds"},
      {"no_inbounds", [](ordered_json& d) { d.erase("inbounds"); }, "", {}, "inbounds"},
      {"no_routing", [](ordered_json& d) { d.erase("routing"); }, "", {}, "routing"},
      {"log_not_object", [](ordered_json& d) { d["log"] = "none"; }, "", {}, "log"},
      {"rules_not_array", [](ordered_json& d) { d["routing"]["rules"] = ordered_json::object(); }, "", {}, "rules"},
      {"unknown_domain_strategy", [](ordered_json& d) { d["routing"]["domainStrategy"] = "Sometimes"; }, "", {}, "domainStrategy"},
      {"port_as_text", [](ordered_json& d) { d["inbounds"][1]["port"] = "1080"; }, "", {}, "port"},
      {"port_out_of_range", [](ordered_json& d) { d["inbounds"][0]["port"] = 70000; }, "", {}, "port"},
      {"listen_not_address", [](ordered_json& d) { d["inbounds"][0]["listen"] = "loopback"; }, "", {}, "listen"},
      {"unknown_inbound_protocol", [](ordered_json& d) { d["inbounds"][1]["protocol"] = "dokodemo-door"; }, "", {}, "dokodemo-door"},
      {"unknown_outbound_protocol", [](ordered_json& d) { d["outbounds"][1]["protocol"] = "vmess"; }, "", {}, "vmess"},
      {"outbound_protocol_missing", [](ordered_json& d) { d["outbounds"][2].erase("protocol"); }, "", {}, "protocol"},
      {"duplicate_tag", [](ordered_json& d) { d["outbounds"][2]["tag"] = "direct"; }, "", {}, "direct"},
      {"vless_without_server", [](ordered_json& d) { d["outbounds"][0]["settings"]["vnext"] = ordered_json::array(); }, "", {}, "vnext"},
      {"vless_user_without_id", [](ordered_json& d) { d["outbounds"][0]["settings"]["vnext"][0]["users"][0].erase("id"); }, "", {}, "id"},
      {"rule_names_missing_tag", [rules](ordered_json& d) { rules(d)[3]["outboundTag"] = "nowhere"; }, "", {}, "nowhere"},
      {"rule_without_type", [rules](ordered_json& d) { rules(d)[0].erase("type"); }, "", {}, "type"},
      {"rule_without_condition", [rules](ordered_json& d) { rules(d)[1].erase("protocol"); }, "", {}, "rule 2"},
      {"rule_with_unknown_condition", [rules](ordered_json& d) { rules(d)[1]["port"] = "6881"; }, "", {}, "port"},
      {"domain_not_array", [rules](ordered_json& d) { rules(d)[0]["domain"] = "geosite:category-ads-all"; }, "", {}, "domain"},
      {"geosite_list_missing", [rules](ordered_json& d) { rules(d)[2]["domain"] = {"geosite:no-such-list"}; }, "", {}, "no-such-list"},
      {"geoip_list_missing", [rules](ordered_json& d) { rules(d)[3]["ip"] = {"geoip:cn", "geoip:atlantis"}; }, "", {}, "atlantis"},
      {"ip_entry_malformed", [rules](ordered_json& d) { rules(d)[3]["ip"] = {"300.1.2.3/8"}; }, "", {}, "300.1.2.3/8"},
      {"regexp_malformed", [rules](ordered_json& d) { rules(d)[0]["domain"] = {"regexp:(unclosed"}; }, "", {}, "regular expression"},
      // Rule data beside the document is read before the copy beside the executable.
      {"rule_data_beside_document_malformed", nullptr, "", {{"geosite.dat", "category-ads-all ads.test\n"}}, "geosite.dat line 1"},
      {"rule_data_beside_document_lacks_list", nullptr, "", {{"geoip.dat", "cn: 192.0.2.0/24\n"}}, "private"},
  };
  // clang-format on
}

void PrintTo(const BadDocument& b, std::ostream* os) { *os << b.name; }

class UnusableDocument : public ::testing::TestWithParam<BadDocument> {};

TEST_P(UnusableDocument, EndsAtOnceWithAReason) {
  const BadDocument& c = GetParam();
  Standin s;
  for (const auto& [name, content] : c.files) test_support::write_file(s.dir / name, content);
  std::string text = c.raw;
  if (text.empty()) {
    ordered_json doc = real_document();
    if (c.change) c.change(doc);
    text = doc.dump(4);
  }
  s.start(text);
  // A liveness bound, not a speed requirement.
  ASSERT_EQ(s.child->wait(5s), START_FAILED) << "still running, or another status";
  const std::string reason = failure_line(s.output());
  EXPECT_NE(reason.find(c.reason), std::string::npos) << "reason was: " << s.output();
  EXPECT_EQ(s.error_output().find("cannot speak"), std::string::npos)
      << "announced itself as started";
}

INSTANTIATE_TEST_SUITE_P(Table, UnusableDocument, ::testing::ValuesIn(bad_documents()),
                         [](const auto& info) { return info.param.name; });

TEST(StandinDocument, UnreadableFileIsRefused) {
  TempDir dir;
  Child child({xray_path(), "run", "-c", dir / "missing.json"}, {}, dir / "out", dir / "err");
  ASSERT_EQ(child.wait(5s), START_FAILED);
  EXPECT_NE(failure_line(test_support::read_file(dir / "out")).find("missing.json"),
            std::string::npos);
}

TEST(StandinDocument, WrongCommandLinePrintsUsage) {
  const std::vector<std::vector<std::string>> argvs = {{},
                                                       {"run"},
                                                       {"run", "-c"},
                                                       {"version"},
                                                       {"run", "-x", "config.json"},
                                                       {"run", "-c", "config.json", "extra"}};
  TempDir dir;
  for (const auto& extra : argvs) {
    std::vector<std::string> argv = {xray_path()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    Child child(argv, {}, "", dir / "err");
    EXPECT_EQ(child.wait(5s), 2) << argv.size() - 1 << " arguments";
    EXPECT_NE(test_support::read_file(dir / "err").find("usage"), std::string::npos);
  }
}

TEST(StandinDocument, ListenerThatCannotBeBoundIsRefused) {
  // Something else already holds the port.
  Fd holder;
  const int taken = bind_loopback(holder, true);
  ASSERT_GT(taken, 0);

  ordered_json doc = real_document();
  doc["inbounds"][1]["port"] = taken;
  Standin s;
  s.start(doc.dump(4));
  ASSERT_EQ(s.child->wait(5s), START_FAILED);
  EXPECT_NE(failure_line(s.output()).find(std::to_string(taken)), std::string::npos) << s.output();
}

TEST(StandinDocument, ProgramsDocumentIsAcceptedAndAnnouncedOnce) {
  Standin s;
  s.start(real_document().dump(4));
  ASSERT_TRUE(s.wait_listening()) << s.error_output();
  // The announcement follows the listeners, so it may land a moment after they answer.
  const char* const announcement = "cannot speak the encrypted server protocol";
  test_support::wait_until([&] { return s.error_output().find(announcement) != std::string::npos; },
                           5s);
  const std::string err = s.error_output();
  const auto first = err.find(announcement);
  ASSERT_NE(first, std::string::npos) << err;
  EXPECT_EQ(err.find("cannot speak", first + 1), std::string::npos) << err;
  // Its version comes first on standard output, as the real core's does.
  EXPECT_EQ(s.output().rfind("Xray ", 0), 0u) << s.output();
}

}  // namespace
