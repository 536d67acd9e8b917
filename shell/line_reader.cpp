// The shell's input: chunks or whole lines of standard input, or lines typed at a terminal
// through libedit (line editing and history), each kind cut short by Ctrl-C once it is caught.
#include "line_reader.h"

#include "interrupt.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#ifdef _WIN32
#include <io.h>
#define isatty _isatty
#define fileno _fileno
#else
#include <errno.h>
#include <unistd.h>
#endif

#ifdef KELTO_SHELL_LIBEDIT
#include <editline/readline.h>
#endif

namespace {

constexpr int kLineBuffer = 4096; // one chunk of at most 4095 bytes plus its NUL

bool IsShellSpace(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Reads the next chunk of a line (at most 4095 bytes) into zChunk. On return *pnRead holds the
// bytes read, which may contain NUL bytes of their own; false at end of input or when the read
// failed.
bool ReadChunk(char *zChunk, int *pnRead) {
    // Every byte fgets does not write stays non-zero, so the NUL it puts after the bytes read is
    // the last NUL of the buffer, wherever the input's own NUL bytes are.
    memset(zChunk, '\n', kLineBuffer);
    if (fgets(zChunk, kLineBuffer, stdin) == nullptr)
        return false;
    int n = kLineBuffer - 1;
    while (n > 0 && zChunk[n] != 0)
        n--;
    *pnRead = n;
    return true;
}

// A chunk that fills the buffer without a newline at its end is followed by more of its line.
bool EndsInsideALine(const char *zChunk, int nRead) {
    return nRead == kLineBuffer - 1 && zChunk[nRead - 1] != '\n';
}

char zChunk[kLineBuffer];

#ifdef KELTO_SHELL_LIBEDIT
// The editor's way of reading a key: a read of the terminal that Ctrl-C cuts short, which the
// editor takes for the end of input (the reader then tells the two apart by the flag).
int ReadTypedByte(FILE *pIn) {
    unsigned char c = 0;
    if (!WaitForInput(fileno(pIn)))
        return EOF;
    for (;;) {
        const ssize_t n = read(fileno(pIn), &c, 1);
        if (n == 1)
            return c;
        if (n < 0 && errno == EINTR)
            continue;
        return EOF;
    }
}
#endif

} // namespace

bool isBlank(const char *zText, const char *zEnd) {
    for (; zText < zEnd && *zText; zText++) {
        if (!IsShellSpace(static_cast<unsigned char>(*zText)))
            return false;
    }
    return true;
}

const char *LineEditorName() {
#ifdef KELTO_SHELL_LIBEDIT
    return "libedit";
#else
    return nullptr;
#endif
}

LineReader::LineReader(bool bWholeLines, bool bEditor)
    : bWholeLines_(bWholeLines), bEditor_(bEditor && LineEditorName() != nullptr),
      bTerminal_(isatty(fileno(stdin)) != 0) {
#ifdef KELTO_SHELL_LIBEDIT
    if (bEditor_) {
        rl_readline_name = "kelto";
        rl_instream = stdin;
        rl_outstream = stdout;
        rl_catch_signals = 0;      // Ctrl-C is the shell's own (interrupt.h)
        rl_inhibit_completion = 1; // the tab key types a tab
        rl_getc_function = ReadTypedByte;
        using_history();
    }
#endif
}

LineReader::~LineReader() {
    free(zLine_);
    free(zPending_);
}

bool LineReader::Reserve(int nByte) {
    if (nByte <= nLineCapacity_)
        return true;
    const int nNew = nByte > 2 * nLineCapacity_ ? nByte : 2 * nLineCapacity_;
    char *zNew = static_cast<char *>(realloc(zLine_, size_t(nNew)));
    if (zNew == nullptr)
        return false;
    zLine_ = zNew;
    nLineCapacity_ = nNew;
    return true;
}

ReadResult LineReader::ReadStdin(InputLine *pLine) {
    // Ctrl-C before a new line comes drops it. (The rest of a line longer than a chunk may
    // wait in the stream's buffer already: it is read at once.)
    if (!bContinued_ && !WaitForInput(fileno(stdin)))
        return ReadResult::Abandoned;
    int nRead = 0;
    if (!ReadChunk(zChunk, &nRead))
        return ReadWasInterrupted() ? ReadResult::Abandoned : ReadResult::End;
    if (!bWholeLines_) {
        pLine->zText = zChunk;
        pLine->nByte = nRead;
        pLine->bContinuation = bContinued_;
        bContinued_ = EndsInsideALine(zChunk, nRead);
        return ReadResult::Line;
    }
    // The chunks of one line, joined.
    int nLine = 0;
    for (;;) {
        if (!Reserve(nLine + nRead + 1)) {
            fputs("Kelto is running out of memory\n", stderr);
            return ReadResult::End;
        }
        memcpy(zLine_ + nLine, zChunk, size_t(nRead));
        nLine += nRead;
        if (!EndsInsideALine(zChunk, nRead) || !ReadChunk(zChunk, &nRead))
            break;
    }
    zLine_[nLine] = 0;
    pLine->zText = zLine_;
    pLine->nByte = nLine;
    pLine->bContinuation = false;
    return ReadResult::Line;
}

ReadResult LineReader::ReadTyped(const char *zPrompt) {
#ifdef KELTO_SHELL_LIBEDIT
    char *zTyped = readline(zPrompt);
    if (zTyped == nullptr)
        return Interrupted() ? ReadResult::Abandoned : ReadResult::End;
    const int nTyped = int(strlen(zTyped));
    if (!isBlank(zTyped, zTyped + nTyped))
        add_history(zTyped);
    char *zNew = static_cast<char *>(realloc(zPending_, size_t(nTyped) + 2));
    if (zNew == nullptr) {
        free(zTyped);
        fputs("Kelto is running out of memory\n", stderr);
        return ReadResult::End;
    }
    zPending_ = zNew;
    memcpy(zPending_, zTyped, size_t(nTyped));
    free(zTyped);
    // The newline the editor took off, as a plain read would have kept it.
    zPending_[nTyped] = '\n';
    zPending_[nTyped + 1] = 0;
    nPending_ = nTyped + 1;
    iPendingOfst_ = 0;
    return ReadResult::Line;
#else
    (void)zPrompt;
    return ReadResult::End;
#endif
}

void LineReader::TakeFromPending(InputLine *pLine) {
    pLine->bContinuation = iPendingOfst_ > 0;
    if (bWholeLines_) {
        pLine->zText = zPending_;
        pLine->nByte = nPending_;
        iPendingOfst_ = nPending_;
        return;
    }
    int n = nPending_ - iPendingOfst_;
    if (n > kLineBuffer - 1)
        n = kLineBuffer - 1;
    memcpy(zChunk, zPending_ + iPendingOfst_, size_t(n));
    zChunk[n] = 0;
    iPendingOfst_ += n;
    pLine->zText = zChunk;
    pLine->nByte = n;
}

ReadResult LineReader::Next(const char *zPrompt, InputLine *pLine) {
    if (bEditor_) {
        if (iPendingOfst_ < nPending_) {
            // The next chunk of a long typed line, after its own prompt.
            fputs(zPrompt, stdout);
        } else {
            fflush(stdout);
            const ReadResult eRead = ReadTyped(zPrompt);
            if (eRead != ReadResult::Line)
                return eRead;
        }
        TakeFromPending(pLine);
        return ReadResult::Line;
    }
    fputs(zPrompt, stdout);
    // At a terminal the prompt shows before the read waits.
    if (bTerminal_)
        fflush(stdout);
    return ReadStdin(pLine);
}
