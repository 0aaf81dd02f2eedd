// Core process control with the real stand-in core as a child: start and stop, what a failed
// spawn shows, cores left by an earlier run, and that ended cores are reaped.

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <future>
#include <thread>

#include "tests/integration/core_support.h"

namespace {

using namespace core_test;
namespace fs = std::filesystem;

TEST(CorePattern, EscapesEveryMetacharacter) {
  EXPECT_EQ(core::core_pattern("/h/a+b (c)[d]{1}.x*y?z|w^v$u\\t/xray"),
            "/h/a\\+b \\(c\\)\\[d\\]\\{1\\}\\.x\\*y\\?z\\|w\\^v\\$u\\\\t/xray run -c");
}

// ---------------------------------------------------------------------------------------
// Start and stop with the real stand-in.

using CoreControl = CoreFixture;

TEST_F(CoreControl, StartRunsTheCoreOnTheStateDirectoryAndStopEndsIt) {
  // A descriptor without close-on-exec that the core must not inherit.
  const std::string marker = home / "marker";
  write_file(marker, "x");
  const int leaked = ::open(marker.c_str(), O_RDONLY);
  ASSERT_GE(leaked, 0);

  const bool started = core::manage_xray(core::CoreAction::start);
  ::close(leaked);
  ASSERT_TRUE(started);
  EXPECT_TRUE(recorded_boxes().empty());
  EXPECT_TRUE(listeners_answer());

  // Provisioned from the resource directory, owner-executable.
  EXPECT_EQ(read_file(base::XRAY_BIN), read_file(resources / "xray"));
  EXPECT_TRUE(file_mode(base::XRAY_BIN) & S_IXUSR);
  EXPECT_TRUE(file_exists(state_file("geoip.dat")));
  EXPECT_TRUE(file_exists(state_file("geosite.dat")));

  const auto cores = live_cores();
  ASSERT_EQ(cores.size(), 1u);
  const std::string proc = "/proc/" + std::to_string(cores[0].pid);
  EXPECT_EQ(cores[0].cmdline, base::XRAY_BIN + " run -c " + base::CONFIG_FILE);
  EXPECT_EQ(fs::read_symlink(proc + "/cwd").string(), base::CONFIG_DIR);
  // Both its outputs go to one file in the state directory, which this process does not keep
  // open: nothing of it passes to a later child, and it outlives an exec of this process.
  EXPECT_EQ(fs::read_symlink(proc + "/fd/1").string(), base::XRAY_LOG);
  EXPECT_EQ(fs::read_symlink(proc + "/fd/2").string(), base::XRAY_LOG);
  for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    EXPECT_NE(fs::read_symlink(fd.path(), ec).string(), base::XRAY_LOG) << fd.path();
  }
  // The banner is in it once the core runs.
  EXPECT_TRUE(test_support::wait_until(
      [] { return read_file(base::XRAY_LOG).rfind("Xray ", 0) == 0; }, std::chrono::seconds(5)));
  for (const auto& fd : fs::directory_iterator(proc + "/fd")) {
    std::error_code ec;
    EXPECT_NE(fs::read_symlink(fd.path(), ec).string(), marker) << fd.path();
  }

  EXPECT_FALSE(core::manage_xray(core::CoreAction::stop));
  EXPECT_TRUE(test_support::wait_until(ports_closed, std::chrono::seconds(10)));
  EXPECT_TRUE(test_support::wait_until([&] { return process_gone_or_zombie(cores[0].pid); },
                                       std::chrono::seconds(10)));
  // Two stops in a row are harmless.
  EXPECT_NO_THROW(core::manage_xray(core::CoreAction::stop));
  EXPECT_NO_THROW(core::manage_xray(core::CoreAction::stop));
}

TEST_F(CoreControl, StartWhileRunningReplacesTheCore) {
  ASSERT_TRUE(core::manage_xray(core::CoreAction::start));
  const auto first = live_cores();
  ASSERT_EQ(first.size(), 1u);
  ASSERT_TRUE(core::manage_xray(core::CoreAction::start));
  EXPECT_TRUE(process_gone_or_zombie(first[0].pid) ||
              test_support::wait_until([&] { return process_gone_or_zombie(first[0].pid); },
                                       std::chrono::seconds(10)));
  const auto second = live_cores();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(second[0].pid, first[0].pid);
  EXPECT_TRUE(listeners_answer());
}

