// Where the session's lines come from: standard input in chunks of at most 4095 bytes (the
// default), standard input in whole lines of any length (quiet mode), or a terminal through
// the line editor, with history, when the shell was built with one.
#ifndef KELTO_SHELL_LINE_READER_H
#define KELTO_SHELL_LINE_READER_H

// One line, or one chunk of a longer line: zText[nByte] is a NUL of the reader's own (the
// bytes before it may hold NULs of the input's).
struct InputLine {
    const char *zText = nullptr;
    int nByte = 0;
    bool bContinuation = false; // a later chunk of a line longer than one chunk
};

enum class ReadResult {
    Line,      // *pLine holds the next line or chunk
    End,       // the end of input
    Abandoned, // Ctrl-C while the line was typed: it is dropped
};

// True when every byte of [zText, zEnd) before the first NUL is white space (space, tab, newline,
// vertical tab, form feed, carriage return): such a line ends the session.
bool isBlank(const char *zText, const char *zEnd);

// The name of the line editor built in ("libedit"), or null when the shell reads plain lines.
const char *LineEditorName();

class LineReader {
  public:
    // bWholeLines: lines of any length are read whole, else in chunks of at most 4095 bytes.
    // bEditor: the line editor reads from the terminal (ignored when none is built in).
    LineReader(bool bWholeLines, bool bEditor);
    ~LineReader();
    LineReader(const LineReader &) = delete;
    LineReader &operator=(const LineReader &) = delete;

    // Writes zPrompt (before each chunk of a long line too) and reads the next line or chunk,
    // valid until the next call.
    ReadResult Next(const char *zPrompt, InputLine *pLine);

  private:
    ReadResult ReadStdin(InputLine *pLine);
    ReadResult ReadTyped(const char *zPrompt);
    bool Reserve(int nByte);
    void TakeFromPending(InputLine *pLine);

    bool bWholeLines_;
    bool bEditor_;
    bool bTerminal_;          // standard input is a terminal: the prompt is flushed before a read
    bool bContinued_ = false; // the last chunk read ended inside a longer line
    char *zLine_ = nullptr;   // a whole line (whole-line mode), else unused
    int nLineCapacity_ = 0;
    // What the editor returned, its newline appended; handed out from iPendingOfst_ on.
    char *zPending_ = nullptr;
    int nPending_ = 0;
    int iPendingOfst_ = 0;
};

#endif
