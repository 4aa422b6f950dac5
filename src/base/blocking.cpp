#include "base/blocking.h"

namespace tesslin {

boost::asio::thread_pool& blockingPool() {
  static boost::asio::thread_pool pool(2);
  return pool;
}

boost::asio::thread_pool& cpuBoundPool() {
  static boost::asio::thread_pool pool(2);
  return pool;
}

}  // namespace tesslin
