/*
 * Runs a program as a child process whose stdin is /dev/null and whose stdout and stderr go to
 * files in a work directory, then lets a test poll, signal, wait for and read it. The constructor
 * forks and the child execs. Running reaps the child without blocking and caches its decoded
 * status, which Signal, WaitForExit and the destructor check first. The destructor kills and reaps
 * a child still running.
 */
#include "child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace acqd::test {
namespace {

std::string ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Normal exit gives its code; death by signal gives 128 plus the signal number (SIGKILL, 9, gives
// 137); anything else gives -1.
int DecodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::filesystem::path& work_dir, const std::string& output_prefix)
    : stdout_path_(work_dir / (output_prefix + "stdout.txt")),
      stderr_path_(work_dir / (output_prefix + "stderr.txt")) {
  // Arguments and paths are built before the fork, because the child may only make
  // async-signal-safe calls, which rules out allocating.
  std::vector<std::string> argv_text{program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  const std::string out_path = stdout_path_.string();
  const std::string err_path = stderr_path_.string();
  std::vector<char*> argv;
  for (auto& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);
  // Taken before the fork so the child can tell its parent already died before the death signal
  // was set.
  const pid_t parent = getpid();

  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // Child: only async-signal-safe calls from here on.  It dies with the test process, also when
    // that one is killed (a crash, a test time-out) before its destructors run.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(125);
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int in = open("/dev/null", O_RDONLY);
    // Exit codes 125, 126 and 127 separate failure in death-signal setup, in opening or chdir, and
    // in execv.
    if (out < 0 || err < 0 || in < 0 || chdir(work_dir.c_str()) != 0) _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    execv(argv[0], argv.data());
    _exit(127);
  }
}

ChildProcess::~ChildProcess() {
  if (Running()) {
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
}

void ChildProcess::Signal(int signal_number) {
  if (!status_) kill(pid_, signal_number);
}

bool ChildProcess::Running() {
  // Once reaped, the pid may be reused, so it is never waited for or signalled again.
  if (status_) return false;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    status_ = DecodeStatus(status);
    return false;
  }
  return true;
}

std::optional<int> ChildProcess::WaitForExit(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (Running()) {
    // On timeout the child is left running and nullopt returned.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return status_;
}

std::string ChildProcess::Stdout() const { return ReadAll(stdout_path_); }
std::string ChildProcess::Stderr() const { return ReadAll(stderr_path_); }

std::string BuiltProgram(const std::string& name) {
  return std::string(ACQD_BINARY_DIR) + "/" + name;
}

}  // namespace acqd::test
