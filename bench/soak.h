#pragma once

namespace tesslin::bench {

// `tesslin-bench soak --key value ...`: long mixed load against a running service,
// with a line of the service's figures every minute and a verdict at the end
// (bench/soak.sh runs it). Returns the process's exit status.
int soakMain(int argc, char** argv);

}  // namespace tesslin::bench
