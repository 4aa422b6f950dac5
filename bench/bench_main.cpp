// tesslin-bench: the load client of the benchmark suite. It drives the service the way
// the terminal page does (token, WebSocket, probe, connect, input, output, disconnect)
// and, for the baselines, OpenSSH's client against the same server. Each sub-command
// runs one measurement and prints "RESULT <name> <value>" lines for bench/run.sh.
//
//   tesslin-bench <scenario> --port P --secret S --ssh-port Q --user U --password W
//                 --askpass FILE [scenario options]
// Scenarios: selftest, throughput, throughput-ssh, echo, echo-ssh, setup, setup-ssh,
// scale, flood, files, files-scp. See bench/run.sh for the options each one takes. One
// more needs no service: store-trim (below).
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <numeric>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "base/crypto.h"
#include "base/jsontext.h"
#include "knownhosts/detail/caps.h"
#include "knownhosts/store.h"
#include "soak.h"
#include "wire.h"

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using steadyClock = std::chrono::steady_clock;
using net::awaitable;
using net::use_awaitable;

namespace tesslin::bench {
namespace {

// ---------------------------------------------------------------- options and output

struct options {
  // Keys are held without their leading dashes, which main cuts off. A repeated option keeps its
  // last value.
  std::map<std::string, std::string> values;
  // The fallback is used only when the key is missing; an option given as an empty string comes
  // back empty.
  std::string get(const std::string& key, const std::string& fallback = "") const {
    auto it = values.find(key);
    return it == values.end() ? fallback : it->second;
  }
  // Text that does not start with a number makes stoll throw, which reaches main's handler and
  // ends the run with exit code 1. Trailing text is ignored, so "12abc" reads as 12.
  long long num(const std::string& key, long long fallback) const {
    auto it = values.find(key);
    return it == values.end() ? fallback : std::stoll(it->second);
  }
  double real(const std::string& key, double fallback) const {
    auto it = values.find(key);
    return it == values.end() ? fallback : std::stod(it->second);
  }
};

// Flushing each line lets a reader on a pipe see a value as soon as it is measured, since stdout
// is otherwise block-buffered there. %.6g keeps six significant digits: 268435456 prints as
// 2.68435e+08.
void result(const std::string& name, double value) {
  std::printf("RESULT %s %.6g\n", name.c_str(), value);
  std::fflush(stdout);
}

// Goes to stderr, apart from the RESULT lines on stdout. The arguments reach fprintf as they are,
// so each must match its conversion; a std::string has to be passed as c_str().
void note(const char* format, auto... args) {
  std::fprintf(stderr, "[bench] ");
  std::fprintf(stderr, format, args...);
  std::fprintf(stderr, "\n");
}

double secondsSince(steadyClock::time_point t0) {
  return std::chrono::duration<double>(steadyClock::now() - t0).count();
}

// Takes the values by copy because it sorts them; the caller's order stays as it was. For 2000
// values and p = 99 the rank is ceil(1980) = 1980, so the result is sorted element 1979, counted
// from 0. No values give 0.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // Nearest rank.
  size_t rank = static_cast<size_t>(std::ceil(p / 100.0 * static_cast<double>(v.size())));
  // p = 0 gives rank 0, and the subtraction below would then wrap around to a huge index.
  if (rank < 1) rank = 1;
  return v[std::min(rank, v.size()) - 1];
}

// ---------------------------------------------------------------- the service's process

long long procStatusKiB(int pid, const char* field) {
  // Looks for the line "<field>:" and reads the number after it; stoll skips the blanks before the
  // number and stops at the unit. If the process is gone the open fails, the loop never runs and
  // the result is -1, as for a field that is not there.
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  const size_t n = std::strlen(field);
  while (std::getline(in, line)) {
    // The colon must follow directly, so that a name which is only the beginning of another does
    // not match: "Rss" would not pick up the "RssAnon:" line.
    if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':') return std::stoll(line.substr(n + 1));
  }
  return -1;
}
long long rssKiB(int pid) { return procStatusKiB(pid, "VmRSS"); }

// utime + stime in clock ticks.
long long cpuTicks(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The second field is the process name in parentheses, and the name may itself hold blanks and
  // parentheses. Splitting therefore starts after the last ')': from "12 (a b) S 1" the rest is "S
  // 1".
  auto close = all.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(all.substr(close + 2));
  std::string field;
  // Fields after the name: state is field 3; utime and stime are fields 14 and 15.
  long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoll(field);
    if (i == 15) stime = std::stoll(field);
  }
  return utime + stime;
}

// The Threads line is a plain count without a unit, which procStatusKiB reads the same way. -1
// still means that the line was not found.
int threadCount(int pid) { return static_cast<int>(procStatusKiB(pid, "Threads")); }

// One mapping's line of /proc/<pid>/maps, or the first line of its block in smaps:
// "start-end perms offset dev inode [path]". Nothing for any other line.
struct mappingLine {
  // end is the first address after the mapping, and offset is the position in the mapped file that
  // start corresponds to.
  unsigned long long start = 0, end = 0, offset = 0;
  std::string perms, path;  // path: a file's, the kernel's name ([heap]), or empty
};
std::optional<mappingLine> parseMappingLine(const std::string& line) {
  const auto dash = line.find('-');
  // A mapping's line begins with a hex digit and has its first dash before its first blank. "Rss:
  // 12 kB" fails on its first character. "AnonHugePages: 0 kB" does begin with a hex digit, but
  // has no dash, so dash is npos and lies beyond the blank.
  if (line.empty() || !std::isxdigit(static_cast<unsigned char>(line[0])) || dash > line.find(' ')) return std::nullopt;
  std::istringstream fields(line);
  std::string range, offset, dev, inode;
  mappingLine m;
  fields >> range >> m.perms >> offset >> dev >> inode;
  // The path is the whole rest of the line, so blanks inside it are kept; std::ws drops only the
  // padding in front. For an anonymous mapping nothing is left and path stays empty.
  std::getline(fields >> std::ws, m.path);
  // The addresses are hexadecimal without a prefix: "00400000-00452000" gives start 0x400000 and
  // end 0x452000, which is 0x52000 bytes or 82 pages of 4096.
  m.start = std::stoull(range.substr(0, dash), nullptr, 16);
  m.end = std::stoull(range.substr(dash + 1), nullptr, 16);
  m.offset = std::stoull(offset, nullptr, 16);
  return m;
}

// Resident KiB of each kind of mapping (/proc/<pid>/smaps): a file's path, or the
// kernel's name ([heap], [stack]), or "anonymous".
std::map<std::string, long long> residentByMapping(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
  std::map<std::string, long long> kib;
  std::string line, name;
  while (std::getline(in, line)) {
    if (auto mapping = parseMappingLine(line)) {
      // The name stays in force for the attribute lines that follow, until the next mapping's
      // first line replaces it.
      name = mapping->path.empty() ? "anonymous" : mapping->path;
    } else if (line.rfind("Rss:", 0) == 0) {
      // A file is usually mapped in several pieces (code, constants, data); adding up puts them
      // all under its one path.
      kib[name] += std::stoll(line.substr(4));
    }
  }
  return kib;
}

// Investigation aid: with BENCH_PAGES_OUT set, writes "path offset" for every resident
// page of the service's file mappings to <BENCH_PAGES_OUT>.<tag>.
void dumpResidentPages(int pid, const char* tag) {
  const char* out = std::getenv("BENCH_PAGES_OUT");
  if (!out) return;
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  // If the open fails, each pread below fails too and its mapping is skipped, so the dump stays
  // empty without an error.
  const int pagemap = ::open(("/proc/" + std::to_string(pid) + "/pagemap").c_str(), O_RDONLY);
  std::ofstream dump(std::string(out) + "." + tag);
  std::string line;
  while (std::getline(maps, line)) {
    auto m = parseMappingLine(line);
    // Only mappings of files are listed; anonymous memory and kernel names such as [heap] do not
    // begin with a slash.
    if (!m || m->path.empty() || m->path[0] != '/') continue;
    // One pagemap entry of 8 bytes per page, bit 63 set when the page is resident.
    std::vector<std::uint64_t> entries((m->end - m->start) / 4096);
    const auto bytes = static_cast<ssize_t>(entries.size() * 8);
    // The entry of virtual page N lies at byte N * 8 of pagemap. A mapping that starts at 0x400000
    // begins with page 1024, so reading starts at byte 8192. A short read skips the whole mapping,
    // since the entries that were not filled would read as "not resident".
    if (::pread(pagemap, entries.data(), static_cast<std::size_t>(bytes), static_cast<off_t>(m->start / 4096 * 8)) != bytes)
      continue;
    // What is written is the offset in the file, not the address, so the lines do not depend on
    // where the file was mapped in this process.
    for (std::size_t i = 0; i < entries.size(); ++i)
      if (entries[i] >> 63) dump << m->path << ' ' << std::hex << (m->offset + i * 4096) << std::dec << ' ' << m->perms << '\n';
  }
  if (pagemap >= 0) ::close(pagemap);
}

// Notes the mappings whose resident memory grew most between two snapshots.
void noteResidentGrowth(const char* scenario, const std::map<std::string, long long>& before,
                        const std::map<std::string, long long>& after) {
  // Only the names in `after` are walked: a mapping that is new counts with its full size, and one
  // that has gone since `before` is not noted.
  std::vector<std::pair<long long, std::string>> growth;
  for (const auto& [name, kib] : after) {
    auto was = before.find(name);
    long long change = kib - (was == before.end() ? 0 : was->second);
    if (change != 0) growth.emplace_back(change, name);
  }
  // The change is the first member of the pair, so the descending order puts the largest growth
  // first and mappings that shrank last. At most eight are noted below.
  std::sort(growth.begin(), growth.end(), std::greater<>());
  for (size_t i = 0; i < growth.size() && i < 8; ++i) {
    note("%s: resident %+lld KiB in %s", scenario, growth[i].first, growth[i].second.c_str());
  }
}

