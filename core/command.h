// Command records and the entry points of the command engine (tokenizer, registry and
// dispatch); the call context commands see is commands/command_context.h.
#ifndef KELTO_CORE_COMMAND_H
#define KELTO_CORE_COMMAND_H

#include "commands/command_context.h"
#include "core/handle.h"

// A registered command, allocated as one block from the library backend with the name's bytes
// right after the record. The first two fields form an OvString, so "%z" prints a command's
// name from a pointer to the record. aAux is a stack of user pointers (allocator: the owning
// handle's backend) that lives across calls. pNext/pPrev link the handle's registry list
// (pNext towards older registrations); pNextCollide/pPrevCollide the bucket chain.
struct kelto_cmd {
    const char *zName;
    uint32_t nName;
    uint32_t nHash;
    kelto_cmd_fn xCmd;
    OvSet aAux;
    void *pUserData;
    kelto_cmd *pNext;
    kelto_cmd *pPrev;
    kelto_cmd *pNextCollide;
    kelto_cmd *pPrevCollide;
    uint32_t nActive; // calls of this command now running (a command may run text itself)
    bool bDeleted;    // deleted while running: freed when the last running call returns
};

// Token types.
inline constexpr uint32_t KELTO_TK_INTEGER = 1;
inline constexpr uint32_t KELTO_TK_REAL = 2;
inline constexpr uint32_t KELTO_TK_STRING = 4;
inline constexpr uint32_t KELTO_TK_SEPARATOR = 8;

// A token points into the caller's text.
struct KeltoToken {
    OvString sText;
    uint32_t nType;
};

// The input stream of the tokenizer: [zInput, zEnd) with the read position zText.
struct KeltoInput {
    const char *zInput;
    const char *zText;
    const char *zEnd;
};

// The next token: KELTO_OK, or KELTO_EOF when only white space remains.
[[nodiscard]] int keltoTokenizeInput(KeltoInput *pIn, KeltoToken *pToken);
// Up to nRoom next tokens into aToken, as keltoTokenizeInput would give them one by one; the
// count stored. Fewer than nRoom means that only white space remains.
uint32_t keltoTokenizeMany(KeltoInput *pIn, KeltoToken *aToken, uint32_t nRoom);
// Run a command text (one or more commands separated by ";").
[[nodiscard]] int keltoProcessInput(kelto *pDb, const char *zText, uint32_t nByte);
// Look a command name up (exact, case-sensitive); null when absent.
kelto_cmd *keltoFindCommand(kelto *pDb, const char *zName, uint32_t nName);
// Register every built-in command in the order of the built-in table, user data = the handle;
// stops at the first that cannot be registered (KELTO_NOMEM).
[[nodiscard]] int keltoRegisterBuiltinCommands(kelto *pDb);

// ---- Shared inside the command engine (tokenizer, registry, dispatch, services).

// One row of the built-in command table: registered in table order, user data = the handle.
struct KeltoBuiltinCommand {
    const char *zName;
    kelto_cmd_fn xCmd;
};
// The built-in table in registration order; *pnCount receives its row count.
const KeltoBuiltinCommand *keltoBuiltinCommands(uint32_t *pnCount);

// What the context of a call of pCmd on pDb is set up from: the handle's memory, error log and
// result, the command's name, user data and aux stack, and the services table
// (core/command_services.cpp).
[[nodiscard]] KeltoContextSetup keltoContextSetup(kelto *pDb, kelto_cmd *pCmd);

// Free a command record that is no longer linked into any registry (its aux stack storage and
// the record itself).
void keltoCommandFree(kelto_cmd *pCmd);
// Free every command record of the handle and empty its registry (buckets kept). For the
// handle's close, so that the records do not wait for the library shutdown.
void keltoReleaseCommands(kelto *pDb);

#endif
