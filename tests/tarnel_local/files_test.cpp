#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "base/hash.h"
#include "fixture.h"
#include "tarnel_local/files.h"

namespace desktop::test {
namespace {

using namespace tarnel_local;

class Files : public WorkspaceTest {
 protected:
  void SetUp() override {
    WorkspaceTest::SetUp();
    root = project("p");
  }
  void sparse(const std::string& rel, off_t size) {
    fs::create_directories((root / rel).parent_path());
    int fd = ::open((root / rel).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
  }
  fs::path root;
};

TEST_F(Files, ScanListsAcceptableFilesAndCountsTheRest) {
  write_file(root / "b.txt", "bee");
  write_file(root / "B.txt", "");
  write_file(root / "src/main.c", "int main;");
  write_file(root / "node_modules/x/y.js", "1");  // one excluded folder, not entered
  write_file(root / ".env", "X=1");
  write_file(root / "db-password.txt", "x");
  fs::create_symlink(root / "b.txt", root / "link.txt");
  ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0644), 0);
  auto scan = scan_project_files(root);
  ASSERT_TRUE(scan.ok()) << scan.error();
  ASSERT_EQ(scan->files.size(), 3u);
  EXPECT_EQ(scan->files[0].path, "B.txt");
  EXPECT_EQ(scan->files[0].sha256, sha256_hex(std::string_view()));
  EXPECT_EQ(scan->files[1].path, "b.txt");
  EXPECT_EQ(scan->files[1].size, 3u);
  EXPECT_EQ(scan->files[2].path, "src/main.c");
  EXPECT_EQ(scan->excluded, 5u);  // node_modules, .env, db-password.txt, the link, the FIFO
  // Left out for their kind, not their name: something is there.
  EXPECT_EQ(scan->withheld, (std::vector<std::string>{"link.txt", "pipe"}));

