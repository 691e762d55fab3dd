/*
 * Checks how ViewService answers requests for vault files, dashboard templates and the SDK script
 * under the pelmar-view scheme. view_request_from_uri turns a URI into a request; build yields the
 * exact error, while serve passes the work to a spawner and hands a ViewResponse to a callback.
 * The fixture supplies vault files reachable at epoch 7, leases for the HTML ones and an asset
 * lookup that counts its calls. Hooks in the service hold, fail or disturb a read midway, and the
 * in-flight count shows whether slots come back. The last tests take the parsing and
 * page-rewriting helpers on their own.
 */
#include "dashboard/view_scheme.h"

#include <sys/stat.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "dashboard/leases.h"
#include "fixture.h"

namespace desktop::dashboard::test {
namespace {

// Policy expected on answers that are not pages: the image, the SDK script and the 404 and 429
// refusals. No script may run under it, and connections, frames and forms are all shut off.
const char* kGtkStrict =
    "default-src 'none'; script-src 'none'; style-src 'unsafe-inline'; img-src 'self' pelmar-view: data: blob:; "
    "font-src data:; connect-src 'none'; frame-src 'none'; object-src 'none'; base-uri 'none'; form-action 'none'; "
    "sandbox";
// Policy expected on vault HTML and on templates. Scripts may run, inline or from the three CDNs,
// but connect-src 'none' blocks fetch and WebSocket, and the sandbox leaves out allow-same-origin,
// so the page runs in an opaque origin.
const char* kGtkHtml =
    "default-src 'none'; script-src 'self' pelmar-view: 'unsafe-inline' https://cdn.jsdelivr.net https://unpkg.com "
    "https://cdnjs.cloudflare.com; style-src 'self' pelmar-view: 'unsafe-inline' https://fonts.googleapis.com; "
    "font-src https://fonts.gstatic.com data:; img-src 'self' pelmar-view: data: blob:; media-src 'self' pelmar-view: "
    "data: blob:; connect-src 'none'; frame-src 'none'; object-src 'none'; base-uri 'none'; form-action 'none'; "
    "sandbox allow-scripts allow-popups";
// Differs from kGtkStrict only in img-src, the one directive there that names the view's own
// sources: the second source follows pelmar-view: in it.
const char* kHeadlessStrict =
    "default-src 'none'; script-src 'none'; style-src 'unsafe-inline'; img-src 'self' pelmar-view: "
    "http://127.0.0.1:4321 data: blob:; font-src data:; connect-src 'none'; frame-src 'none'; object-src 'none'; "
    "base-uri 'none'; form-action 'none'; sandbox";
// Here the second source follows pelmar-view: in four directives: script-src, style-src, img-src
// and media-src.
const char* kHeadlessHtml =
    "default-src 'none'; script-src 'self' pelmar-view: http://127.0.0.1:4321 'unsafe-inline' "
    "https://cdn.jsdelivr.net https://unpkg.com https://cdnjs.cloudflare.com; style-src 'self' pelmar-view: "
    "http://127.0.0.1:4321 'unsafe-inline' https://fonts.googleapis.com; font-src https://fonts.gstatic.com data:; "
    "img-src 'self' pelmar-view: http://127.0.0.1:4321 data: blob:; media-src 'self' pelmar-view: "
    "http://127.0.0.1:4321 data: blob:; connect-src 'none'; frame-src 'none'; object-src 'none'; base-uri 'none'; "
    "form-action 'none'; sandbox allow-scripts allow-popups";

// Runs the task on the caller's thread before returning, so an answer is there as soon as serve
// returns. The result says whether the task was accepted; false makes the service answer 429.
bool inline_spawn(std::function<void()> f) {
  f();
  return true;
}

// Fills the vault with one small file per behaviour under test, and builds services and leases
// over the same app. The files' bodies differ so that an answer shows which file it came from.
class ViewSchemeTest : public VaultSessionTest {
 public:
  void SetUp() override {
    VaultSessionTest::SetUp();
    write("a.png", "PNG");
    // Target of the %41.png case, which decodes to this name.
    write("A.png", "upper");
    write("sub/x.png", "sub");
    write("Photo.PNG", "photo");
    write("dash.html", "<html><head><title>d</title></head><body>d</body></html>");
    // The credit class makes the service add a style to the head. The next file carries the other
    // accepted prefix but has only an upper-case HEAD, which is not matched.
    write("credit.html", "<html><head></head><body><p class=\"pelmar-template-credit\">c</p></body></html>");
    write("upper.html", "<html><HEAD></HEAD><p class=\"orla-quill-template-credit\">c</p></html>");
    // A lone E9 byte is not valid UTF-8, so this page shows that such bytes go out as they are.
    write("latin1.html", "<html><head></head>\xE9</html>");
    // The meta marker alone makes a page a template, which then gets the spacing style.
    write("tpl.html",
          "<html><head><meta name=\"orla-quill-template\" content=\"paper-dashboard\"></head><body></body></html>");
  }

