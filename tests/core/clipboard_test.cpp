/*
 * Checks the byte layout of HTML clipboard data, the reuse of the clipboard handle, and the
 * `clipboard_write` command from dispatch to answer. In the command test a call goes through the
 * dispatcher to the fake shell's main thread, and from there to a fake clipboard that records it.
 * The recorder's statics and the installed factory are shared by the tests, so each test that
 * installs a factory removes it at its end.
 */
#include "core/clipboard.h"

#include <gtest/gtest.h>

namespace desktop::core::clipboard {
namespace {

TEST(HtmlClipboardFormat, TenByteFragment) {
  const std::string ten = "<i>ab</i>x";
  ASSERT_EQ(ten.size(), 10u);
  const std::string out = html_clipboard_format(ten);
  // The offsets are zero-padded to ten digits, which fixes the header at 105 bytes whatever their
  // values. The opening lines take 38 bytes, so the fragment runs from 143 to 153, and the closing
  // lines take another 38, ending at 191.
  const std::string header =
      "Version:0.9\r\nStartHTML:0000000105\r\nEndHTML:0000000191\r\nStartFragment:0000000143\r\n"
      "EndFragment:0000000153\r\n";
  ASSERT_EQ(header.size(), 105u);
  EXPECT_EQ(out, header + "<html>\r\n<body>\r\n<!--StartFragment-->\r\n" + ten +
                     "\r\n<!--EndFragment-->\r\n</body>\r\n</html>");
  EXPECT_EQ(out.size(), 191u);
  EXPECT_EQ(out.substr(143, 10), ten);
}

TEST(HtmlClipboardFormat, OffsetsCountUtf8Bytes) {
  const std::string html = "<p>\xc3\xa4</p>";  // 9 bytes: "ä" is two
  const std::string out = html_clipboard_format(html);
  // 143 + 9 = 152, and 38 more give 190. Counting characters would put both one too low.
  EXPECT_NE(out.find("EndFragment:0000000152\r\n"), std::string::npos);
  EXPECT_NE(out.find("EndHTML:0000000190\r\n"), std::string::npos);
  EXPECT_EQ(out.size(), 190u);
  EXPECT_EQ(html_clipboard_format("").size(), 181u);
}

// The factory hands the object straight to the clipboard state, so the tests read what happened
// from static members instead of an instance.
struct FakeClipboard final : SystemClipboard {
  static inline int made = 0;
  static inline std::vector<std::pair<std::string, std::optional<std::string>>> writes;
  Status write(const std::string& text, const std::optional<std::string>& html) override {
    writes.emplace_back(text, html);
    return ok_status();
  }
  static std::shared_ptr<SystemClipboard> make() {
    ++made;
    return std::make_shared<FakeClipboard>();
  }
};

TEST(WriteClipboard, HandleMadeOnceAndKept) {
  ClipboardState state;
  set_clipboard_factory(nullptr);
  auto none = write_clipboard(state, "x", std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), kUnsupported);

  // The same state is used again: the earlier failure without a factory must not stick.
  set_clipboard_factory(&FakeClipboard::make);
  ASSERT_TRUE(write_clipboard(state, "", std::nullopt));
  ASSERT_TRUE(write_clipboard(state, "t", std::string("<b>t</b>")));
  EXPECT_EQ(FakeClipboard::made, 1);
  ASSERT_EQ(FakeClipboard::writes.size(), 2u);
  EXPECT_EQ(FakeClipboard::writes[0].first, "");
  EXPECT_EQ(FakeClipboard::writes[1].second, "<b>t</b>");
  set_clipboard_factory(nullptr);
}

}  // namespace
}  // namespace desktop::core::clipboard

#include "base/channel.h"
#include "core/dispatch.h"
#include "core/state.h"
#include "platform/shell.h"

namespace desktop::core::clipboard {
namespace {

// A shell whose main thread runs work inline, refuses it, or drops it.
struct FakeShell final : platform::Shell {
  enum class Mode { Run, Refuse, Drop } mode = Mode::Run;
  void emit(std::string_view, const Json&) override {}
  // Drop reports success although f never runs, so the command can't learn of the loss from the
  // returned status.
  Status run_on_main(std::function<void()> f) override {
    if (mode == Mode::Refuse) return err("event loop is gone");
    if (mode == Mode::Run) f();
    return ok_status();
  }
  platform::Dialogs& dialogs() override { return d; }
  platform::ScriptedDialogs d;
};

Answer call(App& app, const CommandTable& t, Json args) {
  auto [tx, rx] = one_shot<Answer>();
  // The sender can only be moved; the shared pointer lets the callback that holds it be copied.
  auto sender = std::make_shared<OneShotSender<Answer>>(std::move(tx));
  Invocation inv;
  inv.command = "clipboard_write";
  inv.payload = std::move(args);
  inv.resolve = [sender](Answer a) { sender->send(std::move(a)); };
  EXPECT_TRUE(dispatch_command(app, t, std::move(inv)));
  return *rx.recv();
}

TEST(ClipboardWrite, CommandOutcomes) {
  CommandTable t;
  core::register_commands(t);
  FakeShell shell;
  App app;
  // App gets only the address, so the shell is declared first and outlives it.
  app.shell = &shell;
  set_clipboard_factory(&FakeClipboard::make);
  // Removes what the handle test recorded, since the counts below are absolute.
  FakeClipboard::writes.clear();

  EXPECT_TRUE(call(app, t, {{"text", "a"}}).json.is_null());
  // A null `html` counts as absent and reaches the clipboard as nullopt.
  EXPECT_TRUE(call(app, t, {{"text", "b"}, {"html", nullptr}}).json.is_null());
  ASSERT_EQ(FakeClipboard::writes.size(), 2u);
  EXPECT_EQ(FakeClipboard::writes[1].second, std::nullopt);

  EXPECT_EQ(call(app, t, Json::object()).error,
            "invalid args `text` for command `clipboard_write`: command clipboard_write missing required key text");
  shell.mode = FakeShell::Mode::Refuse;
  EXPECT_EQ(call(app, t, {{"text", "c"}}).error, "event loop is gone");
  shell.mode = FakeShell::Mode::Drop;
  // The work was accepted but never run, and the caller must still get an answer instead of
  // waiting forever.
  EXPECT_EQ(call(app, t, {{"text", "d"}}).error, kDropped);
  // Still the two writes from the start: none of the failed calls reached the clipboard.
  EXPECT_EQ(FakeClipboard::writes.size(), 2u);
  set_clipboard_factory(nullptr);
}

}  // namespace
}  // namespace desktop::core::clipboard
