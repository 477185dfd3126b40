// Running one of the project's programs as a child, the way an
// administrator would, and keeping what it wrote.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace fam::test {

struct ProgramRun {
  int status = -1;  // as waitpid() gives it
  std::string out;  // its standard output
  std::string err;  // its standard error
};

struct ProgramSpec {
  std::string program;
  std::vector<std::string> args;  // after the program's name
  std::string dir;                // its working directory
  std::string outputs;            // a directory for its stdout and stderr files
  // Run in the child before the exec; false ends it with status 121.
  std::function<bool()> prepare = {};
  // A program still running then (a monitor that started monitoring) is
  // ended by the alarm, which survives the exec.
  std::chrono::seconds alarm{10};
};

ProgramRun runProgram(const ProgramSpec& spec);

// The whole of a file, empty where it cannot be read.
std::string readFile(const std::string& path);

}  // namespace fam::test
