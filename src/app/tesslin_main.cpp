// The service: configured from the environment and the panel root's .env; no arguments.
#include "app/service.h"
#include "app/threadcache.h"

int main(int, char** argv) {
  tesslin::restartWithoutThreadCache(argv);
  tesslin::runService();
}
