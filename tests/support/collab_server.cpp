/*
 * Runs a node server as a child process and calls it over HTTP. The constructor forks, then waits
 * for one JSON line on the child's standard output; the address and token in it are what `control`
 * needs for its requests. The write end of the child's standard input stays open until `stop`.
 * `pid_` and `stdin_fd_` go back to -1 once given up, so a repeated `stop`, such as the one from
 * the destructor, finds nothing left to do.
 */
#include "support/collab_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

#include <curl/curl.h>

#ifndef QUILL_COLLAB_SERVER_DIR
#error "QUILL_COLLAB_SERVER_DIR must name tools/collab-server"
#endif

namespace desktop::test {
namespace {

// libcurl may deliver one answer in several calls, so this appends; returning fewer bytes than
// were handed in would abort the transfer.
size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

}  // namespace

CollabServer::CollabServer(std::chrono::milliseconds start_timeout) {
  int in[2];
  int out[2];
  // Close-on-exec keeps these descriptors out of the node program; the `dup2` copies do not
  // inherit the flag and survive as its standard streams.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("collab server: pipe failed");
  const std::string dir = QUILL_COLLAB_SERVER_DIR;
  const std::string main = dir + "/main.mjs";
  const std::string data = data_.path().string();
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("collab server: fork failed");
  if (pid_ == 0) {
    dup2(in[0], STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    const char* argv[] = {"node", main.c_str(), "--port", "0", "--data", data.c_str(), "--control", nullptr};
    execvp("node", const_cast<char* const*>(argv));
    // Reached when `execvp` fails. `_exit` skips the exit handlers and stdio buffers that were
    // copied from the parent.
    _exit(127);
  }
  close(in[0]);
  // If the parent kept this write end, `read` would not report end of file when the child dies
  // early, and the loop would wait out the whole timeout.
  close(out[1]);
  stdin_fd_ = in[1];

  // The first line is {"url": …, "controlToken": …}.
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + start_timeout;
  while (line.find('\n') == std::string::npos) {
    // Recomputed in each round, so a line that arrives in fragments cannot stretch the total wait.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    pollfd p{out[0], POLLIN, 0};
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) break;
    char buf[512];
    const ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  close(out[0]);
  if (line.find('\n') == std::string::npos) {
    // The destructor does not run for an object whose constructor throws, so the child has to be
    // ended here.
    stop();
    throw std::runtime_error("collab server gave no address in time");
  }
  const auto info = nlohmann::json::parse(line.substr(0, line.find('\n')));
  url_ = info.at("url").get<std::string>();
  control_token_ = info.at("controlToken").get<std::string>();
}

CollabServer::~CollabServer() { stop(); }

void CollabServer::stop(std::chrono::milliseconds grace) {
  if (stdin_fd_ >= 0) {
    close(stdin_fd_);
    stdin_fd_ = -1;
  }
  // This also protects `kill`: a pid of 0 or -1 would address a process group or all reachable
  // processes.
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + grace;
  int status = 0;
  // `waitpid` returns 0 while the child still runs; any other result ends the loop, with an exited
  // child reaped by the same call.
  while (waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pid_ = -1;
}

nlohmann::json CollabServer::control(const std::string& method, const std::string& path, const nlohmann::json& body) const {
  CURL* curl = curl_easy_init();
  if (!curl) throw std::runtime_error("collab server: no curl handle");
  std::string answer;
  const std::string target = url_ + "/__control" + path;
  const std::string payload = body.is_null() ? std::string() : body.dump();
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, ("x-control-token: " + control_token_).c_str());
  headers = curl_slist_append(headers, "content-type: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, target.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  // Keeps proxy settings in the environment from diverting loopback calls.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
  if (!body.is_null()) {
    // libcurl does not copy this data, so `payload` has to live until the transfer is over.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, payload.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(payload.size()));
  }
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
  const CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  // Comes after the cleanup so that throwing leaks no handle; the status is still 0 when no
  // response arrived.
  if (rc != CURLE_OK || status < 200 || status >= 300) throw std::runtime_error("collab control " + method + " " + path + ": " + std::to_string(status) + " " + answer);
  // An empty answer becomes JSON null, since `parse` would throw on it.
  return answer.empty() ? nlohmann::json() : nlohmann::json::parse(answer);
}

}  // namespace desktop::test
