/*
 * Checks what has to hold before a run can start: the options sent by the page, the paths of the
 * runtime and the files behind them. Options pass through two steps, decoding from JSON with exact
 * error texts and then validation of lengths, ids and total size under one common text. Paths are
 * tested as plain strings first and then through an engine pointed at a real folder. The tables
 * share one pattern: build a valid input, let the case change it, and compare the result.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/temp_dir.h"
#include "tarnel_engine/run.h"

namespace desktop::tarnel_engine {
namespace {

namespace fs = std::filesystem;

const std::string kRunId = "67e55044-10b1-426f-9247-bb680e5fe0c8";
const std::string kProfile = "9b2f4a1e-3c5d-4e6f-8a7b-0c1d2e3f4a5b";

Json options_json() {
  return Json{{"runId", kRunId}, {"profileId", kProfile}, {"model", "m"}, {"content", "Hallo"},
              {"messages", Json::array()}, {"hasProject", false}, {"terminal", true}};
}

TEST(EngineOptions, DecodesExactlySevenKeys) {
  auto ok = decode_engine_options(options_json());
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->terminal);
  EXPECT_FALSE(ok->has_project);
  // Encoding the decoded options again must give the same text, so no key is lost or renamed on
  // the way.
  EXPECT_EQ(json_dump(engine_options_json(*ok)), json_dump(options_json()));

  struct Case {
    // Edits a fresh copy of the valid object, so cases cannot affect one another.
    std::function<void(Json&)> change;
    std::string want;
  } cases[] = {
      {[](Json& j) { j["extra"] = 1; },
       "unknown field `extra`, expected one of `runId`, `profileId`, `model`, `content`, `messages`, `hasProject`, "
       "`terminal`"},
      {[](Json& j) { j.erase("terminal"); }, "missing field `terminal`"},
      {[](Json& j) { j["model"] = 5; }, "invalid type: integer `5`, expected a string"},
      {[](Json& j) { j["messages"] = Json::object(); }, "invalid type: map, expected a sequence"},
      {[](Json& j) { j["hasProject"] = "yes"; }, "invalid type: string \"yes\", expected a boolean"},
  };
  for (const auto& c : cases) {
    Json j = options_json();
    c.change(j);
    auto r = decode_engine_options(j);
    ASSERT_FALSE(r) << c.want;
    // The whole text is compared, including the order in which the expected fields are listed.
    EXPECT_EQ(r.error(), c.want);
  }
  EXPECT_FALSE(decode_engine_options(Json::array()));
}

TEST(EngineOptions, ValidationLimits) {
  auto base = *decode_engine_options(options_json());
  std::string umlauts;
  // One character of two bytes. 100,000 of them are 200,000 bytes and still pass, while one more
  // letter fails, so the content limit counts characters and not bytes.
  for (int i = 0; i < 100'000; ++i) umlauts += "\xC3\xA4";
  struct Case {
    // The second argument is the id given beside the options. Both must be the same text: capitals
    // in both pass, but capitals in only one fail, although the UUID has the same value.
    std::function<void(EngineOptions&, std::string&)> change;
    bool ok;
  } cases[] = {
      {[](EngineOptions&, std::string&) {}, true},
      {[](EngineOptions& o, std::string& id) { id = o.run_id = "{" + kRunId + "}"; }, true},
      {[](EngineOptions& o, std::string& id) { id = o.run_id = "67E55044-10B1-426F-9247-BB680E5FE0C8"; }, true},
      {[](EngineOptions&, std::string& id) { id = "67E55044-10B1-426F-9247-BB680E5FE0C8"; }, false},
      {[](EngineOptions& o, std::string& id) { id = o.run_id = "run-1"; }, false},
      {[](EngineOptions& o, std::string&) { o.profile_id = "default"; }, false},
      {[](EngineOptions& o, std::string&) { o.model = std::string(256, 'm'); }, true},
      {[](EngineOptions& o, std::string&) { o.model = std::string(257, 'm'); }, false},
      {[](EngineOptions& o, std::string&) { o.model = " \t\u3000"; }, false},
      {[](EngineOptions& o, std::string&) { o.model = std::string("m\0x", 3); }, false},
      {[&](EngineOptions& o, std::string&) { o.content = umlauts; }, true},
      {[&](EngineOptions& o, std::string&) { o.content = umlauts + "a"; }, false},
      {[](EngineOptions& o, std::string&) { o.content = "\n "; }, false},
      {[](EngineOptions& o, std::string&) { o.messages = Json(std::vector<int>(1000, 0)); }, true},
      {[](EngineOptions& o, std::string&) { o.messages = Json(std::vector<int>(1001, 0)); }, false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EngineOptions o = base;
    std::string id = kRunId;
    cases[i].change(o, id);
    auto r = validate_engine_options(o, id);
    EXPECT_EQ(r.ok(), cases[i].ok) << "case " << i;
    if (!r) {
      // Every refusal carries this one text, whichever limit was broken.
      EXPECT_EQ(r.error(), text::kBadInput);
    }
  }
}

TEST(EngineOptions, EncodingOfExactly2MiBPasses) {
  EngineOptions o = *decode_engine_options(options_json());
  o.messages = Json::array({""});
  // Measured with one empty message in place, so each added x makes the encoding exactly one byte
  // longer and the sum lands on 2097152.
  const std::size_t base = engine_options_json(o).dump().size();
  o.messages = Json::array({std::string(2 * 1024 * 1024 - base, 'x')});
  ASSERT_EQ(engine_options_json(o).dump().size(), 2u * 1024 * 1024);
  EXPECT_TRUE(validate_engine_options(o, kRunId));
  // One byte more, 2097153, is refused.
  o.messages[0] = o.messages[0].get<std::string>() + "x";
  EXPECT_FALSE(validate_engine_options(o, kRunId));
}

TEST(RuntimePaths, PermissionPlaceholdersAndLocalDrives) {
  struct Case {
    std::string path;
    // Empty means the path is accepted. Bytes that are not UTF-8 have a text of their own, apart
    // from the one for commas, asterisks and control characters.
    std::string want;
  } cases[] = {
      {"/opt/quill/tarnel/engine.mjs", ""},
      {"/opt/qu\xC3\xAFll/engine.mjs", ""},
      {"/opt/a,b/engine.mjs", text::kPathPlaceholder},
      {"/opt/a*b/engine.mjs", text::kPathPlaceholder},
      {"/opt/a\x01" "b/engine.mjs", text::kPathPlaceholder},
      {"/opt/a\x7f" "b/engine.mjs", text::kPathPlaceholder},
      {"/opt/a\xC2\x85" "b/engine.mjs", text::kPathPlaceholder},  // U+0085
      {"/opt/a\xFF" "b/engine.mjs", text::kBadPath},
  };
  for (const auto& c : cases) {
    auto r = check_runtime_path(c.path);
    EXPECT_EQ(r ? std::string() : r.error(), c.want) << c.path;
  }
  EXPECT_TRUE(check_local_runtime_path("/"));
  EXPECT_EQ(check_local_runtime_path("relative/engine.mjs").error(), text::kNotLocal);
  EXPECT_EQ(check_local_runtime_path("/opt/\xFF").error(), text::kBadLocalPath);
  // Judged by the number alone, so no such file system has to be mounted for the test.
  for (long magic : {0x6969L, 0x517BL, 0xFF534D42L, 0xFE534D42L}) EXPECT_TRUE(is_network_file_system(magic)) << magic;
  for (long magic : {0xEF53L, 0x01021994L, 0x9123683EL, 0x58465342L}) EXPECT_FALSE(is_network_file_system(magic)) << magic;
}

// An app folder with both runtime files as regular files; `change` breaks it.
struct AppFolder {
  // Must stay above app, which is built from it: members are initialised in the order they are
  // declared.
  test::TempDir dir;
  fs::path app;
  // The name becomes part of both runtime paths, which lets a case put a forbidden character there
  // without touching the files.
  explicit AppFolder(const std::string& name = "app") : app(dir / name) {
    fs::create_directories(app / "tarnel");
    test::write_file(app / kProgramName, "#!/bin/sh\n");
    ::chmod((app / kProgramName).c_str(), 0755);
    test::write_file(app / kScriptPath, "// engine\n");
  }
  // Looks at the disk at the time of the call, so a case has to make its change first.
  Result<RuntimeFiles> resolve() const {
    EngineSettings s;
    s.app_folder = app;
    return Engine(s).resolve_runtime_files();
  }
};

TEST(RuntimeFiles, FoundBesideTheAppAndChecked) {
  {
    AppFolder f;
    auto r = f.resolve();
    ASSERT_TRUE(r);
    // The result is compared in canonical form because the temporary folder may itself lie behind
    // a symbolic link.
    EXPECT_EQ(r->program, fs::canonical(f.app / kProgramName).string());
    EXPECT_EQ(r->script, fs::canonical(f.app / kScriptPath).string());
  }
  struct Case {
    // The folder ending in \xFF expects the text of the local drive check, not the kBadPath of
    // check_runtime_path, so the local check has to come first.
    std::string folder;
    std::function<void(const fs::path&)> change;
    std::string want;
  } cases[] = {
      {"app", [](const fs::path& a) { fs::remove(a / kProgramName); }, text::kRuntimeMissing},
      {"app", [](const fs::path& a) { fs::remove(a / kScriptPath); }, text::kRuntimeMissing},
      {"app",
       [](const fs::path& a) {
         // Something is there but it is no regular file, which is reported as invalid and not as
         // missing.
         fs::remove(a / kProgramName);
         fs::create_directory(a / kProgramName);
       },
       text::kRuntimeInvalid},
      {"app",
       [](const fs::path& a) {
         // The link leads to a good file in the same folder and is refused all the same: the entry
         // itself must be the regular file.
         fs::rename(a / kScriptPath, a / "real.mjs");
         fs::create_symlink(a / "real.mjs", a / kScriptPath);
       },
       text::kRuntimeInvalid},
      {"app,1", [](const fs::path&) {}, text::kPathPlaceholder},
      {"app\x02", [](const fs::path&) {}, text::kPathPlaceholder},
      {"app\xFF", [](const fs::path&) {}, text::kBadLocalPath},
  };
  for (const auto& c : cases) {
    AppFolder f(c.folder);
    c.change(f.app);
    auto r = f.resolve();
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error(), c.want);
  }
}

}  // namespace
}  // namespace desktop::tarnel_engine
