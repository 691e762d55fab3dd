/*
 * Runs a table of awkward addresses through parse and compares the normalised text and its parts,
 * then reads the remaining parts and the origin from a few more. A row is parsed alone or against
 * a base, which is itself parsed first. The rows cover slashes and stray control characters,
 * default ports, number forms of IPv4, IPv6 compression, international host names,
 * percent-encoding, drive letters, opaque paths and relative references.
 */
#include "base/url.h"

#include <gtest/gtest.h>

namespace desktop::url {
namespace {

// Expected values are what Node 20's URL answers for the same input (null
// href: Node refuses the text).
struct Case {
  const char* input;
  // Null parses the input alone, so the relative "//x" is refused. A base with an opaque path,
  // such as mailto:a@b, accepts "#x" but not "x".
  const char* base;
  // When this is null the three fields after it are null too and are not compared.
  const char* href;
  // IPv6 hosts keep their brackets. Under a scheme such as http, names are lower-cased and turned
  // into Punycode; under an unknown scheme they stay opaque, so H%41 is neither decoded nor
  // lower-cased.
  const char* hostname;
  // Empty when the port is missing or is the scheme's default: 0443 under https reads as 443 and
  // disappears. 65535 is kept and 65536 refused.
  const char* port;
  // %2e counts as a dot when segments are resolved, and a file path cannot climb above its drive:
  // c:\a\..\..\b ends at /c:/b. For other:/.//p the path is //p; the href keeps "/." before it, or
  // the p would read as a host.
  const char* pathname;
};

// In IPv4 hosts 0x marks hex, a leading 0 octal, and the last part fills all bytes left over: in
// 1.0x100 the 256 spreads over three bytes as 0.1.0, giving 1.0.1.0. 4294967295 is the largest
// 32-bit value, so the next number is refused. foo.09 is refused because its last label counts as
// a number but 9 is no octal digit. In IPv6 the longest run of zeros is shortened, not the first:
// 1:0:0:2:0:0:0:3 becomes 1:0:0:2::3.
const Case kCases[] = {
      {"http:\\\\h\\a\\b", nullptr, "http://h/a/b", "h", "", "/a/b"},
      {"https://ex.com\\x\\..\\y", nullptr, "https://ex.com/y", "ex.com", "", "/y"},
      {"h\tt\ntp://h/", nullptr, "http://h/", "h", "", "/"},
      {" http://h/ ", nullptr, "http://h/", "h", "", "/"},
      {"http://h/a\tb\nc", nullptr, "http://h/abc", "h", "", "/abc"},
      {"HTTPS://EX.com:0443/a/../b/./c", nullptr, "https://ex.com/b/c", "ex.com", "", "/b/c"},
      {"https://x.com:443/", nullptr, "https://x.com/", "x.com", "", "/"},
      {"ws://x:80/", nullptr, "ws://x/", "x", "", "/"},
      {"http://0x7f.1/", nullptr, "http://127.0.0.1/", "127.0.0.1", "", "/"},
      {"http://127.1/", nullptr, "http://127.0.0.1/", "127.0.0.1", "", "/"},
      {"http://0177.0.0.1/", nullptr, "http://127.0.0.1/", "127.0.0.1", "", "/"},
      {"http://2130706433/", nullptr, "http://127.0.0.1/", "127.0.0.1", "", "/"},
      {"http://1.0x100/", nullptr, "http://1.0.1.0/", "1.0.1.0", "", "/"},
      {"http://1.2.3.4.5/", nullptr, nullptr, nullptr, nullptr, nullptr},
      {"http://foo.09/", nullptr, nullptr, nullptr, nullptr, nullptr},
      {"http://256.0.0.1/", nullptr, nullptr, nullptr, nullptr, nullptr},
      {"http://4294967295/", nullptr, "http://255.255.255.255/", "255.255.255.255", "", "/"},
      {"http://4294967296/", nullptr, nullptr, nullptr, nullptr, nullptr},
      {"http://1.2.3.4./", nullptr, "http://1.2.3.4/", "1.2.3.4", "", "/"},
      {"http://0x/", nullptr, "http://0.0.0.0/", "0.0.0.0", "", "/"},
      {"http://foo.0x/", nullptr, nullptr, nullptr, nullptr, nullptr},
      {"http://[::1]/", nullptr, "http://[::1]/", "[::1]", "", "/"},
      {"http://[::ffff:1.2.3.4]/", nullptr, "http://[::ffff:102:304]/", "[::ffff:102:304]", "", "/"},
      {"http://[1:0:0:2:0:0:0:3]/", nullptr, "http://[1:0:0:2::3]/", "[1:0:0:2::3]", "", "/"},
      {"http://[0:0:0:0:0:0:0:0]/", nullptr, "http://[::]/", "[::]", "", "/"},
      {"http://[1::2::3]/", nullptr, nullptr, nullptr, nullptr, nullptr},
      {"http://[::1.2.3]/", nullptr, nullptr, nullptr, nullptr, nullptr},
      {"http://[FEDC:BA98::7654:3210]:8080/", nullptr, "http://[fedc:ba98::7654:3210]:8080/", "[fedc:ba98::7654:3210]", "8080", "/"},
      {"http://[1:2:3:4:5:6:7:8:9]/", nullptr, nullptr, nullptr, nullptr, nullptr},
      {"http://[::01.2.3.4]/", nullptr, nullptr, nullptr, nullptr, nullptr},
      {"http://\U0001F4A9.la/", nullptr, "http://xn--ls8h.la/", "xn--ls8h.la", "", "/"},
      {"http://xn--ls8h.la/", nullptr, "http://xn--ls8h.la/", "xn--ls8h.la", "", "/"},
      {"http://\u00DF.de/", nullptr, "http://xn--zca.de/", "xn--zca.de", "", "/"},
      {"http://B\u00FCcher.DE/", nullptr, "http://xn--bcher-kva.de/", "xn--bcher-kva.de", "", "/"},
      {"http://xn--a.com/", nullptr, nullptr, nullptr, nullptr, nullptr},
      {"http://a\u00ADb/", nullptr, "http://ab/", "ab", "", "/"},
      {"http://\u200D.com/", nullptr, nullptr, nullptr, nullptr, nullptr},
      {"http://a..b/", nullptr, "http://a..b/", "a..b", "", "/"},
      {"http://-x.com/", nullptr, "http://-x.com/", "-x.com", "", "/"},
      {"http://a_b.com/", nullptr, "http://a_b.com/", "a_b.com", "", "/"},
      {"http://%41.com/", nullptr, "http://a.com/", "a.com", "", "/"},
      {"http://%zz.com/", nullptr, nullptr, nullptr, nullptr, nullptr},
      {"http://a%2Fb.com/", nullptr, nullptr, nullptr, nullptr, nullptr},
      {"http://a b/", nullptr, nullptr, nullptr, nullptr, nullptr},
      {"http://a<b/", nullptr, nullptr, nullptr, nullptr, nullptr},
      {"http://u:p@h/", nullptr, "http://u:p@h/", "h", "", "/"},
      {"http://u^s:p@w@h/", nullptr, "http://u%5Es:p%40w@h/", "h", "", "/"},
      {"http://@h/", nullptr, "http://h/", "h", "", "/"},
      {"http://u@/", nullptr, nullptr, nullptr, nullptr, nullptr},
      {"http://:@h/", nullptr, "http://h/", "h", "", "/"},
      {"https://h:65535/", nullptr, "https://h:65535/", "h", "65535", "/"},
      {"https://h:65536/", nullptr, nullptr, nullptr, nullptr, nullptr},
      {"https://h:/", nullptr, "https://h/", "h", "", "/"},
      {"https://h:1a/", nullptr, nullptr, nullptr, nullptr, nullptr},
      {"http://h/%2e%2E/x", nullptr, "http://h/x", "h", "", "/x"},
      {"http://h/a/%2e/b/.%2e/c", nullptr, "http://h/a/c", "h", "", "/a/c"},
      {"http://h/a b?c d#e f", nullptr, "http://h/a%20b?c%20d#e%20f", "h", "", "/a%20b"},
      {"http://h/?q='x'", nullptr, "http://h/?q=%27x%27", "h", "", "/"},
      {"x://h/?q='x'", nullptr, "x://h/?q='x'", "h", "", "/"},
      {"http://h/\u00E9?\u00E9#\u00E9", nullptr, "http://h/%C3%A9?%C3%A9#%C3%A9", "h", "", "/%C3%A9"},
      {"http://h/a^b{}`", nullptr, "http://h/a^b%7B%7D%60", "h", "", "/a^b%7B%7D%60"},
      {"file:///C|/x", nullptr, "file:///C:/x", "", "", "/C:/x"},
      {"file:c:\\a\\..\\..\\b", nullptr, "file:///c:/b", "", "", "/c:/b"},
      {"file://host/C:/x", nullptr, "file://host/C:/x", "host", "", "/C:/x"},
      {"file://localhost/x", nullptr, "file:///x", "", "", "/x"},
      {"file:///a/../..", nullptr, "file:///", "", "", "/"},
      {"data:a b?c", nullptr, "data:a b?c", "", "", "a b"},
      {"mailto:A@B.c", nullptr, "mailto:A@B.c", "", "", "A@B.c"},
      {"other:/.//p", nullptr, "other:/.//p", "", "", "//p"},
      {"other://H%41/p", nullptr, "other://H%41/p", "H%41", "", "/p"},
      {"sc://\u00F1.com/", nullptr, "sc://%C3%B1.com/", "%C3%B1.com", "", "/"},
      {"sc://a b/", nullptr, nullptr, nullptr, nullptr, nullptr},
      {"sc://[::1]/", nullptr, "sc://[::1]/", "[::1]", "", "/"},
      {"sc:", nullptr, "sc:", "", "", ""},
      {"//x", nullptr, nullptr, nullptr, nullptr, nullptr},
      {"http:", nullptr, nullptr, nullptr, nullptr, nullptr},
      {"https:x.com", nullptr, "https://x.com/", "x.com", "", "/"},
      {"", nullptr, nullptr, nullptr, nullptr, nullptr},
      {"a/b", "http://h/c/d?q#f", "http://h/c/a/b", "h", "", "/c/a/b"},
      {"../x", "http://h/c/d/e", "http://h/c/x", "h", "", "/c/x"},
      {"?y", "http://h/c/d?q#f", "http://h/c/d?y", "h", "", "/c/d"},
      {"#g", "http://h/c?q", "http://h/c?q#g", "h", "", "/c"},
      {"//o.com/p", "https://h/", "https://o.com/p", "o.com", "", "/p"},
      {"\\\\o\\p", "https://h/", "https://o/p", "o", "", "/p"},
      {"/x", "file:///C:/a/b", "file:///C:/x", "", "", "/C:/x"},
      {"x", "mailto:a@b", nullptr, nullptr, nullptr, nullptr},
      {"#x", "mailto:a@b", "mailto:a@b#x", "", "", "a@b"},
      {"https://lookerstudio.google.com/reporting/abc", nullptr, "https://lookerstudio.google.com/reporting/abc", "lookerstudio.google.com", "", "/reporting/abc"},
      {"https://evil.com#@lookerstudio.google.com", nullptr, "https://evil.com/#@lookerstudio.google.com", "evil.com", "", "/"},
};

TEST(Url, AgreesWithNodeOnHardInputs) {
  for (const auto& c : kCases) {
    // Declared outside the if because parse is given its address further down.
    std::optional<Url> base;
    if (c.base) {
      base = parse(c.base);
      ASSERT_TRUE(base) << c.base;
    }
    auto u = parse(c.input, base ? &*base : nullptr);
    if (!c.href) {
      EXPECT_FALSE(u) << c.input << " -> " << (u ? u->href() : "");
      // Skips the comparisons, which would otherwise read the null expected strings.
      continue;
    }
    // Ends the whole table at the first row wrongly refused, since u is dereferenced next.
    ASSERT_TRUE(u) << c.input;
    // Also shows rules that depend on the scheme: a single quote in the query becomes %27 for http
    // but stays as it is for x.
    EXPECT_EQ(u->href(), c.href) << c.input;
    EXPECT_EQ(u->hostname(), c.hostname) << c.input;
    EXPECT_EQ(u->port_text(), c.port) << c.input;
    EXPECT_EQ(u->pathname(), c.pathname) << c.input;
  }
}

TEST(Url, PartsAndOrigin) {
  // Scheme and host are expected in lower case, while user name and password keep theirs.
  auto u = parse("HTTPS://User:Pw@Ex.COM:8443/a?b=1#frag");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->username, "User");
  EXPECT_EQ(u->password, "Pw");
  EXPECT_EQ(u->host_kind, HostKind::Domain);
  EXPECT_EQ(u->search(), "?b=1");
  EXPECT_EQ(u->hash(), "#frag");
  // The origin leaves out the user name, password and path, and keeps the port because 8443 is not
  // the default for https.
  EXPECT_EQ(u->origin(), "https://ex.com:8443");
  EXPECT_EQ(parse("http://[::1]:80/")->host_kind, HostKind::Ipv6);
  // The kind follows from the parsed host, not its spelling: 0x7f.1 is an IPv4 address.
  EXPECT_EQ(parse("http://0x7f.1/")->host_kind, HostKind::Ipv4);
  EXPECT_EQ(parse("sc://h/")->host_kind, HostKind::Opaque);
  // A scheme outside the special ones has an opaque origin, written as the text "null".
  EXPECT_EQ(parse("sc://h/")->origin(), "null");
}

}  // namespace
}  // namespace desktop::url
