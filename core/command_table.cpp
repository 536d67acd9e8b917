// The built-in command table, in registration order: "CMD_LIST" lists the most recently
// registered first, so the order of the rows is visible to users.
#include "core/command.h"
#include "commands/utility_commands.h"
#include "commands/engine_commands.h"
#include "commands/string_commands.h"
#include "commands/table_commands.h"
#include "kv/table_store.h"

namespace {

// All 70 built-in commands, in registration order.
constexpr KeltoBuiltinCommand aBuiltin[] = {
    // clang-format off
    {"DEL", kelto_cmd_del},
    {"REMOVE", kelto_cmd_del},
    {"EXISTS", kelto_cmd_exists},
    {"APPEND", kelto_cmd_append},
    {"STRLEN", kelto_cmd_strlen},
    {"GET", kelto_cmd_get},
    {"COPY", kelto_cmd_copy},
    {"MOVE", kelto_cmd_move},
    {"MGET", kelto_cmd_mget},
    {"SET", kelto_cmd_set},
    {"SETNX", kelto_cmd_setnx},
    {"MSET", kelto_cmd_mset},
    {"MSETNX", kelto_cmd_msetnx},
    {"GETSET", kelto_cmd_getset},
    {"INCR", kelto_cmd_incr},
    {"DECR", kelto_cmd_decr},
    {"INCRBY", kelto_cmd_incrby},
    {"DECRBY", kelto_cmd_decrby},
    {"HGET", kelto_cmd_hget},
    {"HEXISTS", kelto_cmd_hexists},
    {"HDEL", kelto_cmd_hdel},
    {"HLEN", kelto_cmd_hlen},
    {"HMGET", kelto_cmd_hmget},
    {"HKEYS", kelto_cmd_hkeys},
    {"HVALS", kelto_cmd_hvals},
    {"HGETALL", kelto_cmd_hgetall},
    {"HSET", kelto_cmd_hset},
    {"HMSET", kelto_cmd_hmset},
    {"HSETNX", kelto_cmd_hsetnx},
    {"SADD", kelto_cmd_sadd},
    {"SCARD", kelto_cmd_scard},
    {"SISMEMBER", kelto_cmd_sismember},
    {"SPOP", kelto_cmd_spop},
    {"SPEEK", kelto_cmd_speek},
    {"STOP", kelto_cmd_stop},
    {"SREM", kelto_cmd_srem},
    {"SMEMBERS", kelto_cmd_smembers},
    {"SDIFF", kelto_cmd_sdiff},
    {"SINTER", kelto_cmd_sinter},
    {"SLEN", kelto_cmd_slen},
    {"LINDEX", kelto_cmd_lindex},
    {"LLEN", kelto_cmd_llen},
    {"LPOP", kelto_cmd_lpop},
    {"LPUSH", kelto_cmd_lpush},
    {"RAND", kelto_cmd_rand},
    {"GETRANDMAX", kelto_cmd_getrandmax},
    {"RANDSTR", kelto_cmd_rand_str},
    {"BASE64", kelto_cmd_base64_encode},
    {"BASE64_DEC", kelto_cmd_base64_decode},
    {"SOUNDEX", kelto_cmd_soundex},
    {"SIZE_FMT", kelto_cmd_size_format},
    {"MD5", kelto_cmd_md5},
    {"SHA1", kelto_cmd_sha1},
    {"CRC32", kelto_cmd_crc32},
    {"GETCSV", kelto_cmd_str_getcsv},
    {"STRIP_TAG", kelto_cmd_strip_tags},
    {"STR_SPLIT", kelto_cmd_str_split},
    {"TIME", kelto_cmd_time},
    {"DATE", kelto_cmd_date},
    {"OS", kelto_cmd_os},
    {"ECHO", kelto_cmd_echo},
    {"PRINT", kelto_cmd_echo},
    {"ABORT", kelto_cmd_abort},
    {"CMD_LIST", kelto_cmd_c_list},
    {"TABLE_LIST", kelto_cmd_table_list},
    {"CHECKPOINT", kelto_cmd_checkpoint},
    {"KELTO", kelto_cmd_credits},
    {"COMMIT", kelto_cmd_commit},
    {"ROLLBACK", kelto_cmd_rollback},
    {"BEGIN", kelto_cmd_begin},
    // clang-format on
};

// Compares two zero-terminated names byte for byte, so "get" and "GET" count as different. It is
// constexpr because the static_assert on the table runs it during compilation, where the ordinary
// strcmp is not guaranteed to be usable.
constexpr bool SameText(const char *a, const char *b) {
    // Only the end of a needs a test: if b ends first, its zero byte differs from the current byte
    // of a and stops the loop before either pointer runs past its terminator.
    while (*a && *a == *b) {
        a++;
        b++;
    }
    // Equal only if both texts ended together. For "SET" and "SETNX" the loop stops after three
    // bytes with zero against 'N', which gives false.
    return *a == *b;
}

// A repeated name would be registered as a replacement and silently drop a row.
constexpr bool NamesAreUnique() {
    // Compares names only, so two names may share one function, as DEL and REMOVE do.
    for (const auto &a : aBuiltin) {
        int n = 0;
        for (const auto &b : aBuiltin)
            n += SameText(a.zName, b.zName) ? 1 : 0;
        // Each row also meets itself in the inner loop, so a unique name counts exactly 1; a
        // second "GET" row would make it 2.
        if (n != 1)
            return false;
    }
    return true;
}
static_assert(NamesAreUnique(), "every built-in command name has exactly one row");
// Adding or removing a row stops the build until this number is changed with it.
static_assert(sizeof(aBuiltin) / sizeof(aBuiltin[0]) == 70, "the built-in table has 70 rows");

} // namespace

// pnCount must not be null, as it is written without a test. The rows have static storage: the
// caller may keep the pointer but must not free it.
const KeltoBuiltinCommand *keltoBuiltinCommands(uint32_t *pnCount) {
    *pnCount = uint32_t(sizeof(aBuiltin) / sizeof(aBuiltin[0]));
    return aBuiltin;
}