// ---------------------------------------------------------------- WebSocket client

struct target {
  std::string host = "127.0.0.1";
  std::string port;
  std::string secret;
  std::string uid;
  std::string command;  // what the user types: ssh -p N user@127.0.0.1
  std::string password;
  int cols = 100;
  int rows = 30;
};

target targetFrom(const options& o) {
  target t;
  t.port = o.get("port");
  t.secret = o.get("secret");
  t.uid = o.get("uid", "bench");
  t.command = "ssh -p " + o.get("ssh-port") + " " + o.get("user") + "@127.0.0.1";
  t.password = o.get("password");
  return t;
}

// One terminal attachment. The order of calls is connect, which opens the WebSocket itself, then
// waitFor the prompt, then sendInput and next, and disconnect last. Only one coroutine may read at
// a time, because next fills the shared buffer and message, and two writes must not overlap
// either. One reader beside one writer is allowed, and the throughput and flood scenarios use
// that.
class wsSession {
 public:
  explicit wsSession(net::any_io_executor ex) : ws_(ex) {}

  // Times of the last connect: WebSocket open, probe sent, connected received.
  steadyClock::time_point started, probeSent, connectedAt;
  std::string sessionId;
  // Counts decoded output from the first message on, the prompt included, so callers that need a
  // span take the value before and after and subtract.
  unsigned long long outputBytes = 0;
  unsigned long long outputMessages = 0;
  // The key for file transfers that the attachment gave, once its message was read.
  std::string fileKey;

  awaitable<void> open(const target& t) {
    started = steadyClock::now();
    tcp::resolver resolver(ws_.get_executor());
    auto endpoints = co_await resolver.async_resolve(t.host, t.port, use_awaitable);
    // Only the first address that the resolver returns is tried.
    co_await beast::get_lowest_layer(ws_).async_connect(*endpoints.begin(), use_awaitable);
    // Without TCP_NODELAY a keystroke's small message could be held back until the peer
    // acknowledged the one before it, and the echo times would measure that wait.
    beast::get_lowest_layer(ws_).socket().set_option(tcp::no_delay(true));
    // The TCP stream's own timer is switched off because the WebSocket layer keeps time itself: 30
    // seconds for a handshake, no limit on idling and no keep-alive pings. Both timers at once
    // would work against each other.
    beast::get_lowest_layer(ws_).expires_never();
    ws_.set_option(websocket::stream_base::timeout{std::chrono::seconds(30), websocket::stream_base::none(), false});
    // 64 << 20 is 67108864 bytes, 64 MiB. A message over the limit makes the read fail and ends
    // the session.
    ws_.read_message_max(64u << 20);
    // Each message leaves as a single frame instead of being split at the write buffer's size.
    ws_.auto_fragment(false);
    // The token carries the uid, the client's address and an expiry, and is signed with the
    // secret; selftest checks that form.
    const std::string token = mintToken(t.secret, t.uid, "127.0.0.1", 3600);
    co_await ws_.async_handshake(t.host + ":" + t.port, "/ws?token=" + token, use_awaitable);
    // The setting stays for all later writes, so send need not repeat it.
    ws_.text(true);
  }

  awaitable<void> send(const outgoing& m) {
    // The encoded text lives in the coroutine's frame until the write is done. net::buffer only
    // points at it, so a shorter-lived string would be read after its end.
    std::string text = encodeOutgoing(m);
    co_await ws_.async_write(net::buffer(text), use_awaitable);
  }
  awaitable<void> sendInput(std::string_view data) { co_await send(outgoing{.type = "input", .data = data}); }

  // Reads and decodes one message; throws when the WebSocket ends.
  awaitable<const incoming*> next() {
    // The pointer that is returned leads to message_, which the following call overwrites. Callers
    // must use or copy what they need before they read again.
    buffer_.clear();
    co_await ws_.async_read(buffer_, use_awaitable);
    auto bytes = buffer_.data();
    // A flat_buffer keeps the message in one piece, so a single view covers all of it.
    std::string_view text(static_cast<const char*>(bytes.data()), bytes.size());
    if (!decodeIncoming(text, message_)) throw std::runtime_error("undecodable message: " + std::string(text.substr(0, 200)));
    if (message_.type == "output") {
      outputBytes += message_.data.size();
      ++outputMessages;
    }
    // The key is picked up here rather than by a caller, because it may arrive while waitFor or
    // echoLoop passes over everything that is not output.
    if (message_.type == "file-key") fileKey = message_.data;
    co_return &message_;
  }

  // Probe, connect and wait for `connected`, as the page does once the user typed the
  // command and the password.
  awaitable<void> connect(const target& t, const std::string& id) {
    co_await open(t);
    probeSent = steadyClock::now();
    co_await send(outgoing{.type = "probe", .sessionId = id, .command = t.command, .cols = t.cols, .rows = t.rows});
    // The very next message must be the answer. Nothing is skipped, so a message of another type
    // in this place counts as a refusal; the same holds for `connected` below.
    const incoming* m = co_await next();
    if (m->type != "probe-ok") throw std::runtime_error("probe refused: " + m->type + " " + m->error);
    co_await send(outgoing{.type = "connect",
                           .sessionId = id,
                           .command = t.command,
                           .password = t.password,
                           .cols = t.cols,
                           .rows = t.rows});
    m = co_await next();
    if (m->type != "connected") throw std::runtime_error("connect refused: " + m->type + " " + m->error);
    connectedAt = steadyClock::now();
    // The id that is kept is the one from the reply, not the one asked for.
    sessionId = m->sessionId;
  }

  // Reads output until `needle` has gone by (also across chunk borders).
  awaitable<void> waitFor(std::string_view needle) {
    std::string tail = std::move(tail_);
    tail_.clear();
    for (;;) {
      const incoming* m = co_await next();
      // An `error` message ends the wait with an exception; other types are passed over.
      if (m->type != "output") {
        if (m->type == "error") throw std::runtime_error("error: " + m->error);
        continue;
      }
      // d refers to the session's message, so whatever has to outlast this round is copied into
      // tail before next is called again. Text that follows the needle in the same message is not
      // kept for a later waitFor.
      const std::string& d = m->data;
      // Border: the tail of earlier output and the head of this chunk.
      std::string border = tail + d.substr(0, std::min(d.size(), needle.size()));
      auto at = border.find(needle);
      if (at != std::string::npos) {
        co_return;
      }
      // A needle wholly inside the chunk is looked for in place; only the short border above is
      // copied, so large chunks cost no extra copy.
      if (d.find(needle) != std::string::npos) co_return;
      // One character less than the needle is the longest piece of it that can end a chunk without
      // being a match. For "BENCHEND" 7 characters are kept: after a chunk that ends in "BENC", a
      // chunk that begins with "HEND" completes the needle in the border.
      size_t keep = needle.size() > 1 ? needle.size() - 1 : 0;
      if (d.size() >= keep) {
        tail.assign(d, d.size() - keep, keep);
      } else {
        // A chunk shorter than that is added to the tail instead of replacing it, so a needle that
        // arrives one character per message is still found.
        tail += d;
        if (tail.size() > keep) tail.erase(0, tail.size() - keep);
      }
    }
  }

  // Ends the session; the service then closes the WebSocket. A WebSocket that has
  // already ended is left as it is.
  awaitable<void> disconnect() {
    // The read loop has no exit of its own: next throws once the WebSocket ends, and that is the
    // expected way out. There is no time limit here, so a service that leaves the WebSocket open
    // is waited for until main's deadline.
    try {
      co_await send(outgoing{.type = "disconnect"});
      for (;;) co_await next();
    } catch (const std::exception&) {
    }
  }

