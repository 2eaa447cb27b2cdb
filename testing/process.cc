/*
 * Runs a child program with an adjusted environment and an optional working folder, limit and
 * output file, and collects its standard output and error through two pipes until both close or
 * the time-out passes. The argument and environment arrays are built before fork, so the child
 * does no allocation before execve.
 */
#include "testing/process.h"

#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tidedesk::testing {
namespace {

// Starts from this process's environment, drops entries without '=', and applies options.env,
// where nullopt erases. The result is sorted by name because it passes through a std::map.
std::vector<std::string> child_environment(const ProcessOptions& options) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    const auto eq = entry.find('=');
    if (eq == std::string::npos)
      continue;
    vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [name, value] : options.env) {
    if (value) {
      vars[name] = *value;
    } else {
      vars.erase(name);
    }
  }
  std::vector<std::string> out;
  for (const auto& [name, value] : vars)
    out.push_back(name + "=" + value);
  return out;
}

// The pointers point into items, which must outlive the result and stay unchanged. The trailing
// nullptr ends the array as execve expects.
std::vector<char*> c_strings(std::vector<std::string>& items) {
  std::vector<char*> out;
  for (auto& s : items)
    out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
  std::vector<std::string> args = argv;
  std::vector<std::string> env = child_environment(options);
  auto c_args = c_strings(args);
  auto c_env = c_strings(env);

  int out_pipe[2];
  int err_pipe[2];
  // O_CLOEXEC keeps the pipe ends out of the executed program. The copies that dup2 makes on
  // descriptors 0 to 2 do not carry that flag, so they stay open.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0)
    std::abort();

  const pid_t pid = ::fork();
  if (pid < 0)
    std::abort();
  if (pid == 0) {
    const int null_in = ::open("/dev/null", O_RDONLY);
    if (options.address_space_limit) {
      // The soft and hard limits are both set, so the child cannot raise them again. Exit code 126
      // means the limit or the folder change failed, and 127 means execve failed.
      const rlimit limit{*options.address_space_limit, *options.address_space_limit};
      if (::setrlimit(RLIMIT_AS, &limit) != 0)
        ::_exit(126);
    }
    ::dup2(null_in, STDIN_FILENO);
    if (options.stdout_path) {
      const int fd = ::open(options.stdout_path->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(fd, STDOUT_FILENO);
    } else {
      ::dup2(out_pipe[1], STDOUT_FILENO);
    }
    ::dup2(err_pipe[1], STDERR_FILENO);
    if (options.working_dir && ::chdir(options.working_dir->c_str()) != 0)
      ::_exit(126);
    ::execve(c_args[0], c_args.data(), c_env.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);

  ProcessResult result;
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_count = 2;
  while (open_count > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // On time-out the child is killed and the loop stops without reading what is left in the
    // pipes. wait4 below still reaps the child.
    if (left.count() <= 0) {
      result.timed_out = true;
      ::kill(pid, SIGKILL);
      break;
    }
    // A failed poll, such as one interrupted by a signal, is retried with the time that is left.
    if (::poll(fds, 2, static_cast<int>(left.count())) < 0)
      continue;
    for (int i = 0; i < 2; ++i) {
      // POLLHUP and POLLERR count as readable, so read then returns 0 or an error and that stream
      // is closed.
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0)
        continue;
      char buf[8192];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
        // on_stderr receives all standard error collected so far, not just the new chunk.
        if (i == 1 && options.on_stderr)
          options.on_stderr(result.err);
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  for (auto& fd : fds) {
    if (fd.fd >= 0)
      ::close(fd.fd);
  }
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  // On Linux ru_maxrss is already in KiB.
  result.peak_rss_kib = usage.ru_maxrss;
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    // A signal death is reported the way a shell reports it. For example SIGKILL (9) gives 137,
    // which is how a time-out ends.
    result.exit_code = 128 + WTERMSIG(status);
  }
  return result;
}

}  // namespace tidedesk::testing
