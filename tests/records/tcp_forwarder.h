#pragma once
// A TCP port on 127.0.0.1 that passes connections on to another address while it is open, and
// refuses them while it is closed: a records server that goes down and comes back, or a network
// that cuts every connection at once; or, black-holed, a server that died without a word: it
// takes connections and data and never answers. For tests only.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class TcpForwarder {
 public:
  TcpForwarder(std::string target_host, int target_port);  // starts closed, its port reserved
  ~TcpForwarder();
  TcpForwarder(const TcpForwarder&) = delete;
  TcpForwarder& operator=(const TcpForwarder&) = delete;

  int Port() const { return port_; }
  void Open();    // accept and pass on
  void Close();   // refuse new connections and cut the open ones
  void CutAll();  // cut the open connections; stays open
  // From now on pass nothing, either way, and answer nothing, without a reset: open connections
  // go silent, new ones are accepted and held. Open() passes on again.
  void BlackHole();
  int Accepted() const { return accepted_; }  // connections taken so far

 private:
  void Serve();
  void Pump(int client, int server);

  std::string host_;
  int target_port_;
  int port_ = 0;
  int listener_ = -1;
  std::atomic<bool> open_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<bool> black_hole_{false};
  std::atomic<int> accepted_{0};
  std::mutex mutex_;
  std::vector<int> sockets_;  // every socket of every passed connection
  std::vector<int> held_;     // connections taken while black-holed
  std::vector<std::thread> pumps_;
  std::thread acceptor_;
};
