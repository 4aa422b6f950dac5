// tesslin-bench soak: long mixed load against a running service, the way many browser
// tabs use it over an afternoon. Each client lives through terminal sessions one after
// another: it opens a session (probe, connect, prompt), then, with pauses of a person
// at a keyboard, types commands a key at a time and checks their result, resizes the
// terminal and checks it with `stty size`, reloads (closes its WebSocket and attaches
// again by session id, checking that the replay holds its last result), lets a second
// tab attach to the same session, sometimes floods it with output, and ends it with
// `disconnect` or by typing `exit`; now and then it checks that an ended session can
// no longer be attached.
//
// Every sample period it reads the service's memory, descriptors, threads and
// connections from /proc; every report period it prints one line of them. After the
// load it waits for the counts to come back to their start and prints a summary. The
// exit status is 0 only when no client saw an error, descriptors, threads and
// connections came back to their start, and anonymous memory late in the load stayed
// within the bound of its level early in the load.
//
//   tesslin-bench soak --port P --secret S --ssh-port Q --user U --password W
//                      --service-pid PID [--minutes 60] [--clients 30]
//                      [--settle-seconds 120] [--max-growth-mib 16]
//                      [--flood-every-seconds 60] [--flood-seconds 5]
//                      [--report-seconds 60] [--sample-seconds 5] [--seed N]
#include "soak.h"

#include <unistd.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "wire.h"

// Once GCC 12 inlines one coroutine into another, it pairs the frame's allocation by
// Asio's recycling allocator with the free() of its release and warns about a
// mismatch that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using steadyClock = std::chrono::steady_clock;
using net::awaitable;
using net::use_awaitable;

namespace tesslin::bench {
namespace {

// ---------------------------------------------------------------- settings and output

struct soakSettings {
  std::string port, secret, sshPort, user, password;
  int servicePid = 0;
  double minutes = 60;
  int clients = 30;
  double settleSeconds = 120;
  double maxGrowthMiB = 16;
  double floodEverySeconds = 60;
  int floodSeconds = 5;
  double reportSeconds = 60;
  double sampleSeconds = 5;
  unsigned seed = 0;
};

std::string clockText() {
  std::time_t now = std::time(nullptr);
  char text[16];
  std::strftime(text, sizeof text, "%H:%M:%S", std::gmtime(&now));
  return text;
}

void say(const char* format, auto... args) {
  std::printf("[soak] %s ", clockText().c_str());
  std::printf(format, args...);
  std::printf("\n");
  std::fflush(stdout);
}

double secondsSince(steadyClock::time_point t0) {
  return std::chrono::duration<double>(steadyClock::now() - t0).count();
}

steadyClock::duration seconds(double s) {
  return std::chrono::duration_cast<steadyClock::duration>(std::chrono::duration<double>(s));
}

awaitable<void> sleepFor(double s) {
  net::steady_timer timer(co_await net::this_coro::executor);
  timer.expires_after(seconds(s));
  co_await timer.async_wait(use_awaitable);
}

double mib(long long kib) { return static_cast<double>(kib) / 1024.0; }

// ---------------------------------------------------------------- the service's figures

struct figures {
  long long rssKiB = -1;
  long long anonKiB = -1;
  int descriptors = -1;
  int threads = -1;
  int sshConnections = -1;  // the service's TCP connections to the SSH server
  int webSockets = -1;      // connections accepted on the service's port
};

long long statusField(const std::string& status, const char* field) {
  const std::string key = std::string("\n") + field + ":";
  auto at = status.find(key);
  if (at == std::string::npos) return -1;
  return std::stoll(status.substr(at + key.size()));
}

int portOf(const std::string& address) {
  auto colon = address.rfind(':');
  return colon == std::string::npos ? -1 : static_cast<int>(std::stoul(address.substr(colon + 1), nullptr, 16));
}

figures sample(int pid, int sshPort, int servicePort) {
  figures f;
  const std::string proc = "/proc/" + std::to_string(pid);
  {
    std::ifstream in(proc + "/status");
    std::string status = "\n" + std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    f.rssKiB = statusField(status, "VmRSS");
    f.anonKiB = statusField(status, "RssAnon");
    f.threads = static_cast<int>(statusField(status, "Threads"));
  }
  std::set<unsigned long> sockets;
  std::error_code ec;
  int descriptors = 0;
  for (std::filesystem::directory_iterator it(proc + "/fd", ec), end; !ec && it != end; it.increment(ec)) {
    ++descriptors;
    std::error_code linkError;
    const std::string link = std::filesystem::read_symlink(it->path(), linkError).string();
    if (!linkError && link.starts_with("socket:[")) sockets.insert(std::stoul(link.substr(8)));
  }
  if (ec) return f;
  f.descriptors = descriptors;
  f.sshConnections = 0;
  f.webSockets = 0;
  for (const char* table : {"/net/tcp", "/net/tcp6"}) {
    std::ifstream in(proc + table);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
      unsigned long inode = 0;
      if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) continue;
      if (state == "0A" || !sockets.contains(inode)) continue;  // 0A: listening
      if (portOf(remote) == sshPort) ++f.sshConnections;
      else if (portOf(local) == servicePort) ++f.webSockets;
    }
  }
  return f;
}

