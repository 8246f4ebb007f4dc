// vboard --flash-file FILE: the chip's non-volatile memory kept from run to run, as a board keeps
// it. The file holds the 256 KiB of flash, then the EEPROM's 2 KiB, raw. At the start its flash
// goes into every 1 KiB page that the loaded image leaves erased (the image's own pages are the
// image, as after flashing it; the host build has none), and its EEPROM into the EEPROM; a file
// that does not exist yet starts from an erased chip. At the end the board's flash and EEPROM are
// written back, through a temporary file that takes the name only once it is complete.
#pragma once

#include <string>

#include "cli/output_file.h"
#include "machine/board.h"

namespace vboard::cli {

class FlashFile {
public:
  static constexpr size_t kFileSize = FlashCtrl::kSize + Eeprom::kWords * 4;

  // Loads `path` into the board. Returns false with `error` on a file that cannot be read or has
  // another size, or a folder where it cannot be written back.
  bool load(const std::string &path, Board &board, std::string &error);
  // Writes the board's flash and EEPROM back to the file. Returns false with `error` on failure.
  bool save(Board &board, std::string &error);
  bool is_open() const { return !path_.empty(); }

private:
  std::string path_;
  OutputFile out_;
};

} // namespace vboard::cli
