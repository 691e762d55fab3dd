// orla-vxm-runtime: takes the engine's command line and becomes Node with
// the same options (exec keeps one process, inside the confinement the
// engine set up). Node's path and its permission flag are fixed at build time.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string_view>

extern char** environ;

int main(int argc, char** argv) {
  static const char* const fixed[] = {"--permission", "--no-addons", "--disable-proto=throw",
                                      "--max-old-space-size=256"};
  constexpr std::string_view allow = "--allow-fs-read=";
  bool ok = argc == 7;
  for (int i = 0; ok && i < 4; ++i) ok = std::strcmp(argv[i + 1], fixed[i]) == 0;
  // The one readable file must be the script itself.
  ok = ok && std::string_view(argv[5]).substr(0, allow.size()) == allow &&
       std::string_view(argv[5]).substr(allow.size()) == argv[6] && argv[6][0] == '/';
  if (!ok) {
    std::fputs("orla-vxm-runtime: expected --permission --no-addons --disable-proto=throw "
               "--max-old-space-size=256 --allow-fs-read=SCRIPT SCRIPT\n",
               stderr);
    return 2;
  }
  char* args[] = {const_cast<char*>(QUILL_NODE_PATH),
                  const_cast<char*>(QUILL_PERMISSION_FLAG),
                  const_cast<char*>("--no-addons"),
                  const_cast<char*>("--disable-proto=throw"),
                  const_cast<char*>("--max-old-space-size=256"),
                  argv[5],
                  const_cast<char*>("--disable-warning=ExperimentalWarning"),
                  argv[6],
                  nullptr};
  ::execve(QUILL_NODE_PATH, args, environ);
  std::perror("orla-vxm-runtime: cannot start node");
  return 127;
}
