// Text of a vault's non-note files for the index: plain text, HTML, DOCX,
// XLSX, PPTX and ZIP listings, read entirely in memory under fixed limits.
// Nothing here touches the disk or the index, and nothing fails: every
// problem becomes a TextStatus with empty text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace desktop::extract {

inline constexpr const char* kLogTarget = "desktop_lib::extract";

// Sizes in bytes; a value equal to a limit passes.
inline constexpr std::uint64_t kTextInputLimit = 2ull * 1024 * 1024;
inline constexpr std::uint64_t kArchiveInputLimit = 20ull * 1024 * 1024;
inline constexpr std::uint64_t kArchiveEntryLimit = 5000;
inline constexpr std::uint64_t kEntrySizeLimit = 100ull * 1024 * 1024;
inline constexpr std::uint64_t kArchiveTotalLimit = 200ull * 1024 * 1024;
inline constexpr std::uint64_t kMemberReadLimit = 100ull * 1024 * 1024;
inline constexpr std::size_t kZipListingLimit = 2000;
inline constexpr std::size_t kOutputCharLimit = 500'000;

enum class ExtractClass { Text, Html, Docx, Xlsx, Pptx, Zip, Other, Pdf };

enum class TextStatus : int { Pending = 0, Ok = 1, SkippedSize = 2, Unsupported = 3, Error = 4 };

// "pending", "ok", "skipped_size", "unsupported", "error".
std::string_view text_status_name(TextStatus s);
std::optional<TextStatus> parse_text_status(std::string_view text);

struct Extracted {
  std::string text;  // empty unless status is Ok
  TextStatus status = TextStatus::Ok;
  bool operator==(const Extracted&) const = default;
};

// Exact lookups on an extension the caller has already ASCII-lower-cased.
ExtractClass extract_class(std::string_view ext);
std::string_view file_kind_name(std::string_view ext);

// The whole extraction of one file. `path` only names the file in the log
// line of a contained fault.
Extracted extract_text(const std::filesystem::path& path, std::string_view ext, std::string_view content);

// The fault boundary: an exception escaping `read` is logged at Warn and
// becomes empty text with "error".
Extracted run_contained(const std::filesystem::path& path, const std::function<Extracted()>& read);

// One entry of the central directory, in archive order.
struct ZipEntry {
  std::string name;  // UTF-8 when flagged so, else decoded from code page 437
  std::uint64_t size = 0;  // declared uncompressed size
  std::uint64_t compressed_size = 0;
  std::uint32_t crc = 0;
  std::uint64_t header_offset = 0;  // of the local file header
  std::uint16_t method = 0;
  bool encrypted = false;
};

// An archive over bytes the caller keeps alive for the archive's lifetime.
class ZipArchive {
 public:
  ZipArchive(ZipArchive&&) noexcept;
  ZipArchive& operator=(ZipArchive&&) noexcept;
  ~ZipArchive();

  const std::vector<ZipEntry>& entries() const { return entries_; }
  // Index of the first entry whose name equals `name` byte for byte.
  std::optional<std::size_t> find(std::string_view name) const;
  // Decompressed bytes of one entry, at most `limit` of them; none when the
  // entry cannot be read or its content disagrees with its declared size or
  // checksum.
  std::optional<std::string> read_bytes(std::size_t index, std::uint64_t limit) const;

 private:
  friend std::variant<ZipArchive, TextStatus> open_zip_archive(std::string_view content);
  struct Impl;
  explicit ZipArchive(std::unique_ptr<Impl> impl, std::vector<ZipEntry> entries);
  std::unique_ptr<Impl> impl_;
  std::vector<ZipEntry> entries_;
};

// The open archive, or the status to report ("error" or "skipped_size").
std::variant<ZipArchive, TextStatus> open_zip_archive(std::string_view content);

// A member's content as UTF-8 text (cut at 100 MiB), or none.
std::optional<std::string> read_zip_member(const ZipArchive& zip, std::string_view name);

// Entries starting with `prefix` and ending in ".xml", in part order.
std::vector<std::string> list_numbered_parts(const ZipArchive& zip, std::string_view prefix);
std::pair<std::uint64_t, std::string_view> part_sort_key(std::string_view name);
bool compare_part_names(std::string_view a, std::string_view b);

// One line per non-empty paragraph of a DOCX body or PPTX slide.
std::string xml_paragraph_text(std::string_view xml);
// The shared-string table of a workbook, and the text of one worksheet.
std::vector<std::string> read_shared_strings(std::string_view xml);
std::string worksheet_text(std::string_view xml, const std::vector<std::string>& shared);

}  // namespace desktop::extract
