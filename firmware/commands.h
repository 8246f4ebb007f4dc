// Console commands: the lines typed on the console, answered by the foreground between the
// animation's moves.
#pragma once

// Answers the lines complete in the console's receive ring: help, status, brightness N. Never
// waits; with nothing typed it returns at once. A line waits in the ring while an answer would
// not fit into the output ring, or while a brightness request is not yet taken by the tick.
void CmdPoll(void);
