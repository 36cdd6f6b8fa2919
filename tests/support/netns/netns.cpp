/*
 * Builds small networks out of kernel namespaces by running `ip` and a few daemons as child
 * processes. Every program goes through `start_child`, which forks, enters the namespace and
 * execs; `run` then gathers the output through a pipe under a deadline, while `spawn` leaves the
 * program running with a log file and an id, its index in `children_`. Names of namespaces and
 * folders carry the test's pid, which lets a later lab find and remove what a dead test left. The
 * destructor ends the programs first, then the namespaces, then the folder.
 */
#include "netns/netns.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "process/child_process.hpp"

namespace wisko_test {

using wisko_base::fail;
using wisko_base::Result;
using wisko_base::Status;
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Reads errno as the failed call left it, so use it directly after that call.
std::string errno_text(std::string_view what) {
  return std::string(what) + ": " + std::strerror(errno);
}

// The do loop makes 0 come out as "0" and not as an empty text. 12345 gives the remainders 33, 18
// and 9, put in front one by one: "9ix".
std::string base36(unsigned long v) {
  std::string out;
  do {
    out.insert(out.begin(), "0123456789abcdefghijklmnopqrstuvwxyz"[v % 36]);
    v /= 36;
  } while (v);
  return out;
}

std::vector<std::string> env_texts(const Env& env) {
  std::vector<std::string> texts;
  for (const auto& [k, v] : env) texts.push_back(k + "=" + v);
  return texts;
}

// Sole owner of a descriptor. A move leaves -1 behind, which is never closed, and declaring the
// moves rules out copies.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    reset();
    fd = std::exchange(o.fd, -1);
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// `ip netns add` keeps a handle for each namespace under /run/netns; close-on-exec keeps this
// descriptor out of the programs started.
Result<Fd> open_netns(const std::string& ns) {
  Fd fd(::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.fd < 0) return fail(errno_text("opening network namespace " + ns));
  return fd;
}

// Forks and execs `args` in `ns` with stdout and stderr on `out_fd`. Only system calls run
// between fork and exec: the test process has other threads.
Result<pid_t> start_child(const std::string& ns, const std::vector<std::string>& args,
                          const Env& env, int out_fd, bool private_run) {
  if (args.empty()) return fail("no program to run");
  Fd netfd;
  // Opened before the fork, where a failure can still be returned as text; the child can only give
  // an exit code.
  if (!ns.empty()) netfd = WISKO_TRY(open_netns(ns));
  Fd null_in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  // The argument and environment arrays are built now because that allocates, and another thread
  // may hold the heap's lock at the fork.
  ExecArgs exec(args, env_texts(env));
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) return fail(errno_text("fork"));
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The death signal covers only a parent that dies after prctl. Had it died before, the child
    // would already have another parent, so it ends itself. The child's exit codes tell the step
    // that failed: 124 the private /run, 125 the namespace, 126 this check, 127 the exec.
    if (::getppid() != parent) ::_exit(126);
    ::setpgid(0, 0);
    if (netfd.fd >= 0 && ::setns(netfd.fd, CLONE_NEWNET) != 0) ::_exit(125);
    if (private_run) {
      // A mount namespace of its own, so that the program can have an empty /run unseen by others.
      if (::unshare(CLONE_NEWNS) != 0) ::_exit(124);
      // Must come before the tmpfs: where mounts are shared, the new /run would otherwise spread
      // to the rest of the machine.
      if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(124);
      if (::mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) ::_exit(124);
    }
    ::dup2(null_in.fd, 0);
    ::dup2(out_fd, 1);
    ::dup2(out_fd, 2);
    ::execvpe(exec.argv[0], exec.argv.data(), exec.envp.data());
    ::_exit(127);
  }
  // Its own process group, so that stopping it reaches anything it started.
  ::setpgid(pid, pid);
  return pid;
}

