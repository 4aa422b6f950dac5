#include "support/procstats.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <thread>

namespace tesslin::testing {

namespace {

// Directory entries other than "." and ".."; -1 when the directory cannot be opened.
int countEntries(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return -1;
  int count = 0;
  while (dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") ++count;
  }
  ::closedir(dir);
  return count;
}

std::vector<std::string> entryNames(const std::string& path) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return names;
  while (dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  return names;
}

// "socket:[12345]" to 12345; 0 for any other link.
std::uint64_t socketInodeOf(const std::string& link) {
  constexpr std::string_view prefix = "socket:[";
  if (link.rfind(prefix, 0) != 0 || link.back() != ']') return 0;
  try {
    return std::stoull(link.substr(prefix.size(), link.size() - prefix.size() - 1));
  } catch (...) {
    return 0;
  }
}

std::vector<std::uint64_t> socketInodesIn(const std::string& fdDirectory) {
  std::vector<std::uint64_t> inodes;
  for (const auto& name : entryNames(fdDirectory)) {
    char target[256];
    const ssize_t n = ::readlink((fdDirectory + "/" + name).c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    if (auto inode = socketInodeOf(std::string(target, static_cast<std::size_t>(n)))) inodes.push_back(inode);
  }
  return inodes;
}

// The port of an "ADDRESS:PORT" field of /proc/net/tcp (hexadecimal).
int portOf(const std::string& field) {
  const auto colon = field.rfind(':');
  if (colon == std::string::npos) return 0;
  return static_cast<int>(std::strtol(field.c_str() + colon + 1, nullptr, 16));
}

void readTcpTable(const std::string& path, std::vector<tcpSocket>& into) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) {
      continue;
    }
    tcpSocket socket;
    socket.localPort = portOf(local);
    socket.remotePort = portOf(remote);
    socket.state = static_cast<int>(std::strtol(state.c_str(), nullptr, 16));
    socket.inode = std::strtoull(inode.c_str(), nullptr, 10);
    into.push_back(socket);
  }
}

constexpr int tcpListen = 10;

template <class Match>
int countOwnConnections(pid_t pid, Match match) {
  const auto inodes = socketInodes(pid);
  const std::set<std::uint64_t> own(inodes.begin(), inodes.end());
  int count = 0;
  for (const auto& socket : tcpSockets(pid)) {
    if (socket.state != tcpListen && socket.inode != 0 && own.count(socket.inode) != 0 && match(socket)) ++count;
  }
  return count;
}

pid_t parentOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  // The command name is in parentheses and may hold spaces: the fields follow the last ')'.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close + 1));
  std::string state;
  pid_t parent = 0;
  rest >> state >> parent;
  return parent;
}

}  // namespace

int countOpenDescriptors(pid_t pid) { return countEntries("/proc/" + std::to_string(pid) + "/fd"); }

int countThreads(pid_t pid) { return countEntries("/proc/" + std::to_string(pid) + "/task"); }

double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The name in parentheses may hold spaces; the fields after it are plain. utime and
  // stime are the 12th and 13th after the state that follows the name.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 1));
  std::string field;
  long long utime = -1, stime = -1;
  for (int i = 1; i <= 13 && fields >> field; ++i) {
    if (i == 12) utime = std::stoll(field);
    if (i == 13) stime = std::stoll(field);
  }
  if (utime < 0 || stime < 0) return -1;
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::vector<tcpSocket> tcpSockets(pid_t pid) {
  std::vector<tcpSocket> sockets;
  readTcpTable("/proc/" + std::to_string(pid) + "/net/tcp", sockets);
  readTcpTable("/proc/" + std::to_string(pid) + "/net/tcp6", sockets);
  // The kernel writes the table in pieces and finds its place again for each by counting
  // sockets along a hash chain: a socket opened meanwhile ahead of that place shows one
  // of the piece before a second time. A socket is one inode, listed once here (the
  // inode-less ones, in TIME_WAIT, belong to no process).
  std::set<std::uint64_t> seen;
  std::erase_if(sockets, [&seen](const tcpSocket& s) { return s.inode != 0 && !seen.insert(s.inode).second; });
  return sockets;
}

