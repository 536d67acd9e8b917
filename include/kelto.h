/**
 * @file kelto.h
 * @brief The public interface of the Kelto embeddable key/value datastore.
 *
 * This is the only header a host program needs: handles, command execution,
 * values and arrays, raw records, library configuration and the plug-in tables
 * (allocator, OS layer, storage engine, page services). Plain C.
 *
 * Every function is described in one form: what it does; its parameters; each
 * result code it returns, or what it returns; under "Buffers", who owns each
 * buffer it takes or hands out and for how long; under "Transaction", what it
 * does to the handle's transaction (see @ref txn); under "Threads", which
 * thread may call it (see @ref threads).
 *
 * Every function that takes a handle checks it first: a null handle, or one
 * that was closed, is refused with KELTO_CORRUPT and nothing is touched. A
 * function that fails usually also appends a line to the handle's error log,
 * which KELTO_CFG_READ_ERRORS reads.
 */
#ifndef KELTO_H
#define KELTO_H

#include <stdarg.h>

/** Marks the functions the library exports; everything else stays inside it.
 * A host may define it before including this header. */
#ifndef KELTO_API
#if defined(__GNUC__) && !defined(_WIN32)
#define KELTO_API __attribute__((visibility("default")))
#else
#define KELTO_API
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

/**
 * @defgroup threads Threads
 * Which thread may make which call.
 *
 * Unless the host chose KELTO_LIBCFG_SINGLE_THREAD, threads may share a
 * handle: every function that takes a handle, a record cursor or a call
 * context runs under the handle's own lock (a recursive mutex), so calls on
 * one handle take turns while calls on different handles run side by side. A
 * call may call back into its own handle on the same thread (a command that
 * runs text or stores records through its context, a result consumer reading
 * the result). The host keeps three rules:
 *   - A handle is closed once no other thread uses it or will: kelto_close()
 *     frees the handle and its lock. Closing a handle from inside one of its
 *     own calls is refused with KELTO_LOCKED.
 *   - kelto_lib_config(), kelto_lib_init() and kelto_lib_shutdown() may be
 *     called from any thread, but no other thread may be in a call on any
 *     handle while the library shuts down.
 *   - What a handle hands out (the result of kelto_exec_result(), the error
 *     log, a value a command received) is read by the thread that made the
 *     call, before its next call on the handle; values and arrays are not
 *     locked themselves. A call context serves the thread running the
 *     command: a command that waits for another thread using its context
 *     waits forever.
 *
 * The functions of values and arrays (kelto_value_*, kelto_array_*) take no
 * lock: a value is used by one thread at a time, the one it was handed to.
 * In the single-thread mode the library takes no lock at all, and the host
 * promises that one thread at a time uses the library and everything it made.
 */

/**
 * @defgroup txn Transactions and sharing
 * What each call sees, when it waits, and how a transaction starts and ends.
 *
 * A file database may be opened by several processes, or several handles of
 * one process, at once; two handles in one process conflict exactly like two
 * processes. An in-memory database belongs to its handle alone.
 *
 *   - Outside a transaction a handle holds no lock between calls. Each public
 *     call takes the shared lock at its first access to the file and gives it
 *     up when it returns, so every call sees the latest commit of any handle.
 *   - A write transaction starts with the first change (or kelto_begin(), or
 *     the command "BEGIN") and holds the reserved lock, one writer at a time,
 *     until kelto_commit(), kelto_rollback(), the commands "COMMIT" and
 *     "ROLLBACK", or kelto_close(). Its own reads see its own changes.
 *   - kelto_begin_read() starts a read transaction: every call until
 *     kelto_commit() or kelto_rollback() sees the same state, and the handle
 *     keeps its shared lock meanwhile.
 *   - A record cursor keeps the shared lock from kelto_kv_cursor_open() until
 *     it is closed or has walked past the last record.
 *   - In memory, changes take effect at once: kelto_commit() has nothing to
 *     write and kelto_rollback() does not undo them.
 *
 * By default no lock request waits: a lock that another handle holds gives
 * KELTO_BUSY at once. KELTO_CFG_BUSY_TIMEOUT and KELTO_CFG_BUSY_HANDLER make
 * requests retry. A commit that meets a reader until its wait ends fails with
 * KELTO_BUSY before anything reached the database file: the transaction stays
 * open and kelto_commit() may be called again. A commit that failed after the
 * file was touched can only be rolled back: changes and commits then answer
 * KELTO_ABORT until kelto_rollback().
 */

/* ---------------------------------------------------------------- types */

/**
 * @defgroup types Basic types
 * Integer types and the opaque objects of the interface.
 * @{
 */

/** Signed 64-bit integer: record data lengths, integer values, file offsets. */
typedef long long kelto_int64;
/** Unsigned 64-bit integer: page numbers. */
typedef unsigned long long kelto_uint64;

/** A database handle: one open database, from kelto_open() to kelto_close().
 * Opaque. */
typedef struct kelto kelto;
/** A dynamically typed value: null, boolean, integer, real, string or array
 * (see @ref values). Opaque: the library makes every value, and the function
 * that hands one out says who owns it. */
typedef struct kelto_value kelto_value;
/** The call context of one running command: valid only during that call
 * (see @ref commands). Opaque. */
typedef struct kelto_context kelto_context;

/**
 * Receives delivered bytes (record keys and data). A key or data may come in
 * several chunks, in order, with no overlap.
 *
 * @param pData      the chunk; valid only during this call (copy what is kept)
 * @param nLen       its length in bytes
 * @param pUserData  the pointer the caller gave with the consumer
 * @return 0 to continue, anything else to stop the delivery; the delivering
 *         call then fails with KELTO_ABORT (the in-memory engine passes the
 *         value returned here on instead)
 */
typedef int (*kelto_kv_consumer)(const void *pData, unsigned int nLen, void *pUserData);

/** @} */

/* --------------------------------------------------------- result codes */

/**
 * @defgroup codes Result codes
 * Every function that returns an int result code returns 0 (KELTO_OK) on
 * success and one of these negative values on failure; kelto_result_name()
 * gives a code's name.
 * @{
 */

#define KELTO_OK    0    /**< Success. */
#define KELTO_NOMEM (-1) /**< Out of memory. */
#define KELTO_IOERR (-2) /**< The OS layer reported an I/O error. */
#define KELTO_EMPTY (-3) /**< An empty key. */
/** Refused in the current state (configuration after start, closing a handle from inside its own
 * call, an engine setting once records exist). */
#define KELTO_LOCKED   (-4)
#define KELTO_NOTFOUND (-6) /**< No such record or command. */
#define KELTO_LIMIT    (-7) /**< A size limit of the storage engine was reached. */
#define KELTO_INVALID  (-9) /**< An invalid argument. */
/** The operation was stopped: by a command, a result consumer or a commit hook that asked for it,
 * or a transaction that only a rollback can end. */
#define KELTO_ABORT          (-10)
#define KELTO_SYNTAX         (-12) /**< A syntax error. */
#define KELTO_UNKNOWN        (-13) /**< An unknown command or configuration verb. */
#define KELTO_BUSY           (-14) /**< Another handle or process holds a conflicting lock. */
#define KELTO_NOTIMPLEMENTED (-17) /**< The storage engine lacks the method needed. */
#define KELTO_EOF            (-18) /**< End of input. */
#define KELTO_FORMAT         (-21) /**< A malformed format text. */
/** A bad or closed handle, a bad verb, or a damaged database file. */
#define KELTO_CORRUPT   (-24)
#define KELTO_DONE      (-28) /**< Nothing more: a record cursor stands on no record. */
#define KELTO_NOROOM    (-29) /**< No room left in the caller's buffer. */
#define KELTO_RETRY     (-33) /**< An insertion that did not settle; try again. */
#define KELTO_FULL      (-73) /**< The disk is full. */
#define KELTO_READ_ONLY (-75) /**< The database cannot be written. */

/**
 * The name of a result code, such as "KELTO_OK" or "KELTO_BUSY".
 *
 * @param rc  a result code
 * @return the name of the code, or "KELTO_?" for a value that is not one of
 *         the codes above; never null
 * @buffers The text is static: it lives as long as the program and is never
 *          freed.
 * @txn None.
 * @threads Any thread, at any time (even before the library starts or after
 *          it shut down).
 */
KELTO_API const char *kelto_result_name(int rc);

/** @} */

/* ------------------------------------------------ handle configuration */

/**
 * @defgroup handle Handles
 * Opening, configuring, using and closing a database handle.
 * @{
 */

/** kelto_config() verb: read the error log. Arguments: `const char **pzLog`,
 * `int *pnLen` (may be null). Stores a NUL-terminated text of every line
 * logged since the handle opened (each ends in "\n") and its length (0 for an
 * empty log). The text belongs to the handle and stays valid until the next
 * call on the handle or its close. A null pzLog gives KELTO_CORRUPT; when the
 * terminator cannot be added, "" and 0 are stored and the result is
 * KELTO_NOMEM. */
#define KELTO_CFG_READ_ERRORS 1
/** kelto_config() verb: the number of pages the handle keeps cached.
 * Argument: `int nLimit`, 256 or more (KELTO_INVALID otherwise). */
#define KELTO_CFG_PAGE_CACHE_LIMIT 2
/** kelto_config() verb: kelto_close() rolls back instead of committing. No
 * argument. Nothing clears it. */
#define KELTO_CFG_ROLLBACK_ON_CLOSE 5
/** kelto_config() verb: the name of the storage engine in use ("mem" or
 * "hash"). Argument: `const char **pzName`; a null pointer does nothing. The
 * text belongs to the engine's method table and lives as long as it. */
#define KELTO_CFG_ENGINE_NAME 6
/** kelto_config() verb: a copy of the current result. Argument:
 * `kelto_value **ppCopy`; a null pointer does nothing. Strings are copied,
 * arrays shared. The copy belongs to the caller until KELTO_CFG_FREE_RESULT_COPY
 * or the handle's close, whichever comes first. Out of memory stores null and
 * gives KELTO_NOMEM. */
#define KELTO_CFG_COPY_RESULT 7
/** kelto_config() verb: release a copy made with KELTO_CFG_COPY_RESULT.
 * Argument: `kelto_value *pCopy`; null does nothing. */
#define KELTO_CFG_FREE_RESULT_COPY 8
/** kelto_config() verb: install the output consumer, called once with the
 * result of every command. Arguments: kelto_result_consumer (null removes
 * it), `void *pUserData`. */
#define KELTO_CFG_RESULT_CONSUMER 9
/** kelto_config() verb: how long a lock request on the database file is
 * retried while another handle holds a conflicting lock, with short, growing
 * sleeps. Argument: `int nMillis`; 0, the default, fails with KELTO_BUSY at
 * once; a negative value gives KELTO_INVALID. Removes a busy handler. */
#define KELTO_CFG_BUSY_TIMEOUT 10
/** kelto_config() verb: install a busy handler, which decides instead of a
 * timeout whether a lock request is retried. Arguments: kelto_busy_handler
 * (null removes it, and no request waits), `void *pUserData`. Replaces the
 * busy timeout. */
#define KELTO_CFG_BUSY_HANDLER 11
/** kelto_config() verb: the journal mode of a file database. Argument: `int
 * iMode`, KELTO_JOURNAL_ROLLBACK or KELTO_JOURNAL_WAL (KELTO_INVALID
 * otherwise); only before the handle's first access to the file (KELTO_LOCKED
 * after it). The mode is recorded in the file, and every handle uses the mode
 * the file is in: a handle that asks for none follows the file. The wish takes
 * effect at the first access: a new or rollback-mode file switches to the
 * write-ahead log, and a WAL-mode file switches back to rollback once its log
 * is checkpointed and removed, which needs every other handle to have closed
 * the file (until then the access that tries it fails with KELTO_BUSY, as the
 * busy settings allow). The WAL mode needs an OS layer whose file methods are
 * of iVersion 3 (xLockRange); with an older one the access fails with
 * KELTO_NOTIMPLEMENTED. An in-memory database ignores the setting. */
#define KELTO_CFG_JOURNAL_MODE 12
/** kelto_config() verb: the size in bytes the write-ahead log may reach before
 * a commit checkpoints it into the database file. Argument: `int nBytes`; 0
 * leaves checkpoints to kelto_checkpoint(), the command "CHECKPOINT" and the
 * last close; a negative value gives KELTO_INVALID. The default is 64 MiB.
 * Rollback mode ignores it. */
