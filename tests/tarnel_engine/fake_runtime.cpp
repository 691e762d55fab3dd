// A stand-in for the runtime program. Copied under the runtime's name into a
// test's app folder, it plays the scenario written in place of the engine
// script, one command a line:
//   start | peek-start | runid ID      learn nonce and run id
//   gate PATH                          wait until the test opens the FIFO PATH
//   state JSON | frame JSON            write a frame (nonce and run id added)
//   raw JSON-STRING                    write the bytes of the string as they are
//   request OP ID | requests N OP      write request frames
//   read N | echo                      report input lines as "state" frames
//   pingpong N                         N requests, each after the last one's reply
//   report                             report argv, cwd, environment, fork's errno, pid
//   bulk N SIZE                        N "state" lines of exactly SIZE bytes
//   stderr N | drain-stderr            write N bytes of diagnostics; wait until read
//   hang | exit N | crash
#include <sys/ioctl.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using nlohmann::json;

std::string nonce, run_id;
std::string inbuf;
std::vector<std::string> argv_copy;

void out(const std::string& s) {
  std::size_t done = 0;
  while (done < s.size()) {
    ssize_t n = ::write(1, s.data() + done, s.size() - done);
    if (n <= 0) std::exit(3);
    done += static_cast<std::size_t>(n);
  }
}

void emit(json frame) {
  frame["nonce"] = nonce;
  frame["runId"] = run_id;
  out(frame.dump() + "\n");
}

void state(json payload) { emit({{"kind", "state"}, {"payload", std::move(payload)}}); }

bool fill() {
  char buf[65536];
  ssize_t n = ::read(0, buf, sizeof buf);
  if (n <= 0) return false;
  inbuf.append(buf, static_cast<std::size_t>(n));
  return true;
}

bool read_line(std::string& line) {
  for (;;) {
    auto lf = inbuf.find('\n');
    if (lf != std::string::npos) {
      line = inbuf.substr(0, lf);
      inbuf.erase(0, lf + 1);
      return true;
    }
    if (!fill()) return false;
  }
}

std::string head(const std::string& s) { return s.size() > 512 ? s.substr(0, 512) : s; }

std::string request_id(int i) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012d", i);
  return buf;
}

int run_command(const std::string& cmd, const std::string& rest) {
  std::istringstream args(rest);
  if (cmd == "start") {
    std::string line;
    if (!read_line(line)) return 4;
    json start = json::parse(line);
    nonce = start["nonce"];
    run_id = start["runId"];
  } else if (cmd == "peek-start") {
    const std::string key = "\"nonce\":\"";
    for (;;) {
      auto at = inbuf.find(key);
      if (at != std::string::npos && inbuf.size() >= at + key.size() + 36) {
        nonce = inbuf.substr(at + key.size(), 36);
        break;
      }
      char c;
      if (::read(0, &c, 1) != 1) return 4;
      inbuf.push_back(c);
    }
  } else if (cmd == "runid") {
    args >> run_id;
  } else if (cmd == "gate") {
    std::string path;
    args >> path;
    int fd = ::open(path.c_str(), O_RDONLY);
    char c;
    while (fd >= 0 && ::read(fd, &c, 1) > 0) {
    }
    if (fd >= 0) ::close(fd);
  } else if (cmd == "state") {
    state(json::parse(rest));
  } else if (cmd == "frame") {
    emit(json::parse(rest));
  } else if (cmd == "raw") {
    out(json::parse(rest).get<std::string>());
  } else if (cmd == "request") {
    std::string op, id;
    args >> op >> id;
    emit({{"kind", "request"}, {"operation", op}, {"requestId", id}, {"payload", nullptr}});
  } else if (cmd == "requests") {
    int n;
    std::string op;
    args >> n >> op;
    for (int i = 0; i < n; ++i)
      emit({{"kind", "request"}, {"operation", op}, {"requestId", request_id(i)}, {"payload", nullptr}});
  } else if (cmd == "read") {
    int n;
    args >> n;
    json lines = json::array();
    std::string line;
    for (int i = 0; i < n && read_line(line); ++i) {
      if (nonce.empty()) {  // the start line
        json start = json::parse(line);
        nonce = start["nonce"];
        run_id = start["runId"];
      }
      lines.push_back(head(line));
    }
    state({{"lines", lines}});
  } else if (cmd == "pingpong") {
    int n;
    args >> n;
    std::string line;
    for (int i = 0; i < n; ++i) {
      emit({{"kind", "request"}, {"operation", "tool"}, {"requestId", request_id(i)}, {"payload", nullptr}});
      if (!read_line(line)) return 4;
    }
  } else if (cmd == "echo") {
    std::string line;
    while (read_line(line)) state({{"line", head(line)}});
    return 0;
  } else if (cmd == "report") {
    char cwd[4096];
    json env = json::array();
    for (char** e = environ; *e; ++e) env.push_back(*e);
    pid_t p = ::fork();
    if (p == 0) ::_exit(0);
    int fork_errno = p < 0 ? errno : 0;
    state({{"argv", argv_copy}, {"cwd", ::getcwd(cwd, sizeof cwd) ? cwd : "?"}, {"env", env}, {"fork", fork_errno},
           {"pid", ::getpid()}});
  } else if (cmd == "bulk") {
    long n, size;
    args >> n >> size;
    json f = {{"kind", "state"}, {"nonce", nonce}, {"payload", {{"p", ""}}}, {"runId", run_id}};
    const long base = static_cast<long>(f.dump().size()) + 1;
    f["payload"]["p"] = std::string(static_cast<std::size_t>(size - base), 'x');
    const std::string line = f.dump() + "\n";
    for (long i = 0; i < n; ++i) out(line);
  } else if (cmd == "stderr") {
    long n;
    args >> n;
    std::string bytes(static_cast<std::size_t>(n), 'e');
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t w = ::write(2, bytes.data() + done, bytes.size() - done);
      if (w <= 0) return 5;
      done += static_cast<std::size_t>(w);
    }
  } else if (cmd == "drain-stderr") {
    int queued = 1;
    while (::ioctl(2, FIONREAD, &queued) == 0 && queued > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  } else if (cmd == "hang") {
    for (;;) ::pause();
  } else if (cmd == "exit") {
    int code = 0;
    args >> code;
    return code;
  } else if (cmd == "crash") {
    std::abort();
  } else {
    return 6;
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) argv_copy.push_back(argv[i]);
  if (argc < 2) return 7;
  std::ifstream script(argv[argc - 1]);
  std::string line;
  while (std::getline(script, line)) {
    if (line.empty() || line[0] == '#') continue;
    auto sp = line.find(' ');
    std::string cmd = line.substr(0, sp), rest = sp == std::string::npos ? "" : line.substr(sp + 1);
    int rc = run_command(cmd, rest);
    if (rc >= 0) return rc;
  }
  return 0;
}
