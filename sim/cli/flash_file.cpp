/*
 * Carries the chip's flash and EEPROM between a raw file and the board. load checks the file's
 * size before touching the board, fills erased pages only, and readies the output; save then
 * writes both memories to the temporary file that load's create set up, so it needs a successful
 * load first.
 */
#include "cli/flash_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <vector>

namespace vboard::cli {

bool FlashFile::load(const std::string &path, Board &board, std::string &error) {
  std::ifstream in(path, std::ios::binary);
  if (in) {
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
      error = "--flash-file: cannot read " + path + ": " + std::strerror(errno);
      return false;
    }
    if (bytes.size() != kFileSize) {
      error = "--flash-file: " + path + " holds " + std::to_string(bytes.size()) + " bytes, not the " +
              std::to_string(kFileSize) + " of a flash file (256 KiB of flash, then 2 KiB of EEPROM)";
      return false;
    }
    std::span<const uint8_t> flash = board.flash.contents();
    // A page with a single byte other than 0xFF counts as the image's and is kept. The size check
    // above keeps each subspan within the file's bytes.
    for (uint32_t page = 0; page < FlashCtrl::kSize; page += FlashCtrl::kPage) {
      auto here = flash.subspan(page, FlashCtrl::kPage);
      if (std::all_of(here.begin(), here.end(), [](uint8_t b) { return b == 0xFF; })) {
        board.flash.store(page, std::span<const uint8_t>(bytes).subspan(page, FlashCtrl::kPage));
      }
    }
    std::span<uint8_t> eeprom = board.eeprom.contents();
    std::memcpy(eeprom.data(), bytes.data() + FlashCtrl::kSize, eeprom.size());
  } else if (errno != ENOENT) {
    error = "--flash-file: cannot read " + path + ": " + std::strerror(errno);
    return false;
  }
  // Done at the start, so that a folder that cannot be written is reported before the run rather
  // than after it.
  if (!out_.create(path, error)) {
    error = "--flash-file: " + error;
    return false;
  }
  // Set last, so is_open() holds only after a load that succeeded.
  path_ = path;
  return true;
}

bool FlashFile::save(Board &board, std::string &error) {
  std::ofstream out(out_.temp_path(), std::ios::binary | std::ios::trunc);
  std::span<const uint8_t> flash = board.flash.contents();
  std::span<const uint8_t> eeprom = board.eeprom.contents();
  out.write(reinterpret_cast<const char *>(flash.data()), std::streamsize(flash.size()));
  out.write(reinterpret_cast<const char *>(eeprom.data()), std::streamsize(eeprom.size()));
  // Closing flushes what is still buffered, so the check below also sees a late write error.
  out.close();
  if (!out) {
    error = "--flash-file: writing " + path_ + " failed: " + std::strerror(errno);
    return false;
  }
  return out_.commit(error);
}

} // namespace vboard::cli
