// Fuzz target: UARTprintf with any format and the arguments its conversions take. The format
// and each string argument live in heap blocks of exactly their size, so a read past a
// terminator or a write past the printer's field buffer stops the run (AddressSanitizer).
//
// The input is the format up to its first NUL; what follows feeds the arguments in order: four
// bytes for a number, a length byte and that many bytes for a string.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "console_rig.h"
#include "driverlib/gpio.h"
#include "driverlib/hw_ints.h"
#include "driverlib/hw_memmap.h"
#include "driverlib/sysctl.h"
#include "machine/board.h"
#include "machine/native_core.h"
#include "utils/uartstdio.h"

namespace {

// Conversions that take an argument, at most, in one call.
constexpr size_t kMaxArgs = 8;

struct Arg {
  bool text = false;
  uint32_t number = 0;
  const char *str = nullptr;
};

// Calls UARTprintf with each argument as the type its conversion reads: uint32_t or a string.
template <size_t Left, typename... A> void call(const char *format, const Arg *args, size_t n, A... a) {
  if constexpr (Left == 0) {
    UARTprintf(format, a...);
  } else {
    if (n == 0) {
      UARTprintf(format, a...);
    } else if (args->text) {
      call<Left - 1>(format, args + 1, n - 1, a..., args->str);
    } else {
      call<Left - 1>(format, args + 1, n - 1, a..., args->number);
    }
  }
}

// The console once per process; each input starts from an empty transmit ring.
using Rig = ConsoleRig;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static Rig rig;
  UARTFlushTx(1);

  const uint8_t *end = data + size;
  const uint8_t *nul = static_cast<const uint8_t *>(std::memchr(data, 0, size));
  size_t format_len = nul ? size_t(nul - data) : size;
  const uint8_t *pool = nul ? nul + 1 : end;

  // The conversions as the printer reads them: '%', digits, the conversion character. The format
  // is cut before the conversion that would take one argument too many.
  std::vector<Arg> args;
  std::vector<std::unique_ptr<char[]>> strings;
  size_t i = 0;
  while (i < format_len) {
    if (data[i++] != '%') {
      continue;
    }
    size_t start = i - 1;
    while (i < format_len && data[i] >= '0' && data[i] <= '9') {
      ++i;
    }
    if (i == format_len) {
      break;
    }
    char conv = char(data[i++]);
    bool number = std::strchr("cdiuxXp", conv) != nullptr;
    if (!number && conv != 's') {
      continue;
    }
    if (args.size() == kMaxArgs) {
      format_len = start;
      break;
    }
    Arg a;
    if (number) {
      for (int b = 0; b < 4 && pool < end; ++b) {
        a.number |= uint32_t(*pool++) << (8 * b);
      }
    } else {
      size_t len = pool < end ? *pool++ : 0;
      len = std::min(len, size_t(end - pool));
      auto s = std::make_unique<char[]>(len + 1);
      std::memcpy(s.get(), pool, len);
      s[len] = '\0'; // a NUL inside stays: the string ends there
      pool += len;
      a.text = true;
      a.str = s.get();
      strings.push_back(std::move(s));
    }
    args.push_back(a);
  }

  auto format = std::make_unique<char[]>(format_len + 1);
  std::memcpy(format.get(), data, format_len);
  format[format_len] = '\0';
  call<kMaxArgs>(format.get(), args.data(), args.size());

  int32_t free = UARTTxBytesFree();
  if (free < 1 || free > UART_TX_BUFFER_SIZE) {
    __builtin_trap();
  }
  return 0;
}
