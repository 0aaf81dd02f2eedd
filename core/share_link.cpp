#include "core/share_link.h"

#include <stdexcept>

#include "base/build_settings.h"
#include "base/console.h"
#include "base/constants.h"
#include "base/files.h"
#include "base/paths.h"
#include "base/utf8.h"

namespace core {

namespace {

// Eight characters long, the same number read_share_link cuts off the head; change both together.
constexpr char PREFIX[] = "vless://";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // Outside 0 to 15, so form_decode can tell a non-digit from the digit 0.
  return -1;
}

void report(const std::string& what) { base::write_line("Config Error: " + what); }

}  // namespace

std::string form_decode(const std::string& text) {
  // run gathers the bytes of neighbouring escapes, because one character may span several:
  // "%C3%A9" is a single "é" and would be ill-formed if each byte were checked alone.
  std::string out, run;
  const size_t n = text.size();
  for (size_t i = 0; i < n;) {
    if (text[i] == '%' && i + 2 < n && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      run += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 3;
      continue;
    }
    // A literal character ends the run, which must go out first to keep the order of the text.
    out += base::valid_utf8(run);
    run.clear();
    out += text[i] == '+' ? ' ' : text[i];
    ++i;
  }
  // Text that ends in an escape still has its last run waiting here.
  out += base::valid_utf8(run);
  return out;
}

std::map<std::string, std::string> parse_query(const std::string& query) {
  std::map<std::string, std::string> result;
  size_t start = 0;
  // With "<=", an empty query or a trailing "&" gives one last empty piece, which is skipped;
  // start then passes the size and the loop ends.
  while (start <= query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    const std::string piece = query.substr(start, end - start);
    start = end + 1;
    const size_t eq = piece.find('=');
    // Splitting comes before decoding, so "%26" or "%3D" inside a value cannot break it up. Only
    // the first "=" separates: "a=b=c" gives "a" the value "b=c".
    if (piece.empty() || eq == std::string::npos || eq + 1 == piece.size()) continue;
    // emplace leaves an existing name alone, so the first value wins. Empty values never get this
    // far, hence "sid=&sid=ab" yields "ab".
    result.emplace(form_decode(piece.substr(0, eq)), form_decode(piece.substr(eq + 1)));
  }
  return result;
}

std::string remove_www(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    if (text.compare(i, 4, "www.") == 0) {
      i += 4;
    } else {
      out += text[i++];
    }
  }
  return out;
}

LinkValues read_share_link(const std::string& link) {
  LinkValues v;
  const size_t at = link.find('@');
  const std::string head = link.substr(0, at);
  const std::string after_prefix = head.size() >= 8 ? head.substr(8) : std::string();
  v.user_id = after_prefix.substr(0, after_prefix.find("://"));

  // Must precede the search below: npos + 1 wraps to 0, and the label would be read from the
  // link's start.
  if (at == std::string::npos) throw std::runtime_error("the share link holds no \"@\"");
  const size_t label_end = link.find_first_of("@?:.", at + 1);
  v.server_label =
      link.substr(at + 1, label_end == std::string::npos ? std::string::npos : label_end - at - 1);

  const size_t q = link.find('?');
  if (q == std::string::npos) throw std::runtime_error("the share link holds no \"?\"");
  std::string query = link.substr(q + 1);
  // Parameters end at a second "?" or at "#", so a name after "#" does not run into the last
  // value.
  query = query.substr(0, query.find('?'));
  query = query.substr(0, query.find('#'));

  const auto params = parse_query(query);
  // parse_query drops empty values, so "sni=" takes the fallback just as a missing "sni" does.
  const auto value = [&](const char* name, const std::string& fallback) {
    const auto it = params.find(name);
    return it == params.end() ? fallback : it->second;
  };
  const std::string default_name = v.server_label + "." + base::SERVER_DOMAIN;
  v.public_key = value("pbk", base::DEFAULT_PUBLIC_KEY);
  v.short_id = value("sid", "");
  v.server_name = remove_www(value("sni", default_name));
  return v;
}

