// Runs a built program of the project as a child process for whole-process tests.
//
// The child runs in `work_dir` with its standard output and error going to files there
// ("stdout.txt", "stderr.txt"), so a test can look at them while it runs.  The destructor makes
// sure no child outlives the test: it sends SIGKILL to one still running and reaps it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace acqd::test {

class ChildProcess {
 public:
  ChildProcess(const std::string& program, const std::vector<std::string>& args,
               const std::filesystem::path& work_dir);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  void Signal(int signal_number);
  // The exit status once the child has exited within `timeout`; nullopt if it is still running.
  // A child ended by a signal reports 128 + the signal number.
  std::optional<int> WaitForExit(std::chrono::milliseconds timeout);
  bool Running();
  std::string Stdout() const;
  std::string Stderr() const;

 private:
  std::filesystem::path work_dir_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Path of a program built into the build tree's top folder (acqd, acqd-sim, acqd-dump).
std::string BuiltProgram(const std::string& name);

}  // namespace acqd::test
