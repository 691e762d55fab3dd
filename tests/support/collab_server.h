// The collaboration server stand-in (tools/collab-server) as a child process
// for back-end tests: started on a loopback port with its control API, and
// stopped (closing its standard input, then SIGTERM, then SIGKILL) on destruction.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "support/temp_dir.h"

namespace desktop::test {

struct HttpReply {
  long status = 0;
  std::string body;
};

class CollabServer {
 public:
  // Throws std::runtime_error when the server gives no address in time.
  explicit CollabServer(std::chrono::milliseconds start_timeout = std::chrono::seconds(20));
  ~CollabServer();
  CollabServer(const CollabServer&) = delete;
  CollabServer& operator=(const CollabServer&) = delete;

  const std::string& url() const { return url_; }
  const std::string& control_token() const { return control_token_; }
  const std::filesystem::path& data_dir() const { return data_.path(); }

  // One call of the control API (path below /__control); throws on a non-2xx answer.
  nlohmann::json control(const std::string& method, const std::string& path, const nlohmann::json& body = nullptr) const;

  // Bounded stop; safe to call twice.
  void stop(std::chrono::milliseconds grace = std::chrono::seconds(5));

 private:
  TempDir data_;
  int pid_ = -1;
  int stdin_fd_ = -1;
  std::string url_;
  std::string control_token_;
};

}  // namespace desktop::test
