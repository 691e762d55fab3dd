#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tarnel_local/sync_storage.h"

namespace desktop::test {
namespace {

using tarnel_local::SecretScanner;

std::string run(char c, std::size_t n) { return std::string(n, c); }

// Feeds the chunks in order, then finishes, as a transfer does.
bool scan_chunks(const std::vector<std::string>& chunks) {
  SecretScanner s;
  for (const auto& p : chunks)
    if (tarnel_local::scan_outgoing_secrets(s, p)) return true;
  return tarnel_local::finish_secret_scan(s);
}

struct Case {
  std::string text;
  bool secret;
};

std::vector<Case> cases() {
  const std::string a24 = "Ab3" + run('x', 21), a30 = "Zz9" + run('q', 27);
  return {
      // Token families, each at its minimum run and one short of it.
      {"key=sk-or-v1-" + a24, true},
      {"key=sk-or-v1-" + a24.substr(1) + " ", false},
      {"sk-or-v1-ab_cd-ef" + run('0', 17), true},
      {"\"sk-proj-" + run('A', 10) + "_-" + run('b', 12) + "\"", true},
      {"sk-proj-" + run('A', 23) + ".", false},
      {"xoxp-" + run('1', 10) + "-" + run('2', 13), true},
      {"xoxb-" + a24, true},
      {"xoxb-" + run('a', 12) + "_" + run('a', 12), false},
      {"ghp_" + a30, true},
      {"ghp_" + a30.substr(1) + " and more", false},
      {"ghp_" + run('a', 10) + "_" + run('a', 20), false},
      {"GHP_" + a30, false},
      {"github_pat_" + run('a', 11) + "_" + run('B', 18), true},
      {"github_pat_" + run('a', 29), false},
      // Private-key begin lines: whole lines only, one trailing CR removed.
      {"x\n-----BEGIN PRIVATE KEY-----\nMIIE\n", true},
      {"-----BEGIN OPENSSH PRIVATE KEY-----\r\nb3Bl\r\n", true},
      {"-----BEGIN RSA PRIVATE KEY-----\n", true},
      {"-----BEGIN EC PRIVATE KEY-----\n", true},
      {"-----BEGIN DSA PRIVATE KEY-----\n", true},
      {"-----BEGIN ENCRYPTED PRIVATE KEY-----\n", true},
      {"-----BEGIN PGP PRIVATE KEY BLOCK-----\n", true},
      {"notes\n-----BEGIN EC PRIVATE KEY-----", true},      // last line, no line feed
      {"-----BEGIN PGP PRIVATE KEY BLOCK-----\r", true},    // same, with its CR
      {" -----BEGIN PRIVATE KEY-----\n", false},
      {"-----BEGIN PRIVATE KEY----- here\n", false},
      {"-----BEGIN PRIVATE KEY-----\r\r\n", false},
      {"-----BEGIN PUBLIC KEY-----\n", false},
      {"-----BEGIN CERTIFICATE-----\n", false},
      // A line beyond 64 bytes is never compared, the next one is.
      {run(' ', 40) + "-----BEGIN PRIVATE KEY-----\n", false},
      {run('y', 70) + "\n-----BEGIN RSA PRIVATE KEY-----\n", true},
      {"plain text\nwith lines\n", false},
  };
}

TEST(SecretScan, FamiliesAndKeyLinesAtEverySplit) {
  for (const auto& c : cases()) {
    EXPECT_EQ(scan_chunks({c.text}), c.secret) << c.text;
    for (std::size_t i = 0; i <= c.text.size(); ++i)
      EXPECT_EQ(scan_chunks({c.text.substr(0, i), c.text.substr(i)}), c.secret) << c.text << " split at " << i;
    std::vector<std::string> bytes;
    for (char ch : c.text) bytes.emplace_back(1, ch);
    EXPECT_EQ(scan_chunks(bytes), c.secret) << c.text << " byte by byte";
  }
}

TEST(SecretScan, TokenFarFromTheStartOfLargeChunks) {
  // The carried window joins chunks of the transfer's size.
  const std::string token = "ghp_" + run('k', 30);
  std::string before(65'536 - 7, 'a');
  before += ' ';
  const std::string data = before + token + std::string(70'000, 'b');
  EXPECT_TRUE(scan_chunks({data.substr(0, 65'536), data.substr(65'536, 65'536), data.substr(131'072)}));
  EXPECT_FALSE(scan_chunks({std::string(65'536, 'g'), std::string(65'536, 'h')}));
}

}  // namespace
}  // namespace desktop::test
