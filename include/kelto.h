/*
 * kelto.h - the public interface of the Kelto embeddable key/value datastore.
 *
 * This is the only header a host program needs: handles, command execution,
 * values and arrays, raw records, library configuration and the plug-in tables
 * (allocator, OS layer, storage engine, page services). Plain C.
 */
#ifndef KELTO_H
#define KELTO_H

#include <stdarg.h>

/* Marks the functions the library exports; everything else stays inside it. */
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

/* ---------------------------------------------------------------- types */

typedef long long kelto_int64;
typedef unsigned long long kelto_uint64;

typedef struct kelto kelto;                 /* database handle */
typedef struct kelto_value kelto_value;     /* dynamically typed value */
typedef struct kelto_context kelto_context; /* call context of one command */

/* Receives delivered bytes (record keys and data). Return 0 to continue,
 * anything else to stop the delivery. */
typedef int (*kelto_kv_consumer)(const void *pData, unsigned int nLen, void *pUserData);

/* --------------------------------------------------------- result codes */

#define KELTO_OK             0
#define KELTO_NOMEM          (-1)
#define KELTO_IOERR          (-2)
#define KELTO_EMPTY          (-3)
#define KELTO_LOCKED         (-4)
#define KELTO_NOTFOUND       (-6)
#define KELTO_LIMIT          (-7)
#define KELTO_INVALID        (-9)
#define KELTO_ABORT          (-10)
#define KELTO_SYNTAX         (-12)
#define KELTO_UNKNOWN        (-13)
#define KELTO_BUSY           (-14)
#define KELTO_NOTIMPLEMENTED (-17)
#define KELTO_EOF            (-18)
#define KELTO_FORMAT         (-21)
#define KELTO_CORRUPT        (-24)
#define KELTO_DONE           (-28)
#define KELTO_NOROOM         (-29)
#define KELTO_RETRY          (-33)
#define KELTO_FULL           (-73)
#define KELTO_READ_ONLY      (-75)

/* ------------------------------------------------ handle configuration */

#define KELTO_CFG_READ_ERRORS       1 /* const char **pzLog, int *pnLen */
#define KELTO_CFG_PAGE_CACHE_LIMIT  2 /* int nLimit (256 or more) */
#define KELTO_CFG_ROLLBACK_ON_CLOSE 5 /* no argument */
#define KELTO_CFG_ENGINE_NAME       6 /* const char **pzName */
#define KELTO_CFG_COPY_RESULT       7 /* kelto_value **ppCopy */
#define KELTO_CFG_FREE_RESULT_COPY  8 /* kelto_value *pCopy */
#define KELTO_CFG_RESULT_CONSUMER   9 /* kelto_result_consumer, void *pUserData */
/* How long a lock request on the database file is retried while another
 * handle holds a conflicting lock, in milliseconds (0, the default: fail with
 * KELTO_BUSY at once). */
#define KELTO_CFG_BUSY_TIMEOUT 10 /* int nMillis */
/* A busy handler, called before each new attempt with the number of attempts
 * made so far; returning 0 gives up (the request fails with KELTO_BUSY), any
 * other value retries after a short sleep. Replaces the busy timeout; a null
 * handler removes it. */
#define KELTO_CFG_BUSY_HANDLER 11 /* kelto_busy_handler, void *pUserData */

/* Output consumer installed with KELTO_CFG_RESULT_CONSUMER: called once with
 * the result of every command. Returning KELTO_ABORT stops the remaining
 * commands of the text. */
typedef int (*kelto_result_consumer)(kelto_value *pResult, void *pUserData);

/* Busy handler installed with KELTO_CFG_BUSY_HANDLER. */
typedef int (*kelto_busy_handler)(void *pUserData, int nAttempt);

/* ----------------------------------------------- library configuration */

/* Verbs of kelto_lib_config, accepted only while the library is not
 * initialised (KELTO_LOCKED otherwise).
 *
 * Threads: in the multi-thread mode, the default, the library takes locks,
 * and any number of threads may use the library and its handles at once,
 * each handle serving one call at a time (see "threads" below). In the
 * single-thread mode it takes none: the host promises that one thread at a
 * time uses the library and everything it made, and kelto_lib_is_threadsafe
 * reports 0. Verb 5 is reserved: it is accepted and has no effect. */
