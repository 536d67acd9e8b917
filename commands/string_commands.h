// The string key commands: plain records of one key and one data string.
#ifndef KELTO_COMMANDS_STRING_COMMANDS_H
#define KELTO_COMMANDS_STRING_COMMANDS_H

#include "commands/command_context.h"

[[nodiscard]] int kelto_cmd_del(kelto_context *pCtx, int argc, kelto_value **argv);
[[nodiscard]] int kelto_cmd_exists(kelto_context *pCtx, int argc, kelto_value **argv);
[[nodiscard]] int kelto_cmd_append(kelto_context *pCtx, int argc, kelto_value **argv);
[[nodiscard]] int kelto_cmd_strlen(kelto_context *pCtx, int argc, kelto_value **argv);
[[nodiscard]] int kelto_cmd_get(kelto_context *pCtx, int argc, kelto_value **argv);
[[nodiscard]] int kelto_cmd_copy(kelto_context *pCtx, int argc, kelto_value **argv);
[[nodiscard]] int kelto_cmd_move(kelto_context *pCtx, int argc, kelto_value **argv);
[[nodiscard]] int kelto_cmd_mget(kelto_context *pCtx, int argc, kelto_value **argv);
[[nodiscard]] int kelto_cmd_set(kelto_context *pCtx, int argc, kelto_value **argv);
[[nodiscard]] int kelto_cmd_setnx(kelto_context *pCtx, int argc, kelto_value **argv);
[[nodiscard]] int kelto_cmd_mset(kelto_context *pCtx, int argc, kelto_value **argv);
[[nodiscard]] int kelto_cmd_msetnx(kelto_context *pCtx, int argc, kelto_value **argv);
[[nodiscard]] int kelto_cmd_getset(kelto_context *pCtx, int argc, kelto_value **argv);
[[nodiscard]] int kelto_cmd_incr(kelto_context *pCtx, int argc, kelto_value **argv);
[[nodiscard]] int kelto_cmd_decr(kelto_context *pCtx, int argc, kelto_value **argv);
[[nodiscard]] int kelto_cmd_incrby(kelto_context *pCtx, int argc, kelto_value **argv);
[[nodiscard]] int kelto_cmd_decrby(kelto_context *pCtx, int argc, kelto_value **argv);

// True for the built-in commands that never write into their arguments' bytes directly nor
// keep them past the call (the string key commands): their string arguments may borrow the
// bytes of the command text instead of holding copies.
bool keltoCommandOnlyReadsArguments(kelto_cmd_fn xCmd);

#endif
