/*
 * Serves the built-in template pages and patches HTML pages that declare such a template. Loading
 * checks the request against the fixed list before the asset lookup runs. Patching works on plain
 * text: it searches for exact byte strings and does not parse the HTML. The stylesheet is built
 * once from rules tied to a page's meta marker, so one sheet fits any marked page and only the
 * matching rules take effect there.
 */
#include "dashboard/templates.h"

#include <algorithm>

namespace desktop::dashboard {
namespace {

// The selector hangs on the root element, so a rule applies only in a page whose meta marker,
// under either name, has exactly this content. The name goes in unescaped and must hold no quote
// or backslash.
std::string condition(std::string_view name) {
  return "html:has(:is(meta[name=\"orla-quill-template\"],meta[name=\"pelmar-template\"])[content=\"" +
         std::string(name) + "\"])";
}

struct Rule {
  std::string_view template_name;
  std::string_view element;
};

// Joins the selectors with commas so that they share one declaration. The declaration comes
// without its semicolon, which is added here.
std::string rule_block(std::initializer_list<Rule> rules, std::string_view declaration) {
  std::string out;
  bool first = true;
  for (const auto& r : rules) {
    if (!first) out += ",\n";
    first = false;
    out += condition(r.template_name) + " " + std::string(r.element);
  }
  return out + " {\n  " + std::string(declaration) + ";\n}\n";
}

std::string build_spacing_css() {
  std::string css =
      "/* These templates lost the insets of their content when their own navigation and\n"
      "   sidebar were removed; the rules below put the insets back, each only inside a\n"
      "   page that declares that template. */\n";
  css += rule_block({{"paper-dashboard", ".main-panel > .content"},
                     {"material-dashboard-v3", ".main-content > .container-fluid.py-2"}},
                    "padding-top: 24px !important");
  // material-dashboard-v3 stands in this block and in the one above because it needs both the top
  // and the side padding.
  css += rule_block({{"argon-dashboard", ".main-content > .container-fluid.py-4"},
                     {"soft-ui-dashboard", ".main-content > .container-fluid.py-4"},
                     {"material-dashboard-v3", ".main-content > .container-fluid.py-2"}},
                    "padding-inline: clamp(16px, 2vw, 24px) !important");
  css += rule_block({{"StarAdmin-Free-Bootstrap-Admin-Template", ".main-panel > .content-wrapper"},
                     {"PurpleAdmin-Free-Admin-Template", ".main-panel > .content-wrapper"},
                     {"MajesticAdmin-Free-Bootstrap-Admin-Template", ".main-panel > .content-wrapper"},
                     {"sneat-html-admin-template-free", ".content-wrapper > .container-xxl.container-p-y"},
                     {"plainadmin", ".main-wrapper > .section > .container-fluid"}},
                    "padding-inline: clamp(20px, 2.5vw, 40px) !important");
  return css;
}

constexpr std::string_view kHeadEnd = "</head>";
constexpr std::string_view kSpacingOpen = "<style id=\"orla-quill-template-spacing\">";
constexpr std::string_view kLegacySpacingOpen = "<style id=\"pelmar-template-spacing\">";
constexpr std::string_view kStyleEnd = "</style>";

}  // namespace

const std::string& template_spacing_css() {
  // Built on the first call, under the language's thread-safe static initialisation; the reference
  // stays valid afterwards.
  static const std::string css = build_spacing_css();
  return css;
}

Result<std::vector<std::uint8_t>> load_dashboard_template(std::string_view method, std::string_view name,
                                                          const AssetLookup& lookup) {
  if (method != "GET") return err("unknown template");
  // The exact match comes before the name is put into an asset path, so a name such as "../x"
  // never reaches the lookup.
  if (std::find(DASHBOARD_TEMPLATES.begin(), DASHBOARD_TEMPLATES.end(), name) == DASHBOARD_TEMPLATES.end())
    return err("unknown template");
  // Calling an empty std::function would throw, so a missing lookup becomes an ordinary error.
  if (!lookup) return err("template unavailable");
  auto bytes = lookup("dashboard-templates/" + std::string(name) + ".html");
  if (!bytes) return err("template unavailable");
  return std::move(*bytes);
}

std::string insert_before_head_end(std::string_view text, std::string_view insertion) {
  // The search is case-sensitive: a page that only has "</HEAD>" comes back unchanged.
  auto at = text.find(kHeadEnd);
  if (at == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size() + insertion.size());
  out += text.substr(0, at);
  out += insertion;
  // Skips the tag that was found, since the insertion brings its own: "a</head>b" with "X</head>"
  // gives "aX</head>b".
  out += text.substr(at + kHeadEnd.size());
  return out;
}

std::string inject_template_spacing(std::string_view html) {
  // The marker must be written with double quotes to be seen here; a page without it is returned
  // as it came.
  if (html.find("name=\"orla-quill-template\"") == std::string_view::npos &&
      html.find("name=\"pelmar-template\"") == std::string_view::npos)
    return std::string(html);
  const std::string element = std::string(kSpacingOpen) + template_spacing_css() + std::string(kStyleEnd);
  // A spacing element already in the page is replaced, not doubled, so a second run gives the same
  // page. The older id is looked for only when the current one is absent.
  auto open = html.find(kSpacingOpen);
  if (open == std::string_view::npos) open = html.find(kLegacySpacingOpen);
  if (open == std::string_view::npos) return insert_before_head_end(html, element + std::string(kHeadEnd));
  auto close = html.find(kStyleEnd, open);
  // Without a closing tag the end of the old element is unknown, so nothing is cut.
  if (close == std::string_view::npos) return std::string(html);
  std::string out(html.substr(0, open));
  out += element;
  out += html.substr(close + kStyleEnd.size());
  return out;
}

}  // namespace desktop::dashboard
