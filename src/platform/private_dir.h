#pragma once

// Folders only this user can enter, for files other users must not read
// (slide pictures), and their removal without following links.
#include <cstddef>
#include <string>
#include <vector>

#include "util/error.h"

namespace polanvik::platform {

// A new folder "<TMPDIR or /tmp>/<prefix>XXXXXX", mode 0700 whatever the umask.
Result<std::string> MakePrivateDir(const std::string& prefix);

// A new folder "<parent>/<prefix>XXXXXX", mode 0700.
Result<std::string> MakePrivateDirIn(const std::string& parent, const std::string& prefix);

// Removes `dir` and what it holds. A link is removed, never followed; folders
// deeper than a few levels are left (nothing of ours nests deeper).
void RemoveTree(const std::string& dir);

// The regular files in `dir` and in the folders directly inside it, as paths;
// links and anything else are skipped.
std::vector<std::string> RegularFilesTwoLevels(const std::string& dir);

// The whole of a regular file of at most `maxBytes`, opened without following a link.
Result<std::string> ReadPrivateFile(const std::string& path, size_t maxBytes);

}  // namespace polanvik::platform