  // Closes the TCP socket without a closing handshake. A read that another coroutine has pending
  // on it then fails, which brings that coroutine to its end.
  void closeNow() {
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

 private:
  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer buffer_;
  incoming message_;
  std::string tail_;
};

// Runs one coroutine to its end on a fresh single-threaded io_context.
template <class Make>
void runMain(Make make) {
  // `make` is a parameter and so stays alive until io.run returns. The scenarios pass lambdas that
  // are coroutines, and such a coroutine reaches its captures through the lambda object, which
  // must therefore outlive it.
  net::io_context io(1);
  std::exception_ptr failure;
  // The completion handler only stores the exception; it is thrown again after the loop has
  // finished.
  net::co_spawn(io, make(io.get_executor()), [&](std::exception_ptr e) { failure = e; });
  // run returns when no work is left at all, detached coroutines included. A helper that polls a
  // flag must therefore see it change, or this call never comes back.
  io.run();
  if (failure) std::rethrow_exception(failure);
}

// Suspends only the calling coroutine. A sleep of the thread would stop every session on the same
// io_context.
awaitable<void> sleepFor(double seconds) {
  net::steady_timer timer(co_await net::this_coro::executor);
  timer.expires_after(std::chrono::duration_cast<steadyClock::duration>(std::chrono::duration<double>(seconds)));
  co_await timer.async_wait(use_awaitable);
}

// The process id keeps the ids of separate runs apart and the counter those within one run, as in
// "tp-4242-1". The counter has no lock, so this is for the scenario's thread only.
std::string newSessionId(const std::string& prefix) {
  static int counter = 0;
  return prefix + "-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
}

// The prompt of the account's shell (dash) and an end marker that the typed command's
// echo does not contain: the shell joins BENCH''END into BENCHEND, the echo does not.
constexpr std::string_view promptText = "$ ";

// ---------------------------------------------------------------- OpenSSH baseline

struct sshChild {
  // reap sets both members back to -1, so calling it again does nothing.
  pid_t pid = -1;
  int fd = -1;  // pty master or pipe read end
};

// Leaves out the caller's own ssh configuration and any stored host keys, and allows password
// login only, with a single try, so a wrong password fails instead of prompting again. With an
// empty `remote` the server starts the account's login shell.
std::vector<std::string> sshArguments(const options& o, const std::vector<std::string>& remote) {
  std::vector<std::string> args = {"ssh",
                                   "-tt",
                                   "-F",
                                   "/dev/null",
                                   "-o",
                                   "StrictHostKeyChecking=no",
                                   "-o",
                                   "UserKnownHostsFile=/dev/null",
                                   "-o",
                                   "LogLevel=ERROR",
                                   "-o",
                                   "PubkeyAuthentication=no",
                                   "-o",
                                   "PreferredAuthentications=password",
                                   "-o",
                                   "NumberOfPasswordPrompts=1",
                                   "-p",
                                   o.get("ssh-port"),
                                   o.get("user") + "@127.0.0.1"};
  args.insert(args.end(), remote.begin(), remote.end());
  return args;
}

// Runs in the forked child and does not return. "force" makes ssh ask the helper program even when
// it has a terminal, as it does under spawnSshPty. _exit leaves the parent's stdio buffers and
// exit handlers alone, and 127 is the code shells use for a command that was not found.
[[noreturn]] void execSsh(const options& o, const std::vector<std::string>& args) {
  ::setenv("SSH_ASKPASS", o.get("askpass").c_str(), 1);
  ::setenv("SSH_ASKPASS_REQUIRE", "force", 1);
  ::setenv("DISPLAY", ":0", 1);
  // The pointers lead into args, which must stay unchanged until execvp has taken over; the list
  // has to end with a null pointer.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ::execvp("ssh", argv.data());
  ::_exit(127);
}

// ssh under a pseudo-terminal, as a user at a terminal runs it.
sshChild spawnSshPty(const options& o, const std::vector<std::string>& remote) {
  auto args = sshArguments(o, remote);
  struct winsize size = {};
  // The same 100 by 30 as the default in target, so the shells on both paths see a terminal of
  // equal size.
  size.ws_col = 100;
  size.ws_row = 30;
  int master = -1;
  pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
  if (pid < 0) throw std::runtime_error("forkpty failed");
  if (pid == 0) execSsh(o, args);
  return {pid, master};
}

// ssh with its output into a pipe (the remote side still gets a pty through -tt).
sshChild spawnSshPipe(const options& o, const std::vector<std::string>& remote) {
  auto args = sshArguments(o, remote);
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::setsid();  // no controlling terminal: the password comes from SSH_ASKPASS
    // Standard input ends at once for ssh. Standard error is not redirected, so its messages show
    // up beside the bench's own.
    int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 0);
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::close(fds[1]);
    execSsh(o, args);
  }
  ::close(fds[1]);
  // The parent has just closed its copy of the write end. If it kept that open, the reader would
  // never see the end of the output after ssh exits.
  return {pid, fds[0]};
}

void reap(sshChild& c) {
  // Closing comes first: it hangs up the pseudo-terminal or breaks the pipe, which gives ssh a
  // reason to end by itself.
  if (c.fd >= 0) ::close(c.fd);
  c.fd = -1;
  if (c.pid > 0) {
    int status = 0;
    // Give ssh a moment to end by itself, then stop it.
    for (int i = 0; i < 200; ++i) {
      // Checked up to 200 times with 10 ms between, so ssh has about 2 seconds. After that it gets
      // SIGTERM, and the blocking waitpid collects it so that no zombie stays behind.
      if (::waitpid(c.pid, &status, WNOHANG) == c.pid) {
        c.pid = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(c.pid, SIGTERM);
    ::waitpid(c.pid, &status, 0);
    c.pid = -1;
  }
}

// Reads from the child's descriptor until `needle` went by; false on end or time-out.
bool readUntil(int fd, std::string_view needle, double timeoutSeconds, std::string* tailOut = nullptr) {
  std::string window;
  char buf[65536];
  auto deadline = steadyClock::now() + std::chrono::duration_cast<steadyClock::duration>(
                                           std::chrono::duration<double>(timeoutSeconds));
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steadyClock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left));
    // Both a time-out and an interrupted poll go back to the top, where the deadline is checked
    // again.
    if (r <= 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    // On Linux a pty master reports an error rather than end of file once the other side has gone,
    // so the two are treated alike.
    if (n <= 0) return false;
    window.append(buf, static_cast<size_t>(n));
    if (window.find(needle) != std::string::npos) {
      if (tailOut) *tailOut = window;
      return true;
    }
    // Keeps the window from growing without end. The last 64 bytes stay, so that a needle split
    // between two reads is still found, provided it is no longer than that: a window of 5000 bytes
    // loses its first 4936.
    if (window.size() > 4096) window.erase(0, window.size() - 64);
  }
}

void endShell(sshChild& c) {
  const char bye[] = "exit\r";
  [[maybe_unused]] auto w = ::write(c.fd, bye, sizeof bye - 1);
  char buf[4096];
  // Takes in what the shell still prints, so that ssh cannot block on a full terminal while it
  // ends. The loop has at most 100 rounds, quiet ones of 50 ms each, so about 5 seconds pass
  // before reap takes over.
  for (int i = 0; i < 100; ++i) {
    pollfd p{c.fd, POLLIN, 0};
    if (::poll(&p, 1, 50) > 0 && ::read(c.fd, buf, sizeof buf) <= 0) break;
  }
  reap(c);
}

// ---------------------------------------------------------------- scenarios

// Throughput through the service: `cat` of the file in the shell, every output decoded.
// The end marker after the file normally ends the measurement; the service drops
// chunks for a subscriber whose queue is full, so when the marker itself is lost the
// end is the last output before 3 quiet seconds (a second marker then resyncs).
void throughputGateway(const options& o) {
  const target t = targetFrom(o);
  const std::string file = o.get("file");
  // The rates are computed from the file's size and not from the bytes received, since the
  // terminal turns each newline into two characters and dropped chunks would lower the count.
  const double fileBytes = static_cast<double>(o.num("file-bytes", 0));
  runMain([&](net::any_io_executor ex) -> awaitable<void> {
    wsSession s(ex);
    co_await s.connect(t, newSessionId("tp"));
    co_await s.waitFor(promptText);
    // Taken after the prompt, so that the login's output is not counted in the transfer.
    const auto before = s.outputBytes;
    const auto messagesBefore = s.outputMessages;
    // Shared between this coroutine and the watcher below. No lock is needed, because the
    // io_context runs on a single thread and a switch can happen only at a co_await.
    bool finished = false, markerLost = false;
    auto lastOutput = steadyClock::now();
    unsigned long long seenBytes = s.outputBytes;
    net::co_spawn(
        ex,
        [&]() -> awaitable<void> {
          while (!finished) {
            co_await sleepFor(0.1);
            // Once the marker counts as lost, seenBytes and lastOutput must stay as they are; the
            // output of the second marker would otherwise move the end of the measurement.
            if (markerLost) continue;
            if (s.outputBytes != seenBytes) {
              seenBytes = s.outputBytes;
              lastOutput = steadyClock::now();
            } else if (!finished && !markerLost && secondsSince(lastOutput) > 3) {
              // Set before the send suspends, so the end time is already frozen when the second
              // marker's output comes in. The main coroutine is reading at that moment, and one
              // write beside one read is allowed.
              markerLost = true;
              co_await s.sendInput("echo BENCH''END\r");
            }
          }
        },
        net::detached);
    const int pid = static_cast<int>(o.num("service-pid", 0));
    // Without --service-pid this is -1 and the processor time is left out of the results.
    const long long cpu0 = pid > 0 ? cpuTicks(pid) : -1;
    // The clock starts before the command is sent, so the command's way to the shell is part of
    // the time.
    const auto t0 = steadyClock::now();
    co_await s.sendInput("cat " + file + "; echo BENCH''END\r");
    co_await s.waitFor("BENCHEND");
    finished = true;
    if (cpu0 >= 0) {
      // The service's processor time for the transfer, scaled to 256 MiB of file.
      const double cpu = static_cast<double>(cpuTicks(pid) - cpu0) / static_cast<double>(::sysconf(_SC_CLK_TCK));
      result("gateway_cpu_s_per_256mib", cpu * 268435456.0 / fileBytes);
    }
    const double seconds =
        std::chrono::duration<double>((markerLost ? lastOutput : steadyClock::now()) - t0).count();
    // A file of 268435456 bytes in 2 seconds gives 128 MiB/s. With a lost marker the time ends at
    // the last output the watcher noticed, so the quiet seconds do not lower the rate.
    result("gateway_mib_s", fileBytes / seconds / 1048576.0);
    result("gateway_seconds", seconds);
    result("gateway_output_bytes", static_cast<double>(s.outputBytes - before));
    result("gateway_marker_lost", markerLost ? 1 : 0);
    // Guards the division below: no output message since the start would mean dividing by zero.
    if (s.outputMessages > messagesBefore) {
      result("gateway_kib_per_message",
             static_cast<double>(s.outputBytes - before) / 1024.0 / static_cast<double>(s.outputMessages - messagesBefore));
    }
    co_await s.disconnect();
  });
}