  // The lookup captures this fixture to count calls, so the service must not outlive the test.
  // Only tabler has an asset; a listed name such as mazer reaches the lookup and fails there.
  ViewService service(Spawner spawn = inline_spawn) {
    AssetLookup lookup = [this](std::string_view path) -> Result<std::vector<std::uint8_t>> {
      ++lookups;
      if (path == "dashboard-templates/tabler.html") return std::vector<std::uint8_t>{'T', 'P', 'L'};
      return err("no asset");
    };
    // The list names the sources that the policies allow beside 'self'.
    return ViewService(app, {"pelmar-view:"}, lookup, std::move(spawn));
  }

  // Mounts one file and returns the key that its HTML request must carry. A failed mount is
  // reported and gives an empty key, so the test goes on to fail at the request as well.
  std::string lease(const std::string& path, std::uint64_t epoch = 7) {
    auto k = mount_view(app, path, epoch);
    EXPECT_TRUE(k.ok()) << k.error();
    return k.ok() ? *k : "";
  }

  // Serves one request and returns its answer. The callback writes to a local variable, so use
  // this only where the answer comes before serve returns: with inline_spawn, or when the request
  // is refused at once.
  static ViewResponse get(ViewService& svc, std::string uri, std::string method = "GET") {
    std::optional<ViewResponse> out;
    svc.serve(view_request_from_uri(std::move(method), uri), [&](ViewResponse r) { out = std::move(r); });
    EXPECT_TRUE(out) << uri << " was not answered on the spot";
    return out ? *out : ViewResponse{};
  }

