#include "app/readiness.h"

namespace tesslin {

void readinessState::advanceTo(serviceReadiness next) {
  serviceReadiness seen = state_.load();
  while (seen < next && !state_.compare_exchange_weak(seen, next)) {
  }
}

readinessState& processReadiness() {
  static readinessState state;
  return state;
}

httpResponse readinessAnswer(serviceReadiness state) {
  const bool ready = state == serviceReadiness::serving;
  httpResponse response{ready ? http::status::ok : http::status::service_unavailable, 11};
  response.set(http::field::cache_control, "no-store");
  response.body() = ready ? "ready" : state == serviceReadiness::draining ? "draining" : "stopping";
  return response;
}

}  // namespace tesslin
