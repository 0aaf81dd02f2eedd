// The update's pieces against a local HTTPS server with the test CA and the test build's
// signing key, without a display: the check's offers and silences, the download's file and
// proxy rules, the failures perform_update reports, the replacement of the program file on
// one and across two file systems, and the restart's descriptors, arguments, environment and
// signal mask (in a forked child, since it replaces the process image).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <list>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/process_end.h"
#include "base/program.h"
#include "tests/support/fake_service.h"
#include "tests/support/support.h"
#include "text/catalogue.h"
#include "update/download.h"
#include "update/install.h"
#include "update/offer.h"
#include "update/signature.h"

namespace {

using nlohmann::json;
using test_support::FakeService;
using test_support::file_mode;
using test_support::read_file;
using test_support::run_capture;
using test_support::ScopedEnv;
using test_support::TempDir;
using test_support::write_file;

// Tests that go through update_checker or perform_update must bind this port, since neither call
// takes a URL. Tests that call download_update pass their own URL and use a free port instead.
constexpr int UPDATE_PORT = 18443;  // where the test build's VERSION_URL and UPDATE_URL point
const char* VERSION_PATH = "/cn/linux/version.json";
const char* PROGRAM_PATH = "/cn/linux/verarovuv_linux";
const char* SIG_PATH = "/cn/linux/verarovuv_linux.minisig";

// The environment variable wins. Without it the key directory is looked for beside the directory
// of the built programs, so the tests also run outside the build's own runner.
std::string key_dir() {
  const char* d = std::getenv("VERAROVUV_UPDATE_KEY_DIR");
  return d ? d : std::string(VERAROVUV_BIN_DIR) + "/../test-update-key";
}

// A test for what a download leaves behind: the prefix is matched at the start of each name in
// /tmp. The tests compare the result with an empty list, which holds only because SetUp clears
// older files with this prefix first.
std::vector<std::string> downloads_left() {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator("/tmp"))
    if (e.path().filename().string().rfind("verarovuv_new", 0) == 0) out.push_back(e.path());
  return out;
}

// What the boxes were asked to show.
struct Recorded {
  // Each pair is the box's title and then its text, in the order the boxes were asked for.
  std::vector<std::pair<std::string, std::string>> asked, infos, errors;
  // The question box returns this. False declines the offer, so a test of the check ends there and
  // no program file is requested.
  bool answer = false;
};

// The handlers keep a reference to r, so r must outlive them or they must be taken out first, as
// TearDown does. A test can assign a fresh Recorded to the same object between cases and the
// handlers stay valid. The progress and cancel handlers are left empty.
void record_into(Recorded& r) {
  update::UpdateUi ui;
  ui.boxes.question = [&r](const std::string& t, const std::string& x) {
    r.asked.emplace_back(t, x);
    return r.answer;
  };
  ui.boxes.info = [&r](const std::string& t, const std::string& x) {
    r.infos.emplace_back(t, x);
    return true;
  };
  ui.boxes.error = [&r](const std::string& t, const std::string& x) {
    r.errors.emplace_back(t, x);
    return true;
  };
  update::set_update_ui(ui);
}

// Gives each test the same starting point: no proxy variables, no old downloads in /tmp, a program
// file to be replaced, a signed new build, and boxes that record instead of showing. Tests that
// need other behaviour change the server's routes, the environment or the handlers, and the
// members put things back when the test ends.
class UpdateParts : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy",
                             "NO_PROXY", "http_proxy"})
      env.emplace_back(name, nullptr);
    // A run that was killed can leave a download behind, and that would make a later comparison
    // with an empty list fail for the wrong reason.
    for (const auto& f : downloads_left()) std::filesystem::remove(f);
    program = dir / "program-v1";
    write_file(program, std::string(30000, 'p'));
    // 70,010 bytes in all. The size matters to the full disk test, whose file system holds only 16
    // KiB.
    write_file(dir / "sign-me", std::string(70000, 'n') + "new build\n");
    // The text handed to minisign names the release the signature is for. The failure test signs
    // with 1.0.8 here instead and expects the update to refuse it for that reason.
    signature = sign(dir / "sign-me", "verarovuv 1.0.10");
    record_into(recorded);
  }
  // The handlers point into this object's recorded member, so they are dropped while it still
  // exists.
  void TearDown() override { update::set_update_ui({}); }

  // Writes the signature to the file's own name plus .minisig, replacing an earlier one, and
  // returns its text for a route to serve. A failing minisign is reported with EXPECT, because
  // ASSERT can only be used in a function that returns nothing.
  static std::string sign(const std::string& file, const std::string& comment,
                          const std::string& key = key_dir() + "/minisign.key") {
    int status = -1;
    run_capture({"minisign", "-S", "-s", key, "-m", file, "-x", file + ".minisig", "-t", comment},
                &status);
    EXPECT_EQ(status, 0) << "minisign -S failed";
    return read_file(file + ".minisig");
  }

  // Describes a server with a complete, valid release. The signature is copied in at the time of
  // the call, so a test that signs again must call this afterwards. The argument replaces the
  // whole answer for the version document, including its status or redirect.
  json routes(const json& version = json{{"json", {{"version", "1.0.10"}}}}) const {
    return {{VERSION_PATH, version},
            {PROGRAM_PATH, {{"body_file", dir / "sign-me"}}},
            {SIG_PATH, {{"body", signature}}}};
  }

  static std::string url(const FakeService&, int port, const char* path) {
    return "https://127.0.0.1:" + std::to_string(port) + path;
  }

  std::list<ScopedEnv> env;  // never moved: each restores its variable when it goes
  TempDir dir;
  std::string program;
  std::string signature;
  Recorded recorded;
};