#define KELTO_CFG_WAL_CHECKPOINT_SIZE 13

/** KELTO_CFG_JOURNAL_MODE: the rollback journal, the default. A commit saves
 * the old content of every changed page to "<path>_kelto_journal" and writes
 * the database file under the exclusive lock. */
#define KELTO_JOURNAL_ROLLBACK 0
/** KELTO_CFG_JOURNAL_MODE: the write-ahead log. A commit appends its pages to
 * "<path>_kelto_wal" and syncs it once; readers keep reading while a writer
 * commits, and checkpoints copy the logged pages into the database file. */
#define KELTO_JOURNAL_WAL 1

/**
 * Output consumer installed with KELTO_CFG_RESULT_CONSUMER: called once after
 * every command that did not abort, with the command's result.
 *
 * It runs on the thread of the kelto_exec() call, inside it, and may make
 * calls on the same handle (read the result, fetch records).
 *
 * @param pResult    the handle's result value; valid until the next command
 *                   runs (see kelto_exec_result())
 * @param pUserData  the pointer given with the consumer
 * @return KELTO_ABORT to stop the remaining commands of the text (kelto_exec()
 *         then returns KELTO_ABORT); any other value goes on
 */
typedef int (*kelto_result_consumer)(kelto_value *pResult, void *pUserData);

/**
 * Busy handler installed with KELTO_CFG_BUSY_HANDLER: called while a lock
 * request meets another handle's lock, before each new attempt.
 *
 * It runs on the thread of the waiting call, with the handle's lock held and
 * no file lock taken for the request; it should not call into the handle.
 *
 * @param pUserData  the pointer given with the handler
 * @param nAttempt   the number of attempts made so far (1 at the first call)
 * @return 0 to give up (the request fails with KELTO_BUSY); any other value
 *         retries after a short sleep
 */
typedef int (*kelto_busy_handler)(void *pUserData, int nAttempt);

/** @} */

/* ----------------------------------------------- library configuration */

/**
 * @defgroup library Library
 * Configuration before start, start, shutdown and identification.
 *
 * The configuration verbs of kelto_lib_config() are accepted only while the
 * library is not initialised (KELTO_LOCKED otherwise): before the first
 * kelto_lib_init() or kelto_open(), or after kelto_lib_shutdown().
 *
 * Threads: in the multi-thread mode, the default, the library takes locks,
 * and any number of threads may use the library and its handles at once, each
 * handle serving one call at a time (see @ref threads). In the single-thread
 * mode it takes none: the host promises that one thread at a time uses the
 * library and everything it made, and kelto_lib_is_threadsafe() reports 0.
 * Verb 5 is reserved: it is accepted and has no effect.
 * @{
 */

/** kelto_lib_config() verb: the raw allocator under every memory backend.
 * Argument: `const OvMemMethods *` (null: the default allocator). A table
 * without xAlloc, xRealloc, xFree or xChunkSize gives KELTO_INVALID; an xInit
 * that returns non-zero gives KELTO_ABORT, with the table left installed. The
 * table must outlive the library's use of it (until kelto_lib_shutdown()). */
#define KELTO_LIBCFG_ALLOCATOR 1
/** kelto_lib_config() verb: the out-of-memory callback. Arguments:
 * `int (*)(void *)`, `void *pUserData`. */
#define KELTO_LIBCFG_OOM_CALLBACK 2
/** kelto_lib_config() verb: the single-thread mode (no locks). No argument. */
#define KELTO_LIBCFG_SINGLE_THREAD 3
/** kelto_lib_config() verb: the multi-thread mode, the default. No argument. */
#define KELTO_LIBCFG_MULTI_THREAD 4
/** kelto_lib_config() verb: the OS layer. Argument: `const kelto_vfs *`
 * (null keeps the current one). The table must outlive the library's use of
 * it. */
#define KELTO_LIBCFG_VFS 6
/** kelto_lib_config() verb: register a storage engine. Argument:
 * `const kelto_kv_methods *`. KELTO_INVALID for a null table, a null or empty
 * zName, szKv below 4, or a missing xSeek, xKeyLength, xKey, xDataLength or
 * xData. Engines registered before start stay registered ahead of the
 * built-in ones. The table must outlive the library's use of it. */
#define KELTO_LIBCFG_STORAGE_ENGINE 7
/** kelto_lib_config() verb: the page size of new databases. Argument: `int`,
 * a power of two from 512 to 65536 (KELTO_INVALID otherwise). An existing
 * file keeps its own. */
#define KELTO_LIBCFG_PAGE_SIZE 8

/** @} */

/* ----------------------------------------------- engine configuration */

/**
 * @defgroup plugins Plug-in tables
 * The tables through which a host replaces the allocator, the OS layer or the
 * storage engine, and the page services the pager hands to an engine.
 *
 * The library calls the functions of these tables from the thread of the
 * public call it is running, under that handle's lock; functions shared by
 * several handles (an allocator, an OS layer) may be called from several
 * threads at once, unless the host chose KELTO_LIBCFG_SINGLE_THREAD.
 * @{
 */

/** kelto_kv_config() verb: the key hash function of the engine. Argument:
 * `unsigned int (*)(const void *pKey, unsigned int nLen)`; null changes
 * nothing. Refused with KELTO_LOCKED once the store holds a record. */
#define KELTO_KV_CONFIG_HASH_FUNC 1
/** kelto_kv_config() verb: the key comparison function of the engine.
 * Argument: `int (*)(const void *, const void *, unsigned int nLen)`,
 * returning 0 when the bytes are equal; null changes nothing. */
#define KELTO_KV_CONFIG_CMP_FUNC 2

/** Match mode of kelto_kv_methods.xSeek: the exact key, the only mode the
 * library asks for. */
#define KELTO_CURSOR_MATCH_EXACT 1

/** @} */

/* ------------------------------------------------- message kinds */

/**
 * @addtogroup commands
 * @{
 */

/** Kind of kelto_context_throw_error(): the line reads "NAME: -Error- ...". */
#define KELTO_MSG_ERROR 1
/** Kind of kelto_context_throw_error(): the line reads "NAME: -Warning- ...". */
#define KELTO_MSG_WARNING 2
/** Kind of kelto_context_throw_error(): the line reads "NAME: -Notice- ...". */
#define KELTO_MSG_NOTICE 3

/** @} */

/* ------------------------------------------------- value type bits */

/**
 * @addtogroup values
 * @{
 */

#define KELTO_VAL_STRING 0x01 /**< Type bit of a string value. */
#define KELTO_VAL_INT    0x02 /**< Type bit of a 64-bit integer value. */
#define KELTO_VAL_REAL   0x04 /**< Type bit of a real (double) value. */
#define KELTO_VAL_BOOL   0x08 /**< Type bit of a boolean value. */
#define KELTO_VAL_NULL   0x20 /**< Type bit of the null value. */
#define KELTO_VAL_ARRAY  0x40 /**< Type bit of an array value. */

/** @} */

/* ------------------------------------------------- lock levels, open flags */

/**
 * @addtogroup plugins
 * @{
 */

#define KELTO_LOCK_NONE   0 /**< Lock level: no lock on the database file. */
#define KELTO_LOCK_SHARED 1 /**< Lock level: reading; any number of holders. */
/** Lock level: a writer that has not written yet; one holder, readers still come in. */
#define KELTO_LOCK_RESERVED 2
/** Lock level: a writer waiting for readers to leave; new readers are kept out. */
#define KELTO_LOCK_PENDING   3
#define KELTO_LOCK_EXCLUSIVE 4 /**< Lock level: writing the database file; no one else. */

#define KELTO_OPEN_READWRITE 0x02 /**< kelto_vfs.xOpen flag: open for reading and writing. */
#define KELTO_OPEN_CREATE    0x04 /**< kelto_vfs.xOpen flag: create the file if missing. */
/** Open flag of an in-memory database (never passed to xOpen). */
#define KELTO_OPEN_IN_MEMORY 0x80

/* ======================================================= plug-in tables */

/** Raw allocation methods under every memory backend, installed with
 * KELTO_LIBCFG_ALLOCATOR. */
typedef struct OvMemMethods OvMemMethods;
/** Raw allocation methods under every memory backend. */
struct OvMemMethods {
    /** A block of nByte bytes, or null on failure. */
    void *(*xAlloc)(unsigned int nByte);
    /** The block resized (null pOld: a new one), or null on failure, which leaves the old block
     * valid. */
    void *(*xRealloc)(void *pOld, unsigned int nByte);
    /** Frees a block. */
    void (*xFree)(void *p);
    /** The usable size of a block. */
    unsigned int (*xChunkSize)(void *p);
    /** Optional: runs when the table is installed in the library; non-zero fails the installation
     * (KELTO_ABORT). */
    int (*xInit)(void *pUserData);
    /** Optional: runs whenever a backend using the table is released. */
    void (*xRelease)(void *pUserData);
    /** Passed to xInit and xRelease. */
    void *pUserData;
};

/** Broken-down UTC time filled by kelto_vfs.xCurrentTime. */
typedef struct OvTime OvTime;
/** Broken-down UTC time. */
struct OvTime {
    /** Seconds, 0..59. */
    int tm_sec;
    /** Minutes, 0..59. */
    int tm_min;
    /** Hours, 0..23. */
    int tm_hour;
    /** Day of the month, 1..31. */
    int tm_mday;
    /** Month, 0 = January. */
    int tm_mon;
    /** Year, four digits. */
    int tm_year;
    /** Day of the week, 0 = Sunday. */
    int tm_wday;
    /** Always 0. */
    int tm_yday;
    /** -1: undetermined. */
    int tm_isdst;
    /** Reserved. */
    int tm_reserved1;
    /** Reserved. */
    int tm_reserved2;
};

/** Operations on one open file (see struct kelto_io_methods). */
typedef struct kelto_io_methods kelto_io_methods;
/** An open file of the OS layer (see struct kelto_file). */
typedef struct kelto_file kelto_file;
/** An OS layer (see struct kelto_vfs). */
typedef struct kelto_vfs kelto_vfs;

/** An open file. Its first field is its method table; the OS layer owns the
 * rest of the object (kelto_vfs.szOsFile bytes in all), which the pager
 * allocates and frees. */
struct kelto_file {
    /** The file's operations. */
    const kelto_io_methods *pMethods;
};

/** Operations on one open file. Offsets and amounts are 64-bit; every
 * operation returns a result code unless said otherwise. A table of iVersion 1
 * ends at xSectorSize. */
struct kelto_io_methods {
    /** Version of the table, 1, 2 or 3. */
    int iVersion;
    /** Closes the file; the caller frees the object in either case. */
    int (*xClose)(kelto_file *);
    /** KELTO_OK only for the full amount; a short read zero-fills the rest and returns KELTO_IOERR.
     */
    int (*xRead)(kelto_file *, void *pBuf, kelto_int64 iAmt, kelto_int64 iOfst);
    /** KELTO_OK, KELTO_FULL (disk full) or KELTO_IOERR. */
    int (*xWrite)(kelto_file *, const void *pBuf, kelto_int64 iAmt, kelto_int64 iOfst);
    /** The file ends exactly at the new size. */
    int (*xTruncate)(kelto_file *, kelto_int64 iSize);
    /** KELTO_OK once the data reached the disk. */
    int (*xSync)(kelto_file *);
    /** Stores the size in bytes. */
    int (*xFileSize)(kelto_file *, kelto_int64 *pSize);
    /** Raises the lock to at least the level (KELTO_LOCK_*); KELTO_BUSY leaves the level reached so
     * far. */
    int (*xLock)(kelto_file *, int iLevel);
    /** Lowers the lock to exactly KELTO_LOCK_SHARED or KELTO_LOCK_NONE. */
    int (*xUnlock)(kelto_file *, int iLevel);
    /** Stores 1 when anyone holds the reserved lock or higher, else 0. */
    int (*xCheckReservedLock)(kelto_file *, int *pResOut);
    /** The sector size in bytes (not a result code). */
    int (*xSectorSize)(kelto_file *);
    /** From iVersion 2, may be null: bWaiting 1 marks this file as waiting for a lock that another
     * handle holds, 0 clears the mark. A mark is a hint only: it keeps nobody from any lock. */
    int (*xMarkWaiting)(kelto_file *, int bWaiting);
    /** From iVersion 2, may be null: stores 1 when another file is marked waiting. A handle that
     * has just committed then steps aside for a moment, so that waiting handles take their turn. */
    int (*xOthersWaiting)(kelto_file *, int *pResOut);
    /** From iVersion 3, may be null (the write-ahead log is then refused): one attempt, never a
     * wait, at a byte-range lock of nByte bytes from iOfst, independent of the xLock levels.
     * iOp is KELTO_RANGE_UNLOCK, KELTO_RANGE_SHARED or KELTO_RANGE_EXCLUSIVE; a range is
     * unlocked before it is locked again in another mode. KELTO_BUSY when another file holds a
     * conflicting lock on any of the bytes. The pager asks only for bytes from 2^62 on, where no
     * file has data (locks may keep others from the bytes they cover). */
    int (*xLockRange)(kelto_file *, kelto_int64 iOfst, int nByte, int iOp);
};

