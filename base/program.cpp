#include "base/program.h"

#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string_view>
#include <system_error>

namespace base {

namespace {

constexpr const char SELF_EXE[] = "/proc/self/exe";
// What the kernel appends to the link's target once the running file has been unlinked.
constexpr std::string_view UNLINKED_MARK = " (deleted)";

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

Candidate classify_on_disk(const std::string& path) {
  struct stat st {};
  // stat and access follow links, as the shell's search does.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(path.c_str(), X_OK) != 0)
    return Candidate::absent;
  struct stat self {};
  if (::stat(SELF_EXE, &self) != 0) return Candidate::other_file;
  if (same_file(st, self)) return Candidate::running_file;
  // A package upgrade renames the new file over the running one: a candidate that leads to
  // where the running file was is the way the program was started.
  if (self.st_nlink == 0) {
    std::error_code ec;
    const std::filesystem::path target = std::filesystem::canonical(path, ec);
    if (!ec && target == executable_path()) return Candidate::running_file;
  }
  return Candidate::other_file;
}

// path made absolute against working_dir and normalised lexically; nullopt when the working
// directory is needed but unknown.
std::optional<std::string> absolute(const std::string& path,
                                    const std::optional<std::string>& working_dir) {
  std::filesystem::path p(path);
  if (p.is_relative()) {
    if (!working_dir) return std::nullopt;
    p = std::filesystem::path(*working_dir) / p;
  }
  return p.lexically_normal().string();
}

}  // namespace

std::string executable_path() {
  std::error_code ec;
  std::string exe = std::filesystem::read_symlink(SELF_EXE, ec).string();
  if (ec) return {};
  // Only an unlinked file carries the mark; a file whose own name ends so keeps it.
  if (exe.ends_with(UNLINKED_MARK) && running_file_replaced())
    exe.resize(exe.size() - UNLINKED_MARK.size());
  return exe;
}

bool running_file_replaced() {
  struct stat self {};
  return ::stat(SELF_EXE, &self) == 0 && self.st_nlink == 0;
}

bool is_running_file(const std::string& path) {
  struct stat st {
  }, self{};
  return ::stat(path.c_str(), &st) == 0 && ::stat(SELF_EXE, &self) == 0 && same_file(st, self);
}

std::string choose_program_path(const std::string& first_word,
                                const std::optional<std::string>& path_value,
                                const std::optional<std::string>& working_dir,
                                const std::function<Candidate(const std::string&)>& classify,
                                const std::string& running_file) {
  if (first_word.empty()) return running_file;
  if (first_word.find('/') != std::string::npos)
    return absolute(first_word, working_dir).value_or(running_file);
  if (!path_value) return running_file;
  std::string found = running_file;
  // Split by hand: an empty PATH is one empty entry, where g_strsplit gives none.
  for (std::size_t start = 0;;) {
    const std::size_t end = path_value->find(':', start);
    const std::string entry = path_value->substr(start, end - start);
    // An empty entry names the working directory, as in the shell.
    const std::optional<std::string> candidate =
        absolute((entry.empty() ? "." : entry) + "/" + first_word, working_dir);
    const Candidate kind = candidate ? classify(*candidate) : Candidate::absent;
    if (kind != Candidate::absent) {
      // The shell ran the first executable it found; another file there means the start went
      // some other way (an explicit argv[0], say), so only the running file itself is trusted.
      if (kind == Candidate::running_file) found = *candidate;
      break;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return found;
}

std::string program_path() {
  const std::string first = command_line.empty() ? std::string() : command_line.front();
  const char* path_value = g_getenv("PATH");
  std::error_code ec;
  // A working directory removed since makes current_path fail; the error code keeps that
  // from throwing.
  const std::filesystem::path cwd = std::filesystem::current_path(ec);
  const std::optional<std::string> working_dir =
      ec ? std::nullopt : std::optional<std::string>(cwd.string());
  return choose_program_path(first,
                             path_value ? std::optional<std::string>(path_value) : std::nullopt,
                             working_dir, classify_on_disk, executable_path());
}

}  // namespace base
