// Console commands: the foreground takes each line typed on the console once its end has come,
// and answers it. Lines stay in the receive ring until then, so the console's line editing works
// on them. The tick handler stays the only writer of the strip brightness: a brightness command
// leaves a request that the next tick takes.
#include "commands.h"

#include "driverlib/cpu.h"
#include "main.h"
#include "utils/uartstdio.h"
#include "ws2812.h"

// Room in the output ring that the longest answer needs: the unknown command's, which repeats a
// word of up to a whole line.
#define CMD_ANSWER_MAX (APP_INPUT_BUF_SIZE + 64)

// Strip brightness a command may set, in percent.
#define CMD_BRIGHTNESS_MIN 1
#define CMD_BRIGHTNESS_MAX 100

// The commands, in the order of their help lines.
#define CMD_HELP 0
#define CMD_STATUS 1
#define CMD_BRIGHTNESS 2
#define CMD_COUNT 3

// The line being answered, NUL-terminated.
static char g_pcCmdLine[APP_INPUT_BUF_SIZE];

// Received characters the console had to drop, as counted at the last look.
static uint32_t g_ulCmdLost;

// Non-zero while the rest of a line reported lost is still to come: its end is taken unanswered.
static uint32_t g_ulCmdSkip;

// One help line per command: its name (lower case, then a blank), its argument, what it does.
static const char *const g_ppcCmdHelp[CMD_COUNT] = {
    "help          this list",
    "status        brightness, mode, wheel, uptime, frames",
    "brightness N  strip brightness, N from 1 to 100",
};

// The position of the first character at or after `pcChar` that is not a blank (space or tab).
static char *CmdSkipBlanks(char *pcChar) {
  while ((*pcChar == ' ') || (*pcChar == '\t')) {
    pcChar++;
  }
  return pcChar;
}

// The strip's state: brightness, mode (with the manual colour), wheel position, time since
// reset, frames sent. Each value is one word read once; the tick may move on between them.
static void CmdStatus(void) {
  uint32_t ulMilliRad;

  UARTprintf("Brightness %u%%, ", (uint32_t)masterBrightness);
  if (g_sAppState.ulMode == APP_MODE_AUTO) {
    UARTprintf("automatic wheel");
  } else {
    UARTprintf("manual colour %u of %u", g_sAppState.ulManualIndex + 1, (uint32_t)APP_NUM_MANUAL_COLORS);
  }
  // Rounded to the nearest milliradian.
  // NOLINTNEXTLINE(bugprone-incorrect-roundings): the position is never negative, so + 0.5 rounds
  ulMilliRad = (uint32_t)((g_sAppState.fColorWheelPos * 1000.0f) + 0.5f);
  UARTprintf(", wheel %u.%03u rad, up %u s, %u frames sent\n> ", ulMilliRad / 1000, ulMilliRad % 1000,
             ticker / APP_SYSTICKS_PER_SEC, ws2812frameCount);
}

// A brightness of 1 to 100 from the argument `pcArg` (decimal digits, then nothing but blanks),
// handed to the tick as a request. Anything else is refused with the range.
static void CmdBrightness(char *pcArg) {
  char *pcChar = pcArg;
  uint32_t ulLevel = 0;

  // Digits past a value above 100 are not taken in, so nothing wraps.
  while ((*pcChar >= '0') && (*pcChar <= '9') && (ulLevel <= CMD_BRIGHTNESS_MAX)) {
    ulLevel = (ulLevel * 10) + (uint32_t)(*pcChar - '0');
    pcChar++;
  }
  if ((pcChar == pcArg) || (*CmdSkipBlanks(pcChar) != 0) || (ulLevel < CMD_BRIGHTNESS_MIN) ||
      (ulLevel > CMD_BRIGHTNESS_MAX)) {
    UARTprintf("Brightness must be 1 to 100\n> ");
    return;
  }
  g_lBrightnessRequest = (int32_t)ulLevel;
  UARTprintf("Brightness %u%%\n> ", ulLevel);
}

