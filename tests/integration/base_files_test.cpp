// The durable copy into place on real file systems: a whole copy with its mode and content, a
// copy left by a crash or a link under the temporary name, and failures while reading,
// writing (a small tmpfs that fills up, in a mount namespace of this test's own) and renaming,
// each of which leaves the destination byte for byte as it was and no temporary file behind.
#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/files.h"
#include "tests/support/support.h"

namespace {

using base::CopyFailure;
using test_support::file_exists;
using test_support::file_mode;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

// Directory iteration has no fixed order, so the names are sorted before they are compared with
// literal lists. Dot files are listed too, so a leftover temporary file shows up.
std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Source content longer than one read, so the copy loops.
std::string patterned(std::size_t size) {
  // The letters run from 'a' to 'w' and start again at index 23. Since 23 does not divide a power
  // of two, a lost or repeated block shifts what follows: 4096 % 23 is 2, so the text after a lost
  // 4096-byte block is two letters off.
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + i % 23);
  return s;
}

// An open descriptor that closes when the object goes.
struct Fd {
  // A failed open leaves fd at -1, which the destructor skips. The mode 0600 matters only when
  // flags contain O_CREAT.
  explicit Fd(const std::string& path, int flags = O_RDONLY | O_CLOEXEC)
      : fd(::open(path.c_str(), flags, 0600)) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  // A copy would close the same number twice, and by then the number might belong to another open
  // file.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int fd;
};

// The temporary paths the hooks were given.
struct Seen {
  std::vector<std::string> created, renamed;
  // The hooks hold a pointer to this object, so it must outlive them. The path is recorded before
  // the open, so a failed attempt is listed too.
  base::CopyHooks hooks() {
    base::CopyHooks h;
    h.create_temporary = [this](std::string& t) {
      created.push_back(t);
      return base::open_temporary(t);
    };
    h.before_rename = [this](const std::string& t) { renamed.push_back(t); };
    return h;
  }
};

TEST(CopyIntoPlace, ReplacesTheDestinationWithTheWholeCopyAndItsMode) {
  TempDir dir;
  const std::string content = patterned(300000);
  write_file(dir / "source", content, 0600);
  write_file(dir / "destination", "old", 0644);
  const Fd in(dir / "source");
  ASSERT_GE(in.fd, 0);
  // Starting at offset 7 shows two things: the copy still begins at byte 0, since the whole
  // content is expected below, and the caller's offset is still 7 afterwards.
  ASSERT_EQ(::lseek(in.fd, 7, SEEK_SET), 7);
  Seen seen;
  std::string at_rename;
  int mode_at_rename = -1;
  base::CopyHooks hooks = seen.hooks();
  // This replaces the recording hook, so it has to add to renamed itself. The temporary file is
  // examined here because its name is gone once the rename is done.
  hooks.before_rename = [&](const std::string& t) {
    seen.renamed.push_back(t);
    at_rename = read_file(t);
    mode_at_rename = file_mode(t);
  };
  // 0100750 is a full st_mode with the regular-file bit, of which only 0750 should reach the file.
  // It differs from the source's 0600 and the old destination's 0644, so the mode can only come
  // from this argument.
  EXPECT_EQ(base::copy_into_place(in.fd, "source", dir / "destination", 0100750, hooks),
            std::nullopt);
  EXPECT_EQ(read_file(dir / "destination"), content);
  EXPECT_EQ(file_mode(dir / "destination"), 0750);
  EXPECT_EQ(names_in(dir.path), (std::vector<std::string>{"destination", "source"}));
  EXPECT_EQ(::lseek(in.fd, 0, SEEK_CUR), 7) << "the source's offset was moved";
  // The temporary file sits beside the destination because rename cannot cross file systems.
  const std::string temp = dir / ".verarovuv_new.destination";
  EXPECT_EQ(base::temporary_path(dir / "destination"), temp);
  EXPECT_EQ(seen.created, std::vector<std::string>{temp});
  EXPECT_EQ(seen.renamed, std::vector<std::string>{temp});
  EXPECT_EQ(at_rename, content) << "renamed before the copy was whole";
  EXPECT_EQ(mode_at_rename, 0750);
}