// ---------------------------------------------------------------- one browser tab

// One WebSocket to the service. Every operation is bounded by the deadline set with
// `expect`; when it passes, the connection is closed and the operation fails with a
// text naming what was awaited.
class tab {
 public:
  explicit tab(net::any_io_executor ex) : ws_(ex) {}

  unsigned long long outputBytes = 0;

  void expect(double withinSeconds, std::string what) {
    deadline_ = steadyClock::now() + seconds(withinSeconds);
    awaited_ = std::move(what);
  }

  awaitable<void> open(const soakSettings& s, const std::string& uid) {
    expect(30, "the WebSocket to open");
    auto& stream = beast::get_lowest_layer(ws_);
    const tcp::endpoint service(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(std::stoi(s.port)));
    stream.expires_at(deadline_);
    beast::error_code ec;
    co_await stream.async_connect(service, net::redirect_error(use_awaitable, ec));
    check(ec);
    stream.socket().set_option(tcp::no_delay(true));
    ws_.read_message_max(64u << 20);
    ws_.auto_fragment(false);
    const std::string token = mintToken(s.secret, uid, "127.0.0.1", 3600);
    const std::string host = "127.0.0.1:" + s.port;
    const std::string target = "/ws?token=" + token;
    stream.expires_at(deadline_);
    co_await ws_.async_handshake(host, target, net::redirect_error(use_awaitable, ec));
    check(ec);
    ws_.text(true);
  }

  awaitable<void> send(const outgoing& m) {
    const std::string text = encodeOutgoing(m);
    beast::get_lowest_layer(ws_).expires_at(deadline_);
    beast::error_code ec;
    co_await ws_.async_write(net::buffer(text), net::redirect_error(use_awaitable, ec));
    check(ec);
  }
  awaitable<void> sendInput(std::string_view data) {
    const outgoing m{.type = "input", .data = data};
    co_await send(m);
  }

  // The next message; fails when the WebSocket ends or the deadline passes.
  awaitable<const incoming*> next() {
    const beast::error_code ec = co_await readOne();
    check(ec);
    co_return &message_;
  }

  // Reads output until `needle` has gone by, also across chunk borders. An `error`
  // message fails.
  awaitable<void> waitFor(const std::string& needle) {
    std::string window;
    for (;;) {
      const incoming* m = co_await next();
      if (m->type == "error") throw std::runtime_error("error message while waiting for " + awaited_ + ": " + m->error);
      if (m->type != "output") continue;
      window += m->data;
      if (window.find(needle) != std::string::npos) co_return;
      if (window.size() > needle.size()) window.erase(0, window.size() - needle.size());
    }
  }