  auto walk = walk_project_files(root);
  ASSERT_TRUE(walk.ok());
  EXPECT_EQ(*walk, (std::vector<std::string>{"B.txt", "b.txt", "src/main.c"}));
  EXPECT_EQ(read_project_text(root, "pipe").error(), "Datei ist ausgeschlossen oder größer als 100 MiB");
  EXPECT_EQ(read_project_text(root, "link.txt").error(), "Verknüpfte Projektpfade sind ausgeschlossen");
}

TEST_F(Files, HundredMebibytesThenOneByteMore) {
  sparse("exact.bin", kMaxProjectFile);
  sparse("over.bin", kMaxProjectFile + 1);
  auto d = read_project_file_bounded(root, "exact.bin");
  ASSERT_TRUE(d.ok()) << d.error();
  EXPECT_EQ(d->size, kMaxProjectFile);
  EXPECT_EQ(read_project_file_bounded(root, "over.bin").error(), "Datei ist ausgeschlossen oder größer als 100 MiB");
  auto scan = scan_project_files(root);
  ASSERT_TRUE(scan.ok()) << scan.error();
  ASSERT_EQ(scan->files.size(), 1u);
  EXPECT_EQ(scan->files[0].path, "exact.bin");
  EXPECT_EQ(scan->excluded, 1u);
  EXPECT_EQ(scan->withheld, (std::vector<std::string>{"over.bin"}));
}

// Forty thousand entries are made and removed on a memory file system where
// there is one: on a busy disk their removal alone takes a minute.
struct ShmDir {
  ShmDir() {
    std::error_code ec;
    if (fs::is_directory("/dev/shm", ec)) {
      char tmpl[] = "/dev/shm/quill-entries-XXXXXX";
      if (::mkdtemp(tmpl)) path = tmpl;
    }
  }
  ~ShmDir() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
  fs::path path;
};

TEST_F(Files, EntryLimitCountsTheRoot) {
  ShmDir shm;
  if (!shm.path.empty()) root = fs::canonical(shm.path);
  for (int i = 0; i < 39'999; ++i) ASSERT_EQ(::mkdir((root / std::to_string(i)).c_str(), 0755), 0);
  EXPECT_TRUE(scan_project_files(root).ok());
  EXPECT_TRUE(walk_project_files(root).ok());
  ASSERT_EQ(::mkdir((root / "one-more").c_str(), 0755), 0);
  EXPECT_EQ(scan_project_files(root).error(), "Projekt ist für einen einzelnen Dateilauf zu groß");
  EXPECT_EQ(walk_project_files(root).error(), "Projekt enthält zu viele Einträge");
}

TEST_F(Files, TenThousandFilesThenOneMore) {
  for (int i = 0; i < 10'000; ++i) {
    int fd = ::open((root / (std::to_string(i) + ".txt")).c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  auto scan = scan_project_files(root);
  ASSERT_TRUE(scan.ok()) << scan.error();
  EXPECT_EQ(scan->files.size(), 10'000u);
  write_file(root / "extra.txt", "");
  EXPECT_EQ(scan_project_files(root).error(), "Projekt enthält mehr als 10.000 Dateien");
  EXPECT_EQ(walk_project_files(root).error(), "Projekt enthält mehr als 10.000 Dateien");
}

TEST_F(Files, TextCutAtTheLimit) {
  const std::string exact(kMaxModelText, 'a');
  write_file(root / "exact.txt", exact);
  auto r = read_project_text(root, "exact.txt");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_FALSE(r->truncated);
  EXPECT_EQ(r->content.size(), kMaxModelText);

  // "é" takes bytes 524,287 and 524,288: the cut falls inside it.
  const std::string cut = std::string(kMaxModelText - 1, 'a') + "\xC3\xA9" + "tail";
  write_file(root / "cut.txt", cut);
  r = read_project_text(root, "cut.txt");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r->truncated);
  EXPECT_EQ(r->size, cut.size());
  EXPECT_EQ(r->content, std::string(kMaxModelText - 1, 'a'));
  EXPECT_EQ(r->sha256, sha256_hex(cut));

  write_file(root / "bad.txt", "ab\xFF" + std::string(kMaxModelText, 'a'));
  EXPECT_EQ(read_project_text(root, "bad.txt").error(), "Keine UTF-8-Textdatei");
  write_file(root / "short.txt", "ab\xC3");
  EXPECT_EQ(read_project_text(root, "short.txt").error(), "Keine UTF-8-Textdatei");
  write_file(root / "zero.txt", std::string("a\0b", 3));
  EXPECT_EQ(read_project_text(root, "zero.txt").error(), "Keine Textdatei");
  write_file(root / "env.txt", "API_KEY=abcdefghijklmnop\n");
  EXPECT_EQ(read_project_text(root, "env.txt").error(),
            "Datei enthält Anmeldedaten und wird nicht als Modellkontext gelesen");
  write_file(root / "empty.txt", "");
  r = read_project_text(root, "empty.txt");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->content, "");
  EXPECT_FALSE(r->truncated);
}

TEST_F(Files, AppendedWhileHashedIsNoticed) {
  write_file(root / "grow.log", std::string(8 << 20, 'x'));
  std::atomic<bool> stop{false};
  std::atomic<int> appended{0};
  std::thread writer([&] {
    int fd = ::open((root / "grow.log").c_str(), O_WRONLY | O_APPEND);
    while (!stop.load()) {
      if (::write(fd, "y", 1) == 1) appended.fetch_add(1);
    }
    ::close(fd);
  });
  while (appended.load() == 0) std::this_thread::yield();
  std::string seen;
  for (int i = 0; i < 200 && seen.empty(); ++i) {
    auto r = read_project_file_bounded(root, "grow.log");
    if (!r) seen = r.error();
  }
  stop = true;
  writer.join();
  EXPECT_EQ(seen, "Datei wurde während des Lesens verändert");
}

// A thread swaps a link in and out of the path while reads race it: no
// read ever returns the outside content.
TEST_F(Files, LinkSwappedInIsNeverReadThrough) {
  fs::path outside = project("outside");
  write_file(outside / "f.txt", "OUTSIDE");
  write_file(outside / "d/f.txt", "OUTSIDE");
  write_file(root / "f.txt", "inside");
  write_file(root / "d/f.txt", "inside");
  fs::create_symlink(outside / "f.txt", root / ".link-f");
  fs::create_directory_symlink(outside / "d", root / ".link-d");
  std::atomic<bool> stop{false};
  // Reads finished so far: after each run of swaps the swapper waits for two
  // of them, the second begun with the names at rest, so some reads get
  // through even where the swapper has a core of its own.
  std::atomic<int> done{0};
  std::thread swapper([&] {
    while (!stop.load()) {
      // Exchanging the names keeps both entries, one of them a link; an even
      // number of exchanges puts them back.
      for (int k = 0; k < 64; ++k) {
        ::renameat2(AT_FDCWD, (root / ".link-f").c_str(), AT_FDCWD, (root / "f.txt").c_str(), RENAME_EXCHANGE);
        ::renameat2(AT_FDCWD, (root / ".link-d").c_str(), AT_FDCWD, (root / "d").c_str(), RENAME_EXCHANGE);
      }
      for (int target = done.load() + 2; !stop.load() && done.load() < target;) std::this_thread::yield();
    }
  });
  int inside = 0;
  for (int i = 0; i < 2000; ++i) {
    for (const char* rel : {"f.txt", "d/f.txt"}) {
      auto r = read_project_text(root, rel);
      ++done;
      if (!r) continue;
      ASSERT_EQ(r->content, "inside") << rel;
      ++inside;
    }
  }
  stop = true;
  swapper.join();
  EXPECT_GT(inside, 0);
}

// The same race for writes: a folder on the way is swapped for a link to an
// outside folder; nothing is ever created there.
TEST_F(Files, WriteNeverLandsBehindASwappedLink) {
  fs::path outside = project("outside");
  fs::create_directories(outside / "d");
  fs::create_directories(root / "d");
  fs::create_directory_symlink(outside / "d", root / ".link-d");
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    while (!stop.load())
      ::renameat2(AT_FDCWD, (root / ".link-d").c_str(), AT_FDCWD, (root / "d").c_str(), RENAME_EXCHANGE);
  });
  int written = 0;
  for (int i = 0; i < 2000; ++i)
    written += write_project_file(root, "d/n" + std::to_string(i) + ".txt", "x", std::nullopt).ok();
  stop = true;
  swapper.join();
  EXPECT_TRUE(fs::is_empty(outside / "d"));
  EXPECT_GT(written, 0);
}

TEST_F(Files, GuardedWrite) {
  auto sha = write_project_file(root, "new/dir/a.txt", "hello", std::nullopt);
  ASSERT_TRUE(sha.ok()) << sha.error();
  EXPECT_EQ(*sha, sha256_hex("hello"));
  EXPECT_EQ(read_file(root / "new/dir/a.txt"), "hello");
  struct stat st {};
  ::stat((root / "new/dir/a.txt").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  struct Case {
    std::string rel;
    std::string content;
    std::optional<std::string> expected;
    const char* message;
  } cases[] = {
      {"new/dir/a.txt", "x", std::nullopt, "Vor einer Änderung muss die Datei gelesen werden"},
      {"gone.txt", "x", sha256_hex("old"), "Die zuvor gelesene Datei fehlt"},
      {"new/dir/a.txt", "x", [] {
         std::string s = sha256_hex("hello");
         for (char& c : s) c = static_cast<char>(std::toupper(c));
         return s;
       }(),
       "Dateikonflikt: Datei erneut lesen, Änderung wurde nicht überschrieben"},
      {"big.txt", std::string(kMaxModelText + 1, 'a'), std::nullopt, "Datei ist zu groß oder enthält Anmeldedaten"},
      {"env.txt", "PASSWORD=abcdefghijklmnop", std::nullopt, "Datei ist zu groß oder enthält Anmeldedaten"},
      {"../x.txt", "x", std::nullopt, "Dieser Projektpfad ist ausgeschlossen"},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> e;
    if (c.expected) e = *c.expected;
    auto r = write_project_file(root, c.rel, c.content, e);
    ASSERT_FALSE(r.ok()) << c.rel;
    EXPECT_EQ(r.error(), c.message) << c.rel;
  }
  EXPECT_EQ(read_file(root / "new/dir/a.txt"), "hello");
  EXPECT_FALSE(fs::exists(root / "big.txt"));
  EXPECT_TRUE(write_project_file(root, "exact.txt", std::string(kMaxModelText, 'a'), std::nullopt).ok());
  auto again = write_project_file(root, "new/dir/a.txt", "bye", sha256_hex("hello"));
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(read_file(root / "new/dir/a.txt"), "bye");
}

}  // namespace
}  // namespace desktop::test