// Each case sets one answer for the version document, runs the check once, and then compares the
// server's log and the recorded boxes with what was expected. The user's answer is no throughout,
// so an offer must not lead to a download.
TEST_F(UpdateParts, CheckOffersOnlyANewerVersionAndIgnoresTheEnvironmentsProxy) {
  FakeService server(UPDATE_PORT, "server", routes());
  // Nothing listens on this port. If the check used the proxy variables below, its requests would
  // not reach the server and the cases that expect an offer would fail.
  const int dead = test_support::unused_port();
  ScopedEnv proxy("https_proxy", ("http://127.0.0.1:" + std::to_string(dead)).c_str());
  ScopedEnv all("all_proxy", ("http://127.0.0.1:" + std::to_string(dead)).c_str());
  const int plain_port = test_support::unused_port();
  // This server would offer 2.0, so a check that followed the redirect to plain HTTP would show up
  // twice: as an unexpected offer and in this server's log.
  FakeService plain(plain_port, "", {{"/moved.json", {{"json", {{"version", "2.0"}}}}}});
  const std::string plain_url = "http://127.0.0.1:" + std::to_string(plain_port);
  struct Case {
    const char* name;
    json answer;
    std::optional<std::string> offered;  // the version text shown, or none
  };
  const std::vector<Case> cases = {
      {"newer", {{"json", {{"version", "1.0.10"}}}}, "1.0.10"},
      {"longer", {{"json", {{"version", "1.0.9.0"}, {"notes", "x"}}}}, "1.0.9.0"},
      {"leading zeros and a line end kept as written",
       {{"json", {{"version", "01.0.10\n"}}}},
       "01.0.10\n"},
      // Newer, but no text for a box.
      {"100 digits", {{"json", {{"version", "1." + std::string(98, '9')}}}}, std::nullopt},
      {"200,000 digits", {{"json", {{"version", "1." + std::string(200000, '9')}}}}, std::nullopt},
      {"3,000 line breaks",
       {{"json", {{"version", "1.0.10" + std::string(3000, '\n')}}}},
       std::nullopt},
      {"through a redirect", {{"redirect", "/moved.json"}}, "2.0"},
      {"through a redirect to plain HTTP", {{"redirect", plain_url + "/moved.json"}}, std::nullopt},
      {"404", {{"status", 404}, {"json", {{"version", "1.0.10"}}}}, std::nullopt},
      {"500", {{"status", 500}, {"json", {{"version", "1.0.10"}}}}, std::nullopt},
      {"201", {{"status", 201}, {"json", {{"version", "1.0.10"}}}}, std::nullopt},
      {"not JSON", {{"body", "{\"version\": \"1.0.10\""}}, std::nullopt},
      {"an array", {{"json", json::array({{{"version", "1.0.10"}}})}}, std::nullopt},
      {"a string", {{"json", "1.0.10"}}, std::nullopt},
      {"no version", {{"json", json::object()}}, std::nullopt},
      {"null", {{"json", {{"version", nullptr}}}}, std::nullopt},
      {"a number", {{"json", {{"version", 2}}}}, std::nullopt},
      {"equal", {{"json", {{"version", "1.0.9"}}}}, std::nullopt},
      {"older", {{"json", {{"version", "0.9.99"}}}}, std::nullopt},
      {"unreadable", {{"json", {{"version", "1.1.0-beta"}}}}, std::nullopt},
      {"no answer", {{"hang", true}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json r = routes(c.answer);
    // Served in each case, though only the redirect within the same server leads to it.
    r["/moved.json"] = {{"json", {{"version", "2.0"}}}};
    server.set_routes(r);
    server.clear_log();
    recorded = Recorded{};
    update::update_checker();
    // One request normally, and two when an offer came through a redirect: 1 + 1 for the first
    // document and /moved.json. The refused redirect to plain HTTP expects no offer and so just
    // the one request that was answered with it.
    ASSERT_EQ(server.requests().size(), c.offered ? 1u + (c.answer.contains("redirect")) : 1u);
    if (c.offered) {
      ASSERT_EQ(recorded.asked.size(), 1u);
      EXPECT_EQ(recorded.asked[0].first, "update_available");  // no catalogue loaded: keys
      // The offer's text is the message, a line break, the letter v and the version exactly as the
      // server wrote it, so 01.0.10 keeps both its leading zero and its line end.
      EXPECT_EQ(recorded.asked[0].second, "optional_update_msg\nv" + *c.offered);
    } else {
      EXPECT_TRUE(recorded.asked.empty());
    }
    // A no downloads nothing and shows nothing else.
    EXPECT_TRUE(recorded.infos.empty());
    EXPECT_TRUE(recorded.errors.empty());
    for (const json& req : server.requests()) EXPECT_NE(req["path"], PROGRAM_PATH);
  }
  EXPECT_EQ(plain.requests(), std::vector<json>{}) << "a redirect led to plain HTTP";
}

// Calls perform_update directly, past the question, with one thing wrong in each case. Whatever
// the cause, there must be one error box that names it, no other box, an untouched program file
// and nothing left in /tmp.
TEST_F(UpdateParts, FailedUpdatesShowTheirReasonAndLeaveNothing) {
  FakeService server(UPDATE_PORT, "server", routes());
  // The program path comes from this command line. It names a test file and not the running test
  // binary, so even a case where the download and signature are good stops before the file is
  // replaced or the process restarted.
  base::command_line = {program};
  const std::string before = read_file(program);
  const std::string dead = "http://127.0.0.1:" + std::to_string(test_support::unused_port());
  write_file(dir / "old-build", std::string(5000, 'o'));
  // Made with the build's key, but for another file and another release. The case that serves it
  // expects the complaint about the version, so that is reported ahead of the mismatch with the
  // file.
  const std::string older = sign(dir / "old-build", "verarovuv 1.0.8");
  write_file(dir / "other", "x");
  int status = -1;
  // The -W option makes a key without a password, so that signing with it does not stop to ask for
  // one.
  run_capture({"minisign", "-G", "-W", "-p", dir / "other.pub", "-s", dir / "other.key"}, &status);
  ASSERT_EQ(status, 0);
  const std::string other_key = sign(dir / "sign-me", "verarovuv 1.0.10", dir / "other.key");
  // Signing with the other key has just overwritten sign-me.minisig, so the file is signed once
  // more to bring the right signature back before good_sig is built from it.
  signature = sign(dir / "sign-me", "verarovuv 1.0.10");  // the build key's again
  const int plain_port = test_support::unused_port();
  const FakeService plain(plain_port, "", routes());
  const std::string plain_url = "http://127.0.0.1:" + std::to_string(plain_port);

  struct Case {
    const char* name;
    json program_route;
    json signature_route;
    const char* env_name;  // a proxy variable set to a dead proxy, or nullptr
    const char* expected;
  };
  const json good_program = {{"body_file", dir / "sign-me"}};
  const json good_sig = {{"body", signature}};
  const std::vector<Case> cases = {
      {"download answered 404",
       {{"status", 404}, {"body", "<h1>Not Found</h1>"}},
       good_sig,
       nullptr,
       "answered 404 instead of 200 for the program file"},
      {"download answered 206",
       {{"status", 206}, {"body", "partial"}},
       good_sig,
       nullptr,
       "answered 206"},
      {"signature answered 500",
       good_program,
       {{"status", 500}, {"body", "oops"}},
       nullptr,
       "answered 500 instead of 200 for the signature file"},
      {"signature larger than 8 KiB",
       good_program,
       {{"body", std::string(9000, 'A')}},
       nullptr,
       "too large"},
      {"changed file",
       {{"body", "not what was signed"}},
       good_sig,
       nullptr,
       "does not match its signature"},
      {"empty file", {{"body", ""}}, good_sig, nullptr, "does not match its signature"},
      {"another key", good_program, {{"body", other_key}}, nullptr, "another key"},
      {"an older release's signature",
       good_program,
       {{"body", older}},
       nullptr,
       "not for the offered version"},
      {"https_proxy unreachable", good_program, good_sig, "https_proxy", "127.0.0.1"},
      {"HTTPS_PROXY unreachable", good_program, good_sig, "HTTPS_PROXY", "127.0.0.1"},
      {"all_proxy unreachable", good_program, good_sig, "all_proxy", "127.0.0.1"},
      {"ALL_PROXY unreachable", good_program, good_sig, "ALL_PROXY", "127.0.0.1"},
      // A verified download, but the program path names a file this process does not run.
      {"program path is not the running file", good_program, good_sig, nullptr,
       "does not name the running program's file"},
      {"download redirected to plain HTTP",
       {{"redirect", plain_url + PROGRAM_PATH}},
       good_sig,
       nullptr,
       "Protocol \"http\" not supported"},
      {"signature redirected to plain HTTP",
       good_program,
       {{"redirect", plain_url + SIG_PATH}},
       nullptr,
       "Protocol \"http\" not supported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<ScopedEnv> proxy;
    // Held in an optional that is created anew for each case, so the variable is restored at the
    // end of the case and does not leak into the next.
    if (c.env_name) proxy.emplace(c.env_name, dead.c_str());
    // No version document is served, as perform_update is given the offered version and has no
    // need to ask again.
    server.set_routes({{PROGRAM_PATH, c.program_route}, {SIG_PATH, c.signature_route}});
    recorded = Recorded{};
    update::perform_update("1.0.10");
    ASSERT_EQ(recorded.errors.size(), 1u);
    EXPECT_EQ(recorded.errors[0].first, "Update Error");
    EXPECT_NE(recorded.errors[0].second.find(c.expected), std::string::npos)
        << recorded.errors[0].second;
    EXPECT_TRUE(recorded.infos.empty());
    EXPECT_EQ(read_file(program), before);
    // 0644 is the mode the file had from write_file. A replacement would have added the owner's
    // execute bit, so this also tells that no installation began.
    EXPECT_EQ(file_mode(program), 0644);
    EXPECT_EQ(downloads_left(), std::vector<std::string>{});
  }
  EXPECT_EQ(plain.requests(), std::vector<json>{}) << "a redirect led to plain HTTP";
}

// First checks the file that a good download leaves, directly and through a redirect, then which
// proxy variables a download obeys. Unlike the version check, the download does follow the
// environment's proxy.
TEST_F(UpdateParts, DownloadStreamsToAPrivateFileAndFollowsTheProxyRules) {
  const int port = test_support::unused_port();
  json r = routes();
  r["/moved"] = {{"redirect", PROGRAM_PATH}};
  FakeService server(port, "server", r);
  const std::string content = read_file(dir / "sign-me");
  // The same bytes are hashed here in one piece. The download hashes them as they arrive, so equal
  // digests mean that no piece was missed or taken in the wrong order.
  update::Hasher h;
  update::start_digest(h);
  update::add_to_digest(h, content.data(), content.size());
  const update::Digest expected = update::finish_digest(h);

  for (const char* path : {PROGRAM_PATH, "/moved"}) {
    SCOPED_TRACE(path);
    update::Download d = update::download_update(url(server, port, path));
    EXPECT_EQ(d.path.rfind("/tmp/verarovuv_new", 0), 0u) << d.path;
    // Longer than the bare prefix, which means that the name has a suffix of its own and is not a
    // fixed one.
    EXPECT_GT(d.path.size(), std::string("/tmp/verarovuv_new").size());
    EXPECT_GE(d.fd, 0);
    // Owner only: other users of the shared /tmp can neither read nor change the file before it is
    // installed.
    EXPECT_EQ(file_mode(d.path), 0600);
    EXPECT_EQ(read_file(d.path), content);
    EXPECT_EQ(d.digest, expected);
    // Copied before the discard, so the check below does not depend on what the discard leaves in
    // d.
    const std::string path_was = d.path;
    update::discard_download(d);
    EXPECT_FALSE(test_support::file_exists(path_was));
  }

  const std::string dead = "http://127.0.0.1:" + std::to_string(test_support::unused_port());
  struct ProxyCase {
    std::vector<std::pair<const char*, const char*>> env;
    bool through_dead_proxy;
  };
  const std::vector<ProxyCase> cases = {
      {{}, false},
      {{{"https_proxy", dead.c_str()}}, true},
      {{{"HTTPS_PROXY", dead.c_str()}}, true},
      {{{"all_proxy", dead.c_str()}}, true},
      {{{"ALL_PROXY", dead.c_str()}}, true},
      {{{"http_proxy", dead.c_str()}}, false},  // only for plain HTTP
      {{{"https_proxy", dead.c_str()}, {"no_proxy", "127.0.0.1"}}, false},
      {{{"https_proxy", dead.c_str()}, {"NO_PROXY", "127.0.0.1"}}, false},
      {{{"all_proxy", dead.c_str()}, {"no_proxy", "example.org,127.0.0.1"}}, false},
      {{{"https_proxy", dead.c_str()}, {"no_proxy", "example.org"}}, true},
  };
  for (const ProxyCase& c : cases) {
    std::string trace;
    std::list<ScopedEnv> set;
    for (const auto& [name, value] : c.env) {
      set.emplace_back(name, value);
      trace += std::string(name) + "=" + value + " ";
    }
    SCOPED_TRACE(trace);
    server.clear_log();
    // The dead proxy makes the route visible. A download that returns must have gone straight to
    // the server, which then has one request in its log. A download that throws must have tried
    // the proxy, and the server has seen nothing.
    try {
      update::Download d = update::download_update(url(server, port, PROGRAM_PATH));
      update::discard_download(d);
      EXPECT_FALSE(c.through_dead_proxy) << "the dead proxy was not used";
      EXPECT_EQ(server.requests().size(), 1u);
    } catch (const std::runtime_error& e) {
      EXPECT_TRUE(c.through_dead_proxy) << e.what();
      EXPECT_TRUE(server.requests().empty());
    }
    EXPECT_EQ(downloads_left(), std::vector<std::string>{});
  }

  // Nobody listening: the transport's own text, and no file.
  EXPECT_THROW(update::download_update(
                   "https://127.0.0.1:" + std::to_string(test_support::unused_port()) + "/x"),
               std::runtime_error);
  EXPECT_EQ(downloads_left(), std::vector<std::string>{});
}

// A download made the way the update makes one, from a file's content.
update::Download fake_download(const std::string& content) {
  update::Download d;
  char tmpl[] = "/tmp/verarovuv_newXXXXXX";
  d.fd = ::mkostemp(tmpl, O_CLOEXEC);
  // Must come after mkostemp, which writes the chosen name over the six X characters in the array.
  d.path = tmpl;
  if (d.fd < 0 || ::write(d.fd, content.data(), content.size()) != (ssize_t)content.size())
    throw std::runtime_error("cannot write a fake download");
  return d;
}

// Names starting with a dot are included, which matters because the copy made beside a program has
// such a name. The result is sorted because a directory is listed in no fixed order and the tests
// compare whole lists.
std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

// Simulates the window closing while another thread is in the middle of a download. The server
// sends the answer's head and keeps the body back until the release file exists, which gives the
// test a moment when the temporary file is there and unfinished.
TEST_F(UpdateParts, CloseDuringADownloadDeletesTheUnfinishedFile) {
  const int port = test_support::unused_port();
  const std::string release = dir / "release";
  json r = routes();
  r[PROGRAM_PATH]["hold_until"] = release;
  FakeService server(port, "server", r);
  std::thread worker([&] {
    try {
      update::Download d = update::download_update(url(server, port, PROGRAM_PATH));
      update::discard_download(d);
    } catch (const std::exception&) {
      // Whatever the download makes of it afterwards, the close has already cleaned up.
    }
  });
  // The file exists once the answer's status has arrived; its body is held back.
  const bool started =
      test_support::wait_until([] { return !downloads_left().empty(); }, std::chrono::seconds(20));
  update::discard_unfinished_download();  // what the window's close runs before ending
  // Listed before the body is released. Later the worker could remove the file itself, and the
  // list would no longer show what the close had done.
  const auto left = downloads_left();
  // The release and the join come before the assertions. A failed ASSERT returns from the test at
  // once, and destroying a thread that has not been joined ends the whole process.
  write_file(release, "go");
  worker.join();
  ASSERT_TRUE(started) << "the download never created its file";
  // The front element is only read when the check fails, and then the list is not empty.
  EXPECT_TRUE(left.empty()) << left.front();
}

// The body_end events the server logged for path: how much of a big body it got out.
std::vector<json> body_ends(const FakeService& server, const std::string& path) {
  std::vector<json> out;
  for (const json& line : server.requests())
    if (line.value("event", "") == "body_end" && line["path"] == path) out.push_back(line);
  return out;
}

// The version document is held in check by its size, not by its announced length: the server sends
// none here, so the client has to count what it receives.
TEST_F(UpdateParts, VersionCheckStopsReadingAnEndlessDocument) {
  json r = routes();
  // 64 MiB without a length: the check must give up long before the end.
  r[VERSION_PATH] = {{"big_body", 64 * 1024 * 1024}, {"announce_length", false}};
  FakeService server(UPDATE_PORT, "server", r);
  update::update_checker();
  EXPECT_TRUE(recorded.asked.empty());
  // The check returns as soon as it gives up, but the server notices the closed connection a
  // little later, so its log entry has to be waited for.
  ASSERT_TRUE(test_support::wait_until([&] { return !body_ends(server, VERSION_PATH).empty(); },
                                       std::chrono::seconds(60)));
  const json end = body_ends(server, VERSION_PATH).front();
  EXPECT_FALSE(end["complete"].get<bool>()) << end.dump();
  // What the server got out before the client hung up: the cap plus what was in flight.
  EXPECT_LT(end["sent"].get<long>(), 16 * 1024 * 1024) << end.dump();
}

TEST_F(UpdateParts, DownloadStopsAtItsBoundsAndOnCancel) {
  const int port = test_support::unused_port();
  json r = routes();
  r["/big"] = {{"big_body", 4 * 1024 * 1024}, {"announce_length", false}};
  r["/big-announced"] = {{"big_body", 4 * 1024 * 1024}};
  // 8 bytes every half second is 16 bytes a second, far below the limit of 1,024. At that speed
  // the 4,000 bytes would need about 250 seconds, so the slow limit ends the download long before
  // the body does.
  r["/slow"] = {{"drip", {{"bytes", 4000}, {"chunk", 8}, {"interval", 0.5}}}};
  FakeService server(port, "server", r);
  // Lowered so that the test is quick: 1 MiB is passed early in a 4 MiB body, and two seconds of
  // slowness are enough to stop.
  update::DownloadLimits small;
  small.max_bytes = 1024 * 1024;
  small.slow_time_s = 2;

  struct Case {
    const char* name;
    const char* path;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"longer than the cap, no length told", "/big", "longer than 1048576 bytes"},
      {"longer than the cap, length told", "/big-announced", "longer than 1048576 bytes"},
      {"slower than 1 KiB/s", "/slow", "Operation too slow"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      update::Download d = update::download_update(url(server, port, c.path), small);
      update::discard_download(d);
      // ADD_FAILURE records the failure without throwing, so the handler below does not take it
      // for the expected error.
      ADD_FAILURE() << "the download did not stop";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
    }
    EXPECT_EQ(downloads_left(), std::vector<std::string>{});
  }
  // The bounds that apply without a test's choice.
  const update::DownloadLimits real;
  EXPECT_EQ(real.max_bytes, 256u * 1024 * 1024);
  EXPECT_EQ(real.min_bytes_per_s, 1024);
  EXPECT_EQ(real.slow_time_s, 30);
  EXPECT_EQ(real.connect_timeout_s, 10);
}

// A loopback listener that completes no new connection: its queue is full and never accepted
// from, so the kernel drops further connection requests.
struct FullListener {
  int fd = -1, queued = -1, port = 0;
  FullListener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The address has port 0, so the kernel picks a free port at bind and getsockname reads it
    // back into addr. The same addr is then used to connect below.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 0) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("cannot listen on 127.0.0.1");
    port = ntohs(addr.sin_port);
    // On Linux a backlog of 0 still lets one connection complete without an accept. This one takes
    // that place and keeps it for as long as the object lives, so a later client gets no reply and
    // runs into its connect timeout.
    queued = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(queued, reinterpret_cast<sockaddr*>(&addr), len) != 0)
      throw std::runtime_error("cannot fill the queue");
  }
  ~FullListener() {
    ::close(queued);
    ::close(fd);
  }
};