  // Reads until the service ends the WebSocket; gives the close status (-1 when the
  // connection ended without a close frame). An `error` message fails.
  awaitable<int> readToEnd() {
    for (;;) {
      const beast::error_code ec = co_await readOne();
      if (ec == websocket::error::closed) co_return ws_.reason().code;
      if (ec == beast::error::timeout) check(ec);
      if (ec) co_return -1;
      if (message_.type == "error") throw std::runtime_error("error message while waiting for " + awaited_ + ": " + message_.error);
    }
  }

  // Closes as a browser does when the page goes away, waiting for the service's
  // close frame (which a closing handshake of Beast reads past any output).
  awaitable<void> closeAsBrowser() {
    expect(20, "the closing handshake");
    beast::get_lowest_layer(ws_).expires_at(deadline_);
    beast::error_code ec;
    const websocket::close_reason goingAway(websocket::close_code::going_away);
    co_await ws_.async_close(goingAway, net::redirect_error(use_awaitable, ec));
    if (ec == beast::error::timeout) check(ec);
    closeNow();
  }

  // Drops the TCP connection without a closing handshake.
  void closeNow() {
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

 private:
  awaitable<beast::error_code> readOne() {
    buffer_.clear();
    beast::get_lowest_layer(ws_).expires_at(deadline_);
    beast::error_code ec;
    co_await ws_.async_read(buffer_, net::redirect_error(use_awaitable, ec));
    if (ec) co_return ec;
    const auto bytes = buffer_.data();
    const std::string_view text(static_cast<const char*>(bytes.data()), bytes.size());
    if (!decodeIncoming(text, message_))
      throw std::runtime_error("undecodable message: " + std::string(text.substr(0, 200)));
    if (message_.type == "output") outputBytes += message_.data.size();
    co_return ec;
  }

  void check(const beast::error_code& ec) const {
    if (!ec) return;
    if (ec == beast::error::timeout) throw std::runtime_error("timed out waiting for " + awaited_);
    throw std::runtime_error("WebSocket failed while waiting for " + awaited_ + ": " + ec.message());
  }

  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer buffer_;
  incoming message_;
  steadyClock::time_point deadline_ = steadyClock::now();
  std::string awaited_;
};

// ---------------------------------------------------------------- the run

constexpr std::string_view promptText = "$ ";

struct soakRun {
  soakSettings settings;
  std::mt19937 random;
  steadyClock::time_point loadStart, loadEnd;
  std::map<std::string, long long> operations;
  long long errors = 0;
  std::map<std::string, long long> errorTexts;
  long long markers = 0;
  bool flooding = false;
  steadyClock::time_point lastFlood{};
  unsigned long long floodBytes = 0;
  int workersRunning = 0;
  bool sampling = true;

  // Figures: at start, peaks over the load, and the maxima of anonymous memory in
  // the first and the last quarter of the load.
  figures start, peak, last;
  long long anonFirstQuarterKiB = -1, anonLastQuarterKiB = -1;

  int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); }
  double uniform(double low, double high) { return std::uniform_real_distribution<double>(low, high)(random); }
  void count(const std::string& what) { ++operations[what]; }
  long long operationsDone() const {
    long long n = 0;
    for (auto& [what, k] : operations) n += k;
    return n;
  }
  void failed(int worker, const std::string& id, const std::string& what) {
    ++errors;
    ++errorTexts[what.substr(0, 200)];
    say("ERROR client %d, session %s: %s", worker, id.c_str(), what.c_str());
  }
  std::string nextMarker(const char* prefix, int worker) {
    return prefix + std::to_string(worker) + "x" + std::to_string(++markers);
  }
};

figures sampleService(const soakRun& run) {
  return sample(run.settings.servicePid, std::stoi(run.settings.sshPort), std::stoi(run.settings.port));
}