// Throughput of ssh -tt: the remote cat's output read from a pipe, first byte to end.
void throughputSsh(const options& o) {
  const double fileBytes = static_cast<double>(o.num("file-bytes", 0));
  sshChild c = spawnSshPipe(o, {"cat " + o.get("file")});
  std::vector<char> buf(1 << 18);
  unsigned long long total = 0;
  steadyClock::time_point first{};
  for (;;) {
    ssize_t n = ::read(c.fd, buf.data(), buf.size());
    if (n <= 0) break;
    // The clock starts with the first bytes, so connecting and logging in are not counted. In
    // throughputGateway the session is likewise up before its clock starts.
    if (total == 0) first = steadyClock::now();
    total += static_cast<unsigned long long>(n);
  }
  // Taken before the child is collected, so the time ssh needs to exit stays out.
  const double seconds = secondsSince(first);
  // The ssh client's own processor time (user and system), as the kernel counted it.
  ::close(c.fd);
  // Keeps reap from closing the number a second time; by then it could belong to another
  // descriptor.
  c.fd = -1;
  int status = 0;
  rusage usage{};
  // wait4 reports the usage of exactly this child. It covers the whole life of the process, login
  // included, unlike the seconds above.
  if (::wait4(c.pid, &status, 0, &usage) == c.pid) {
    // The child has been collected, so its id must not be waited for or signalled again in reap.
    c.pid = -1;
    const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    result("ssh_cpu_s_per_256mib", cpu * 268435456.0 / fileBytes);
  }
  reap(c);
  result("ssh_mib_s", fileBytes / seconds / 1048576.0);
  result("ssh_seconds", seconds);
  result("ssh_output_bytes", static_cast<double>(total));
}

// One keystroke at a time; its echo timed; a DEL (untimed) keeps the line empty.
awaitable<void> echoLoop(wsSession& s, int count, double gap, std::vector<double>& latencies) {
  // The letters run from a to z and start over, so i = 27 sends 'b'. Neighbouring keys differ, and
  // a late echo of the one before cannot pass for this one.
  for (int i = 0; i < count; ++i) {
    const char c = static_cast<char>('a' + i % 26);
    const auto t0 = steadyClock::now();
    co_await s.sendInput(std::string_view(&c, 1));
    for (;;) {
      const incoming* m = co_await s.next();
      // The echo may come together with other output, so the whole chunk is searched for the
      // letter.
      if (m->type == "output" && m->data.find(c) != std::string::npos) break;
      if (m->type == "error") throw std::runtime_error("error: " + m->error);
    }
    latencies.push_back(secondsSince(t0) * 1e3);
    // The shell answers the DEL with output of its own. That has to be read here, or it would
    // still be queued when the next key is timed.
    co_await s.sendInput("\x7f");
    for (;;) {
      const incoming* m = co_await s.next();
      if (m->type == "output") break;
    }
    // The pause lies outside the timed span and only spaces the keys out.
    co_await sleepFor(gap);
  }
}

// With nearest rank the 100th percentile is the last sorted value, the maximum.
void reportLatencies(const std::string& prefix, const std::vector<double>& ms) {
  result(prefix + "_p50_ms", percentile(ms, 50));
  result(prefix + "_p99_ms", percentile(ms, 99));
  result(prefix + "_max_ms", percentile(ms, 100));
}

void echoGateway(const options& o) {
  const target t = targetFrom(o);
  const int count = static_cast<int>(o.num("count", 2000));
  // The option is in milliseconds while sleepFor takes seconds: 5 becomes 0.005.
  const double gap = o.real("gap-ms", 5) / 1e3;
  runMain([&](net::any_io_executor ex) -> awaitable<void> {
    wsSession s(ex);
    co_await s.connect(t, newSessionId("echo"));
    co_await s.waitFor(promptText);
    std::vector<double> ms;
    co_await echoLoop(s, count, gap, ms);
    reportLatencies("gateway_echo", ms);
    co_await s.disconnect();
  });
}

// The blocking counterpart of echoLoop with the same keys, DEL and pause, so that both paths are
// measured alike. The reads have no time limit of their own; a lost echo holds the loop until
// main's deadline.
void echoLoopPty(int fd, int count, double gap, std::vector<double>& ms) {
  char buf[4096];
  for (int i = 0; i < count; ++i) {
    const char c = static_cast<char>('a' + i % 26);
    const auto t0 = steadyClock::now();
    if (::write(fd, &c, 1) != 1) throw std::runtime_error("pty write failed");
    for (bool seen = false; !seen;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) throw std::runtime_error("pty read failed");
      // buf is not zero-terminated, so the search is limited to the bytes just read.
      seen = std::memchr(buf, c, static_cast<size_t>(n)) != nullptr;
    }
    ms.push_back(secondsSince(t0) * 1e3);
    const char del = '\x7f';
    // The order in the condition matters: the DEL is written first, then one read takes in the
    // answer to it.
    if (::write(fd, &del, 1) != 1 || ::read(fd, buf, sizeof buf) <= 0) throw std::runtime_error("pty failed");
    std::this_thread::sleep_for(std::chrono::duration<double>(gap));
  }
}

void echoSsh(const options& o) {
  const int count = static_cast<int>(o.num("count", 2000));
  const double gap = o.real("gap-ms", 5) / 1e3;
  sshChild c = spawnSshPty(o, {});
  if (!readUntil(c.fd, promptText, 30)) throw std::runtime_error("ssh: no prompt");
  std::vector<double> ms;
  echoLoopPty(c.fd, count, gap, ms);
  reportLatencies("ssh_echo", ms);
  endShell(c);
}

void setupGateway(const options& o) {
  const target t = targetFrom(o);
  runMain([&](net::any_io_executor ex) -> awaitable<void> {
    wsSession s(ex);
    co_await s.connect(t, newSessionId("setup"));
    // Covers the probe and the connect request with their answers, but not the TCP connection and
    // the WebSocket handshake, which are done before probeSent is set.
    const double connected = std::chrono::duration<double>(s.connectedAt - s.probeSent).count();
    co_await s.waitFor(promptText);
    // `started` is set at the top of open, so this covers everything from resolving the address to
    // the shell's first prompt. It is the figure to hold against setupSsh's.
    const double prompt = secondsSince(s.started);
    result("gateway_probe_to_connected_ms", connected * 1e3);
    result("gateway_open_to_prompt_ms", prompt * 1e3);
    co_await s.disconnect();
  });
}

void setupSsh(const options& o) {
  // Starts before the fork, so starting the ssh program is part of the time.
  const auto t0 = steadyClock::now();
  sshChild c = spawnSshPty(o, {});
  if (!readUntil(c.fd, promptText, 30)) throw std::runtime_error("ssh: no prompt");
  result("ssh_start_to_prompt_ms", secondsSince(t0) * 1e3);
  endShell(c);
}

// ---------------------------------------------------------------- scale

struct scaleClient {
  std::unique_ptr<wsSession> session;
  // firstTick stays -1 until a tick has been seen. ticks counts the lines that arrived, missing
  // the numbers that were skipped.
  long long firstTick = -1, lastTick = -1, ticks = 0, missing = 0;
  // The beginning of a line whose end has not arrived yet, since messages may break anywhere.
  std::string partialLine;
  // ready is set once the loop has been typed; failed means the client ended before that. ended is
  // set in either case when its coroutine is over, so ready without ended is a session that is
  // still up.
  bool ready = false, failed = false, ended = false;
  std::string failure;
};

// Counts complete "tick N" lines and the gaps in their numbers. If the first one seen is 3, then 1
// and 2 are missing; with 4 and 7 after it, 5 and 6 are missing too. That leaves ticks at 3 and
// missing at 4.
void countTicks(scaleClient& c, const std::string& data) {
  c.partialLine += data;
  size_t start = 0;
  for (;;) {
    size_t nl = c.partialLine.find('\n', start);
    if (nl == std::string::npos) break;
    std::string_view line(c.partialLine.data() + start, nl - start);
    start = nl + 1;
    // The remote terminal ends its lines with "\r\n".
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.starts_with("tick ")) continue;
    auto digits = line.substr(5);
    // Other text after "tick " is passed over, which also keeps stoll from throwing on it.
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) continue;
    long long n = std::stoll(std::string(digits));
    if (c.firstTick < 0) {
      c.firstTick = n;
      c.missing += n - 1;  // ticks before the first one seen
    } else if (n != c.lastTick + 1) {
      // A number that repeats or goes back gives a negative gap; max turns it into 0, so it cannot
      // cancel out earlier losses.
      c.missing += std::max(0LL, n - c.lastTick - 1);
    }
    c.lastTick = n;
    ++c.ticks;
  }
  // Removes all finished lines in one step. Without a newline start is still 0 and the whole text
  // stays for the next call.
  c.partialLine.erase(0, start);
}

// What a scale session types to tick once a second. bash's read -t waits a second
// without starting a process, so a thousand loops do not cost a thousand forks a second;
// Ctrl+C ends the loop and dash prompts again. The light server (bench/lightssh.py) has
// a command of its own for it.
constexpr std::string_view bashTicks =
    "bash --norc --noprofile -c 'i=0; while :; do i=$((i+1)); echo tick $i; read -r -s -t 1 x; done'\r";

// id and ticks are copies, because the coroutine outlives the loop round that started it. c and t
// are references and must stay in place: scale holds each client by unique_ptr, so a growing
// vector does not move it, and t lies in the finished list of targets. Exceptions end here and are
// kept in c.
awaitable<void> runScaleClient(scaleClient& c, const target& t, std::string id, std::string ticks) {
  try {
    co_await c.session->connect(t, id);
    co_await c.session->waitFor(promptText);
    co_await c.session->sendInput(ticks);
    // scale waits for this flag before it starts the next batch.
    c.ready = true;
    for (;;) {
      const incoming* m = co_await c.session->next();
      if (m->type == "output") countTicks(c, m->data);
    }
  } catch (const std::exception& e) {
    // After ready an exception is no failure of the set-up: it is also how the loop ends after a
    // disconnect. scale tells lost sessions apart by looking at ended before it sends any
    // disconnect.
    if (!c.ready) {
      c.failed = true;
      c.failure = e.what();
    }
  }
  c.ended = true;
}

