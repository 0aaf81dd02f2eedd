// Reading and checking the configuration document and the rule data files. Anything the
// stand-in cannot use is refused with a reason, so that a faulty document is noticed at
// start and not as strange routing later.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <stdexcept>

#include "tools/xray_standin/standin.h"

namespace xray_standin {

namespace {

using nlohmann::json;
using RuleData = std::map<std::string, std::vector<std::string>>;

// Every refusal in this file is thrown from here as a runtime_error. Being noreturn, it lets
// functions end in a call to it without a return value.
[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

// The cast to unsigned char matters: tolower is undefined for the negative values a plain char can
// hold.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Carriage return counts as blank, so lines ending in CRLF read the same as others. Text that is
// all blank gives an empty string.
std::string trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r") - b + 1);
}

// The file's content; a failure names what was read, the path and the system's reason (a
// stream would read a directory as an empty file).
std::string read_whole(const std::string& path, const std::string& what) {
  // Opening a directory for reading succeeds; the read below then fails, and that is how a
  // directory gets reported.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail("cannot read " + what + " " + path + ": " + std::strerror(errno));
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    // A signal that interrupts the read is no failure, so the same read is tried again.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      // Kept before close(), which may overwrite errno and so change the reason reported.
      const int err = errno;
      ::close(fd);
      fail("cannot read " + what + " " + path + ": " + std::strerror(err));
    }
    if (got == 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return text;
}

// Returns a reference into obj, so obj must outlive it. Callers make sure that obj is an object
// first; where names the place in the document for the message.
const json& member(const json& obj, const char* key, const std::string& where) {
  const auto it = obj.find(key);
  if (it == obj.end()) fail(where + ": \"" + key + "\" is missing");
  return *it;
}

std::string text_member(const json& obj, const char* key, const std::string& where) {
  const json& v = member(obj, key, where);
  if (!v.is_string()) fail(where + ": \"" + key + "\" must be text");
  return v.get<std::string>();
}

// An empty array is refused like a wrong type, so a condition written in a rule names at least one
// entry.
std::vector<std::string> text_array(const json& v, const std::string& where) {
  if (!v.is_array() || v.empty()) fail(where + " must be a non-empty array of text");
  std::vector<std::string> out;
  for (const auto& e : v) {
    if (!e.is_string()) fail(where + " must be a non-empty array of text");
    out.push_back(e.get<std::string>());
  }
  return out;
}

// Rule data files are loaded on first use; the configuration's directory wins over the
// executable's, because the program copies them there.
struct DataFiles {
  // Searched in order; the first folder that holds the file is used.
  std::vector<std::string> dirs;
  // Parsed files by file name, each mapping a lower-case list name to its entries.
  std::map<std::string, RuleData> loaded;
};

// Gives the entries of one list, loading and parsing the file the first time it is asked for. The
// reference points into files.loaded, whose map nodes do not move, so loading a second file leaves
// it valid.
const std::vector<std::string>& rule_list(DataFiles& files, const std::string& file,
                                          const std::string& name) {
  auto it = files.loaded.find(file);
  if (it == files.loaded.end()) {
    std::optional<std::string> text;
    std::string found;
    for (const auto& dir : files.dirs) {
      const std::string path = (std::filesystem::path(dir) / file).string();
      // With an error code, exists() does not throw: a path that cannot be examined counts as
      // absent and the next folder is tried. A file that exists but cannot be read is an error and
      // does not fall through to the next folder.
      std::error_code ec;
      if (!std::filesystem::exists(path, ec)) continue;
      text = read_whole(path, "the rule data file");
      found = path;
      break;
    }
    if (!text) {
      std::string where;
      for (const auto& dir : files.dirs) where += (where.empty() ? "" : " or ") + dir;
      fail("rule data file " + file + " not found in " + where);
    }
    RuleData data;
    // A list may be spread over several lines: "ads: a.com" and "ADS: b.com" become one list "ads"
    // with both entries in file order.
    for (auto& [list, entries] : parse_rule_data(*text, found)) {
      auto& into = data[list];
      into.insert(into.end(), entries.begin(), entries.end());
    }
    it = files.loaded.emplace(file, std::move(data)).first;
  }
  // The parser stores names in lower case, so the name asked for is lowered too and "geoip:CN"
  // finds "cn".
  const auto list = it->second.find(lower(name));
  if (list == it->second.end()) fail("list \"" + name + "\" is not in " + file);
  return list->second;
}

// Adds the place to the parser's own reason, so a bad entry can be traced to its rule or to the
// list it came from.
void add_domain(Rule& rule, const std::string& entry, const std::string& where) {
  try {
    rule.domains.push_back(parse_domain_pattern(entry));
  } catch (const std::exception& e) {
    fail(where + ": " + e.what());
  }
}

void add_cidr(Rule& rule, const std::string& entry, const std::string& where) {
  Cidr c;
  if (!parse_cidr(entry, c)) fail(where + ": \"" + entry + "\" is not an IP address or CIDR block");
  rule.ips.push_back(c);
}

// Turns one rule object into a Rule, with data file lists expanded into their entries. tags must
// already hold every outbound, as a rule naming an unknown tag is refused.
Rule read_rule(const json& r, const std::string& where,
               const std::map<std::string, std::size_t>& tags, DataFiles& files) {
  if (!r.is_object()) fail(where + " must be an object");
  // A condition the stand-in does not know would silently widen the rule, so refuse it.
  static const std::set<std::string> known = {"type",     "domain",      "ip",
                                              "protocol", "outboundTag", "ruleTag"};
  for (const auto& [key, value] : r.items())
    if (!known.count(key)) fail(where + ": unsupported member \"" + key + "\"");
  if (text_member(r, "type", where) != "field") fail(where + ": \"type\" must be \"field\"");
  Rule rule;
  const std::string tag = text_member(r, "outboundTag", where);
  const auto t = tags.find(tag);
  if (t == tags.end()) fail(where + ": no outbound has the tag \"" + tag + "\"");
  // Kept as a position in Config::outbounds, not as a tag.
  rule.outbound = t->second;

  if (r.contains("domain")) {
    // Set apart from the entries: a data file list may be empty, and the rule then still has a
    // domain condition though domains holds nothing.
    rule.has_domain = true;
    for (const auto& entry : text_array(r["domain"], where + " \"domain\"")) {
      // True only when the entry begins with the prefix. The prefix has 8 characters, so
      // "geosite:cn" leaves "cn"; "geoip:" below has 6.
      if (entry.rfind("geosite:", 0) == 0) {
        for (const auto& e : rule_list(files, "geosite.dat", entry.substr(8)))
          add_domain(rule, e, "geosite.dat list \"" + entry.substr(8) + "\"");
      } else {
        add_domain(rule, entry, where);
      }
    }
  }
  if (r.contains("ip")) {
    rule.has_ip = true;
    for (const auto& entry : text_array(r["ip"], where + " \"ip\"")) {
      if (entry.rfind("geoip:", 0) == 0) {
        for (const auto& e : rule_list(files, "geoip.dat", entry.substr(6)))
          add_cidr(rule, e, "geoip.dat list \"" + entry.substr(6) + "\"");
      } else {
        add_cidr(rule, entry, where);
      }
    }
  }
  if (r.contains("protocol")) {
    // Only the presence of the condition is kept. The values are checked to be text and then
    // dropped.
    rule.has_protocol = true;
    text_array(r["protocol"], where + " \"protocol\"");
  }
  if (!rule.has_domain && !rule.has_ip && !rule.has_protocol)
    fail(where + " has no \"domain\", \"ip\" or \"protocol\" condition");
  return rule;
}

// Checks only: nothing read here is stored, and the caller keeps just the protocol and the tag.
void check_vless(const json& o, const std::string& where) {
  const json& settings = member(o, "settings", where);
  if (!settings.is_object()) fail(where + ": \"settings\" must be an object");
  const json& vnext = member(settings, "vnext", where + " settings");
  if (!vnext.is_array() || vnext.empty()) fail(where + ": \"vnext\" must be a non-empty array");
  for (const auto& server : vnext) {
    if (!server.is_object()) fail(where + ": a \"vnext\" entry must be an object");
    if (text_member(server, "address", where + " vnext").empty())
      fail(where + ": the server address is empty");
    const json& port = member(server, "port", where + " vnext");
    // The type is tested before the value is taken, so 443 passes while "443" and 443.0 are
    // refused.
    if (!port.is_number_integer() || port.get<long long>() < 1 || port.get<long long>() > 65535)
      fail(where + ": the server port must be a whole number from 1 to 65535");
    const json& users = member(server, "users", where + " vnext");
    if (!users.is_array() || users.empty()) fail(where + ": \"users\" must be a non-empty array");
    for (const auto& u : users) {
      if (!u.is_object()) fail(where + ": a user must be an object");
      // Called for its check alone; the id must be present and be text, but its form is not
      // examined.
      text_member(u, "id", where + " user");
    }
  }
  if (o.contains("streamSettings") && !o["streamSettings"].is_object())
    fail(where + ": \"streamSettings\" must be an object");
}

}  // namespace

std::vector<std::pair<std::string, std::vector<std::string>>> parse_rule_data(
    const std::string& text, const std::string& file_name) {
  std::vector<std::pair<std::string, std::vector<std::string>>> out;
  std::size_t pos = 0;
  // pos moves to one past each line end, so a last line without one is still read and the loop
  // then stops. Skipped lines are counted too, which keeps the reported number true to the file.
  for (int line_no = 1; pos <= text.size(); ++line_no) {
    const std::size_t end = std::min(text.find('\n', pos), text.size());
    const std::string line = trim(text.substr(pos, end - pos));
    pos = end + 1;
    if (line.empty() || line[0] == '#') continue;
    // The name ends at the first colon; entries may hold colons themselves (IPv6).
    const auto colon = line.find(':');
    // A line without a colon gets an empty name and is refused below, so the colon position is a
    // real one when the entries are read.
    const std::string name = colon == std::string::npos ? "" : lower(trim(line.substr(0, colon)));
    if (name.empty())
      fail(file_name + " line " + std::to_string(line_no) + ": expected \"NAME: ENTRY, ...\"");
    std::vector<std::string> entries;
    std::size_t p = colon + 1;
    // Empty entries are skipped: "a,,b," gives a and b, and a name with nothing after its colon
    // gives an empty list.
    while (p <= line.size()) {
      const std::size_t comma = std::min(line.find(',', p), line.size());
      const std::string entry = trim(line.substr(p, comma - p));
      if (!entry.empty()) entries.push_back(entry);
      p = comma + 1;
    }
    out.emplace_back(name, std::move(entries));
  }
  return out;
}

// Reads outbounds, then rules, then inbounds, and stops at the first fault. Rules need the
// outbound tags, so that order must stay.
Config load_config(const std::string& path, const std::string& exe_dir) {
  const std::string text = read_whole(path, "the configuration file");
  json doc;
  try {
    doc = json::parse(text);
  } catch (const json::exception& e) {
    fail(std::string("the configuration is not valid JSON: ") + e.what());
  }
  if (!doc.is_object()) fail("the configuration must be a JSON object");

  // The handler below catches errors of the JSON library only. The reasons thrown by fail() are
  // runtime_errors, which json::exception is not, so they pass through unchanged.
  try {
    Config config;
    if (doc.contains("log") && !doc["log"].is_object()) fail("\"log\" must be an object");

    const json& outbounds = member(doc, "outbounds", "configuration");
    if (!outbounds.is_array() || outbounds.empty()) fail("\"outbounds\" must be a non-empty array");
    // Maps each tag to its outbound's position. Every outbound is either added or ends the load,
    // so positions here and in config.outbounds agree.
    std::map<std::string, std::size_t> tags;
    for (std::size_t i = 0; i < outbounds.size(); ++i) {
      const json& o = outbounds[i];
      const std::string where = "outbound " + std::to_string(i + 1);
      if (!o.is_object()) fail(where + " must be an object");
      Outbound out;
      out.protocol = text_member(o, "protocol", where);
      if (out.protocol != "vless" && out.protocol != "freedom" && out.protocol != "blackhole")
        fail(where + ": unknown protocol \"" + out.protocol + "\"");
      if (out.protocol == "vless") check_vless(o, where);
      // A tag is optional, but no rule can name an outbound without one.
      if (o.contains("tag")) {
        out.tag = text_member(o, "tag", where);
        // emplace() does not replace an existing tag; its false result reveals the duplicate.
        if (!tags.emplace(out.tag, i).second)
          fail(where + ": the tag \"" + out.tag + "\" is used twice");
      }
      config.outbounds.push_back(out);
    }

    const json& routing = member(doc, "routing", "configuration");
    if (!routing.is_object()) fail("\"routing\" must be an object");
    // When the member is absent, the value that Config starts with stays.
    if (routing.contains("domainStrategy")) {
      config.domain_strategy = text_member(routing, "domainStrategy", "routing");
      if (config.domain_strategy != "AsIs" && config.domain_strategy != "IPIfNonMatch" &&
          config.domain_strategy != "IPOnDemand")
        fail("routing: unknown \"domainStrategy\" \"" + config.domain_strategy + "\"");
    }
    const json& rules = member(routing, "rules", "routing");
    if (!rules.is_array()) fail("routing: \"rules\" must be an array");
    DataFiles files;
    files.dirs.push_back(std::filesystem::path(path).parent_path().string());
    // A bare file name has an empty parent path, which here means the current folder.
    if (files.dirs[0].empty()) files.dirs[0] = ".";
    // The executable's folder comes second and is left out when it is unknown or the same text as
    // the first, so it is not searched or named twice.
    if (!exe_dir.empty() && exe_dir != files.dirs[0]) files.dirs.push_back(exe_dir);
    for (std::size_t i = 0; i < rules.size(); ++i)
      config.rules.push_back(read_rule(rules[i], "rule " + std::to_string(i + 1), tags, files));

    const json& inbounds = member(doc, "inbounds", "configuration");
    if (!inbounds.is_array() || inbounds.empty()) fail("\"inbounds\" must be a non-empty array");
    for (std::size_t i = 0; i < inbounds.size(); ++i) {
      const json& in = inbounds[i];
      const std::string where = "inbound " + std::to_string(i + 1);
      if (!in.is_object()) fail(where + " must be an object");
      Listener l;
      l.listen = text_member(in, "listen", where);
      // Parsed only to check the form; the listener keeps the address as text.
      Address a;
      if (!parse_address(l.listen, a)) fail(where + ": \"listen\" must be an IP address");
      const json& port = member(in, "port", where);
      if (!port.is_number_integer() || port.get<long long>() < 1 || port.get<long long>() > 65535)
        fail(where + ": \"port\" must be a whole number from 1 to 65535");
      // The range test above makes this narrowing lossless.
      l.port = static_cast<int>(port.get<long long>());
      l.protocol = text_member(in, "protocol", where);
      if (l.protocol != "socks" && l.protocol != "http")
        fail(where + ": unknown protocol \"" + l.protocol + "\"");
      config.inbounds.push_back(l);
    }
    return config;
  } catch (const json::exception& e) {
    fail(std::string("unusable configuration: ") + e.what());
  }
}

}  // namespace xray_standin