// Opens a session the way the page does: probe, connect with the password, `connected`
// with the page's session id, then the shell's prompt.
awaitable<void> openSession(tab& t, soakRun& run, const std::string& uid, const std::string& id) {
  const soakSettings& s = run.settings;
  co_await t.open(s, uid);
  const std::string command = "ssh -p " + s.sshPort + " " + s.user + "@127.0.0.1";
  t.expect(30, "probe-ok");
  const outgoing probe{.type = "probe", .sessionId = id, .command = command, .cols = 100, .rows = 30};
  co_await t.send(probe);
  const incoming* m = co_await t.next();
  if (m->type != "probe-ok") throw std::runtime_error("probe refused: " + m->type + " " + m->error);
  t.expect(60, "connected");
  const outgoing connect{.type = "connect", .sessionId = id, .command = command, .password = s.password, .cols = 100, .rows = 30};
  co_await t.send(connect);
  m = co_await t.next();
  if (m->type != "connected") throw std::runtime_error("connect refused: " + m->type + " " + m->error);
  if (m->sessionId != id) throw std::runtime_error("connected to session " + m->sessionId + " instead of " + id);
  t.expect(30, "the first prompt");
  const std::string prompt(promptText);
  co_await t.waitFor(prompt);
}

// Attaches a new tab to the session, checks `connected` and gives the replay (the
// first output after it).
awaitable<std::string> attach(tab& t, soakRun& run, const std::string& uid, const std::string& id) {
  co_await t.open(run.settings, uid);
  t.expect(30, "connected after attach");
  const outgoing request{.type = "attach", .sessionId = id};
  co_await t.send(request);
  const incoming* m = co_await t.next();
  if (m->type != "connected") throw std::runtime_error("attach refused: " + m->type + " " + m->error);
  if (m->sessionId != id) throw std::runtime_error("attached to session " + m->sessionId + " instead of " + id);
  t.expect(30, "the replay");
  m = co_await t.next();
  // The key for file transfers comes between `connected` and the replay.
  if (m->type == "file-key") m = co_await t.next();
  if (m->type != "output") throw std::runtime_error("expected the replay after connected, got " + m->type);
  co_return m->data;
}

// Types `echo <marker>_$((6*7))` a key at a time and waits for the echo of the line and
// then for the shell's answer <marker>_42, which the echo does not contain.
awaitable<std::string> typeAndCheck(tab& t, soakRun& run, int worker) {
  const std::string marker = run.nextMarker("K", worker);
  const std::string line = "echo " + marker + "_$((6*7))";
  t.expect(60, "the echo of a typed line");
  for (char c : line) {
    const std::string key(1, c);
    co_await t.sendInput(key);
    co_await sleepFor(run.uniform(0.01, 0.08));
  }
  co_await t.waitFor(line);
  t.expect(30, "the answer to a typed line");
  co_await t.sendInput("\r");
  const std::string answer = marker + "_42";
  co_await t.waitFor(answer);
  co_return answer;
}

// A new window size, checked with `stty size` (rows, a space, columns).
awaitable<void> resizeAndCheck(tab& t, soakRun& run) {
  const int cols = run.pick(60, 200), rows = run.pick(20, 60);
  t.expect(30, "stty size after resize");
  const outgoing resize{.type = "resize", .cols = cols, .rows = rows};
  co_await t.send(resize);
  co_await t.sendInput("stty size\r");
  const std::string size = std::to_string(rows) + " " + std::to_string(cols);
  co_await t.waitFor(size);
}

// Output for a while: base64 of random bytes, then (after a pause that lets the queue
// drain) an end marker that the typed line's echo does not contain.
awaitable<std::string> flood(tab& t, soakRun& run, int worker) {
  const std::string marker = run.nextMarker("F", worker);
  const std::string line = "timeout " + std::to_string(run.settings.floodSeconds) +
                           " base64 /dev/urandom; sleep 2; echo " + marker + "''END\r";
  t.expect(run.settings.floodSeconds + 60, "the end of a flood");
  const auto before = t.outputBytes;
  co_await t.sendInput(line);
  const std::string end = marker + "END";
  co_await t.waitFor(end);
  run.floodBytes += t.outputBytes - before;
  co_return end;
}

