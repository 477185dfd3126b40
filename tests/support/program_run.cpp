#include "program_run.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

namespace fam::test {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

ProgramRun runProgram(const ProgramSpec& spec) {
  const std::string outPath = spec.outputs + "/stdout";
  const std::string errPath = spec.outputs + "/stderr";
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) _exit(120);
    if (spec.prepare && !spec.prepare()) _exit(121);
    if (::chdir(spec.dir.c_str()) != 0) _exit(122);
    std::vector<std::string> argv = {spec.program};
    argv.insert(argv.end(), spec.args.begin(), spec.args.end());
    std::vector<char*> ptrs;
    for (std::string& a : argv) ptrs.push_back(a.data());
    ptrs.push_back(nullptr);
    ::alarm(static_cast<unsigned>(spec.alarm.count()));
    ::execv(spec.program.c_str(), ptrs.data());
    _exit(127);
  }
  ProgramRun run;
  if (pid < 0) return run;
  ::waitpid(pid, &run.status, 0);
  run.out = readFile(outPath);
  run.err = readFile(errPath);
  return run;
}

}  // namespace fam::test
