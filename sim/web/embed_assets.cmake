# Writes OUT, a C++ source holding the bytes of every file in FILES (a list) below DIR, as the
# web view's assets (web/assets.h). Run as: cmake -DDIR=... -DFILES=... -DOUT=... -P embed_assets.cmake
string(REPLACE "," ";" FILES "${FILES}")
set(body "")
set(table "")
set(n 0)
foreach(file ${FILES})
  file(READ ${DIR}/${file} hex HEX)
  string(LENGTH "${hex}" len)
  math(EXPR size "${len} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(APPEND body "constexpr char kAsset${n}[] = {${bytes} 0};\n")
  string(APPEND table "    {\"/${file}\", {kAsset${n}, ${size}}},\n")
  math(EXPR n "${n} + 1")
endforeach()
file(WRITE ${OUT}.tmp "// Generated from sim/web/assets/ by embed_assets.cmake: do not edit.
#include <array>

#include \"web/assets.h\"

namespace vboard::web {

namespace {
${body}
const std::array<Asset, ${n}> kAssets{{
${table}}};
} // namespace

const Asset *find_asset(std::string_view path) {
  if (path == \"/\") {
    path = \"/index.html\";
  }
  for (const Asset &a : kAssets) {
    if (a.path == path) {
      return &a;
    }
  }
  return nullptr;
}

} // namespace vboard::web
")
# Only a changed source rebuilds.
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
