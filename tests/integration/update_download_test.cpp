// The update's download (update/download): the program file streamed to a private file with
// its digest, the environment's proxy rules, its bounds and the system's reason for a failed
// write, and a close that deletes an unfinished download.
#include <thread>

#include "tests/integration/update_support.h"
#include "update/download.h"
#include "update/install.h"
#include "update/signature.h"

namespace {

using namespace update_test;
using test_support::file_mode;

// Each path is fetched once directly and once through a redirect to the same file, and both must
// give the same content and digest. The proxy table then reuses the same server, reading from
// success or failure which way a request went.
TEST_F(UpdateParts, DownloadStreamsToAPrivateFileAndFollowsTheProxyRules) {
  const int port = test_support::unused_port();
  json r = routes();
  r["/moved"] = {{"redirect", PROGRAM_PATH}};
  FakeService server(port, "server", r);
  const std::string content = read_file(dir / "sign-me");
  // The expected digest comes from the updater's own hasher, fed the whole file in one call, so it
  // must equal the one built up piece by piece while streaming.
  update::Hasher h;
  update::start_digest(h);
  update::add_to_digest(h, content.data(), content.size());
  const update::Digest expected = update::finish_digest(h);

  for (const char* path : {PROGRAM_PATH, "/moved"}) {
    SCOPED_TRACE(path);
    update::Download d = update::download_update(url(server, port, path));
    // rfind with position 0 matches only at the start, so this is a prefix test. The size check
    // after it proves that something was appended to the fixed prefix.
    EXPECT_EQ(d.path.rfind("/tmp/verarovuv_new", 0), 0u) << d.path;
    EXPECT_GT(d.path.size(), std::string("/tmp/verarovuv_new").size());
    EXPECT_GE(d.fd, 0);
    EXPECT_EQ(file_mode(d.path), 0600);
    EXPECT_EQ(read_file(d.path), content);
    EXPECT_EQ(d.digest, expected);
    const std::string path_was = d.path;
    update::discard_download(d);
    EXPECT_FALSE(test_support::file_exists(path_was));
  }

  // Nobody listens on this port, so a transfer sent through it as a proxy must fail. That makes
  // success mean direct and failure mean proxied. The cases keep pointers into this string, so it
  // has to outlive them.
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
    // A list builds each setting in place and never relocates it. The settings end with the
    // iteration: the http_proxy case expects a direct transfer and would fail if ALL_PROXY from
    // the case before were still set.
    std::list<ScopedEnv> set;
    for (const auto& [name, value] : c.env) {
      set.emplace_back(name, value);
      trace += std::string(name) + "=" + value + " ";
    }
    SCOPED_TRACE(trace);
    server.clear_log();
    try {
      update::Download d = update::download_update(url(server, port, PROGRAM_PATH));
      update::discard_download(d);
      EXPECT_FALSE(c.through_dead_proxy) << "the dead proxy was not used";
      // A direct transfer logs exactly one request. In the proxied cases the log must stay empty,
      // which shows that a failed proxy is not followed by a direct attempt.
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

TEST_F(UpdateParts, CloseDuringADownloadDeletesTheUnfinishedFile) {
  const int port = test_support::unused_port();
  const std::string release = dir / "release";
  json r = routes();
  r[PROGRAM_PATH]["hold_until"] = release;
  FakeService server(port, "server", r);
  // The download blocks until the release file exists, so it needs its own thread. Its exceptions
  // are caught inside because one leaving a thread function would end the whole test process.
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
  // The listing is taken before the body is released and the worker joined, so the worker's own
  // cleanup cannot be what emptied it. The assertions wait until after the join, since a fatal one
  // returns at once and destroying a joinable thread terminates the process.
  const auto left = downloads_left();
  write_file(release, "go");
  worker.join();
  ASSERT_TRUE(started) << "the download never created its file";
  EXPECT_TRUE(left.empty()) << left.front();
}

TEST_F(UpdateParts, DownloadStopsAtItsBoundsAndOnCancel) {
  const int port = test_support::unused_port();
  json r = routes();
  // Both bodies are 4 MiB against a cap of 1 MiB. Without a length the excess shows only by
  // counting received bytes; with one it can be refused from the header.
  r["/big"] = {{"big_body", 4 * 1024 * 1024}, {"announce_length", false}};
  r["/big-announced"] = {{"big_body", 4 * 1024 * 1024}};
  // Eight bytes every half second is 16 bytes per second, far below the minimum of 1024. The full
  // 4000 bytes would take about 250 seconds, so the two-second limit set below ends it long
  // before.
  r["/slow"] = {{"drip", {{"bytes", 4000}, {"chunk", 8}, {"interval", 0.5}}}};
  FakeService server(port, "server", r);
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

TEST_F(UpdateParts, FullDiskShowsTheSystemsReason) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  const std::string small = dir / "small";
  std::filesystem::create_directories(small);
  int status = -1;
  // The served program must not fit in these 16 KiB, or the write would succeed and no reason
  // would be reported.
  run_capture({"mount", "-t", "tmpfs", "-o", "size=16k", "tmpfs", small}, &status);
  ASSERT_EQ(status, 0) << "cannot mount a tmpfs";
  const int port = test_support::unused_port();
  FakeService server(port, "server", routes());
  update::DownloadLimits limits;
  limits.directory = small;
  std::string text;
  try {
    update::Download d = update::download_update(url(server, port, PROGRAM_PATH), limits);
    update::discard_download(d);
  } catch (const std::runtime_error& e) {
    text = e.what();
  }
  // The names are read while the tmpfs is still mounted. After umount the path shows the directory
  // underneath, which is empty whatever the download left behind.
  const std::vector<std::string> left = names_in(small);
  run_capture({"umount", small}, &status);
  EXPECT_NE(text.find("No space left on device"), std::string::npos) << text;
  EXPECT_EQ(left, std::vector<std::string>{});
}

}  // namespace
