/*
 * Keeps the model's tool runs and carries out its file tools inside them. start ties a run to the
 * project binding of that moment; read_tool, prepare and approve get a copy of the run from check,
 * which compares that binding with the current one. A full read stores the file's hash in the run,
 * prepare needs it to replace an existing file and parks the write as an approval, and approve
 * uses that up. One lock covers runs and approvals, while project files are read and written
 * outside it.
 */
#include "tarnel_local/tools.h"

#include <fmt/format.h>

#include "base/hash.h"
#include "base/record.h"
#include "base/unicode.h"
#include "tarnel_local/path_policy.h"
#include "tarnel_local/metadata.h"

#include <sys/stat.h>

namespace desktop::tarnel_local {
namespace {

constexpr std::string_view kBroken = "Werkzeugzustand gesperrt";
constexpr std::string_view kFinished = "Werkzeuglauf ist beendet";

// Cuts by code point when the text is valid UTF-8, so no character is split: with n = 1, "äb"
// gives "ä", two bytes. Invalid text is cut after n bytes and then converted.
std::string first_chars(std::string_view s, std::size_t n) {
  if (!unicode::is_valid_utf8(s)) return unicode::lossy_utf8(s.substr(0, n));
  std::size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    unicode::next_code_point(s, i);
    ++count;
  }
  return std::string(s.substr(0, i));
}

}  // namespace

ToolRunRegistry::ToolRunRegistry(NowFn now) : now_(std::move(now)) {}

ToolRunRegistry& tool_runs() {
  static ToolRunRegistry registry;
  return registry;
}

Result<std::string> ToolRunRegistry::start(std::string_view project_id) {
  QUILL_TRY(Binding binding, load_binding(project_id));
  auto s = state_.lock();
  if (s.poisoned()) return err(std::string(kBroken));
  const auto now = now_();
  // Expired runs are cleared before the limit is tested, so abandoned ones do not block new ones.
  // Their approvals go first, because the comparison needs it->first, which is gone after the
  // erase.
  for (auto it = s->runs.begin(); it != s->runs.end();) {
    if (now - it->second.started < kToolRunLifetime) {
      ++it;
      continue;
    }
    std::erase_if(s->approvals, [&](const auto& a) { return a.second.run_id == it->first; });
    it->second.finished->store(true);
    it = s->runs.erase(it);
  }
  if (s->runs.size() >= kMaxToolRuns) return err("Zu viele aktive Werkzeugläufe");
  std::string id = uuid_v4();
  // The flag sits behind a shared_ptr so that the copies made by check share it with the
  // registry's entry.
  s->runs.emplace(id, ToolRun{std::move(binding), now, {}, std::make_shared<std::atomic<bool>>(false)});
  return id;
}

// Stopping an unknown or already stopped run succeeds. Setting the flag also ends a search that is
// working on its own copy of the run, at the next file.
Status ToolRunRegistry::stop(std::string_view run_id) {
  auto s = state_.lock();
  if (s.poisoned()) return err(std::string(kBroken));
  if (auto it = s->runs.find(std::string(run_id)); it != s->runs.end()) {
    it->second.finished->store(true);
    s->runs.erase(it);
  }
  std::erase_if(s->approvals, [&](const auto& a) { return a.second.run_id == run_id; });
  return ok_status();
}

// The result is a snapshot: reads recorded later go into the registry's entry and do not appear in
// it. The lock is released before load_binding runs.
Result<ToolRun> ToolRunRegistry::check(std::string_view run_id) {
  ToolRun run;
  {
    auto s = state_.lock();
    if (s.poisoned()) return err(std::string(kBroken));
    auto it = s->runs.find(std::string(run_id));
    if (it == s->runs.end()) return err(std::string(kFinished));
    run = it->second;
  }
  if (run.finished->load()) return err(std::string(kFinished));
  if (now_() - run.started > kToolRunLifetime) return err(std::string(kFinished));
  QUILL_TRY(Binding current, load_binding(run.binding.project_id));
  // The generation counts as well as the folder: a run begun at generation 3 is refused once the
  // binding says 4, even if the root is the same.
  if (current.generation != run.binding.generation || current.root != run.binding.root)
    return err("Projektordner wurde während des Laufs gewechselt");
  return run;
}

