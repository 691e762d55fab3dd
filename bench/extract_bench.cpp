// Extraction of generated workbooks just under the 20 MiB archive limit:
// time and peak resident memory, each measured in a fresh process so the
// generator's own memory does not count.
//
//   extract_bench [dir]          generate into dir (default /tmp), then measure
//   extract_bench --measure FILE one extraction of FILE, in this process
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "extract/extract.h"
#include "support/zip_builder.h"

namespace {

using desktop::test::ZipBuilder;
namespace ex = desktop::extract;

// Peak resident memory of this process image, in KiB (VmHWM).
long max_rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

// Lets the peak start again from what is resident now.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

int measure(const char* file) {
  std::ifstream in(file, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  reset_peak();
  long before = max_rss_kib();
  auto t0 = std::chrono::steady_clock::now();
  auto r = ex::extract_text(file, "xlsx", bytes);
  auto t1 = std::chrono::steady_clock::now();
  long after = max_rss_kib();
  std::printf("  %-28s %6.1f MiB  status %-12s %7zu chars  %8.1f ms  peak RSS %6.1f MiB (%.1f MiB before)\n",
              std::filesystem::path(file).filename().c_str(), bytes.size() / 1048576.0,
              std::string(ex::text_status_name(r.status)).c_str(), r.text.size(),
              std::chrono::duration<double, std::milli>(t1 - t0).count(), after / 1024.0, before / 1024.0);
  return 0;
}

std::string word(std::mt19937& rng) {
  static const char letters[] = "abcdefghijklmnopqrstuvwxyz";
  std::string w(3 + rng() % 8, 'a');
  for (auto& c : w) c = letters[rng() % 26];
  return w;
}

// Sheets of random numbers and shared-string cells (`text`), or of formulas
// whose values are all empty, so that every sheet is read to its end.
std::string sheet_xml(std::mt19937& rng, std::size_t bytes, std::size_t shared, bool text) {
  std::string x = "<worksheet><sheetData>";
  for (int r = 1; x.size() < bytes; ++r) {
    x += "<row r=\"" + std::to_string(r) + "\">";
    for (int c = 0; c < 10; ++c) {
      if (!text)
        x += "<c><f>SUM(A" + std::to_string(rng() % 100000) + ":B" + std::to_string(rng() % 100000) + ")</f><v/></c>";
      else if (c % 2 == 0)
        x += "<c t=\"s\"><v>" + std::to_string(rng() % shared) + "</v></c>";
      else
        x += "<c><v>" + std::to_string(rng() % 1000000) + "." + std::to_string(rng() % 100) + "</v></c>";
    }
    x += "</row>";
  }
  return x + "</sheetData></worksheet>";
}

std::string workbook(bool text) {
  std::mt19937 rng(42);
  constexpr std::size_t kShared = 200'000;
  std::string sst = "<sst>";
  for (std::size_t i = 0; i < kShared; ++i) sst += "<si><t>" + word(rng) + " " + word(rng) + "</t></si>";
  sst += "</sst>";
  ZipBuilder b;
  b.add("xl/sharedStrings.xml", sst);
  std::size_t packed = desktop::test::deflate_raw(sst).size();
  // Sheets of 4 MiB until the archive would pass 20 MiB (or 200 MiB inflated).
  std::size_t inflated = sst.size();
  int sheets = 0;
  for (int n = 1;; ++n) {
    std::string s = sheet_xml(rng, 4u << 20, kShared, text);
    std::size_t z = desktop::test::deflate_raw(s).size();
    if (packed + z > (20u << 20) - 4096 || inflated + s.size() > ex::kArchiveTotalLimit) break;
    packed += z;
    inflated += s.size();
    b.add("xl/worksheets/sheet" + std::to_string(n) + ".xml", std::move(s));
    sheets = n;
  }
  std::printf("%s: %d sheets, %.1f MiB of XML\n", text ? "text" : "formulas", sheets, inflated / 1048576.0);
  return b.build();
}

// A crafted workbook: one 10 KiB shared string referenced by two million
// cells of one row, 20 GiB of text if the row were built whole.
std::string repeats() {
  std::string sheet = "<worksheet><sheetData><row>";
  for (int i = 0; i < 2'000'000; ++i) sheet += "<c t=\"s\"><v>0</v></c>";
  sheet += "</row></sheetData></worksheet>";
  std::printf("repeats: 1 sheet, %.1f MiB of XML\n", sheet.size() / 1048576.0);
  return ZipBuilder()
      .add("xl/sharedStrings.xml", "<sst><si><t>" + std::string(10240, 'r') + "</t></si></sst>")
      .add("xl/worksheets/sheet1.xml", std::move(sheet))
      .build();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--measure") return measure(argv[2]);
  std::filesystem::path dir = argc > 1 ? argv[1] : "/tmp";
  std::printf("extraction of a 20 MiB workbook\n");
  for (std::string kind : {"text", "formulas", "repeats"}) {
    auto file = dir / ("quill-bench-" + kind + ".xlsx");
    std::ofstream(file, std::ios::binary) << (kind == "repeats" ? repeats() : workbook(kind == "text"));
    for (int run = 0; run < 3; ++run) {
      std::fflush(stdout);
      pid_t pid = fork();
      if (pid == 0) {
        execl("/proc/self/exe", argv[0], "--measure", file.c_str(), static_cast<char*>(nullptr));
        _exit(127);
      }
      int status = 0;
      waitpid(pid, &status, 0);
    }
    std::filesystem::remove(file);
  }
  return 0;
}