#define KELTO_LIBCFG_ALLOCATOR      1 /* const OvMemMethods * (null: default) */
#define KELTO_LIBCFG_OOM_CALLBACK   2 /* int (*)(void *), void *pUserData */
#define KELTO_LIBCFG_SINGLE_THREAD  3 /* no argument */
#define KELTO_LIBCFG_MULTI_THREAD   4 /* no argument */
#define KELTO_LIBCFG_VFS            6 /* const kelto_vfs * */
#define KELTO_LIBCFG_STORAGE_ENGINE 7 /* const kelto_kv_methods * */
#define KELTO_LIBCFG_PAGE_SIZE      8 /* int, power of two in [512, 65536] */

/* ----------------------------------------------- engine configuration */

#define KELTO_KV_CONFIG_HASH_FUNC 1 /* unsigned int (*)(const void *, unsigned int) */
#define KELTO_KV_CONFIG_CMP_FUNC  2 /* int (*)(const void *, const void *, unsigned int) */

#define KELTO_CURSOR_MATCH_EXACT 1

/* ------------------------------------------------- message kinds */

#define KELTO_MSG_ERROR   1
#define KELTO_MSG_WARNING 2
#define KELTO_MSG_NOTICE  3

/* ------------------------------------------------- value type bits */

#define KELTO_VAL_STRING 0x01
#define KELTO_VAL_INT    0x02
#define KELTO_VAL_REAL   0x04
#define KELTO_VAL_BOOL   0x08
#define KELTO_VAL_NULL   0x20
#define KELTO_VAL_ARRAY  0x40

/* ------------------------------------------------- lock levels, open flags */

#define KELTO_LOCK_NONE      0
#define KELTO_LOCK_SHARED    1
#define KELTO_LOCK_RESERVED  2
#define KELTO_LOCK_PENDING   3
#define KELTO_LOCK_EXCLUSIVE 4

#define KELTO_OPEN_READWRITE 0x02
#define KELTO_OPEN_CREATE    0x04
#define KELTO_OPEN_IN_MEMORY 0x80

/* ======================================================= plug-in tables */

/* Raw allocation methods under every memory backend. xAlloc/xRealloc return
 * null on failure (a failed xRealloc leaves the old block valid); xChunkSize
 * gives the usable size of a block. xInit (optional) runs when the table is
 * installed in the library; xRelease (optional) whenever a backend using the
 * table is released. Both receive pUserData. */
typedef struct OvMemMethods OvMemMethods;
struct OvMemMethods {
    void *(*xAlloc)(unsigned int nByte);
    void *(*xRealloc)(void *pOld, unsigned int nByte);
    void (*xFree)(void *p);
    unsigned int (*xChunkSize)(void *p);
    int (*xInit)(void *pUserData);
    void (*xRelease)(void *pUserData);
    void *pUserData;
};

/* Broken-down UTC time filled by kelto_vfs.xCurrentTime. */
typedef struct OvTime OvTime;
struct OvTime {
    int tm_sec;   /* 0..59 */
    int tm_min;   /* 0..59 */
    int tm_hour;  /* 0..23 */
    int tm_mday;  /* 1..31 */
    int tm_mon;   /* 0 = January */
    int tm_year;  /* four digits */
    int tm_wday;  /* 0 = Sunday */
    int tm_yday;  /* always 0 */
    int tm_isdst; /* -1: undetermined */
    int tm_reserved1;
    int tm_reserved2;
};

typedef struct kelto_io_methods kelto_io_methods;
typedef struct kelto_file kelto_file;
typedef struct kelto_vfs kelto_vfs;

/* An open file. Its first field is its method table; the OS layer owns the
 * rest of the object (kelto_vfs.szOsFile bytes in all). */
struct kelto_file {
    const kelto_io_methods *pMethods;
};

