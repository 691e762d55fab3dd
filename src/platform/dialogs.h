// Native file dialogs as the back end asks for them. The GTK host shows them
// on the main thread; every call blocks the caller until the dialog closes.
// Tests use ScriptedDialogs.
#pragma once

#include <cctype>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/result.h"

namespace desktop::platform {

// A dialog may answer a URL instead of a local path.
struct DialogUrl {
  std::string text;
  bool operator==(const DialogUrl&) const = default;
};
using DialogLocation = std::variant<std::filesystem::path, DialogUrl>;

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot
};

// Everything unset leaves the system's default.
struct DialogOptions {
  std::optional<std::string> title;
  std::optional<std::filesystem::path> start_folder;
  std::optional<std::string> file_name;  // suggested name of a save dialog
  std::vector<FileFilter> filters;
};

enum class Selection { One, Many };

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // Nothing when cancelled.
  virtual std::optional<DialogLocation> pick_folder(const DialogOptions& opts) = 0;
  virtual std::optional<std::vector<DialogLocation>> pick_files(const DialogOptions& opts, Selection selection) = 0;
  virtual std::optional<DialogLocation> save_file(const DialogOptions& opts) = 0;
};

// A location as a local path; a URL only when it is a local file URL.
inline Result<std::filesystem::path> location_to_path(const DialogLocation& loc) {
  if (const auto* p = std::get_if<std::filesystem::path>(&loc)) return *p;
  const std::string& url = std::get<DialogUrl>(loc).text;
  const std::string_view scheme = "file://";
  std::string_view rest(url);
  if (rest.size() < scheme.size()) return err("URL is not a valid path");
  for (std::size_t i = 0; i < scheme.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(rest[i])) != scheme[i]) return err("URL is not a valid path");
  rest.remove_prefix(scheme.size());
  // Only the empty host or localhost names this machine.
  auto slash = rest.find('/');
  if (slash == std::string_view::npos) return err("URL is not a valid path");
  std::string_view host = rest.substr(0, slash);
  if (!host.empty() && host != "localhost") return err("URL is not a valid path");
  rest.remove_prefix(slash);
  auto cut = rest.find_first_of("?#");
  if (cut != std::string_view::npos) rest = rest.substr(0, cut);
  std::string out;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] != '%') {
      out += rest[i];
      continue;
    }
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    if (i + 2 >= rest.size()) return err("URL is not a valid path");
    int hi = hex(rest[i + 1]), lo = hex(rest[i + 2]);
    if (hi < 0 || lo < 0) return err("URL is not a valid path");
    char c = static_cast<char>(hi * 16 + lo);
    if (c == '\0' || c == '/') return err("URL is not a valid path");
    out += c;
    i += 2;
  }
  return std::filesystem::path(out);
}

// Answers from a script, in order; an empty script answers "cancelled".
class ScriptedDialogs final : public Dialogs {
 public:
  struct Asked {
    enum class Kind { PickFolder, PickFiles, SaveFile } kind;
    DialogOptions options;
    Selection selection = Selection::One;
  };

  void answer_folder(std::optional<DialogLocation> a) {
    std::lock_guard l(mu_);
    folders_.push_back(std::move(a));
  }
  void answer_files(std::optional<std::vector<DialogLocation>> a) {
    std::lock_guard l(mu_);
    files_.push_back(std::move(a));
  }
  void answer_save(std::optional<DialogLocation> a) {
    std::lock_guard l(mu_);
    saves_.push_back(std::move(a));
  }
  std::vector<Asked> asked() {
    std::lock_guard l(mu_);
    return asked_;
  }
  // True while an answer waits for a dialog of that kind.
  bool queued(Asked::Kind kind) {
    std::lock_guard l(mu_);
    switch (kind) {
      case Asked::Kind::PickFolder: return !folders_.empty();
      case Asked::Kind::PickFiles: return !files_.empty();
      case Asked::Kind::SaveFile: return !saves_.empty();
    }
    return false;
  }

  std::optional<DialogLocation> pick_folder(const DialogOptions& opts) override {
    return next(folders_, Asked{Asked::Kind::PickFolder, opts});
  }
  std::optional<std::vector<DialogLocation>> pick_files(const DialogOptions& opts, Selection selection) override {
    return next(files_, Asked{Asked::Kind::PickFiles, opts, selection});
  }
  std::optional<DialogLocation> save_file(const DialogOptions& opts) override {
    return next(saves_, Asked{Asked::Kind::SaveFile, opts});
  }

 private:
  template <class T>
  std::optional<T> next(std::deque<std::optional<T>>& q, Asked asked) {
    std::lock_guard l(mu_);
    asked_.push_back(std::move(asked));
    std::optional<T> a;
    if (!q.empty()) {
      a.swap(q.front());
      q.pop_front();
    }
    return a;
  }

  std::mutex mu_;
  std::deque<std::optional<DialogLocation>> folders_;
  std::deque<std::optional<std::vector<DialogLocation>>> files_;
  std::deque<std::optional<DialogLocation>> saves_;
  std::vector<Asked> asked_;
};

}  // namespace desktop::platform