/** xLockRange: release the range. */
#define KELTO_RANGE_UNLOCK 0
/** xLockRange: a shared lock, which other files may share. */
#define KELTO_RANGE_SHARED 1
/** xLockRange: an exclusive lock, which no other file may share. */
#define KELTO_RANGE_EXCLUSIVE 2

/** Operations on path names and the process, installed with
 * KELTO_LIBCFG_VFS. Paths are UTF-8. The library calls xOpen, xDelete,
 * xAccess, xFullPathname and (when present) xCurrentTime and xSleep; every
 * other slot may be null in a host's table. */
struct kelto_vfs {
    /** Name of the OS layer. */
    const char *zName;
    /** Version of the table, 1. */
    int iVersion;
    /** Bytes of an open file object (kelto_file and the layer's own). */
    int szOsFile;
    /** Longest absolute path, in bytes with its NUL. */
    int mxPathname;
    /** Opens into a zeroed object of szOsFile bytes (KELTO_OPEN_* flags); on failure the caller
     * frees the object without closing it. */
    int (*xOpen)(kelto_vfs *, const char *zPath, kelto_file *, unsigned int iFlags);
    /** KELTO_OK when the file is gone afterwards. */
    int (*xDelete)(kelto_vfs *, const char *zPath, int iFlags);
    /** Stores 1 or 0: test 0, the file exists (an empty file counts as absent); test 1, it exists
     * and is writable. */
    int (*xAccess)(kelto_vfs *, const char *zPath, int iTest, int *pResOut);
    /** The absolute path, NUL-terminated, at most mxPathname-1 bytes, into zOut. */
    int (*xFullPathname)(kelto_vfs *, const char *zPath, int nOut, char *zOut);
    /** Reserved; never called. */
    void (*xReserved)(void);
    /** Sleeps; returns the microseconds slept. */
    int (*xSleep)(kelto_vfs *, int nMicro);
    /** The current UTC time. */
    int (*xCurrentTime)(kelto_vfs *, OvTime *pOut);
    /** Text of the calling thread's last OS error. */
    int (*xGetLastError)(kelto_vfs *, int nBuf, char *zBuf);
    /** A read-only view of a whole file. */
    int (*xMmap)(const char *zPath, void **ppMap, kelto_int64 *pSize);
    /** Releases a view made by xMmap. */
    void (*xUnmap)(void *pMap, kelto_int64 iSize);
};

/** A cached page as engines see it. The pager's own bookkeeping lives in a
 * larger private structure that begins with this one. */
typedef struct kelto_page kelto_page;
/** A cached page as engines see it. */
struct kelto_page {
    /** Page size bytes; write only after xPageWrite. */
    unsigned char *zData;
    /** The engine's object for this page. */
    void *pUserData;
    /** Page number; 0 is the pager's header page. */
    kelto_uint64 iPage;
};

/** A storage engine (see struct kelto_kv_methods). */
typedef struct kelto_kv_methods kelto_kv_methods;
/** The page services of one engine instance (see struct kelto_kv_io). */
typedef struct kelto_kv_io kelto_kv_io;
/** The header of an engine instance (see struct kelto_kv_engine). */
typedef struct kelto_kv_engine kelto_kv_engine;
/** The header of an engine cursor (see struct kelto_kv_cursor). */
typedef struct kelto_kv_cursor kelto_kv_cursor;

/** Page services the pager hands to each engine instance. pHandle is the
 * pager and is passed back as the first argument of the pager-wide services.
 * Every page argument may be null: the operation then does nothing. */
struct kelto_kv_io {
    /** The pager. */
    void *pHandle;
    /** The engine's own method table. */
    const kelto_kv_methods *pMethods;
    /** The page by number, with one more reference. */
    int (*xPageGet)(void *pHandle, kelto_uint64 iPage, kelto_page **ppPage);
    /** A cached page without a reference; KELTO_NOTFOUND if absent. */
    int (*xPageLookup)(void *pHandle, kelto_uint64 iPage, kelto_page **ppPage);
    /** The page just past the end, with one reference. */
    int (*xNewPage)(void *pHandle, kelto_page **ppPage);
    /** Makes the page writable: journals it and starts the write transaction. */
    int (*xPageWrite)(kelto_page *);
    /** Hint: the page need not be written. */
    int (*xPageDontWrite)(kelto_page *);
    /** Hint: the page need not be journaled. */
    int (*xPageDontJournal)(kelto_page *);
    /** Hint: the page need not be kept hot. */
    int (*xPageDontMakeHot)(kelto_page *);
    /** One more reference. */
    int (*xPageRef)(kelto_page *);
    /** One reference less. */
    int (*xPageUnref)(kelto_page *);
    /** Bytes per page. */
    int (*xPageSize)(void *pHandle);
    /** Always 0. */
    int (*xReadOnly)(void *pHandle);
    /** A zero-filled scratch page. */
    unsigned char *(*xTempPage)(void *pHandle);
    /** Installs the callback given a page's pUserData when it leaves the cache. */
    void (*xPageUnpin)(void *pHandle, void (*xUnpin)(void *));
    /** Stored, never called. */
    void (*xPageReload)(void *pHandle, void (*xReload)(void *));
    /** Appends a line to the handle's error log. */
    int (*xErr)(void *pHandle, const char *zMsg);
    /** The library's memory backend, from which the built-in engines derive
     *  their own at xInit (an internal type; a host's engine has no use for
     *  it). */
    void *pMemParent;
};

/** Every engine instance begins with this header. */
struct kelto_kv_engine {
    /** The page services of this instance. */
    const kelto_kv_io *pIo;
};

/** Every cursor begins with this header. */
struct kelto_kv_cursor {
    /** The engine instance the cursor walks. */
    kelto_kv_engine *pStore;
};

/** A storage engine, registered with KELTO_LIBCFG_STORAGE_ENGINE. The pager
 * allocates szKv zero-filled bytes for an instance (pIo set) and calls xInit;
 * szCursor bytes for each cursor (pStore set) and calls xCursorInit. xOpen
 * and xCursorRelease are optional. xRelease must free everything the instance
 * owns, so that the pager can reset an instance in place at rollback
 * (xRelease, zero-fill, xInit, xOpen). Keys are at least one byte; data may be
 * empty. Methods return result codes unless said otherwise. */
struct kelto_kv_methods {
    /** The engine's name, matched ignoring ASCII case. */
    const char *zName;
    /** Bytes of an instance, kelto_kv_engine included. */
    int szKv;
    /** Bytes of a cursor, kelto_kv_cursor included; below 1: no cursors. */
    int szCursor;
    /** Version of the table, 1. */
    int iVersion;
    /** Sets up a zero-filled instance. */
    int (*xInit)(kelto_kv_engine *, int iPageSize);
    /** Frees everything the instance owns. */
    void (*xRelease)(kelto_kv_engine *);
    /** KELTO_KV_CONFIG_* verbs with their argument in ap; KELTO_UNKNOWN for others. */
    int (*xConfig)(kelto_kv_engine *, int iVerb, va_list ap);
    /** Optional: loads or creates the structure of a file of nPage pages. */
    int (*xOpen)(kelto_kv_engine *, kelto_uint64 nPage);
    /** Stores a record, replacing the data of one with the same key. */
    int (*xReplace)(kelto_kv_engine *, const void *pKey, int nKeyLen, const void *pData,
                    kelto_int64 nDataLen);
    /** Appends to a record's data, or creates the record. */
    int (*xAppend)(kelto_kv_engine *, const void *pKey, int nKeyLen, const void *pData,
                   kelto_int64 nDataLen);
    /** Sets up a zero-filled cursor. */
    void (*xCursorInit)(kelto_kv_cursor *);
    /** Onto the record with the key; KELTO_NOTFOUND when there is none. */
    int (*xSeek)(kelto_kv_cursor *, const void *pKey, int nKeyLen, int iMatch);
    /** Onto the first record of the engine's order. */
    int (*xFirst)(kelto_kv_cursor *);
    /** Onto the last record. */
    int (*xLast)(kelto_kv_cursor *);
    /** 1 when the cursor stands on a record, else 0. */
    int (*xValid)(kelto_kv_cursor *);
    /** One record forward. */
    int (*xNext)(kelto_kv_cursor *);
    /** One record backward. */
    int (*xPrev)(kelto_kv_cursor *);
    /** Deletes the record under the cursor. */
    int (*xDelete)(kelto_kv_cursor *);
    /** Stores the current key's length. */
    int (*xKeyLength)(kelto_kv_cursor *, int *pLen);
    /** Delivers the current key to the consumer. */
    int (*xKey)(kelto_kv_cursor *, kelto_kv_consumer xConsumer, void *pUserData);
    /** Stores the current data's length. */
    int (*xDataLength)(kelto_kv_cursor *, kelto_int64 *pLen);
    /** Delivers the current data to the consumer. */
    int (*xData)(kelto_kv_cursor *, kelto_kv_consumer xConsumer, void *pUserData);
    /** Back to the initial position. */
    int (*xReset)(kelto_kv_cursor *);
    /** Optional: frees what the cursor owns. */
    void (*xCursorRelease)(kelto_kv_cursor *);
};

/** @} */

/* ========================================================= handle */

/**
 * @addtogroup handle
 * @{
 */

/**
 * Opens a database and makes a handle for it.
 *
 * A null or empty path, ":mem:" or ":memory:" (in any case) opens a new
 * in-memory database; any other path names a database file, created when
 * missing. The file itself is opened at the first access (the first call that
 * reads or writes records or runs a command that does), so a path that cannot
 * be opened or a file that is not a database is reported by that call. The
 * library is initialised first when it is not (as kelto_lib_init() does).
 *
 * @param ppDb     receives the handle; null on failure
 * @param zPath    NUL-terminated UTF-8 path, or null
 * @retval KELTO_OK             the handle is in *ppDb
 * @retval KELTO_INVALID        ppDb is null
 * @retval KELTO_NOMEM          out of memory
 * @retval KELTO_NOTIMPLEMENTED no storage engine is registered for this kind
 *                              of database
 * @retval others a failure of kelto_lib_init(). Messages of a failed open are lost
 *         with the handle.
 * @buffers zPath is read during the call only. The handle belongs to the
 *          caller until kelto_close() (or kelto_lib_shutdown(), which closes
 *          every handle still open).
 * @txn None: the handle starts outside any transaction.
 * @threads Any thread.
 */
KELTO_API int kelto_open(kelto **ppDb, const char *zPath);
/**
 * Ends the handle's transaction and closes the handle.
 *
 * Commits, or rolls back when KELTO_CFG_ROLLBACK_ON_CLOSE was set or an
 * earlier failed commit left a transaction that only a rollback ends; a commit
 * that fails is rolled back. Then the file is given up and the handle freed,
 * whatever the result.
 *
 * @param pDb     the handle
 * @retval KELTO_OK      committed (or rolled back as asked) and closed
 * @retval KELTO_CORRUPT pDb is null or closed; nothing is done
 * @retval KELTO_LOCKED  called from inside a call on the same handle (a
 *                       command, a consumer); nothing is done
 * @retval others the failure of the commit (KELTO_BUSY, KELTO_IOERR, KELTO_FULL,
 *         KELTO_ABORT...: the changes were rolled back), or of the rollback;
 *         the handle is closed all the same.
 * @buffers Everything the handle handed out goes with it: its result, its
 *          error log, result copies, values and arrays. Record cursors stay
 *          allocated but answer KELTO_CORRUPT until kelto_kv_cursor_close().
 * @txn Ends it: commit or rollback, as above.
 * @threads Any thread, once no other thread uses the handle or will.
 */