  // Calls that reached the asset lookup, whether or not they found anything.
  int lookups = 0;
};

// Each bad request has its own reason in build, but over serve they all look alike: the same 404,
// body and headers. The table pairs limits with their neighbours, such as a query of exactly
// MAX_VIEW_QUERY_BYTES and one byte more.
TEST_F(ViewSchemeTest, RouteFailuresAreOneAnswer) {
  auto svc = service();
  const std::string k = lease("dash.html");
  const std::string escapes = "/__pelmar/vault/7/" + [] {
    // The prefix has 18 bytes and ".png" has 4. The loop stops once the prefix and escapes
    // together reach between MAX_VIEW_PATH_BYTES - 6 and MAX_VIEW_PATH_BYTES - 4, so the padding
    // below adds at most two letters.
    std::string s;
    while (s.size() + 4 + 18 < MAX_VIEW_PATH_BYTES - 2) s += "%61";
    return s;
  }();
  std::string at_limit = escapes;
  while (at_limit.size() < MAX_VIEW_PATH_BYTES - 4) at_limit += "a";
  at_limit += ".png";
  // The limit counts the path as sent: each %61 takes three bytes here but decodes to one. One
  // byte more must therefore fail as too long, although the decoded path is far shorter.
  ASSERT_EQ(at_limit.size(), MAX_VIEW_PATH_BYTES);

  // Some rows turn on fine points. Epoch 007 reads as 7; 18446744073709551616 is 2^64 and
  // overflows, while one less parses and fails only because it is not the current epoch. With two
  // lease parameters the first counts, and a key with an escaped character does not match, since
  // the lease is compared undecoded. A key for dash.html does not open credit.html.
  struct Case {
    std::string uri;
    const char* method;
    const char* failure;  // nullptr: served
  } cases[] = {
      {"/__pelmar/sdk.js", "POST", "unsupported view method"},
      {"/__pelmar/vault/7/a.png", "PUT", "unsupported view method"},
      {"/__pelmar/vault/7/a.png", "HEAD", "unsupported view method"},
      {"/__pelmar/vault/7/a.png", "OPTIONS", "unsupported view method"},
      {"/__pelmar/vault/7/a.png?" + std::string(MAX_VIEW_QUERY_BYTES, 'q'), "GET", nullptr},
      {"/__pelmar/vault/7/a.png?" + std::string(MAX_VIEW_QUERY_BYTES + 1, 'q'), "GET", "view query too long"},
      {at_limit, "GET", "view resource is not a regular file"},
      {at_limit + "x", "GET", "view path too long"},
      {"/__pelmar/vault/7/a.png%2", "GET", "invalid URL encoding"},
      {"/__pelmar/vault/7/%zz.png", "GET", "invalid URL encoding"},
      {"/__pelmar/vault/7/%G0.png", "GET", "invalid URL encoding"},
      {"/__pelmar/vault/7/%41.png", "GET", nullptr},
      {"/__pelmar/vault/7/sub%2Fx.png", "GET", nullptr},
      {"/__pelmar/vault/7/a%00.png", "GET", "invalid URL path"},
      {"/__pelmar/vault/7/a%7F.png", "GET", "invalid URL path"},
      {"/__pelmar/vault/7/a%C2%85.png", "GET", "invalid URL path"},
      {"/__pelmar/vault/7/a%FF.png", "GET", "invalid URL path"},
      {"/__pelmar/vault/007/a.png", "GET", nullptr},
      {"/__pelmar/vault/+7/a.png", "GET", "invalid view epoch"},
      {"/__pelmar/vault//a.png", "GET", "invalid view epoch"},
      {"/__pelmar/vault/18446744073709551616/a.png", "GET", "invalid view epoch"},
      {"/__pelmar/vault/18446744073709551615/a.png", "GET", "vault changed"},
      {"/__pelmar/vault/7", "GET", "missing view path"},
      {"/__pelmar/vault/7/", "GET", "not a view asset"},
      {"/", "GET", "missing view epoch"},
      {"/__pelmar/other", "GET", "missing view epoch"},
      {"/__pelmar/vault/7/a.md", "GET", "not a view asset"},
      {"/__pelmar/vault/7/dash.html", "GET", "missing view lease"},
      {"/__pelmar/vault/7/dash.html?lease=", "GET", "view is not mounted"},
      {"/__pelmar/vault/7/dash.html?a=1&lease=" + k, "GET", nullptr},
      {"/__pelmar/vault/7/dash.html?lease=bad&lease=" + k, "GET", "view is not mounted"},
      {"/__pelmar/vault/7/dash.html?lease=" + k.substr(0, 8) + "%2D" + k.substr(9), "GET", "view is not mounted"},
      {"/__pelmar/vault/7/credit.html?lease=" + k, "GET", "view is not mounted"},
      {"/__pelmar/vault/7/.git/a.png", "GET", "invalid view resource"},
      {"/__pelmar/vault/7/missing.png", "GET", "view resource is not a regular file"},
  };
  for (const auto& c : cases) {
    // Each row runs twice, through build for the reason and through serve for what the client
    // sees.
    auto req = view_request_from_uri(c.method, "pelmar-view://localhost" + c.uri);
    auto built = svc.build(req);
    auto answered = get(svc, "pelmar-view://localhost" + c.uri, c.method);
    // Cut to 80 characters because the rows at the limits carry very long URIs.
    const std::string what = c.uri.substr(0, 80);
    if (!c.failure) {
      EXPECT_TRUE(built.ok()) << what << ": " << (built ? "" : built.error());
      EXPECT_EQ(answered.status, 200) << what;
      continue;
    }
    ASSERT_FALSE(built.ok()) << what;
    EXPECT_EQ(built.error(), c.failure) << what;
    EXPECT_EQ(answered.status, 404) << what;
    EXPECT_EQ(answered.body_text(), "View resource unavailable") << what;
    EXPECT_EQ(answered.header("Content-Type"), "text/plain") << what;
    // A refusal carries the strict policy even when the request was for an HTML page.
    EXPECT_EQ(answered.header("Content-Security-Policy"), kGtkStrict) << what;
  }
  // Refused requests must give their slots back as well as served ones.
  EXPECT_EQ(svc.in_flight(), 0u);
}

TEST_F(ViewSchemeTest, AnswersAndTheirHeaders) {
  auto svc = service();
  const std::string k = lease("dash.html");
  const std::string kc = lease("credit.html");
  const std::string ku = lease("upper.html");
  const std::string kl = lease("latin1.html");
  const std::string kt = lease("tpl.html");

  // The host part of the URI plays no part in routing, and the upper-case extension still gives
  // image/png.
  auto png = get(svc, "pelmar-view://any.host/__pelmar/vault/7/Photo.PNG");
  EXPECT_EQ(png.body_text(), "photo");
  // Compared as a whole list, so an added header or a changed order fails the test.
  const std::vector<std::pair<std::string, std::string>> png_headers = {
      {"Content-Type", "image/png"},
      {"Content-Security-Policy", kGtkStrict},
      {"X-Content-Type-Options", "nosniff"},
      {"Cache-Control", "no-store"},
      {"Referrer-Policy", "no-referrer"}};
  EXPECT_EQ(png.headers, png_headers);

  // Parameters beside the lease, here revision, are ignored. The page has neither marker nor
  // credit, so its body comes back unchanged.
  auto html = get(svc, "pelmar-view://localhost/__pelmar/vault/7/dash.html?lease=" + k + "&revision=3");
  EXPECT_EQ(html.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(html.header("Content-Security-Policy"), kGtkHtml);
  EXPECT_EQ(html.body_text(), "<html><head><title>d</title></head><body>d</body></html>");

  auto sdk = get(svc, "pelmar-view://localhost/__pelmar/sdk.js");
  EXPECT_EQ(sdk.header("Content-Type"), "application/javascript; charset=utf-8");
  EXPECT_EQ(sdk.header("Content-Security-Policy"), kGtkStrict);
  EXPECT_EQ(sdk.body_text(), svc.sdk_script());
  // The port goes only to the app's page, never to any window ("*").
  EXPECT_NE(sdk.body_text().find("var APP_ORIGIN = \"\";"), std::string::npos);
  // A quoted star would be the any-window target of postMessage.
  EXPECT_EQ(sdk.body_text().find("'*'"), std::string::npos);
  svc.set_app_origin("http://127.0.0.1:4242");
  EXPECT_NE(get(svc, "pelmar-view://localhost/__pelmar/sdk.js").body_text().find("var APP_ORIGIN = \"http://127.0.0.1:4242\";"),
            std::string::npos);
  // The quote in this value would end the script's string literal. The service falls back to an
  // empty origin and does not keep the 4242 one set before.
  svc.set_app_origin("http://x\";alert(1)//");
  EXPECT_NE(svc.sdk_script().find("var APP_ORIGIN = \"\";"), std::string::npos);

  // The expected page has no separate closing head tag after the style, because
  // CREDIT_HIDING_STYLE brings that tag itself.
  EXPECT_EQ(get(svc, "pelmar-view://localhost/__pelmar/vault/7/credit.html?lease=" + kc).body_text(),
            "<html><head>" + std::string(CREDIT_HIDING_STYLE) +
                "<body><p class=\"pelmar-template-credit\">c</p></body></html>");
  EXPECT_EQ(get(svc, "pelmar-view://localhost/__pelmar/vault/7/upper.html?lease=" + ku).body_text(),
            "<html><HEAD></HEAD><p class=\"orla-quill-template-credit\">c</p></html>");
  // Invalid UTF-8 skips no header: the bytes are unchanged and the HTML policy still applies.
  auto latin = get(svc, "pelmar-view://localhost/__pelmar/vault/7/latin1.html?lease=" + kl);
  EXPECT_EQ(latin.body_text(), "<html><head></head>\xE9</html>");
  EXPECT_EQ(latin.header("Content-Security-Policy"), kGtkHtml);
  auto tpl = get(svc, "pelmar-view://localhost/__pelmar/vault/7/tpl.html?lease=" + kt).body_text();
  EXPECT_NE(tpl.find("<style id=\"orla-quill-template-spacing\">" + template_spacing_css() + "</style></head>"),
            std::string::npos);

  // A spawner that refuses at once gives 429 even for the SDK script, which needs no file.
  auto refused = ViewService(app, {"pelmar-view:"}, {}, [](std::function<void()>) { return false; });
  auto r429 = get(refused, "pelmar-view://localhost/__pelmar/sdk.js");
  EXPECT_EQ(r429.status, 429);
  EXPECT_EQ(r429.body_text(), "Too many view requests");
  EXPECT_EQ(r429.header("Content-Security-Policy"), kGtkStrict);
}

// The policies follow from the source list alone, so both hosts can be checked without a request
// or an asset lookup.
TEST_F(ViewSchemeTest, PoliciesPerHost) {
  ViewService gtk(app, {"pelmar-view:"}, {});
  ViewService headless(app, {"pelmar-view:", "http://127.0.0.1:4321"}, {});
  EXPECT_EQ(gtk.strict_csp(), kGtkStrict);
  EXPECT_EQ(gtk.html_csp(), kGtkHtml);
  EXPECT_EQ(headless.strict_csp(), kHeadlessStrict);
  EXPECT_EQ(headless.html_csp(), kHeadlessHtml);
}

TEST_F(ViewSchemeTest, Templates) {
  auto svc = service();
  auto ok = get(svc, "pelmar-view://localhost/__pelmar/template/tabler");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body_text(), "TPL");
  EXPECT_EQ(ok.header("Content-Security-Policy"), kGtkHtml);
  EXPECT_EQ(lookups, 1);
  // Names are matched exactly and undecoded, so case, a trailing slash, an extension or tabl%65r
  // all miss. A query is not part of the name, so tabler?x=1 is served and makes the second
  // lookup.
  for (std::string bad : {"Tabler", "tabler/", "tabler.html", "tabl%65r", "tabler?x=1"}) {
    auto r = get(svc, "pelmar-view://localhost/__pelmar/template/" + bad);
    EXPECT_EQ(r.status, bad == "tabler?x=1" ? 200 : 404) << bad;
  }
  EXPECT_EQ(get(svc, "pelmar-view://localhost/__pelmar/template/tabler", "PUT").status, 404);
  // This count must be checked before the mazer request, which reaches the lookup too.
  EXPECT_EQ(lookups, 2) << "only listed names under GET reach the lookup";
  EXPECT_EQ(get(svc, "pelmar-view://localhost/__pelmar/template/mazer").status, 404);  // listed, no asset
  // The lookup's own error "x" is replaced by a fixed one.
  EXPECT_EQ(load_dashboard_template("GET", "mazer", [](std::string_view) -> Result<std::vector<std::uint8_t>> {
              return err("x");
            }).error(),
            "template unavailable");
}

// Disturbs a request between its first checks and its answer. before_open fires before the file is
// opened and after_read once its bytes are in, so a passing result means the session, lease and
// file are checked again at the end.
TEST_F(ViewSchemeTest, ChangesWhileTheFileIsReadFailTheRequest) {
  auto svc = service();
  const std::string k = lease("dash.html");
  fs::create_directories(dir / "outside");
  desktop::test::write_file(dir / "outside/o.png", "elsewhere");
  // Opening a FIFO for reading blocks until a writer comes unless the open is non-blocking. No
  // writer ever comes here, so a plain open would hang the test.
  ASSERT_EQ(::mkfifo((root / "pipe.png").c_str(), 0600), 0);
  // The first three rows change the epoch and root, close the vault, or change the root under the
  // same epoch 7; all count as a changed vault. The unmount and the symlink swap are lasting, so
  // no later row may use the lease or sub/x.png.
  struct Case {
    const char* uri;
    std::function<void()> before_open;
    std::function<void()> after_read;
    const char* failure;
  } cases[] = {
      {"/__pelmar/vault/7/a.png", nullptr, [&] { set_session(8, dir / "elsewhere"); }, "vault changed"},
      {"/__pelmar/vault/7/a.png", nullptr, [&] { set_session(7, std::nullopt); }, "vault changed"},
      {"/__pelmar/vault/7/a.png", nullptr, [&] { set_session(7, dir / "moved"); }, "vault changed"},
      {"/__pelmar/vault/7/dash.html?lease=", nullptr, [&] { unmount_view(app, k, 7); }, "view is not mounted"},
      {"/__pelmar/vault/7/sub/x.png",
       [&] {
         fs::remove(root / "sub/x.png");
         fs::create_symlink(dir / "outside/o.png", root / "sub/x.png");
       },
       nullptr, "view resource changed during read"},
      {"/__pelmar/vault/7/pipe.png", nullptr, nullptr, "view resource is not a regular file"},
  };
  for (const auto& c : cases) {
    // Undoes the session change of the row before.
    set_session(7, root);
    // Both hooks are set for every row, because a null one must clear what the last row left.
    svc.hooks.read.before_open = c.before_open;
    svc.hooks.after_read = c.after_read;
    std::string uri = c.uri;
    // The key exists only at run time, so the row ends at lease= and the key is added here.
    if (uri.ends_with("lease=")) uri += k;
    auto r = svc.build(view_request_from_uri("GET", "pelmar-view://localhost" + uri));
    ASSERT_FALSE(r.ok()) << c.uri;
    EXPECT_EQ(r.error(), c.failure) << c.uri;
  }
}

// Sixteen reads held open: the seventeenth is refused at once; when one ends,
// the next is accepted again.
TEST_F(ViewSchemeTest, SixteenInFlight) {
  auto svc = service(Spawner());  // the real blocking pool
  // mu guards the three counters, which the pool's threads and the test share. waiting and
  // answered only grow; released is a stock of permits, and each held read uses up one.
  std::mutex mu;
  std::condition_variable cv;
  int waiting = 0, released = 0, answered = 0;
  // Holds each read after its bytes are in, so its slot stays taken until a permit comes.
  svc.hooks.after_read = [&] {
    std::unique_lock l(mu);
    ++waiting;
    cv.notify_all();
    cv.wait(l, [&] { return released > 0; });
    --released;
  };
  auto on_answer = [&](ViewResponse r) {
    EXPECT_EQ(r.status, 200);
    std::lock_guard l(mu);
    ++answered;
    cv.notify_all();
  };
  for (int i = 0; i < 16; ++i) svc.serve(view_request_from_uri("GET", "pelmar-view://localhost/__pelmar/vault/7/a.png"), on_answer);
  {
    std::unique_lock l(mu);
    // Without this wait some reads might not have started, and the permits below could go to the
    // wrong count of them.
    cv.wait(l, [&] { return waiting == 16; });
  }
  EXPECT_EQ(svc.in_flight(), 16u);
  // Refused on the calling thread without reaching the pool, so get may be used here although the
  // other answers come later.
  EXPECT_EQ(get(svc, "pelmar-view://localhost/__pelmar/vault/7/a.png").status, 429);
  {
    std::unique_lock l(mu);
    // One permit lets exactly one of the sixteen finish.
    released = 1;
    cv.notify_all();
    cv.wait(l, [&] { return answered == 1; });
  }
  // The slot comes back just after the answer.
  while (svc.in_flight() != 15u) std::this_thread::yield();
  svc.serve(view_request_from_uri("GET", "pelmar-view://localhost/__pelmar/vault/7/a.png"), on_answer);
  {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return waiting == 17; });
    // Fifteen reads are left from the first batch and one from the new request, hence sixteen
    // permits. The test then waits for zero in flight, since the hook and callback refer to its
    // local variables.
    released = 16;
    cv.notify_all();
    cv.wait(l, [&] { return answered == 17; });
  }
  while (svc.in_flight() != 0u) std::this_thread::yield();
}

