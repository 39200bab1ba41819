#include "run_program.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <stdexcept>

#include "sanitizer.h"

namespace runprog {

namespace {

struct pipe_pair {
  int read_end = -1;
  int write_end = -1;
};

pipe_pair make_pipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  return {fds[0], fds[1]};
}

// What the child does between its start and the program's: only calls
// that allocate nothing, since a child started with clone_child shares the
// test's memory until it execs.
struct child_plan {
  char* const* args;
  const options* opts;
  int in, out, err;  // the pipes' ends that become its 0, 1 and 2
  bool shares_memory;
  sigset_t mask;  // the signal mask to exec with
};

[[noreturn]] void exec_child(const child_plan& plan) {
  const options& opts = *plan.opts;
  if (plan.shares_memory) {
    // A signal caught before the exec must not run one of the test's
    // handlers on the test's memory.
    for (int s = 1; s < NSIG; ++s) {
      struct sigaction now {};
      if (sigaction(s, nullptr, &now) == 0 && now.sa_handler != SIG_DFL && now.sa_handler != SIG_IGN) {
        struct sigaction fallback {};
        fallback.sa_handler = SIG_DFL;
        sigaction(s, &fallback, nullptr);
      }
    }
  }
  signal(SIGPIPE, SIG_DFL);  // the parent ignores it; a program under test must not
  sigprocmask(SIG_SETMASK, &plan.mask, nullptr);
  dup2(plan.in, 0);
  if (opts.stdout_path) {
    const int fd = open(opts.stdout_path->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) _exit(126);
    dup2(fd, 1);
  } else {
    dup2(plan.out, 1);
  }
  dup2(plan.err, 2);
  if (opts.working_directory && chdir(opts.working_directory->c_str()) != 0) _exit(126);
  if (opts.address_space_limit) {
    const rlimit limit{*opts.address_space_limit, *opts.address_space_limit};
    setrlimit(RLIMIT_AS, &limit);
  }
  if (opts.open_files_limit) {
    const rlimit limit{*opts.open_files_limit, *opts.open_files_limit};
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(126);
  }
  // The program is taken hold of before a file system is mounted over the
  // place it lies in or the user changes to one who cannot reach it (a build
  // tree in a private temporary directory): it is run through its descriptor.
  const int program = open(plan.args[0], O_PATH | O_CLOEXEC);
  if (opts.before_start && !opts.before_start()) _exit(126);
  if (opts.user && (setgroups(0, nullptr) != 0 || setgid(*opts.user) != 0 || setuid(*opts.user) != 0)) {
    _exit(126);
  }
  if (program >= 0) fexecve(program, plan.args, environ);
  // A script cannot run through a descriptor closed on exec; by its name, then.
  execv(plan.args[0], plan.args);
  _exit(127);
}

int exec_shared_child(void* plan) { exec_child(*static_cast<const child_plan*>(plan)); }

// The program started the way posix_spawn starts one: a child that shares
// the test's memory, the test's thread waiting until it has exec'd. A
// test process of many megabytes that starts thousands of runs spends most
// of its time in fork() copying and then dropping its page tables; this
// copies none. A sanitizer's bookkeeping cannot follow a child on shared
// memory, and a hook run before the start (a mount) or a change of user
// (which glibc makes in every thread of the process) needs a child of its
// own: those fork.
pid_t start_child(child_plan& plan) {
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &plan.mask);
  pid_t pid = -1;
  plan.shares_memory = !kShadowMemory && !plan.opts->before_start && !plan.opts->user;
  if (plan.shares_memory) {
    std::vector<std::byte> stack(std::size_t{64} << 10);
    pid = clone(exec_shared_child, stack.data() + stack.size(), CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
  } else {
    pid = fork();
    if (pid == 0) exec_child(plan);
  }
  pthread_sigmask(SIG_SETMASK, &plan.mask, nullptr);
  return pid;
}

}  // namespace

result run(const std::vector<std::string>& argv, std::string_view input, const options& opts) {
  if (argv.empty()) throw std::invalid_argument("no program");
  // A child that stops reading its input must not kill the test with SIGPIPE.
  signal(SIGPIPE, SIG_IGN);
  const pipe_pair in = make_pipe();
  const pipe_pair out = make_pipe();
  const pipe_pair err = make_pipe();
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  child_plan plan{args.data(), &opts, in.read_end, out.write_end, err.write_end, false, {}};
  const pid_t pid = start_child(plan);
  if (pid < 0) throw std::runtime_error("cannot start a program");

  close(in.read_end);
  close(out.write_end);
  close(err.write_end);
  fcntl(in.write_end, F_SETFL, O_NONBLOCK);

  result r;
  std::size_t written = 0;
  int to_child = input.empty() ? -1 : in.write_end;
  if (to_child < 0) close(in.write_end);
  int from_out = out.read_end;
  int from_err = err.read_end;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(opts.timeout_seconds);
  char buffer[65536];
  while (from_out >= 0 || from_err >= 0) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::seconds(0)) {
      kill(pid, SIGKILL);
      r.timed_out = true;
      break;
    }
    pollfd fds[3] = {{from_out, POLLIN, 0}, {from_err, POLLIN, 0}, {to_child, POLLOUT, 0}};
    const int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(left).count()) + 1;
    if (poll(fds, 3, ms) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        (i == 0 ? r.out : r.err).append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        (i == 0 ? from_out : from_err) = -1;
      }
    }
    if (to_child >= 0 && fds[2].revents != 0) {
      const ssize_t n = write(to_child, input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<std::size_t>(n);
      if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) {
        close(to_child);  // also when the child stopped reading early
        to_child = -1;
      }
    }
  }
  if (to_child >= 0) close(to_child);
  if (from_out >= 0) close(from_out);
  if (from_err >= 0) close(from_err);

  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  return r;
}

}  // namespace runprog
