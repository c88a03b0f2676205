#pragma once

#include <string>

namespace polanvik::config {

// Addresses of the cloud service, all formed from one host setting: the build
// default, overridden by POLANVIK_CLOUD_HOST (host or host:port) at start.
struct CloudEndpoints {
  std::string host;           // e.g. cloud.polanvik.com or 127.0.0.1:8443
  std::string relayEndpoint;  // wss://<host>/api/ws
  std::string manifestURL;    // https://<host>/downloads/version.json
  std::string apiBase;        // https://<host>/api
  std::string website;        // https://<host>/
};

CloudEndpoints CloudEndpointsFor(const std::string& host);

// Read once, on first use; the same for the whole run.
const CloudEndpoints& Cloud();

}  // namespace polanvik::config