// Writes to the registry's entry, since the caller holds just a copy. A truncated read also
// removes the hash of an earlier full read, so an existing file must be read in full again before
// it can be replaced.
Status ToolRunRegistry::record_read(std::string_view run_id, const ProjectTextFile& read) {
  auto s = state_.lock();
  if (s.poisoned()) return err(std::string(kBroken));
  auto it = s->runs.find(std::string(run_id));
  if (it == s->runs.end()) return err(std::string(kFinished));
  if (read.truncated)
    it->second.reads.erase(read.path);
  else
    it->second.reads[read.path] = read.sha256;
  return ok_status();
}

Result<Json> ToolRunRegistry::read_tool(std::string_view run_id, std::string_view name, const Json& arguments) {
  QUILL_TRY(ToolRun run, check(run_id));
  if (name == "list_files") {
    if (!arguments.is_object() || !arguments.empty()) return err("list_files erwartet ein leeres Objekt");
    QUILL_TRY(auto files, walk_project_files(run.binding.root));
    Json j = Json::object();
    j["files"] = files;
    return j;
  }
  if (name == "read_file") {
    std::string path;
    QUILL_CHECK(record::Reader("FileInput").required<std::string>("path", path, record::string_value).read(arguments));
    QUILL_TRY(ProjectTextFile f, read_project_text(run.binding.root, path));
    // If the run was stopped during the read, the error from here withholds the text.
    QUILL_CHECK(record_read(run_id, f));
    return sorted_keys(text_file_to_json(f));
  }
  if (name == "search_files") return search(run, arguments);
  return err("Unbekanntes oder schreibendes Werkzeug");
}

// Matches bytes, case-sensitive and within single lines, so a query that contains a line feed
// finds nothing. partial tells the caller that files or matches may be left out.
Result<Json> ToolRunRegistry::search(const ToolRun& run, const Json& arguments) {
  std::string query;
  QUILL_CHECK(record::Reader("SearchInput").required<std::string>("query", query, record::string_value).read(arguments));
  const std::size_t chars = unicode::char_count(query);
  if (chars == 0 || chars > 512) return err("Suchtext muss 1-512 Zeichen enthalten");
  QUILL_TRY(auto paths, walk_project_files(run.binding.root));
  Json matches = Json::array();
  bool partial = false;
  std::size_t total = 0;
  for (const auto& path : paths) {
    if (before_search_file) before_search_file(path);
    if (run.finished->load()) return err(std::string(kFinished));
    auto f = read_project_text(run.binding.root, path);
    if (!f) continue;
    total += f->content.size();
    // The file that crosses the limit is not searched. With 8,388,600 bytes counted, ten more make
    // 8,388,610, above the 8,388,608 allowed.
    if (total > kMaxSearchContent) {
      partial = true;
      break;
    }
    if (f->truncated) partial = true;
    std::string_view text = f->content;
    std::size_t line_no = 0;
    bool full = false;
    // For "a\r\nb" the first turn finds nl = 2, moves start to 3 and trims "a\r" to "a"; the
    // second finds no line feed, takes "b" and ends at start = 4. A closing line feed adds no
    // empty last line.
    for (std::size_t start = 0; start < text.size();) {
      auto nl = text.find('\n', start);
      std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
      start = nl == std::string_view::npos ? text.size() : nl + 1;
      ++line_no;
      if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.find(query) == std::string_view::npos) continue;
      Json m = Json::object();
      m["line"] = line_no;
      m["path"] = path;
      m["text"] = first_chars(line, 400);
      matches.push_back(std::move(m));
      if (matches.size() >= kMaxSearchMatches) {
        full = true;
        break;
      }
    }
    if (full) {
      partial = true;
      break;
    }
  }
  Json j = Json::object();
  j["matches"] = std::move(matches);
  j["partial"] = partial;
  return j;
}