/* Operations on one open file. Offsets and amounts are 64-bit.
 *   xClose       close; the caller frees the object in either case.
 *   xRead        KELTO_OK only for the full amount; a short read zero-fills
 *                the rest and returns KELTO_IOERR.
 *   xWrite       KELTO_OK, KELTO_FULL (disk full) or KELTO_IOERR.
 *   xTruncate    the file ends exactly at the new size.
 *   xSync        KELTO_OK once the data reached the disk.
 *   xFileSize    size in bytes.
 *   xLock        raise to at least the level; KELTO_BUSY leaves the level
 *                reached so far.
 *   xUnlock      lower to exactly KELTO_LOCK_SHARED or KELTO_LOCK_NONE.
 *   xCheckReservedLock  1 when anyone holds reserved or higher.
 *   xSectorSize  sector size in bytes (not a result code).
 * From iVersion 2 (both may be null; a table of iVersion 1 ends above):
 *   xMarkWaiting    bWaiting 1 marks this file as waiting for a lock that
 *                   another handle holds, 0 clears the mark. A mark is a
 *                   hint only: it keeps nobody from any lock.
 *   xOthersWaiting  *pResOut 1 when another file is marked waiting. A handle
 *                   that has just committed then steps aside for a moment, so
 *                   that waiting handles take their turn. */
struct kelto_io_methods {
    int iVersion;
    int (*xClose)(kelto_file *);
    int (*xRead)(kelto_file *, void *pBuf, kelto_int64 iAmt, kelto_int64 iOfst);
    int (*xWrite)(kelto_file *, const void *pBuf, kelto_int64 iAmt, kelto_int64 iOfst);
    int (*xTruncate)(kelto_file *, kelto_int64 iSize);
    int (*xSync)(kelto_file *);
    int (*xFileSize)(kelto_file *, kelto_int64 *pSize);
    int (*xLock)(kelto_file *, int iLevel);
    int (*xUnlock)(kelto_file *, int iLevel);
    int (*xCheckReservedLock)(kelto_file *, int *pResOut);
    int (*xSectorSize)(kelto_file *);
    int (*xMarkWaiting)(kelto_file *, int bWaiting);
    int (*xOthersWaiting)(kelto_file *, int *pResOut);
};

/* Operations on path names and the process. Paths are UTF-8. The system
 * calls xOpen, xDelete, xAccess, xFullPathname and (when present)
 * xCurrentTime; every other slot may be null in a host's table.
 *   xOpen          open into a zeroed object of szOsFile bytes; on failure
 *                  the caller frees the object without closing it.
 *   xDelete        KELTO_OK when the file is gone afterwards.
 *   xAccess        test 0: exists (an empty file counts as absent);
 *                  test 1: exists and is writable.
 *   xFullPathname  absolute path, NUL-terminated, at most mxPathname-1 bytes.
 *   xSleep         returns the microseconds slept.
 *   xCurrentTime   UTC time.
 *   xGetLastError  text of the calling thread's last OS error.
 *   xMmap/xUnmap   read-only view of a whole file. */
struct kelto_vfs {
    const char *zName;
    int iVersion;
    int szOsFile;
    int mxPathname;
    int (*xOpen)(kelto_vfs *, const char *zPath, kelto_file *, unsigned int iFlags);
    int (*xDelete)(kelto_vfs *, const char *zPath, int iFlags);
    int (*xAccess)(kelto_vfs *, const char *zPath, int iTest, int *pResOut);
    int (*xFullPathname)(kelto_vfs *, const char *zPath, int nOut, char *zOut);
    void (*xReserved)(void);
    int (*xSleep)(kelto_vfs *, int nMicro);
    int (*xCurrentTime)(kelto_vfs *, OvTime *pOut);
    int (*xGetLastError)(kelto_vfs *, int nBuf, char *zBuf);
    int (*xMmap)(const char *zPath, void **ppMap, kelto_int64 *pSize);
    void (*xUnmap)(void *pMap, kelto_int64 iSize);
};

/* A cached page as engines see it. The pager's own bookkeeping lives in a
 * larger private structure that begins with this one. */
typedef struct kelto_page kelto_page;
struct kelto_page {
    unsigned char *zData; /* page size bytes; write only after xPageWrite */
    void *pUserData;      /* the engine's object for this page */
    kelto_uint64 iPage;   /* page number; 0 is the pager's header page */
};

typedef struct kelto_kv_methods kelto_kv_methods;
typedef struct kelto_kv_io kelto_kv_io;
typedef struct kelto_kv_engine kelto_kv_engine;
typedef struct kelto_kv_cursor kelto_kv_cursor;