// A task that cannot start gives its slot back and is answered at once; it
// never leaves the service refusing everything.
TEST_F(ViewSchemeTest, TaskThatCannotStartIsAnsweredAndFreesItsSlot) {
  bool fail = true;
  // fail is captured by reference, so the same service can be switched from refusing to running
  // its tasks.
  auto svc = service([&](std::function<void()> f) {
    if (fail) return false;
    f();
    return true;
  });
  // Twenty tries exceed the sixteen slots. A lost slot per try would also give 429 here, so the
  // count and the later 200 tell the two apart.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(get(svc, "pelmar-view://localhost/__pelmar/sdk.js").status, 429);
  EXPECT_EQ(svc.in_flight(), 0u);
  fail = false;
  EXPECT_EQ(get(svc, "pelmar-view://localhost/__pelmar/sdk.js").status, 200);
}

// A task that fails after it was accepted still answers, and frees its slot.
TEST_F(ViewSchemeTest, FaultInTheTaskAnswersTheOne404) {
  auto svc = service();
  // With inline_spawn the task runs inside serve, so an exception that is not caught there would
  // reach the test.
  svc.hooks.after_read = [] { throw std::runtime_error("fault"); };
  auto r = get(svc, "pelmar-view://localhost/__pelmar/vault/7/a.png");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body_text(), "View resource unavailable");
  EXPECT_EQ(svc.in_flight(), 0u);
}