std::vector<std::uint64_t> socketInodes(pid_t pid) { return socketInodesIn("/proc/" + std::to_string(pid) + "/fd"); }

int countConnectionsTo(pid_t pid, int remotePort) {
  return countOwnConnections(pid, [remotePort](const tcpSocket& s) { return s.remotePort == remotePort; });
}

int countConnectionsOn(pid_t pid, int localPort) {
  return countOwnConnections(pid, [localPort](const tcpSocket& s) { return s.localPort == localPort; });
}

int countConnectionsBetween(pid_t pid, int localPort, int remotePort) {
  return countOwnConnections(
      pid, [=](const tcpSocket& s) { return s.localPort == localPort && s.remotePort == remotePort; });
}

bool isOwnDescendant(pid_t pid) {
  const pid_t self = ::getpid();
  for (int depth = 0; pid > 1 && depth < 64; ++depth) {
    if (pid == self) return true;
    pid = parentOf(pid);
  }
  return false;
}

std::vector<pid_t> peerProcessesOf(pid_t pid, int remotePort) {
  // The far end of a loopback connection is the socket whose local port is our remote
  // port and whose remote port is our local port.
  const auto inodes = socketInodes(pid);
  const std::set<std::uint64_t> own(inodes.begin(), inodes.end());
  const auto sockets = tcpSockets(pid);
  std::set<int> ourLocalPorts;
  for (const auto& s : sockets) {
    if (s.state != tcpListen && own.count(s.inode) != 0 && s.remotePort == remotePort) ourLocalPorts.insert(s.localPort);
  }
  std::set<std::uint64_t> peerInodes;
  for (const auto& s : sockets) {
    if (s.state != tcpListen && s.localPort == remotePort && ourLocalPorts.count(s.remotePort) != 0 && s.inode != 0) {
      peerInodes.insert(s.inode);
    }
  }
  std::vector<pid_t> peers;
  if (peerInodes.empty()) return peers;
  for (const auto& name : entryNames("/proc")) {
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t candidate = static_cast<pid_t>(std::stol(name));
    if (candidate == pid || !isOwnDescendant(candidate)) continue;
    for (auto inode : socketInodesIn("/proc/" + name + "/fd")) {
      if (peerInodes.count(inode) != 0) {
        peers.push_back(candidate);
        break;
      }
    }
  }
  return peers;
}

std::string procStats::text() const {
  return "descriptors " + std::to_string(descriptors) + ", threads " + std::to_string(threads) +
         ", ssh connections " + std::to_string(sshConnections) + ", web connections " +
         std::to_string(webConnections);
}

procStats takeProcStats(pid_t pid, const std::vector<int>& sshPorts, int servicePort) {
  procStats stats;
  stats.descriptors = countOpenDescriptors(pid);
  stats.threads = countThreads(pid);
  for (int port : sshPorts) stats.sshConnections += countConnectionsTo(pid, port);
  stats.webConnections = countConnectionsOn(pid, servicePort);
  return stats;
}

procStats waitForProcStatsAtMost(pid_t pid, const procStats& baseline, const std::vector<int>& sshPorts,
                                 int servicePort, std::chrono::milliseconds limit, int slack) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    procStats now = takeProcStats(pid, sshPorts, servicePort);
    const bool settled = now.descriptors >= 0 && now.descriptors <= baseline.descriptors + slack &&
                         now.threads <= baseline.threads && now.sshConnections <= baseline.sshConnections &&
                         now.webConnections <= baseline.webConnections;
    if (settled || std::chrono::steady_clock::now() >= until) return now;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

}  // namespace tesslin::testing
