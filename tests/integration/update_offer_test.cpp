// The update's check and sequence (update/offer): the check's offers and silences, the
// failures perform_update reports in the "Update Error" box, in the catalogue's words where
// the user can act on them, and a cancel from the progress window.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <optional>

#include "base/program.h"
#include "tests/integration/update_support.h"
#include "text/catalogue.h"
#include "update/download.h"
#include "update/install.h"

namespace {

using namespace update_test;
using test_support::file_mode;

// One server on the port the updater itself uses answers every case, with its routes swapped in
// between. The silent cases still require one logged request, so silence cannot come from a check
// that never reached the server.
TEST_F(UpdateParts, CheckOffersOnlyANewerVersionAndIgnoresTheEnvironmentsProxy) {
  FakeService server(UPDATE_PORT, "server", routes());
  const int dead = test_support::unused_port();
  // Both variables point at a port where nobody listens. If the check obeyed either, it would fail
  // to connect and the request counts below would be zero.
  ScopedEnv proxy("https_proxy", ("http://127.0.0.1:" + std::to_string(dead)).c_str());
  ScopedEnv all("all_proxy", ("http://127.0.0.1:" + std::to_string(dead)).c_str());
  const int plain_port = test_support::unused_port();
  // This document holds a newer version, so following the redirect to it would produce an offer.
  // The refusal shows twice: no box is recorded, and this server's log is still empty after the
  // loop.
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
    // The target for the redirect case lives on the same https server, so that case differs from
    // the plain HTTP one only in the scheme of its second step.
    r["/moved.json"] = {{"json", {{"version", "2.0"}}}};
    server.set_routes(r);
    server.clear_log();
    recorded = Recorded{};
    update::update_checker();
    // An offered case logs one request, or two when it was redirected, the bool adding 1. The
    // redirect to plain HTTP is expected to log one, because its second step never takes place.
    ASSERT_EQ(server.requests().size(), c.offered ? 1u + (c.answer.contains("redirect")) : 1u);
    if (c.offered) {
      ASSERT_EQ(recorded.asked.size(), 1u);
      EXPECT_EQ(recorded.asked[0].first, "update_available");  // no catalogue loaded: keys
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

// perform_update is called directly with the offered version, so no version check runs first. Each
// case breaks one step of download, signature or install and must end in exactly one error box,
// with the program file unchanged.
TEST_F(UpdateParts, FailedUpdatesShowTheirReasonAndLeaveNothing) {
  FakeService server(UPDATE_PORT, "server", routes());
  base::command_line = {program};
  const std::string before = read_file(program);
  const std::string dead = "http://127.0.0.1:" + std::to_string(test_support::unused_port());
  write_file(dir / "old-build", std::string(5000, 'o'));
  // This is a signature over old-build, while its case serves sign-me. Expecting the version
  // message there also pins the order of the reports: the wrong version is named ahead of the
  // mismatch in content.
  const std::string older = sign(dir / "old-build", "verarovuv 1.0.8");
  write_file(dir / "other", "x");
  int status = -1;
  // The -W option makes a key without a password, so signing with it does not stop at a prompt.
  run_capture({"minisign", "-G", "-W", "-p", dir / "other.pub", "-s", dir / "other.key"}, &status);
  ASSERT_EQ(status, 0);
  const std::string other_key = sign(dir / "sign-me", "verarovuv 1.0.10", dir / "other.key");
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
  // The signature is copied into the route here, so the build key's signature has to be in place
  // before this line. Signing the same file with the other key comes earlier for that reason.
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
    // The optional stays empty for cases without a proxy variable. When set, it is destroyed at
    // the end of the iteration, so the dead proxy does not reach the next case.
    std::optional<ScopedEnv> proxy;
    if (c.env_name) proxy.emplace(c.env_name, dead.c_str());
    server.set_routes({{PROGRAM_PATH, c.program_route}, {SIG_PATH, c.signature_route}});
    recorded = Recorded{};
    update::perform_update("1.0.10");
    // This is a fatal assertion because the lines after it index the first error, which would be
    // out of range if no box had been shown.
    ASSERT_EQ(recorded.errors.size(), 1u);
    EXPECT_EQ(recorded.errors[0].first, "Update Error");
    EXPECT_NE(recorded.errors[0].second.find(c.expected), std::string::npos)
        << recorded.errors[0].second;
    EXPECT_TRUE(recorded.infos.empty());
    EXPECT_EQ(read_file(program), before);
    // A completed install adds owner-execute, which would turn 0644 into 0744. The unchanged mode
    // therefore shows that the install left the file alone, beyond what the equal content shows.
    EXPECT_EQ(file_mode(program), 0644);
    EXPECT_EQ(downloads_left(), std::vector<std::string>{});
  }
  EXPECT_EQ(plain.requests(), std::vector<json>{}) << "a redirect led to plain HTTP";
}

// The body_end events the server logged for path: how much of a big body it got out.
std::vector<json> body_ends(const FakeService& server, const std::string& path) {
  std::vector<json> out;
  // The log holds events beside plain requests, and value() gives an empty string for lines
  // without an event. The path is looked up only after the event matched, since operator[] on a
  // const object requires the key to exist.
  for (const json& line : server.requests())
    if (line.value("event", "") == "body_end" && line["path"] == path) out.push_back(line);
  return out;
}

TEST_F(UpdateParts, VersionCheckStopsReadingAnEndlessDocument) {
  json r = routes();
  // 64 MiB without a length: the check must give up long before the end.
  r[VERSION_PATH] = {{"big_body", 64 * 1024 * 1024}, {"announce_length", false}};
  FakeService server(UPDATE_PORT, "server", r);
  update::update_checker();
  EXPECT_TRUE(recorded.asked.empty());
  // The server can log the end of the body only after it notices that the client hung up, which
  // may be later than the checker's return. Hence the polling, and the fatal assertion that guards
  // front() below.
  ASSERT_TRUE(test_support::wait_until([&] { return !body_ends(server, VERSION_PATH).empty(); },
                                       std::chrono::seconds(60)));
  const json end = body_ends(server, VERSION_PATH).front();
  EXPECT_FALSE(end["complete"].get<bool>()) << end.dump();
  // What the server got out before the client hung up: the cap plus what was in flight.
  EXPECT_LT(end["sent"].get<long>(), 16 * 1024 * 1024) << end.dump();
}

// A loopback listener that completes no new connection: its queue is full and never accepted
// from, so the kernel drops further connection requests.
struct FullListener {
  // Port 0 in the address lets the kernel choose a free port, and getsockname writes the choice
  // back into addr. The connect that fills the queue then reuses that address, so the order of
  // these calls matters.
  int fd = -1, queued = -1, port = 0;
  FullListener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // With a backlog of 0, Linux still queues one completed connection. The single connect below
    // therefore fills the queue, and a later client sees neither an acceptance nor a refusal, only
    // its own timeout.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 0) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("cannot listen on 127.0.0.1");
    port = ntohs(addr.sin_port);
    queued = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(queued, reinterpret_cast<sockaddr*>(&addr), len) != 0)
      throw std::runtime_error("cannot fill the queue");
  }
  ~FullListener() {
    ::close(queued);
    ::close(fd);
  }
};