/* Page services the pager hands to each engine instance. pHandle is the
 * pager and is passed back as the first argument of the pager-wide services.
 * Every page argument may be null: the operation then does nothing.
 *   xPageGet      page by number with one more reference.
 *   xPageLookup   cached page without a reference; KELTO_NOTFOUND if absent.
 *   xNewPage      the page just past the end, with one reference.
 *   xPageWrite    make the page writable (journals it, starts the write
 *                 transaction).
 *   xPageDontWrite / xPageDontJournal / xPageDontMakeHot   page hints.
 *   xPageRef / xPageUnref   reference counting.
 *   xPageSize     bytes per page.          xReadOnly   always 0.
 *   xTempPage     a zero-filled scratch page.
 *   xPageUnpin    callback given pUserData when a page leaves the cache.
 *   xPageReload   stored, never called.
 *   xErr          append a line to the handle's error log. */
struct kelto_kv_io {
    void *pHandle;
    const kelto_kv_methods *pMethods;
    int (*xPageGet)(void *pHandle, kelto_uint64 iPage, kelto_page **ppPage);
    int (*xPageLookup)(void *pHandle, kelto_uint64 iPage, kelto_page **ppPage);
    int (*xNewPage)(void *pHandle, kelto_page **ppPage);
    int (*xPageWrite)(kelto_page *);
    int (*xPageDontWrite)(kelto_page *);
    int (*xPageDontJournal)(kelto_page *);
    int (*xPageDontMakeHot)(kelto_page *);
    int (*xPageRef)(kelto_page *);
    int (*xPageUnref)(kelto_page *);
    int (*xPageSize)(void *pHandle);
    int (*xReadOnly)(void *pHandle);
    unsigned char *(*xTempPage)(void *pHandle);
    void (*xPageUnpin)(void *pHandle, void (*xUnpin)(void *));
    void (*xPageReload)(void *pHandle, void (*xReload)(void *));
    int (*xErr)(void *pHandle, const char *zMsg);
};

/* Every engine instance begins with this header. */
struct kelto_kv_engine {
    const kelto_kv_io *pIo;
};

/* Every cursor begins with this header. */
struct kelto_kv_cursor {
    kelto_kv_engine *pStore;
};

/* A storage engine. The pager allocates szKv zero-filled bytes for an
 * instance (pIo set) and calls xInit; szCursor bytes for the handle's single
 * cursor (pStore set) and calls xCursorInit. xOpen and xCursorRelease are
 * optional. xRelease must free everything the instance owns, so that the
 * pager can reset an instance in place at rollback (xRelease, zero-fill,
 * xInit, xOpen). xConfig receives KELTO_KV_CONFIG_* verbs with their argument
 * in a va_list. Keys are at least one byte; data may be empty. */
struct kelto_kv_methods {
    const char *zName;
    int szKv;
    int szCursor;
    int iVersion;
    int (*xInit)(kelto_kv_engine *, int iPageSize);
    void (*xRelease)(kelto_kv_engine *);
    int (*xConfig)(kelto_kv_engine *, int iVerb, va_list ap);
    int (*xOpen)(kelto_kv_engine *, kelto_uint64 nPage);
    int (*xReplace)(kelto_kv_engine *, const void *pKey, int nKeyLen, const void *pData,
                    kelto_int64 nDataLen);
    int (*xAppend)(kelto_kv_engine *, const void *pKey, int nKeyLen, const void *pData,
                   kelto_int64 nDataLen);
    void (*xCursorInit)(kelto_kv_cursor *);
    int (*xSeek)(kelto_kv_cursor *, const void *pKey, int nKeyLen, int iMatch);
    int (*xFirst)(kelto_kv_cursor *);
    int (*xLast)(kelto_kv_cursor *);
    int (*xValid)(kelto_kv_cursor *);
    int (*xNext)(kelto_kv_cursor *);
    int (*xPrev)(kelto_kv_cursor *);
    int (*xDelete)(kelto_kv_cursor *);
    int (*xKeyLength)(kelto_kv_cursor *, int *pLen);
    int (*xKey)(kelto_kv_cursor *, kelto_kv_consumer xConsumer, void *pUserData);
    int (*xDataLength)(kelto_kv_cursor *, kelto_int64 *pLen);
    int (*xData)(kelto_kv_cursor *, kelto_kv_consumer xConsumer, void *pUserData);
    int (*xReset)(kelto_kv_cursor *);
    void (*xCursorRelease)(kelto_kv_cursor *);
};