KELTO_API int kelto_close(kelto *pDb);
/**
 * Configures the handle or reads from it, by verb (KELTO_CFG_*).
 *
 * @param pDb     the handle
 * @param iVerb   a KELTO_CFG_* verb; its arguments follow
 * @retval KELTO_OK      done
 * @retval KELTO_CORRUPT pDb is null or closed, or KELTO_CFG_READ_ERRORS got
 *                       a null text pointer
 * @retval KELTO_INVALID a page-cache limit below 256, a negative busy timeout,
 *                       a journal mode that is none, a negative log size
 * @retval KELTO_LOCKED  a journal mode asked for after the first access
 * @retval KELTO_NOMEM   KELTO_CFG_READ_ERRORS or KELTO_CFG_COPY_RESULT ran out
 *                       of memory
 * @retval KELTO_UNKNOWN an unknown verb
 * @buffers As each verb says: the error log and the engine name belong to the
 *          handle, a result copy to the caller until it is released.
 * @txn None.
 * @threads Any thread: calls on one handle take turns.
 */
KELTO_API int kelto_config(kelto *pDb, int iVerb, ...);
/**
 * Runs command text: one or more commands separated by ";".
 *
 * Each command is looked up by its exact name, given its words as typed
 * arguments (numbers become integers or reals, the rest strings) and run.
 * Before each command the handle's result is reset to null; after each
 * command that did not abort, the output consumer (KELTO_CFG_RESULT_CONSUMER)
 * is called with its result. The first command that fails stops the text.
 *
 * A command's own failure (wrong arguments, a record that could not be
 * stored, a commit that failed) does not fail the call: the command logs a
 * line and gives its fallback result, usually false or null. Only a command
 * or consumer that asks for KELTO_ABORT stops the text with a failure.
 *
 * @param pDb     the handle
 * @param zText   the command text
 * @param nLen    its length in bytes; negative: up to its NUL
 * @retval KELTO_OK      every command ran
 * @retval KELTO_CORRUPT pDb is null or closed
 * @retval KELTO_INVALID zText is null, or a command begins with a number
 * @retval KELTO_UNKNOWN a command name that is not registered
 * @retval KELTO_ABORT   a command or the consumer asked to stop
 * @retval KELTO_NOMEM   out of memory
 * @buffers zText is read during the call only; it may even be the handle's
 *          own result or error log. The result stays the handle's (see
 *          kelto_exec_result()).
 * @txn A command that changes data starts a write transaction when none is
 *      open; it lasts until a commit or a rollback (the commands "COMMIT" and
 *      "ROLLBACK" among them) or kelto_close(). Outside a transaction the
 *      whole text reads under one shared lock, given up when the call returns.
 * @threads Any thread: calls on one handle take turns. A command may run text
 *          on its own handle from inside its call.
 */
KELTO_API int kelto_exec(kelto *pDb, const char *zText, int nLen);
/**
 * Formats command text and runs it as kelto_exec() does.
 *
 * The format takes printf-style directives: flags `- + # 0` and blank, a width
 * and a precision (or `*`), the length modifiers `l`, `ll` and `q` (64-bit),
 * and the conversions `d i u x X o c s f e E g G p n %`, plus `B` (base-2
 * digits). `%.Ns` takes exactly N bytes of its argument, NUL bytes included;
 * a null `%s` argument prints a blank. `%z` is for the library's own use.
 *
 * @param pDb      the handle
 * @param zFormat  the format text
 * @retval KELTO_OK      every command ran
 * @retval KELTO_CORRUPT pDb is null or closed
 * @retval KELTO_INVALID zFormat is null
 * @retval KELTO_NOMEM   the text could not be made whole (nothing runs)
 * @retval others any result of kelto_exec().
 * @buffers zFormat and the arguments are read during the call only; the text
 *          is made in the handle's memory and freed before the call returns.
 * @txn As kelto_exec().
 * @threads Any thread: calls on one handle take turns.
 */
KELTO_API int kelto_exec_fmt(kelto *pDb, const char *zFormat, ...);
/**
 * The result of the command that ran last.
 *
 * @param pDb     the handle
 * @param ppOut   receives the handle's result value (null after open and
 *                before each command); may be null
 * @retval KELTO_OK      done
 * @retval KELTO_CORRUPT pDb is null or closed
 * @buffers The value belongs to the handle: valid until the next command runs
 *          on the handle or the handle closes. Reading it with a
 *          kelto_value_to_* function converts it in place. KELTO_CFG_COPY_RESULT
 *          makes a copy that lasts.
 * @txn None.
 * @threads Any thread: calls on one handle take turns; the value is read by
 *          the thread that ran the command, before its next call on the handle.
 */
KELTO_API int kelto_exec_result(kelto *pDb, kelto_value **ppOut);
/**
 * Starts a write transaction now, rather than at the first change.
 *
 * On a file database it takes the reserved lock (one writer at a time),
 * waiting as the busy settings allow; another writer's commit during the wait
 * is taken in, so the transaction starts on the latest state. Call it before a
 * read-modify-write ("INCR", an update that depends on what was read). Nothing
 * to do when a write transaction is open or for an in-memory database.
 *
 * @param pDb     the handle
 * @retval KELTO_OK      a write transaction is open
 * @retval KELTO_CORRUPT pDb is null or closed, or the file is not a database
 * @retval KELTO_BUSY    another writer kept the lock past the busy wait, or the
 *                       handle is in a read transaction while another writes
 * @retval KELTO_IOERR   the file could not be opened or read
 * @retval KELTO_NOMEM   out of memory
 * @buffers None.
 * @txn Starts a write transaction, ended by kelto_commit(), kelto_rollback()
 *      or kelto_close(). Inside a read transaction the view stays as it was.
 * @threads Any thread: calls on one handle take turns.
 */
KELTO_API int kelto_begin(kelto *pDb);
/**
 * Starts a read transaction on a file database.
 *
 * The handle keeps its shared lock, and every call sees the same committed
 * state, until kelto_commit() or kelto_rollback() ends it (a write inside it
 * turns it into a write transaction). Without one, a handle outside a write
 * transaction lets go of the file when each call returns and sees the latest
 * commit at its next call. Writers' commits wait for the lock meanwhile: keep
 * read transactions short. Nothing to do for an in-memory database.
 *
 * @param pDb     the handle
 * @retval KELTO_OK      the read transaction is open
 * @retval KELTO_CORRUPT pDb is null or closed, or the file is not a database
 * @retval KELTO_BUSY    the shared lock could not be had within the busy wait
 * @retval KELTO_IOERR   the file could not be opened or read
 * @retval KELTO_NOMEM   out of memory
 * @buffers None.
 * @txn Starts a read transaction (nothing changes inside a write
 *      transaction).
 * @threads Any thread: calls on one handle take turns.
 */
KELTO_API int kelto_begin_read(kelto *pDb);
/**
 * Commits the handle's transaction.
 *
 * Writes the changed pages under the exclusive lock, syncs the file and
 * deletes the journal: the changes are durable when it returns KELTO_OK. It
 * waits for readers that are inside a call as the busy settings allow. Ends a
 * read transaction too; with no transaction open there is nothing to do.
 *
 * @param pDb     the handle
 * @retval KELTO_OK      committed (or nothing to commit)
 * @retval KELTO_CORRUPT pDb is null or closed
 * @retval KELTO_BUSY    a reader stayed past the busy wait; nothing reached
 *                       the database file: the transaction stays open and
 *                       kelto_commit() may be called again
 * @retval KELTO_ABORT   the table store's commit hook failed, or an earlier
 *                       commit failed after touching the file: only
 *                       kelto_rollback() ends the transaction now
 * @retval KELTO_IOERR   writing, syncing or deleting failed: roll back
 * @retval KELTO_FULL    the disk is full: roll back
 * @retval KELTO_NOMEM   out of memory
 * @buffers None.
 * @txn Ends the transaction on success; on failure it stays open (see above),
 *      and kelto_close() will roll it back.
 * @threads Any thread: calls on one handle take turns.
 */
KELTO_API int kelto_commit(kelto *pDb);
/**
 * Rolls the handle's transaction back.
 *
 * Copies the journaled pages back and deletes the journal, then sets the
 * storage engine up afresh from the file; hashes, sets and lists are read
 * again from their records. Record cursors in the middle of a walk answer
 * KELTO_ABORT until kelto_kv_cursor_first(). Ends a read transaction too. An
 * in-memory database keeps its changes: it has no journal to undo them from.
 *
 * @param pDb     the handle
 * @retval KELTO_OK      rolled back (or nothing to undo)
 * @retval KELTO_CORRUPT pDb is null or closed
 * @retval others the failure of playing the journal back (KELTO_IOERR,
 *         KELTO_BUSY...) or of setting the engine up again (KELTO_NOMEM); the
 *         journal then stays on disk for the next opener, and kelto_close()
 *         tries again.
 * @buffers None.
 * @txn Ends the transaction.
 * @threads Any thread: calls on one handle take turns.
 */
KELTO_API int kelto_rollback(kelto *pDb);
/**
 * Checkpoints the write-ahead log of a WAL-mode database.
 *
 * Copies the newest committed version of every logged page into the database
 * file (none that a reader's snapshot still needs) and syncs it; when no
 * reader uses the log any more, the log starts again from its beginning. The
 * writer lock is taken for it, so another handle's open write transaction makes
 * it wait as the busy settings allow. Nothing to do in rollback mode or for an
 * in-memory database.
 *
 * @param pDb     the handle
 * @retval KELTO_OK      checkpointed (as far as readers allow), or nothing to do
 * @retval KELTO_CORRUPT pDb is null or closed
 * @retval KELTO_LOCKED  a WAL-mode handle has a transaction open: end it first
 * @retval KELTO_BUSY    another handle held the writer lock past the busy wait
 * @retval KELTO_IOERR   reading the log or writing or syncing the database
 *                       file failed; the log keeps every page
 * @retval KELTO_NOMEM   out of memory
 * @buffers None.
 * @txn None: it needs none open, and opens none.
 * @threads Any thread: calls on one handle take turns.
 */
KELTO_API int kelto_checkpoint(kelto *pDb);

/** @} */

/* ========================================================= library */

/**
 * @addtogroup library
 * @{
 */

/**
 * Configures the library before it starts, by verb (KELTO_LIBCFG_*).
 *
 * @param iVerb  a KELTO_LIBCFG_* verb (5 is reserved and does nothing); its
 *               arguments follow
 * @retval KELTO_OK      done
 * @retval KELTO_LOCKED  the library is initialised
 * @retval KELTO_INVALID invalid arguments, as each verb says
 * @retval KELTO_ABORT   the allocator's xInit failed
 * @retval KELTO_NOMEM   an engine could not be registered
 * @retval KELTO_CORRUPT an unknown verb
 * @buffers The tables given (allocator, OS layer, engine) are kept, not
 *          copied: they must stay valid until kelto_lib_shutdown().
 * @txn None.
 * @threads Any thread, under the library's lock.
 */
KELTO_API int kelto_lib_config(int iVerb, ...);
/**
 * Starts the library: the allocator (the default one unless the host chose
 * one), the OS layer, the storage engines "mem" and "hash", the page size and,
 * in the multi-thread mode, the locks. kelto_open() calls it when needed; a
 * second call does nothing.
 *
 * @retval KELTO_OK    the library runs
 * @retval KELTO_NOMEM out of memory (the library stays uninitialised; a later
 *                     call tries again)
 * @retval KELTO_ABORT the allocator's xInit failed
 * @buffers None.
 * @txn None.
 * @threads Any thread, under the library's lock.
 */
KELTO_API int kelto_lib_init(void);
/**
 * Shuts the library down: closes every handle still open as kelto_close()
 * does (commit, or rollback as asked or when the commit fails, ignoring the
 * results), then frees all the library's memory. Afterwards the library may
 * be configured and started again. Nothing to do when it is not running.
 *
 * @retval KELTO_OK always
 * @buffers Every handle, value, result copy and record cursor is freed; none
 *          may be used afterwards (kelto_kv_cursor_close() of an old cursor
 *          answers KELTO_CORRUPT).
 * @txn Ends the transaction of every open handle.
 * @threads Any thread, while no other thread is in a call on any handle.
 */
