// Verification of a downloaded build against minisign signatures made here, at test time,
// with the real minisign tool: the good signature passes; a changed file or trusted comment,
// another key, the legacy form, a damaged signature file and a signature naming another or an
// older version are each refused with a reason that names it.
#include <gtest/gtest.h>
#include <sodium.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/support.h"
#include "update/signature.h"

namespace {

using test_support::read_file;
using test_support::run_capture;
using test_support::TempDir;
using test_support::write_file;

// The offered version is newer only when the pieces are compared as numbers: 10 is greater than 9,
// while as plain text "1.0.10" would sort before "1.0.9".
const std::string CURRENT = "1.0.9";
const std::string OFFERED = "1.0.10";
// The literal is split after "\x7f" because the E of "ELF" is a hex digit and would be read as
// part of the escape. The length 21 is one byte plus the 20 of the second piece. With the 20000
// x's the content is 20021 bytes, so verify() hashes it in more than one piece.
const std::string PROGRAM = std::string(
                                "\x7f"
                                "ELF pretend program\n",
                                21) +
                            std::string(20000, 'x');

// The key pairs "build" and "other" and the pretend program are made once for the suite and shared
// through the static dir. sign() runs the real tool on them, with_line() and flip_byte() damage
// what it wrote, and verify() sends the result through the update code and turns a refusal into
// text that the tests can compare.
class Signatures : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new TempDir();
    make_key("build");
    make_key("other");
    write_file(*dir / "program", PROGRAM);
  }
  static void TearDownTestSuite() {
    delete dir;
    dir = nullptr;
  }

  // Writes name.pub and name.key into dir, which must exist by then. -W leaves the secret key
  // without a password, so neither this call nor sign() stops at a prompt.
  static void make_key(const std::string& name) {
    // Starts as a failure, so a status that is never filled in cannot pass for success.
    int status = -1;
    run_capture(
        {"minisign", "-G", "-W", "-f", "-p", *dir / (name + ".pub"), "-s", *dir / (name + ".key")},
        &status);
    ASSERT_EQ(status, 0) << "minisign -G failed; is minisign installed?";
  }

  // The base64 line of a public key file.
  static std::string public_line(const std::string& name) {
    // The file holds a comment line and then the key line, so the wanted text lies between the
    // first and the second line end. If the second is missing, the length becomes huge and substr
    // stops at the end of the text.
    const std::string text = read_file(*dir / (name + ".pub"));
    const size_t nl = text.find('\n');
    return text.substr(nl + 1, text.find('\n', nl + 1) - nl - 1);
  }

  // A ".minisig" made by minisign over file with key, trusted comment and extra flags.
  static std::string sign(const std::string& key, const std::string& comment,
                          const std::vector<std::string>& extra = {},
                          const std::string& file = "program") {
    // The counter gives each signature its own file, so several calls within one test do not write
    // over each other.
    const std::string out = *dir / ("sig" + std::to_string(++count) + ".minisig");
    std::vector<std::string> argv = {
        "minisign", "-S", "-s", *dir / (key + ".key"), "-m", *dir / file, "-x", out, "-t", comment};
    argv.insert(argv.end(), extra.begin(), extra.end());
    int status = -1;
    run_capture(argv, &status);
    // EXPECT rather than ASSERT, since ASSERT returns without a value and cannot be used in a
    // function that returns a string.
    EXPECT_EQ(status, 0) << "minisign -S failed";
    return read_file(out);
  }

  // Everything the update does with a signature, in its order; "" when accepted, else the
  // reason given.
  static std::string verify(const std::string& minisig, const std::string& content,
                            const std::string& offered = OFFERED,
                            const std::string& key_line = public_line("build")) {
    // The comment check comes before any hashing, so a signature file with several faults reports
    // the earliest one. Only runtime_error counts as a refusal; another exception type leaves this
    // function and fails the test.
    try {
      const update::PublicKey key = update::parse_public_key(key_line);
      const update::Signature sig = update::parse_signature(minisig);
      update::check_signature_comment(key, sig, offered, CURRENT);
      update::Hasher h;
      update::start_digest(h);
      // Feeds the digest in pieces of at most 8192 bytes: PROGRAM goes in as 8192, 8192 and 3637.
      // Empty content adds nothing, and the digest is finished straight away.
      for (size_t at = 0; at < content.size(); at += 8192)
        update::add_to_digest(h, content.data() + at, std::min<size_t>(8192, content.size() - at));
      update::check_file_signature(key, sig, update::finish_digest(h));
      return "";
    } catch (const std::runtime_error& e) {
      return e.what();
    }
  }

  // Splits at each line end and drops text after the last one. join() ends every line again, so
  // the two together give back a file whose last line is ended.
  static std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    size_t at = 0;
    for (size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
      out.push_back(text.substr(at, nl - at));
    return out;
  }
  static std::string join(const std::vector<std::string>& ls) {
    std::string out;
    for (const auto& l : ls) out += l + "\n";
    return out;
  }
  // The signature file with line i replaced.
  static std::string with_line(const std::string& minisig, size_t i, const std::string& line) {
    std::vector<std::string> ls = lines(minisig);
    // at() throws for a line that does not exist, so a wrong index cannot go unnoticed.
    ls.at(i) = line;
    return join(ls);
  }
  // The base64 line with one decoded byte changed.
  static std::string flip_byte(const std::string& b64, size_t index) {
    // The base64 length is more than the decoded bytes need; len receives the real count.
    std::vector<unsigned char> raw(b64.size());
    size_t len = 0;
    EXPECT_EQ(sodium_base642bin(raw.data(), raw.size(), b64.data(), b64.size(), nullptr, &len,
                                nullptr, sodium_base64_VARIANT_ORIGINAL),
              0);
    // In a signature line, bytes 0 and 1 are the algorithm, 2 to 9 the key id and the rest the
    // signature. Index 1 therefore turns "ED" into "EE", index 3 changes the key id and index 20
    // the signature itself.
    raw[index] ^= 0x01;
    std::string out(sodium_base64_ENCODED_LEN(len, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), raw.data(), len, sodium_base64_VARIANT_ORIGINAL);
    // The encoded length counts the closing NUL that sodium writes, which must not end up in the
    // line.
    out.resize(out.size() - 1);
    return out;
  }

  static TempDir* dir;
  static int count;
};