// An empty lease and a missing one are kept apart: the first is "" and ends as "view is not
// mounted", the second is nullopt and ends as "missing view lease". The name must match whole, so
// xlease does not count.
TEST(ViewPieces, LeaseParamAndMimeTypes) {
  EXPECT_EQ(find_lease_param("a=1&lease=k&lease=j"), "k");
  EXPECT_EQ(find_lease_param("lease="), "");
  EXPECT_EQ(find_lease_param("xlease=k"), std::nullopt);
  EXPECT_EQ(find_lease_param(""), std::nullopt);
  EXPECT_EQ(view_mime_type("a/B.JPEG"), "image/jpeg");
  EXPECT_EQ(view_mime_type("x.m4a"), "audio/mp4");
  EXPECT_EQ(view_mime_type("x.pdf"), "application/pdf");
  EXPECT_EQ(view_mime_type("noext"), "application/octet-stream");
  // Only the scheme, host and fragment are dropped; a leading segment such as /tok stays in the
  // path.
  auto r = view_request_from_uri("GET", "http://127.0.0.1:9/tok/__pelmar/vault/1/a.png?lease=x#frag");
  EXPECT_EQ(r.path, "/tok/__pelmar/vault/1/a.png");
  EXPECT_EQ(r.query, "lease=x");
  EXPECT_EQ(view_request_from_uri("GET", "pelmar-view://localhost").path, "/");
}