KELTO_API int kelto_lib_shutdown(void);
/**
 * Whether the library takes locks.
 *
 * @return 1 in the multi-thread mode (the default), 0 after
 *         KELTO_LIBCFG_SINGLE_THREAD
 * @buffers None.
 * @txn None.
 * @threads Any thread, at any time.
 */
KELTO_API int kelto_lib_is_threadsafe(void);
/**
 * The library's version.
 *
 * @return "1.2.6" (major.minor.patch; one ABI per major version)
 * @buffers Static text, never freed.
 * @txn None.
 * @threads Any thread, at any time.
 */
KELTO_API const char *kelto_lib_version(void);
/**
 * The library's signature.
 *
 * @return "kelto/" followed by the version
 * @buffers Static text, never freed.
 * @txn None.
 * @threads Any thread, at any time.
 */
KELTO_API const char *kelto_lib_signature(void);
/**
 * The identification of the library's source.
 *
 * @return "kelto:" followed by 40 hexadecimal digits
 * @buffers Static text, never freed.
 * @txn None.
 * @threads Any thread, at any time.
 */
KELTO_API const char *kelto_lib_ident(void);
/**
 * The library's copyright line.
 *
 * @return the copyright text
 * @buffers Static text, never freed.
 * @txn None.
 * @threads Any thread, at any time.
 */
KELTO_API const char *kelto_lib_copyright(void);
/**
 * Fills a buffer with random lower-case letters "a" to "z", from the handle's
 * random generator.
 *
 * @param pDb     the handle
 * @param zBuf    the buffer
 * @param nLen    the number of letters, at least 3; no NUL is added
 * @retval KELTO_OK      zBuf holds nLen letters
 * @retval KELTO_CORRUPT pDb is null or closed
 * @retval KELTO_INVALID zBuf is null or nLen is below 3
 * @buffers zBuf is the caller's; nLen bytes of it are written.
 * @txn None.
 * @threads Any thread: calls on one handle take turns.
 */
KELTO_API int kelto_util_random_string(kelto *pDb, char *zBuf, unsigned int nLen);
/**
 * A random number from the handle's random generator.
 *
 * @param pDb     the handle
 * @return an unsigned 32-bit random number; 0 when pDb is null or closed
 * @buffers None.
 * @txn None.
 * @threads Any thread: calls on one handle take turns.
 */
KELTO_API unsigned int kelto_util_random_num(kelto *pDb);

/** @} */

/* ========================================================= commands */

/**
 * @defgroup commands Commands and their call context
 * Commands of the host's own, and what a command may do during its call.
 *
 * A command is a function `int xCmd(kelto_context *pCtx, int argc,
 * kelto_value **argv)` registered under a name. It receives its arguments as
 * values, sets its result with a kelto_result_* function (the result is null
 * otherwise), may log lines, make temporary values and reach the records
 * through its context, and returns KELTO_OK; KELTO_ABORT stops the rest of the
 * command text, and any other return is ignored.
 *
 * Everything a command receives lives only as long as its call: the context,
 * the arguments (argv[0] to argv[argc - 1], never null; argv itself is never
 * null) and the temporary values. The context's functions are called by the
 * thread running the command, during the call, and run under the handle's
 * lock.
 * @{
 */

/**
 * Registers a command on the handle, or replaces the function and user data
 * of the command of that name (which keeps its place in "CMD_LIST"; its aux
 * data stack starts empty again). Built-in commands may be replaced too.
 * Names are matched exactly (case-sensitive).
 *
 * @param pDb        the handle
 * @param zName      the command's name, NUL-terminated
 * @param xCmd       the command's function
 * @param pUserData  handed to the command through kelto_context_user_data()
 * @retval KELTO_OK      registered
 * @retval KELTO_CORRUPT pDb is null or closed, or zName or xCmd is null
 * @retval KELTO_NOMEM   out of memory
 * @buffers zName is copied; pUserData is the caller's and is only handed back.
 * @txn None.
 * @threads Any thread: calls on one handle take turns (also from inside a
 *          command).
 */
KELTO_API int kelto_register_command(kelto *pDb, const char *zName,
                                     int (*xCmd)(kelto_context *, int argc, kelto_value **argv),
                                     void *pUserData);
/**
 * Deletes a command from the handle. A command may delete itself while it
 * runs: its call ends normally.
 *
 * @param pDb     the handle
 * @param zName   the command's name, NUL-terminated
 * @retval KELTO_OK       deleted
 * @retval KELTO_CORRUPT  pDb is null or closed, or zName is null
 * @retval KELTO_NOTFOUND no command of that name
 * @buffers zName is read during the call only.
 * @txn None.
 * @threads Any thread: calls on one handle take turns (also from inside a
 *          command).
 */
KELTO_API int kelto_delete_command(kelto *pDb, const char *zName);

/**
 * Appends a line to the handle's error log: the command's name, ": ", the
 * kind ("-Error-", "-Warning-" or "-Notice-"), a blank and the message, as in
 * "SET: -Error- Missing key/value pair". Logging does not make the command
 * fail.
 *
 * @param pCtx   the call context
 * @param iKind  KELTO_MSG_ERROR, KELTO_MSG_WARNING or KELTO_MSG_NOTICE (any
 *               other value counts as an error)
 * @param zMsg   the message, NUL-terminated; null logs nothing
 * @retval KELTO_OK always (a log that cannot grow keeps what fitted)
 * @buffers zMsg is copied into the log.
 * @txn None.
 * @threads The thread running the command, during its call.
 */
KELTO_API int kelto_context_throw_error(kelto_context *pCtx, int iKind, const char *zMsg);
/**
 * Appends a formatted line to the handle's error log, as
 * kelto_context_throw_error() does; the text follows the kind directly (no
 * blank between them). The format is that of kelto_exec_fmt().
 *
 * @param pCtx     the call context
 * @param iKind    KELTO_MSG_ERROR, KELTO_MSG_WARNING or KELTO_MSG_NOTICE
 * @param zFormat  the format text; null logs nothing
 * @retval KELTO_OK always
 * @buffers zFormat and its arguments are read during the call only.
 * @txn None.
 * @threads The thread running the command, during its call.
 */
KELTO_API int kelto_context_throw_error_format(kelto_context *pCtx, int iKind, const char *zFormat,
                                               ...);
/**
 * The user data the command was registered with.
 *
 * @param pCtx  the call context
 * @return the pointer given to kelto_register_command() (for built-in commands:
 *         the handle)
 * @buffers The pointer is the host's, only handed back.
 * @txn None.
 * @threads The thread running the command, during its call.
 */
KELTO_API void *kelto_context_user_data(kelto_context *pCtx);
/**
 * Pushes a pointer on the command's aux data stack, which lasts from call to
 * call of the command (until it is registered again, deleted, or the handle
 * closes).
 *
 * @param pCtx       the call context
 * @param pUserData  the pointer
 * @retval KELTO_OK    pushed
 * @retval KELTO_NOMEM out of memory
 * @buffers The pointer is the host's: the stack keeps it, never what it
 *          points to.
 * @txn None.
 * @threads The thread running the command, during its call.
 */
KELTO_API int kelto_context_push_aux_data(kelto_context *pCtx, void *pUserData);
/**
 * The pointer on top of the command's aux data stack, left there.
 *
 * @param pCtx  the call context
 * @return the top pointer, or null for an empty stack
 * @buffers The pointer is the host's.
 * @txn None.
 * @threads The thread running the command, during its call.
 */
KELTO_API void *kelto_context_peek_aux_data(kelto_context *pCtx);
/**
 * Takes the pointer on top of the command's aux data stack off it.
 *
 * @param pCtx  the call context
 * @return the top pointer, or null for an empty stack
 * @buffers The pointer is the host's.
 * @txn None.
 * @threads The thread running the command, during its call.
 */
KELTO_API void *kelto_context_pop_aux_data(kelto_context *pCtx);
/**
 * A new temporary value, null, for the command to fill (an array element, a
 * result to build).
 *
 * @param pCtx  the call context
 * @return the value, or null when out of memory
 * @buffers The value belongs to the call: it is released when the command
 *          returns (or earlier by kelto_context_release_value()). Keep a copy
 *          (kelto_result_value(), kelto_array_insert()) to keep its content.
 * @txn None.
 * @threads The thread running the command, during its call.
 */
KELTO_API kelto_value *kelto_context_new_scalar(kelto_context *pCtx);
/**
 * A new temporary value holding an empty array.
 *
 * @param pCtx  the call context
 * @return the value, or null when out of memory
 * @buffers As kelto_context_new_scalar(): released when the command returns.
 *          The array itself lives as long as a value refers to it (the result,
 *          an element of another array).
 * @txn None.
 * @threads The thread running the command, during its call.
 */
KELTO_API kelto_value *kelto_context_new_array(kelto_context *pCtx);
/**
 * Releases a temporary value before the command returns. A value that was not
 * made by this call's kelto_context_new_scalar() or kelto_context_new_array()
 * is left alone.
 *
 * @param pCtx    the call context
 * @param pValue  the value; null does nothing
 * @buffers pValue may not be used afterwards.
 * @txn None.
 * @threads The thread running the command, during its call.
 */
KELTO_API void kelto_context_release_value(kelto_context *pCtx, kelto_value *pValue);
/**
 * A random number from the handle's random generator.
 *
 * @param pCtx  the call context
 * @return an unsigned 32-bit random number
 * @buffers None.
 * @txn None.
 * @threads The thread running the command, during its call.
 */
KELTO_API unsigned int kelto_context_random_num(kelto_context *pCtx);
/**
 * Fills a buffer with random lower-case letters "a" to "z".
 *
 * @param pCtx  the call context
 * @param zBuf  the buffer
 * @param nLen  the number of letters, at least 3; no NUL is added
 * @retval KELTO_OK      zBuf holds nLen letters
 * @retval KELTO_CORRUPT nLen is below 3
 * @retval KELTO_INVALID zBuf is null
 * @buffers zBuf is the caller's; nLen bytes of it are written.
 * @txn None.
 * @threads The thread running the command, during its call.
 */
KELTO_API int kelto_context_random_string(kelto_context *pCtx, char *zBuf, int nLen);

/**
 * Sets the command's result to an integer.
 *
 * @param pCtx    the call context
 * @param iValue  the integer
 * @retval KELTO_OK always
 * @buffers None.
 * @txn None.
 * @threads The thread running the command, during its call.
 */
KELTO_API int kelto_result_int(kelto_context *pCtx, int iValue);
/**
 * Sets the command's result to a 64-bit integer.
 *
 * @param pCtx    the call context
 * @param iValue  the integer
 * @retval KELTO_OK always
 * @buffers None.
 * @txn None.
 * @threads The thread running the command, during its call.
 */
KELTO_API int kelto_result_int64(kelto_context *pCtx, kelto_int64 iValue);
/**
 * Sets the command's result to a boolean.
 *
 * @param pCtx   the call context
 * @param iBool  0 for false, anything else for true
 * @retval KELTO_OK always
 * @buffers None.
 * @txn None.
 * @threads The thread running the command, during its call.
 */
KELTO_API int kelto_result_bool(kelto_context *pCtx, int iBool);
/**
 * Sets the command's result to a real; a real that is exactly a 64-bit
 * integer (not the extreme ones) becomes that integer.
 *
 * @param pCtx    the call context
 * @param rValue  the real
 * @retval KELTO_OK always
 * @buffers None.
 * @txn None.
 * @threads The thread running the command, during its call.
 */
KELTO_API int kelto_result_double(kelto_context *pCtx, double rValue);
/**
 * Sets the command's result to null.
 *
 * @param pCtx  the call context
 * @retval KELTO_OK always
 * @buffers None.
 * @txn None.
 * @threads The thread running the command, during its call.
 */
KELTO_API int kelto_result_null(kelto_context *pCtx);
/**
 * Makes the command's result a string and appends bytes to it: a result that
 * is a string already is extended, any other becomes an empty string first.
 * When memory runs out, the command's result becomes null and "Out of memory"
 * is logged after the call, so that a cut string never passes for the answer.
 *
 * @param pCtx     the call context
 * @param zString  the bytes; null appends nothing
 * @param nLen     their number; negative: up to the NUL
 * @retval KELTO_OK always (out of memory shows as above)
 * @buffers The bytes are copied.
 * @txn None.
 * @threads The thread running the command, during its call.
 */