TEST(CopyIntoPlace, OverwritesACopyLeftByACrashAndNeverWritesThroughALink) {
  TempDir dir;
  write_file(dir / "source", "new", 0640);
  write_file(dir / "destination", "old", 0600);
  const Fd in(dir / "source");
  {
    SCOPED_TRACE("a longer copy left by a crash");
    // The leftover is longer than the new content, so a copy that did not truncate it would end up
    // as "newt by a crash, longer than new".
    write_file(dir / ".verarovuv_new.destination", "left by a crash, longer than new", 0600);
    EXPECT_EQ(base::copy_into_place(in.fd, "source", dir / "destination", 0640), std::nullopt);
    EXPECT_EQ(read_file(dir / "destination"), "new");
    EXPECT_EQ(names_in(dir.path), (std::vector<std::string>{"destination", "source"}));
  }
  {
    SCOPED_TRACE("a link under the temporary name");
    write_file(dir / "elsewhere", "kept", 0600);
    write_file(dir / "destination", "old", 0600);
    // ELOOP is what an open that refuses to follow links reports for a link in the last place of
    // the path. The failure therefore comes at the create step, before a byte is written.
    std::filesystem::create_symlink(dir / "elsewhere", dir / ".verarovuv_new.destination");
    const std::optional<CopyFailure> failure =
        base::copy_into_place(in.fd, "source", dir / "destination", 0640);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->step, CopyFailure::Step::create);
    EXPECT_EQ(failure->error, ELOOP);
    EXPECT_EQ(failure->text(), dir / "destination" + ": " + std::strerror(ELOOP));
    EXPECT_EQ(read_file(dir / "elsewhere"), "kept");
    EXPECT_EQ(read_file(dir / "destination"), "old");
  }
}

// In a directory others may write in, the caller makes a uniquely named file exclusively: a
// hard link planted under the fixed name is never written through.
TEST(CopyIntoPlace, AUniqueTemporaryFileLeavesWhatIsPlantedUnderTheFixedName) {
  TempDir dir;
  write_file(dir / "source", "new", 0640);
  write_file(dir / "destination", "old", 0600);
  write_file(dir / "victim", "kept", 0600);
  // Unlike a symbolic link, a hard link is an ordinary file to open, so refusing to follow links
  // would not protect the victim.
  ASSERT_EQ(::link((dir / "victim").c_str(), base::temporary_path(dir / "destination").c_str()), 0)
      << std::strerror(errno);
  const Fd in(dir / "source");
  std::string made;
  base::CopyHooks hooks;
  // The path comes by reference: g_mkstemp_full fills in the X's in place, and the copy then
  // renames the file under the changed name.
  hooks.create_temporary = [&made](std::string& t) {
    t += ".XXXXXX";
    const int fd = g_mkstemp_full(t.data(), O_WRONLY | O_CLOEXEC, 0600);
    made = t;
    return fd;
  };
  EXPECT_EQ(base::copy_into_place(in.fd, "source", dir / "destination", 0640, hooks), std::nullopt);
  EXPECT_EQ(read_file(dir / "destination"), "new");
  EXPECT_EQ(read_file(dir / "victim"), "kept");
  EXPECT_FALSE(file_exists(made)) << "renamed, so gone under its own name";
  EXPECT_EQ(names_in(dir.path), (std::vector<std::string>{".verarovuv_new.destination",
                                                          "destination", "source", "victim"}));
}

// A failed copy: the reason, the destination as it was, and the temporary file gone.
struct FailureCase {
  const char* name;
  CopyFailure::Step step;
  int error;
};

// Expects a destination written with mode 0600 and one attempt at a temporary file. The size is
// asserted, not just expected, because created[0] is read next.
void expect_untouched(const TempDir& dir, const std::string& before, const Seen& seen) {
  EXPECT_EQ(read_file(dir / "destination"), before);
  EXPECT_EQ(file_mode(dir / "destination"), 0600);
  ASSERT_EQ(seen.created.size(), 1u);
  EXPECT_FALSE(file_exists(seen.created[0])) << "the temporary file was left";
}