// The shipped catalogue's words for the failures the user is told of, by language and key.
const std::map<std::string, std::map<std::string, std::string>> SHIPPED_WORDS = {
    {"en",
     {{"update_no_answer", "The update server did not answer in time."},
      {"update_stalled", "The update server stopped sending the update."},
      {"update_not_https",
       "The update server sent the update from an address that is not https, so it was not "
       "downloaded."},
      {"update_too_large",
       "The file is larger than an update can be, so the download was stopped."}}},
    {"zh",
     {{"update_no_answer", "更新服务器未能及时响应。"},
      {"update_stalled", "更新服务器中途停止了发送更新。"},
      {"update_not_https", "更新服务器从非 https 地址发送更新，因此未下载。"},
      {"update_too_large", "该文件超出了更新所能有的大小，下载已停止。"}}},
};

// The shipped catalogue's message for key in the table LANG chooses; empty for a key not above.
std::string shipped_message(const char* lang, const std::string& key) {
  // The first two letters select the table: "zh_CN.UTF-8" gives "zh". A language missing from the
  // map throws from at(), whereas a missing key gives an empty string, which callers must check
  // before comparing.
  const auto& words = SHIPPED_WORDS.at(std::string(lang).substr(0, 2));
  const auto it = words.find(key);
  return it == words.end() ? "" : it->second;
}

// Restores the process-wide table after each use.
struct ChosenLanguage {
  // The member is initialised before the constructor's body runs, so it holds the table from
  // before the switch. Copying is deleted because a copy's destructor would put the old table back
  // while the first object is still in use.
  json saved = text::lang_data;
  explicit ChosenLanguage(const char* lang) {
    text::lang_data = text::choose_language(test_support::bin_dir() + "/languages.json", lang);
  }
  ~ChosenLanguage() { text::lang_data = saved; }
  ChosenLanguage(const ChosenLanguage&) = delete;
  ChosenLanguage& operator=(const ChosenLanguage&) = delete;
};

// The first two letters of each entry must be a key of SHIPPED_WORDS, or shipped_message throws.
const char* const LANGUAGES[] = {"en_US.UTF-8", "zh_CN.UTF-8"};

