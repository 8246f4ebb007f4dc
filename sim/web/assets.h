// The web view's page and its assets, built into vboard from sim/web/assets/ (the build generates
// their bytes into a source file), so that nothing is fetched from anywhere at run time.
#pragma once

#include <string_view>

namespace vboard::web {

struct Asset {
  std::string_view path; // "/index.html", "/app.js", ...
  std::string_view bytes;
};

// The asset served at `path` ("/" is "/index.html"), or null.
const Asset *find_asset(std::string_view path);

} // namespace vboard::web