/* ========================================================= threads
 *
 * Unless the host chose KELTO_LIBCFG_SINGLE_THREAD, threads may share a
 * handle: every function that takes a handle, a record cursor or a call
 * context runs under the handle's own lock, so calls on one handle take
 * turns while calls on different handles run side by side. A call may call
 * back into its own handle on the same thread (a command that runs text or
 * stores records through its context, a result consumer reading the result).
 * The host keeps three rules:
 *   - A handle is closed once no other thread uses it or will: kelto_close
 *     frees the handle and its lock. Closing a handle from inside one of its
 *     own calls is refused with KELTO_LOCKED.
 *   - kelto_lib_config, kelto_lib_init and kelto_lib_shutdown may be called
 *     from any thread, but no other thread may be in a call on any handle
 *     while the library shuts down.
 *   - What a handle hands out (the result of kelto_exec_result, the error
 *     log, a value a command received) is read by the thread that made the
 *     call, before its next call on the handle; values and arrays are not
 *     locked themselves. A call context serves the thread running the
 *     command: a command that waits for another thread using its context
 *     waits forever. */

/* ========================================================= handle */

KELTO_API int kelto_open(kelto **ppStore, const char *zPath);
KELTO_API int kelto_close(kelto *pStore);
KELTO_API int kelto_config(kelto *pStore, int iVerb, ...);
KELTO_API int kelto_exec(kelto *pStore, const char *zText, int nLen);
KELTO_API int kelto_exec_fmt(kelto *pStore, const char *zFormat, ...);
KELTO_API int kelto_exec_result(kelto *pStore, kelto_value **ppOut);
KELTO_API int kelto_begin(kelto *pStore);
/* Starts a read transaction on a file database: the handle keeps its shared
 * lock, and every call sees the same committed state, until kelto_commit or
 * kelto_rollback ends it (a write inside it turns it into a write
 * transaction). Without one, a handle outside a write transaction lets go of
 * the file when each call returns and sees the latest commit at its next
 * call. Nothing to do for an in-memory database. KELTO_BUSY when the shared
 * lock cannot be had within the busy timeout. */
KELTO_API int kelto_begin_read(kelto *pStore);
KELTO_API int kelto_commit(kelto *pStore);
KELTO_API int kelto_rollback(kelto *pStore);

/* ========================================================= library */

KELTO_API int kelto_lib_config(int iVerb, ...);
KELTO_API int kelto_lib_init(void);
KELTO_API int kelto_lib_shutdown(void);
/* 1 in the multi-thread mode (the default), 0 after KELTO_LIBCFG_SINGLE_THREAD. */
KELTO_API int kelto_lib_is_threadsafe(void);
KELTO_API const char *kelto_lib_version(void);
KELTO_API const char *kelto_lib_signature(void);
KELTO_API const char *kelto_lib_ident(void);
KELTO_API const char *kelto_lib_copyright(void);
KELTO_API int kelto_util_random_string(kelto *pStore, char *zBuf, unsigned int nLen);
KELTO_API unsigned int kelto_util_random_num(kelto *pStore);

/* ========================================================= commands */

KELTO_API int kelto_register_command(kelto *pStore, const char *zName,
                                     int (*xCmd)(kelto_context *, int argc, kelto_value **argv),
                                     void *pUserData);
KELTO_API int kelto_delete_command(kelto *pStore, const char *zName);

KELTO_API int kelto_context_throw_error(kelto_context *pCtx, int iKind, const char *zMsg);
KELTO_API int kelto_context_throw_error_format(kelto_context *pCtx, int iKind, const char *zFormat,
                                               ...);
KELTO_API void *kelto_context_user_data(kelto_context *pCtx);
KELTO_API int kelto_context_push_aux_data(kelto_context *pCtx, void *pUserData);
KELTO_API void *kelto_context_peek_aux_data(kelto_context *pCtx);
KELTO_API void *kelto_context_pop_aux_data(kelto_context *pCtx);
KELTO_API kelto_value *kelto_context_new_scalar(kelto_context *pCtx);
KELTO_API kelto_value *kelto_context_new_array(kelto_context *pCtx);
KELTO_API void kelto_context_release_value(kelto_context *pCtx, kelto_value *pValue);
KELTO_API unsigned int kelto_context_random_num(kelto_context *pCtx);
KELTO_API int kelto_context_random_string(kelto_context *pCtx, char *zBuf, int nLen);