Result<Json> ToolRunRegistry::prepare(std::string_view run_id, std::string_view name, const Json& arguments) {
  QUILL_TRY(ToolRun run, check(run_id));
  std::string path, content;
  if (name == "run_command") {
    std::string command;
    std::optional<std::string> cwd;
    QUILL_CHECK(record::Reader("TerminalInput")
                    .required<std::string>("command", command, record::string_value)
                    .optional<std::string>("cwd", cwd, record::string_value)
                    .read(arguments));
    return err("Geschützte Terminalbefehle sind auf diesem System noch nicht verfügbar");
  }
  if (name != "write_file") return err("Dieses Werkzeug benötigt keine Schreibfreigabe");
  QUILL_CHECK(record::Reader("WriteFileInput")
                  .required<std::string>("path", path, record::string_value)
                  .required<std::string>("content", content, record::string_value)
                  .read(arguments));
  QUILL_TRY(fs::path resolved, resolve_project_path(run.binding.root, path));
  if (content.size() > kMaxModelText || contains_credentials(content))
    return err("Datei ist zu groß oder enthält Anmeldedaten");
  std::optional<std::string> expected;
  // The lookup takes the path exactly as given, so a spelling that differs from the recorded key
  // counts as unread.
  if (auto it = run.reads.find(path); it != run.reads.end()) expected = it->second;
  struct stat st {};
  // lstat does not follow a symbolic link, so a link whose target is missing still counts as
  // existing.
  const bool exists = ::lstat(resolved.c_str(), &st) == 0;
  if (exists && !expected) return err("Vor einer Änderung muss der Assistent die Datei lesen");
  Json request = Json::object();
  std::string id = uuid_v4();
  request["id"] = id;
  request["name"] = std::string(name);
  request["arguments"] = sorted_keys(arguments).dump(2);
  request["description"] = fmt::format("{} ({} Bytes) {}", path, content.size(), exists ? "ersetzen" : "anlegen");
  request["cwd"] = run.binding.root;
  auto s = state_.lock();
  if (s.poisoned()) return err(std::string(kBroken));
  if (s->approvals.size() >= kMaxApprovals) return err("Zu viele offene Werkzeugfreigaben");
  // approve gets an ID alone, so the path, content and hash it uses are the ones stored here, not
  // values sent again.
  s->approvals.emplace(std::move(id), ToolApproval{std::string(run_id), std::move(path), std::move(content),
                                                   std::move(expected)});
  return request;
}

Result<Json> ToolRunRegistry::approve(std::string_view approval_id) {
  ToolApproval approval;
  {
    auto s = state_.lock();
    if (s.poisoned()) return err(std::string(kBroken));
    auto it = s->approvals.find(std::string(approval_id));
    if (it == s->approvals.end()) return err("Freigabe ist abgelaufen oder wurde bereits verwendet");
    approval = std::move(it->second);
    // Taken out before the run check and the write, so an approval works once: of two concurrent
    // calls one finds it, and after a failed write a new prepare is needed.
    s->approvals.erase(it);
  }
  QUILL_TRY(ToolRun run, check(approval.run_id));
  std::optional<std::string_view> expected;
  if (approval.expected_sha256) expected = *approval.expected_sha256;
  QUILL_TRY(std::string sha, write_project_file(run.binding.root, approval.path, approval.content, expected));
  Json j = Json::object();
  j["sha256"] = sha;
  j["written"] = true;
  return j;
}

// An unknown or already used ID is no error.
Status ToolRunRegistry::deny(std::string_view approval_id) {
  auto s = state_.lock();
  if (s.poisoned()) return err(std::string(kBroken));
  s->approvals.erase(std::string(approval_id));
  return ok_status();
}

}  // namespace desktop::tarnel_local
