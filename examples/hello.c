/* hello.c - a first Kelto host in C. Opens the database file named on the command line (or an
 * in-memory one), runs commands, stores and fetches a raw record, commits and closes.
 * Run it twice on the same file and the "INCR runs" counter goes on counting. */
#include <kelto.h>

#include <stdio.h>

/* Prints a failed call with its result code and what the handle logged so far. */
static int report(kelto *pDb, const char *zWhat, int rc) {
    const char *zLog = "";
    if (pDb)
        kelto_config(pDb, KELTO_CFG_READ_ERRORS, &zLog, NULL);
    fprintf(stderr, "%s failed with code %d\n%s", zWhat, rc, zLog);
    return rc;
}

/* Runs one command text and prints the result of its (last) command. */
static int run(kelto *pDb, const char *zCommand) {
    kelto_value *pResult;
    int rc = kelto_exec(pDb, zCommand, -1);
    if (rc != KELTO_OK)
        return report(pDb, zCommand, rc);
    kelto_exec_result(pDb, &pResult);
    printf("%s -> %s\n", zCommand, kelto_value_to_string(pResult, NULL));
    return KELTO_OK;
}

static int hello(kelto *pDb) {
    char zData[64];
    kelto_int64 nData = sizeof(zData); /* in: room in zData; out: bytes fetched */
    int rc;

    /* Command text: the same commands the shell takes. */
    if ((rc = run(pDb, "SET greeting Hello")) != KELTO_OK ||
        (rc = run(pDb, "GET greeting")) != KELTO_OK || (rc = run(pDb, "INCR runs")) != KELTO_OK)
        return rc;

    /* Raw records: any bytes as key and data. A string key is a raw record too. */
    if ((rc = kelto_kv_store(pDb, "language", 8, "C", 1)) != KELTO_OK)
        return report(pDb, "kelto_kv_store", rc);
    if ((rc = kelto_kv_fetch(pDb, "greeting", 8, zData, &nData)) != KELTO_OK)
        return report(pDb, "kelto_kv_fetch", rc);
    printf("raw record greeting: %.*s\n", (int)nData, zData);
    if ((rc = run(pDb, "GET language")) != KELTO_OK)
        return rc;

    /* A record that is not there is KELTO_NOTFOUND. */
    nData = sizeof(zData);
    rc = kelto_kv_fetch(pDb, "nothing", 7, zData, &nData);
    printf("raw record nothing: %s\n", rc == KELTO_NOTFOUND ? "not found" : "found");

    /* Make the changes durable now; kelto_close would also commit them. */
    if ((rc = kelto_commit(pDb)) != KELTO_OK)
        return report(pDb, "kelto_commit", rc);
    return KELTO_OK;
}

int main(int argc, char **argv) {
    kelto *pDb;
    int rc = kelto_open(&pDb, argc > 1 ? argv[1] : ":mem:");
    if (rc != KELTO_OK) {
        report(NULL, "kelto_open", rc);
        return 1;
    }
    rc = hello(pDb);
    if (rc != KELTO_OK) /* leave the database as it was */
        kelto_config(pDb, KELTO_CFG_ROLLBACK_ON_CLOSE);
    if (kelto_close(pDb) != KELTO_OK) {
        fprintf(stderr, "kelto_close failed\n");
        return 1;
    }
    return rc == KELTO_OK ? 0 : 1;
}