void scale(const options& o) {
  const target t = targetFrom(o);
  // The sessions' SSH servers: the benchmark's sshd, or light servers on these ports,
  // taken in turn.
  std::vector<target> targets;
  std::string ticks(bashTicks);
  if (const std::string ports = o.get("scale-ssh-ports"); !ports.empty()) {
    std::istringstream list(ports);
    // "7001,7002" gives two targets, which differ from t only in the port of the command.
    for (std::string port; std::getline(list, port, ',');) {
      target light = t;
      light.command = "ssh -p " + port + " " + o.get("user") + "@127.0.0.1";
      targets.push_back(light);
    }
    ticks = "ticks\r";
  } else {
    targets.push_back(t);
  }
  const int pid = static_cast<int>(o.num("service-pid", 0));
  const int sessions = static_cast<int>(o.num("sessions", 1000));
  const int batch = static_cast<int>(o.num("batch", 25));
  const double hold = o.real("hold", 60);
  const double idleSeconds = o.real("idle-seconds", 30);
  const long hz = ::sysconf(_SC_CLK_TCK);

  runMain([&](net::any_io_executor ex) -> awaitable<void> {
    // The baseline is a service that has served: one session opened and ended first, so
    // that code pages and one-time set-up (SSH and TLS libraries) are in it.
    {
      wsSession warmUp(ex);
      co_await warmUp.connect(t, newSessionId("warm-up"));
      co_await warmUp.waitFor(promptText);
      co_await warmUp.disconnect();
      // Gives the service time to finish with the ended session before the baseline is read.
      co_await sleepFor(2);
    }
    const long long rss0 = rssKiB(pid);
    // RssAnon leaves out pages backed by files, so its growth shows allocated memory and not code
    // that was paged in.
    const long long anon0 = procStatusKiB(pid, "RssAnon");
    const auto mappings0 = residentByMapping(pid);
    dumpResidentPages(pid, "before");
    result("rss_before_kib", static_cast<double>(rss0));
    result("anon_before_kib", static_cast<double>(anon0));
    std::vector<std::unique_ptr<scaleClient>> clients;
    int failed = 0;
    const auto setupStart = steadyClock::now();
    // Launching stops once the failures reach a twentieth of the sessions, but not below 20: the
    // limit is 50 for 1000 sessions and 20 for 100. It is checked between batches only.
    for (int launched = 0; launched < sessions && failed < std::max(20, sessions / 20);) {
      const int n = std::min(batch, sessions - launched);
      for (int i = 0; i < n; ++i) {
        auto c = std::make_unique<scaleClient>();
        c->session = std::make_unique<wsSession>(ex);
        // With three targets client 4 goes to target 1, so the sessions are spread evenly.
        const target& to = targets[static_cast<std::size_t>(launched + i) % targets.size()];
        net::co_spawn(ex, runScaleClient(*c, to, "scale-" + std::to_string(launched + i) + "-" + std::to_string(::getpid()), ticks),
                      net::detached);
        clients.push_back(std::move(c));
      }
      launched += n;
      // Wait until the batch is up (or failed).
      for (;;) {
        int pending = 0;
        // Counted afresh over all clients in each round; adding to the old value would count
        // earlier failures again.
        failed = 0;
        for (auto& c : clients) {
          if (c->failed) ++failed;
          else if (!c->ready) ++pending;
        }
        // Each client has to become ready or fail before the next batch starts, so no more than
        // one batch of logins is under way at once. The wait has no limit of its own apart from
        // main's deadline.
        if (pending == 0) break;
        co_await sleepFor(0.05);
      }
      if (launched % 100 == 0 || launched == sessions)
        note("scale: %d sessions up, %d failed, %.0f s", launched - failed, failed, secondsSince(setupStart));
    }
    int held = 0;
    // Sessions that failed with the same text are noted once with their number, so many equal
    // failures do not flood the log.
    std::map<std::string, int> failureTexts;
    for (auto& c : clients) {
      if (c->ready && !c->ended) ++held;
      else if (c->failed) ++failureTexts[c->failure.substr(0, 160)];
    }
    for (auto& [text, n] : failureTexts) note("scale: %d sessions failed: %s", n, text.c_str());
    result("sessions_requested", sessions);
    result("sessions_held", held);
    result("sessions_failed", failed);
    result("setup_seconds", secondsSince(setupStart));

    // Hold: every session ticks once a second.
    const long long busy0 = cpuTicks(pid);
    co_await sleepFor(hold);
    const long long busy1 = cpuTicks(pid);
    // Read while the loops still run, so it is the memory under load; the idle figure follows
    // after they have been stopped.
    const long long rssLoaded = rssKiB(pid);
    // In percent of one processor: 3000 ticks at 100 per second are 30 seconds of work, which over
    // a hold of 60 seconds is 50. Several busy threads can take it above 100.
    result("busy_cpu_pct", 100.0 * static_cast<double>(busy1 - busy0) / static_cast<double>(hz) / hold);
    result("rss_loaded_kib", static_cast<double>(rssLoaded));
    result("service_threads", threadCount(pid));

    // Replay held by the service: each session's output so far, at most 128 KiB.
    double replayKiB = 0;
    for (auto& c : clients)
      if (c->ready) replayKiB += static_cast<double>(std::min<unsigned long long>(c->session->outputBytes, 131072)) / 1024;
    result("replay_kib_total", replayKiB);
    // The replay is subtracted so that the figure does not depend on how much the sessions
    // printed. A growth of 60000 KiB with 10000 KiB of replay over 1000 sessions gives 50 KiB
    // each.
    if (held > 0)
      result("rss_per_session_kib", (static_cast<double>(rssLoaded - rss0) - replayKiB) / held);

    // Stop the loops; the sessions go idle at their prompts.
    for (auto& c : clients)
      if (c->ready && !c->ended) co_await c->session->sendInput("\x03");
    // Leaves time for the last lines to arrive and be counted before the sums below are made.
    co_await sleepFor(3);
    long long missing = 0, ticks = 0, minTicks = -1, incomplete = 0;
    for (auto& c : clients) {
      if (!c->ready) continue;
      missing += c->missing;
      ticks += c->ticks;
      // No disconnect has been sent to these sessions yet, so one that has ended by now was lost.
      if (c->ended) ++incomplete;
      // -1 stands for "none yet", so the first ready session always sets it; it is reported as -1
      // if no session became ready.
      if (minTicks < 0 || c->ticks < minTicks) minTicks = c->ticks;
    }
    result("lines_delivered", static_cast<double>(ticks));
    result("lines_missing", static_cast<double>(missing));
    result("min_lines_per_session", static_cast<double>(minTicks));
    result("sessions_lost_during_hold", static_cast<double>(incomplete));

    // Idle: nothing moves; the service should sleep.
    const long long idle0 = cpuTicks(pid);
    co_await sleepFor(idleSeconds);
    const long long idle1 = cpuTicks(pid);
    result("idle_cpu_pct", 100.0 * static_cast<double>(idle1 - idle0) / static_cast<double>(hz) / idleSeconds);
    result("rss_idle_kib", static_cast<double>(rssKiB(pid)));

    // One more session, on the benchmark's sshd, types while all the others are attached.
    // A failure here must not end the scenario: its sessions would keep the client's
    // event loop running.
    if (const int keys = static_cast<int>(o.num("echo-count", 500)); keys > 0) {
      // This session shares the one event loop with all the others, so time the client spends on
      // their messages is part of the latencies.
      wsSession active(ex);
      std::vector<double> ms;
      try {
        co_await active.connect(t, newSessionId("scale-echo"));
        co_await active.waitFor(promptText);
        co_await echoLoop(active, keys, o.real("gap-ms", 5) / 1e3, ms);
        reportLatencies("scale_echo", ms);
      } catch (const std::exception& e) {
        note("scale: the echo session failed: %s", e.what());
      }
      // Placed after the try block so that it runs in both cases. disconnect swallows its own
      // errors, so it does no harm on a WebSocket that never opened.
      co_await active.disconnect();
    }

    // End every session the way the page's disconnect does.
    for (auto& c : clients)
      if (c->ready && !c->ended) co_await c->session->send(outgoing{.type = "disconnect"});
    // Only the message is sent above, not wsSession::disconnect: each client's own coroutine is
    // already reading, and a second read on the same WebSocket must not run beside it. That
    // coroutine sets ended when the service closes. The wait is 600 rounds of 0.1 s, about a
    // minute.
    for (int i = 0; i < 600; ++i) {
      bool all = true;
      for (auto& c : clients) all = all && c->ended;
      if (all) break;
      co_await sleepFor(0.1);
    }
    co_await sleepFor(o.real("settle", 10));
    const long long rssEnd = rssKiB(pid);
    const long long anonEnd = procStatusKiB(pid, "RssAnon");
    result("anon_after_kib", static_cast<double>(anonEnd));
    result("rss_after_kib", static_cast<double>(rssEnd));
    // 40000 KiB before and 42000 KiB after give 5.
    result("rss_after_vs_before_pct", 100.0 * static_cast<double>(rssEnd - rss0) / static_cast<double>(rss0));
    noteResidentGrowth("scale", mappings0, residentByMapping(pid));
    dumpResidentPages(pid, "after");
    result("service_threads_after", threadCount(pid));
    // Fails the reads of sessions the service has not closed. A read left pending would be work
    // for the io_context and keep runMain from returning.
    for (auto& c : clients) c->session->closeNow();
  });
}

// ---------------------------------------------------------------- flood