// The shipped catalogue's message for key in the table LANG chooses.
std::string shipped_message(const char* lang, const std::string& key) {
  return text::choose_language(test_support::bin_dir() + "/languages.json", lang)["messages"].value(
      key, "");
}

// Restores the process-wide table after each use.
struct ChosenLanguage {
  // Initialised before the constructor's body runs, so it holds the table as it was before the new
  // language is put in.
  json saved = text::lang_data;
  explicit ChosenLanguage(const char* lang) {
    text::lang_data = text::choose_language(test_support::bin_dir() + "/languages.json", lang);
  }
  ~ChosenLanguage() { text::lang_data = saved; }
  // A copy would write the saved table back a second time when it went, possibly over a language
  // chosen since.
  ChosenLanguage(const ChosenLanguage&) = delete;
  ChosenLanguage& operator=(const ChosenLanguage&) = delete;
};

// The tests loop over both, so a message that only one of the two tables has is noticed.
const char* const LANGUAGES[] = {"en_US.UTF-8", "zh_CN.UTF-8"};

// Every case makes a download fail and then turns the same exception into text once per language.
// The exception carries the kind of failure and the detail, and the words are looked up when
// update_error_text is called.
TEST_F(UpdateParts, TransferFailuresAreToldInTheCataloguesWordsThenTheDetail) {
  const int port = test_support::unused_port();
  const int plain_port = test_support::unused_port();
  const FakeService plain(plain_port, "", routes());
  json r = routes();
  r["/big"] = {{"big_body", 4 * 1024 * 1024}, {"announce_length", false}};
  r["/big-announced"] = {{"big_body", 4 * 1024 * 1024}};
  r["/slow"] = {{"drip", {{"bytes", 4000}, {"chunk", 8}, {"interval", 0.5}}}};
  r["/to-plain"] = {{"redirect", "http://127.0.0.1:" + std::to_string(plain_port) + PROGRAM_PATH}};
  FakeService server(port, "server", r);
  // Stays alive for the whole test, because the refusal to answer depends on its queue remaining
  // full.
  const FullListener full;
  update::DownloadLimits small;
  small.max_bytes = 1024 * 1024;
  small.slow_time_s = 2;
  // The unanswered connection is given up after 2 seconds instead of the default 10.
  small.connect_timeout_s = 2;

  struct Case {
    const char* name;
    std::string url;
    const char* key;
  };
  const std::vector<Case> cases = {
      {"slower than 1 KiB/s", url(server, port, "/slow"), "update_stalled"},
      {"longer than the cap, no length told", url(server, port, "/big"), "update_too_large"},
      {"longer than the cap, length told", url(server, port, "/big-announced"), "update_too_large"},
      {"redirected to plain HTTP", url(server, port, "/to-plain"), "update_not_https"},
      {"plain HTTP", "http://127.0.0.1:" + std::to_string(plain_port) + PROGRAM_PATH,
       "update_not_https"},
      {"no connection made", "https://127.0.0.1:" + std::to_string(full.port) + PROGRAM_PATH,
       "update_no_answer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      update::Download d = update::download_update(c.url, small);
      update::discard_download(d);
      ADD_FAILURE() << "the download did not fail";
    } catch (const std::exception& e) {
      for (const char* lang : LANGUAGES) {
        const ChosenLanguage chosen(lang);
        const std::string message = shipped_message(lang, c.key);
        ASSERT_FALSE(message.empty()) << lang;
        // Compared in full: the catalogue's message, a line break, and the detail unchanged. The
        // detail is the same in both languages.
        EXPECT_EQ(update::update_error_text(e), message + "\n" + e.what()) << lang;
      }
    }
  }
  EXPECT_EQ(plain.requests(), std::vector<json>{}) << "a redirect led to plain HTTP";
  // A failure with nothing to explain keeps the transport's own text alone.
  const std::runtime_error other("Cannot create a file in /tmp: Permission denied");
  EXPECT_EQ(update::update_error_text(other), other.what());
}

