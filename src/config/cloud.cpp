/*
 * Derives every cloud address from one host string; Cloud picks that host once per run and then
 * returns the same cached set.
 */
#include "config/cloud.h"

#include <cstdlib>

#include "polanvik/version.h"

namespace polanvik::config {

CloudEndpoints CloudEndpointsFor(const std::string& host) {
  return CloudEndpoints{host, "wss://" + host + "/api/ws", "https://" + host + "/downloads/version.json",
                        "https://" + host + "/api", "https://" + host + "/"};
}

const CloudEndpoints& Cloud() {
  static const CloudEndpoints endpoints = [] {
    const char* env = std::getenv("POLANVIK_CLOUD_HOST");
    // An unset or empty variable falls back to the build default.
    return CloudEndpointsFor(env && *env ? env : kDefaultCloudHost);
  }();
  return endpoints;
}

}  // namespace polanvik::config