// Answers one line: blanks around the words ignored, the command's name in any case.
static void CmdAnswer(char *pcLine) {
  char *pcArg;
  uint32_t ulLen;
  uint32_t ulCmd;
  uint32_t ulIdx;
  const char *pcHelp;

  // The command's name, in lower case, then its argument after the blanks that follow it.
  pcLine = CmdSkipBlanks(pcLine);
  for (ulLen = 0; (pcLine[ulLen] != 0) && (pcLine[ulLen] != ' ') && (pcLine[ulLen] != '\t'); ulLen++) {
    if ((pcLine[ulLen] >= 'A') && (pcLine[ulLen] <= 'Z')) {
      pcLine[ulLen] = (char)(pcLine[ulLen] - 'A' + 'a');
    }
  }
  pcArg = CmdSkipBlanks(pcLine + ulLen);
  pcLine[ulLen] = 0;

  // An empty line gets a fresh prompt.
  if (ulLen == 0) {
    UARTprintf("> ");
    return;
  }

  for (ulCmd = 0; ulCmd < CMD_COUNT; ulCmd++) {
    pcHelp = g_ppcCmdHelp[ulCmd];
    for (ulIdx = 0; (ulIdx < ulLen) && (pcLine[ulIdx] == pcHelp[ulIdx]); ulIdx++) {
    }
    if ((ulIdx == ulLen) && (pcHelp[ulLen] == ' ')) {
      break;
    }
  }

  if (ulCmd == CMD_COUNT) {
    UARTprintf("Unknown command '%s'. ", pcLine);
    UARTprintf("Type 'help' for a list of commands\n");
  } else if (ulCmd == CMD_BRIGHTNESS) {
    CmdBrightness(pcArg);
    return;
  } else if (*pcArg != 0) {
    UARTprintf("'%s' takes no argument\n", pcLine);
  } else if (ulCmd == CMD_STATUS) {
    CmdStatus();
    return;
  } else {
    for (ulCmd = 0; ulCmd < CMD_COUNT; ulCmd++) {
      UARTprintf("%s\n", g_ppcCmdHelp[ulCmd]);
    }
  }
  UARTprintf("> ");
}

// Answers the lines complete in the receive ring, in the order they were typed.
__attribute__((noinline)) static void CmdLines(void) {
  uint32_t ulLost;
  tBoolean bLostEnd;
  uint32_t ulWasMasked;
  int bLine;

  // Each answer needs room in the output ring (what does not fit would be dropped), and a
  // brightness request must be taken before the next line, which may set another or ask for it.
  while ((g_lBrightnessRequest == 0) && (UARTTxBytesFree() > CMD_ANSWER_MAX)) {
    // Characters dropped for a full ring (a line longer than the ring, or more typed at once than
    // it holds): what the ring holds ends in a line that lost its rest. All of it is discarded and
    // said so; the rest of that line, when its end was not among the dropped, is discarded too.
    ulLost = UARTRxLost(&bLostEnd);
    if (ulLost != g_ulCmdLost) {
      UARTFlushRx();
      // On a line of its own: after the echo of the lost end, or else after what was typed.
      UARTprintf(&"\nInput lost: line too long or typed too fast\n> "[bLostEnd ? 1 : 0]);
      g_ulCmdLost = ulLost;
      g_ulCmdSkip = bLostEnd ? 0 : 1;
      continue;
    }

    // The line end is looked for and the line taken with interrupts masked: a backspace handled
    // in between could otherwise erase the end just found, and the take would wait for another.
    ulWasMasked = CPUcpsid();
    bLine = (UARTPeek('\r') >= 0) || (UARTPeek('\n') >= 0) || (UARTPeek(0x1b) >= 0);
    if (bLine) {
      UARTgets(g_pcCmdLine, sizeof(g_pcCmdLine));
    }
    if (!ulWasMasked) {
      CPUcpsie();
    }
    if (!bLine) {
      return;
    }

    if (g_ulCmdSkip) {
      g_ulCmdSkip = 0;
    } else {
      CmdAnswer(g_pcCmdLine);
    }
  }
}

// Answers what has been typed; with nothing typed and nothing lost, the common case, it is over
// at once, and so it is while a brightness request waits for the tick.
void CmdPoll(void) {
  if ((g_lBrightnessRequest == 0) && ((UARTRxBytesAvail() > 0) || (UARTRxLost(0) != g_ulCmdLost))) {
    CmdLines();
  }
}
