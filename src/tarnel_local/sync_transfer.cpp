/*
 * Runs the HTTP side of a project sync: it fetches the manifest, uploads or downloads one file,
 * and deletes a remote one. Requests built by with_auth go through perform, which watches the
 * cancel cell, while handlers check the status and count bytes as they arrive. Manifest and upload
 * share read_limited_body to gather a small JSON answer in memory; a download streams to disk
 * instead, hashing and scanning each chunk on the way. Expected refusals come back as outcomes
 * such as Conflict or SecretFound, and transport or local failures as error texts. The only state
 * kept between calls is the test hook behind its mutex.
 */
#include "tarnel_local/sync_transfer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <mutex>

#include "base/hash.h"
#include "base/json.h"
#include "base/record.h"
#include "platform/pipe_io.h"
#include "tarnel_local/sync_storage.h"

namespace desktop::tarnel_local {
namespace {

using platform::UniqueFd;

std::mutex g_hook_mu;
std::function<void(std::string_view)> g_hook;

std::string rejected(int status) {
  return "Tarnel server rejected the sync request (HTTP " + std::to_string(status) + ")";
}

// A wire without a cancel cell can never be cancelled; perform then passes null for both the flag
// and the abort signal.
bool cancelled(const SyncWire& w) { return w.cancel && w.cancel->cancelled(); }

// One exchange raced against the cancel cell. Whatever else failed, a
// cancel seen at the end is the answer.
Result<http::ResponseHead> perform(const SyncWire& w, const http::Request& req, const http::Handlers& h) {
  if (cancelled(w)) return err(std::string(kSyncCancelled));
  auto r = w.client->perform(req, h, w.cancel ? &w.cancel->flag() : nullptr, w.cancel ? &w.cancel->abort_signal() : nullptr);
  if (cancelled(w)) return err(std::string(kSyncCancelled));
  return r;
}

// Clamps at the maximum instead of wrapping, so a huge sum still fails the size checks that use
// it.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// The exact length a head announces, when it announces one.
std::optional<std::uint64_t> announced_length(const http::ResponseHead& head) {
  auto v = head.header("content-length");
  // The largest 64-bit value has 20 digits, so anything longer cannot fit. A malformed length
  // counts as none here; callers that care must test for the header themselves, as the download
  // does.
  if (!v || v->empty() || v->size() > 20) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : *v) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so n never wraps. With n at 1844674407370955161 a next digit of 5
    // still fits and gives the maximum, while 6 makes the bound 1844674407370955160 and is
    // refused.
    if (n > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

// Spaces and control characters fail, apart from a tab when tab_ok is set. An empty string passes,
// so callers need a further check of the value.
bool visible_ascii(std::string_view s, bool tab_ok) {
  for (unsigned char c : s)
    if (!((c >= 0x21 && c <= 0x7e) || (tab_ok && c == '\t'))) return false;
  return true;
}

// Takes digits only, with no sign or blank, and refuses empty or overflowing input. Leading zeros
// are accepted, so "007" reads as 7.
std::optional<std::uint64_t> parse_decimal_u64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (n > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

// Checks only that the four fields are present with the right types. Whether path, digest and
// revision make sense is left to the callers.
Result<RemoteFile> read_remote_file(const Json& v) {
  RemoteFile f;
  QUILL_CHECK(record::Reader("RemoteFile")
                  .required<std::string>("path", f.path, record::string_value)
                  .required<std::uint64_t>("size", f.size, record::u64_value)
                  .required<std::string>("sha256", f.sha256, record::string_value)
                  .required<std::uint64_t>("revision", f.revision, record::u64_value)
                  .read(v));
  return f;
}

Result<std::vector<RemoteFile>> read_file_list(const Json& v) {
  if (!v.is_array()) return err(json_invalid_type(v, "a sequence"));
  std::vector<RemoteFile> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    // One bad entry fails the whole list, so a manifest is never taken in part.
    QUILL_TRY(RemoteFile f, read_remote_file(e));
    out.push_back(std::move(f));
  }
  return out;
}

}  // namespace

Result<std::vector<RemoteFile>> parse_manifest(std::string_view body) {
  QUILL_TRY(Json doc, parse_json_strict(body));
  std::vector<RemoteFile> files;
  QUILL_CHECK(record::Reader("ManifestResponse")
                  .required<std::vector<RemoteFile>>("files", files, read_file_list)
                  .read(doc));
  return files;
}

Result<RemoteFile> parse_upload_answer(std::string_view body) {
  QUILL_TRY(Json doc, parse_json_strict(body));
  RemoteFile file;
  QUILL_CHECK(record::Reader("UploadResponse").required<RemoteFile>("file", file, read_remote_file).read(doc));
  return file;
}

namespace {

http::Request with_auth(const SyncWire& w, std::string method, std::string url) {
  http::Request req;
  req.method = std::move(method);
  req.url = std::move(url);
  req.headers.emplace_back("Authorization", w.authorization);
  return req;
}

// Removes the staged copy when the upload ends, whatever the ending.
struct StagedCopy {
  std::filesystem::path path;
  // An empty path means there is nothing to remove. The result of unlink is ignored, since a
  // destructor has no way to report it.
  ~StagedCopy() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

}  // namespace

// Holds only a reference to the place, so the PlacedPath must outlive this guard. A failed
// unlinkat is ignored, which also covers a temporary that was never created.
TempRemoval::~TempRemoval() {
  if (at.dir.valid()) ::unlinkat(at.dir.get(), at.name.c_str(), 0);
}

void set_sync_transfer_hook(std::function<void(std::string_view)> hook) {
  std::lock_guard lock(g_hook_mu);
  g_hook = std::move(hook);
}

void sync_transfer_point(std::string_view name) {
  std::function<void(std::string_view)> h;
  {
    std::lock_guard lock(g_hook_mu);
    // The hook is copied under the lock and called after its release, so it may block or install
    // another hook without deadlocking. A call already under way can therefore still run the old
    // hook after a replacement.
    h = g_hook;
  }
  if (h) h(name);
}

Result<LimitedBody> read_limited_body(const SyncWire& w, const http::Request& req, std::size_t limit,
                                      const std::function<bool(int)>& accept, std::string_view no_answer) {
  LimitedBody out;
  bool head_seen = false;
  bool too_large = false;
  http::Handlers h;
  h.on_head = [&](const http::ResponseHead& head) {
    head_seen = true;
    out.status = head.status;
    if (!accept(head.status)) return http::BodyAction::Stop;
    // An announced length over the limit ends the exchange before any body is read. An absent or
    // unreadable one is let through, because on_data enforces the same limit on the bytes that
    // really arrive.
    if (auto n = announced_length(head); n && *n > limit) {
      too_large = true;
      return http::BodyAction::Stop;
    }
    return http::BodyAction::Read;
  };
  h.on_data = [&](std::span<const std::uint8_t> chunk) {
    // Checked before appending, so the buffer never grows past the limit. With a limit of 16384
    // and 16000 bytes held, a chunk of 384 is taken and one of 385 is refused.
    if (saturating_add(out.bytes.size(), chunk.size()) > limit) {
      too_large = true;
      return false;
    }
    out.bytes.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
    return true;
  };
  auto r = perform(w, req, h);
  if (!r) {
    if (r.error() == kSyncCancelled) return std::move(r).take_error();
    if (!head_seen) return err(std::string(no_answer));
    // Stopping in on_data can itself make the exchange fail, so an oversized body falls through to
    // its own message below.
    if (!too_large) return err("Tarnel server response failed");
  }
  if (too_large) return err("Tarnel server response is too large");
  // A status that was not accepted is still a successful result, with no body; the caller decides
  // what it means.
  if (!accept(out.status)) out.bytes.clear();
  return out;
}

Result<ManifestMap> fetch_manifest(const SyncWire& w) {
  QUILL_TRY(std::string url, sync_endpoint(w.server, w.project_id, SyncResource::Manifest));
  const auto req = with_auth(w, "GET", std::move(url));
  QUILL_TRY(LimitedBody body, read_limited_body(w, req, kMaxManifestBody, [](int s) { return s == 200; },
                                                "Could not reach the Tarnel server"));
  if (body.status != 200) return err(rejected(body.status));
  auto files = parse_manifest(body.bytes);
  if (!files) return err("Tarnel server returned an invalid manifest");
  return check_manifest(*files);
}

Result<UploadResult> upload_project_file(const SyncWire& w, const Binding& binding, std::string_view local_path,
                                         std::string_view server_path, std::string_view planned_sha256,
                                         std::uint64_t expected_revision) {
  // Staging takes a reference to a flag, so a wire without a cancel cell needs one that stays
  // false.
  static const std::atomic<bool> kNever{false};
  QUILL_TRY(StageOutcome staged,
            stage_project_file(binding.root, local_path, planned_sha256, w.cancel ? w.cancel->flag() : kNever));
  if (staged.kind == StageOutcome::Kind::SecretFound) return UploadResult{UploadOutcome::SecretFound, {}};
  if (staged.kind == StageOutcome::Kind::LocalChanged) return UploadResult{UploadOutcome::LocalChanged, {}};
  StagedCopy copy{staged.staged.path};
  // Staging can take a while, so the binding is checked again after it and before anything is
  // sent.
  QUILL_CHECK(check_binding_unchanged(binding));
  // A successful upload must come back as expected_revision + 1, so at the maximum no valid answer
  // exists. Stopping here also keeps that addition from overflowing.
  if (expected_revision >= kMaxSyncRevision) return UploadResult{UploadOutcome::Conflict, {}};
  QUILL_TRY(std::string url, sync_file_url(w.server, w.project_id, server_path, expected_revision));

  // Declared after the StagedCopy guard, so the descriptor closes before the copy is unlinked.
  // O_NOFOLLOW makes the open fail if the name has become a symbolic link.
  UniqueFd fd(::open(copy.path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return err("Could not read sync staging file");

  auto req = with_auth(w, "PUT", std::move(url));
  // Length and digest describe the staged copy, not the project file, so an edit made during the
  // upload cannot make headers and body disagree.
  req.headers.emplace_back("Content-Length", std::to_string(staged.staged.size));
  req.headers.emplace_back("x-file-revision", std::to_string(expected_revision));
  req.headers.emplace_back("x-file-sha256", staged.staged.sha256);
  req.body_length = staged.staged.size;
  std::uint64_t sent = 0;
  bool first_piece = true;
  // Returns the number of bytes read, 0 at the end of the copy, or -1 to give up.
  req.read_body = [&](std::uint8_t* buf, std::size_t cap) -> std::int64_t {
    if (first_piece) {
      first_piece = false;
      sync_transfer_point("upload-body");
    }
    if (cancelled(w)) return -1;
    // Small pieces keep the cancel check above frequent: a 10000-byte file needs at least three
    // reads, for example 4096, 4096 and 1808.
    const std::size_t want = std::min<std::size_t>(cap, 4096);
    ssize_t n;
    do n = ::read(fd.get(), buf, want);
    while (n < 0 && errno == EINTR);
    if (n < 0) return -1;
    // Never more than announced: the copy is ours, but a short read is the
    // end and the server refuses a body shorter than its length.
    if (sent + static_cast<std::uint64_t>(n) > staged.staged.size) return -1;
    sent += static_cast<std::uint64_t>(n);
    return n;
  };
  auto answer = read_limited_body(w, req, kMaxUploadAnswer, [](int s) { return s == 200 || s == 201; },
                                  "Could not upload a project file");
  if (!answer) {
    // A head that arrived before the whole body was sent, followed by a failure, is reported as a
    // failed upload. The test compares the text, so it must stay identical to the one in
    // read_limited_body.
    if (answer.error() == "Tarnel server response failed" && sent < staged.staged.size)
      return err("Could not upload a project file");
    return std::move(answer).take_error();
  }
  if (answer->status == 409) return UploadResult{UploadOutcome::Conflict, {}};
  if (answer->status != 200 && answer->status != 201) return err(rejected(answer->status));
  auto file = parse_upload_answer(answer->bytes);
  if (!file) return err("Tarnel server returned invalid upload metadata");
  // The confirmation must repeat what was sent, with the revision exactly one higher: an upload
  // against 7 has to return 8. A mismatch is a Conflict even though the server answered with
  // success, so Conflict alone does not prove that nothing was stored.
  if (file->path != server_path || file->size != staged.staged.size || file->sha256 != staged.staged.sha256 ||
      file->revision != expected_revision + 1 || file->revision > kMaxSyncRevision)
    return UploadResult{UploadOutcome::Conflict, {}};
  return UploadResult{UploadOutcome::Uploaded, std::move(*file)};
}

Result<DownloadOutcome> download_project_file(const SyncWire& w, const RemoteFile& remote, const PlacedPath& temp) {
  QUILL_TRY(std::string url, sync_file_url(w.server, w.project_id, remote.path, remote.revision));
  const auto req = with_auth(w, "GET", std::move(url));

  enum class Stop { None, Conflict, Secret, CreateFailed, WriteFailed };
  // The handlers can only stop the exchange, so they leave the reason here for the switch after
  // perform.
  Stop stop = Stop::None;
  bool head_seen = false;
  int status = 0;
  UniqueFd fd;
  Sha256 digest;
  SecretScanner scan;
  std::uint64_t count = 0;
  bool first_chunk = true;

  http::Handlers h;
  h.on_head = [&](const http::ResponseHead& head) {
    head_seen = true;
    status = head.status;
    if (status != 200) return http::BodyAction::Stop;
    const auto rev = head.header("x-file-revision");
    const auto sha = head.header("x-file-sha256");
    std::optional<std::uint64_t> rev_n;
    if (rev && visible_ascii(*rev, false)) rev_n = parse_decimal_u64(*rev);
    const auto length = announced_length(head);
    // Revision and digest headers are required and must match the manifest entry; the length may
    // be missing, but if present it must parse and agree. All this comes before the staging file
    // is created, so a mismatch leaves nothing on disk.
    if (!rev_n || *rev_n != remote.revision || !sha || !visible_ascii(*sha, true) || *sha != remote.sha256 ||
        (head.header("content-length") && (!length || *length != remote.size))) {
      stop = Stop::Conflict;
      return http::BodyAction::Stop;
    }
    auto created = create_staging_file(temp);
    if (!created) {
      stop = Stop::CreateFailed;
      return http::BodyAction::Stop;
    }
    fd = std::move(*created);
    return http::BodyAction::Read;
  };
  h.on_data = [&](std::span<const std::uint8_t> chunk) {
    if (first_chunk) {
      first_chunk = false;
      sync_transfer_point("download-body");
    }
    if (cancelled(w)) return false;
    count = saturating_add(count, chunk.size());
    // Counted before writing, so the chunk that goes too far never reaches the file. For a size of
    // 1000, chunks of 600 and 500 stop at 1100 with only the first 600 bytes written.
    if (count > kMaxProjectFile || count > remote.size) {
      stop = Stop::Conflict;
      return false;
    }
    const std::string_view bytes(reinterpret_cast<const char*>(chunk.data()), chunk.size());
    digest.update(bytes);
    // Scanned before the write, so the chunk that completes a match is not stored, though earlier
    // chunks already are.
    if (scan_outgoing_secrets(scan, bytes)) {
      stop = Stop::Secret;
      return false;
    }
    std::size_t off = 0;
    // A write may take only part of the chunk, so the loop continues from the offset. Zero counts
    // as failure, since retrying it could loop forever.
    while (off < chunk.size()) {
      const ssize_t n = ::write(fd.get(), chunk.data() + off, chunk.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        stop = Stop::WriteFailed;
        return false;
      }
      off += static_cast<std::size_t>(n);
    }
    return true;
  };
  auto r = perform(w, req, h);
  if (!r && r.error() == kSyncCancelled) return std::move(r).take_error();
  // Judged before r, because a stop by a handler can also surface as a failed exchange and would
  // otherwise be reported as an interruption.
  switch (stop) {
    case Stop::Conflict:
      return DownloadOutcome::Conflict;
    case Stop::Secret:
      return DownloadOutcome::SecretFound;
    case Stop::CreateFailed:
      return err("Could not create a sync staging file");
    case Stop::WriteFailed:
      return err("Could not stage a downloaded project file");
    case Stop::None:
      break;
  }
  if (!r) return err(head_seen ? "Project file download was interrupted" : "Could not download a project file");
  if (status == 404 || status == 409) return DownloadOutcome::Conflict;
  if (status != 200) return err(rejected(status));
  // The scanner holds back an unterminated last line, which can only be judged once the body is
  // complete.
  if (finish_secret_scan(scan)) return DownloadOutcome::SecretFound;
  // Catches a body that ended early, which on_data cannot see. An empty remote file passes with no
  // chunk at all, as its staging file was already created with the head.
  if (count != remote.size) return DownloadOutcome::Conflict;
  if (cancelled(w)) return err(std::string(kSyncCancelled));
  // Staged is reported only after the data has been flushed, so a late write error still surfaces
  // here.
  if (::fsync(fd.get()) != 0) return err("Could not finish a downloaded project file");
  if (digest.hex() != remote.sha256) return DownloadOutcome::Conflict;
  return DownloadOutcome::Staged;
}

Result<DeleteOutcome> delete_remote_file(const SyncWire& w, std::string_view server_path, std::uint64_t revision) {
  QUILL_TRY(std::string url, sync_file_url(w.server, w.project_id, server_path, revision));
  const auto req = with_auth(w, "DELETE", std::move(url));
  int status = 0;
  http::Handlers h;
  h.on_head = [&](const http::ResponseHead& head) {
    status = head.status;
    return http::BodyAction::Stop;
  };
  h.on_data = [](std::span<const std::uint8_t>) { return false; };
  auto r = perform(w, req, h);
  if (!r && r.error() == kSyncCancelled) return std::move(r).take_error();
  // Zero means no head arrived. Once there is a status it alone decides, even if the exchange then
  // ended with an error, because the body is never needed.
  if (status == 0) return err("Could not delete a project file");
  if (status == 204) return DeleteOutcome::Deleted;
  // A file already gone is Refused just like a revision conflict, so the caller cannot tell the
  // two apart. Any success code other than 204 ends as an error.
  if (status == 404 || status == 409) return DeleteOutcome::Refused;
  return err(rejected(status));
}

}  // namespace desktop::tarnel_local
