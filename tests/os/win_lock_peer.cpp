// A second process for the Windows layer's lock tests. It opens the file named by its argument
// through the default OS layer (creating it when missing), prints the result code of the open,
// then answers each line of its standard input with one result code on a line of its own:
//   L <level>   xLock to that level
//   U <level>   xUnlock to that level
//   C           xCheckReservedLock: its answer (0 or 1), or its result code on failure
// It closes the file and ends when its input ends.
#include "os/vfs.h"

#include <stdio.h>
#include <stdlib.h>

#include <vector>

int main(int argc, char **argv) {
    if (argc != 2)
        return 2;
    kelto_vfs *pVfs = keltoDefaultVfs();
    std::vector<unsigned char> aMem(size_t(pVfs->szOsFile) + 4, 0);
    kelto_file *pFile = reinterpret_cast<kelto_file *>(aMem.data());
    const int rcOpen = pVfs->xOpen(pVfs, argv[1], pFile, KELTO_OPEN_READWRITE | KELTO_OPEN_CREATE);
    printf("%d\n", rcOpen);
    fflush(stdout);
    if (rcOpen != KELTO_OK)
        return 1;
    const kelto_io_methods *pMethods = pFile->pMethods;
    char zLine[64];
    while (fgets(zLine, sizeof(zLine), stdin)) {
        const int iLevel = atoi(zLine + 1);
        int rc = KELTO_INVALID;
        if (zLine[0] == 'L') {
            rc = pMethods->xLock(pFile, iLevel);
        } else if (zLine[0] == 'U') {
            rc = pMethods->xUnlock(pFile, iLevel);
        } else if (zLine[0] == 'C') {
            int iOut = -1;
            rc = pMethods->xCheckReservedLock(pFile, &iOut);
            if (rc == KELTO_OK)
                rc = iOut;
        }
        printf("%d\n", rc);
        fflush(stdout);
    }
    return pMethods->xClose(pFile) == KELTO_OK ? 0 : 1;
}