KELTO_API int kelto_result_int(kelto_context *pCtx, int iValue);
KELTO_API int kelto_result_int64(kelto_context *pCtx, kelto_int64 iValue);
KELTO_API int kelto_result_bool(kelto_context *pCtx, int iBool);
KELTO_API int kelto_result_double(kelto_context *pCtx, double rValue);
KELTO_API int kelto_result_null(kelto_context *pCtx);
KELTO_API int kelto_result_string(kelto_context *pCtx, const char *zString, int nLen);
KELTO_API int kelto_result_string_format(kelto_context *pCtx, const char *zFormat, ...);
KELTO_API int kelto_result_value(kelto_context *pCtx, kelto_value *pValue);

/* ========================================================= raw records */

KELTO_API int kelto_kv_store(kelto *pStore, const void *pKey, int nKeyLen, const void *pData,
                             kelto_int64 nDataLen);
KELTO_API int kelto_kv_append(kelto *pStore, const void *pKey, int nKeyLen, const void *pData,
                              kelto_int64 nDataLen);
KELTO_API int kelto_kv_store_fmt(kelto *pStore, const void *pKey, int nKeyLen, const char *zFormat,
                                 ...);
KELTO_API int kelto_kv_append_fmt(kelto *pStore, const void *pKey, int nKeyLen, const char *zFormat,
                                  ...);
KELTO_API int kelto_kv_fetch(kelto *pStore, const void *pKey, int nKeyLen, void *pBuf,
                             kelto_int64 *pBufLen);
KELTO_API int kelto_kv_fetch_callback(kelto *pStore, const void *pKey, int nKeyLen,
                                      kelto_kv_consumer xConsumer, void *pUserData);
KELTO_API int kelto_kv_delete(kelto *pStore, const void *pKey, int nKeyLen);
KELTO_API int kelto_kv_config(kelto *pStore, int iVerb, ...);

KELTO_API int kelto_context_kv_store(kelto_context *pCtx, const void *pKey, int nKeyLen,
                                     const void *pData, kelto_int64 nDataLen);
KELTO_API int kelto_context_kv_append(kelto_context *pCtx, const void *pKey, int nKeyLen,
                                      const void *pData, kelto_int64 nDataLen);
KELTO_API int kelto_context_kv_store_fmt(kelto_context *pCtx, const void *pKey, int nKeyLen,
                                         const char *zFormat, ...);
KELTO_API int kelto_context_kv_append_fmt(kelto_context *pCtx, const void *pKey, int nKeyLen,
                                          const char *zFormat, ...);
KELTO_API int kelto_context_kv_fetch(kelto_context *pCtx, const void *pKey, int nKeyLen, void *pBuf,
                                     kelto_int64 *pBufLen);
KELTO_API int kelto_context_kv_fetch_callback(kelto_context *pCtx, const void *pKey, int nKeyLen,
                                              kelto_kv_consumer xConsumer, void *pUserData);
KELTO_API int kelto_context_kv_delete(kelto_context *pCtx, const void *pKey, int nKeyLen);

/* ========================================================= record cursors */

/* A record cursor walks every record of a database once, in the storage
 * engine's own order: creation order in memory, bucket by bucket in a file
 * (the order says nothing about the keys). Several cursors may walk one
 * handle at a time; each reads under the same file locks as the raw-record
 * functions.
 *
 *   kelto_kv_cursor_open   a new cursor, standing before the first record.
 *   kelto_kv_cursor_first  onto the first record (starts a walk afresh).
 *   kelto_kv_cursor_next   onto the following record (from before the first
 *                          record: onto the first one).
 *   kelto_kv_cursor_valid  1 while the cursor stands on a record, else 0.
 *   kelto_kv_cursor_key / _data  copy the current key or data into pBuf, whose
 *                          capacity *pnLen gives, or with a null pBuf store
 *                          the length in *pnLen, as kelto_kv_fetch does.
 *   kelto_kv_cursor_key_callback / _data_callback  deliver it to a consumer,
 *                          as kelto_kv_fetch_callback does.
 *   kelto_kv_cursor_delete deletes the current record; the cursor then stands
 *                          on the record that followed it.
 *   kelto_kv_cursor_close  frees the cursor.
 *
 * KELTO_OK means the cursor stands on a record; KELTO_DONE that it stands on
 * none (before the first step, past the last record, an empty database).
 * A record deleted under a cursor by any other means (kelto_kv_delete, a
 * command, another cursor) moves that cursor on to the following record as
 * well, so a walk may delete what it visits. A rollback of the database
 * file's transaction ends every walk, as does a store that moves the record
 * under a cursor (the file engine moves records between buckets as it grows):
 * the cursor then answers KELTO_ABORT until kelto_kv_cursor_first. Records
 * stored during a walk may or may not be visited, and in a file a store may
 * make the walk meet some records again. Closing the database leaves its
 * cursors without a database (KELTO_CORRUPT from everything but
 * kelto_kv_cursor_close); close them before kelto_lib_shutdown. */
