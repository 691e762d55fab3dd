/*
 * Covers how a second launch passes its arguments to the process that is already running. A folder
 * is derived from the known folders, the first `acquire` on it becomes primary and serves, and a
 * later one becomes secondary and sends it a `Handover`. The primary has to release the folder
 * before another `acquire` can take over that role. Separate tests check the encoding of the
 * message and the picking of a deep link out of the arguments.
 */
#include "shell/single_instance.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <mutex>

#include "support/temp_dir.h"

namespace desktop::shell {
namespace {

TEST(DeepLinkArgs, OnlyOneRoverazerUrl) {
  const std::vector<std::string> schemes{"roverazer"};
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> link;
  };
  const Case cases[] = {
      {{"/usr/bin/orla-quill"}, std::nullopt},
      {{"/usr/bin/orla-quill", "roverazer://open?vault=a"}, "roverazer://open?vault=a"},
      {{"/usr/bin/orla-quill", "roverazer:note/x"}, "roverazer:note/x"},
      {{"/usr/bin/orla-quill", "ROVERAZER://x"}, "roverazer://x"},
      {{"/usr/bin/orla-quill", "https://example.com"}, std::nullopt},
      {{"/usr/bin/orla-quill", "roverazerx://x"}, std::nullopt},
      {{"/usr/bin/orla-quill", "not a url"}, std::nullopt},
      {{"/usr/bin/orla-quill", "/home/u/notes.md"}, std::nullopt},
      {{"/usr/bin/orla-quill", ""}, std::nullopt},
      {{"/usr/bin/orla-quill", ":roverazer"}, std::nullopt},
      {{"/usr/bin/orla-quill", "roverazer://a\nb"}, std::nullopt},
      {{"/usr/bin/orla-quill", "roverazer://x", "roverazer://y"}, std::nullopt},
      {{"/usr/bin/orla-quill", "roverazer://x", "--flag"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    // The argument list may be empty or hold just the program name, so the size is checked before
    // index 1 is read.
    std::string label = c.args.size() > 1 ? c.args[1] : "(none)";
    EXPECT_EQ(deep_link_from_args(c.args, schemes), c.link) << label << " of " << c.args.size();
  }
}

TEST(SingleInstance, FolderFromRuntimeOrPrivateCacheFolder) {
  platform::KnownFolders k;
  k.cache = "/home/u/.cache";
  EXPECT_EQ(single_instance_dir(k), std::filesystem::path("/home/u/.cache/com.tovuna.roverazer/runtime"));
  // The cache folder stays set here, which shows that the runtime folder takes precedence when
  // both are known.
  k.runtime = "/run/user/1000";
  EXPECT_EQ(single_instance_dir(k), std::filesystem::path("/run/user/1000/com.tovuna.roverazer"));
  EXPECT_EQ(single_instance_dir(platform::KnownFolders{}), std::nullopt);
}

TEST(SingleInstance, SecondLaunchHandsOverToTheFirst) {
  test::TempDir tmp;
  const auto dir = tmp / "rt";
  auto first = SingleInstance::acquire(dir);
  ASSERT_TRUE(first) << first.error();
  ASSERT_EQ((*first)->role(), SingleInstance::Role::Primary);
  struct stat st{};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // The mask strips the file type bits from `st_mode`; what remains must give access to the owner
  // alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The callback may run on another thread, so `got` is touched under `mu` and the wait below is
  // woken through `cv`.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Handover> got;
  (*first)->serve([&](Handover h) {
    std::lock_guard lock(mu);
    got.push_back(std::move(h));
    cv.notify_all();
  });

  // Both instances live in this one process, so a lock that belongs to the process as a whole
  // would wrongly let the second one become primary.
  auto second = SingleInstance::acquire(dir);
  ASSERT_TRUE(second) << second.error();
  ASSERT_EQ((*second)->role(), SingleInstance::Role::Secondary);
  Handover h{{"/usr/bin/orla-quill", "roverazer://open"}, "/home/u"};
  ASSERT_TRUE((*second)->hand_over(h));
  {
    std::unique_lock lock(mu);
    // The predicate is tested before sleeping, so a handover that has already arrived is not
    // missed; the five seconds merely bound a failing run.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return !got.empty(); }));
    EXPECT_EQ(got[0].args, h.args);
    EXPECT_EQ(got[0].cwd, "/home/u");
  }

  // Once released (as before a relaunch) the next process is the primary.
  (*first)->release();
  auto third = SingleInstance::acquire(dir);
  ASSERT_TRUE(third) << third.error();
  EXPECT_EQ((*third)->role(), SingleInstance::Role::Primary);
  // `third` holds the folder but has not called `serve`, so the send must give up instead of
  // blocking.
  EXPECT_FALSE((*second)->hand_over(h, std::chrono::milliseconds(100))) << "nobody listens on the old socket any more";
}

TEST(SingleInstance, RefusesAFolderOfAnotherKind) {
  test::TempDir tmp;
  tmp.write("target/x", "");
  // The link leads to a real, usable directory, so `acquire` must examine the path itself and not
  // what it points to.
  std::filesystem::create_directory_symlink(tmp / "target", tmp / "link");
  EXPECT_FALSE(SingleInstance::acquire(tmp / "link"));
}

TEST(Handover, StrictDecoding) {
  Handover h{{"a", "ü"}, "/x"};
  auto back = decode_handover(encode_handover(h));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->args, h.args);
  // A wrong element type, a missing `cwd` and text that is not JSON each fail the decoding; no
  // default is filled in.
  EXPECT_FALSE(decode_handover("{\"args\":[1],\"cwd\":\"/\"}"));
  EXPECT_FALSE(decode_handover("{\"args\":[]}"));
  EXPECT_FALSE(decode_handover("garbage"));
}

}  // namespace
}  // namespace desktop::shell