// Ends the session from `t`: `disconnect`, or `exit` typed into the shell. Either way
// the service closes the WebSocket with status 1000.
awaitable<void> endSession(tab& t, bool typeExit) {
  t.expect(30, typeExit ? "the close after exit" : "the close after disconnect");
  if (typeExit) {
    co_await t.sendInput("exit\r");
  } else {
    const outgoing bye{.type = "disconnect"};
    co_await t.send(bye);
  }
  const int status = co_await t.readToEnd();
  if (status != 1000)
    throw std::runtime_error(std::string("WebSocket ended with status ") + std::to_string(status) + " after " +
                             (typeExit ? "exit" : "disconnect"));
}

// An ended session cannot be attached again.
awaitable<void> checkGone(soakRun& run, const std::string& uid, const std::string& id) {
  tab t(co_await net::this_coro::executor);
  co_await t.open(run.settings, uid);
  t.expect(30, "the answer to attaching an ended session");
  const outgoing request{.type = "attach", .sessionId = id};
  co_await t.send(request);
  const incoming* m = co_await t.next();
  if (m->type != "error" || (m->error != "terminal session not found" && m->error != "terminal session closed"))
    throw std::runtime_error("attaching ended session answered " + m->type + " " + m->error);
  const int status = co_await t.readToEnd();
  if (status != 1000) throw std::runtime_error("WebSocket ended with status " + std::to_string(status) + " after error");
}

// After a failure: end the session if it still exists, so that it does not linger
// until the reaper. Best effort; the failure has been counted.
awaitable<void> endAfterFailure(soakRun& run, const std::string& uid, const std::string& id) {
  try {
    tab t(co_await net::this_coro::executor);
    co_await attach(t, run, uid, id);
    co_await endSession(t, false);
  } catch (const std::exception&) {
  }
}

// One terminal session of one client, from open to end.
awaitable<void> life(soakRun& run, int worker, long long number) {
  const auto ex = co_await net::this_coro::executor;
  const std::string id = "soak-" + std::to_string(::getpid()) + "-" + std::to_string(worker) + "-" + std::to_string(number);
  const std::string uid = "soak" + std::to_string(worker % 4);
  auto main = std::make_unique<tab>(ex);
  bool opened = false;
  try {
    co_await openSession(*main, run, uid, id);
    opened = true;
    run.count("open");
    std::string lastAnswer;  // the last output this session is known to hold
    const int actions = run.pick(2, 10);
    for (int i = 0; i < actions && steadyClock::now() < run.loadEnd; ++i) {
      co_await sleepFor(run.uniform(0.5, 4.0));
      const int roll = run.pick(0, 99);
      if (roll >= 95 && !run.flooding && secondsSince(run.lastFlood) >= run.settings.floodEverySeconds) {
        run.flooding = true;
        run.lastFlood = steadyClock::now();
        try {
          lastAnswer = co_await flood(*main, run, worker);
        } catch (...) {
          run.flooding = false;
          throw;
        }
        run.flooding = false;
        run.count("flood");
      } else if (roll >= 80) {
        // Reload: the page goes away (with or without a closing handshake) and the new
        // page attaches by session id; the replay holds the last answer.
        if (run.pick(0, 1) == 0) co_await main->closeAsBrowser();
        else main->closeNow();
        main = std::make_unique<tab>(ex);
        const std::string replay = co_await attach(*main, run, uid, id);
        if (!lastAnswer.empty() && replay.find(lastAnswer) == std::string::npos)
          throw std::runtime_error("the replay after reload lacks " + lastAnswer);
        run.count("reload");
      } else if (roll >= 68) {
        // A second tab on the same session: both see what the second types.
        tab second(ex);
        co_await attach(second, run, uid, id);
        const std::string marker = run.nextMarker("M", worker);
        const std::string line = "echo " + marker + "_$((6*7))\r";
        const std::string answer = marker + "_42";
        second.expect(30, "the answer in the second tab");
        co_await second.sendInput(line);
        co_await second.waitFor(answer);
        main->expect(30, "the second tab's answer in the first");
        co_await main->waitFor(answer);
        lastAnswer = answer;
        if (run.pick(0, 1) == 0) co_await second.closeAsBrowser();
        else second.closeNow();
        run.count("reattach");
      } else if (roll >= 58) {
        co_await resizeAndCheck(*main, run);
        run.count("resize");
      } else {
        lastAnswer = co_await typeAndCheck(*main, run, worker);
        run.count("type");
      }
    }
    const bool typeExit = run.pick(0, 1) == 1;
    co_await endSession(*main, typeExit);
    run.count(typeExit ? "exit" : "disconnect");
    opened = false;
    if (run.pick(0, 3) == 0) {
      co_await checkGone(run, uid, id);
      run.count("gone-check");
    }
  } catch (const std::exception& e) {
    run.failed(worker, id, e.what());
  }
  main->closeNow();
  if (opened) {
    co_await endAfterFailure(run, uid, id);
    co_await sleepFor(2);
  }
}