// Goes through perform_update to the recorded box, where the test above calls the text function
// alone. The title stays in English in both languages, and only the explanation changes.
TEST_F(UpdateParts, TheUpdateErrorBoxSpeaksTheChosenLanguage) {
  FakeService server(UPDATE_PORT, "server", routes());
  base::command_line = {program};
  const int plain_port = test_support::unused_port();
  const FakeService plain(plain_port, "", routes());
  const std::string plain_url = "http://127.0.0.1:" + std::to_string(plain_port);
  // Announced larger than any update can be: refused before a byte of it is read.
  const json huge = {{"big_body", 300 * 1024 * 1024}};
  struct Case {
    const char* name;
    json program_route;
    json signature_route;
    const char* key;
  };
  const std::vector<Case> cases = {
      {"download redirected to plain HTTP",
       {{"redirect", plain_url + PROGRAM_PATH}},
       {{"body", signature}},
       "update_not_https"},
      {"signature redirected to plain HTTP",
       {{"body_file", dir / "sign-me"}},
       {{"redirect", plain_url + SIG_PATH}},
       "update_not_https"},
      {"download larger than an update can be", huge, {{"body", signature}}, "update_too_large"},
  };
  for (const Case& c : cases) {
    for (const char* lang : LANGUAGES) {
      SCOPED_TRACE(std::string(c.name) + " " + lang);
      // Chosen before the update runs, since the box's text is put together during the call.
      const ChosenLanguage chosen(lang);
      server.set_routes({{PROGRAM_PATH, c.program_route}, {SIG_PATH, c.signature_route}});
      recorded = Recorded{};
      update::perform_update("1.0.10");
      ASSERT_EQ(recorded.errors.size(), 1u);
      EXPECT_EQ(recorded.errors[0].first, "Update Error");
      const std::string message = shipped_message(lang, c.key);
      ASSERT_FALSE(message.empty());
      // Only the start is compared. What follows the line break is the detail, which differs
      // between the cases.
      EXPECT_EQ(recorded.errors[0].second.rfind(message + "\n", 0), 0u)
          << recorded.errors[0].second;
      EXPECT_EQ(downloads_left(), std::vector<std::string>{});
    }
  }
  EXPECT_EQ(plain.requests(), std::vector<json>{}) << "a redirect led to plain HTTP";
}

