#include <gtest/gtest.h>

#include "dashboard/templates.h"
#include "shell/assets.h"

namespace desktop::dashboard {
namespace {

// Every listed template is among the embedded front-end assets, declares
// itself with the meta marker and carries a credit element.
TEST(Templates, EveryListedNameIsEmbedded) {
  const auto& table = shell::EmbeddedAssetTable::builtin();
  if (table.size() == 0) GTEST_SKIP() << "the front end was not built before the back end";
  AssetLookup lookup = [&](std::string_view path) { return table.read("/" + std::string(path)); };
  for (auto name : DASHBOARD_TEMPLATES) {
    EXPECT_GE(name.size(), 5u);
    EXPECT_LE(name.size(), 43u);
    auto bytes = load_dashboard_template("GET", name, lookup);
    ASSERT_TRUE(bytes.ok()) << name << ": " << bytes.error();
    const std::string page(bytes->begin(), bytes->end());
    EXPECT_NE(page.find("<meta name=\"orla-quill-template\" content=\"" + std::string(name) + "\">"), std::string::npos)
        << name;
    EXPECT_NE(page.find("class=\"orla-quill-template-credit\""), std::string::npos) << name;
    EXPECT_NE(page.find("</head>"), std::string::npos) << name;
  }
}

}  // namespace
}  // namespace desktop::dashboard