awaitable<void> worker(soakRun& run, int number, double startDelay) {
  co_await sleepFor(startDelay);
  for (long long lifeNumber = 1; steadyClock::now() < run.loadEnd; ++lifeNumber) {
    co_await life(run, number, lifeNumber);
    co_await sleepFor(run.uniform(0, 2));
  }
  --run.workersRunning;
}

void printFigures(const soakRun& run, const figures& f, const char* label) {
  say("%s rss %.1f MiB anon %.1f MiB fds %d threads %d sessions %d websockets %d ops %lld errors %lld", label,
      mib(f.rssKiB), mib(f.anonKiB), f.descriptors, f.threads, f.sshConnections, f.webSockets,
      run.operationsDone(), run.errors);
}

// Samples the service every sample period, prints a line every report period.
awaitable<void> monitor(soakRun& run) {
  const double loadSeconds = run.settings.minutes * 60;
  auto nextReport = run.loadStart + seconds(run.settings.reportSeconds);
  while (run.sampling) {
    co_await sleepFor(run.settings.sampleSeconds);
    if (!run.sampling) break;
    const figures f = sampleService(run);
    if (f.descriptors < 0) {
      run.failed(-1, "-", "the service's process is gone");
      run.sampling = false;
      break;
    }
    run.last = f;
    run.peak.rssKiB = std::max(run.peak.rssKiB, f.rssKiB);
    run.peak.anonKiB = std::max(run.peak.anonKiB, f.anonKiB);
    run.peak.descriptors = std::max(run.peak.descriptors, f.descriptors);
    run.peak.threads = std::max(run.peak.threads, f.threads);
    run.peak.sshConnections = std::max(run.peak.sshConnections, f.sshConnections);
    run.peak.webSockets = std::max(run.peak.webSockets, f.webSockets);
    const double t = secondsSince(run.loadStart);
    if (t <= loadSeconds / 4) run.anonFirstQuarterKiB = std::max(run.anonFirstQuarterKiB, f.anonKiB);
    if (t >= loadSeconds * 3 / 4 && t <= loadSeconds) run.anonLastQuarterKiB = std::max(run.anonLastQuarterKiB, f.anonKiB);
    if (steadyClock::now() >= nextReport) {
      nextReport += seconds(run.settings.reportSeconds);
      char label[32];
      std::snprintf(label, sizeof label, "%6.1f min", t / 60);
      printFigures(run, f, label);
    }
  }
}

bool backToStart(const figures& now, const figures& start) {
  return now.descriptors == start.descriptors && now.threads == start.threads &&
         now.sshConnections == start.sshConnections && now.webSockets == start.webSockets;
}