KELTO_API int kelto_result_string(kelto_context *pCtx, const char *zString, int nLen);
/**
 * Makes the command's result a string, as kelto_result_string() does, and
 * appends formatted text to it (the format of kelto_exec_fmt()).
 *
 * @param pCtx     the call context
 * @param zFormat  the format text; null appends nothing
 * @return the number of bytes the format produced (not a result code)
 * @buffers zFormat and its arguments are read during the call only.
 * @txn None.
 * @threads The thread running the command, during its call.
 */
KELTO_API int kelto_result_string_format(kelto_context *pCtx, const char *zFormat, ...);
/**
 * Sets the command's result to a copy of a value: strings are copied, arrays
 * shared (the result then refers to the same array).
 *
 * @param pCtx    the call context
 * @param pValue  the value (an argument, a temporary, an element); null sets
 *                the result to null
 * @retval KELTO_OK    done
 * @retval KELTO_NOMEM a string could not be copied whole (the result becomes
 *                     null after the call, and "Out of memory" is logged)
 * @buffers pValue stays the caller's; the result does not refer to it.
 * @txn None.
 * @threads The thread running the command, during its call.
 */
KELTO_API int kelto_result_value(kelto_context *pCtx, kelto_value *pValue);

/** @} */

/* ========================================================= raw records */

/**
 * @defgroup records Raw records
 * Storing, appending, fetching and deleting records by key, from the host
 * (kelto_kv_*) or from a command (kelto_context_kv_*, which act on the
 * command's handle exactly like their twins).
 *
 * A key is at least one byte: a negative key length means text up to its NUL,
 * and a null key or a length that resolves to 0 is refused with KELTO_EMPTY
 * ("Empty key" is logged). Data may be empty. Hashes, sets and lists are kept
 * as records under keys that begin with "kt": keep plain keys away from that
 * prefix.
 *
 * Failures that every function of this group may return besides its own:
 * KELTO_CORRUPT (a bad or closed handle, or a damaged file), KELTO_BUSY (a
 * lock another handle holds, past the busy wait; a write that waited for
 * another writer who committed meanwhile fails with nothing of it made),
 * KELTO_IOERR and KELTO_NOMEM (the file could not be read, out of memory),
 * KELTO_NOTIMPLEMENTED (the engine lacks the method; logged).
 *
 * Reads run under the handle's view (see @ref txn): outside a transaction
 * they take the shared lock for the call and give it up when it returns.
 * Writes start a write transaction when none is open.
 * @{
 */

/**
 * Stores a record, replacing the data of a record with the same key.
 *
 * @param pDb       the handle
 * @param pKey      the key
 * @param nKeyLen   its length; negative: up to its NUL
 * @param pData     the data; may be null when nDataLen is 0
 * @param nDataLen  its length
 * @retval KELTO_OK      stored
 * @retval KELTO_EMPTY   an empty key
 * @retval KELTO_INVALID a negative nDataLen, or null data of non-zero length
 * @retval KELTO_FULL    the disk is full
 * @retval KELTO_LIMIT   the record is too large for the engine
 * @retval others the failures of every raw-record function (see @ref records)
 * @buffers pKey and pData are copied; the caller keeps them.
 * @txn Starts a write transaction when none is open.
 * @threads Any thread: calls on one handle take turns.
 */
KELTO_API int kelto_kv_store(kelto *pDb, const void *pKey, int nKeyLen, const void *pData,
                             kelto_int64 nDataLen);
/**
 * Appends data to a record's data, or creates the record.
 *
 * @param pDb       the handle
 * @param pKey      the key
 * @param nKeyLen   its length; negative: up to its NUL
 * @param pData     the data to append; may be null when nDataLen is 0
 * @param nDataLen  its length
 * @retval KELTO_OK      appended
 * @retval KELTO_EMPTY   an empty key
 * @retval KELTO_INVALID a negative nDataLen, or null data of non-zero length
 * @retval KELTO_FULL    the disk is full
 * @retval KELTO_LIMIT   the record grew too large for the engine
 * @retval others the failures of every raw-record function (see @ref records)
 * @buffers pKey and pData are copied; the caller keeps them.
 * @txn Starts a write transaction when none is open.
 * @threads Any thread: calls on one handle take turns.
 */
KELTO_API int kelto_kv_append(kelto *pDb, const void *pKey, int nKeyLen, const void *pData,
                              kelto_int64 nDataLen);
/**
 * Stores a record whose data is formatted text (the format of
 * kelto_exec_fmt()), as kelto_kv_store() does.
 *
 * @param pDb      the handle
 * @param pKey     the key
 * @param nKeyLen  its length; negative: up to its NUL
 * @param zFormat  the format text; null stores empty data
 * @retval KELTO_OK    stored
 * @retval KELTO_NOMEM the text could not be made whole (nothing is stored)
 * @retval others any result of kelto_kv_store().
 * @buffers pKey, zFormat and the arguments are read during the call only.
 * @txn Starts a write transaction when none is open.
 * @threads Any thread: calls on one handle take turns.
 */
KELTO_API int kelto_kv_store_fmt(kelto *pDb, const void *pKey, int nKeyLen, const char *zFormat,
                                 ...);
/**
 * Appends formatted text (the format of kelto_exec_fmt()) to a record's data,
 * as kelto_kv_append() does.
 *
 * @param pDb      the handle
 * @param pKey     the key
 * @param nKeyLen  its length; negative: up to its NUL
 * @param zFormat  the format text; null appends nothing
 * @retval KELTO_OK    appended
 * @retval KELTO_NOMEM the text could not be made whole (nothing is appended)
 * @retval others any result of kelto_kv_append().
 * @buffers pKey, zFormat and the arguments are read during the call only.
 * @txn Starts a write transaction when none is open.
 * @threads Any thread: calls on one handle take turns.
 */
KELTO_API int kelto_kv_append_fmt(kelto *pDb, const void *pKey, int nKeyLen, const char *zFormat,
                                  ...);
/**
 * Fetches a record's data into the caller's buffer, or its length.
 *
 * With a null pBuf, stores the data's length in *pBufLen. Otherwise copies the
 * data into pBuf, whose capacity *pBufLen gives, and stores the number of
 * bytes copied there. Data longer than the buffer is cut to it, and the
 * result may still be KELTO_OK: ask the length first to know it fits.
 *
 * @param pDb      the handle
 * @param pKey     the key
 * @param nKeyLen  its length; negative: up to its NUL
 * @param pBuf     the buffer, or null for the length
 * @param pBufLen  in: the buffer's capacity; out: the bytes copied, or the
 *                 data's length
 * @retval KELTO_OK       copied (possibly cut), or the length stored
 * @retval KELTO_NOTFOUND no record with that key; *pBufLen is left alone
 * @retval KELTO_NOROOM   a non-empty record and no room left in the buffer
 * @retval KELTO_EMPTY    an empty key
 * @retval KELTO_INVALID  pBufLen is null
 * @retval others the failures of every raw-record function (see @ref records)
 * @buffers pBuf and pBufLen are the caller's; at most the capacity is
 *          written. pKey is read during the call only.
 * @txn Reads under the handle's view; starts no transaction.
 * @threads Any thread: calls on one handle take turns.
 */
KELTO_API int kelto_kv_fetch(kelto *pDb, const void *pKey, int nKeyLen, void *pBuf,
                             kelto_int64 *pBufLen);
/**
 * Delivers a record's data to a consumer, in one or more chunks, or only
 * tells whether the record exists.
 *
 * @param pDb        the handle
 * @param pKey       the key
 * @param nKeyLen    its length; negative: up to its NUL
 * @param xConsumer  receives the data; null: only look the record up
 * @param pUserData  handed to the consumer
 * @retval KELTO_OK       delivered (or the record exists)
 * @retval KELTO_NOTFOUND no record with that key
 * @retval KELTO_EMPTY    an empty key
 * @retval KELTO_ABORT    the consumer stopped the delivery (the in-memory
 *                        engine returns the consumer's own value instead)
 * @retval others the failures of every raw-record function (see @ref records)
 * @buffers Each chunk is valid only during the consumer's call. pKey is read
 *          during the call only.
 * @txn Reads under the handle's view; starts no transaction. The consumer
 *      runs inside the call, under the same view.
 * @threads Any thread: calls on one handle take turns; the consumer runs on
 *          the calling thread.
 */
KELTO_API int kelto_kv_fetch_callback(kelto *pDb, const void *pKey, int nKeyLen,
                                      kelto_kv_consumer xConsumer, void *pUserData);
/**
 * Deletes a record. Record cursors standing on it move on to the record that
 * followed it.
 *
 * @param pDb      the handle
 * @param pKey     the key
 * @param nKeyLen  its length; negative: up to its NUL
 * @retval KELTO_OK       deleted
 * @retval KELTO_NOTFOUND no record with that key
 * @retval KELTO_EMPTY    an empty key
 * @retval others the failures of every raw-record function (see @ref records)
 * @buffers pKey is read during the call only.
 * @txn Starts a write transaction when none is open.
 * @threads Any thread: calls on one handle take turns.
 */
KELTO_API int kelto_kv_delete(kelto *pDb, const void *pKey, int nKeyLen);
/**
 * Configures the storage engine, by verb (KELTO_KV_CONFIG_*). A function set
 * here is set again whenever the engine is set up afresh (after a rollback,
 * or another handle's commit).
 *
 * @param pDb     the handle
 * @param iVerb   a KELTO_KV_CONFIG_* verb; its argument follows
 * @retval KELTO_OK             done
 * @retval KELTO_CORRUPT        pDb is null or closed
 * @retval KELTO_LOCKED         a hash function once the store holds a record
 * @retval KELTO_UNKNOWN        an unknown verb
 * @retval KELTO_NOTIMPLEMENTED the engine has no configuration
 * @buffers The functions given are kept, not copied: they must stay valid
 *          while the handle is open.
 * @txn None: it does not open the file.
 * @threads Any thread: calls on one handle take turns.
 */
KELTO_API int kelto_kv_config(kelto *pDb, int iVerb, ...);

/**
 * kelto_kv_store() on the command's handle, from inside a command.
 *
 * @param pCtx      the call context
 * @param pKey      the key
 * @param nKeyLen   its length; negative: up to its NUL
 * @param pData     the data; may be null when nDataLen is 0
 * @param nDataLen  its length
 * @return as kelto_kv_store()
 * @buffers pKey and pData are copied.
 * @txn Starts a write transaction when none is open.
 * @threads The thread running the command, during its call.
 */
KELTO_API int kelto_context_kv_store(kelto_context *pCtx, const void *pKey, int nKeyLen,
                                     const void *pData, kelto_int64 nDataLen);
/**
 * kelto_kv_append() on the command's handle, from inside a command.
 *
 * @param pCtx      the call context
 * @param pKey      the key
 * @param nKeyLen   its length; negative: up to its NUL
 * @param pData     the data to append; may be null when nDataLen is 0
 * @param nDataLen  its length
 * @return as kelto_kv_append()
 * @buffers pKey and pData are copied.
 * @txn Starts a write transaction when none is open.
 * @threads The thread running the command, during its call.
 */
KELTO_API int kelto_context_kv_append(kelto_context *pCtx, const void *pKey, int nKeyLen,
                                      const void *pData, kelto_int64 nDataLen);
/**
 * kelto_kv_store_fmt() on the command's handle, from inside a command.
 *
 * @param pCtx     the call context
 * @param pKey     the key
 * @param nKeyLen  its length; negative: up to its NUL
 * @param zFormat  the format text
 * @return as kelto_kv_store_fmt()
 * @buffers pKey, zFormat and the arguments are read during the call only.
 * @txn Starts a write transaction when none is open.
 * @threads The thread running the command, during its call.
 */
KELTO_API int kelto_context_kv_store_fmt(kelto_context *pCtx, const void *pKey, int nKeyLen,
                                         const char *zFormat, ...);
/**
 * kelto_kv_append_fmt() on the command's handle, from inside a command.
 *
 * @param pCtx     the call context
 * @param pKey     the key
 * @param nKeyLen  its length; negative: up to its NUL
 * @param zFormat  the format text
 * @return as kelto_kv_append_fmt()
 * @buffers pKey, zFormat and the arguments are read during the call only.
 * @txn Starts a write transaction when none is open.
 * @threads The thread running the command, during its call.
 */
KELTO_API int kelto_context_kv_append_fmt(kelto_context *pCtx, const void *pKey, int nKeyLen,
                                          const char *zFormat, ...);