typedef struct kelto_record_cursor kelto_record_cursor;

KELTO_API int kelto_kv_cursor_open(kelto *pStore, kelto_record_cursor **ppCursor);
KELTO_API int kelto_kv_cursor_first(kelto_record_cursor *pCursor);
KELTO_API int kelto_kv_cursor_next(kelto_record_cursor *pCursor);
KELTO_API int kelto_kv_cursor_valid(kelto_record_cursor *pCursor);
KELTO_API int kelto_kv_cursor_key(kelto_record_cursor *pCursor, void *pBuf, int *pnLen);
KELTO_API int kelto_kv_cursor_key_callback(kelto_record_cursor *pCursor,
                                           kelto_kv_consumer xConsumer, void *pUserData);
KELTO_API int kelto_kv_cursor_data(kelto_record_cursor *pCursor, void *pBuf, kelto_int64 *pnLen);
KELTO_API int kelto_kv_cursor_data_callback(kelto_record_cursor *pCursor,
                                            kelto_kv_consumer xConsumer, void *pUserData);
KELTO_API int kelto_kv_cursor_delete(kelto_record_cursor *pCursor);
KELTO_API int kelto_kv_cursor_close(kelto_record_cursor *pCursor);

#ifdef _WIN32
/* Text in the code page of the Win32 file functions to a UTF-8 copy from the
 * process heap (release with HeapFree on GetProcessHeap()); null on failure. */
KELTO_API char *kelto_win32_mbcs_to_utf8(const char *zText);
#endif

/* ========================================================= values */

KELTO_API int kelto_value_int(kelto_value *pVal, int iValue);
KELTO_API int kelto_value_int64(kelto_value *pVal, kelto_int64 iValue);
KELTO_API int kelto_value_bool(kelto_value *pVal, int iBool);
KELTO_API int kelto_value_null(kelto_value *pVal);
KELTO_API int kelto_value_double(kelto_value *pVal, double rValue);
KELTO_API int kelto_value_string(kelto_value *pVal, const char *zString, int nLen);
KELTO_API int kelto_value_string_format(kelto_value *pVal, const char *zFormat, ...);
KELTO_API int kelto_value_reset_string_cursor(kelto_value *pVal);
KELTO_API int kelto_value_release(kelto_value *pVal);

KELTO_API int kelto_value_to_int(kelto_value *pVal);
KELTO_API int kelto_value_to_bool(kelto_value *pVal);
KELTO_API kelto_int64 kelto_value_to_int64(kelto_value *pVal);
KELTO_API double kelto_value_to_double(kelto_value *pVal);
KELTO_API const char *kelto_value_to_string(kelto_value *pVal, int *pLen);

KELTO_API int kelto_value_is_int(kelto_value *pVal);
KELTO_API int kelto_value_is_float(kelto_value *pVal);
KELTO_API int kelto_value_is_bool(kelto_value *pVal);
KELTO_API int kelto_value_is_string(kelto_value *pVal);
KELTO_API int kelto_value_is_null(kelto_value *pVal);
KELTO_API int kelto_value_is_numeric(kelto_value *pVal);
KELTO_API int kelto_value_is_scalar(kelto_value *pVal);
KELTO_API int kelto_value_is_array(kelto_value *pVal);

/* ========================================================= arrays */

KELTO_API kelto_value *kelto_array_fetch(kelto_value *pArray, unsigned int iIndex);
KELTO_API int kelto_array_walk(kelto_value *pArray, int (*xWalk)(kelto_value *, void *),
                               void *pUserData);
KELTO_API int kelto_array_insert(kelto_value *pArray, kelto_value *pValue);
KELTO_API unsigned int kelto_array_count(kelto_value *pArray);
KELTO_API int kelto_array_reset(kelto_value *pArray);
KELTO_API kelto_value *kelto_array_next_elem(kelto_value *pArray);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* KELTO_H */