TEST_F(UpdateParts, CancelFromTheProgressWindowEndsTheUpdateSilently) {
  json r = routes();
  // 2,048 bytes every half second is about 4 KiB a second: fast enough not to count as stalled,
  // and slow enough that the 49 pieces take over 20 seconds, which leaves time to cancel.
  r[PROGRAM_PATH] = {{"drip", {{"bytes", 100000}, {"chunk", 2048}, {"interval", 0.5}}}};
  FakeService server(UPDATE_PORT, "server", r);
  base::command_line = {program};
  const std::string before = read_file(program);
  // The progress window's side, recorded; Cancel is pressed once some bytes have arrived.
  std::atomic<int> opened{0}, closed{0};
  std::atomic<std::uint64_t> last_received{0}, last_total{0};
  std::atomic<bool> file_seen{false};
  // Replaces the handlers from SetUp, with the boxes still writing to the same record. There is no
  // question handler, as perform_update starts after the question was answered.
  update::UpdateUi ui;
  ui.boxes.error = [&](const std::string& t, const std::string& x) {
    recorded.errors.emplace_back(t, x);
    return true;
  };
  ui.boxes.info = [&](const std::string& t, const std::string& x) {
    recorded.infos.emplace_back(t, x);
    return true;
  };
  ui.open_progress = [&] { ++opened; };
  ui.close_progress = [&] { ++closed; };
  ui.show_progress = [&](std::uint64_t received, std::uint64_t total) {
    last_received = received;
    last_total = total;
    // Remembered once seen, so the cancel comes only when bytes have arrived and the partial file
    // exists. Otherwise an early cancel would leave nothing to clean up and the check for
    // leftovers would prove nothing.
    if (received > 0 && !downloads_left().empty()) file_seen = true;
  };
  ui.cancel_requested = [&] { return file_seen.load(); };
  update::set_update_ui(ui);
  update::perform_update("1.0.10");
  EXPECT_TRUE(file_seen) << "the partial download was never seen";
  EXPECT_EQ(opened, 1);
  EXPECT_EQ(closed, 1);
  EXPECT_GT(last_received, 0u);
  // Fewer than the announced bytes, so the update ended because of the cancel and not because the
  // body was complete.
  EXPECT_LT(last_received, 100000u);
  EXPECT_EQ(last_total, 100000u);  // the announced length
  EXPECT_TRUE(recorded.errors.empty()) << recorded.errors[0].second;
  EXPECT_TRUE(recorded.infos.empty());
  EXPECT_EQ(downloads_left(), std::vector<std::string>{});
  EXPECT_EQ(read_file(program), before);
}

