// Ctrl-C in an interactive session: once caught, it no longer ends the process; it raises a
// flag that abandons the line being typed or stops the command that runs.
#ifndef KELTO_SHELL_INTERRUPT_H
#define KELTO_SHELL_INTERRUPT_H

// Catches Ctrl-C from now on (SIGINT on POSIX, the console's Ctrl-C and Ctrl-Break on Windows).
void CatchInterrupts();
// Whether a read of standard input is cut short by Ctrl-C (while a line is typed) or resumed
// after it (while a command runs, so that the library's own system calls go on undisturbed).
void InterruptsCutReads(bool bCut);
// True once Ctrl-C was pressed since the last ClearInterrupt.
bool Interrupted();
void ClearInterrupt();
// After a read of standard input that gave nothing: true when Ctrl-C cut it short (the error
// it left on the stream is cleared then), false at the end of input.
bool ReadWasInterrupted();

#endif
