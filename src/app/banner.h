#pragma once

#include <string>

namespace polanvik::app {

// "123456" -> "123-456"; any code that is not exactly six bytes is shown as it is.
std::string formatCode(const std::string& code);

// The console box shown at start (with its empty first and last lines).
std::string bannerText(const std::string& lanIP, long port, const std::string& code,
                       const std::string& relayEndpoint, const std::string& presenterName,
                       bool hasPPT);

// Writes bannerText to standard output.
void printBanner(const std::string& lanIP, long port, const std::string& code,
                 const std::string& relayEndpoint, const std::string& presenterName, bool hasPPT);

}  // namespace polanvik::app