int runSoak(soakRun& run) {
  const soakSettings& s = run.settings;
  net::io_context io(1);
  std::exception_ptr failure;
  figures before, end;
  bool settled = false;
  double settleTook = 0;
  net::co_spawn(
      io,
      [&]() -> awaitable<void> {
        before = sampleService(run);
        printFigures(run, before, "before warm-up");
        // One session first, so that the start figures are those of a service that has
        // served (libraries initialised, the blocking pool and resolver started).
        run.loadEnd = steadyClock::now() + std::chrono::minutes(5);
        {
          const auto ex = co_await net::this_coro::executor;
          tab t(ex);
          try {
            co_await openSession(t, run, "soak0", "soak-warm-up-" + std::to_string(::getpid()));
            co_await typeAndCheck(t, run, 0);
            co_await endSession(t, false);
          } catch (const std::exception& e) {
            run.failed(0, "warm-up", e.what());
          }
          t.closeNow();
        }
        co_await sleepFor(3);
        run.start = sampleService(run);
        run.peak = run.start;
        run.last = run.start;
        printFigures(run, run.start, "start");
        say("load: %d clients for %.1f min, a flood of %d s at most every %.0f s, seed %u", s.clients, s.minutes,
            s.floodSeconds, s.floodEverySeconds, s.seed);
        run.operations.clear();
        run.loadStart = steadyClock::now();
        run.loadEnd = run.loadStart + seconds(s.minutes * 60);
        run.lastFlood = run.loadStart;
        run.workersRunning = s.clients;
        const auto ex = co_await net::this_coro::executor;
        net::co_spawn(ex, monitor(run), net::detached);
        // Start the clients over the first half minute rather than all at once.
        for (int i = 0; i < s.clients; ++i) {
          const double delay = 30.0 * i / s.clients;
          net::co_spawn(ex, worker(run, i + 1, delay), net::detached);
        }
        while (run.workersRunning > 0) co_await sleepFor(1);
        say("load stopped after %.1f min; waiting up to %.0f s for the counts to come back", secondsSince(run.loadStart) / 60,
            s.settleSeconds);
        const auto settleStart = steadyClock::now();
        for (;;) {
          end = sampleService(run);
          if (backToStart(end, run.start)) {
            settled = true;
            break;
          }
          if (secondsSince(settleStart) >= s.settleSeconds) break;
          co_await sleepFor(1);
        }
        settleTook = secondsSince(settleStart);
        // Memory once more at the end of the settle time, for the record.
        run.sampling = false;
        printFigures(run, end, "end");
      },
      [&](std::exception_ptr e) { failure = e; });
  io.run();
  if (failure) std::rethrow_exception(failure);

  // ---------------------------------------------------------------- summary
  const double loadMinutes = std::chrono::duration<double>(run.loadEnd - run.loadStart).count() / 60;
  say("summary: %.1f min of load, %d clients, seed %u", loadMinutes, s.clients, s.seed);
  std::string breakdown;
  for (auto& [what, n] : run.operations) breakdown += (breakdown.empty() ? "" : ", ") + what + " " + std::to_string(n);
  say("  operations: %lld (%s)", run.operationsDone(), breakdown.c_str());
  say("  flood output read: %.1f MiB", static_cast<double>(run.floodBytes) / 1048576.0);
  say("  errors: %lld", run.errors);
  for (auto& [text, n] : run.errorTexts) say("    %lld x %s", n, text.c_str());
  say("  %-22s %10s %10s %10s", "", "start", "peak", "end");
  say("  %-22s %10.1f %10.1f %10.1f", "RSS, MiB", mib(run.start.rssKiB), mib(run.peak.rssKiB), mib(end.rssKiB));
  say("  %-22s %10.1f %10.1f %10.1f", "anonymous memory, MiB", mib(run.start.anonKiB), mib(run.peak.anonKiB),
      mib(end.anonKiB));
  say("  %-22s %10d %10d %10d", "descriptors", run.start.descriptors, run.peak.descriptors, end.descriptors);
  say("  %-22s %10d %10d %10d", "threads", run.start.threads, run.peak.threads, end.threads);
  say("  %-22s %10d %10d %10d", "SSH connections", run.start.sshConnections, run.peak.sshConnections, end.sshConnections);
  say("  %-22s %10d %10d %10d", "WebSockets", run.start.webSockets, run.peak.webSockets, end.webSockets);
  (void)before;

  std::vector<std::string> faults;
  if (run.errors > 0) faults.push_back(std::to_string(run.errors) + " errors");
  if (!settled)
    faults.push_back("descriptors, threads or connections not back to their start " + std::to_string(static_cast<int>(s.settleSeconds)) +
                     " s after the load");
  else
    say("  counts back to their start %.0f s after the load", settleTook);
  if (run.anonFirstQuarterKiB < 0 || run.anonLastQuarterKiB < 0) {
    faults.push_back("too few memory samples for the growth check");
  } else {
    const double growth = mib(run.anonLastQuarterKiB - run.anonFirstQuarterKiB);
    say("  anonymous memory growth: highest in the last quarter of the load %.1f MiB, in the first quarter %.1f MiB: %+.1f MiB "
        "(bound %.0f MiB)",
        mib(run.anonLastQuarterKiB), mib(run.anonFirstQuarterKiB), growth, s.maxGrowthMiB);
    if (growth > s.maxGrowthMiB) faults.push_back("anonymous memory grew beyond the bound");
  }
  if (faults.empty()) {
    say("PASS");
    return 0;
  }
  std::string text;
  for (auto& f : faults) text += (text.empty() ? "" : "; ") + f;
  say("FAIL: %s", text.c_str());
  return 1;
}

}  // namespace