TEST(CopyIntoPlace, AFailureLeavesTheDestinationAsItWasAndNoTemporaryFile) {
  TempDir dir;
  // The destination is written only in the first block. The later blocks reuse it, so each failure
  // must leave it intact for the next one.
  const std::string before = patterned(5000);
  write_file(dir / "source", patterned(100000), 0600);
  {
    SCOPED_TRACE("the source cannot be read (a directory)");
    write_file(dir / "destination", before, 0600);
    // A directory opens read-only without error and fails only when read, with EISDIR, so the
    // temporary file already exists and has to be removed.
    const Fd in(dir.path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    Seen seen;
    const auto failure =
        base::copy_into_place(in.fd, "the source", dir / "destination", 0644, seen.hooks());
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->step, CopyFailure::Step::read);
    EXPECT_EQ(failure->text(), std::string("the source: ") + std::strerror(EISDIR));
    EXPECT_TRUE(seen.renamed.empty());
    expect_untouched(dir, before, seen);
  }
  {
    SCOPED_TRACE("the temporary file goes before the rename (a close meanwhile)");
    const Fd in(dir / "source");
    Seen seen;
    base::CopyHooks hooks = seen.hooks();
    // With its source name unlinked, the rename fails with ENOENT, and the failure names the
    // destination as its file.
    hooks.before_rename = [](const std::string& t) { ::unlink(t.c_str()); };
    const auto failure = base::copy_into_place(in.fd, "source", dir / "destination", 0644, hooks);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->step, CopyFailure::Step::rename);
    EXPECT_EQ(failure->error, ENOENT);
    EXPECT_EQ(failure->file, dir / "destination");
    expect_untouched(dir, before, seen);
  }
  {
    SCOPED_TRACE("what the hook before the rename throws passes through");
    const Fd in(dir / "source");
    Seen seen;
    base::CopyHooks hooks = seen.hooks();
    // The temporary file must be removed on the way out of an exception as well, not just when a
    // failure is returned.
    hooks.before_rename = [](const std::string&) { throw std::runtime_error("hook"); };
    EXPECT_THROW(base::copy_into_place(in.fd, "source", dir / "destination", 0644, hooks),
                 std::runtime_error);
    expect_untouched(dir, before, seen);
  }
  {
    SCOPED_TRACE("the destination's directory is gone");
    const Fd in(dir / "source");
    const auto failure = base::copy_into_place(in.fd, "source", dir / "gone/destination", 0644);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->step, CopyFailure::Step::create);
    EXPECT_EQ(failure->error, ENOENT);
  }
  // This also covers the block above, which records no temporary path.
  EXPECT_EQ(names_in(dir.path), (std::vector<std::string>{"destination", "source"}));
}

TEST(CopyIntoPlace, AFullFileSystemLeavesTheDestinationAsItWas) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a file system needs root";
  TempDir dir, small;
  ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << std::strerror(errno);
  // Mounts made private keep the tmpfs below from spreading to the parent namespace, which shared
  // propagation would allow even after unshare.
  ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0)
      << std::strerror(errno);
  // With 4 KiB pages, the old destination's 20000 bytes take 20480 of the 65536, leaving 45056.
  // The 200000-byte copy therefore starts and runs out of space partway.
  ASSERT_EQ(::mount("tmpfs", small.path.c_str(), "tmpfs", 0, "size=64k"), 0)
      << std::strerror(errno);
  const std::string before = patterned(20000);
  write_file(small / "destination", before, 0600);
  write_file(dir / "source", patterned(200000), 0644);
  const Fd in(dir / "source");
  Seen seen;
  const auto failure =
      base::copy_into_place(in.fd, "source", small / "destination", 0644, seen.hooks());
  // The state is gathered before the unmount and judged after it, because a failed ASSERT returns
  // at once and would leave the tmpfs mounted. If the destination were lost, after would stay
  // empty and differ from before.
  const std::vector<std::string> left = names_in(small.path);
  std::string after;
  if (file_exists(small / "destination")) after = read_file(small / "destination");
  ::umount2(small.path.c_str(), MNT_DETACH);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->step, CopyFailure::Step::write);
  EXPECT_EQ(failure->error, ENOSPC);
  // The text names the destination the caller asked for, while the temporary path is kept in a
  // field of its own.
  EXPECT_EQ(failure->text(), small / "destination" + ": No space left on device");
  EXPECT_EQ(failure->temporary, small / ".verarovuv_new.destination");
  EXPECT_EQ(after, before);
  EXPECT_EQ(left, std::vector<std::string>{"destination"});
  EXPECT_EQ(seen.created, std::vector<std::string>{small / ".verarovuv_new.destination"});
  EXPECT_TRUE(seen.renamed.empty());
}

TEST(WriteAll, WritesEverythingInBoundedPieces) {
  TempDir dir;
  const std::string content = patterned(50000);
  const Fd out(dir / "out", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC);
  ASSERT_GE(out.fd, 0);
  // 50000 bytes in pieces of at most 4096 make twelve full pieces and a last one of 848, so the
  // end of the data is not on a piece boundary.
  EXPECT_EQ(base::write_all(out.fd, content.data(), content.size(), 4096), 0);
  EXPECT_EQ(read_file(dir / "out"), content);
  const Fd read_only(dir / "out");
  // A failure comes back as the errno value itself, here EBADF for writing to a read-only
  // descriptor, and success as 0.
  EXPECT_EQ(base::write_all(read_only.fd, content.data(), content.size()), EBADF);
}

}  // namespace