// Each failure is provoked with a real transfer, and the exception is then turned into text once
// per language. The box text must be the shipped sentence, a line break and the exception's own
// text, with nothing else.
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
  const FullListener full;
  update::DownloadLimits small;
  small.max_bytes = 1024 * 1024;
  small.slow_time_s = 2;
  // The listener with the full queue is left only by this timeout, so two seconds instead of the
  // default ten keep that case short.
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
      // The same exception is explained under both tables, though it was thrown before either was
      // chosen. The words must therefore be looked up when the text is built, not when the failure
      // is raised.
      for (const char* lang : LANGUAGES) {
        const ChosenLanguage chosen(lang);
        const std::string message = shipped_message(lang, c.key);
        // Without this check a key absent from the map would make the expected text begin with a
        // bare line break, and the mismatch would hide the real cause.
        ASSERT_FALSE(message.empty()) << lang;
        EXPECT_EQ(update::update_error_text(e), message + "\n" + e.what()) << lang;
      }
    }
  }
  // This covers the case that starts at a plain address as well as the redirected one: both must
  // be refused before any request is sent.
  EXPECT_EQ(plain.requests(), std::vector<json>{}) << "a redirect led to plain HTTP";
  // A failure with nothing to explain keeps the transport's own text alone.
  const std::runtime_error other("Cannot create a file in /tmp: Permission denied");
  // Nothing in this exception says which transfer failure it was, so neither a catalogue sentence
  // nor a line break may be put in front.
  EXPECT_EQ(update::update_error_text(other), other.what());
}

// The words are checked here in the box itself, through the whole of perform_update, where the
// test above called the text function directly.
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
      // The table is chosen before the update runs because the box text is made during that call.
      // It is restored at the end of each iteration, ahead of the next language.
      const ChosenLanguage chosen(lang);
      server.set_routes({{PROGRAM_PATH, c.program_route}, {SIG_PATH, c.signature_route}});
      recorded = Recorded{};
      update::perform_update("1.0.10");
      ASSERT_EQ(recorded.errors.size(), 1u);
      EXPECT_EQ(recorded.errors[0].first, "Update Error");
      const std::string message = shipped_message(lang, c.key);
      ASSERT_FALSE(message.empty());
      // Only the beginning is compared: the shipped sentence and the line break that separates it
      // from the detail. The detail after it is left open, as it varies with the failure.
      EXPECT_EQ(recorded.errors[0].second.rfind(message + "\n", 0), 0u)
          << recorded.errors[0].second;
      EXPECT_EQ(downloads_left(), std::vector<std::string>{});
    }
  }
  EXPECT_EQ(plain.requests(), std::vector<json>{}) << "a redirect led to plain HTTP";
}

// The updater's callbacks are replaced by recording ones, and Cancel is answered with yes only
// after part of the file is on disk. The update must then end with the window closed, no box, no
// file and the old program in place.
TEST_F(UpdateParts, CancelFromTheProgressWindowEndsTheUpdateSilently) {
  json r = routes();
  // 2048 bytes every half second is about 4 KiB per second, above the minimum of 1024, so the
  // transfer is not ended as stalled. The whole 100000 bytes take some 24 seconds, which leaves
  // ample time to cancel.
  r[PROGRAM_PATH] = {{"drip", {{"bytes", 100000}, {"chunk", 2048}, {"interval", 0.5}}}};
  FakeService server(UPDATE_PORT, "server", r);
  base::command_line = {program};
  const std::string before = read_file(program);
  // The progress window's side, recorded; Cancel is pressed once some bytes have arrived.
  std::atomic<int> opened{0}, closed{0};
  std::atomic<std::uint64_t> last_received{0}, last_total{0};
  std::atomic<bool> file_seen{false};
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
    // Both conditions are needed: received bytes show that the body has begun, and the listing
    // shows that its file exists. The later check for leftovers would prove little if no file had
    // been made.
    if (received > 0 && !downloads_left().empty()) file_seen = true;
  };
  ui.cancel_requested = [&] { return file_seen.load(); };
  update::set_update_ui(ui);
  update::perform_update("1.0.10");
  EXPECT_TRUE(file_seen) << "the partial download was never seen";
  // Opening and closing are counted rather than flagged, so a window opened twice or closed twice
  // also fails.
  EXPECT_EQ(opened, 1);
  EXPECT_EQ(closed, 1);
  EXPECT_GT(last_received, 0u);
  // Fewer than all the bytes arrived, so it was the cancel that ended the transfer and not its
  // completion.
  EXPECT_LT(last_received, 100000u);
  EXPECT_EQ(last_total, 100000u);  // the announced length
  EXPECT_TRUE(recorded.errors.empty()) << recorded.errors[0].second;
  EXPECT_TRUE(recorded.infos.empty());
  EXPECT_EQ(downloads_left(), std::vector<std::string>{});
  EXPECT_EQ(read_file(program), before);
}

}  // namespace
