// Runs a built program of the project as a child process for whole-process tests.
//
// The child runs in `work_dir` with its standard output and error going to files there
// (`output_prefix` + "stdout.txt" and + "stderr.txt"; a prefix such as "sim." lets several children
// share one folder), so a test can look at them while it runs.  No child outlives the test: the
// destructor sends SIGKILL to one still running and reaps it, and a child is killed by the kernel
// should the test process die first.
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
               const std::filesystem::path& work_dir, const std::string& output_prefix = "");
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  void Signal(int signal_number);
  // The exit status once the child has exited within `timeout`; nullopt if it is still running.
  // A child ended by a signal reports 128 + the signal number.
  std::optional<int> WaitForExit(std::chrono::milliseconds timeout);
  bool Running();
  pid_t pid() const { return pid_; }
  std::string Stdout() const;
  std::string Stderr() const;

 private:
  std::filesystem::path stdout_path_;
  std::filesystem::path stderr_path_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Path of a program built into the build tree's top folder (acqd, acqd-sim, acqd-dump).
std::string BuiltProgram(const std::string& name);

}  // namespace acqd::test
