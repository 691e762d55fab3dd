// A temporary vault "open" in an App's session, for the dashboard tests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "core/state.h"
#include "support/temp_dir.h"
#include "vault/session.h"

namespace desktop::dashboard::test {

namespace fs = std::filesystem;

class VaultSessionTest : public ::testing::Test {
 public:
  void SetUp() override {
    root = dir / "vault";
    fs::create_directories(root);
    set_session(7, root);
  }

  // Epoch and root change under one lock, so no other holder of it sees the new epoch with the old
  // root. An empty root means no vault is open.
  void set_session(std::uint64_t epoch, std::optional<fs::path> r) {
    auto s = vault::session(app).lock();
    s->epoch = epoch;
    s->root = std::move(r);
  }

  fs::path write(const std::string& rel, std::string_view content) const {
    fs::path p = root / rel;
    fs::create_directories(p.parent_path());
    desktop::test::write_file(p, content);
    return p;
  }

  // Declared before app, so it is destroyed after it.
  desktop::test::TempDir dir;
  fs::path root;
  App app;
};

}  // namespace desktop::dashboard::test
