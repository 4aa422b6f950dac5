// The service: configured from the environment and the panel root's .env; no arguments.
#include "app/service.h"

int main() { tesslin::runService(); }
