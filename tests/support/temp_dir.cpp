/*
 * Gives tests a scratch folder tied to one object's lifetime, plus whole-file reads and writes
 * that go through binary streams, so bytes arrive unchanged.
 */
#include "support/temp_dir.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include <stdlib.h>

namespace desktop::test {
namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "quill-test-XXXXXX").string();
  // mkdtemp fills in the six X's in place, so afterwards `tmpl` holds the real folder name.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // With `ec`, a failed removal is not thrown out of the destructor.
  fs::remove_all(path_, ec);
}

fs::path TempDir::write(std::string_view rel, std::string_view content) const {
  auto p = path_ / rel;
  write_file(p, content);
  return p;
}

std::string TempDir::read(std::string_view rel) const { return read_file(path_ / rel); }

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const fs::path& p, std::string_view content) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

}  // namespace desktop::test
