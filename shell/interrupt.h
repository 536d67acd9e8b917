// Ctrl-C in an interactive session: once caught, it no longer ends the process; it raises a
// flag that abandons the line being typed or stops the command that runs.
#ifndef KELTO_SHELL_INTERRUPT_H
#define KELTO_SHELL_INTERRUPT_H

// Catches Ctrl-C from now on (SIGINT on POSIX, the console's Ctrl-C and Ctrl-Break on Windows).
// System calls it arrives in are resumed, so that the library's own go on undisturbed.
void CatchInterrupts();
// While a line is read (bHold), a Ctrl-C is held back except inside WaitForInput, so that one
// pressed between two reads is taken for the line about to be typed, never lost or taken for
// the next command.
void HoldInterrupts(bool bHold);
// Waits until fd has input to read: true then, false when Ctrl-C came first (or has come since
// the flag was cleared). At once true when Ctrl-C is not caught.
bool WaitForInput(int fd);
// True once Ctrl-C was pressed since the last ClearInterrupt.
bool Interrupted();
void ClearInterrupt();
// After a read of standard input that gave nothing: true when Ctrl-C cut it short (the error
// it left on the stream is cleared then), false at the end of input.
bool ReadWasInterrupted();

#endif
