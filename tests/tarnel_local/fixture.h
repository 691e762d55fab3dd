// A temporary home, application folders and project folders for the
// workspace tests; the process-wide tool and watch registries are emptied
// after each test.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "core/state.h"
#include "support/fake_shell.h"
#include "support/run_command.h"
#include "support/temp_dir.h"
#include "tarnel_local/bindings.h"
#include "tarnel_local/tarnel_local.h"
#include "tarnel_local/watch.h"

namespace desktop::test {

namespace fs = std::filesystem;

class WorkspaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* h = std::getenv("HOME")) saved_home_ = h;
    home = use_known_folders_under(t.path());
    ::setenv("HOME", home.c_str(), 1);
    app.shell = &shell;
    tarnel_local::register_commands(table);
  }
  void TearDown() override {
    (void)tarnel_local::project_watches().unwatch_all();
    if (saved_home_)
      ::setenv("HOME", saved_home_->c_str(), 1);
    else
      ::unsetenv("HOME");
    restore_known_folders();
  }

  fs::path project(const std::string& name) {
    fs::path p = t.path() / "projects" / name;
    fs::create_directories(p);
    return fs::canonical(p);
  }

  // Binds `id` to `folder` through the folder picker.
  tarnel_local::Binding bind(const std::string& id, const fs::path& folder) {
    shell.dialogs_.answer_folder(platform::DialogLocation(folder));
    auto r = tarnel_local::bind_project(shell.dialogs_, id);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    return r.ok() && *r ? **r : tarnel_local::Binding{};
  }

  Answer call(const std::string& name, Json args) {
    const CommandSpec* spec = table.find(name);
    return run_command(app, table, name, std::move(args), spec ? std::optional<Exec>(spec->exec) : std::nullopt);
  }
  // The answer's JSON, failing the test on an error answer.
  Json ok(const std::string& name, Json args) {
    Answer a = call(name, std::move(args));
    EXPECT_FALSE(a.is_error()) << name << ": " << a.error;
    return a.json;
  }
  std::string error(const std::string& name, Json args) {
    Answer a = call(name, std::move(args));
    EXPECT_TRUE(a.is_error()) << name << " answered " << a.json.dump();
    return a.error;
  }

  TempDir t;
  fs::path home;
  FakeShell shell;
  App app;
  CommandTable table;

 private:
  std::optional<std::string> saved_home_;
};

inline constexpr const char* kProjectA = "0f8fad5b-d9cb-469f-a165-70867728950e";
inline constexpr const char* kProjectB = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

}  // namespace desktop::test