TEST_F(UpdateParts, FullDiskShowsTheSystemsReason) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  const std::string small = dir / "small";
  std::filesystem::create_directories(small);
  int status = -1;
  run_capture({"mount", "-t", "tmpfs", "-o", "size=16k", "tmpfs", small}, &status);
  ASSERT_EQ(status, 0) << "cannot mount a tmpfs";
  const int port = test_support::unused_port();
  FakeService server(port, "server", routes());
  update::DownloadLimits limits;
  // Puts the temporary file on the small file system. The 70,010 byte build cannot fit into 16
  // KiB, so writing fails partway.
  limits.directory = small;
  // Stays empty if the download succeeds, and then the search for the system's message below
  // fails.
  std::string text;
  try {
    update::Download d = update::download_update(url(server, port, PROGRAM_PATH), limits);
    update::discard_download(d);
  } catch (const std::runtime_error& e) {
    text = e.what();
  }
  // Listed while the file system is still mounted. After the unmount the path shows the empty
  // directory underneath, and a file left behind would go unnoticed.
  const std::vector<std::string> left = names_in(small);
  run_capture({"umount", small}, &status);
  EXPECT_NE(text.find("No space left on device"), std::string::npos) << text;
  EXPECT_EQ(left, std::vector<std::string>{});
}

