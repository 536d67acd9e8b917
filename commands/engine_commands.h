// The built-in commands of the command engine itself: ECHO/PRINT, ABORT, CMD_LIST, KELTO and
// the transaction commands BEGIN, COMMIT and ROLLBACK.
#ifndef KELTO_COMMANDS_ENGINE_COMMANDS_H
#define KELTO_COMMANDS_ENGINE_COMMANDS_H

#include "commands/command_context.h"

[[nodiscard]] int kelto_cmd_echo(kelto_context *pCtx, int argc, kelto_value **argv);
[[nodiscard]] int kelto_cmd_abort(kelto_context *pCtx, int argc, kelto_value **argv);
[[nodiscard]] int kelto_cmd_c_list(kelto_context *pCtx, int argc, kelto_value **argv);
[[nodiscard]] int kelto_cmd_credits(kelto_context *pCtx, int argc, kelto_value **argv);
[[nodiscard]] int kelto_cmd_begin(kelto_context *pCtx, int argc, kelto_value **argv);
[[nodiscard]] int kelto_cmd_commit(kelto_context *pCtx, int argc, kelto_value **argv);
[[nodiscard]] int kelto_cmd_checkpoint(kelto_context *pCtx, int argc, kelto_value **argv);
[[nodiscard]] int kelto_cmd_rollback(kelto_context *pCtx, int argc, kelto_value **argv);

#endif
