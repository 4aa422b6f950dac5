#pragma once
// The host-key store on a fresh panel root, for the tests of the programs that share it:
// the service, its command-line tool and the crash test's pin writer.
#include <fstream>
#include <iterator>
#include <string>

#include "knownhosts/store.h"
#include "support/childprocess.h"

namespace tesslin::testing {

struct panelRootStore {
  tempDirectory root;
  // The store file as every program finds it under `root`; missing until a pin is saved.
  std::string path = knownHostsPath(root.path());

  // The file's bytes as they are now; empty when it is missing.
  std::string bytes() const {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
};

}  // namespace tesslin::testing