void flood(const options& o) {
  const target t = targetFrom(o);
  const int pid = static_cast<int>(o.num("service-pid", 0));
  const int seconds = static_cast<int>(o.num("seconds", 30));
  const double readDelay = o.real("read-delay-ms", 10) / 1e3;
  const int count = static_cast<int>(o.num("count", 1000));
  const double gap = o.real("gap-ms", 5) / 1e3;

  runMain([&](net::any_io_executor ex) -> awaitable<void> {
    // Each has a WebSocket of its own, so the slow reading holds back only the flooder's messages,
    // and what the victim sees comes from the service and the shared machine.
    wsSession victim(ex), flooder(ex);
    co_await victim.connect(t, newSessionId("victim"));
    co_await victim.waitFor(promptText);
    co_await flooder.connect(t, newSessionId("flood"));
    co_await flooder.waitFor(promptText);
    const long long rss0 = rssKiB(pid);
    long long rssMax = rss0;
    // Tells the sampler below to stop; while it is false the sampler keeps the event loop alive.
    bool done = false;

    // Sample the service's memory through the flood.
    net::co_spawn(
        ex,
        [&]() -> awaitable<void> {
          while (!done) {
            rssMax = std::max(rssMax, rssKiB(pid));
            co_await sleepFor(0.1);
          }
        },
        net::detached);

    // The slow reader: one message, then a pause, for as long as the flood lasts; then
    // it reads at full speed until the marker typed after the flood comes by. (A marker
    // printed by the flood itself may be among the chunks the service drops for it.)
    unsigned long long floodBytes = 0;
    // floodEnded is set on either way out, after the marker or after an exception; floodDetached
    // only after the latter.
    bool floodEnded = false, floodDetached = false;
    const auto floodStart = steadyClock::now();
    net::co_spawn(
        ex,
        [&]() -> awaitable<void> {
          try {
            // timeout ends the output on the remote side, so the shell prompts again by itself and
            // can take the marker command.
            co_await flooder.sendInput("timeout " + std::to_string(seconds) + " base64 /dev/urandom\r");
            std::string tail;
            for (;;) {
              const incoming* m = co_await flooder.next();
              if (m->type == "output") {
                floodBytes += m->data.size();
                std::string window = tail + m->data;
                if (window.find("FLOODEND") != std::string::npos) break;
                // Carries the last 8 characters over to the next message, enough to find the 8
                // characters of FLOODEND when they are split between two.
                tail = window.substr(window.size() > 8 ? window.size() - 8 : 0);
              }
              // The pause applies only while the flood lasts. Afterwards the backlog is read
              // without delay so that the marker comes through.
              if (secondsSince(floodStart) < seconds) co_await sleepFor(readDelay);
            }
          } catch (const std::exception& e) {
            note("flood: the flooding client's WebSocket ended: %s", e.what());
            floodDetached = true;
          }
          floodEnded = true;
        },
        net::detached);

    // Lets the flood get going before the first key is timed.
    co_await sleepFor(2);
    const auto busy0 = cpuTicks(pid);
    const auto t0 = steadyClock::now();
    std::vector<double> ms;
    // 1000 keys with gaps of 5 ms take at least 5 seconds, which fits well into the default flood
    // of 30. A larger count or gap can outlast the flood, and its last part would then be measured
    // in quiet.
    co_await echoLoop(victim, count, gap, ms);
    const double echoSeconds = secondsSince(t0);
    const auto busy1 = cpuTicks(pid);
    while (secondsSince(floodStart) < seconds + 1) co_await sleepFor(0.1);
    // The echo of the typed line shows FLOOD''END and so does not match. If the reader has already
    // stopped there is nobody to look for the marker, and sending on a closed WebSocket would
    // throw.
    if (!floodEnded) co_await flooder.sendInput("echo FLOOD''END\r");
    while (!floodEnded) co_await sleepFor(0.1);
    done = true;
    reportLatencies("flood_victim_echo", ms);
    result("flood_slow_client_detached", floodDetached ? 1 : 0);
    // The ticks were read right before and after the echo loop, so they are divided by that loop's
    // time and not by the flood's.
    result("flood_service_cpu_pct",
           100.0 * static_cast<double>(busy1 - busy0) / static_cast<double>(::sysconf(_SC_CLK_TCK)) / echoSeconds);
    result("flood_rss_growth_kib", static_cast<double>(rssMax - rss0));
    result("flood_bytes_read_by_slow_client", static_cast<double>(floodBytes));
    co_await victim.disconnect();
    co_await flooder.disconnect();
  });
}

// ---------------------------------------------------------------- self-test


// ---------------------------------------------------------------- files

// What the service said in one message on a transfer's WebSocket.
struct fileMessage {
  // Fields the message does not hold stay empty or 0. outcome and error belong to the "end"
  // message, and ticket is what the download's GET presents.
  std::string type, outcome, error, ticket;
  unsigned long long received = 0, window = 0, bytes = 0;
};

fileMessage parseFileMessage(std::string_view text) {
  fileMessage m;
  boost::system::error_code ec;
  auto value = boost::json::parse(text, ec);
  if (ec || !value.is_object()) throw std::runtime_error("undecodable file message: " + std::string(text));
  for (const auto& [key, v] : value.as_object()) {
    // The parser stores a whole number as int64 when it fits and as uint64 only above that, so
    // both kinds have to be accepted. Anything that is not a whole number counts as 0.
    auto number = [&v] { return v.is_uint64() ? v.as_uint64() : v.is_int64() ? static_cast<unsigned long long>(v.as_int64()) : 0ull; };
    auto text = [&v] { return v.is_string() ? std::string(v.as_string().c_str()) : std::string(); };
    if (key == "type") m.type = text();
    else if (key == "outcome") m.outcome = text();
    else if (key == "error") m.error = text();
    else if (key == "ticket") m.ticket = text();
    else if (key == "received") m.received = number();
    else if (key == "window") m.window = number();
    else if (key == "bytes") m.bytes = number();
  }
  return m;
}

// One transfer's WebSocket at /files, as the page opens it with the attachment's key.
class filesSocket {
 public:
  explicit filesSocket(net::any_io_executor ex) : ws_(ex) {}

  // Admission is by the attachment's file key, so a wsSession must be connected and have read its
  // key first. After open comes one JSON request through sendText, then its answer through next;
  // expectEnd comes last.
  awaitable<void> open(const target& t, const std::string& key) {
    tcp::resolver resolver(ws_.get_executor());
    auto endpoints = co_await resolver.async_resolve(t.host, t.port, use_awaitable);
    co_await beast::get_lowest_layer(ws_).async_connect(*endpoints.begin(), use_awaitable);
    beast::get_lowest_layer(ws_).expires_never();
    ws_.set_option(websocket::stream_base::timeout{std::chrono::seconds(30), websocket::stream_base::none(), false});
    ws_.auto_fragment(false);
    const std::string host = t.host + ":" + t.port;
    const std::string path = "/files?key=" + key;
    co_await ws_.async_handshake(host, path, use_awaitable);
  }
  awaitable<void> sendText(const std::string& text) {
    // The text or binary setting stays on the stream, so both send methods set their own each
    // time. Without it a request after file data would leave as binary.
    ws_.text(true);
    co_await ws_.async_write(net::buffer(text), use_awaitable);
  }
  awaitable<void> sendBytes(const char* data, std::size_t n) {
    ws_.binary(true);
    // The bytes are not copied here: data must stay valid and unchanged until the write has
    // finished.
    co_await ws_.async_write(net::buffer(data, n), use_awaitable);
  }
  // Returns the message by value, so unlike wsSession::next the result survives the following
  // read.
  awaitable<fileMessage> next() {
    buffer_.clear();
    co_await ws_.async_read(buffer_, use_awaitable);
    auto bytes = buffer_.data();
    co_return parseFileMessage(std::string_view(static_cast<const char*>(bytes.data()), bytes.size()));
  }
  // Reads until the transfer's end; throws unless it went well.
  awaitable<void> expectEnd() {
    for (;;) {
      fileMessage m = co_await next();
      // Progress messages that are still on their way before the end are passed over.
      if (m.type != "end") continue;
      if (m.outcome != "ok") throw std::runtime_error("transfer " + m.outcome + ": " + m.error);
      co_return;
    }
  }

 private:
  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer buffer_;
};

// The callers put the result into their JSON without quotes of their own, so it has to come with
// them.
std::string jsonText(std::string_view s) {
  std::string out;
  appendJsonString(out, s);
  return out;
}