TEST_F(CoreControl, RejectedDocumentGivesFalseWithoutABox) {
  write_file(base::CONFIG_FILE, "{\"inbounds\": 1}", 0600);
  const core::StartOutcome outcome = core::start_xray();
  EXPECT_FALSE(outcome.running);
  // The core's own reason, which it gives on standard output after its banner.
  EXPECT_EQ(outcome.cause.rfind("Failed to start: ", 0), 0u) << outcome.cause;
  EXPECT_NE(outcome.cause.find("outbounds"), std::string::npos) << outcome.cause;
  EXPECT_TRUE(recorded_boxes().empty());
  // The ended core has been reaped by the life check: nothing of it is left.
  EXPECT_TRUE(core_children().empty());
  EXPECT_NO_THROW(core::manage_xray(core::CoreAction::stop));
  EXPECT_TRUE(ports_closed());
}

TEST_F(CoreControl, ARunningCoreNeverBlocksOnItsOutputWhichStaysBounded) {
  // A core that writes far more than a pipe holds on both its outputs once it runs.
  const std::string marker = home / "wrote-it-all";
  fs::remove(resources / "xray");
  write_file(
      resources / "xray",
      "#!/bin/sh\nsleep 0.5\nhead -c 1048576 /dev/zero\nhead -c 1048576 /dev/zero >&2\n: > '" +
          marker + "'\nexec sleep 60\n",
      0755);
  ASSERT_TRUE(core::manage_xray(core::CoreAction::start));
  ASSERT_TRUE(
      test_support::wait_until([&] { return file_exists(marker); }, std::chrono::seconds(20)))
      << "the core is stuck writing its output";
  // The life check finds it over its bound and empties it; the core goes on.
  EXPECT_GT(fs::file_size(base::XRAY_LOG), 1u << 20);
  EXPECT_TRUE(core::core_running());
  EXPECT_EQ(fs::file_size(base::XRAY_LOG), 0u);
}

TEST_F(CoreControl, StopNeverSignalsAReusedPidOfAnEndedCore) {
  // A core that notes its pid and exits at once.
  const std::string pid_file = home / "core.pid";
  fs::remove(resources / "xray");
  write_file(resources / "xray", "#!/bin/sh\necho $$ > '" + pid_file + "'\nexit 1\n", 0755);
  ASSERT_FALSE(core::manage_xray(core::CoreAction::start));
  EXPECT_TRUE(recorded_boxes().empty());
  const pid_t ended = std::stoi(read_file(pid_file));

  // Hand the ended core's pid to a process of ours, then stop: that process must live on.
  if (!std::ofstream("/proc/sys/kernel/ns_last_pid"))
    GTEST_SKIP() << "pids cannot be steered here (needs root)";
  std::unique_ptr<test_support::Child> decoy;
  for (int attempt = 0; attempt < 20 && !decoy; ++attempt) {
    std::ofstream("/proc/sys/kernel/ns_last_pid") << ended - 1;
    auto child = std::make_unique<test_support::Child>(std::vector<std::string>{"sleep", "30"});
    if (child->pid == ended) decoy = std::move(child);
  }
  ASSERT_TRUE(decoy) << "could not give pid " << ended << " to a decoy";
  core::manage_xray(core::CoreAction::stop);
  EXPECT_EQ(decoy->wait(std::chrono::milliseconds(500)), -1) << "the decoy was signalled";
}

struct SpawnFailure {
  const char* name;
  bool core_is_directory;  // otherwise there is no core at all
};

class CoreSpawnFailure : public CoreFixture, public ::testing::WithParamInterface<SpawnFailure> {};