// Each block makes its own download and installs it over a program file. The blocks that need a
// second file system come last, so that a machine without one still runs the others before the
// test is skipped.
TEST_F(UpdateParts, InstallReplacesTheProgramFileOnOneAndAcrossTwoFileSystems) {
  const std::string content = "#!/bin/sh\necho new build\n";
  {
    SCOPED_TRACE("same file system: one rename");
    update::Download d = fake_download(content);
    const std::string was = d.path;
    update::install_update(d, program);
    EXPECT_EQ(read_file(program), content);
    EXPECT_EQ(file_mode(program), 0744);  // the installed file's 0644, plus owner-execute
    EXPECT_FALSE(test_support::file_exists(was));
    // A successful install takes over the descriptor as well as the file, so the caller has
    // nothing left to discard.
    EXPECT_EQ(d.fd, -1);
    // The whole directory is compared, so a helper file left beside the program would be found.
    EXPECT_EQ(names_in(dir.path),
              (std::vector<std::string>{"program-v1", "sign-me", "sign-me.minisig"}));
  }
  {
    SCOPED_TRACE("a link to the program stays a link");
    write_file(dir / "real-program", "old");
    std::filesystem::create_symlink(dir / "real-program", dir / "link");
    update::Download d = fake_download(content);
    update::install_update(d, dir / "link");
    // A rename onto the link's own name would have replaced the link with a file, so the install
    // has to work on the file it points to.
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "link"));
    EXPECT_EQ(read_file(dir / "real-program"), content);
  }
  {
    SCOPED_TRACE("a directory that is gone: the system's text, the download kept for discard");
    update::Download d = fake_download(content);
    try {
      update::install_update(d, dir / "gone/verarovuv");
      ADD_FAILURE() << "no failure";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("No such file or directory"), std::string::npos)
          << e.what();
    }
    // After a failed install the download still belongs to the caller, who has to remove it.
    update::discard_download(d);
    EXPECT_EQ(downloads_left(), std::vector<std::string>{});
  }
  struct stat tmp_st {
  }, shm_st{};
  // Two paths are on different file systems when their device numbers differ, and a rename between
  // them is then refused by the kernel. With equal numbers the blocks below would only repeat the
  // simple rename.
  if (::stat("/tmp", &tmp_st) != 0 || ::stat("/dev/shm", &shm_st) != 0 ||
      tmp_st.st_dev == shm_st.st_dev) {
    GTEST_SKIP() << "no second file system at /dev/shm beside /tmp";
  }
  {
    SCOPED_TRACE("across file systems: a flushed copy beside the program, then a rename");
    char tmpl[] = "/dev/shm/verarovuv-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string other = tmpl;
    // Mode 0755 differs from both the download's 0600 and the 0744 seen above, so the check below
    // shows that the mode was taken from the installed file.
    write_file(other + "/verarovuv", "old program", 0755);
    update::Download d = fake_download(content);
    const std::string was = d.path;
    update::install_update(d, other + "/verarovuv");
    EXPECT_EQ(read_file(other + "/verarovuv"), content);
    EXPECT_EQ(file_mode(other + "/verarovuv"), 0755);  // as installed
    EXPECT_EQ(names_in(other), std::vector<std::string>{"verarovuv"});
    EXPECT_FALSE(test_support::file_exists(was));
    // This directory lies outside the test's own TempDir, so it has to be removed here.
    std::filesystem::remove_all(other);
  }
  {
    SCOPED_TRACE("a name planted beside the program is never written through");
    char tmpl[] = "/dev/shm/verarovuv-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string other = tmpl;
    write_file(other + "/verarovuv", "old program", 0755);
    write_file(other + "/victim", "kept", 0600);
    // A hard link to another file under the name a fixed-name copy would take.
    ASSERT_EQ(::link((other + "/victim").c_str(), (other + "/.verarovuv_new.verarovuv").c_str()),
              0);
    update::Download d = fake_download(content);
    update::install_update(d, other + "/verarovuv");
    EXPECT_EQ(read_file(other + "/verarovuv"), content);
    // Writing to the planted name would have changed this file too, since a hard link is a second
    // name for the same content. The planted name is also still listed below, so the copy was made
    // under a different one.
    EXPECT_EQ(read_file(other + "/victim"), "kept");
    EXPECT_EQ(names_in(other),
              (std::vector<std::string>{".verarovuv_new.verarovuv", "verarovuv", "victim"}));
    std::filesystem::remove_all(other);
  }
  {
    SCOPED_TRACE("a close while the copy beside the program is being made deletes it");
    char tmpl[] = "/dev/shm/verarovuv-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string other = tmpl;
    write_file(other + "/verarovuv", "old program", 0755);
    update::Download d = fake_download(content);
    std::vector<std::string> during;
    // The callback is given the copy's path while the copy exists beside the program. Removing it
    // there must make the install fail and leave the old program as it was, not rename something
    // else into place.
    EXPECT_THROW(update::install_update(d, other + "/verarovuv",
                                        [&](const std::string& copy) {
                                          during = names_in(other);
                                          EXPECT_EQ(copy.rfind(other + "/.verarovuv_new", 0), 0u);
                                          update::discard_unfinished_download();  // the close
                                        }),
                 std::runtime_error);
    EXPECT_EQ(during.size(), 2u);  // the program and its copy, before the close
    EXPECT_EQ(names_in(other), std::vector<std::string>{"verarovuv"});
    EXPECT_EQ(read_file(other + "/verarovuv"), "old program");
    update::discard_download(d);
    EXPECT_EQ(downloads_left(), std::vector<std::string>{});
    std::filesystem::remove_all(other);
  }
}