namespace {

using nlohmann::ordered_json;

// key names the field that is matched on, and tag must equal the tag of an outbound in
// config_document.
ordered_json routing_rule(const char* key, ordered_json match, const char* tag) {
  ordered_json r;
  r["type"] = "field";
  r[key] = std::move(match);
  r["outboundTag"] = tag;
  return r;
}

// Ads blocked, BitTorrent and the mainland's sites direct, the rest of the world proxied.
ordered_json routing() {
  ordered_json routing;
  routing["domainStrategy"] = "IPIfNonMatch";
  // The core takes the first rule that matches, so the ad rule has to stand before the broad
  // "geolocation-!cn" one. The geosite and geoip lists come from the data files that provisioning
  // places beside the core.
  routing["rules"] = ordered_json::array({
      routing_rule("domain", ordered_json::array({"geosite:category-ads-all"}), "block"),
      routing_rule("protocol", ordered_json::array({"bittorrent"}), "direct"),
      routing_rule("domain", ordered_json::array({"geosite:geolocation-!cn"}), "proxy"),
      routing_rule("ip", ordered_json::array({"geoip:cn", "geoip:private"}), "direct"),
  });
  return routing;
}

ordered_json listener(int port, const char* protocol) {
  ordered_json l;
  l["listen"] = base::LOCAL_HOST;
  l["port"] = port;
  l["protocol"] = protocol;
  return l;
}

// The server named by the link, reached over VLESS with REALITY.
ordered_json proxy_outbound(const LinkValues& v) {
  ordered_json user;
  user["id"] = v.user_id;
  user["encryption"] = "none";
  user["flow"] = "xtls-rprx-vision";
  ordered_json server;
  // The address is always the label under SERVER_DOMAIN, while serverName below may differ from it
  // when the link gives "sni".
  server["address"] = v.server_label + "." + base::SERVER_DOMAIN;
  server["port"] = 443;
  server["users"] = ordered_json::array({user});
  ordered_json reality;
  reality["show"] = false;
  reality["fingerprint"] = "chrome";
  reality["serverName"] = v.server_name;
  reality["publicKey"] = v.public_key;
  reality["shortId"] = v.short_id;
  reality["spiderX"] = "";
  ordered_json proxy;
  proxy["protocol"] = "vless";
  proxy["settings"]["vnext"] = ordered_json::array({server});
  proxy["streamSettings"]["network"] = "tcp";
  proxy["streamSettings"]["security"] = "reality";
  proxy["streamSettings"]["realitySettings"] = reality;
  proxy["tag"] = "proxy";
  return proxy;
}

ordered_json tagged_outbound(const char* protocol, const char* tag) {
  ordered_json outbound;
  outbound["protocol"] = protocol;
  outbound["tag"] = tag;
  return outbound;
}

}  // namespace

std::string config_document(const LinkValues& v) {
  ordered_json doc;
  doc["log"]["loglevel"] = "none";
  doc["routing"] = routing();
  doc["inbounds"] =
      ordered_json::array({listener(base::SOCKS_PORT, "socks"), listener(base::HTTP_PORT, "http")});
  // The proxy stands first because the core sends traffic that matches no rule to the first
  // outbound; reordering would change where that traffic goes.
  doc["outbounds"] = ordered_json::array({proxy_outbound(v), tagged_outbound("freedom", "direct"),
                                          tagged_outbound("blackhole", "block")});
  return doc.dump(4, ' ', true);
}

bool parse_and_write_config(const std::string& url_string) {
  // Looks at position 0 only. Another scheme gets false with no line printed, and a link that
  // passes is long enough for the fixed cut of the prefix.
  if (url_string.rfind(PREFIX, 0) != 0) return false;
  try {
    // Built in full before the file is touched, so an exception here keeps the previous
    // configuration.
    const std::string document = config_document(read_share_link(url_string));
    // Replaced whole and owner-only, so a reader sees the old or the new document.
    base::write_whole_file(base::CONFIG_FILE, document, 0600);
    return true;
  } catch (const std::exception& e) {
    report(e.what());
  } catch (...) {
    report("unknown failure");
  }
  return false;
}

bool parse_and_write_config(const nlohmann::json& value) {
  // Checked first because get<std::string>() throws on other types, and this call is outside the
  // try block of the text overload. A JSON null is reported as "null".
  if (!value.is_string()) {
    report(std::string("the share link is not text but ") + value.type_name());
    return false;
  }
  return parse_and_write_config(value.get<std::string>());
}

}  // namespace core
