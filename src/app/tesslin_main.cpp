// The service: configured from the environment and the panel root's .env; no arguments.
#include "app/memorytuning.h"
#include "app/service.h"

int main(int, char** argv) {
  tesslin::restartWithoutThreadCache(argv);
  tesslin::runService();
}
