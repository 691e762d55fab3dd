#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fixture.h"
#include "tarnel_local/metadata.h"

namespace desktop::test {
namespace {

using namespace tarnel_local;

class Metadata : public WorkspaceTest {
 protected:
  fs::path area() { return t / "roaming" / platform::kAppIdentifier / "tarnel"; }
  static unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
  }
};

TEST_F(Metadata, KindsAndIds) {
  struct Case {
    const char* kind;
    const char* id;
    const char* message;  // nullptr: accepted
  } cases[] = {
      {"bindings", kProjectA, nullptr},
      {"chats", "{0F8FAD5B-D9CB-469F-A165-70867728950E}", nullptr},
      {"sync", "urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e", nullptr},
      {"chats", "0f8fad5bd9cb469fa16570867728950e", nullptr},
      {"state", "state", nullptr},
      {"Bindings", kProjectA, "Ungültiger Metadatenbereich"},
      {"other", kProjectA, "Ungültiger Metadatenbereich"},
      {"state", "chat", "Ungültige Zustands-ID"},
      {"chats", "state", "Ungültige Projekt-ID"},
      {"bindings", "../x", "Ungültige Projekt-ID"},
  };
  for (const auto& c : cases) {
    auto r = read_local_metadata(c.kind, c.id);
    if (!c.message) {
      ASSERT_TRUE(r.ok()) << c.kind << " " << c.id << ": " << r.error();
      EXPECT_FALSE(r->has_value());
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.kind << " " << c.id;
    EXPECT_EQ(r.error(), c.message);
  }
  EXPECT_TRUE(fs::is_directory(area() / "state"));  // a read makes the folders
}

TEST_F(Metadata, StoresSortedCompactJsonPrivately) {
  ASSERT_TRUE(write_local_metadata("chats", kProjectA, Json::parse(R"({"b":1,"a":{"d":[{"z":1,"y":2}],"c":null}})")).ok());
  fs::path doc = area() / "chats" / (std::string(kProjectA) + ".json");
  EXPECT_EQ(read_file(doc), R"({"a":{"c":null,"d":[{"y":2,"z":1}]},"b":1})");
  EXPECT_EQ(mode_of(area()), 0700u);
  EXPECT_EQ(mode_of(area() / "chats"), 0700u);
  EXPECT_EQ(mode_of(doc), 0600u);
  EXPECT_EQ(read_local_metadata("chats", kProjectA)->value()["a"]["d"][0]["y"], 2);
  ASSERT_TRUE(write_local_metadata("state", "state", Json()).ok());
  EXPECT_EQ(read_file(area() / "state/state.json"), "null");
}

TEST_F(Metadata, CaseOfAnIdMeetsOneFileFormsStayApart) {
  const std::string upper = "0F8FAD5B-D9CB-469F-A165-70867728950E";
  ASSERT_TRUE(write_local_metadata("chats", upper, Json(1)).ok());
  EXPECT_EQ(read_local_metadata("chats", kProjectA)->value(), Json(1));
  EXPECT_FALSE(read_local_metadata("chats", "0f8fad5bd9cb469fa16570867728950e")->has_value());
}

TEST_F(Metadata, SizeLimitAndItsOrder) {
  // A string of n bytes serialises to n + 2.
  const std::size_t cap = kMaxMetadataBytes;
  EXPECT_TRUE(write_local_metadata("chats", kProjectA, Json(std::string(cap - 2, 'a'))).ok());
  EXPECT_EQ(read_local_metadata("chats", kProjectA)->value().get<std::string>().size(), cap - 2);
  EXPECT_EQ(write_local_metadata("chats", kProjectA, Json(std::string(cap - 1, 'a'))).error(),
            "Lokale Metadaten sind zu groß");
  EXPECT_EQ(write_local_metadata("nope", kProjectA, Json(std::string(cap, 'a'))).error(),
            "Lokale Metadaten sind zu groß");
  // A stored file one byte over is refused without being parsed.
  write_file(area() / "chats" / (std::string(kProjectA) + ".json"), "\"" + std::string(cap - 1, 'a') + "\"");
  EXPECT_EQ(read_local_metadata("chats", kProjectA).error(), "Lokale Metadaten sind zu groß");
}

TEST_F(Metadata, LinksAreRefused) {
  ASSERT_TRUE(read_local_metadata("chats", kProjectA).ok());
  fs::path elsewhere = t / "elsewhere";
  fs::create_directories(elsewhere);
  fs::remove(area() / "chats");
  fs::create_directory_symlink(elsewhere, area() / "chats");
  EXPECT_EQ(read_local_metadata("chats", kProjectA).error(), "Private Metadaten dürfen keine Verknüpfung sein");
  EXPECT_EQ(write_local_metadata("chats", kProjectA, Json(1)).error(),
            "Private Metadaten dürfen keine Verknüpfung sein");
  EXPECT_TRUE(fs::is_empty(elsewhere));

  write_file(elsewhere / "doc.json", "1");
  ASSERT_TRUE(read_local_metadata("state", "state").ok());
  fs::create_symlink(elsewhere / "doc.json", area() / "state/state.json");
  EXPECT_EQ(read_local_metadata("state", "state").error(), "Verknüpfte Metadaten sind ausgeschlossen");
  EXPECT_EQ(write_local_metadata("state", "state", Json(2)).error(), "Verknüpfte Metadaten sind ausgeschlossen");
  EXPECT_EQ(read_file(elsewhere / "doc.json"), "1");
}

TEST_F(Metadata, BrokenJsonGivesTheReadersText) {
  ASSERT_TRUE(read_local_metadata("chats", kProjectA).ok());
  write_file(area() / "chats" / (std::string(kProjectA) + ".json"), "{\"a\":1,\"a\":2}");
  auto r = read_local_metadata("chats", kProjectA);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("duplicate"), std::string::npos) << r.error();
}

// An unreadable document is a failure, never "nothing stored". As root the
// read runs in a child that has dropped to another user.
TEST_F(Metadata, UnreadableDocumentIsAnError) {
  ASSERT_TRUE(write_local_metadata("chats", kProjectA, Json(1)).ok());
  fs::path doc = area() / "chats" / (std::string(kProjectA) + ".json");
  ::chmod(doc.c_str(), 0);
  ::chmod(area().c_str(), 0755);
  ::chmod((area() / "chats").c_str(), 0755);
  for (fs::path p = area().parent_path(); p != p.root_path(); p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0 && (st.st_mode & 0001) == 0) ::chmod(p.c_str(), st.st_mode | 0001);
  }
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    // The folders can be listed, the document cannot be opened.
    auto r = read_local_metadata("chats", kProjectA);
    std::string out = r.ok() ? (r->has_value() ? "value" : "absent") : r.error();
    (void)!::write(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string got;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, n);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_NE(got, "absent");
  EXPECT_NE(got, "value");
  EXPECT_NE(got.find("(os error 13)"), std::string::npos) << got;
}

}  // namespace
}  // namespace desktop::test