TempDir* Signatures::dir = nullptr;
int Signatures::count = 0;

// One row of the table: the signature file, the downloaded content and the version offered, as
// passed to verify().
struct Case {
  std::string name;
  std::string minisig;
  std::string content;
  std::string offered;
  std::string expected;  // "" accepted, else a part of the reason
};

TEST_F(Signatures, Table) {
  const std::string good = sign("build", "verarovuv 1.0.10");
  const std::vector<std::string> good_lines = lines(good);
  ASSERT_EQ(good_lines.size(), 4u) << good;
  // The padding goes into the untrusted comment, which no signature covers, so size is the only
  // thing wrong with this file.
  std::string oversized = good_lines[0] + std::string(9000, ' ') + "\n" + good_lines[1] + "\n" +
                          good_lines[2] + "\n" + good_lines[3] + "\n";
  std::string changed = PROGRAM;
  // Byte 100 lies in the run of x's and becomes "X"; the size stays the same.
  changed[100] ^= 0x20;

  // Each row aims at one check, so the other inputs are kept fitting: the altered comment names
  // 1.0.11 and 1.0.11 is offered too, leaving the global signature to refuse it. That signature
  // also covers the file signature, which is why a changed file signature is reported as an
  // altered comment. Cutting four base64 characters leaves valid base64 that is three bytes short.
  // "1.0.10b" matches the offer but cannot be read as a version, so it does not count as newer.
  const std::vector<Case> cases = {
      {"good signature", good, PROGRAM, OFFERED, ""},
      {"good signature, line ends CRLF",
       good_lines[0] + "\r\n" + good_lines[1] + "\r\n" + good_lines[2] + "\r\n" + good_lines[3] +
           "\r\n",
       PROGRAM, OFFERED, ""},
      {"good signature, offered with leading zeros", good, PROGRAM, "01.0.010", ""},
      {"changed file", good, changed, OFFERED, "does not match its signature"},
      {"truncated file", good, PROGRAM.substr(0, PROGRAM.size() - 1), OFFERED,
       "does not match its signature"},
      {"empty file", good, "", OFFERED, "does not match its signature"},
      {"changed trusted comment", with_line(good, 2, "trusted comment: verarovuv 1.0.11"), PROGRAM,
       "1.0.11", "trusted comment has been altered"},
      {"changed global signature", with_line(good, 3, flip_byte(good_lines[3], 5)), PROGRAM,
       OFFERED, "trusted comment has been altered"},
      {"changed file signature", with_line(good, 1, flip_byte(good_lines[1], 20)), PROGRAM, OFFERED,
       "trusted comment has been altered"},
      {"another key's signature", sign("other", "verarovuv 1.0.10"), PROGRAM, OFFERED,
       "another key"},
      {"another key id", with_line(good, 1, flip_byte(good_lines[1], 3)), PROGRAM, OFFERED,
       "another key"},
      {"legacy form", sign("build", "verarovuv 1.0.10", {"-l"}), PROGRAM, OFFERED, "legacy"},
      {"unknown algorithm", with_line(good, 1, flip_byte(good_lines[1], 1)), PROGRAM, OFFERED,
       "unknown algorithm"},
      {"truncated to two lines", good_lines[0] + "\n" + good_lines[1] + "\n", PROGRAM, OFFERED,
       "not in minisign form"},
      {"truncated signature line", with_line(good, 1, good_lines[1].substr(0, 80)), PROGRAM,
       OFFERED, "not in minisign form"},
      {"garbled signature line", with_line(good, 1, "!" + good_lines[1].substr(1)), PROGRAM,
       OFFERED, "not in minisign form"},
      {"garbled global signature", with_line(good, 3, good_lines[3].substr(4)), PROGRAM, OFFERED,
       "not in minisign form"},
      {"no untrusted comment", with_line(good, 0, "signature"), PROGRAM, OFFERED,
       "not in minisign form"},
      {"no trusted comment label", with_line(good, 2, "verarovuv 1.0.10"), PROGRAM, OFFERED,
       "not in minisign form"},
      {"a fifth line", good + "more\n", PROGRAM, OFFERED, "not in minisign form"},
      {"empty signature file", "", PROGRAM, OFFERED, "not in minisign form"},
      {"oversized signature file", oversized, PROGRAM, OFFERED, "too large"},
      {"comment names another version", sign("build", "verarovuv 1.0.11"), PROGRAM, OFFERED,
       "not for the offered version"},
      {"comment names an older version, offered as it", sign("build", "verarovuv 1.0.8"), PROGRAM,
       "1.0.8", "not newer than this build"},
      {"comment names this build's version", sign("build", "verarovuv 1.0.9"), PROGRAM, "1.0.9",
       "not newer than this build"},
      {"comment names an older version", sign("build", "verarovuv 1.0.8"), PROGRAM, OFFERED,
       "not for the offered version"},
      {"comment names no version", sign("build", "1.0.10"), PROGRAM, OFFERED, "names no version"},
      {"comment names an unreadable version", sign("build", "verarovuv 1.0.10b"), PROGRAM,
       "1.0.10b", "not newer than this build"},
      {"minisign's default comment", sign("build", "timestamp:1 file:program"), PROGRAM, OFFERED,
       "names no version"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string reason = verify(c.minisig, c.content, c.offered);
    // Acceptance needs its own branch, because searching for an empty text succeeds in any reason.
    if (c.expected.empty()) {
      EXPECT_EQ(reason, "");
    } else {
      EXPECT_NE(reason.find("Verification failed"), std::string::npos) << reason;
      EXPECT_NE(reason.find(c.expected), std::string::npos) << reason;
    }
  }
}

TEST_F(Signatures, OnlyTheBuildsKeyLineIsAKey) {
  const std::string line = public_line("build");
  EXPECT_NO_THROW(update::parse_public_key(line));
  // The key line decodes to 42 bytes, so it has 56 characters and no padding. Taking four off or
  // adding "AAAA" still gives valid base64, of 39 or 45 bytes, and only the length check can
  // refuse it.
  const std::vector<std::string> bad = {"",
                                        line.substr(0, line.size() - 4),
                                        line + "AAAA",
                                        "!" + line.substr(1),
                                        flip_byte(line, 1) /* algorithm "Ee" */,
                                        "untrusted comment: minisign public key"};
  for (const std::string& b : bad) {
    SCOPED_TRACE(b);
    EXPECT_THROW(update::parse_public_key(b), std::runtime_error);
  }
  // A good signature checked against the other key's line is refused.
  EXPECT_NE(verify(sign("build", "verarovuv 1.0.10"), PROGRAM, OFFERED, public_line("other"))
                .find("another key"),
            std::string::npos);
}

}  // namespace