/**
 * kelto_kv_fetch() on the command's handle, from inside a command.
 *
 * @param pCtx     the call context
 * @param pKey     the key
 * @param nKeyLen  its length; negative: up to its NUL
 * @param pBuf     the buffer, or null for the length
 * @param pBufLen  in: the buffer's capacity; out: the bytes copied, or the
 *                 data's length
 * @return as kelto_kv_fetch()
 * @buffers As kelto_kv_fetch().
 * @txn Reads under the handle's view; starts no transaction.
 * @threads The thread running the command, during its call.
 */
KELTO_API int kelto_context_kv_fetch(kelto_context *pCtx, const void *pKey, int nKeyLen, void *pBuf,
                                     kelto_int64 *pBufLen);
/**
 * kelto_kv_fetch_callback() on the command's handle, from inside a command.
 *
 * @param pCtx       the call context
 * @param pKey       the key
 * @param nKeyLen    its length; negative: up to its NUL
 * @param xConsumer  receives the data; null: only look the record up
 * @param pUserData  handed to the consumer
 * @return as kelto_kv_fetch_callback()
 * @buffers Each chunk is valid only during the consumer's call.
 * @txn Reads under the handle's view; starts no transaction.
 * @threads The thread running the command, during its call.
 */
KELTO_API int kelto_context_kv_fetch_callback(kelto_context *pCtx, const void *pKey, int nKeyLen,
                                              kelto_kv_consumer xConsumer, void *pUserData);
/**
 * kelto_kv_delete() on the command's handle, from inside a command.
 *
 * @param pCtx     the call context
 * @param pKey     the key
 * @param nKeyLen  its length; negative: up to its NUL
 * @return as kelto_kv_delete()
 * @buffers pKey is read during the call only.
 * @txn Starts a write transaction when none is open.
 * @threads The thread running the command, during its call.
 */
KELTO_API int kelto_context_kv_delete(kelto_context *pCtx, const void *pKey, int nKeyLen);

/** @} */

/* ========================================================= record cursors */

/**
 * @defgroup cursors Record cursors
 * Walking every record of a database.
 *
 * A record cursor walks every record of a database once, in the storage
 * engine's own order: creation order in memory, bucket by bucket in a file
 * (the order says nothing about the keys). Several cursors may walk one
 * handle at a time; each reads under the same file locks as the raw-record
 * functions, and keeps the shared lock from its opening until it is closed or
 * has walked past the last record: one walk sees one state.
 *
 * KELTO_OK means the cursor stands on a record; KELTO_DONE that it stands on
 * none (before the first step, past the last record, an empty database).
 * A record deleted under a cursor by any other means (kelto_kv_delete(), a
 * command, another cursor) moves that cursor on to the following record as
 * well, so a walk may delete what it visits. A rollback of the database
 * file's transaction ends every walk, as does a store that moves the record
 * under a cursor (the file engine moves records between buckets as it grows):
 * the cursor then answers KELTO_ABORT until kelto_kv_cursor_first(). Records
 * stored during a walk may or may not be visited, and in a file a store may
 * make the walk meet some records again. Closing the database leaves its
 * cursors without a database (KELTO_CORRUPT from everything but
 * kelto_kv_cursor_close()); close them before kelto_lib_shutdown().
 *
 * Every function runs under the lock of the cursor's handle, from any thread.
 * @{
 */

/** A record cursor (see @ref cursors). Opaque. */
typedef struct kelto_record_cursor kelto_record_cursor;

/**
 * Opens a new record cursor on the handle, standing before the first record.
 * The database file is opened first when needed.
 *
 * @param pDb       the handle
 * @param ppCursor  receives the cursor; null on failure
 * @retval KELTO_OK             the cursor is in *ppCursor
 * @retval KELTO_CORRUPT        pDb is null or closed, or the file is not a
 *                              database
 * @retval KELTO_INVALID        ppCursor is null
 * @retval KELTO_NOTIMPLEMENTED the engine lacks a method a walk needs
 * @retval KELTO_BUSY           the shared lock could not be had
 * @retval KELTO_IOERR          the file could not be opened or read
 * @retval KELTO_NOMEM          out of memory
 * @buffers The cursor belongs to the caller until kelto_kv_cursor_close(),
 *          also after its handle closed.
 * @txn Holds the handle's view (shared lock) from now until the cursor is
 *      closed or walked past its end.
 * @threads Any thread: calls on one handle take turns.
 */
KELTO_API int kelto_kv_cursor_open(kelto *pDb, kelto_record_cursor **ppCursor);
/**
 * Moves the cursor onto the first record, starting a walk afresh (a walk
 * ended by KELTO_ABORT too). It sees the latest commit.
 *
 * @param pCursor  the cursor
 * @retval KELTO_OK      on the first record
 * @retval KELTO_DONE    the database is empty
 * @retval KELTO_CORRUPT pCursor is not open, or its handle closed
 * @retval others a failure of reading (KELTO_BUSY, KELTO_IOERR, KELTO_NOMEM).
 * @buffers None.
 * @txn Takes the handle's view again when the walk had let it go.
 * @threads Any thread: runs under the lock of the cursor's handle.
 */
KELTO_API int kelto_kv_cursor_first(kelto_record_cursor *pCursor);
/**
 * Moves the cursor onto the following record (from before the first record:
 * onto the first one).
 *
 * @param pCursor  the cursor
 * @retval KELTO_OK      on a record
 * @retval KELTO_DONE    past the last record (the walk has ended)
 * @retval KELTO_ABORT   the walk was ended by a rollback or a moved record
 * @retval KELTO_CORRUPT pCursor is not open, or its handle closed
 * @retval others a failure of reading (KELTO_IOERR, KELTO_NOMEM).
 * @buffers None.
 * @txn Past the last record the cursor lets go of the handle's view.
 * @threads Any thread: runs under the lock of the cursor's handle.
 */
KELTO_API int kelto_kv_cursor_next(kelto_record_cursor *pCursor);
/**
 * Whether the cursor stands on a record.
 *
 * @param pCursor  the cursor
 * @return 1 while the cursor stands on a record, else 0 (also for a cursor
 *         that is not open)
 * @buffers None.
 * @txn None.
 * @threads Any thread: runs under the lock of the cursor's handle.
 */
KELTO_API int kelto_kv_cursor_valid(kelto_record_cursor *pCursor);
/**
 * Copies the current record's key into the caller's buffer, or gives its
 * length, as kelto_kv_fetch() does for data.
 *
 * @param pCursor  the cursor
 * @param pBuf     the buffer, or null for the length
 * @param pnLen    in: the buffer's capacity; out: the bytes copied, or the
 *                 key's length
 * @retval KELTO_OK      copied (possibly cut), or the length stored
 * @retval KELTO_DONE    the cursor stands on no record
 * @retval KELTO_ABORT   the walk was ended by a rollback or a moved record
 * @retval KELTO_NOROOM  no room left in the buffer
 * @retval KELTO_INVALID pnLen is null
 * @retval KELTO_CORRUPT pCursor is not open, or its handle closed
 * @buffers pBuf and pnLen are the caller's; at most the capacity is written.
 * @txn None.
 * @threads Any thread: runs under the lock of the cursor's handle.
 */
KELTO_API int kelto_kv_cursor_key(kelto_record_cursor *pCursor, void *pBuf, int *pnLen);
/**
 * Delivers the current record's key to a consumer, as
 * kelto_kv_fetch_callback() does for data.
 *
 * @param pCursor    the cursor
 * @param xConsumer  receives the key; null: only check the cursor stands on a
 *                   record
 * @param pUserData  handed to the consumer
 * @retval KELTO_OK      delivered
 * @retval KELTO_DONE    the cursor stands on no record
 * @retval KELTO_ABORT   the walk was ended, or the consumer stopped the
 *                       delivery
 * @retval KELTO_CORRUPT pCursor is not open, or its handle closed
 * @buffers Each chunk is valid only during the consumer's call.
 * @txn None.
 * @threads Any thread: runs under the lock of the cursor's handle; the
 *          consumer runs on the calling thread.
 */
KELTO_API int kelto_kv_cursor_key_callback(kelto_record_cursor *pCursor,
                                           kelto_kv_consumer xConsumer, void *pUserData);
/**
 * Copies the current record's data into the caller's buffer, or gives its
 * length, as kelto_kv_fetch() does.
 *
 * @param pCursor  the cursor
 * @param pBuf     the buffer, or null for the length
 * @param pnLen    in: the buffer's capacity; out: the bytes copied, or the
 *                 data's length
 * @retval KELTO_OK      copied (possibly cut), or the length stored
 * @retval KELTO_DONE    the cursor stands on no record
 * @retval KELTO_ABORT   the walk was ended by a rollback or a moved record
 * @retval KELTO_NOROOM  a non-empty record and no room left in the buffer
 * @retval KELTO_INVALID pnLen is null
 * @retval KELTO_CORRUPT pCursor is not open, or its handle closed
 * @buffers pBuf and pnLen are the caller's; at most the capacity is written.
 * @txn None.
 * @threads Any thread: runs under the lock of the cursor's handle.
 */
KELTO_API int kelto_kv_cursor_data(kelto_record_cursor *pCursor, void *pBuf, kelto_int64 *pnLen);
/**
 * Delivers the current record's data to a consumer, as
 * kelto_kv_fetch_callback() does.
 *
 * @param pCursor    the cursor
 * @param xConsumer  receives the data; null: only check the cursor stands on
 *                   a record
 * @param pUserData  handed to the consumer
 * @retval KELTO_OK      delivered
 * @retval KELTO_DONE    the cursor stands on no record
 * @retval KELTO_ABORT   the walk was ended, or the consumer stopped the
 *                       delivery
 * @retval KELTO_CORRUPT pCursor is not open, or its handle closed
 * @buffers Each chunk is valid only during the consumer's call.
 * @txn None.
 * @threads Any thread: runs under the lock of the cursor's handle; the
 *          consumer runs on the calling thread.
 */
KELTO_API int kelto_kv_cursor_data_callback(kelto_record_cursor *pCursor,
                                            kelto_kv_consumer xConsumer, void *pUserData);
/**
 * Deletes the current record; the cursor then stands on the record that
 * followed it. Other cursors on that record move on as well.
 *
 * @param pCursor  the cursor
 * @retval KELTO_OK             deleted; on the following record
 * @retval KELTO_DONE           deleted the last record; or the cursor stood on
 *                              no record, and nothing was deleted
 * @retval KELTO_ABORT          the walk was ended by a rollback or a moved
 *                              record
 * @retval KELTO_NOTIMPLEMENTED the engine cannot delete
 * @retval KELTO_CORRUPT        pCursor is not open, or its handle closed
 * @retval others a failure of writing (KELTO_BUSY, KELTO_IOERR, KELTO_FULL,
 *         KELTO_NOMEM).
 * @buffers None.
 * @txn Starts a write transaction when none is open.
 * @threads Any thread: runs under the lock of the cursor's handle.
 */
KELTO_API int kelto_kv_cursor_delete(kelto_record_cursor *pCursor);
/**
 * Closes and frees the cursor, also after its handle closed.
 *
 * @param pCursor  the cursor
 * @retval KELTO_OK      closed
 * @retval KELTO_CORRUPT pCursor is not an open cursor (or the library shut
 *                       down, which freed it)
 * @buffers pCursor may not be used afterwards.
 * @txn Lets go of the handle's view it held.
 * @threads Any thread: runs under the lock of the cursor's handle.
 */
KELTO_API int kelto_kv_cursor_close(kelto_record_cursor *pCursor);

/** @} */

#ifdef _WIN32
/**
 * @addtogroup plugins
 * @{
 */
/**
 * Text in the code page of the Win32 file functions to UTF-8 (Windows only).
 *
 * @param zText  the text, NUL-terminated
 * @return a UTF-8 copy, or null on failure
 * @buffers The copy comes from the process heap and belongs to the caller:
 *          release it with HeapFree(GetProcessHeap(), 0, copy).
 * @txn None.
 * @threads Any thread, at any time.
 */
KELTO_API char *kelto_win32_mbcs_to_utf8(const char *zText);
/** @} */
#endif

/* ========================================================= values */

