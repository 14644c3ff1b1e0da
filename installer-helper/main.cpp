// ZtHelper: the installer's console helper; one operation per run.
#include <string>
#include <vector>

#include "installer-helper/CmdExecutor.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::vector<std::string> all(argv, argv + argc);
  korvel::zthelper::TCmdExecutor executor(std::move(args), korvel::zthelper::JoinCommandLine(all));
  return executor.Run();
}