// The child first tries a program that does not exist, then starts a shell whose script reports
// what it was given. An exec keeps the process number, so the parent simply waits for the child
// and reads the script's output.
TEST(UpdateRestart, NewImageKeepsArgumentsAndEnvironmentButNoExtraDescriptor) {
  TempDir dir;
  const std::string out = dir / "out";
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Opened without O_CLOEXEC, like the two below. An exec would therefore pass them on unless
    // restart_program sees to it that they are closed, and that is what the script looks for.
    const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);  // stays open
    ::dup2(out_fd, 1);
    const int kept = ::open("/dev/null", O_RDONLY);
    ::dup2(kept, 40);
    ::setenv("UPDATE_TEST_MARK", "kept", 1);
    // Only SIGTERM is blocked beforehand, yet the new image must have all three session signals
    // blocked. In SigBlk signal n is bit n-1: SIGHUP (1) gives 1, SIGINT (2) gives 2 and SIGTERM
    // (15) gives 4000, which makes 4003 in hexadecimal.
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
    try {
      update::restart_program("/nonexistent/verarovuv", {"/nonexistent/verarovuv"});
    } catch (const std::exception& e) {
      // dprintf writes straight to the descriptor. Text waiting in a stdio buffer would be lost
      // when the second start replaces the process.
      dprintf(1, "failed: %s\n", e.what());  // and goes on
    }
    // The mask is read with the shell's own commands before it starts any other: the shell
    // blocks every signal around each fork, and a command it forked could see that.
    const std::string script =
        "while read -r key value; do [ \"$key\" = SigBlk: ] && printf 'SigBlk:\\t%s\\n' "
        "\"$value\"; done < /proc/$$/status; for fd in " +
        std::to_string(out_fd) + " " + std::to_string(kept) +
        " 40; do [ -e /proc/$$/fd/$fd ] && echo open $fd; done; echo env=$UPDATE_TEST_MARK; "
        "tr '\\0' '|' < /proc/$$/cmdline";
    try {
      // The first argument has a space in it, to show that arguments are passed on whole. After -c
      // and the script, x becomes the script's own name. The kernel's command line separates
      // arguments with zero bytes, which the script prints as bars.
      update::restart_program("/bin/sh", {"first word", "-c", script, "x"});
    } catch (...) {
    }
    ::_exit(99);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  // 0 comes from the script's last command. 99 would mean that the second start returned or threw
  // as well.
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const std::string text = read_file(out);
  EXPECT_NE(text.find("failed: Cannot start /nonexistent/verarovuv: No such file or directory"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("\nopen "), std::string::npos) << text;  // the script itself says "open"
  EXPECT_NE(text.find("env=kept\n"), std::string::npos) << text;
  // The session-end signals (SIGHUP, SIGINT, SIGTERM) and nothing else stay blocked for the new
  // start to take.
  EXPECT_NE(text.find("SigBlk:\t0000000000004003\n"), std::string::npos) << text;
  EXPECT_NE(text.find("first word|-c|"), std::string::npos) << text;
  EXPECT_NE(text.find("|x|"), std::string::npos) << text;
}

// Runs body in a child process whose standard output goes to out; its exit status.
int in_child(const std::string& out, const std::function<void()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Emptied on each run, so several children can use the same file one after another.
    const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(out_fd, 1);
    body();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Stands in for the toolkit's handler of the session-end signals.
void old_image_handler(int) { ::write(1, "handled\n", 8); }

// The handler goes in first, so the watch is set up over one that already exists. The test expects
// both effects from a single SIGTERM: this handler's output and a refused exec.
void install_old_image_handler() {
  struct sigaction handler {};
  handler.sa_handler = old_image_handler;
  for (const int s : {SIGTERM, SIGHUP, SIGINT}) sigaction(s, &handler, nullptr);
  base::watch_session_signals();
}

// The update's exec and the session's end never both happen: whichever claims the end first
// has it. A session-end signal that comes while the exec is claimed is kept pending for the new
// image; one that came before keeps the exec from happening.
TEST(UpdateRestart, TheExecAndTheSessionEndExcludeEachOther) {
  TempDir dir;
  const std::string out = dir / "out";

  EXPECT_EQ(in_child(out,
                     [] {
                       base::claim_session_end();
                       dprintf(1, "exec %s\n", base::claim_exec() ? "claimed" : "refused");
                     }),
            0);
  EXPECT_EQ(read_file(out), "exec refused\n");

  EXPECT_EQ(in_child(out,
                     [] {
                       install_old_image_handler();
                       ::kill(::getpid(), SIGTERM);
                       // A signal that a process with a single thread sends itself, and does not
                       // block, is handled before kill returns. So the claim is tried after the
                       // handler has run.
                       dprintf(1, "exec %s\n", base::claim_exec() ? "claimed" : "refused");
                     }),
            0);
  EXPECT_EQ(read_file(out), "handled\nexec refused\n");

  // The signal comes between the claim and the exec: the old image never handles it, and the
  // new image starts with it pending and blocked.
  const std::string script =
      "while read -r key value; do case $key in SigPnd:|ShdPnd:|SigBlk:) printf '%s %s\\n' "
      "\"$key\" \"$value\";; esac; done < /proc/$$/status";
  EXPECT_EQ(in_child(out,
                     [&] {
                       install_old_image_handler();
                       std::atomic<bool> claimed{false};
                       std::thread exec_thread([&] {
                         // Blocked before the claim, so that no session signal can be handled on
                         // this thread between the claim and the exec. The mask of the thread that
                         // calls exec is also the one the new image starts with.
                         const sigset_t held = base::session_signals();
                         pthread_sigmask(SIG_SETMASK, &held, nullptr);
                         if (!base::claim_exec()) ::_exit(3);
                         // Set only after the claim has succeeded. The main thread waits for it
                         // before sending SIGTERM, as an earlier signal would be the case above,
                         // where the exec is refused.
                         claimed = true;
                         // The main thread's signal reaches this thread before its exec.
                         for (int i = 0; i < 5000; ++i) {
                           // sigpending reports signals waiting for this thread and for the whole
                           // process. The loop waits up to 5,000 times 2 ms, about 10 seconds. If
                           // the signal never came, the exec would go ahead and the final check
                           // for a pending signal would fail.
                           sigset_t pending;
                           sigpending(&pending);
                           if (sigismember(&pending, SIGTERM)) break;
                           std::this_thread::sleep_for(std::chrono::milliseconds(2));
                         }
                         ::execl("/bin/sh", "sh", "-c", script.c_str(), nullptr);
                         ::_exit(4);
                       });
                       while (!claimed) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                       ::kill(::getpid(), SIGTERM);
                       exec_thread.join();  // never returns: the exec replaces the process
                     }),
            0);
  const std::string text = read_file(out);
  EXPECT_EQ(text.find("handled"), std::string::npos) << text;
  EXPECT_NE(text.find("SigBlk: 0000000000004003\n"), std::string::npos) << text;
  // 4000 is the bit of SIGTERM alone. The signal may wait on the thread (SigPnd) or on the process
  // (ShdPnd), and either one is kept across an exec, so both are accepted.
  const bool pending = text.find("SigPnd: 0000000000004000\n") != std::string::npos ||
                       text.find("ShdPnd: 0000000000004000\n") != std::string::npos;
  EXPECT_TRUE(pending) << text;
}

}  // namespace