int soakMain(int argc, char** argv) {
  std::map<std::string, std::string> values;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    if (!key.starts_with("--")) {
      std::fprintf(stderr, "soak: bad option %s\n", argv[i]);
      return 2;
    }
    values[key.substr(2)] = argv[i + 1];
  }
  auto get = [&](const std::string& key, const std::string& fallback) {
    auto it = values.find(key);
    return it == values.end() ? fallback : it->second;
  };
  soakRun run;
  soakSettings& s = run.settings;
  try {
    s.port = get("port", "");
    s.secret = get("secret", "");
    s.sshPort = get("ssh-port", "");
    s.user = get("user", "");
    s.password = get("password", "");
    s.servicePid = std::stoi(get("service-pid", "0"));
    s.minutes = std::stod(get("minutes", "60"));
    s.clients = std::stoi(get("clients", "30"));
    s.settleSeconds = std::stod(get("settle-seconds", "120"));
    s.maxGrowthMiB = std::stod(get("max-growth-mib", "16"));
    s.floodEverySeconds = std::stod(get("flood-every-seconds", "60"));
    s.floodSeconds = std::stoi(get("flood-seconds", "5"));
    s.reportSeconds = std::stod(get("report-seconds", "60"));
    s.sampleSeconds = std::stod(get("sample-seconds", "5"));
    s.seed = static_cast<unsigned>(std::stoul(get("seed", std::to_string(std::random_device{}()))));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "soak: bad option value: %s\n", e.what());
    return 2;
  }
  if (s.port.empty() || s.secret.empty() || s.sshPort.empty() || s.user.empty() || s.servicePid <= 0 ||
      s.clients < 1 || s.minutes <= 0) {
    std::fprintf(stderr,
                 "usage: tesslin-bench soak --port P --secret S --ssh-port Q --user U --password W --service-pid PID "
                 "[--minutes 60] [--clients 30] ...\n");
    return 2;
  }
  run.random.seed(s.seed);
  try {
    return runSoak(run);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "soak: %s\n", e.what());
    return 1;
  }
}

}  // namespace tesslin::bench