/**
 * @defgroup values Values
 * Reading and setting the values that commands receive and produce.
 *
 * A value is null, a boolean, a 64-bit integer, a real, a string (bytes with a
 * length, NUL bytes allowed) or an array (see @ref arrays). The host never
 * makes a value of its own: it gets them from kelto_exec_result(),
 * KELTO_CFG_COPY_RESULT, a command's arguments, kelto_context_new_scalar()
 * and kelto_context_new_array(), or an array's elements; whoever hands one
 * out says how long it lives. The setters replace the content of a value;
 * the kelto_value_to_* functions convert the value in place to the type they
 * return, and it keeps that type afterwards.
 *
 * These functions take no lock: a value is used by one thread at a time, the
 * one it was handed to (see @ref threads). They start or end no transaction.
 * A null value pointer is not allowed.
 * @{
 */

/**
 * Sets the value to an integer.
 *
 * @param pVal    the value
 * @param iValue  the integer
 * @retval KELTO_OK always
 * @buffers The value's previous content is released (an array it referred to
 *          loses one reference).
 * @txn None.
 * @threads The thread the value was handed to; no lock.
 */
KELTO_API int kelto_value_int(kelto_value *pVal, int iValue);
/**
 * Sets the value to a 64-bit integer.
 *
 * @param pVal    the value
 * @param iValue  the integer
 * @retval KELTO_OK always
 * @buffers The value's previous content is released.
 * @txn None.
 * @threads The thread the value was handed to; no lock.
 */
KELTO_API int kelto_value_int64(kelto_value *pVal, kelto_int64 iValue);
/**
 * Sets the value to a boolean.
 *
 * @param pVal   the value
 * @param iBool  0 for false, anything else for true
 * @retval KELTO_OK always
 * @buffers The value's previous content is released.
 * @txn None.
 * @threads The thread the value was handed to; no lock.
 */
KELTO_API int kelto_value_bool(kelto_value *pVal, int iBool);
/**
 * Sets the value to null.
 *
 * @param pVal  the value
 * @retval KELTO_OK always
 * @buffers The value's previous content is released.
 * @txn None.
 * @threads The thread the value was handed to; no lock.
 */
KELTO_API int kelto_value_null(kelto_value *pVal);
/**
 * Sets the value to a real; a real that is exactly a 64-bit integer (not the
 * extreme ones) becomes that integer.
 *
 * @param pVal    the value
 * @param rValue  the real
 * @retval KELTO_OK always
 * @buffers The value's previous content is released.
 * @txn None.
 * @threads The thread the value was handed to; no lock.
 */
KELTO_API int kelto_value_double(kelto_value *pVal, double rValue);
/**
 * Makes the value a string and appends bytes to it: a string value is
 * extended, any other value becomes an empty string first. Out of memory
 * keeps the bytes that fitted (kelto_value_to_string() gives the length).
 *
 * @param pVal     the value
 * @param zString  the bytes (they may be the value's own); null appends
 *                 nothing
 * @param nLen     their number; negative: up to the NUL
 * @retval KELTO_OK always
 * @buffers The bytes are copied.
 * @txn None.
 * @threads The thread the value was handed to; no lock.
 */
KELTO_API int kelto_value_string(kelto_value *pVal, const char *zString, int nLen);
/**
 * Makes the value a string, as kelto_value_string() does, and appends
 * formatted text to it (the format of kelto_exec_fmt()). Out of memory keeps
 * what fitted.
 *
 * @param pVal     the value
 * @param zFormat  the format text
 * @retval KELTO_OK always
 * @buffers zFormat and its arguments are read during the call only.
 * @txn None.
 * @threads The thread the value was handed to; no lock.
 */
KELTO_API int kelto_value_string_format(kelto_value *pVal, const char *zFormat, ...);
/**
 * Empties a string value's bytes, keeping its type and its storage for
 * reuse; a value of another type is left as it is.
 *
 * @param pVal  the value
 * @retval KELTO_OK always
 * @buffers A pointer from kelto_value_to_string() no longer shows the text.
 * @txn None.
 * @threads The thread the value was handed to; no lock.
 */
KELTO_API int kelto_value_reset_string_cursor(kelto_value *pVal);
/**
 * Releases the value's content and leaves it null. The value itself stays
 * where it is (it belongs to whoever handed it out).
 *
 * @param pVal  the value
 * @retval KELTO_OK always
 * @buffers Owned bytes are freed; an array loses one reference and is freed
 *          with its last.
 * @txn None.
 * @threads The thread the value was handed to; no lock.
 */
KELTO_API int kelto_value_release(kelto_value *pVal);

/**
 * The value as an int, converting it in place to an integer first (see
 * kelto_value_to_int64()).
 *
 * @param pVal  the value
 * @return the low 32 bits of the integer
 * @buffers The value is now an integer: a string's bytes or an array
 *          reference are released.
 * @txn None.
 * @threads The thread the value was handed to; no lock.
 */
KELTO_API int kelto_value_to_int(kelto_value *pVal);
/**
 * The value as a boolean, converting it in place: a number is true when not
 * 0, an array when not empty, a string for "true", "on" or "yes" (in any
 * case) or any text with a byte other than "0" except "false"; null is false.
 *
 * @param pVal  the value
 * @return 1 or 0
 * @buffers The value is now a boolean: a string's bytes or an array reference
 *          are released.
 * @txn None.
 * @threads The thread the value was handed to; no lock.
 */
KELTO_API int kelto_value_to_bool(kelto_value *pVal);
/**
 * The value as a 64-bit integer, converting it in place: a real is truncated
 * toward zero (NaN and reals outside the 64-bit range give the smallest
 * integer), a boolean gives 0 or 1, an array its count, a string the integer
 * it begins with ("0x" hexadecimal, "0b" binary, a leading 0 octal; 0 without
 * one), null 0.
 *
 * @param pVal  the value
 * @return the integer
 * @buffers The value is now an integer: a string's bytes or an array
 *          reference are released.
 * @txn None.
 * @threads The thread the value was handed to; no lock.
 */
KELTO_API kelto_int64 kelto_value_to_int64(kelto_value *pVal);
/**
 * The value as a real, converting it in place: integers and booleans as they
 * are, an array its count, a string the number it begins with (0 without
 * one), null 0.
 *
 * @param pVal  the value
 * @return the real
 * @buffers The value is now a real: a string's bytes or an array reference
 *          are released.
 * @txn None.
 * @threads The thread the value was handed to; no lock.
 */
KELTO_API double kelto_value_to_double(kelto_value *pVal);
/**
 * The value as text, converting it in place to a string: "true" or "false",
 * decimal integers, reals as "%.15g", an array as its JSON text, null as the
 * empty text.
 *
 * @param pVal  the value
 * @param pLen  receives the text's length in bytes; may be null
 * @return the text, NUL-terminated (a string may hold NUL bytes of its own:
 *         use the length); never null
 * @buffers The text belongs to the value: valid until the value changes or is
 *          released (and for a handle's result, until the next command). An
 *          array reference is released.
 * @txn None.
 * @threads The thread the value was handed to; no lock.
 */
KELTO_API const char *kelto_value_to_string(kelto_value *pVal, int *pLen);

/**
 * Whether the value is an integer.
 *
 * @param pVal  the value
 * @return 1 or 0
 * @buffers None.
 * @txn None.
 * @threads The thread the value was handed to; no lock.
 */
KELTO_API int kelto_value_is_int(kelto_value *pVal);
/**
 * Whether the value is a real.
 *
 * @param pVal  the value
 * @return 1 or 0
 * @buffers None.
 * @txn None.
 * @threads The thread the value was handed to; no lock.
 */
KELTO_API int kelto_value_is_float(kelto_value *pVal);
/**
 * Whether the value is a boolean.
 *
 * @param pVal  the value
 * @return 1 or 0
 * @buffers None.
 * @txn None.
 * @threads The thread the value was handed to; no lock.
 */
KELTO_API int kelto_value_is_bool(kelto_value *pVal);
/**
 * Whether the value is a string.
 *
 * @param pVal  the value
 * @return 1 or 0
 * @buffers None.
 * @txn None.
 * @threads The thread the value was handed to; no lock.
 */
KELTO_API int kelto_value_is_string(kelto_value *pVal);
/**
 * Whether the value is null.
 *
 * @param pVal  the value
 * @return 1 or 0
 * @buffers None.
 * @txn None.
 * @threads The thread the value was handed to; no lock.
 */
KELTO_API int kelto_value_is_null(kelto_value *pVal);
/**
 * Whether the value is a number: an integer, a real or a boolean, or a string
 * whose text begins with a number (after blanks and a sign, a digit).
 *
 * @param pVal  the value
 * @return 1 or 0
 * @buffers None.
 * @txn None.
 * @threads The thread the value was handed to; no lock.
 */
KELTO_API int kelto_value_is_numeric(kelto_value *pVal);
/**
 * Whether the value is a scalar: anything but an array.
 *
 * @param pVal  the value
 * @return 1 or 0
 * @buffers None.
 * @txn None.
 * @threads The thread the value was handed to; no lock.
 */
KELTO_API int kelto_value_is_scalar(kelto_value *pVal);
/**
 * Whether the value is an array.
 *
 * @param pVal  the value
 * @return 1 or 0
 * @buffers None.
 * @txn None.
 * @threads The thread the value was handed to; no lock.
 */
KELTO_API int kelto_value_is_array(kelto_value *pVal);

/** @} */

/* ========================================================= arrays */

/**
 * @defgroup arrays Arrays
 * The elements of an array value, in insertion order.
 *
 * An array is shared by every value that refers to it (copies share it) and
 * freed with the last reference; its elements are values owned by the array.
 * Each array has one walking position, shared by all who see it
 * (kelto_array_reset(), kelto_array_next_elem()). A pointer that is not an
 * array is refused as each function says. These functions take no lock (see
 * @ref values).
 * @{
 */

/**
 * The element at an index, counted from 0 in insertion order.
 *
 * @param pArray  the array value
 * @param iIndex  the index
 * @return the element, or null for an index past the end, a null pointer or a
 *         value that is not an array
 * @buffers The element belongs to the array: valid while the array lives.
 * @txn None.
 * @threads The thread the array was handed to; no lock.
 */
KELTO_API kelto_value *kelto_array_fetch(kelto_value *pArray, unsigned int iIndex);
/**
 * Calls a function for every element, in insertion order.
 *
 * @param pArray     the array value
 * @param xWalk      called with each element and pUserData; non-zero stops
 * @param pUserData  handed to xWalk
 * @retval KELTO_OK      every element was visited
 * @retval KELTO_ABORT   xWalk stopped the walk
 * @retval KELTO_CORRUPT pArray is not an array, or xWalk is null
 * @buffers Each element belongs to the array; xWalk must not add to or
 *          release the array.
 * @txn None.
 * @threads The thread the array was handed to; no lock.
 */
KELTO_API int kelto_array_walk(kelto_value *pArray, int (*xWalk)(kelto_value *, void *),
                               void *pUserData);
/**
 * Appends a copy of a value: strings are copied, arrays shared.
 *
 * @param pArray  the array value
 * @param pValue  the value; null appends a null element
 * @retval KELTO_OK      appended
 * @retval KELTO_CORRUPT pArray is not an array
 * @retval KELTO_NOMEM   out of memory (nothing is appended)
 * @buffers pValue stays the caller's; the array keeps its own copy.
 * @txn None.
 * @threads The thread the array was handed to; no lock.
 */
KELTO_API int kelto_array_insert(kelto_value *pArray, kelto_value *pValue);
/**
 * The number of elements.
 *
 * @param pArray  the array value
 * @return the count; 0 for a null pointer or a value that is not an array
 * @buffers None.
 * @txn None.
 * @threads The thread the array was handed to; no lock.
 */
KELTO_API unsigned int kelto_array_count(kelto_value *pArray);
/**
 * Puts the array's walking position back on its first element.
 *
 * @param pArray  the array value
 * @retval KELTO_OK always (nothing happens to a value that is not an array)
 * @buffers None.
 * @txn None.
 * @threads The thread the array was handed to; no lock.
 */
KELTO_API int kelto_array_reset(kelto_value *pArray);
/**
 * The element at the array's walking position, which then moves on.
 *
 * @param pArray  the array value
 * @return the element, or null past the last one (and for a value that is not
 *         an array)
 * @buffers The element belongs to the array: valid while the array lives.
 * @txn None.
 * @threads The thread the array was handed to; no lock.
 */
KELTO_API kelto_value *kelto_array_next_elem(kelto_value *pArray);

/** @} */

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* KELTO_H */