// Reaps `pid` if it ended; its exit code, or -1 when a signal ended it.
std::optional<int> try_reap(pid_t pid) {
  int status = 0;
  // waitpid gives 0 while the child still runs. Once it gives the pid, the child is reaped and its
  // status cannot be asked for again.
  if (::waitpid(pid, &status, WNOHANG) != pid) return std::nullopt;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Signals the whole group, which start_child sets on both sides of the fork so that it exists
// whichever runs first. Waits up to 3 seconds for a willing end, then kills and reaps. The child
// must not have been reaped before, as its pid could then belong to another process.
void terminate(pid_t pid) {
  ::kill(-pid, SIGTERM);
  auto deadline = Clock::now() + 3s;
  while (Clock::now() < deadline) {
    if (try_reap(pid)) return;
    std::this_thread::sleep_for(10ms);
  }
  ::kill(-pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// A file that cannot be opened reads as empty.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

Status write_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // Closed before the check, so that an error in the last flush is seen too.
  out.close();
  if (!out) return fail("writing " + path.string());
  return {};
}

std::string describe(const std::vector<std::string>& argv) {
  std::string out;
  for (const auto& a : argv) {
    if (!out.empty()) out += ' ';
    out += a;
  }
  return out;
}

// Output of a command in the test's own namespace, for housekeeping that may fail quietly.
std::string quiet_output(const std::vector<std::string>& argv) {
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return {};
  Fd reader(pipefd[0]), writer(pipefd[1]);
  auto pid = start_child("", argv, {}, writer.fd, false);
  // The parent's copy of the write end must go, or the read below would never see the end of the
  // output.
  writer.reset();
  // A program that cannot start looks like one that printed nothing.
  if (!pid) return {};
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(reader.fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::waitpid(*pid, nullptr, 0);
  return out;
}

void kill_namespace_processes(const std::string& ns) {
  std::istringstream pids(quiet_output({"ip", "netns", "pids", ns}));
  // Never the test itself, should its main thread have entered the namespace.
  for (long pid; pids >> pid;) {
    if (pid != ::getpid()) ::kill(static_cast<pid_t>(pid), SIGKILL);
  }
}

// The processes go first: a namespace lives on, even without its name, while a process is in it.
void delete_namespace(const std::string& ns) {
  kill_namespace_processes(ns);
  quiet_output({"ip", "netns", "delete", ns});
}

// True for "wt<pid>-..." names (namespaces and lab folders) whose test process is gone.
bool left_by_dead_test(const std::string& name) {
  if (!name.starts_with("wt")) return false;
  auto dash = name.find('-');
  // For "wt4711-0-a1" the dash is at 6 and the pid text is "4711"; a dash at 2 would mean no pid
  // at all.
  if (dash == std::string::npos || dash == 2) return false;
  auto pid_text = name.substr(2, dash - 2);
  // Nine digits at most, so that the number fits a pid_t: 999999999 is below 2147483647.
  if (pid_text.size() > 9 || pid_text.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  // Signal 0 only asks whether the process exists. Any error but ESRCH, such as EPERM, means it
  // does, and its things are left alone.
  return ::kill(static_cast<pid_t>(std::stol(pid_text)), 0) != 0 && errno == ESRCH;
}

// What a test killed before it could clean up left behind.
void sweep_stale_labs() {
  std::istringstream list(quiet_output({"ip", "netns", "list"}));
  for (std::string line; std::getline(list, line);) {
    // `ip netns list` may add an id after the name, as in "name (id: 0)", so the line is cut at
    // the first space.
    std::string ns = line.substr(0, line.find(' '));
    if (left_by_dead_test(ns)) delete_namespace(ns);
  }
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(fs::temp_directory_path(), ec)) {
    auto name = entry.path().filename().string();
    // Lab folders have a dot before their random ending, as in "wt4711-0.XXXXXX"; a name without
    // one is no lab folder.
    if (name.find('.') != std::string::npos && left_by_dead_test(name) && entry.is_directory()) {
      fs::remove_all(entry.path(), ec);
    }
  }
}

}  // namespace

// An empty exit_code means the program is not known to have ended. Once it is set, the pid must
// not be waited for or signalled again.
struct NetLab::Child {
  pid_t pid;
  std::string label;
  fs::path log;
  std::optional<int> exit_code;
};

// Cheap checks that give the reason to skip, or nothing. They do not prove that a namespace can be
// made; the probe in NetLab::create does.
std::optional<std::string> netns_unavailable() {
  if (::geteuid() != 0) return "network namespaces need root";
  if (::access("/usr/sbin/ip", X_OK) != 0 && ::access("/sbin/ip", X_OK) != 0 &&
      ::access("/usr/bin/ip", X_OK) != 0) {
    return "the ip command (iproute2) is not installed";
  }
  Fd self(::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC));
  if (self.fd < 0) return "network namespaces are not supported here";
  return std::nullopt;
}

// setns moves only the calling thread. Threads it starts afterwards begin in the namespace; those
// already running stay where they are.
Status enter_netns(const std::string& ns) {
  auto fd = WISKO_TRY(open_netns(ns));
  if (::setns(fd.fd, CLONE_NEWNET) != 0)
    return fail(errno_text("entering network namespace " + ns));
  return {};
}

Result<std::unique_ptr<NetLab>> NetLab::create() {
  if (auto why = netns_unavailable()) return fail(*why);
  sweep_stale_labs();
  static std::atomic<int> labs{0};
  // Tells apart the labs of one process, which share its pid. Pid 4711 and its first lab give the
  // prefix "wt4711-0" and the interface prefix "w3mv0v".
  const int seq = labs++;
  std::string prefix = "wt" + std::to_string(::getpid()) + "-" + std::to_string(seq);
  std::string dir_template = (fs::temp_directory_path() / (prefix + ".XXXXXX")).string();
  // mkdtemp replaces the X's in place, so the template is the folder's real path from here on.
  if (!::mkdtemp(dir_template.data())) return fail(errno_text("making the lab folder"));
  std::string iface_prefix = "w";
  iface_prefix += base36(static_cast<unsigned long>(::getpid()));
  iface_prefix += base36(static_cast<unsigned long>(seq));
  iface_prefix += 'v';
  // From here the lab owns the folder, and each failure below removes it through the destructor.
  std::unique_ptr<NetLab> lab(new NetLab(dir_template, std::move(prefix), std::move(iface_prefix)));
  // Try once, so that a machine without namespace support fails here with the reason.
  auto probe = lab->add_namespace("probe");
  if (!probe) return fail(probe.error().context("making a network namespace"));
  // Deleted by hand, then dropped from the list, so that the destructor does not try it again.
  delete_namespace(*probe);
  lab->namespaces_.clear();
  return lab;
}

NetLab::NetLab(fs::path dir, std::string prefix, std::string iface_prefix)
    : dir_(std::move(dir)), prefix_(std::move(prefix)), iface_prefix_(std::move(iface_prefix)) {}

NetLab::~NetLab() {
  // Newest first, so that a daemon ends before the bus it was started after. Programs get SIGTERM
  // here, before delete_namespace would kill them outright.
  for (auto it = children_.rbegin(); it != children_.rend(); ++it) {
    if (!(*it)->exit_code) terminate((*it)->pid);
  }
  for (auto it = namespaces_.rbegin(); it != namespaces_.rend(); ++it) delete_namespace(*it);
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

Result<std::string> NetLab::add_namespace(std::string_view label) {
  // The label becomes part of a file name and of a name that is later cut at dashes and spaces, so
  // neither these nor slashes may be in it.
  if (label.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789") != std::string_view::npos) {
    return fail("namespace label must be [a-z0-9]");
  }
  std::string ns = prefix_ + "-" + std::string(label) + std::to_string(next_name_++);
  WISKO_TRY(run_ok("", {"ip", "netns", "add", ns}));
  // Recorded before the next step, so that the namespace is removed even when loopback cannot be
  // brought up.
  namespaces_.push_back(ns);
  // Loopback starts down in a new namespace.
  WISKO_TRY(run_ok(ns, {"ip", "link", "set", "lo", "multicast", "on", "up"}));
  return ns;
}

Result<VethPair> NetLab::add_veth(const std::string& ns_a, const std::string& ns_b) {
  // Interface names hold 15 characters: the pid and counters in base 36 keep them short.
  std::string stem = iface_prefix_;
  // The counter is shared with the namespaces, so no number comes twice in a lab. Prefix "w3mv0v"
  // and number 5 give "w3mv0v5a" and "w3mv0v5b".
  stem += base36(static_cast<unsigned long>(next_name_++));
  VethPair pair{stem + "a", stem + "b"};
  // Each end is created directly in its namespace, so neither has to be moved out of the test's
  // own.
  WISKO_TRY(run_ok("", {"ip", "link", "add", pair.a, "netns", ns_a, "type", "veth", "peer", "name",
                        pair.b, "netns", ns_b}));
  WISKO_TRY(run_ok(ns_a, {"ip", "link", "set", pair.a, "multicast", "on", "up"}));
  WISKO_TRY(run_ok(ns_b, {"ip", "link", "set", pair.b, "multicast", "on", "up"}));
  return pair;
}

Status NetLab::add_bridge(const std::string& ns, const std::string& bridge) {
  WISKO_TRY(run_ok(ns, {"ip", "link", "add", bridge, "type", "bridge"}));
  return run_ok(ns, {"ip", "link", "set", bridge, "multicast", "on", "up"});
}

Status NetLab::add_to_bridge(const std::string& ns, const std::string& iface,
                             const std::string& bridge) {
  return run_ok(ns, {"ip", "link", "set", iface, "master", bridge});
}

Status NetLab::add_address(const std::string& ns, const std::string& iface,
                           const std::string& cidr) {
  // nodad: an IPv6 address is usable at once instead of after duplicate detection.
  if (cidr.find(':') != std::string::npos) {
    return run_ok(ns, {"ip", "-6", "addr", "add", cidr, "dev", iface, "nodad"});
  }
  return run_ok(ns, {"ip", "addr", "add", cidr, "dev", iface});
}

// End `a` stays in `ns` and gets the address, end `b` becomes the bridge's port. A failure midway
// leaves the link in place until the lab goes.
Result<VethPair> NetLab::add_bridge_port(const std::string& ns, const std::string& bridge_ns,
                                         const std::string& bridge, const std::string& cidr) {
  auto link = WISKO_TRY(add_veth(ns, bridge_ns));
  WISKO_TRY(add_to_bridge(bridge_ns, link.b, bridge));
  WISKO_TRY(add_address(ns, link.a, cidr));
  return link;
}

// Fails only when the program cannot be started. A timeout or a death by signal is a result with
// exit code -1 and the output so far.
Result<CommandResult> NetLab::run(const std::string& ns, const std::vector<std::string>& argv,
                                  std::chrono::milliseconds timeout, const Env& env) {
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return fail(errno_text("pipe"));
  Fd reader(pipefd[0]), writer(pipefd[1]);
  auto pid = WISKO_TRY_CTX(start_child(ns, argv, env, writer.fd, false), "running " + argv[0]);
  writer.reset();
  CommandResult result;
  auto deadline = Clock::now() + timeout;
  bool timed_out = false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // Also keeps a negative time from poll, which would take it as no limit.
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{reader.fd, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    // When poll's time runs out it gives 0, and the top of the loop then sees the deadline passed.
    if (n <= 0) continue;
    char buf[4096];
    ssize_t got = ::read(reader.fd, buf, sizeof buf);
    // The output ends only when every holder of the write end has closed it, including anything
    // the program left in the background.
    if (got <= 0) break;
    result.output.append(buf, static_cast<size_t>(got));
  }
  if (timed_out) {
    terminate(pid);
    result.exit_code = -1;
    return result;
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// A timeout comes out here as "exited with -1", with whatever was printed until then.
Status NetLab::run_ok(const std::string& ns, const std::vector<std::string>& argv,
                      std::chrono::milliseconds timeout, const Env& env) {
  auto r = WISKO_TRY(run(ns, argv, timeout, env));
  if (!r.ok()) {
    return fail(describe(argv) + (ns.empty() ? "" : " in " + ns) + " exited with " +
                std::to_string(r.exit_code) + ": " + r.output);
  }
  return {};
}

// The kernel ties the death signal set in start_child to the thread that forked: when the thread
// that called spawn ends, the program is killed.
Result<int> NetLab::spawn(const std::string& ns, const std::vector<std::string>& argv,
                          const std::string& label, const SpawnOptions& options) {
  auto log = dir_ / (label + ".log");
  // A label used twice empties the earlier log, so callers give each start a label of its own.
  Fd out(::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (out.fd < 0) return fail(errno_text("opening " + log.string()));
  auto pid = WISKO_TRY_CTX(start_child(ns, argv, options.env, out.fd, options.private_run),
                           "starting " + argv[0]);
  // Entries are never removed, so an id stays valid for the life of the lab.
  children_.push_back(std::make_unique<Child>(Child{pid, label, log, std::nullopt}));
  return static_cast<int>(children_.size() - 1);
}

// Does nothing for a program already known to have ended; an unknown id throws.
void NetLab::stop(int id) {
  auto& child = *children_.at(static_cast<size_t>(id));
  if (child.exit_code) return;
  terminate(child.pid);
  child.exit_code = -1;
}

bool NetLab::running(int id) {
  auto& child = *children_.at(static_cast<size_t>(id));
  // Asking also reaps: the code is kept here because a second waitpid could not fetch it.
  if (!child.exit_code) child.exit_code = try_reap(child.pid);
  return !child.exit_code;
}

std::string NetLab::log_of(int id) const {
  return read_file(children_.at(static_cast<size_t>(id))->log);
}

Status NetLab::wait_for_log(int id, std::string_view text, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    // The log is looked at before the program's state, so one that wrote the text and then ended
    // still counts. The whole log is searched, so a text from earlier matches at once.
    if (log_of(id).find(text) != std::string::npos) return {};
    const auto& child = *children_.at(static_cast<size_t>(id));
    if (!running(id)) return fail(child.label + " exited: " + log_of(id));
    if (Clock::now() > deadline) return fail(child.label + " did not start in time: " + log_of(id));
    std::this_thread::sleep_for(20ms);
  }
}

Result<int> NetLab::start_system_bus(const std::string& ns) {
  // Anyone may own and call anything: the bus is the test's own and lives in one namespace.
  std::string conf =
      R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>)" +
      std::string(kNetnsBusAddress) + R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
)";
  auto path = dir_ / (ns + "-bus.conf");
  WISKO_TRY(write_file(path, conf));
  // The daemon must stay in the foreground, or the child the lab tracks would end at once. The
  // number of children in the label gives a second start its own log.
  int bus = WISKO_TRY(spawn(ns,
                            {"dbus-daemon", "--config-file=" + path.string(), "--nofork",
                             "--nopidfile", "--print-address"},
                            ns + "-dbus" + std::to_string(children_.size())));
  // The address is printed to stdout, which is the log. Abstract socket names belong to a network
  // namespace, so the same address can serve a separate bus in each.
  WISKO_TRY(wait_for_log(bus, "unix:abstract=", 10s));
  return bus;
}

// The bus must answer before avahi starts, since avahi connects to it. Only avahi's id is
// returned; the bus runs until the lab ends.
Result<int> NetLab::start_mdns(const std::string& ns, const std::vector<std::string>& ifaces) {
  WISKO_TRY(start_system_bus(ns));
  return start_avahi(ns, ifaces);
}

Result<int> NetLab::start_avahi(const std::string& ns, const std::vector<std::string>& ifaces) {
  std::string allow;
  // Joins the names with commas and none in front: "x" and "y" give "x,y".
  for (const auto& i : ifaces) allow += (allow.empty() ? "" : ",") + i;
  std::string conf = "[server]\nhost-name=" + ns +
                     "\nuse-ipv4=yes\nuse-ipv6=yes\nallow-interfaces=" + allow +
                     "\nratelimit-interval-usec=1000000\nratelimit-burst=1000\n"
                     "[wide-area]\nenable-wide-area=no\n"
                     "[publish]\npublish-hinfo=no\npublish-workstation=no\n";
  auto path = dir_ / (ns + "-avahi.conf");
  WISKO_TRY(write_file(path, conf));
  SpawnOptions options;
  // Leads avahi to the bus inside this namespace and not to the machine's own.
  options.env = {{"DBUS_SYSTEM_BUS_ADDRESS", std::string(kNetnsBusAddress)}};
  // Avahi keeps its pid file and socket under /run, so daemons in several namespaces would get in
  // each other's way if they shared it.
  options.private_run = true;
  int avahi = WISKO_TRY(spawn(ns,
                              {"avahi-daemon", "-f", path.string(), "--no-drop-root", "--no-chroot",
                               "--no-rlimits", "--no-proc-title"},
                              ns + "-avahi" + std::to_string(children_.size()), options));
  WISKO_TRY(wait_for_log(avahi, "Server startup complete", 15s));
  return avahi;
}

}  // namespace wisko_test