TEST_P(CoreSpawnFailure, ShowsTheBoxAfterTheLockAndAnswersFalse) {
  fs::remove(resources / "xray");
  if (GetParam().core_is_directory) fs::create_directories(base::XRAY_BIN);
  // The box is requested with the core lock released: a stop run from inside it completes.
  auto stop_done = std::make_shared<std::promise<void>>();
  auto stopped = stop_done->get_future();
  core::set_boxes({.error = [&](const std::string& title, const std::string& text) {
    {
      std::lock_guard<std::mutex> lock(boxes_mutex);
      boxes.emplace_back(title, text);
    }
    std::thread([stop_done] {
      core::manage_xray(core::CoreAction::stop);
      stop_done->set_value();
    }).detach();
    EXPECT_EQ(stopped.wait_for(std::chrono::seconds(30)), std::future_status::ready)
        << "the core lock is still held while the box shows";
    return true;
  }});
  EXPECT_FALSE(core::manage_xray(core::CoreAction::start));
  const auto shown = recorded_boxes();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].first, "Error");
  EXPECT_EQ(shown[0].second.rfind("Start Xray Failed: ", 0), 0u) << shown[0].second;
  EXPECT_GT(shown[0].second.size(), std::string("Start Xray Failed: ").size());
  EXPECT_TRUE(core_children().empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, CoreSpawnFailure,
                         ::testing::Values(SpawnFailure{"Missing", false},
                                           SpawnFailure{"NotRunnable", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CoreControl, StartTakesANewCoreOfAnotherSizeAndKeepsRuleData) {
  ASSERT_TRUE(core::manage_xray(core::CoreAction::start));
  const std::string rule_data = read_file(state_file("geoip.dat"));
  write_file(resources / "geoip.dat", "other rule data", 0644);
  // A core of another size in the resource directory: the stand-in with bytes appended.
  std::string bigger = read_file(resources / "xray") + std::string(64, '\0');
  write_file(resources / "xray", bigger, 0755);
  core::manage_xray(core::CoreAction::stop);
  ASSERT_TRUE(
      test_support::wait_until([] { return live_cores().empty(); }, std::chrono::seconds(10)));
  EXPECT_TRUE(core::manage_xray(core::CoreAction::start));
  EXPECT_EQ(read_file(base::XRAY_BIN), bigger);
  EXPECT_EQ(read_file(state_file("geoip.dat")), rule_data);
}

TEST_F(CoreControl, CoreLeftByAnEarlierRunIsEndedByTheFirstStop) {
  core::ensure_xray_binary(resources.path);
  test_support::Child left({base::XRAY_BIN, "run", "-c", base::CONFIG_FILE});
  ASSERT_TRUE(test_support::wait_until(listeners_answer, std::chrono::seconds(10)));
  core::manage_xray(core::CoreAction::stop);
  // Ended, and reaped, by the time the stop returns: the next start finds the ports free.
  EXPECT_TRUE(ended_and_reaped(left)) << "the earlier core still runs";
  EXPECT_FALSE(test_support::port_open(1080));
}

TEST_F(CoreControl, CoreLeftByAnEarlierRunIsEndedByTheFirstStart) {
  core::ensure_xray_binary(resources.path);
  test_support::Child left({base::XRAY_BIN, "run", "-c", base::CONFIG_FILE});
  ASSERT_TRUE(test_support::wait_until(listeners_answer, std::chrono::seconds(10)));
  core::manage_xray(core::CoreAction::start);
  EXPECT_TRUE(ended_and_reaped(left)) << "the earlier core still runs";
}

// The start's take-over: a core of this process's own (as after an update's restart) is kept
// when the caller says so, and every other core from the state directory is ended, whether a
// child of this process or not.
TEST_F(CoreControl, TakeOverKeepsOnlyAnAdoptedChildCore) {
  core::ensure_xray_binary(resources.path);
  for (const bool adopt : {true, false}) {
    SCOPED_TRACE(adopt ? "adopted" : "not adopted");
    test_support::Child child({base::XRAY_BIN, "run", "-c", base::CONFIG_FILE});
    ASSERT_TRUE(test_support::wait_until(listeners_answer, std::chrono::seconds(10)));
    bool asked = false;
    EXPECT_EQ(core::take_over_cores([&] { return asked = true, adopt; }), adopt);
    EXPECT_TRUE(asked);
    EXPECT_EQ(core::core_running(), adopt);
    EXPECT_EQ(ended_and_reaped(child), !adopt);
    // An adopted core is the one every stop ends.
    core::manage_xray(core::CoreAction::stop);
    EXPECT_TRUE(ended_and_reaped(child));
    EXPECT_FALSE(core::core_running());
  }
}

TEST_F(CoreControl, TakeOverEndsACoreThatIsNotOurChild) {
  core::ensure_xray_binary(resources.path);
  // Started through a shell that ends at once: its parent is no longer this process.
  test_support::Child shell(
      {"sh", "-c", "\"$0\" run -c \"$1\" >/dev/null 2>&1 &", base::XRAY_BIN, base::CONFIG_FILE});
  ASSERT_EQ(shell.wait(std::chrono::seconds(10)), 0);
  ASSERT_TRUE(test_support::wait_until(listeners_answer, std::chrono::seconds(10)));
  ASSERT_TRUE(core_children().empty());
  bool asked = false;
  EXPECT_FALSE(core::take_over_cores([&] { return asked = true; }));
  EXPECT_FALSE(asked);
  EXPECT_TRUE(ports_closed());
}

TEST_F(CoreControl, ACoreSlowToEndIsWaitedForThenKilled) {
  // (seconds the core takes to end after SIGTERM, seconds it ignores SIGTERM for good)
  for (const char* on_term : {"sleep 1; exit 0", ""}) {
    SCOPED_TRACE(on_term);
    const std::string script = home / "slow-core.sh";
    test_support::write_file(
        script, std::string("trap '") + on_term + "' TERM\nwhile :; do sleep 0.05; done\n", 0755);
    test_support::Child left({"bash", "-c", "exec -a \"$0\" bash \"$1\"",
                              base::XRAY_BIN + " run -c " + base::CONFIG_FILE, script});
    ASSERT_TRUE(test_support::wait_until(
        [&] { return proc_cmdline(left.pid).rfind(base::XRAY_BIN + " run -c", 0) == 0; },
        std::chrono::seconds(10)));
    core::manage_xray(core::CoreAction::stop);
    // Gone (not a zombie) when the stop returns, however long it took to end.
    EXPECT_TRUE(ended_and_reaped(left));
  }
}

TEST_F(CoreControl, NoZombiesPileUp) {
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(core::manage_xray(core::CoreAction::start)) << i;
    if (i % 2) core::manage_xray(core::CoreAction::stop);
  }
  core::manage_xray(core::CoreAction::stop);
  ASSERT_TRUE(
      test_support::wait_until([] { return live_cores().empty(); }, std::chrono::seconds(10)));
  core::manage_xray(core::CoreAction::stop);
  EXPECT_TRUE(core_children().empty()) << core_children().size() << " zombies";
}

TEST_F(CoreControl, MissingPkillPassesOnAndLeavesNoHandle) {
  ASSERT_TRUE(core::manage_xray(core::CoreAction::start));
  const auto running = live_cores();
  ASSERT_EQ(running.size(), 1u);
  {
    test_support::TempDir empty;
    test_support::ScopedEnv path("PATH", empty.path.c_str());
    EXPECT_THROW(core::manage_xray(core::CoreAction::stop), std::runtime_error);
    EXPECT_THROW(core::manage_xray(core::CoreAction::start), std::runtime_error);
  }
  // The known core was still sent SIGTERM before pkill failed, and nothing new was spawned.
  EXPECT_TRUE(
      test_support::wait_until([] { return live_cores().empty(); }, std::chrono::seconds(10)));
}

// ---------------------------------------------------------------------------------------
// A state directory whose path holds regular-expression metacharacters.

struct OddHome : CoreFixture {
  std::string home_path() override { return home / "a+b (c)"; }
};

TEST_F(OddHome, StopMatchesThePathLiterally) {
  core::ensure_xray_binary(resources.path);
  test_support::Child left({base::XRAY_BIN, "run", "-c", base::CONFIG_FILE});
  ASSERT_TRUE(test_support::wait_until(listeners_answer, std::chrono::seconds(10)));
  // A process whose command line the path would match if read as a pattern.
  const std::string lookalike = home / "ab c/.config/verarovuv/xray run -c x";
  test_support::Child other({"bash", "-c", "exec -a \"$0\" sleep 30", lookalike});
  ASSERT_TRUE(test_support::wait_until(
      [&] { return proc_cmdline(other.pid).rfind(lookalike, 0) == 0; }, std::chrono::seconds(10)));

  core::manage_xray(core::CoreAction::stop);
  EXPECT_TRUE(ended_and_reaped(left)) << "the core was not matched";
  EXPECT_TRUE(other.running()) << "an unrelated process was matched";
}

}  // namespace