// Only a page with the template marker gets the style. An older spacing style is replaced, not
// joined by a second one, and a page whose old style is never closed, or that has no head end,
// stays as it was.
TEST(TemplateRewrites, SpacingAndHeadEnd) {
  const std::string element = "<style id=\"orla-quill-template-spacing\">" + template_spacing_css() + "</style>";
  const std::string meta = "<meta name=\"pelmar-template\" content=\"plainadmin\">";
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"<head>" + meta + "</head>x", "<head>" + meta + element + "</head>x"},
      {"<head>" + meta + "<style id=\"pelmar-template-spacing\">old</style></head>",
       "<head>" + meta + element + "</head>"},
      {"<head>" + meta + "<style id=\"pelmar-template-spacing\">old</head>",
       "<head>" + meta + "<style id=\"pelmar-template-spacing\">old</head>"},
      {"<head><style id=\"pelmar-template-spacing\">old</style></head>",
       "<head><style id=\"pelmar-template-spacing\">old</style></head>"},
      {meta + "no head end", meta + "no head end"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(inject_template_spacing(c.in), c.out) << c.in;
    // Running the rewrite on its own result must change nothing, so a page saved with the style
    // does not gather copies.
    EXPECT_EQ(inject_template_spacing(inject_template_spacing(c.in)), c.out) << "twice: " << c.in;
  }
  // The text takes the place of the first closing head tag, so it has to bring that tag itself.
  // The match is case-sensitive.
  EXPECT_EQ(insert_before_head_end("a</head>b</head>", "X</head>"), "aX</head>b</head>");
  EXPECT_EQ(insert_before_head_end("a</HEAD>", "X"), "a</HEAD>");
  EXPECT_NE(template_spacing_css().find("[content=\"MajesticAdmin-Free-Bootstrap-Admin-Template\"]) .main-panel > "
                                        ".content-wrapper"),
            std::string::npos);
  EXPECT_EQ(std::string(CREDIT_HIDING_STYLE).size(), 97u);
}

}  // namespace
}  // namespace desktop::dashboard::test