// Uploads `local` as `name` into the home directory, as the page does: the file in
// binary messages of 128 KiB, never more than the window ahead of what the service took.
awaitable<void> uploadThroughPage(const target& t, const std::string& key, const std::string& local,
                                  const std::string& name, unsigned long long size) {
  filesSocket ws(co_await net::this_coro::executor);
  co_await ws.open(t, key);
  const std::string request =
      "{\"type\":\"upload\",\"name\":" + jsonText(name) + ",\"size\":" + std::to_string(size) + "}";
  co_await ws.sendText(request);
  fileMessage m = co_await ws.next();
  // A file of that name is there already, for instance from an earlier run. The service then waits
  // for a decision, and only its answer to "replace" says whether the upload may start.
  if (m.type == "exists") {
    const std::string replace = "{\"type\":\"replace\"}";
    co_await ws.sendText(replace);
    m = co_await ws.next();
  }
  if (m.type != "ready") throw std::runtime_error("upload refused: " + m.type + " " + m.error);
  const unsigned long long window = m.window;
  int fd = ::open(local.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open " + local);
  std::vector<char> chunk(128 * 1024);
  unsigned long long sent = 0, received = 0;
  while (sent < size) {
    // With a window of 1048576 bytes, eight chunks of 131072 can go out before the loop has to
    // wait for progress. The difference is unsigned, so it relies on received never passing sent.
    while (sent - received >= window) {
      fileMessage p = co_await ws.next();
      if (p.type == "end") throw std::runtime_error("upload ended early: " + p.error);
      // max keeps the count from falling when a message has no "received" and therefore reads as
      // 0.
      received = std::max(received, p.received);
    }
    // The last chunk is shorter: 300000 bytes go out as 131072, 131072 and 37856.
    const std::size_t n = static_cast<std::size_t>(std::min<unsigned long long>(chunk.size(), size - sent));
    // Reads at an explicit offset and insists on the full length, so size must not exceed the
    // file's real length.
    if (::pread(fd, chunk.data(), n, static_cast<off_t>(sent)) != static_cast<ssize_t>(n)) {
      ::close(fd);
      throw std::runtime_error("short read of " + local);
    }
    co_await ws.sendBytes(chunk.data(), n);
    sent += n;
  }
  ::close(fd);
  // A full send is not yet success; only the service's "end" with the outcome "ok" is.
  co_await ws.expectEnd();
}

// Downloads `name` from the home directory into `local`: the page's request on the
// WebSocket, then the browser's GET of the ticket, its body written to the file.
awaitable<void> downloadThroughPage(const target& t, const std::string& key, const std::string& name,
                                    const std::string& local) {
  auto ex = co_await net::this_coro::executor;
  // Stays open during the GET, because the outcome of the transfer is reported here and not on the
  // HTTP connection.
  filesSocket ws(ex);
  co_await ws.open(t, key);
  const std::string request = "{\"type\":\"download\",\"path\":" + jsonText(name) + "}";
  co_await ws.sendText(request);
  fileMessage ready = co_await ws.next();
  if (ready.type != "ready") throw std::runtime_error("download refused: " + ready.type + " " + ready.error);
  tcp::socket socket(ex);
  tcp::resolver resolver(ex);
  auto endpoints = co_await resolver.async_resolve(t.host, t.port, use_awaitable);
  co_await socket.async_connect(*endpoints.begin(), use_awaitable);
  // "Connection: close" makes the server close after the response, so the loop below can take the
  // end of the stream as the end of the body without looking at a length.
  const std::string get = "GET /files?ticket=" + ready.ticket + " HTTP/1.1\r\nHost: " + t.host + ":" + t.port +
                          "\r\nConnection: close\r\n\r\n";
  co_await net::async_write(socket, net::buffer(get), use_awaitable);
  int fd = ::open(local.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot write " + local);
  std::vector<char> buf(256 * 1024);
  std::string head;
  bool body = false;
  for (;;) {
    // as_tuple returns the error as a value, so the normal end of the stream does not throw. Other
    // errors end the loop as well; whether the file came through whole is decided by expectEnd and
    // by the size check in filesGateway.
    auto [ec, n] = co_await socket.async_read_some(net::buffer(buf), net::as_tuple(use_awaitable));
    if (ec) break;
    std::string_view got(buf.data(), n);
    if (!body) {
      // The headers may be split over several reads, so they are gathered until the blank line has
      // arrived.
      head.append(got);
      auto end = head.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      body = true;
      // The read that completed the headers may also hold the first bytes of the body. got now
      // points into head, which is not changed any more, just past the four characters of the
      // blank line.
      got = std::string_view(head).substr(end + 4);
    }
    if (!got.empty() && ::write(fd, got.data(), got.size()) != static_cast<ssize_t>(got.size())) {
      ::close(fd);
      throw std::runtime_error("cannot write " + local);
    }
  }
  ::close(fd);
  co_await ws.expectEnd();
}

// Keystrokes and their echoes until `done`, as in the echo scenario.
awaitable<void> echoUntil(wsSession& s, const bool& done, double gap, std::vector<double>& latencies) {
  // done is a reference, so the change made by timedTransfer is seen here. It is looked at between
  // keystrokes only, and a key that has been sent is still waited for.
  for (int i = 0; !done; ++i) {
    std::vector<double> one;
    // One key per call, so echoLoop always starts with 'a'; its DEL has been answered before the
    // next one is sent.
    co_await echoLoop(s, 1, gap, one);
    latencies.insert(latencies.end(), one.begin(), one.end());
  }
}

// Runs `transfer` while the session's echo is measured beside it; its seconds.
awaitable<double> timedTransfer(wsSession& s, awaitable<void> transfer, double gap, std::vector<double>& echoes) {
  auto ex = co_await net::this_coro::executor;
  bool done = false;
  bool echoing = true;
  // The lambda has a name because its coroutine reaches the captures through it. It must live
  // until the coroutine is over, which the wait on echoing at the end makes sure of.
  auto echo = [&]() -> awaitable<void> {
    co_await echoUntil(s, done, gap, echoes);
    echoing = false;
  };
  net::co_spawn(ex, echo(), net::detached);
  // An awaitable does nothing until it is awaited, so the transfer handed in starts on the next
  // line and not when the caller created it.
  const auto t0 = steadyClock::now();
  co_await std::move(transfer);
  // Taken before done is set, so waiting for the last echo does not lengthen the transfer's time.
  const double seconds = secondsSince(t0);
  done = true;
  while (echoing) co_await sleepFor(0.01);
  co_return seconds;
}

// 256 MiB up and down through the page's path, with the terminal's echo measured during
// each transfer and without one, and the service's resident memory sampled throughout.
void filesGateway(const options& o) {
  const target t = targetFrom(o);
  const std::string file = o.get("file");
  const std::string local = o.get("download-to");
  const auto size = static_cast<unsigned long long>(o.num("file-bytes", 0));
  const int servicePid = static_cast<int>(o.num("service-pid", 0));
  const double gap = o.real("gap-ms", 5) / 1e3;
  runMain([&](net::any_io_executor ex) -> awaitable<void> {
    wsSession s(ex);
    co_await s.connect(t, newSessionId("files"));
    co_await s.waitFor(promptText);
    // The key is recorded only as messages are read, so it has to arrive before the prompt or in
    // the messages read up to it.
    if (s.fileKey.empty()) throw std::runtime_error("no file key");
    std::vector<double> idle;
    // The echo with no transfer running, as the value to compare the ones during the transfers
    // with.
    co_await echoLoop(s, 200, gap, idle);

    const long long before = rssKiB(servicePid);
    long long peak = before;
    bool sampling = true;
    net::co_spawn(
        ex,
        [&]() -> awaitable<void> {
          while (sampling) {
            // Sampled every 20 ms, so a shorter peak can be missed.
            peak = std::max(peak, rssKiB(servicePid));
            co_await sleepFor(0.02);
          }
        },
        net::detached);
    std::vector<double> duringUp, duringDown;
    // A named string, because the transfer coroutines hold it by reference and start only inside
    // timedTransfer. A temporary built from a literal in the call would be gone by then.
    const std::string remoteName = "bench-files.bin";
    auto upload = uploadThroughPage(t, s.fileKey, file, remoteName, size);
    const double up = co_await timedTransfer(s, std::move(upload), gap, duringUp);
    // Fetches the file the upload has just stored, so the order of the two transfers cannot be
    // changed.
    auto download = downloadThroughPage(t, s.fileKey, remoteName, local);
    const double down = co_await timedTransfer(s, std::move(download), gap, duringDown);
    sampling = false;
    result("files_up_mib_s", static_cast<double>(size) / up / 1048576.0);
    result("files_down_mib_s", static_cast<double>(size) / down / 1048576.0);
    result("files_rss_growth_kib", static_cast<double>(peak - before));
    result("files_echo_idle_p50_ms", percentile(idle, 50));
    std::vector<double> during = duringUp;
    during.insert(during.end(), duringDown.begin(), duringDown.end());
    result("files_echo_during_p50_ms", percentile(during, 50));
    result("files_echo_during_up_p50_ms", percentile(duringUp, 50));
    result("files_echo_during_down_p50_ms", percentile(duringDown, 50));
    result("files_echo_during_samples", static_cast<double>(during.size()));
    struct stat st {};
    // Compares the length only, not the contents.
    if (::stat(local.c_str(), &st) != 0 || static_cast<unsigned long long>(st.st_size) != size) {
      throw std::runtime_error("the download is not the file's size");
    }
    co_await s.disconnect();
  });
}

// scp to the same server, up and down, with the same file.
void filesScp(const options& o) {
  const auto size = static_cast<double>(o.num("file-bytes", 0));
  auto run = [&](const std::string& from, const std::string& to) {
    // The same settings as in sshArguments, except that scp takes the port with a capital -P.
    std::vector<std::string> args = {"scp", "-q", "-F", "/dev/null", "-o", "StrictHostKeyChecking=no", "-o",
                                     "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR", "-o",
                                     "PubkeyAuthentication=no", "-o", "PreferredAuthentications=password", "-o",
                                     "NumberOfPasswordPrompts=1", "-P", o.get("ssh-port"), from, to};
    const auto t0 = steadyClock::now();
    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
      ::setsid();
      int devnull = ::open("/dev/null", O_RDWR);
      ::dup2(devnull, 0);
      ::setenv("SSH_ASKPASS", o.get("askpass").c_str(), 1);
      ::setenv("SSH_ASKPASS_REQUIRE", "force", 1);
      ::setenv("DISPLAY", ":0", 1);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execvp("scp", argv.data());
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A copy that failed or was killed gives no figure at all, so a partial transfer cannot pass
    // for a fast one.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("scp failed");
    // Covers the whole scp run, with program start and login. The transfers in filesGateway use a
    // session that is already up.
    return secondsSince(t0);
  };
  const std::string remote = o.get("user") + "@127.0.0.1:bench-scp.bin";
  // The upload leaves the file on the server that the download then reads, so it has to run first.
  const double up = run(o.get("file"), remote);
  const double down = run(remote, o.get("download-to"));
  result("scp_up_mib_s", size / up / 1048576.0);
  result("scp_down_mib_s", size / down / 1048576.0);
}

int selftest() {
  int failures = 0;
  auto check = [&](bool ok, const char* what) {
    if (!ok) {
      ++failures;
      std::fprintf(stderr, "selftest: FAILED: %s\n", what);
    }
  };
  incoming m;
  check(decodeIncoming("{\"type\":\"output\",\"data\":\"a\\r\\n\\u003cb\\u003e\\u0026\\ufffd\\\"\\\\\\u2028\"}\n", m) &&
            m.type == "output" && m.data == "a\r\n<b>&\xEF\xBF\xBD\"\\\xE2\x80\xA8",
        "output fast path");
  // m still holds the text of the message before, so this also checks that decoding clears old
  // data.
  check(decodeIncoming("{\"type\":\"output\"}\n", m) && m.type == "output" && m.data.empty(), "empty output");
  check(decodeIncoming("{\"type\":\"connected\",\"sessionId\":\"abc-12345\"}\n", m) && m.type == "connected" &&
            m.sessionId == "abc-12345",
        "connected");
  check(decodeIncoming("{\"type\":\"error\",\"error\":\"ssh connection failed: x\"}\n", m) && m.error == "ssh connection failed: x",
        "error");
  // The two halves make one character: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, which is four
  // bytes in UTF-8.
  check(decodeIncoming("{\"type\":\"output\",\"data\":\"\\ud83d\\ude00\"}", m) && m.data == "\xF0\x9F\x98\x80",
        "surrogate pair");
  check(!decodeIncoming("[1]", m) && !decodeIncoming("{\"type\":\"output\",\"data\":\"x", m), "malformed");
  // Compares the exact text, which fixes the order of the fields, the absence of those left empty
  // and the newline at the end.
  check(encodeOutgoing({.type = "probe", .sessionId = "s1234567", .command = "ssh a@b", .cols = 100, .rows = 30}) ==
            "{\"type\":\"probe\",\"sessionId\":\"s1234567\",\"command\":\"ssh a@b\",\"cols\":100,\"rows\":30}\n",
        "probe form");
  // A DEL goes out as the raw byte, while '<' is escaped.
  check(encodeOutgoing({.type = "input", .data = "\x7f<"}) == "{\"type\":\"input\",\"data\":\"\x7f\\u003c\"}\n",
        "input form");
  const std::string token = mintToken("0123456789abcdef", "u1", "127.0.0.1", 60);
  const auto dot = token.find('.');
  check(dot != std::string::npos && token.find('.', dot + 1) == std::string::npos, "token has one dot");
  const auto payload = base64Decode(token.substr(0, dot), base64Alphabet::url, base64Padding::forbidden);
  const auto signature = base64Decode(token.substr(dot + 1), base64Alphabet::url, base64Padding::forbidden);
  check(payload && payload->starts_with("{\"v\":1,\"uid\":\"u1\",\"ip\":\"127.0.0.1\",\"exp\":"), "token payload");
  // The signature is over the encoded payload as it stands in the token, not over the decoded
  // JSON.
  check(signature && *signature == hmacSha256("0123456789abcdef", token.substr(0, dot)), "token signature");
  scaleClient c;
  // The first line is the typed command's echo and must not count. "tick 3" is split between the
  // two calls, and 4 is left out: four ticks arrive and one is missing.
  countTicks(c, "$ i=0; while :; do echo tick $i; done\r\ntick 1\r\ntick 2\r\nti");
  countTicks(c, "ck 3\r\ntick 5\r\n");
  check(c.ticks == 4 && c.missing == 1 && c.lastTick == 5, "tick counting");
  std::puts(failures ? "selftest failed" : "selftest ok");
  return failures ? 1 : 0;
}

// store-trim [--pins N] [--owners M] [--reference 1]: a host-key store loaded far beyond
// its caps (N pins of M owners in turn, and as many host records) brought within them,
// the median of 5 runs; with --reference 1 also the same store trimmed one entry at a
// time, as recording a pin does, once.
void storeTrim(const options& o) {
  const auto pins = static_cast<std::size_t>(o.num("pins", 16000));
  // At least one owner, since the loop below takes the remainder by this number.
  const auto owners = static_cast<std::size_t>(std::max(1LL, o.num("owners", 250)));
  knownHostsStore loaded;
  for (std::size_t i = 0; i < pins; ++i) {
    // With the defaults, 16000 pins over 250 owners, each owner gets 64.
    const std::string owner = "user-" + std::to_string(i % owners);
    const std::string host = "host-" + std::to_string(i) + ".example.test:22";
    // The key is the owner, a zero byte and the host. The zero byte is built as a string of length
    // 1, because a "\0" literal would add nothing.
    std::string key = owner + std::string(1, '\0') + host;
    loaded.Pins[key] = "ssh-ed25519:SHA256:" + std::string(44, 'A');
    // The key is moved away here, so its use as the map's index has to come before. Each map entry
    // gets exactly one place in the order list, as i makes the hosts distinct.
    loaded.PinsOrder.push_back(std::move(key));
    loaded.Global[host] = {"ssh-ed25519:SHA256:" + std::string(44, 'B')};
    loaded.GlobalOrder.push_back(host);
    loaded.GlobalContrib[host] = owner;
  }
  std::vector<double> runs;
  for (int run = 0; run < 5; ++run) {
    // Trimming changes the store, so every run gets a fresh copy, made before the clock starts.
    knownHostsStore store = loaded;
    const auto start = steadyClock::now();
    trimKnownHostsToCaps(store);
    runs.push_back(std::chrono::duration<double>(steadyClock::now() - start).count());
  }
  std::sort(runs.begin(), runs.end());
  // With five sorted runs this is element 2, the middle one.
  result("store_trim_seconds", runs[runs.size() / 2]);
  if (o.num("reference", 0) == 0) return;
  knownHostsStore store = loaded;
  const auto start = steadyClock::now();
  // Each call evicts one entry; the loop ends at the cap or when the call reports that it evicted
  // nothing. The total is brought down first and the share of each owner after that.
  while (store.Pins.size() > maxKnownHostPins && evictOldestOffenderPin(store)) {
  }
  // The counts are taken once, and n follows the evictions from there, so the pins are not counted
  // again after each one.
  for (const auto& [owner, count] : countPinsPerUser(store)) {
    for (std::size_t n = count; n > maxPinsPerUser && evictOldestPinForUser(store, owner); --n) {
    }
  }
  while (store.Global.size() > maxGlobalHosts && evictOldestOffenderGlobalHost(store)) {
  }
  for (const auto& [contributor, count] : countGlobalHostsPerContributor(store)) {
    for (std::size_t n = count; n > maxGlobalHostsPerUser && evictOldestGlobalHostForUser(store, contributor); --n) {
    }
  }
  result("store_trim_one_at_a_time_seconds", std::chrono::duration<double>(steadyClock::now() - start).count());
}

}  // namespace
}  // namespace tesslin::bench

