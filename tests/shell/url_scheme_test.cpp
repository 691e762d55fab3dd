#include "shell/url_scheme.h"

#include <gtest/gtest.h>

namespace desktop::shell {
namespace {

TEST(DesktopEntry, ExecQuotedAndSchemesListed) {
  EXPECT_EQ(desktop_entry_text("/opt/orla quill/bin/orla-quill", {"roverazer"}),
            "[Desktop Entry]\nType=Application\nName=ORLA Quill\nExec=\"/opt/orla quill/bin/orla-quill\" %u\n"
            "Terminal=false\nNoDisplay=true\nMimeType=x-scheme-handler/roverazer;\n");
  // Reserved characters are escaped for the Exec rules, then backslashes
  // once more for the string value.
  const std::string odd = desktop_entry_text("/a$b\"c\\d`e", {"a", "b"});
  EXPECT_NE(odd.find("Exec=\"/a\\\\$b\\\\\"c\\\\\\\\d\\\\`e\" %u\n"), std::string::npos) << odd;
  EXPECT_NE(odd.find("MimeType=x-scheme-handler/a;x-scheme-handler/b;\n"), std::string::npos);
}

}  // namespace
}  // namespace desktop::shell