int main(int argc, char** argv) {
  using namespace tesslin::bench;
  // soak reads its own arguments, with its name as the first one. It branches off before the
  // options are parsed, so the deadline below does not apply to it.
  if (argc >= 2 && std::string_view(argv[1]) == "soak") return soakMain(argc - 1, argv + 1);
  if (argc < 2) {
    std::fputs("usage: tesslin-bench <selftest|throughput|throughput-ssh|echo|echo-ssh|setup|setup-ssh|scale|flood|files|"
               "files-scp|store-trim> "
               "[--key value]...\n",
               stderr);
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  const std::string scenario = argv[1];
  options o;
  // Options come in pairs. A last key without a value is not looked at.
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string key = argv[i];
    if (key.rfind("--", 0) != 0) {
      std::fprintf(stderr, "bad option %s\n", argv[i]);
      return 2;
    }
    o.values[key.substr(2)] = argv[i + 1];
  }
  // A measurement that hangs must not hold up the whole suite.
  const double deadline = std::stod(o.get("deadline", "1800"));
  // The thread is detached and may still run while main returns, so it holds copies. _exit does
  // not flush stdio, hence the explicit flush of the results so far. Exit code 3 sets a time-out
  // apart from a failed scenario (1) and wrong usage (2).
  std::thread([deadline, scenario] {
    std::this_thread::sleep_for(std::chrono::duration<double>(deadline));
    std::fprintf(stderr, "tesslin-bench %s: no result after %.0f s\n", scenario.c_str(), deadline);
    std::fflush(stdout);
    ::_exit(3);
  }).detach();
  try {
    if (scenario == "selftest") return selftest();
    if (scenario == "store-trim") {
      storeTrim(o);
      return 0;
    }
    if (scenario == "throughput") throughputGateway(o);
    else if (scenario == "throughput-ssh") throughputSsh(o);
    else if (scenario == "echo") echoGateway(o);
    else if (scenario == "echo-ssh") echoSsh(o);
    else if (scenario == "setup") setupGateway(o);
    else if (scenario == "setup-ssh") setupSsh(o);
    else if (scenario == "scale") scale(o);
    else if (scenario == "flood") flood(o);
    else if (scenario == "files") filesGateway(o);
    else if (scenario == "files-scp") filesScp(o);
    else {
      std::fprintf(stderr, "unknown scenario %s\n", scenario.c_str());
      return 2;
    }
  } catch (const std::exception& e) {
    // Every scenario reports failure by throwing, and runMain passes on what its coroutine threw,
    // so all of it ends here. Results printed before the failure stay on stdout.
    std::fprintf(stderr, "tesslin-bench %s: %s\n", scenario.c_str(), e.what());
    return 1;
  }
  return 0;
}
